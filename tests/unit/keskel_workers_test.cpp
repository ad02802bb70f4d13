// Work off the loop: password checks (the pool on its own, and "unix_user"
// logins) and the syncs of QUIT's index rewrite, through the real loop
// (tcp_pass) over socket pairs, with the pools' hooks holding work in flight
// or failing a sync (a per-domain password file with hashes made by openssl
// stands in for the system's accounts).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "common/lang.h"
#include "common/libhooks.h"
#include "common/pwcheck.h"
#include "common/pwpool.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_cmd.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_login.h"
#include "keskel/pop3_tcp.h"
#include "keskel/pop3_users.h"
#include "keskel/store_files.h"
#include "keskel/store_auth.h"
#include "keskel/store_vdom.h"
#include "vk_conf/vk_conf.h"

using namespace keskel;

namespace {

std::string openssl_hash(const char* pass) {
    std::string cmd = std::string("openssl passwd -6 '") + pass + "'";
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (f) pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Gate - holds the pool's checks until opened, for all or for one password
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::set<std::string> let;  // passwords whose checks may go on
    int waiting = 0;
    void pass(const PwJob& j) {
        std::unique_lock<std::mutex> lk(mu);
        waiting++;
        cv.notify_all();
        // bounded: a test that forgets the gate still ends
        cv.wait_for(lk, std::chrono::seconds(20), [&] { return open || let.count(j.pass); });
        waiting--;
    }
    void release(const char* pass = nullptr) {
        std::lock_guard<std::mutex> lk(mu);
        if (pass)
            let.insert(pass);
        else
            open = true;
        cv.notify_all();
    }
    bool wait_for_waiting(int n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return waiting >= n; });
    }
};

}  // namespace

TEST(PwPool, AnswersEachJobUnderItsIdAndWipesThePassword) {
    std::string right = openssl_hash("s3cret");
    PwPool pool(3);
    std::set<uint64_t> ids;
    struct Case {
        const char* pass;
        const char* stored;
        int ok;
    };
    std::string bad_form = "$6$short";
    const Case cases[] = {{"s3cret", right.c_str(), 1}, {"wrong", right.c_str(), 0}, {"", right.c_str(), 0},
                          {"s3cret", bad_form.c_str(), 0}, {"s3cret", "", 0}};
    std::map<uint64_t, const Case*> want;
    for (const auto& c : cases) {
        PwJob j;
        j.pass = c.pass;
        j.stored = c.stored;
        j.owner = static_cast<long>(&c - cases);
        uint64_t id = pool.submit(std::move(j));
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(ids.insert(id).second) << "ids are not reused";
        want[id] = &c;
    }
    size_t got = 0;
    for (int round = 0; round < 200 && got < want.size(); round++) {
        pollfd pf{pool.fd(), POLLIN, 0};
        poll(&pf, 1, 100);
        for (PwJob& j : pool.take()) {
            ASSERT_TRUE(want.count(j.id));
            const Case* c = want[j.id];
            EXPECT_EQ(j.owner, static_cast<long>(c - cases));
            EXPECT_EQ(j.ok, c->ok) << c->pass << " against " << c->stored;
            EXPECT_TRUE(j.pass.empty()) << "the password is wiped once checked";
            got++;
        }
    }
    EXPECT_EQ(got, want.size());
    EXPECT_EQ(pool.pending(), 0u);
    pool.stop();
    PwJob late;
    late.pass = "s3cret";
    late.stored = right;
    pool.submit(std::move(late));
    auto done = pool.take();
    ASSERT_EQ(done.size(), 1u) << "after stop a job is checked in the caller";
    EXPECT_EQ(done[0].ok, 1);
}

namespace {

class PassCheckTest : public ::testing::Test {
protected:
    std::string root;
    std::vector<int> peers;
    Gate gate;

