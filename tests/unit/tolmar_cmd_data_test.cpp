// DATA reception tests: raw bytes from a socket-pair peer through the real
// line layer and session into the work file; the end-of-data rule (only
// CR LF "." CR LF ends the data), dot handling, header rules, the Received
// template and the end-of-data refusals.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/unit/tolmar_session_fixture.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_data.h"
#include "tolmar/session/cmd_dispatch.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/lib.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/delivery/qfile.h"
#include "tolmar/delivery/qlog.h"
#include "tolmar/core/qsync.h"
#include "tolmar/core/tcp.h"

using namespace tolmar;

namespace {

// inode_of - the file's inode number, 0 when there is none
ino_t inode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class CmdDataTest : public tolmar_test::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        data_set_hooks(data_hooks());
    }
    void TearDown() override {
        data_set_hooks(data_hooks());
        SessionTest::TearDown();
    }

    void setup(const std::string& extra = "") {
        // The internal lookup: every local name is a user, so the test needs
        // no entries in the system's password file.
        configure("host_domain mail.test.example\nsysadmin postmaster@mail.test.example\nlog_level info\n"
                  "authent_method halvane\ndrop_path " + dir + "mail/\n" + extra);
        lookup_init();
        attach("10.1.2.3");
        ASSERT_EQ(greeting.substr(0, 4), "220 ");
    }

    std::string send(const std::string& bytes) { return feed(bytes); }

    // start - a transaction to one local recipient, up to the 354
    void start(const std::string& rcpt = "RCPT TO:<bob@mail.test.example>\r\n") {
        send("HELO client.example\r\nMAIL FROM:<a@b.example>\r\n");
        EXPECT_EQ(send(rcpt).substr(0, 4), "250 ");
        EXPECT_EQ(send("DATA\r\n"), "354 Command DATA Start mail input; end with <CRLF>.<CRLF>\r\n");
    }

    // work - the work file so far, the Received line left out
    std::string work() {
        if (chans[c]->f) fflush(chans[c]->f);
        std::string w = tolmar_test::read_file(file_tmp(c));
        size_t nl = w.find('\n');
        EXPECT_EQ(w.compare(0, 10, "Received: "), 0) << w;
        return nl == std::string::npos ? w : w.substr(nl + 1);
    }
};

struct DotCase {
    const char* name;
    const char* bytes;   // after "Subject: s\r\n\r\n"
    const char* work;    // the body lines in the work file
};
const DotCase kDotCases[] = {
    {"dot after a bare LF", "one\n.\ntwo\r\n", "one\n..\ntwo\n"},
    {"dot before a bare LF", "one\r\n.\ntwo\r\n", "one\n..\ntwo\n"},
    {"dot with CR LF after a bare LF line", "one\n.\r\ntwo\r\n", "one\n..\ntwo\n"},
    {"stuffed dots stay stuffed", "..\r\n..x\r\n...\r\n", "..\n..x\n...\n"},
    {"dot inside a line", "a.b\r\n .\r\n", "a.b\n .\n"},
};

TEST_F(CmdDataTest, OnlyCrLfDotCrLfEndsTheData) {
    for (const auto& k : kDotCases) {
        cmd_chan_reset_all();
        tcp_startup();
        log_close();
        setup();
        start();
        std::string r = send(std::string("Subject: s\r\n\r\n") + k.bytes);
        EXPECT_EQ(r, "") << k.name;
        EXPECT_EQ(cmd_getchanstate(c), CS_BODY) << k.name;
        EXPECT_EQ(work(), std::string("Subject: s\nX-Rcpt-To: <bob@mail.test.example>\n\n") + k.work) << k.name;
        tcp_doclose(c);
    }
}

TEST_F(CmdDataTest, TheEndDispatchesAndEndsTheTransaction) {
    setup();
    start();
    EXPECT_EQ(send("Subject: s\r\n\r\nbody\n.\nstill body\r\n.\r\n"), "250 Command DATA Processed mail data Ok\r\n");
    EXPECT_EQ(cmd_getchanstate(c), CS_COMMAND);
    EXPECT_FALSE(chans[c]->workfile);
    EXPECT_EQ(send("DATA\r\n"), "503 Command DATA rejected: no valid from field\r\n");
}

