// The outbound SMTP client driven through scripted peer replies: a fake
// channel table and resolver record every command the client writes, and
// the queue-file rewrite hook records each recipient's result.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/libhooks.h"
#include "tests/unit/tolmar_lib_fixture.h"
#include "tolmar/util/domain.h"
#include "tolmar/delivery/qfile.h"
#include "tolmar/delivery/que.h"
#include "tolmar/delivery/send.h"

using namespace tolmar;

namespace {

struct Rc {
    const char* path;
    int flags;
    const char* orcpt;
};

// What the fake world saw.
struct World {
    std::string sent;           // everything written, "[open a:p]" and "[close]" marks
    std::vector<int> loud;      // loud flag of each write holding "AUTH"
    std::string last_write;     // the text of the last write
    bool closed = true;
    std::vector<std::string> lookups;
    std::vector<std::string> outcome;  // snapshot at the last rewrite
    int rewrites = 0;
    int sending = 0;
    int corks = 0;              // cork calls
    std::vector<int> nextdom;   // queue numbers que_nextdom hands out
    std::vector<int> reread;
    std::vector<int> dead;
    int mxresult = 0;
    int openfail = 0;           // connects that fail first
    int readfail = 0;
    std::string qitm;
    // the message of each queue number
    int flags = 0;
    std::string revpath = "<s@here.test>";
    std::string envid;
    std::vector<Rc> rcpts;
    std::vector<std::pair<int, std::string>> preset;  // rty and status per recipient, when given
};
World* w = nullptr;

int f_open(const char* addr, int, int port) {
    if (w->openfail > 0) {
        --w->openfail;
        w->sent += std::string("[fail ") + addr + "]";
        return -1;
    }
    w->sent += "[open " + std::string(addr) + ":" + std::to_string(port) + "]";
    w->closed = false;
    return 7;
}
int f_write(int, const char* data, int len, int loud) {
    std::string s(data, static_cast<size_t>(len));
    if (s.compare(0, 4, "AUTH") == 0) w->loud.push_back(loud);
    w->sent += s;
    w->last_write = s;
    return len;
}
void f_close(int) {
    w->sent += "[close]";
    w->closed = true;
}
int f_isclosing(int) { return w->closed ? 1 : 0; }
void f_sending(int, int on, int) { w->sending = on; }
void f_cork(int) { ++w->corks; }
int f_sleepy(const char*) { return 0; }
int f_mxque(const char* name, int) {
    w->lookups.push_back(name);
    return w->mxresult;
}
void f_mxfree(int) {}
int f_readidx(int, Out& o) {
    if (w->readfail) return -1;
    o.revpath = w->revpath;
    o.flags = w->flags;
    o.envid = w->envid;
    o.size = 1234;
    o.msgid = "<m1@here.test>";
    o.rcpts.clear();
    for (const auto& r : w->rcpts) {
        OutRcpt x;
        x.path = r.path;
        x.flags = r.flags;
        x.orcpt = r.orcpt ? r.orcpt : "";
        x.uinfo = "None";
        if (o.rcpts.size() < w->preset.size()) {
            x.rty = w->preset[o.rcpts.size()].first;
            x.uinfo = w->preset[o.rcpts.size()].second;
        }
        o.rcpts.push_back(x);
    }
    return 0;
}
std::string f_qitm(int) { return w->qitm; }
int f_nextdom(const char*, int) {
    if (w->nextdom.empty()) return -1;
    int q = w->nextdom.front();
    w->nextdom.erase(w->nextdom.begin());
    return q;
}
void f_removenum(int) {}
void f_dead(int q) { w->dead.push_back(q); }
void f_reread(int q, int) { w->reread.push_back(q); }
int f_rewrite(int n, int) {
    ++w->rewrites;
    w->outcome.clear();
    for (const auto& r : outs[n]->rcpts)
        w->outcome.push_back(std::string(f_names[r.state]) + std::to_string(r.rty) + " " + r.uinfo);
    return 1;
}
int f_gotdns() { return 1; }
void f_abort(int) {
    w->sent += "[abort]";
    w->closed = true;
}
int f_stall() { return 300; }

class SendTest : public tolmar_test::SupportTest {
protected:
    World world;

    void SetUp() override {
        SupportTest::SetUp();
        w = &world;
        lib_clock_fake(true, 1000000);
        send_set_io(fake_io());
        send_init();
        max_busy = 10;
        world.qitm = dir + "q_1.itm";
        std::ofstream(world.qitm) << "hi\n";
    }
    static send_io fake_io() {
        send_io io;
        io.open = f_open;
        io.write = f_write;
        io.close = f_close;
        io.isclosing = f_isclosing;
        io.sending = f_sending;
        io.cork = f_cork;
        io.checksleepy = f_sleepy;
        io.mx_que = f_mxque;
        io.mx_free = f_mxfree;
        io.readidx = f_readidx;
        io.qitm = f_qitm;
        io.que_nextdom = f_nextdom;
        io.que_removenum = f_removenum;
        io.que_dead = f_dead;
        io.que_reread = f_reread;
        io.rewrite = f_rewrite;
        io.gotdns = f_gotdns;
        io.abort = f_abort;
        io.stall_limit = f_stall;
        return io;
    }
    void TearDown() override {
        for (auto*& o : outs) {
            if (o && o->f) fclose(o->f);
            delete o;
            o = nullptr;
        }
        send_reset_io();
        w = nullptr;
        SupportTest::TearDown();
    }

    void setup(const std::string& extra) {
        start_log("host_domain here.test\nuse_fromsize true\n" + extra);
        lib_prepdomtable(0);
    }

    static void feed(int n, const std::string& text) {
        std::vector<char> line(text.begin(), text.end());
        line.resize(4096, '\0');
        send_step(n, line.data());
    }

    // first_batch - a message of 300 lines to far.test, taken as far as its
    // first batch of data
    void first_batch() {
        std::string big;
        for (int i = 0; i < 300; ++i) big += "line " + std::to_string(i) + "\n";
        std::ofstream(world.qitm, std::ios::trunc) << big;
        world.rcpts = {{"<b@far.test>", 0, nullptr}};
        ASSERT_EQ(send_new(1, "far.test"), 1);
        feed(0, "192.0.2.5 ");
        for (const char* r : {"220 far", "250 hello", "250 ok", "250 ok", "354 go"}) feed(0, r);
        feed(0, "");
        ASSERT_EQ(outs[0]->state, S_DATA_SEND);
    }

    // to_data - a fresh world whose message file holds body, and record 0
    // taken for far.test as far as the peer's 354 (io: the world's functions)
    void to_data(const std::string& body, const send_io& io = fake_io()) {
        world = World();
        world.qitm = dir + "q_1.itm";
        std::ofstream(world.qitm, std::ios::binary | std::ios::trunc) << body;
        setup("");
        send_set_io(io);
        world.rcpts = {{"<b@far.test>", 0, nullptr}};
        ASSERT_EQ(send_new(1, "far.test"), 1);
        feed(0, "192.0.2.5 ");
        for (const char* r : {"220 far", "250 hello", "250 ok", "250 ok", "354 go"}) feed(0, r);
    }