    void SetUp() override {
        char tmpl[] = "/tmp/keskel_pwcheck_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(system(("mkdir -p " + root + "/mail " + root + "/bin " + root + "/work").c_str()), 0);
        std::string hash_a = openssl_hash("annpw"), hash_b = openssl_hash("benpw");
        std::ofstream(root + "/dom.passwd") << "ann:" << hash_a << ":1:1::/:/bin/sh\n"
                                            << "ben:" << hash_b << ":1:1::/:/bin/sh\n";
        vkc_clear();
        lang_init();
        lang_english();
        pass_fail_clear();
        auth_user_cache_free();
        vkc_put(pkey("authent_method"), "unix_user");
        vkc_put(pkey("slave_number"), "0");
        vkc_put(pkey("check_corruption"), "false");
        vkc_put(pkey("min_space"), "0");
        vkc_put(M_DROPDIR, (root + "/mail/").c_str());
        vkc_put(C_BIN_PATH, (root + "/bin").c_str());
        vkc_put(M_WORK, (root + "/work").c_str());
        init_vdm();
        add_vdomain("ex 10.0.0.5 d.example");
        vpath_add(("d.example " + root + "/dom.passwd").c_str());
        tcp_startup();
        pass_check_pool().set_hook([this](const PwJob& j) { gate.pass(j); });
    }
    void TearDown() override {
        gate.release();
        // no check or sync of this test may reach the next one
        for (int i = 0; i < 200 && (pass_check_pool().pending() > 0 || quit_sync_pending() > 0); i++) tcp_pass();
        pass_check_pool().set_hook(nullptr);
        quit_sync_set_hook(nullptr);
        for (int c = 0; c < tcp_nchan(); c++)
            if (tcp_isopen(c)) tcp_except(c);
        for (int fd : peers) close(fd);
        init_vdm();
        users_free();
        auth_user_cache_free();
        pass_fail_clear();
        vkc_clear();
        ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    }
    // open - a new session; its channel and the client's end in *peer
    int open(int* peer) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(0x7f000001);
        int c = tcp_attach(sv[0], sin);
        pchan_get(c)->pwtime = 0;
        *peer = sv[1];
        peers.push_back(sv[1]);
        return c;
    }
    static void say(int peer, const std::string& text) {
        ASSERT_EQ(send(peer, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    // answers - loop passes until the client has n reply lines (at most passes
    // of them); the lines
    static std::vector<std::string> answers(int peer, size_t n, std::string* buf, int passes = 100) {
        for (int i = 0; i < passes && static_cast<size_t>(std::count(buf->begin(), buf->end(), '\n')) < n; i++) {
            tcp_pass();
            char b[4096];
            ssize_t got;
            while ((got = recv(peer, b, sizeof b, MSG_DONTWAIT)) > 0) buf->append(b, static_cast<size_t>(got));
        }
        std::vector<std::string> lines;
        size_t pos = 0, e;
        while ((e = buf->find("\r\n", pos)) != std::string::npos) {
            lines.push_back(buf->substr(pos, e - pos));
            pos = e + 2;
        }
        return lines;
    }
};

}  // namespace

TEST_F(PassCheckTest, LoginsInFlightTogetherEachGetTheirOwnAnswer) {
    int pa, pb, pn;
    int a = open(&pa), b = open(&pb), n = open(&pn);
    std::string ba, bb, bn;
    unsigned good = gcons(), bad = bcons();
    say(pa, "USER ex_ann\r\nPASS annpw\r\n");
    say(pb, "USER ex_ben\r\nPASS annpw\r\n");
    ASSERT_EQ(answers(pa, 1, &ba).size(), 1u);
    ASSERT_EQ(answers(pb, 1, &bb).size(), 1u);
    ASSERT_TRUE(gate.wait_for_waiting(2)) << "both checks are on the pool";
    EXPECT_EQ(tcp_state(a), T_PWCHECK);
    EXPECT_EQ(tcp_state(b), T_PWCHECK);
    // the loop goes on serving others, and a refusal that needs no crypt is answered at once
    say(pn, "USER ex_nobody\r\nPASS x\r\n");
    auto ln = answers(pn, 2, &bn);
    ASSERT_EQ(ln.size(), 2u);
    EXPECT_EQ(ln[1], "-ERR authentication failed");
    EXPECT_NE(tcp_state(n), T_PWCHECK);
    EXPECT_EQ(answers(pa, 2, &ba, 3).size(), 1u) << "no answer before the check is over";
    gate.release();
    auto la = answers(pa, 2, &ba), lb = answers(pb, 2, &bb);
    ASSERT_EQ(la.size(), 2u);
    ASSERT_EQ(lb.size(), 2u);
    EXPECT_EQ(la[1], "+OK ann has 0 mail messages");
    EXPECT_EQ(lb[1], "-ERR authentication failed");
    EXPECT_EQ(pchan_get(a)->state, S_TRANS);
    EXPECT_EQ(pchan_get(b)->state, S_AUTH2) << "PASS may be sent again";
    EXPECT_EQ(gcons() - good, 1u);
    EXPECT_EQ(bcons() - bad, 2u);
    // the wrong password went into the failed-guess list: nine more bar the client
    for (int i = 0; i < 9; i++) pass_fail_add(tcp_ip_num(b), "ex_ben");
    EXPECT_EQ(pass_fail_recent(tcp_ip_num(b), "ex_ben"), 1);
}

TEST_F(PassCheckTest, CommandsSentBehindPassAreAnsweredInOrderAfterIt) {
    int pa;
    open(&pa);
    std::string buf;
    say(pa, "USER ex_ann\r\nPASS annpw\r\nSTAT\r\nNOOP\r\nQUIT\r\n");
    EXPECT_EQ(answers(pa, 2, &buf, 3).size(), 1u);
    ASSERT_TRUE(gate.wait_for_waiting(1));
    gate.release();
    auto l = answers(pa, 5, &buf);
    std::vector<std::string> want = {"+OK ann nice to hear from you - password required",
                                     "+OK ann has 0 mail messages", "+OK 0 0", "+OK", "+OK bye ann"};
    EXPECT_EQ(l, want);
}

TEST_F(PassCheckTest, AnswerForASessionThatClosedIsDropped) {
    int p1;
    int c = open(&p1);
    std::string b1;
    say(p1, "USER ex_ann\r\nPASS annpw\r\n");
    answers(p1, 2, &b1, 3);
    ASSERT_TRUE(gate.wait_for_waiting(1));
    unsigned good = gcons();
    // the session ends while its check runs, and a new one on the same
    // channel waits for a check of its own, with a wrong password
    tcp_except(c);
    int p2;
    int c2 = open(&p2);
    ASSERT_EQ(c2, c);
    std::string b2;
    say(p2, "USER ex_ann\r\nPASS benpw\r\n");
    answers(p2, 2, &b2, 3);
    ASSERT_TRUE(gate.wait_for_waiting(2));
    EXPECT_EQ(tcp_state(c2), T_PWCHECK);
    // the old check (the right password) comes back first
    gate.release("annpw");
    for (int i = 0; i < 100 && pass_check_pool().pending() > 1; i++) tcp_pass();
    EXPECT_EQ(tcp_state(c2), T_PWCHECK) << "the new session still waits for its own check";
    gate.release();
    auto l = answers(p2, 2, &b2);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1], "-ERR authentication failed") << "the old check's answer is not the new session's";
    EXPECT_EQ(answers(p2, 3, &b2, 3).size(), 2u);
    EXPECT_EQ(gcons(), good);
    EXPECT_EQ(pchan_get(c2)->state, S_AUTH2);
}