TEST_F(CmdDataTest, TheNextMessageWritesOverTheLastOnesWorkFile) {
    // A small message's work file stays under its name for the channel's
    // next message, which writes over it: what is left past the new end is
    // cut off before anything reads the file.  A large one does not stay.
    setup();
    const std::string ok = "250 Command DATA Processed mail data Ok\r\n";
    auto message = [&](const std::string& subject, const std::string& body) {
        send("MAIL FROM:<a@b.example>\r\nRCPT TO:<bob@mail.test.example>\r\n");
        EXPECT_EQ(send("DATA\r\n").substr(0, 4), "354 ");
        EXPECT_EQ(send("Subject: " + subject + "\r\n\r\n" + body + "\r\n.\r\n"), ok) << subject;
    };
    auto inode = [&]() { return inode_of(file_tmp(c)); };
    send("HELO client.example\r\n");
    const std::string longer(3000, 'x');
    message("one", longer);
    ino_t first = inode();
    ASSERT_NE(first, 0u);
    message("two", "short");
    EXPECT_EQ(inode(), first);
    EXPECT_EQ(work(), "Subject: two\nX-Rcpt-To: <bob@mail.test.example>\n\nshort\n");
    std::string drop = tolmar_test::read_file(dir + "mail/bob");
    EXPECT_NE(drop.find("\n\n" + longer + "\n\nFrom "), std::string::npos) << "the first whole";
    EXPECT_EQ(drop.substr(drop.size() - 8), "\n\nshort\n") << "the second without the first's tail";

    std::string big;
    for (int i = 0; i < 200; i++) big += std::string(1023, 'y') + "\r\n";
    message("big", big.substr(0, big.size() - 2));
    EXPECT_EQ(inode(), 0u) << "a large work file is not kept";
    message("three", "after");
    EXPECT_EQ(work(), "Subject: three\nX-Rcpt-To: <bob@mail.test.example>\n\nafter\n");
    tcp_doclose(c);
    EXPECT_EQ(inode(), 0u) << "the connection's last one goes with it";
}

TEST_F(CmdDataTest, HeaderRules) {
    setup();
    start();
    send("Received: from x.example by y.example ; now\r\nX-UIDL: planted\r\nx-uidl: too\r\n"
         "Message-ID:   <id@example>\r\nMessage-ID: <second@example>\r\nFrom:\t Ann <a@b.example>\r\n"
         "bad header line\r\nSubject: after\r\n\r\nX-UIDL: body\r\n");
    EXPECT_EQ(work(), "Received: from x.example by y.example ; now\nMessage-ID:   <id@example>\n"
                      "Message-ID: <second@example>\nFrom:\t Ann <a@b.example>\n\nbad header line\n"
                      "Subject: after\nX-Rcpt-To: <bob@mail.test.example>\n\nX-UIDL: body\n");
    EXPECT_EQ(chans[c]->msgid, "<id@example>");
    EXPECT_EQ(chans[c]->fromhdr, "Ann <a@b.example>");
    EXPECT_EQ(chans[c]->rcvd, 1);
    tcp_doclose(c);
}

TEST_F(CmdDataTest, LongMessageIdIsCutWithItsBracket) {
    setup();
    start();
    send("Message-ID: <" + std::string(300, 'i') + ">\r\n\r\n");
    EXPECT_EQ(chans[c]->msgid, "<" + std::string(198, 'i') + ">");
    tcp_doclose(c);
}

TEST_F(CmdDataTest, NoBodyGetsOneAndNoXRcptTo) {
    setup();
    start();
    send("Subject: only\r\n");
    EXPECT_EQ(send(".\r\n"), "250 Command DATA Processed mail data Ok\r\n");
    EXPECT_NE(main_log().find("Got a message with no body. Giving it one"), std::string::npos);
}

