// Authentication-pool tests: the answer rules, time-outs, deaths, the
// cache and the queue, driven through a fake process table whose
// "processes" are pipes the test reads requests from and answers on.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/libhooks.h"
#include "tests/unit/tolmar_session_fixture.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/lookups/lookup_pool.h"

using namespace tolmar;

namespace {

// One fake process: the test's ends of its two pipes.
struct FakeProc {
    int req = -1;    // the test reads the requests written to the process
    int ans = -1;    // the test writes the process's answers
    bool alive = true;
};
std::map<unsigned, FakeProc> g_procs;
unsigned g_nextpid = 1000;
int g_spawns = 0;
bool g_spawn_fails = false;

unsigned fake_spawn(const std::string&, int& w, int& r) {
    if (g_spawn_fails) return 0;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return 0;
    FakeProc p;
    p.req = in[0];
    p.ans = out[1];
    w = in[1];
    r = out[0];
    fcntl(p.req, F_SETFL, O_NONBLOCK);
    ++g_spawns;
    g_procs[++g_nextpid] = p;
    return g_nextpid;
}
int fake_isready(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}
int fake_isalive(unsigned pid) { return g_procs.count(pid) && g_procs[pid].alive ? 1 : 0; }
int fake_kill(unsigned pid) {
    if (g_procs.count(pid)) g_procs[pid].alive = false;
    return 1;
}
int fake_readln(int fd, char* b, size_t len) {
    size_t n = 0;
    while (n + 1 < len) {
        char ch;
        if (read(fd, &ch, 1) != 1) break;
        b[n++] = ch;
        if (ch == '\n') break;
    }
    b[n] = '\0';
    return static_cast<int>(n);
}
void fake_close(int& w, int& r) {
    if (w >= 0) close(w);
    if (r >= 0) close(r);
    w = r = -1;
}
const lookup_ops kFakeOps = {fake_spawn, fake_isready, fake_isalive, fake_kill, fake_readln, fake_close};

// What the callbacks received, by channel.
std::vector<std::pair<int, std::string>> g_answers;
void record(int c, std::string& answer) { g_answers.emplace_back(c, answer); }

class PoolTest : public tolmar_test::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        lib_clock_fake(true, 1700000000, 0);
        g_answers.clear();
        g_spawns = 0;
        g_spawn_fails = false;
        lookup_set_ops(&kFakeOps);
    }
    void TearDown() override {
        lookup_pool_reset();
        lookup_set_ops(nullptr);
        for (auto& p : g_procs) {
            close(p.second.req);
            close(p.second.ans);
        }
        g_procs.clear();
        SessionTest::TearDown();
    }
    void start(int n, const std::string& extra = "") {
        configure("host_domain mail.test.example\nsysadmin postmaster@mail.test.example\nlog_level debug\n" +
                      extra,
                  1);
        ASSERT_EQ(lookup_pool_start("fake-authent", n), n);
    }
    FakeProc& proc(int slot) { return g_procs[lookup_slot_pid(slot)]; }
    // pass - one pool pass, a little later than the last
    void pass(long ms = 10) {
        lib_clock_advance_ms(ms);
        lookup_idle();
    }
    // asked - the request lines the process of slot has been written since the last call
    std::string asked(int slot) {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(proc(slot).req, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    void answer(int slot, const std::string& text) {
        ASSERT_EQ(write(proc(slot).ans, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void ask(const std::string& req, int c = 7) { ASSERT_EQ(user_lookup_que(req, record, c, "dom.example"), 1); }
    std::string last() { return g_answers.empty() ? "(none)" : g_answers.back().second; }
};

TEST_F(PoolTest, AnswersAndTheCache) {
    start(1);
    ask("lookup bob");
    pass();
    EXPECT_EQ(asked(0), "lookup bob\n");
    EXPECT_TRUE(g_answers.empty());
    // Lines that are no answer keep the request waiting.
    answer(0, "garbage\n+DATA bob extra words\n");
    pass();
    EXPECT_TRUE(g_answers.empty());
    answer(0, "+OK bob config 0 quota=\"5k\"\n");
    pass();
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0], std::make_pair(7, std::string("+OK bob config 0 quota=\"5k\"")));
    EXPECT_EQ(chandoms[7], "dom.example");
    // The same request again comes from the cache, the process sees nothing.
    ask("lookup bob", 8);
    pass();
    EXPECT_EQ(last(), "+OK bob config 0 quota=\"5k\"");
    EXPECT_EQ(asked(0), "");
    // Negative and short answers are not cached.
    struct Case { const char* req; const char* ans; const char* got; };
    const Case cases[] = {
        {"lookup ghost", "-ERR ghost not found\n", "-ERR ghost not found"},
        {"lookup ghost", "-ERR ghost not found\n", "-ERR ghost not found"},
        {"lookup carol", "+OK carol\n", "-DEAD Authent process confused"},
        {"lookup dave", "+OK dave config 0\r\n", "+OK dave config 0"},
    };
    for (const auto& tc : cases) {
        ask(tc.req);
        pass();
        EXPECT_EQ(asked(0), std::string(tc.req) + "\n");
        answer(0, tc.ans);
        pass();
        EXPECT_EQ(last(), tc.got) << tc.req;
    }
    EXPECT_EQ(lookup_cache_count(), 2);
    EXPECT_EQ(main_log().find("Cache lookup succeded"), main_log().rfind("Cache lookup succeded"));
}

TEST_F(PoolTest, OutOfSyncAndTimeOut) {
    start(1, "authent_timeout 5\n");
    ask("check bob secret-pw");
    pass();
    EXPECT_EQ(asked(0), "check bob secret-pw\n");
    answer(0, "+OK alice config 0\n");  // names another user: ignored
    pass();
    EXPECT_TRUE(g_answers.empty());
    pass(6000);
    EXPECT_EQ(last(), "-DEAD XXX AUTHENT PROCESS TIMEOUT");
    EXPECT_EQ(lookup_slot_stale(0), 1);
    std::string log = main_log();
    EXPECT_NE(log.find("Out of sync reply from external auth (bob) isn't (alice)"), std::string::npos);
    EXPECT_EQ(log.find("secret-pw"), std::string::npos);
}

// A process answers in order: while it owes answers to requests that timed
// out, its next line is the oldest one's, whatever it says.  So a late "+OK"
// for a right password can never pass a wrong one.
TEST_F(PoolTest, LateAnswersBelongToTheirOwnRequests) {
    start(1, "authent_timeout 5\n");
    ask("check bob right");
    pass();
    pass(6000);
    EXPECT_EQ(last(), "-DEAD XXX AUTHENT PROCESS TIMEOUT");
    ask("check bob wrong");
    pass();
    EXPECT_EQ(asked(0), "check bob right\ncheck bob wrong\n");
    answer(0, "+OK bob config 0\n");  // late, for "right"
    pass();
    EXPECT_EQ(g_answers.size(), 1u);
    answer(0, "-ERR bob password wrong or not a valid user\n");
    pass();
    EXPECT_EQ(last(), "-ERR bob password wrong or not a valid user");
    EXPECT_EQ(lookup_slot_stale(0), 0);
    // The lagged lookup case: bob times out, carol is asked, bob's answer
    // comes first and is dropped, carol's is taken and cached.
    ask("lookup bob");
    pass();
    pass(6000);
    ask("lookup carol");
    pass();
    answer(0, "+OK bob config 0\n+OK carol config 0\n");
    pass();
    EXPECT_EQ(last(), "+OK carol config 0");
    EXPECT_EQ(lookup_cache_count(), 1);
    EXPECT_NE(main_log().find("appears to be a lagged reply for (lookup bob)"), std::string::npos);
    EXPECT_NE(main_log().find("appears to be a lagged reply for (check bob)"), std::string::npos);
}

TEST_F(PoolTest, DeathsAndTheSixthTimeOut) {
    start(1, "authent_timeout 1\n");
    unsigned first = lookup_slot_pid(0);
    ask("lookup bob");
    pass();
    proc(0).alive = false;
    pass();
    EXPECT_EQ(last(), "-DEAD XXX AUTHENT PROCESS DIED");
    EXPECT_EQ(lookup_slot_pid(0), 0u);
    ask("lookup bob");
    pass();  // a new process takes the request
    EXPECT_NE(lookup_slot_pid(0), first);
    EXPECT_EQ(asked(0), "lookup bob\n");
    unsigned second = lookup_slot_pid(0);
    for (int i = 1; i <= 6; ++i) {
        if (i > 1) ask("lookup n" + std::to_string(i));
        pass();
        pass(2000);
        EXPECT_EQ(last(), "-DEAD XXX AUTHENT PROCESS TIMEOUT") << i;
        EXPECT_EQ(lookup_slot_pid(0) == second, i < 6) << i;
    }
    EXPECT_FALSE(g_procs[second].alive);
    EXPECT_EQ(lookup_slot_stale(0), 0);  // a new process owes nothing
    EXPECT_EQ(g_spawns, 2);
}

TEST_F(PoolTest, BusyProcessesQueueAndEveryProcessFailing) {
    start(2, "authent_timeout 1\n");
    ask("lookup a", 1);
    ask("lookup b", 2);
    ask("lookup c", 3);
    pass();
    EXPECT_EQ(asked(0), "lookup a\n");
    EXPECT_EQ(asked(1), "lookup b\n");
    EXPECT_EQ(lookup_queued(), 1);
    answer(1, "+OK b x 0\n");
    pass();
    EXPECT_EQ(asked(1), "lookup c\n");
    EXPECT_EQ(lookup_queued(), 0);
    pass(2000);  // both time out
    EXPECT_NE(main_log().find("All authent processes appear to have failed"), std::string::npos);
    EXPECT_EQ(g_answers.size(), 3u);
}

TEST_F(PoolTest, QueueLimitsFlushAndConnections) {
    start(1);
    EXPECT_EQ(lookup_nspawn(), 1);
    std::string longreq = "lookup " + std::string(150, 'x');
    ask(longreq);
    pass();
    EXPECT_EQ(asked(0), longreq.substr(0, LOOKUP_MAXREQ) + "\n");
    for (int i = 0; i < LOOKUP_MAXQUE; ++i) ask("lookup q" + std::to_string(i), 5);
    EXPECT_EQ(user_lookup_que("lookup one-too-many", record, 5, ""), 0);
    lookup_flush(5);
    EXPECT_EQ(lookup_queued(), 0);
    // An answer for a connection that has ended goes nowhere.
    attach("127.0.0.1");
    ask("lookup late", c);
    answer(0, "+OK " + std::string(150, 'x').substr(0, LOOKUP_MAXREQ - 7) + " config 0\n");
    pass();  // the long request's answer
    pass();  // "lookup late" written
    size_t before = g_answers.size();
    chan_init(c);  // the channel serves a new connection
    answer(0, "+OK late config 0\n");
    pass();
    EXPECT_EQ(g_answers.size(), before);
    EXPECT_NE(main_log().find("for a connection that has ended"), std::string::npos);
}

TEST_F(PoolTest, CacheSizeRules) {
    struct Case { const char* conf; int filled; };
    const Case cases[] = {{"authent_cache 10\n", 25}, {"auth_nocache true\n", 0}, {"authent_cache 0\n", 0},
                          {"authent_cache 28\n", 28}};
    for (const auto& tc : cases) {
        start(1, tc.conf);
        for (int i = 0; i < 30; ++i) {
            std::string n = "u" + std::to_string(i);
            ask("lookup " + n);
            pass();
            answer(0, "+OK " + n + " config 0\n");
            pass();
        }
        EXPECT_EQ(lookup_cache_count(), tc.filled) << tc.conf;
        lookup_pool_reset();
    }
}

TEST_F(PoolTest, StartLimitsAndKillAll) {
    start(0);
    configure("host_domain mail.test.example\nsysadmin postmaster@mail.test.example\n");
    EXPECT_EQ(lookup_pool_start("fake-authent", 150), LOOKUP_MAXSPAWN);
    EXPECT_EQ(lookup_nspawn(), 99);
    lookup_pool_start("fake-authent", 2);
    lookup_killall();
    for (auto& p : g_procs)
        if (p.first > g_nextpid - 2) {
            EXPECT_FALSE(p.second.alive);
            char buf[16] = "";
            EXPECT_EQ(read(p.second.req, buf, sizeof buf), 5);
            EXPECT_EQ(std::string(buf, 5), "exit\n");
        }
    g_spawn_fails = true;
    EXPECT_EQ(lookup_pool_start("fake-authent", 3), 0);
}

}  // namespace

namespace {

// Sessions whose lookups go to the (fake) processes.
class ExternalSessionTest : public PoolTest {
protected:
    void setup(const std::string& extra = "") {
        configure("host_domain mail.test.example\nsysadmin postmaster@mail.test.example\nlog_level debug\n"
                  "authent_method external\nauthent_process fake-authent\nauthent_number 1\n"
                  "authent_timeout 2\nfake_verify false\nauth_fail_delay 0\ndrop_path " + dir + "mail/\n" + extra,
                  1);
        lookup_xinit();
        ASSERT_EQ(lookup_nspawn(), 1);
        attach("127.0.0.1");
        say("EHLO client.example");
    }
    // exchange - a client line, the request the process then sees, its
    // answer, and the reply the client gets
    std::string exchange(const std::string& line, const std::string& request, const std::string& ans) {
        std::string first = say(line);
        if (request.empty()) return first;
        pass();
        EXPECT_EQ(asked(0), request + "\n") << line;
        if (!ans.empty()) answer(0, ans + "\n");
        pass(ans.empty() ? 3000 : 10);
        return first + replies();
    }
};

TEST_F(ExternalSessionTest, AuthVrfyAndRcptThroughTheProcesses) {
    setup();
    std::string plain = "AHBhdWwAcDRzcw==";  // "\0paul\0p4ss"
    struct Case { std::string line, request, ans, reply; };
    const Case cases[] = {
        {"AUTH PLAIN " + plain, "check paul p4ss", "-ERR paul password wrong or not a valid user",
         "535 Authentication failed\r\n"},
        {"AUTH PLAIN " + plain, "check paul p4ss", "", "454 Temporary authentication failure, try again later\r\n"},
        {"VRFY bob", "lookup bob", "+OK bob config 0", "250 <bob@mail.test.example>\r\n"},
        {"VRFY ghost", "lookup ghost", "-ERR ghost not found", "550 String does not match anything.\r\n"},
        {"MAIL FROM:<s@remote.example>", "", "", "250"},
        {"RCPT TO:<ghost@mail.test.example>", "lookup ghost", "-ERR ghost not found",
         "550 Command RCPT User <ghost@mail.test.example> not OK\r\n"},
        {"RCPT TO:<slow@mail.test.example>", "lookup slow", "",
         "450 Command RCPT User not OK. User database is down or broken. Try again later.\r\n"},
        {"RCPT TO:<carol@mail.test.example>", "lookup carol",
         "+OK carol config 0 quota=\"5k\" fwd=\"$user,x@remote.example\"", "250 Command RCPT User found OK\r\n"},
    };
    for (const auto& tc : cases) {
        if (tc.request.empty()) {
            EXPECT_EQ(say(tc.line).substr(0, 3), tc.reply);
            continue;
        }
        // A lagged answer from the timed-out request comes first each time
        // after a time-out; the pool drops it.
        if (lookup_slot_stale(0)) answer(0, "-ERR late\n");
        EXPECT_EQ(exchange(tc.line, tc.request, tc.ans), tc.reply) << tc.line;
    }
    auto nodes = chain();
    ASSERT_EQ(nodes.size(), 2u);
    std::string got;
    for (auto* n : nodes) got += n->path + " " + std::to_string(n->quota) + ";";
    EXPECT_EQ(got, "carol 5120;<x@remote.example> 0;");
    EXPECT_EQ(exchange("RSET", "", ""), "250 Command RSET OK\r\n");
    EXPECT_EQ(exchange("AUTH PLAIN " + plain, "check paul p4ss", "+OK paul config 0"),
              "235 Authentication succeeded\r\n");
}

// The trace ring shows the way a command took: the dispatch and the
// handler, then the pool taking the request, writing it to a process, and
// handing the answer back to the session.
TEST_F(ExternalSessionTest, TracePointsFollowACommandThroughThePool) {
    setup();
    trace_clear();
    EXPECT_EQ(exchange("VRFY bob", "lookup bob", "+OK bob config 0"), "250 <bob@mail.test.example>\r\n");
    auto entries = tolmar_test::trace_entries(dir);
    auto modules = tolmar_test::trace_modules(entries);
    ASSERT_GE(modules.size(), 2u) << ::testing::PrintToString(entries);
    EXPECT_EQ(modules[0], "cmd") << ::testing::PrintToString(entries);
    EXPECT_NE(std::find(modules.begin(), modules.end(), "lookup"), modules.end())
        << ::testing::PrintToString(entries);
    int lookups = 0;
    for (const auto& e : entries) lookups += e.rfind("lookup ", 0) == 0;
    EXPECT_GE(lookups, 3) << "queued, written, answered: " << ::testing::PrintToString(entries);
}

}  // namespace