namespace {

// SyncHold - holds the sync workers' steps a test picks until released
struct SyncHold {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = true;
    int held = 0;
    // pass - in a worker: count the step and wait for the release
    void pass() {
        std::unique_lock<std::mutex> lk(mu);
        held++;
        cv.notify_all();
        cv.wait_for(lk, std::chrono::seconds(20), [&] { return !hold; });
    }
    // wait_held - true once a step is held
    bool wait_held() {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return held > 0; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(mu);
        hold = false;
        cv.notify_all();
    }
};

// QUIT after RETR and DELE: the commit rewrites both indexes, and their
// syncs go to the workers.
class QuitSyncTest : public PassCheckTest {
protected:
    std::string drop, bindir;
    void SetUp() override {
        PassCheckTest::SetUp();
        gate.release();
        // a first login shows where the drop lies
        int peer;
        int c = open(&peer);
        std::string buf;
        say(peer, "USER ex_ann\r\nPASS annpw\r\n");
        ASSERT_EQ(answers(peer, 2, &buf).size(), 2u);
        drop = pchan_get(c)->drop_dir;
        bindir = bin_dirname(pchan_get(c));
        say(peer, "QUIT\r\n");
        ASSERT_EQ(answers(peer, 3, &buf).size(), 3u);
        std::ofstream out(drop);
        for (int i = 1; i <= 3; i++)
            out << "From bob@example.org Mon Dec 21 03:00:00 2026\nSubject: m" << i << "\n\nbody " << i << "\n\n";
    }
    // in_trans - a session logged in as ann; its channel
    int in_trans(int* peer, std::string* buf) {
        int c = open(peer);
        say(*peer, "USER ex_ann\r\nPASS annpw\r\n");
        auto l = answers(*peer, 2, buf);
        EXPECT_EQ(l.size(), 2u);
        if (l.size() == 2) {
            EXPECT_EQ(l[1].substr(0, 12), "+OK ann has ");
        }
        return c;
    }
    // left - the messages a new login finds
    std::string left() {
        int peer;
        std::string buf;
        in_trans(&peer, &buf);
        auto l = answers(peer, 2, &buf);
        say(peer, "QUIT\r\n");
        answers(peer, 3, &buf);
        return l.size() == 2 ? l[1] : "";
    }
    static bool is_temp(const std::string& dir) {
        std::string out;
        FILE* f = popen(("ls -a '" + dir + "'").c_str(), "r");
        char b[4096];
        size_t n;
        while (f && (n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
        if (f) pclose(f);
        return out.find(".tmp") != std::string::npos;
    }
};

}  // namespace

TEST_F(QuitSyncTest, ByeOnlyOnceTheIndexesAreSyncedWithTheUserLockHeld) {
    SyncHold h;
    quit_sync_set_hook([&](SyncStep step, int, const std::string&) {
        if (step == SyncStep::fsync) h.pass();
        return 0;
    });
    int pa;
    std::string ba;
    int a = in_trans(&pa, &ba);
    say(pa, "RETR 1\r\nDELE 1\r\nQUIT\r\n");
    for (int i = 0; i < 100 && tcp_state(a) != T_QUITSYNC; i++) answers(pa, 100, &ba, 1);
    ASSERT_EQ(tcp_state(a), T_QUITSYNC);
    ASSERT_TRUE(h.wait_held());
    size_t before = ba.size();
    // the loop serves others meanwhile, and the user stays logged in
    int pb;
    std::string bb;
    open(&pb);
    say(pb, "USER ex_ann\r\nPASS annpw\r\n");
    auto lb = answers(pb, 2, &bb);
    ASSERT_EQ(lb.size(), 2u);
    EXPECT_EQ(lb[1], "-ERR you are already connected");
    answers(pa, 100, &ba, 3);
    EXPECT_EQ(ba.size(), before) << "no reply to QUIT before its syncs";
    h.release();
    size_t lines = static_cast<size_t>(std::count(ba.begin(), ba.end(), '\n'));
    auto la = answers(pa, lines + 1, &ba);
    EXPECT_EQ(la.back(), "+OK bye ann");
    EXPECT_EQ(left(), "+OK ann has 2 mail messages") << "the deletion is on disk";
    EXPECT_FALSE(is_temp(bindir));
}

// QUIT's quota record ("used": the bytes of the bins left) is synced by the
// workers with the indexes, and the bye waits for it too.
TEST_F(QuitSyncTest, TheQuotaRecordIsOnDiskBeforeTheBye) {
    struct Case {
        const char* cmds;
        size_t lines;      // replies to the login and cmds
        const char* left;  // what the next login finds
        bool used;         // bytes left in the bins
    };
    const Case cases[] = {
        {"DELE 1\r\nQUIT\r\n", 4, "+OK ann has 2 mail messages", true},
        {"DELE 1\r\nDELE 2\r\nQUIT\r\n", 5, "+OK ann has 0 mail messages", false},
    };
    for (const auto& k : cases) {
        SyncHold h;
        quit_sync_set_hook([&](SyncStep step, int fd, const std::string&) {
            char b[4096];
            ssize_t n = fd >= 0 ? readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), b, sizeof b) : -1;
            if (step == SyncStep::fsync && n > 0 && std::string(b, static_cast<size_t>(n)).find("_inf") != std::string::npos)
                h.pass();
            return 0;
        });
        int pa;
        std::string ba;
        in_trans(&pa, &ba);
        say(pa, k.cmds);
        auto l = answers(pa, k.lines, &ba, 20);
        EXPECT_TRUE(h.wait_held()) << k.cmds << ": the quota record is not synced by the workers";
        l = answers(pa, k.lines, &ba, 3);
        EXPECT_EQ(l.size(), k.lines - 1) << k.cmds << ": a bye before the quota record is synced";
        h.release();
        l = answers(pa, k.lines, &ba);
        quit_sync_set_hook(nullptr);
        ASSERT_EQ(l.size(), k.lines) << k.cmds;
        EXPECT_EQ(l.back(), "+OK bye ann") << k.cmds;
        std::ifstream inf(drop + "_inf");
        std::string text((std::istreambuf_iterator<char>(inf)), std::istreambuf_iterator<char>());
        size_t at = text.find("used ");
        ASSERT_NE(at, std::string::npos) << k.cmds << ": " << text;
        EXPECT_EQ(atol(text.c_str() + at + 5) > 0, k.used) << k.cmds << ": " << text;
        EXPECT_EQ(left(), k.left) << k.cmds;
        EXPECT_FALSE(is_temp(drop.substr(0, drop.rfind('/')))) << k.cmds << ": a temporary left";
    }
}