struct EndCase {
    const char* name;
    const char* conf;
    int received;     // Received lines in the message
    int selfloops;    // of them, Received lines of this server to itself
    const char* extra;  // more header lines
    const char* reply;
};
const EndCase kEndCases[] = {
    {"64 Received lines with max_rcvd 100 taken", "max_rcvd 100\n", 64, 0, "", "250 Command DATA Processed mail data Ok\r\n"},
    {"65 Received lines with max_rcvd 100", "max_rcvd 100\n", 65, 0, "", "501 Command DATA found possible MX loop\r\n"},
    {"max_rcvd 2 counts as 4", "max_rcvd 2\n", 5, 0, "", "501 Command DATA found possible MX loop\r\n"},
    {"max_rcvd 2 takes 4", "max_rcvd 2\n", 4, 0, "", "250 Command DATA Processed mail data Ok\r\n"},
    {"self_rcvd - 1 self loops", "", 2, 2, "", "501 Command DATA found looping message\r\n"},
    {"one self loop", "", 1, 1, "", "250 Command DATA Processed mail data Ok\r\n"},
    {"self_rcvd 1 refuses all", "self_rcvd 1\n", 0, 0, "", "501 Command DATA found looping message\r\n"},
    {"bad header rejected", "reject_bad_header true\n", 0, 0, "not a header\r\n",
     "570 This message appears to have an invalid header line\r\n"},
    {"bad header taken", "", 0, 0, "not a header\r\n", "250 Command DATA Processed mail data Ok\r\n"},
};

TEST_F(CmdDataTest, EndOfDataChecks) {
    for (const auto& k : kEndCases) {
        cmd_chan_reset_all();
        tcp_startup();
        log_close();
        setup(k.conf);
        start();
        std::string m;
        for (int i = 0; i < k.received; i++)
            m += i < k.selfloops ? "Received: from mail.test.example by mail.test.example ; x\r\n"
                                 : "Received: from a.example by b.example ; x\r\n";
        m += k.extra;
        m += "Subject: s\r\n\r\nbody\r\n.\r\n";
        EXPECT_EQ(send(m), k.reply) << k.name;
        EXPECT_FALSE(chans[c]->workfile) << k.name;
        EXPECT_EQ(cmd_getchanstate(c), CS_COMMAND) << k.name;
        tcp_doclose(c);
    }
}

// After a message the trace ring shows the commands of its transaction and
// the local delivery that the end of data ran.
TEST_F(CmdDataTest, TracePointsShowTheTransactionAndItsDelivery) {
    setup();
    trace_clear();
    start();
    EXPECT_EQ(send("Subject: s\r\n\r\nbody\r\n.\r\n"), "250 Command DATA Processed mail data Ok\r\n");
    auto entries = tolmar_test::trace_entries(dir);
    auto modules = tolmar_test::trace_modules(entries);
    ASSERT_FALSE(modules.empty());
    EXPECT_EQ(modules.front(), "cmd") << ::testing::PrintToString(entries);
    EXPECT_NE(std::find(modules.begin(), modules.end(), "deliver"), modules.end())
        << ::testing::PrintToString(entries);
    std::vector<std::string> sites(entries.begin(), entries.end());
    std::sort(sites.begin(), sites.end());
    sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
    EXPECT_GE(sites.size(), 8u) << "HELO, MAIL, RCPT, DATA and its end each leave their own: "
                                << ::testing::PrintToString(entries);
}

