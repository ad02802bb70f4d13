// The authentication pool's answer table and cache, and the slave pool's
// expiry run, against small Python stand-ins for the processes.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/lang.h"
#include "common/libhooks.h"
#include "keskel/pop3_auth.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_cmd.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_login.h"
#include "keskel/pop3_mgr.h"
#include "keskel/pop3_slave.h"
#include "keskel/pop3_tcp.h"
#include "keskel/pop3_users.h"
#include "keskel/store_conf.h"
#include "keskel/store_log.h"
#include "vk_conf/vk_conf.h"

using namespace keskel;

namespace {

// Answers every request with the next line of the answer file ("{u}" is the
// requested user), counting requests in a file; "sleep" answers nothing.
// Several stand-ins may share one count file: each request is counted and
// numbered under the file's lock, so two never take the same answer.
const char* kStub = R"(import fcntl, sys
answers, count = sys.argv[1], sys.argv[2]
for line in sys.stdin:
    w = line.split()
    if not w or w[0] == "exit":
        break
    with open(count, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(line)
        f.flush()
        f.seek(0)
        n = sum(1 for _ in f)
    lines = open(answers).read().split("\n")
    a = lines[min(n, len(lines)) - 1]
    if a == "sleep":
        continue
    sys.stdout.write(a.replace("{u}", w[2] if w[0] == "expire" else w[1]) + "\n")
    sys.stdout.flush()
)";

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class PoolTest : public ::testing::Test {
protected:
    std::string root;
    int peer = -1, chan = -1;

    void SetUp() override {
        char tmpl[] = "/tmp/keskel_pool_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(system(("mkdir -p " + root + "/drop " + root + "/bin " + root + "/work").c_str()), 0);
        std::ofstream(root + "/stub.py") << kStub;
        vkc_clear();
        lang_init();
        lang_english();
        pass_fail_clear();
        std::string stub = "/usr/bin/python3 " + root + "/stub.py " + root + "/answers " + root + "/count";
        vkc_put(pkey("authent_method"), "external");
        vkc_put(pkey("authent_process"), stub.c_str());
        vkc_put(pkey("authent_number"), "1");
        vkc_put(pkey("authent_timeout"), "3");
        vkc_put(pkey("slave_process"), stub.c_str());
        vkc_put(pkey("slave_number"), "2");
        vkc_put(pkey("check_corruption"), "false");
        vkc_put(M_DROPDIR, (root + "/drop/").c_str());
        vkc_put(C_BIN_PATH, (root + "/bin").c_str());
        vkc_put(M_WORK, (root + "/work").c_str());
        achan_init(0);
        acache_init();
        schan_init(0);
        tcp_startup();
        open_chan();
    }
    void open_chan() {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(0x7f000001);
        chan = tcp_attach(sv[0], sin);
        peer = sv[1];
    }
    void close_chan() {
        if (tcp_isopen(chan)) tcp_except(chan);
        close(peer);
    }
    void TearDown() override {
        close_chan();
        achan_exit_all();
        schan_exit_all();
        vkc_clear();
        pass_fail_clear();
        users_free();
        ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    }
    void answers(const std::string& text) { std::ofstream(root + "/answers") << text; }
    int requests() {
        std::string c = slurp(root + "/count");
        return static_cast<int>(std::count(c.begin(), c.end(), '\n'));
    }
    std::string read_peer() {
        char buf[2000];
        ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    // login - USER and PASS, then the pool's turns until the check is over
    std::string login(const char* user, const char* pw) {
        do_cmd(chan, std::string("USER ") + user);
        read_peer();
        pchan_get(chan)->pwtime = 0;
        do_cmd(chan, std::string("PASS ") + pw);
        for (int i = 0; i < 1000 && tcp_state(chan) == T_INAUTH; i++) {
            if (achan_test()) achan_spawn();
            achan_poll();
            usleep(10000);
        }
        std::string r = read_peer();
        return r.substr(0, r.find("\r\n"));
    }
};

TEST_F(PoolTest, AnswerTable) {
    struct Case {
        const char* answer;
        const char* reply;
    };
    const Case cases[] = {
        {"+OK someone config 0", "-ERR Sync lost. Please try connecting again"},
        {"-DEAD data base gone", "-ERR Busy: data base gone"},
        {"-ERR {u} password wrong", "-ERR bob password wrong"},
        {"+OK {u} config 0 popdisabled=\"TRUE\"", "-ERR Your account has been disabled"},
        {"+OK {u} config nosuchaccount", "-ERR external authenticator returned invalid uid=nosuchaccount"},
        {"", "-ERR password check failed"},
        // only the first attribute is looked at; no uid word means uid 0
        {"+OK {u} config 0 quota=\"1k\" popdisabled=\"true\"", "+OK bob has 0 mail messages"},
        {"+OK {u}", "+OK bob has 0 mail messages"},
    };
    for (const auto& c : cases) {
        answers(c.answer);
        std::remove((root + "/count").c_str());
        EXPECT_EQ(login("bob", "pw"), c.reply) << c.answer;
        close_chan();
        open_chan();
    }
}

TEST_F(PoolTest, CacheHitsAndRefusals) {
    answers("+OK {u} config 0");
    EXPECT_EQ(login("bob", "pw1"), "+OK bob has 0 mail messages");
    close_chan();
    open_chan();
    EXPECT_EQ(login("bob", "pw1"), "+OK bob has 0 mail messages");
    EXPECT_EQ(requests(), 1) << "the second login is a cache hit";
    close_chan();
    open_chan();
    answers("+OK {u} config 0\n-ERR {u} wrong");
    EXPECT_EQ(login("bob", "other"), "-ERR bob wrong");
    EXPECT_EQ(requests(), 2);
    close_chan();
    open_chan();
    // the mismatch emptied the record: the old password goes to the process again
    answers("+OK {u} config 0\n-ERR {u} wrong\n+OK {u} config 0");
    EXPECT_EQ(login("bob", "pw1"), "+OK bob has 0 mail messages");
    EXPECT_EQ(requests(), 3);
    close_chan();
    open_chan();
    // white space cannot go into a check line: refused as a wrong password
    EXPECT_EQ(login("bob", "a b"), "-ERR authentication failed");
    EXPECT_EQ(requests(), 3);
}

TEST_F(PoolTest, AnotherNameGetsItsOwnDrop) {
    // the first login fails after its drop path was set; the next name on the
    // same connection must not inherit that path
    std::ofstream(root + "/plainfile") << "";
    answers("+OK {u} " + root + "/plainfile/ann 0\n+OK {u} config 0");
    EXPECT_EQ(login("ann", "pw"), "-ERR problem with open or lock of your mail file - maildrop failed check");
    EXPECT_EQ(login("bob", "pw"), "+OK bob has 0 mail messages");
    EXPECT_EQ(pchan_get(chan)->drop_dir, root + "/drop/bob");
    close_chan();
    open_chan();
    EXPECT_EQ(login("bob", ""), "-ERR authentication failed") << "an empty password cannot be sent";
    EXPECT_EQ(requests(), 2);
}

TEST_F(PoolTest, SlowProcessTimesOutAndIsReplaced) {
    answers("sleep\n+OK {u} config 0");
    EXPECT_EQ(login("bob", "pw"), "-ERR password check failed (authentication (external) timed out)");
    EXPECT_EQ(achan_pid(0), 0) << "the slow process was stopped";
    pchan_get(chan)->pwtime = 0;
    EXPECT_EQ(login("bob", "pw"), "+OK bob has 0 mail messages");
    EXPECT_NE(achan_pid(0), 0);
}

TEST_F(PoolTest, ClosedChannelNeverGetsAnOldAnswer) {
    answers("sleep\n+OK {u} config 0");
    do_cmd(chan, "USER bob");
    do_cmd(chan, "PASS pw");
    achan_spawn();
    EXPECT_EQ(achan_test(), 0);
    int first = chan;
    close_chan();
    open_chan();
    ASSERT_EQ(chan, first) << "the same slot again";
    do_cmd(chan, "USER bob");
    read_peer();
    for (int i = 0; i < 400; i++) {
        achan_poll();
        usleep(10000);
    }
    EXPECT_EQ(pchan_get(chan)->state, S_AUTH2);
    EXPECT_EQ(read_peer(), "");
}

TEST_F(PoolTest, ExpiryRunSumsTheSlavesAnswers) {
    vkc_put(pkey("authent_method"), "unix_user");
    answers("+OK 2 500 Expire done\n+OK 0 0 Expire done\n+OK 1 300 Expire done");
    for (const char* u : {"ann", "ben", "cat"}) {
        std::ofstream(root + "/drop/" + u) << "";
        ASSERT_EQ(add_user(chan, u), 1);
    }
    std::string log;
    static std::string* sink;
    sink = &log;
    lib_set_msg_hooks([](const char* t) { *sink += t + std::string("\n"); },
                      [](const char* t) { *sink += t + std::string("\n"); }, nullptr);
    set_loglvl(1);
    ASSERT_EQ(schan_expire(0, 0), 1);
    EXPECT_EQ(schan_expire(5, 5), 0) << "a second run is refused";
    // While slaves work, their answer pipes are what the loop wakes on: one
    // turns readable when its answer comes.
    bool woken = false;
    for (int i = 0; i < 500 && schan_expire_running(); i++) {
        std::vector<pollfd> fds;
        schan_watch(fds);
        if (!fds.empty() && poll(fds.data(), fds.size(), 0) > 0) woken = true;
        schan_poll();
        if (schan_test()) schan_spawn();
        usleep(10000);
    }
    EXPECT_TRUE(woken);
    std::vector<pollfd> idle;
    schan_watch(idle);
    EXPECT_TRUE(idle.empty()) << "no slave is at work once the run is over";
    lib_set_msg_hooks(nullptr, nullptr, nullptr);
    set_loglvl(0);
    EXPECT_NE(log.find("Expire complete: removed 3 messages 800 bytes from 2/3 users"), std::string::npos) << log;
    EXPECT_EQ(disabled("ann") + disabled("ben") + disabled("cat"), 0);
}

}  // namespace