// A QUIT that empties every bin and whose message index cannot be replaced
// answers -ERR, and then nothing is gone: the bins stay and every message
// can still be read.
TEST_F(QuitSyncTest, AFailedRewriteKeepsTheBinsItWouldHaveEmptied) {
    quit_sync_set_hook([](SyncStep step, int, const std::string& path) {
        const std::string idx = "/msg.idx";
        bool target = path.size() > idx.size() && path.compare(path.size() - idx.size(), idx.size(), idx) == 0;
        return step == SyncStep::rename && target ? EIO : 0;
    });
    int pa;
    std::string ba;
    in_trans(&pa, &ba);
    say(pa, "DELE 1\r\nDELE 2\r\nDELE 3\r\nQUIT\r\n");
    auto l = answers(pa, 6, &ba);
    quit_sync_set_hook(nullptr);
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(l[5], "-ERR error during quit");
    int pb;
    std::string bb;
    in_trans(&pb, &bb);
    EXPECT_NE(bb.find("+OK ann has 3 mail messages"), std::string::npos) << bb;
    say(pb, "RETR 1\r\nRETR 2\r\nRETR 3\r\nQUIT\r\n");
    for (int i = 0; i < 200 && bb.find("+OK bye") == std::string::npos; i++) answers(pb, 1000, &bb, 1);
    for (const char* body : {"body 1", "body 2", "body 3"}) EXPECT_NE(bb.find(body), std::string::npos) << body << "\n" << bb;
    EXPECT_EQ(bb.find("-ERR"), std::string::npos) << bb;
}