// The keyword filter's and the attachment rules' stand-ins: a line holding
// "lottery" is refused by rule 2, a line holding "evil.exe" bans attachment 3.
int lottery_rule(const char* line, int) { return strstr(line, "lottery") ? -2 : 0; }
int filter_on() { return 1; }
void evil_attachment(int c, const char* line, int) {
    if (strstr(line, "evil.exe")) chans[c]->mimebadattach = 3;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// dumped - the copies of a spam dump: the text behind each From line, which
// must be "From SpamDump  " and a date, followed by an empty line
std::vector<std::string> dumped(const std::string& path) {
    std::string t = tolmar_test::read_file(path);
    std::vector<std::string> out;
    const std::string from = "From SpamDump  ";
    size_t at = 0;
    while (at < t.size()) {
        EXPECT_EQ(t.compare(at, from.size(), from), 0) << t.substr(at, 40);
        size_t nl = t.find('\n', at);
        if (nl == std::string::npos || nl + 1 >= t.size() || t[nl + 1] != '\n') {
            ADD_FAILURE() << "no empty line after the From line: " << t.substr(at, 60);
            break;
        }
        size_t next = t.find("\n" + from, nl);
        size_t end = next == std::string::npos ? t.size() : next + 1;
        out.push_back(t.substr(nl + 2, end - nl - 2));
        at = end;
    }
    return out;
}

// A message the keyword filter or an attachment rule refuses is copied whole
// into every spam_dump file (made for its owner only); accepted mail is not.
TEST_F(CmdDataTest, RefusedMessagesGoToEverySpamDump) {
    mkdir((dir + "sub").c_str(), 0755);
    const std::string d1 = dir + "spam.mbox", d2 = dir + "sub/spam2.mbox";
    setup("spam_dump " + d1 + "\nspam_dump " + d2 + "\n");
    data_hooks h;
    h.spam_checkline = lottery_rule;
    h.spam_active = filter_on;
    h.mime_checkline = evil_attachment;
    data_set_hooks(h);
    const struct {
        const char* body;
        const char* reply;
        bool dumped;
    } cases[] = {
        {"win the lottery now", "570 Command DATA Message rejected due to content\r\n", true},
        {"nothing to see", "250 Command DATA Processed mail data Ok\r\n", false},
        {"name=evil.exe", "570 Command DATA Message rejected due to presence of banned attachment\r\n", true},
    };
    std::vector<std::string> want;
    for (const auto& k : cases) {
        start();
        if (chans[c]->f) fflush(chans[c]->f);
        std::string rcvd = tolmar_test::read_file(file_tmp(c));
        rcvd = rcvd.substr(0, rcvd.find('\n') + 1);
        EXPECT_EQ(rcvd.compare(0, 10, "Received: "), 0) << rcvd;
        EXPECT_EQ(send(std::string("Subject: s\r\n\r\n") + k.body + "\r\n..dots\r\n.\r\n"), k.reply) << k.body;
        // the message as the work file held it, dots and all
        if (k.dumped)
            want.push_back(rcvd + "Subject: s\nX-Rcpt-To: <bob@mail.test.example>\n\n" + k.body + "\n..dots\n");
        send("RSET\r\n");
    }
    for (const std::string& d : {d1, d2}) {
        EXPECT_EQ(dumped(d), want) << d;
        EXPECT_EQ(mode_of(d), 0600u) << d;
    }
}

// A copy goes in whole or not at all: a dump someone holds locked, one that
// is a symbolic link, and a write that fails midway all leave the dump as
// it was; an unreadable message or an empty name copies nothing.
TEST_F(CmdDataTest, SpamDumpWholeOrNotAtAll) {
    setup();
    const std::string work = dir + "msg.tmp", dump = dir + "dump.mbox", other = dir + "other";
    const std::string before = "From SpamDump  Mon Dec 28 05:00:00 2026\n\nold copy\n";
    std::ofstream(work) << "Received: x\n" << std::string(200000, 'x') << "\n";
    std::ofstream(other) << "someone else's\n";

    EXPECT_EQ(spam_dump_file("", work), 0);
    EXPECT_EQ(spam_dump_file(dump, dir + "missing.tmp"), 0);
    EXPECT_FALSE(tolmar_test::file_exists(dump)) << "nothing to copy makes no dump";

    std::ofstream(dump) << before;
    int holder = open(dump.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    EXPECT_EQ(spam_dump_file(dump, work), -1) << "locked by a reader";
    close(holder);
    EXPECT_EQ(tolmar_test::read_file(dump), before);

    ASSERT_EQ(symlink(other.c_str(), (dir + "link.mbox").c_str()), 0);
    EXPECT_EQ(spam_dump_file(dir + "link.mbox", work), -1);
    EXPECT_EQ(tolmar_test::read_file(other), "someone else's\n");

    // The file-size limit stops the write in the middle of the copy.
    log_flush();
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        alarm(30);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {static_cast<rlim_t>(before.size() + 100000), static_cast<rlim_t>(before.size() + 100000)};
        setrlimit(RLIMIT_FSIZE, &rl);
        _exit(spam_dump_file(dump, work) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(tolmar_test::read_file(dump), before) << "a torn copy stayed";

    EXPECT_EQ(spam_dump_file(dump, work), 1);
    EXPECT_EQ(dumped(dump).size(), 2u);
}

TEST_F(CmdDataTest, RefusalKeepsTheEnvelope) {
    setup("max_rcvd 4\n");
    start();
    std::string loop;
    for (int i = 0; i < 5; i++) loop += "Received: from a.example by b.example ; x\r\n";
    EXPECT_EQ(send(loop + "\r\nx\r\n.\r\n"), "501 Command DATA found possible MX loop\r\n");
    EXPECT_EQ(send("DATA\r\n").substr(0, 4), "354 ");
    EXPECT_EQ(send("\r\nok\r\n.\r\n"), "250 Command DATA Processed mail data Ok\r\n");
}

TEST_F(CmdDataTest, OverTheLimitIsRefusedWithoutATruncator) {
    setup("max_msgsize 1\n");
    start();
    std::string big;
    for (int i = 0; i < 40; i++) big += std::string(99, 'b') + "\r\n";
    EXPECT_EQ(send("Subject: s\r\n\r\n" + big + ".\r\n"), "552 Sorry, your message is too large.\r\n");
    EXPECT_NE(main_log().find("Incoming message too big"), std::string::npos);
}

// The limit is checked before each line against every byte written so far
// (the Received line, the added X-Rcpt-To, the lines with their LF).
TEST_F(CmdDataTest, SizeLimitCountsEveryByteWritten) {
    setup("max_msgsize 1\n");
    start();
    send("Subject: s\r\n\r\n");
    auto size = [&]() {
        fflush(chans[c]->f);
        struct stat st;
        return stat(file_tmp(c).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1L;
    };
    long fill = 2047 - size();
    ASSERT_GT(fill, 800);
    // 2047 bytes: the next line is still taken
    send(std::string(700, 'f') + "\r\n" + std::string(static_cast<size_t>(fill) - 702, 'g') + "\r\nlast\r\n");
    EXPECT_EQ(main_log().find("Incoming message too big"), std::string::npos);
    long now = size();
    EXPECT_EQ(now, 2047 + 5);
    send("more\r\n");
    EXPECT_NE(main_log().find("Incoming message too big (" + std::to_string(now) + ")"), std::string::npos)
        << main_log();
    EXPECT_EQ(size(), now);
}

// A work file on a full disk: a failure seen at the close or in the middle
// of the lines is never answered 250, and the file goes.
struct FullCase {
    const char* name;
    int lines;
    bool writefail;  // the failure already showed while the lines were written
};
// The close comes first among the end-of-data checks, and it fails again.
const FullCase kFullCases[] = {
    {"failure seen at the close", 1, false},
    {"failure seen while writing", 400, true},
};

TEST_F(CmdDataTest, FullDiskIsNeverAnswered250) {
    for (const auto& k : kFullCases) {
        cmd_chan_reset_all();
        tcp_startup();
        log_close();
        setup();
        start();
        FILE* full = fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        fclose(chans[c]->f);
        chans[c]->f = full;
        std::string m = "Subject: s\r\n\r\n";
        for (int i = 0; i < k.lines; i++) m += std::string(70, 'f') + "\r\n";
        std::string r = send(m + ".\r\n");
        EXPECT_EQ(r.substr(0, 31), "451 Command DATA Cannot close (") << k.name;
        EXPECT_EQ(main_log().find("Failed to write data to") != std::string::npos, k.writefail) << k.name;
        EXPECT_EQ(tolmar_test::read_file(file_tmp(c)), "") << k.name;
        EXPECT_EQ(cmd_getchanstate(c), CS_COMMAND) << k.name;
        tcp_doclose(c);
    }
}

int g_trunc_calls;
int fake_trunc(int, int kb) {
    g_trunc_calls = kb;
    return 0;
}

TEST_F(CmdDataTest, OverTheLimitGoesToTheTruncator) {
    g_trunc_calls = 0;
    data_hooks h;
    h.truncdata = fake_trunc;
    data_set_hooks(h);
    setup("max_msgsize 1\n");
    start();
    std::string big;
    for (int i = 0; i < 40; i++) big += std::string(99, 'b') + "\r\n";
    EXPECT_EQ(send("Subject: s\r\n\r\n" + big + ".\r\n"), "250 Command DATA Processed mail data Ok\r\n");
    EXPECT_EQ(g_trunc_calls, 1);
}

struct XrcptCase {
    const char* name;
    const char* rcpts;   // RCPT lines
    const char* header;  // the X-Rcpt-To line of the work file, "" none
};
const XrcptCase kXrcptCases[] = {
    {"no ORCPT: the last RCPT address",
     "RCPT TO:<bob@mail.test.example>\r\nRCPT TO:<carol@mail.test.example>\r\n",
     "X-Rcpt-To: <carol@mail.test.example>\n"},
    {"one ORCPT of two recipients",
     "RCPT TO:<bob@mail.test.example> ORCPT=rfc822;b@x.example\r\nRCPT TO:<carol@mail.test.example>\r\n",
     "X-Rcpt-To: rfc822;b@x.example\n"},
    {"two ORCPTs: no line",
     "RCPT TO:<bob@mail.test.example> ORCPT=rfc822;b@x.example\r\n"
     "RCPT TO:<carol@mail.test.example> ORCPT=rfc822;c@x.example\r\n",
     ""},
};

TEST_F(CmdDataTest, XRcptToLine) {
    for (const auto& k : kXrcptCases) {
        cmd_chan_reset_all();
        tcp_startup();
        log_close();
        setup();
        send("HELO client.example\r\nMAIL FROM:<a@b.example> BODY=8BITMIME\r\n");
        send(k.rcpts);
        EXPECT_EQ(send("DATA\r\n"), "354 Command DATA Start 8BITMIME mail input; end with <CRLF>.<CRLF>\r\n");
        send("Subject: s\r\n\r\nbody\r\n");
        EXPECT_EQ(work(), std::string("Subject: s\n") + k.header + "\nbody\n") << k.name;
        tcp_doclose(c);
    }
}

struct LoopCase {
    const char* line;
    int result;
};
const LoopCase kLoopCases[] = {
    {"Received: from mail.test.example by mail.test.example ; date", 0},
    {"Received: from mail.test.example by mail.test.example", 1},   // third word must be followed by a blank
    {"Received: from other.example by other.example ; date", 1},
    {"Received: from mail.test.example by other.example ; date", 1},
    {"received: from mail.test.example by mail.test.example ; date", 1},
    {"X-Received: from mail.test.example by mail.test.example ; date", 1},
};

// A relayed message: its reply waits for the queue pair's sync on the
// workers, the session takes no command meanwhile, and what a pipelining
// client sent behind the dot is answered after it, in order.
class CmdDataSyncTest : public CmdDataTest {
protected:
    void SetUp() override {
        CmdDataTest::SetUp();
        que_next_reset();
        qsync_enable(2);
    }
    void TearDown() override {
        qsync_shutdown();
        qsync_enable(0);
        qsync_set_hook(nullptr);
        CmdDataTest::TearDown();
    }
    void relay_setup() { setup("forward_from_ip 10.1.*.*\n"); }
    // the lines handed out once the channel reads again, and their replies
    std::string resume() {
        while (tcp_state(c) == T_NEXTCMD) tcp_nextcmd(c);
        return replies();
    }
};

TEST_F(CmdDataSyncTest, TheReplyWaitsForTheSyncAndPipelinedCommandsFollowInOrder) {
    struct Case {
        const char* what;
        int fail;            // errno the sync fails with, 0 none
        const char* reply;
        bool pair;           // the queue pair is in place afterwards
    };
    const Case cases[] = {
        {"synced", 0, "250 Command DATA Processed mail data Ok\r\n", true},
        {"sync failed", EIO, "450 Command DATA Delivery failed. Please try again\r\n", false},
    };
    for (const Case& k : cases) {
        cmd_chan_reset_all();
        tcp_startup();
        log_close();
        que_next_reset();
        unlink(file_qidx(1).c_str());
        unlink(file_qitm(1).c_str());
        tolmar_test::remove_queue_logs(dir);
        relay_setup();
        tolmar_test::HeldSyncs held;
        qsync_set_hook(held.hook(k.fail));
        start("RCPT TO:<x@remote.example>\r\n");
        EXPECT_EQ(send("Subject: s\r\n\r\nbody\r\n.\r\nRSET\r\nNOOP\r\n"), "") << k.what;
        EXPECT_EQ(chans[c]->state, C_SYNC) << k.what;
        EXPECT_EQ(tcp_state(c), T_PAUSED) << k.what;
        EXPECT_FALSE(tolmar_test::file_exists(file_qidx(1))) << k.what;
        held.open();
        qsync_shutdown();  // waits for the sync and runs its completion
        EXPECT_EQ(resume(), std::string(k.reply) + "250 Command RSET OK\r\n250 Command NOOP OK\r\n") << k.what;
        EXPECT_EQ(cmd_getchanstate(c), CS_COMMAND) << k.what;
        EXPECT_EQ(tolmar_test::file_exists(file_qidx(1)), k.pair) << k.what;
        EXPECT_EQ(tolmar_test::file_exists(file_qitm(1)), k.pair) << k.what;
        EXPECT_FALSE(chans[c]->workfile) << k.what;
        tcp_doclose(c);
        qsync_set_hook(nullptr);
        // A crash now brings back the pair answered 250, never the other.
        unlink(file_qitm(1).c_str());
        qlog_recover();
        EXPECT_EQ(tolmar_test::file_exists(file_qitm(1)), k.pair) << k.what;
    }
}

TEST_F(CmdDataSyncTest, AWorkFileTheQueueTookLeavesItsNameToAnEmptySpare) {
    // A message the queue log takes whole is copied into queue files of
    // its own: the work file stays where it is for the next message.  A
    // larger one's queue message file is the work file under a second name;
    // one rename puts an empty spare over the work file's name, and the
    // next message is written there.
    relay_setup();
    qfile_spares_fill();  // spares ready before the first reset, whichever sync ends first
    qsync_shutdown();
    qsync_enable(2);
    ASSERT_GT(qfile_spares(), 0u);
    std::string line(990, 'b');
    std::string big;
    while (big.size() < QLOG_MAX_RECORD + QLOG_MAX_RECORD / 8) big += line + "\r\n";
    struct Case {
        const char* id;
        std::string body;
        bool linked;
    };
    const Case cases[] = {{"<one@client.example>", "body\r\n", false},
                          {"<two@client.example>", big, true},
                          {"<three@client.example>", "body\r\n", false}};
    int n = 0;  // the queue number each message is given
    for (const Case& k : cases) {
        ++n;
        start("RCPT TO:<x@remote.example>\r\n");
        ino_t work = inode_of(file_tmp(c));
        ASSERT_NE(work, 0u);
        EXPECT_EQ(send(std::string("Message-ID: ") + k.id + "\r\nSubject: s\r\n\r\n" + k.body + ".\r\n"), "");
        qsync_collect();
        qsync_shutdown();
        EXPECT_EQ(resume(), "250 Command DATA Processed mail data Ok\r\n") << k.id;
        EXPECT_EQ(inode_of(file_qitm(n)) == work, k.linked) << k.id << ": linked";
        EXPECT_NE(tolmar_test::read_file(file_qitm(n)).find(k.id), std::string::npos) << k.id;
        EXPECT_EQ(inode_of(file_tmp(c)) != work, k.linked) << k.id;
        if (k.linked) {
            EXPECT_EQ(tolmar_test::read_file(file_tmp(c)), "") << k.id;
        }
        EXPECT_TRUE(chans[c]->workkept) << k.id;
        qsync_enable(2);
        send("RSET\r\n");
    }
    tcp_doclose(c);
}

TEST_F(CmdDataSyncTest, ASessionGoneBeforeItsSyncIsNeverAnsweredAndItsPairStays) {
    relay_setup();
    int first = c, first_peer = peer;
    start("RCPT TO:<x@remote.example>\r\n");
    EXPECT_EQ(send("Subject: s\r\n\r\nbody\r\n.\r\n"), "");
    tcp_doclose(first);
    // The next connection takes the same channel and is in its own DATA
    // when the first message's sync finishes.
    attach("10.1.2.4");
    ASSERT_EQ(c, first);
    start("RCPT TO:<y@remote.example>\r\n");
    EXPECT_EQ(send("Subject: t\r\n\r\n"), "");
    qsync_collect();
    qsync_shutdown();
    EXPECT_EQ(replies(first_peer), "");
    EXPECT_EQ(replies(), "");
    EXPECT_EQ(chans[c]->state, C_DATA);
    EXPECT_TRUE(tolmar_test::file_exists(file_tmp(c)));
    qidx_data d;
    EXPECT_EQ(que_read_idx(file_qidx(1).c_str(), d), 1);
    ASSERT_NE(d.fwds, nullptr);
    EXPECT_EQ(d.fwds->path, "<x@remote.example>");
    qfile_freechain(d.fwds);
    tcp_doclose(c);
}

TEST_F(CmdDataTest, SelfLoopLines) {
    setup();
    for (const auto& k : kLoopCases) EXPECT_EQ(cmd_chkloop(k.line), k.result) << k.line;
}

TEST_F(CmdDataTest, ReceivedTemplate) {
    setup("received_template [$REMOTE] [$LOCAL] [$RCPT] [$FROM] $X $\n");
    send("HELO client.example\r\nMAIL FROM:<a@b.example>\r\n");
    send("RCPT TO:<bob@mail.test.example>\r\n");
    EXPECT_EQ(cmd_rcvdline(c), "[client.example ([10.1.2.3])] [mail.test.example] [(unknown)] [<a@b.example>] $X $");
    chans[c]->fwdfirst->orcpt = "rfc822;bob@x";
    EXPECT_EQ(cmd_rcvdline(c), "[client.example ([10.1.2.3])] [mail.test.example] [rfc822;bob@x] [<a@b.example>] $X $");
    send("RCPT TO:<carol@mail.test.example>\r\n");
    // newest first: carol has no ORCPT, bob has one
    EXPECT_NE(cmd_rcvdline(c).find("[(unknown) and others]"), std::string::npos);
    chans[c]->revpath = "<>";
    EXPECT_NE(cmd_rcvdline(c).find("[<>]"), std::string::npos);
    tcp_doclose(c);
}

TEST_F(CmdDataTest, HiddenIpAndTemplateLimit) {
    setup("hide_rcvd_ip 10.1.2.3\nreceived_template from $REMOTE " + std::string(2000, 'x') + "\n");
    send("HELO client.example\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<bob@mail.test.example>\r\n");
    std::string r = cmd_rcvdline(c);
    EXPECT_EQ(r.substr(0, 24), "from client.example xxxx");
    EXPECT_EQ(r.size(), 1023u);
    tcp_doclose(c);
}

}  // namespace