    // run - start record 0 for far.test, answer the lookup with mx, then hand
    // the replies over one by one ("!close" drops the connection); while the
    // message is streamed the connection keeps asking for more
    void run(const std::string& mx, const std::vector<std::string>& replies) {
        ASSERT_EQ(send_new(1, "far.test"), 1);
        if (outs[0]->state == S_MXLOOKUP_R) feed(0, mx);
        for (const auto& r : replies) {
            if (r == "!close") {
                world.closed = true;
                feed(0, "Channel closed");
            } else {
                feed(0, r);
            }
            for (int guard = 0; outs[0]->state == S_DATA_SEND && guard < 1000; ++guard) feed(0, "");
        }
    }

    // commands - what was written, one line per element
    std::string commands() const {
        std::string s = world.sent, out;
        size_t p = 0;
        while ((p = s.find("\r\n")) != std::string::npos) {
            out += s.substr(0, p) + "|";
            s.erase(0, p + 2);
        }
        return out + s;
    }
};

struct Dialogue {
    const char* name;
    const char* conf;
    int flags;              // MAIL FROM bits of the message
    std::vector<Rc> rcpts;
    const char* mx;         // resolver answer
    std::vector<std::string> replies;
    const char* commands;   // expected writes
    std::vector<std::string> outcome;  // recipients at the last rewrite ("" = no rewrite)
};

const char* kOK = "[open 192.0.2.5:25]HELO here.test|MAIL FROM:<s@here.test>|RCPT TO:<b@far.test>|DATA|hi|.|QUIT|[close]";
const std::string kFrom = " (from far.test:192.0.2.5)";

const Dialogue kDialogues[] = {
    {"helo path", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far ready", "250 hello", "250 ok", "250 ok", "354 go", "250 queued"},
     kOK, {"SENT1 250 queued" + kFrom}},
    {"ehlo five lines with dsn size auth 8bitmime", "", 0x404,
     {{"<b@far.test>", 0x50, "rfc822;b@far.test"}}, "192.0.2.5 ",
     {"220 far", "250-far hello", "250-8BITMIME", "250-DSN", "250-AUTH LOGIN PLAIN", "250 SIZE 10000",
      "250 ok", "250 ok", "354 go", "250 queued"},
     "[open 192.0.2.5:25]EHLO here.test|MAIL FROM:<s@here.test> RET=HDRS ENVID=E1 SIZE=1234|"
     "RCPT TO:<b@far.test> NOTIFY=SUCCESS,DELAY ORCPT=rfc822;b@far.test|DATA|hi|.|QUIT|[close]",
     {"SENT1 250 queued" + kFrom}},
    {"ehlo without dsn drops dsn parameters", "", 0x404,
     {{"<b@far.test>", 0x20, "rfc822;b@far.test"}}, "192.0.2.5 ",
     {"220 far", "250 far hello", "250 ok", "250 ok", "354 go", "250 queued"},
     "[open 192.0.2.5:25]EHLO here.test|MAIL FROM:<s@here.test> SIZE=1234|RCPT TO:<b@far.test>|DATA|hi|.|"
     "QUIT|[close]",
     {"SENT1 250 queued" + kFrom}},
    {"notify never", "", 0x400, {{"<b@far.test>", 0x08, nullptr}}, "192.0.2.5 ",
     {"220 far", "250-far", "250 DSN", "250 ok", "250 ok", "354 go", "250 queued"},
     "[open 192.0.2.5:25]EHLO here.test|MAIL FROM:<s@here.test> ENVID=E1 SIZE=1234|RCPT TO:<b@far.test> NOTIFY=NEVER|"
     "DATA|hi|.|QUIT|[close]",
     {"SENT1 250 queued" + kFrom}},
    {"ehlo refused falls back to helo", "", 0x400, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "500 what", "250 hello", "250 ok", "250 ok", "354 go", "250 queued"},
     "[open 192.0.2.5:25]EHLO here.test|HELO here.test|MAIL FROM:<s@here.test>|RCPT TO:<b@far.test>|DATA|hi|.|"
     "QUIT|[close]",
     {"SENT1 250 queued" + kFrom}},
    {"helo refused is a retry", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "500 go away"},
     "[open 192.0.2.5:25]HELO here.test|QUIT|[close]", {"RETRY1 500 go away" + kFrom}},
    {"greeting refused tries the next address", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 192.0.2.6 ",
     {"554 no", "220 second", "250 hello", "250 ok", "250 ok", "354 go", "250 queued"},
     "[open 192.0.2.5:25][close][open 192.0.2.6:25]HELO here.test|MAIL FROM:<s@here.test>|RCPT TO:<b@far.test>|"
     "DATA|hi|.|QUIT|[close]",
     {"SENT1 250 queued (from far.test:192.0.2.6)"}},
    {"every greeting refused", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ", {"554 no"},
     "[open 192.0.2.5:25][close]",
     {"RETRY1 441X could not connect to destination domain (far.test), destination server denied connection"}},
    {"closed at the greeting", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ", {"!close"},
     "[open 192.0.2.5:25][close]",
     {"RETRY1 441X could not connect to destination domain (far.test), destination server not responding"}},
    {"mail from 4xx", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250 hello", "451 later"},
     "[open 192.0.2.5:25]HELO here.test|MAIL FROM:<s@here.test>|QUIT|[close]", {"RETRY1 451 later" + kFrom}},
    {"mail from 5xx", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250 hello", "553 sender refused"},
     "[open 192.0.2.5:25]HELO here.test|MAIL FROM:<s@here.test>|QUIT|[close]",
     {"FAILED1 553 sender refused" + kFrom}},
    {"one of two recipients refused", "", 0, {{"<b@far.test>", 0, nullptr}, {"<c@far.test>", 0, nullptr}},
     "192.0.2.5 ", {"220 far", "250 hello", "250 ok", "550 no such user", "250 ok", "354 go", "250 queued"},
     "[open 192.0.2.5:25]HELO here.test|MAIL FROM:<s@here.test>|RCPT TO:<b@far.test>|RCPT TO:<c@far.test>|"
     "DATA|hi|.|QUIT|[close]",
     {"FAILED1 550 no such user" + kFrom, "SENT1 250 queued" + kFrom}},
    {"recipients for other destinations stay out", "", 0,
     {{"<b@far.test>", 0, nullptr}, {"<c@other.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250 hello", "250 ok", "250 ok", "354 go", "250 queued"}, kOK,
     {"SENT1 250 queued" + kFrom, "NONE0 None"}},
    {"every recipient deferred", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250 hello", "250 ok", "452 full"},
     "[open 192.0.2.5:25]HELO here.test|MAIL FROM:<s@here.test>|RCPT TO:<b@far.test>|QUIT|[close]",
     {"RETRY1 452 full" + kFrom}},
    {"data refused temporarily", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250 hello", "250 ok", "250 ok", "451 not now"},
     "[open 192.0.2.5:25]HELO here.test|MAIL FROM:<s@here.test>|RCPT TO:<b@far.test>|DATA|QUIT|[close]",
     {"RETRY1 451 not now" + kFrom}},
    {"data refused", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250 hello", "250 ok", "250 ok", "554 never"},
     "[open 192.0.2.5:25]HELO here.test|MAIL FROM:<s@here.test>|RCPT TO:<b@far.test>|DATA|QUIT|[close]",
     {"FAILED1 554 never" + kFrom}},
    {"final dot deferred", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250 hello", "250 ok", "250 ok", "354 go", "452 disk full"},
     kOK, {"RETRY1 452 disk full" + kFrom}},
    {"final dot refused", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250 hello", "250 ok", "250 ok", "354 go", "554 spam"},
     kOK, {"FAILED1 554 spam" + kFrom}},
    {"multi-line final reply acts on the last line", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250 hello", "250 ok", "250 ok", "354 go", "250-first", "250 done"},
     kOK, {"SENT1 250 done" + kFrom}},
    {"closed while a recipient is outstanding (time-out)", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250 hello", "250 ok", "!close"},
     "[open 192.0.2.5:25]HELO here.test|MAIL FROM:<s@here.test>|RCPT TO:<b@far.test>|[close]",
     {"RETRY1 442 Remote end unexpectedly disconnected (from far.test:192.0.2.5)"}},
    {"closed after the final dot (time-out)", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250 hello", "250 ok", "250 ok", "354 go", "!close"},
     "[open 192.0.2.5:25]HELO here.test|MAIL FROM:<s@here.test>|RCPT TO:<b@far.test>|DATA|hi|.|[close]",
     {"RETRY1 442 Remote end unexpectedly disconnected (from far.test:192.0.2.5)"}},
    {"garbage greeting", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ", {"\x01\xff garbage"},
     "[open 192.0.2.5:25][close]",
     {"RETRY1 441X could not connect to destination domain (far.test), destination server denied connection"}},
    {"garbage reply to mail from", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250 hello", "xyzzy"},
     "[open 192.0.2.5:25]HELO here.test|MAIL FROM:<s@here.test>|QUIT|[close]", {"RETRY1 xyzzy" + kFrom}},
    {"huge reply code", "", 0, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250 hello", "99999999999999999999 x"},
     "[open 192.0.2.5:25]HELO here.test|MAIL FROM:<s@here.test>|QUIT|[close]",
     {"FAILED1 99999999999999999999 x" + kFrom}},
    {"8bit message to a 7bit server", "", 0x01, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250 far"},
     "[open 192.0.2.5:25]EHLO here.test|QUIT|[close]",
     {"FAILED1 533 Destination cannot receive 8BITMIME messages" + kFrom}},
    {"8bit message to an 8bit server", "", 0x01, {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250-far", "250 8BITMIME", "250 ok", "250 ok", "354 go", "250 queued"},
     "[open 192.0.2.5:25]EHLO here.test|MAIL FROM:<s@here.test> BODY=8BITMIME SIZE=1234|RCPT TO:<b@far.test>|"
     "DATA|hi|.|QUIT|[close]",
     {"SENT1 250 queued" + kFrom}},
    {"auth plain to a smarthost", "smtp_auth_out *.test user s3cret\n", 0x400, {{"<b@far.test>", 0, nullptr}},
     "192.0.2.5 ", {"220 far", "250-far", "250 AUTH PLAIN LOGIN", "235 ok", "250 ok", "250 ok", "354 go", "250 q"},
     "[open 192.0.2.5:25]EHLO here.test|AUTH PLAIN AHVzZXIAczNjcmV0|MAIL FROM:<s@here.test> SIZE=1234|"
     "RCPT TO:<b@far.test>|DATA|hi|.|QUIT|[close]",
     {"SENT1 250 q" + kFrom}},
    {"failed auth goes on", "smtp_auth_out far.test user s3cret\n", 0x400, {{"<b@far.test>", 0, nullptr}},
     "192.0.2.5 ", {"220 far", "250 AUTH PLAIN", "535 bad", "250 ok", "250 ok", "354 go", "250 q"},
     "[open 192.0.2.5:25]EHLO here.test|AUTH PLAIN AHVzZXIAczNjcmV0|MAIL FROM:<s@here.test> SIZE=1234|"
     "RCPT TO:<b@far.test>|DATA|hi|.|QUIT|[close]",
     {"SENT1 250 q" + kFrom}},
    {"a plain message greets with ehlo when a login is configured", "smtp_auth_out far.test user s3cret\n", 0,
     {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250-far", "250 AUTH PLAIN", "235 ok", "250 ok", "250 ok", "354 go", "250 q"},
     "[open 192.0.2.5:25]EHLO here.test|AUTH PLAIN AHVzZXIAczNjcmV0|MAIL FROM:<s@here.test> SIZE=1234|"
     "RCPT TO:<b@far.test>|DATA|hi|.|QUIT|[close]",
     {"SENT1 250 q" + kFrom}},
    {"auth for another domain is not sent", "smtp_auth_out other.test user s3cret\n", 0x400,
     {{"<b@far.test>", 0, nullptr}}, "192.0.2.5 ",
     {"220 far", "250 AUTH PLAIN", "250 ok", "250 ok", "354 go", "250 q"},
     "[open 192.0.2.5:25]EHLO here.test|MAIL FROM:<s@here.test> SIZE=1234|RCPT TO:<b@far.test>|DATA|hi|.|"
     "QUIT|[close]",
     {"SENT1 250 q" + kFrom}},
    {"routed sender retried bare", "no_route false\nroute_from true\n", 0, {{"<b@far.test>", 0, nullptr}},
     "192.0.2.5 ", {"220 far", "250 hello", "501 no routes", "250 ok", "250 ok", "354 go", "250 q"},
     "[open 192.0.2.5:25]HELO here.test|MAIL FROM:<@here.test:s@here.test>|MAIL FROM:<s@here.test>|"
     "RCPT TO:<b@far.test>|DATA|hi|.|QUIT|[close]",
     {"SENT1 250 q" + kFrom}},
    {"empty dns answer", "", 0, {{"<b@far.test>", 0, nullptr}}, "", {}, "",
     {"RETRY1 412X could not look up destination domain (far.test), DNS server not responding"}},
    {"invalid domain", "", 0, {{"<b@far.test>", 0, nullptr}}, "invalid_domain ", {}, "",
     {"FAILED1 512X could not look up destination domain (far.test), invalid domain name"}},
    {"invalid domain retried when asked", "retry_invalid_domain true\n", 0, {{"<b@far.test>", 0, nullptr}},
     "invalid_domain ", {}, "",
     {"RETRY1 412X could not look up destination domain (far.test), invalid domain name"}},
    {"loopback mx skipped", "", 0, {{"<b@far.test>", 0, nullptr}}, "127.0.0.1 192.0.2.5 ",
     {"220 far ready", "250 hello", "250 ok", "250 ok", "354 go", "250 queued"},
     kOK, {"SENT1 250 queued" + kFrom}},
    {"self second in the mx list", "host_domain 192.0.2.9\n", 0, {{"<b@far.test>", 0, nullptr}},
     "192.0.2.5 192.0.2.9 ", {"!close"}, "[open 192.0.2.5:25][close]",
     {"RETRY1 441X could not connect to destination domain (far.test) no better host than self"}},
    {"self first without autohost never connects", "host_domain 192.0.2.9\nno_autohost true\n", 0,
     {{"<b@far.test>", 0, nullptr}}, "192.0.2.9 192.0.2.5 ", {}, "",
     {"RETRY1 441X could not connect to destination domain (far.test) no better host than self"}},
};

TEST_F(SendTest, ScriptedDialogues) {
    for (const auto& d : kDialogues) {
        SCOPED_TRACE(d.name);
        world = World();
        world.qitm = dir + "q_1.itm";
        world.flags = d.flags;
        world.envid = (d.flags & 0x400) ? "E1" : "";
        world.rcpts = d.rcpts;
        setup(d.conf);
        run(d.mx, d.replies);
        send_closeidle(1);  // as at exit: a connection kept idle says QUIT too
        EXPECT_EQ(commands(), d.commands);
        EXPECT_EQ(world.outcome, d.outcome);
        EXPECT_EQ(world.rewrites, d.outcome.empty() ? 0 : 1);
        EXPECT_EQ(outs[0]->state, S_FREE);
        EXPECT_EQ(outs[0]->out, -1);
        EXPECT_EQ(nbusy, 0);
        EXPECT_EQ(world.lookups, std::vector<std::string>{"far.test"});
        for (int l : world.loud) EXPECT_EQ(l, 0) << "AUTH went through the data log";
        log_close();
    }
}

TEST_F(SendTest, PasswordNeverLogged) {
    setup("smtp_auth_out *.test user s3cret\nlog_level debug\nlog_data true\n");
    tolmar::verbose = tolmar::debose = 1;
    world.flags = 0x400;
    world.rcpts = {{"<b@far.test>", 0, nullptr}};
    run("192.0.2.5 ", {"220 far", "250 AUTH PLAIN", "235 ok", "250 ok", "250 ok", "354 go", "250 q"});
    log_flush();
    std::string log = main_log();
    EXPECT_NE(log.find("SEND_STEP"), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("AHVzZXIAczNjcmV0"), std::string::npos);
    // nor do the listings of a send that is logging in right now
    world = World();
    world.qitm = dir + "q_1.itm";
    world.flags = 0x400;
    world.rcpts = {{"<b@far.test>", 0, nullptr}};
    run("192.0.2.5 ", {"220 far", "250 AUTH PLAIN"});
    ASSERT_EQ(outs[0]->state, S_AUTH_R);
    tolmar_test::chan_out().clear();
    send_show(4);
    que_show(4);
    std::string shown = tolmar_test::chan_text(4);
    EXPECT_NE(shown.find("state     S_AUTH_R, domain             far.test"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("s3cret"), std::string::npos);
    EXPECT_EQ(shown.find("AHVzZXIAczNjcmV0"), std::string::npos);
    // listings of the key hide the password too
    EXPECT_EQ(vkc_is_secret(M_AUTHOUT), 1);
    EXPECT_EQ(std::string(vkc_show(M_AUTHOUT)).find("s3cret"), std::string::npos) << vkc_show(M_AUTHOUT);
}

// The next message for the host goes on the same connection: at once after
// a message the peer took, after RSET after one it did not take.
TEST_F(SendTest, ConnectionReusedForTheNextMessage) {
    struct Case {
        const char* first;  // the peer's answer to the first message's dot
        const char* between;
    };
    for (const Case& k : {Case{"250 first", ""}, Case{"452 later", "RSET|"}}) {
        SCOPED_TRACE(k.first);
        world = World();
        world.qitm = dir + "q_1.itm";
        setup("");
        world.rcpts = {{"<b@far.test>", 0, nullptr}};
        world.nextdom = {2};
        std::vector<std::string> replies = {"220 far", "250 hello", "250 ok", "250 ok", "354 go", k.first};
        if (*k.between) replies.push_back("250 reset");
        for (const char* r : {"250 ok", "250 ok", "354 go", "250 second"}) replies.push_back(r);
        run("192.0.2.5 ", replies);
        send_closeidle(1);
        EXPECT_EQ(commands(), "[open 192.0.2.5:25]HELO here.test|MAIL FROM:<s@here.test>|RCPT TO:<b@far.test>|DATA|hi|.|" +
                                  std::string(k.between) + "MAIL FROM:<s@here.test>|RCPT TO:<b@far.test>|DATA|hi|.|QUIT|[close]");
        EXPECT_EQ(world.rewrites, 2);
        EXPECT_EQ(outs[0]->msg, 2);
        EXPECT_EQ(nbusy, 0);
        log_close();
    }
}

// A peer that lets the connection go instead of answering the MAIL FROM that
// followed a taken message costs the next message no attempt: it takes a
// connection of its own.
TEST_F(SendTest, ConnectionLetGoAfterATakenMessageIsNoAttempt) {
    setup("");
    world.rcpts = {{"<b@far.test>", 0, nullptr}};
    world.nextdom = {2};
    run("192.0.2.5 ", {"220 far", "250 hello", "250 ok", "250 ok", "354 go", "250 first", "!close"});
    EXPECT_EQ(outs[0]->state, S_MXLOOKUP_R);
    EXPECT_EQ(outs[0]->msg, 2);
    EXPECT_EQ(world.outcome, std::vector<std::string>{"SENT1 250 first" + kFrom});
    world.closed = false;
    feed(0, "192.0.2.5 ");
    for (const char* r : {"220 far", "250 hello", "250 ok", "250 ok", "354 go", "250 second"}) {
        feed(0, r);
        for (int guard = 0; outs[0]->state == S_DATA_SEND && guard < 1000; ++guard) feed(0, "");
    }
    EXPECT_EQ(world.outcome.back(), "SENT1 250 second" + kFrom);
    EXPECT_EQ(nbusy, 0);
    send_closeidle(1);
}

// The next message for the host goes on the same connection, unless it has
// MAIL FROM parameters and the connection was greeted with HELO: then it is
// let go and the message greeted afresh with EHLO.
TEST_F(SendTest, ConnectionGreetedWithHeloIsNotReusedForParameters) {
    setup("");
    world.rcpts = {{"<b@far.test>", 0, nullptr}};
    world.nextdom = {2};
    run("192.0.2.5 ", {"220 far", "250 hello", "250 ok", "250 ok", "354 go"});
    world.flags = 0x400;  // the second message has a recipient with NOTIFY bits
    feed(0, "250 first");
    ASSERT_EQ(outs[0]->state, S_MXLOOKUP_R);
    feed(0, "192.0.2.5 ");
    for (const char* r : {"220 far", "250 hello", "250 ok", "250 ok", "354 go", "250 second"}) {
        feed(0, r);
        for (int guard = 0; outs[0]->state == S_DATA_SEND && guard < 1000; ++guard) feed(0, "");
    }
    EXPECT_EQ(commands(),
              "[open 192.0.2.5:25]HELO here.test|MAIL FROM:<s@here.test>|RCPT TO:<b@far.test>|DATA|hi|.|"
              "QUIT|[close][open 192.0.2.5:25]EHLO here.test|MAIL FROM:<s@here.test> SIZE=1234|"
              "RCPT TO:<b@far.test>|DATA|hi|.|");
    EXPECT_EQ(world.outcome, std::vector<std::string>{"SENT1 250 second" + kFrom});
    EXPECT_EQ(nbusy, 0);
    send_closeidle(1);
}

// A connection whose message the peer took waits, idle, for the next
// message to its destination, which starts with MAIL FROM at once; it is
// let go with QUIT once SEND_IDLE_KEEP seconds pass without one.
TEST_F(SendTest, IdleConnectionCarriesTheNextMessageUntilItsTime) {
    setup("");
    world.rcpts = {{"<b@far.test>", 0, nullptr}};
    const std::string first =
        "[open 192.0.2.5:25]HELO here.test|MAIL FROM:<s@here.test>|RCPT TO:<b@far.test>|DATA|hi|.|";
    run("192.0.2.5 ", {"220 far", "250 hello", "250 ok", "250 ok", "354 go", "250 first"});
    EXPECT_EQ(commands(), first);
    EXPECT_EQ(outs[0]->state, S_FREE);
    EXPECT_EQ(send_idlecount(), 1);
    EXPECT_EQ(nbusy, 0);
    ASSERT_EQ(send_new(2, "FAR.test"), 1);
    EXPECT_EQ(nbusy, 1);
    for (const char* r : {"250 ok", "250 ok", "354 go", "250 second"}) {
        feed(0, r);
        for (int guard = 0; outs[0]->state == S_DATA_SEND && guard < 1000; ++guard) feed(0, "");
    }
    const std::string both = first + "MAIL FROM:<s@here.test>|RCPT TO:<b@far.test>|DATA|hi|.|";
    EXPECT_EQ(commands(), both);
    EXPECT_EQ(world.outcome, std::vector<std::string>{"SENT1 250 second" + kFrom});
    EXPECT_EQ(world.lookups.size(), 1u);
    lib_clock_fake(true, 1000000 + SEND_IDLE_KEEP - 1);
    send_closeidle(0);
    EXPECT_EQ(send_idlecount(), 1);
    lib_clock_fake(true, 1000000 + SEND_IDLE_KEEP);
    send_background();
    EXPECT_EQ(commands(), both + "QUIT|[close]");
    EXPECT_EQ(send_idlecount(), 0);
    EXPECT_EQ(outs[0]->out, -1);
    EXPECT_EQ(nbusy, 0);
}

// An idle connection the peer lets go, while idle or in answer to the next
// MAIL FROM, is dropped without a word; the message goes out on a new
// connection and its attempt counts once.  So does one that a message
// with parameters cannot use, as it was greeted with HELO.
TEST_F(SendTest, IdleConnectionLostCostsTheMessageNothing) {
    struct Case {
        const char* name;
        const char* idle_event;  // what the peer does while the connection is idle ("" nothing)
        int flags;               // the second message's MAIL FROM bits
        const char* mail_reply;  // the answer to MAIL FROM on the idle connection ("" not sent)
        const char* between;     // written between the first message and the new connection
    };
    const Case cases[] = {
        {"closed while idle", "!close", 0, "", ""},
        {"421 while idle", "421 idle too long", 0, "", ""},
        {"421 to mail from", "", 0, "421 closing", "MAIL FROM:<s@here.test>|"},
        {"closed at mail from", "", 0, "!close", "MAIL FROM:<s@here.test>|"},
        {"greeted with helo", "", 0x400, "", "QUIT|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = World();
        world.qitm = dir + "q_1.itm";
        world.rcpts = {{"<b@far.test>", 0, nullptr}};
        setup("");
        run("192.0.2.5 ", {"220 far", "250 hello", "250 ok", "250 ok", "354 go", "250 first"});
        ASSERT_EQ(send_idlecount(), 1);
        if (std::string(c.idle_event) == "!close") {
            world.closed = true;
            feed(0, "Channel closed");
        } else if (*c.idle_event) {
            feed(0, c.idle_event);
        }
        world.flags = c.flags;
        ASSERT_EQ(send_new(2, "far.test"), 1);
        if (std::string(c.mail_reply) == "!close") {
            world.closed = true;
            feed(0, "Channel closed");
        } else if (*c.mail_reply) {
            feed(0, c.mail_reply);
        }
        ASSERT_EQ(outs[0]->state, S_MXLOOKUP_R);
        feed(0, "192.0.2.5 ");
        for (const char* r : {"220 far", "250 hello", "250 ok", "250 ok", "354 go", "250 second"}) {
            feed(0, r);
            for (int guard = 0; outs[0]->state == S_DATA_SEND && guard < 1000; ++guard) feed(0, "");
        }
        std::string greet = c.flags ? "EHLO here.test|MAIL FROM:<s@here.test> SIZE=1234"
                                    : "HELO here.test|MAIL FROM:<s@here.test>";
        EXPECT_EQ(commands(), "[open 192.0.2.5:25]HELO here.test|MAIL FROM:<s@here.test>|RCPT TO:<b@far.test>|DATA|hi|.|" +
                                  std::string(c.between) + "[close][open 192.0.2.5:25]" + greet +
                                  "|RCPT TO:<b@far.test>|DATA|hi|.|");
        EXPECT_EQ(world.rewrites, 2);
        EXPECT_EQ(world.outcome, std::vector<std::string>{"SENT1 250 second" + kFrom});
        EXPECT_EQ(world.lookups.size(), 2u);
        EXPECT_EQ(nbusy, 0);
        send_closeidle(1);
        log_close();
    }
}

// Idle connections count against max_send with the busy ones: a send that
// needs a new connection first lets the oldest idle one go.
TEST_F(SendTest, IdleConnectionsStayWithinMaxSend) {
    setup("");
    world.rcpts = {{"<b@far.test>", 0, nullptr}};
    const std::vector<std::string> dialogue = {"220 far", "250 hello", "250 ok", "250 ok", "354 go", "250 q"};
    ASSERT_EQ(send_new(1, "far.test"), 1);
    ASSERT_EQ(send_new(2, "far.test"), 1);
    max_busy = 2;
    for (int n : {0, 1}) feed(n, "192.0.2.5 ");
    for (const auto& r : dialogue) {
        for (int n : {0, 1}) {
            feed(n, r);
            for (int guard = 0; outs[n]->state == S_DATA_SEND && guard < 1000; ++guard) feed(n, "");
        }
    }
    EXPECT_EQ(send_idlecount(), 2);
    world.sent.clear();
    ASSERT_EQ(send_new(3, "other.test"), 1);  // needs a connection of its own
    EXPECT_EQ(commands(), "QUIT|[close]");
    EXPECT_EQ(send_idlecount(), 1);
    EXPECT_EQ(outs[0]->dst, "other.test");
    EXPECT_EQ(outs[1]->out, 7);
}

TEST_F(SendTest, ReusedConnectionChecks8BitmimeForEachMessage) {
    setup("");
    world.flags = 0x400;
    world.rcpts = {{"<b@far.test>", 0, nullptr}};
    world.nextdom = {2};
    run("192.0.2.5 ", {"220 far", "250 hello", "250 ok", "250 ok", "354 go"});
    world.flags = 0x401;  // the second message asks for BODY=8BITMIME
    feed(0, "250 first");
    EXPECT_EQ(commands(),
              "[open 192.0.2.5:25]EHLO here.test|MAIL FROM:<s@here.test> SIZE=1234|RCPT TO:<b@far.test>|DATA|hi|.|"
              "QUIT|[close]");
    EXPECT_EQ(world.outcome,
              std::vector<std::string>{"FAILED1 533 Destination cannot receive 8BITMIME messages" + kFrom});
    EXPECT_EQ(world.rewrites, 2);
    EXPECT_EQ(nbusy, 0);
}

TEST_F(SendTest, ReusedMessageLeftQueuedWhenRsetFails) {
    for (const char* last : {"!close", "500 no"}) {
        SCOPED_TRACE(last);
        world = World();
        world.qitm = dir + "q_1.itm";
        setup("");
        world.rcpts = {{"<b@far.test>", 0, nullptr}};
        world.nextdom = {2};
        // the peer did not take the first message: RSET goes before the next
        run("192.0.2.5 ", {"220 far", "250 hello", "250 ok", "250 ok", "354 go", "452 later", last});
        EXPECT_EQ(world.reread, std::vector<int>{2});
        EXPECT_EQ(world.rewrites, 1);
        EXPECT_EQ(outs[0]->out, -1);
        EXPECT_EQ(outs[0]->state, S_FREE);
        EXPECT_EQ(nbusy, 0);
        log_close();
    }
}

TEST_F(SendTest, UnreadableIndexGivesTheNumberUp) {
    setup("");
    world.readfail = 1;
    ASSERT_EQ(send_new(5, "far.test"), 1);
    EXPECT_EQ(world.dead, std::vector<int>{5});
    EXPECT_EQ(outs[0]->state, S_FREE);
    EXPECT_EQ(nbusy, 0);
}

TEST_F(SendTest, LookupTableFullIsRetriedByTheBackground) {
    setup("");
    world.rcpts = {{"<b@far.test>", 0, nullptr}};
    world.mxresult = 2;
    ASSERT_EQ(send_new(1, "far.test"), 1);
    EXPECT_EQ(outs[0]->state, S_RETRYMX);
    world.mxresult = 0;
    lib_clock_fake(true, 1000001);
    send_background();
    EXPECT_EQ(outs[0]->state, S_MXLOOKUP_R);
    EXPECT_EQ(world.lookups.size(), 2u);
}

TEST_F(SendTest, GatewayWithPortAndIpLiteral) {
    setup("gateway *.test 127.0.0.5:2525\n");
    world.rcpts = {{"<b@far.test>", 0, nullptr}};
    ASSERT_EQ(send_new(1, "far.test"), 1);
    // a gateway address is used as given, also on loopback
    EXPECT_TRUE(world.lookups.empty());
    EXPECT_EQ(world.sent, "[open 127.0.0.5:2525]");
    EXPECT_EQ(outs[0]->state, S_HELO);
}

// Streaming: batches of at most 100 lines, long lines whole, a missing final
// line end still ends the data, and the final dot goes in the same write as
// the last lines (alone, it would wait on the peer's delayed acknowledgement).
// A message of more than one batch is corked once, before its first.
struct StreamCase {
    const char* name;
    std::string body;
    int batches;            // writable calls that sent data
    std::string tail;       // how the data ends on the wire
};

TEST_F(SendTest, MessageStreamedInBatches) {
    std::string lines250;
    for (int i = 0; i < 250; ++i) lines250 += "line " + std::to_string(i) + "\n";
    const StreamCase cases[] = {
        {"250 short lines", lines250, 3, "line 249\r\n.\r\n"},
        {"a line of 5000 characters", std::string(5000, 'x') + "\nend\n", 2, "end\r\n.\r\n"},
        {"no final line end", "one\ntwo", 1, "one\r\ntwo\r\n.\r\n"},
        {"empty message", "", 0, "DATA\r\n.\r\n"},
        // a line end just inside, just outside and past the room of a batch
        {"lines at the batch edge",
         std::string(3997, 'a') + "\n" + std::string(3998, 'b') + "\n" + std::string(3999, 'c') + "\nend\r\n",
         4, "end\r\r\n.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(to_data(c.body));
        ASSERT_EQ(outs[0]->state, S_DATA_SEND);
        size_t start = world.sent.size();
        int calls = 0;
        while (outs[0]->state == S_DATA_SEND && calls < 100) {
            size_t before = world.sent.size();
            feed(0, "");
            if (world.sent.size() > before) ++calls;
        }
        std::string data = world.sent.substr(start);
        EXPECT_EQ(calls, c.batches == 0 ? 1 : c.batches);
        EXPECT_EQ(world.corks, c.batches > 1 ? 1 : 0);
        ASSERT_GE(world.sent.size(), c.tail.size());
        EXPECT_EQ(world.sent.substr(world.sent.size() - c.tail.size()), c.tail);
        if (c.batches > 0) {
            ASSERT_GE(world.last_write.size(), c.tail.size());
            EXPECT_EQ(world.last_write.substr(world.last_write.size() - c.tail.size()), c.tail);
        }
        // every LF goes as CR LF, every other byte as it is
        std::string want;
        for (char ch : c.body) want += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        want += c.body.empty() || c.body.back() == '\n' ? ".\r\n" : "\r\n.\r\n";
        EXPECT_EQ(data, want);
        EXPECT_EQ(world.sending, 0);
        feed(0, "250 ok");
        EXPECT_EQ(world.outcome.size(), 1u);
        log_close();
    }
}

// Within one streaming turn of the loop the batches share one read of the
// message file: a message larger than that read, a long line across its
// edge, and a file that cannot be read on once it is used up (the peer
// never gets the final dot; the message is retried).
long f_one_turn(int) { return 1; }
struct AheadCase {
    const char* name;
    std::string body;
    bool unreadable;  // reads fail after the first batch
};
TEST_F(SendTest, BatchesOfOneTurnShareOneRead) {
    std::string lines, edge;
    for (int i = 0; lines.size() < 150000; ++i) lines += "line " + std::to_string(i) + " " + std::string(60, 'x') + "\n";
    while (edge.size() < 63000) edge += std::string(69, 'e') + "\n";
    edge += std::string(5000, 'L') + "\nend\n";
    const AheadCase cases[] = {
        {"larger than the read", lines, false},
        {"a long line across the edge of the read", edge, false},
        {"unreadable once the read is used up", lines, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send_io io = fake_io();
        io.stream_turn = f_one_turn;
        ASSERT_NO_FATAL_FAILURE(to_data(c.body, io));
        size_t start = world.sent.size();
        feed(0, "");
        size_t first = world.sent.size() - start;
        if (c.unreadable) {
            int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(dirfd, 0);
            ASSERT_GE(dup2(dirfd, fileno(outs[0]->f)), 0);
            close(dirfd);
        }
        for (int guard = 0; outs[0]->state == S_DATA_SEND && guard < 1000; ++guard) feed(0, "");
        std::string want;
        for (char ch : c.body) want += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        want += ".\r\n";
        std::string data = world.sent.substr(start);
        if (!c.unreadable) {
            EXPECT_TRUE(data == want) << data.size() << " of " << want.size() << " bytes";
            feed(0, "250 ok");
            EXPECT_EQ(world.outcome, std::vector<std::string>{"SENT1 250 ok (from far.test:192.0.2.5)"});
            continue;
        }
        size_t cut = data.find("[abort]");
        ASSERT_NE(cut, std::string::npos);
        data.resize(cut);
        EXPECT_TRUE(want.compare(0, data.size(), data) == 0) << "what went is the message's start";
        EXPECT_GT(data.size(), 60000u) << "the batches after the first took what it read";
        EXPECT_GT(data.size(), first);
        EXPECT_EQ(world.sent.find("\r\n.\r\n"), std::string::npos);
        EXPECT_EQ(world.outcome, std::vector<std::string>{"RETRY1 450 Local file error (from far.test:192.0.2.5)"});
    }
}

// A peer that stops reading in the middle of the data: the channel table
// never calls again, so the background gives the stream up after the limit
// and the message is retried (the peer never saw the final dot).
int f_write_blocked(int, const char* data, int len, int) {
    w->sent += std::string(data, static_cast<size_t>(len));
    return w->sending ? 0 : len;
}
TEST_F(SendTest, StalledDataStreamGivenUp) {
    setup("");
    send_io io = fake_io();
    io.write = f_write_blocked;
    send_set_io(io);
    first_batch();  // it goes into the channel and stays there
    lib_clock_fake(true, 1000000 + 200);
    send_background();
    EXPECT_EQ(outs[0]->state, S_DATA_SEND);
    lib_clock_fake(true, 1000000 + 302);
    send_background();
    EXPECT_EQ(outs[0]->state, S_FREE);
    EXPECT_EQ(outs[0]->out, -1);
    EXPECT_EQ(outs[0]->f, nullptr);
    EXPECT_NE(world.sent.find("[abort]"), std::string::npos);
    EXPECT_EQ(world.sent.find("\r\n.\r\n"), std::string::npos);
    EXPECT_EQ(world.outcome,
              std::vector<std::string>{"RETRY1 442 Remote end unexpectedly disconnected (from far.test:192.0.2.5)"});
    EXPECT_EQ(nbusy, 0);
}

// The message file cannot be read on after the first batch: the peer never
// gets the final dot (it would accept the message cut short), the
// connection goes, and the message is retried.
TEST_F(SendTest, UnreadableMessageFileEndsTheConnectionNotTheMessage) {
    setup("");
    first_batch();
    ASSERT_NE(outs[0]->f, nullptr);
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    ASSERT_GE(dup2(dirfd, fileno(outs[0]->f)), 0);  // reads now fail (EISDIR)
    close(dirfd);
    feed(0, "");
    EXPECT_EQ(outs[0]->state, S_FREE);
    EXPECT_EQ(outs[0]->f, nullptr);
    EXPECT_NE(world.sent.find("[abort]"), std::string::npos);
    EXPECT_EQ(world.sent.find("\r\n.\r\n"), std::string::npos);
    EXPECT_EQ(world.outcome, std::vector<std::string>{"RETRY1 450 Local file error (from far.test:192.0.2.5)"});
    EXPECT_EQ(nbusy, 0);
}

// A recipient that failed in an earlier round while another destination
// kept retrying: the attempt counts never meet again, and the failure is
// reported once, when the last recipient is finished.
TEST_F(SendTest, FailureReportedWhenCountsNeverMeet) {
    setup("");
    world.qitm = dir + "msg.itm";
    std::ofstream(world.qitm) << "Subject: t\n\nhi\n";
    world.rcpts = {{"<b@far.test>", 0, nullptr}, {"<c@other.test>", 0, nullptr}};
    world.preset = {{2, "451 later (from far.test:192.0.2.5)"}, {1, "550 no such user (from other.test:192.0.2.7)"}};
    auto reports = [&] {
        std::vector<std::string> r;
        for (int q = 2; q < 20; ++q) {
            std::string t = tolmar_test::read_file(file_qitm(q));
            if (t.find("multipart/report") != std::string::npos) r.push_back(t);
        }
        return r;
    };
    run("192.0.2.5 ", {"220 far", "250 hello", "250 ok", "250 ok", "354 go", "250 queued"});
    EXPECT_EQ(world.outcome, (std::vector<std::string>{"SENT3 250 queued" + kFrom,
                                                       "FAILED1 550 no such user (from other.test:192.0.2.7)"}));
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].find("Final-Recipient: rfc822;<c@other.test>\nAction: failed\nStatus: 5.5.0\n"),
              std::string::npos)
        << r[0];
    EXPECT_EQ(r[0].find("<b@far.test>"), std::string::npos);
    // the earlier failure was logged in its own round, not again now
    log_flush();
    EXPECT_EQ(main_log().find("to <c@other.test> (failed)"), std::string::npos);
    EXPECT_NE(main_log().find("Sent message from <s@here.test> to <b@far.test>"), std::string::npos);
}

// Attempt counting: C = max_retrytime * 60 / R + 1 attempts (R the retry
// interval in minutes, at least 2), a delay warning at attempt warn_user
// when that is below C, and the retry that uses up C becomes a failure.
struct RetryCase {
    const char* conf;
    int prior;           // attempts before this one
    const char* outcome;
    const char* action;  // the report's action, "" for no report
};
const RetryCase kRetryCases[] = {
    {"", 2, "RETRY3", ""},
    {"", 3, "RETRY4", "delayed"},
    {"", 4, "RETRY5", ""},
    {"", 11, "RETRY12", ""},
    {"", 12, "FAILED13", "failed"},
    {"max_retrytime 1\nretry_interval 30\n", 1, "RETRY2", ""},
    {"max_retrytime 1\nretry_interval 30\n", 2, "FAILED3", "failed"},
    {"retry_interval 1\n", 12, "RETRY13", ""},  // 2 minutes at least: 721 attempts
    {"warn_user 0\n", 3, "RETRY4", ""},
    {"warn_user 2\n", 1, "RETRY2", "delayed"},
    {"warn_user 20\n", 12, "FAILED13", "failed"},
};

TEST_F(SendTest, RetriesWarnAndFailOnSchedule) {
    for (const auto& c : kRetryCases) {
        SCOPED_TRACE(std::string(c.conf) + " after " + std::to_string(c.prior));
        world = World();
        world.qitm = dir + "msg.itm";
        std::ofstream(world.qitm) << "Subject: t\n\nhi\n";
        world.flags = 0x400;
        world.rcpts = {{"<b@far.test>", 0x60, nullptr}};  // NOTIFY=DELAY,FAILURE
        world.preset = {{c.prior, "451 later (from far.test:192.0.2.5)"}};
        for (int q = 1; q < 5; ++q) {
            unlink(file_qitm(q).c_str());
            unlink(file_qidx(q).c_str());
        }
        que_init();
        setup(c.conf);
        run("192.0.2.5 ", {"220 far", "250 hello", "250 ok", "451 busy"});
        ASSERT_EQ(world.outcome.size(), 1u);
        EXPECT_EQ(world.outcome[0], std::string(c.outcome) + " 451 busy" + kFrom);
        std::string report;
        for (int q = 1; q < 5; ++q) {
            std::string t = tolmar_test::read_file(file_qitm(q));
            if (t.find("multipart/report") != std::string::npos) report += t;
        }
        if (!*c.action) {
            EXPECT_EQ(report, "");
        } else {
            EXPECT_NE(report.find(std::string("Action: ") + c.action + "\n"), std::string::npos) << report;
        }
        log_flush();
        bool final = std::string(c.outcome).rfind("FAILED", 0) == 0;
        EXPECT_EQ(main_log().find("to <b@far.test> (no more retries)") != std::string::npos, final);
        log_close();
    }
}

// The real queue behind the client: a 4xx after the data rewrites the index
// with the attempt, and the pair is removed only after the peer's 250 to the
// final dot.
TEST_F(SendTest, QueuedPairLeavesOnlyAfterFinalOk) {
    setup("");
    que_init();
    send_io io;
    io.open = f_open;
    io.write = f_write;
    io.close = f_close;
    io.isclosing = f_isclosing;
    io.sending = f_sending;
    io.checksleepy = f_sleepy;
    io.mx_que = f_mxque;
    io.mx_free = f_mxfree;
    io.gotdns = f_gotdns;
    send_set_io(io);  // queue members null: the real queue files
    std::string tmp = dir + "m_1.tmp";
    std::ofstream(tmp) << "Subject: t\n\nhi\n";
    Fwddata node;
    node.path = "<b@far.test>";
    int added = que_add(tmp.c_str(), "here.test", "<s@here.test>", &node, 0, 0, nullptr, nullptr);
    log_flush();
    ASSERT_EQ(added, 1) << main_log();
    std::string dst;
    int q = que_next(dst);
    ASSERT_GT(q, 0);
    EXPECT_EQ(dst, "far.test");
    const std::vector<std::string> upto = {"220 far", "250 hello", "250 ok", "250 ok", "354 go"};
    auto attempt = [&](const char* last) {
        world.sent.clear();
        ASSERT_EQ(send_new(q, dst.c_str()), 1);
        feed(0, "192.0.2.5 ");
        for (const auto& r : upto) feed(0, r);
        for (int guard = 0; outs[0]->state == S_DATA_SEND && guard < 100; ++guard) feed(0, "");
        feed(0, last);
    };
    attempt("451 try later");
    EXPECT_NE(world.sent.find("Message-ID: <"), std::string::npos);
    std::string idx = tolmar_test::read_file(file_qidx(q));
    EXPECT_NE(idx.find("fwd: <b@far.test> 1 1000000 ? 0 451 try later (from far.test:192.0.2.5)"), std::string::npos)
        << idx;
    EXPECT_EQ(que_query(q), 1);
    EXPECT_EQ(que_next(dst), -1);  // dropped from memory until the next scan
    lib_clock_fake(true, 1000000 + 7300);
    EXPECT_EQ(que_scandom(nullptr), 1);
    ASSERT_EQ(que_next(dst), q);
    attempt("250 queued");
    EXPECT_FALSE(tolmar_test::file_exists(file_qidx(q)));
    EXPECT_FALSE(tolmar_test::file_exists(file_qitm(q)));
    EXPECT_EQ(que_query(q), 0);
    EXPECT_EQ(nbusy, 0);
}

// Mail queued within a second is started by the next background pass of
// that same second; without new mail the pass waits for the next second.
TEST_F(SendTest, NewMailStartsWithinTheSecond) {
    setup("");
    que_init();
    send_io io = fake_io();  // the transport faked, the real queue files
    io.readidx = nullptr;
    io.qitm = nullptr;
    io.que_nextdom = nullptr;
    io.que_removenum = nullptr;
    io.que_dead = nullptr;
    io.que_reread = nullptr;
    io.rewrite = nullptr;
    send_set_io(io);
    send_background();  // this second's pass: nothing queued yet
    std::string tmp = dir + "m_1.tmp";
    std::ofstream(tmp) << "Subject: t\n\nhi\n";
    Fwddata node;
    node.path = "<b@far.test>";
    ASSERT_EQ(que_add(tmp.c_str(), "here.test", "<s@here.test>", &node, 0, 0, nullptr, nullptr), 1);
    ASSERT_TRUE(!outs[0] || outs[0]->state == S_FREE);
    send_background();
    ASSERT_TRUE(outs[0]);
    EXPECT_NE(outs[0]->state, S_FREE);
    EXPECT_EQ(nbusy, 1);
}

// The host name in our own Received line becomes the name given in HELO,
// but only where a line really starts, never inside a long line's
// continuation.
TEST_F(SendTest, ReceivedLineRewrittenOnlyAtLineStart) {
    setup("host_domain other.here\n");
    std::ofstream(world.qitm, std::ios::trunc)
        << "Received: from a by here.test with SMTP\n"
        << std::string(3998, 'x') << "Received: from b by here.test with SMTP\n";
    world.revpath = "<s@other.here>";
    world.rcpts = {{"<b@far.test>", 0, nullptr}};
    run("192.0.2.5 ", {"220 far", "250 hello", "250 ok", "250 ok", "354 go", "250 queued"});
    EXPECT_NE(world.sent.find("HELO other.here\r\n"), std::string::npos);
    EXPECT_NE(world.sent.find("\r\nReceived: from a by other.here with SMTP\r\n"), std::string::npos) << world.sent;
    EXPECT_NE(world.sent.find(std::string(3998, 'x') + "Received: from b by here.test with SMTP\r\n"),
              std::string::npos);
}

TEST(SendReply, CodeAndAuthPlain) {
    EXPECT_EQ(send_replycode("250-x"), 250);
    EXPECT_EQ(send_replycode("x250"), 0);
    EXPECT_EQ(send_authplain("user", "s3cret"), "AHVzZXIAczNjcmV0");
}

}  // namespace