TEST_F(QuitSyncTest, FailedSyncsGiveTheReplyOfAFailedRewrite) {
    struct Case {
        SyncStep step;
        const char* file;  // in the path of the file the failing step works on
        const char* reply;
        const char* left;  // what the next login finds
    };
    const Case cases[] = {
        // the bin index is not replaced, the message index is: the deletion holds
        {SyncStep::fsync, "/bin.idx.tmp", "-ERR error during quit", "+OK ann has 2 mail messages"},
        // the message index is not replaced: nothing is deleted
        {SyncStep::rename, "/msg.idx", "-ERR error during quit", "+OK ann has 2 mail messages"},
        // both files are in place: only logged, as in the loop
        {SyncStep::dir, ".bin", "+OK bye ann", "+OK ann has 1 mail messages"},
    };
    for (const auto& k : cases) {
        quit_sync_set_hook([&](SyncStep step, int fd, const std::string& path) {
            std::string named = path;
            if (fd >= 0) {
                char b[4096];
                ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), b, sizeof b);
                named.assign(b, n > 0 ? static_cast<size_t>(n) : 0);
            }
            return step == k.step && named.find(k.file) != std::string::npos ? EIO : 0;
        });
        int pa;
        std::string ba;
        in_trans(&pa, &ba);
        say(pa, "DELE 1\r\nQUIT\r\n");
        auto l = answers(pa, 4, &ba);
        ASSERT_EQ(l.size(), 4u) << k.file;
        EXPECT_EQ(l[3], k.reply) << k.file;
        quit_sync_set_hook(nullptr);
        EXPECT_EQ(left(), k.left) << k.file;
        EXPECT_FALSE(is_temp(bindir)) << k.file << ": a temporary left";
    }
}

// A stop requested while a QUIT's syncs hang (a disk that takes its time):
// the server ends at once, without waiting for them; that QUIT is never
// confirmed, so nothing it committed is relied upon.
TEST_F(QuitSyncTest, StopIsNotHeldByASyncThatHangs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            std::mutex mu;
            std::condition_variable cv;
            int held = 0;
            quit_sync_set_hook([&](SyncStep step, int, const std::string&) {
                std::unique_lock<std::mutex> lk(mu);
                if (step == SyncStep::fsync) {
                    held++;
                    cv.notify_all();
                    cv.wait_for(lk, std::chrono::seconds(40), [] { return false; });
                }
                return 0;
            });
            int pa;
            std::string ba;
            int a = in_trans(&pa, &ba);
            say(pa, "RETR 1\r\nDELE 1\r\nQUIT\r\n");
            for (int i = 0; i < 100 && tcp_state(a) != T_QUITSYNC; i++) answers(pa, 100, &ba, 1);
            {
                std::unique_lock<std::mutex> lk(mu);
                cv.wait_for(lk, std::chrono::seconds(20), [&] { return held > 0; });
            }
            tcp_set_shutdown(lib_timesec());
            for (;;) tcp_pass();
        },
        testing::ExitedWithCode(1), "");
    auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 20) << "the stop waited for the hanging sync";
}
