// Password checks off the loop: the worker pool on its own, and "unix_user"
// logins through the real loop (tcp_pass) over socket pairs, with the pool's
// hook holding checks in flight (a per-domain password file with hashes made
// by openssl stands in for the system's accounts).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "common/lang.h"
#include "common/pwcheck.h"
#include "common/pwpool.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_login.h"
#include "keskel/pop3_tcp.h"
#include "keskel/pop3_users.h"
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
        // no check of this test may reach the next one
        for (int i = 0; i < 200 && pass_check_pool().pending() > 0; i++) tcp_pass();
        pass_check_pool().set_hook(nullptr);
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
