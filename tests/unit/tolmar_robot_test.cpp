// Robot processes: command splitting, the child's environment, ids and
// descriptors, the input file copy, feeding through a pipe that takes little
// at a time, giving up, killing without waiting, reaping, and the line reader
// of the authentication pool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tolmar_lib_fixture.h"
#include "common/libhooks.h"
#include "tolmar/util/lib.h"
#include "tolmar/delivery/deliver.h"
#include "tolmar/lookups/robot.h"
#include "tolmar/delivery/robot_dlv.h"

using namespace tolmar;
using tolmar_test::file_exists;
using tolmar_test::read_file;

namespace {

class TolmarRobotTest : public tolmar_test::SupportTest {
protected:
    void SetUp() override {
        SupportTest::SetUp();
        setup();
    }
    // The order matters: children such as "sleep 1000" would outlast reap_all unless they are
    // killed first, and robot_init resets the module only once the records have been worked off.
    void TearDown() override {
        robot_genocide();
        reap_all();
        robot_init();
        SupportTest::TearDown();
    }
    // Closes the log first so that a test can call this again halfway through with other settings.
    // host_domain is fixed here because the input file cases expect example.org to be replaced in
    // headers.
    void setup(const std::string& extra = "") {
        tolmar::log_close();
        start_log("host_domain example.org\n" + extra);
        tolmar::verbose = 1;
        tolmar::debose = 1;
    }
    // reap_all - passes until every record is gone (bounded)
    static void reap_all() {
        // Killing does not wait for the child, so a record may need several passes to go. 500
        // rounds of 10 ms bound this at about five seconds of sleeping.
        for (int i = 0; i < 500 && robot1; i++) {
            robot_tryemall();
            if (robot1) usleep(10000);
        }
    }
    static bool no_child_left() {
        int st;
        // With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that has ended
        // but was not collected. Only -1 with ECHILD means that none is left.
        return waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
    }

    // drain - everything fd yields until it closes (at most 10 s)
    static std::string drain(int fd) {
        std::string out;
        char buf[4096];
        for (int i = 0; i < 1000; i++) {
            pollfd p{fd, POLLIN, 0};
            // A timeout only uses up one of the 1000 rounds of 10 ms. The loop ends early when
            // read returns 0, which needs every copy of the write end to be closed.
            if (poll(&p, 1, 10) <= 0) continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    // run - start cmd, give it input, collect its output and exit status
    struct ran {
        unsigned pid = 0;
        std::string out;
        int status = -1;
    };
    // The child is not passed to robot_add; it is fed, read and waited for right here. All input
    // is written before any output is read, so keep the input small enough for the pipe. A
    // negative uid or gid means the test's own.
    ran run(const std::string& cmd, int isrobot = 1, const std::string& input = "", int uid = -1, int gid = -1,
            const std::string& root = "") {
        ran r;
        int w = -1, rd = -1;
        r.pid = robot_spawn(cmd, w, rd, isrobot, root, uid < 0 ? static_cast<int>(getuid()) : uid,
                            gid < 0 ? static_cast<int>(getgid()) : gid, "<a@b.test>", "<c@d.test>", "42");
        if (r.pid == 0) return r;
        EXPECT_GE(w, 0);
        EXPECT_GE(rd, 0);
        if (!input.empty()) {
            EXPECT_TRUE(write_all(w, input.data(), input.size()));
        }
        // Without this a child that reads to the end of its input, like the "cat" in args.sh,
        // would keep waiting for more.
        close(w);
        r.out = drain(rd);
        close(rd);
        int st = 0;
        // A child ended by a signal is reported the way shells do it, as 128 plus the number:
        // SIGKILL gives 137. Status stays -1 when the wait fails.
        if (waitpid(static_cast<pid_t>(r.pid), &st, 0) == static_cast<pid_t>(r.pid))
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return r;
    }
    std::string work(const std::string& name) { return dir + name; }
};

struct SplitCase {
    const char* cmd;
    int result;
    std::vector<std::string> argv;
};

TEST_F(TolmarRobotTest, SplitsCommandsAsRobotsExpect) {
    // Blanks separate, and two in a row enclose an empty argument. Double quotes around a whole
    // argument are dropped, while single quotes, backquotes and quotes inside a word stay. Seven
    // entries at most survive, so of "1" to "8" the last two are lost. The result is 1 for
    // success, 0 for unbalanced quotes and -2 for an empty command.
    const SplitCase cases[] = {
        {"\"/opt/my robot\" -x 'two words'", 1, {"/opt/my robot", "-x", "'two words'"}},
        {"/bin/r a  b", 1, {"/bin/r", "a", "", "b"}},
        {"/bin/r 1 2 3 4 5 6 7 8", 1, {"/bin/r", "1", "2", "3", "4", "5", "6"}},
        {"/bin/r `a b` a\"b c\"d", 1, {"/bin/r", "`a b`", "a\"b c\"d"}},
        {"/bin/r a ", 1, {"/bin/r", "a"}},
        {"/bin/r a  ", 1, {"/bin/r", "a", ""}},
        {"/bin/sh -c \"/bin/r 'x y'\"", 1, {"/bin/sh", "-c", "/bin/r 'x y'"}},
        {"/bin/r \"abc", 0, {}},
        {"/bin/r 'a\" b", 0, {}},
        {"", -2, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv;
        EXPECT_EQ(robot_split(c.cmd, argv), c.result) << c.cmd;
        if (c.result == 1) {
            EXPECT_EQ(argv, c.argv) << c.cmd;
        }
    }
    EXPECT_NE(main_log().find("*** Unbalanced quotes in robot \"abc"), std::string::npos);

    std::vector<std::string> argv;
    // "/bin/r " is 7 characters, so this makes 255, the longest command accepted. One more gives
    // 256 and is refused with -1 and an empty argv.
    std::string longest = "/bin/r " + std::string(248, 'x');
    EXPECT_EQ(robot_split(longest, argv), 1);
    EXPECT_EQ(robot_split(longest + "y", argv), -1);
    EXPECT_TRUE(argv.empty());
    // Preset to 7 to show that a refused spawn itself sets both descriptors to -1, leaving the
    // caller nothing to close.
    int w = 7, r = 7;
    EXPECT_EQ(robot_spawn(longest + "y", w, r, 1), 0u);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(r, -1);
    EXPECT_NE(main_log().find("*** Error *** Command for robot too long (256 characters"), std::string::npos);
}

TEST_F(TolmarRobotTest, ChildGetsArgumentsEnvironmentAndOnlyItsPipes) {
    // A descriptor the server left open without close-on-exec must not reach the child.
    int leak = 200;
    int nul = open("/dev/null", O_RDONLY);
    // dup2 leaves close-on-exec off in the copy, so descriptor 200 would survive the exec if the
    // child did not close it.
    ASSERT_EQ(dup2(nul, leak), leak);
    close(nul);
    // The script puts brackets around each argument so that an empty one shows, and reads its
    // input last, up to the end.
    std::string script = work("args.sh");
    std::ofstream(script) << "#!/bin/sh\n"
                          << "for a in \"$@\"; do echo \"arg=[$a]\"; done\n"
                          << "echo \"from=$MAILFROM rcpt=$RCPTTO size=$MSGSIZE\"\n"
                          << "echo \"home=$HOME user=$USER\"\n"
                          << "echo \"fds=$(ls /proc/$$/fd | sort -n | tr '\\n' ' ')\"\n"
                          << "echo \"in=$(cat)\"\n";
    chmod(script.c_str(), 0755);
    ran r = run(script + " one  'x y'", 1, "the message\n");
    close(leak);
    ASSERT_NE(r.pid, 0u);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("arg=[one]\narg=[]\narg=['x y']\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("from=<a@b.test> rcpt=<c@d.test> size=42\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("in=the message"), std::string::npos) << r.out;
    // The shell's own listing descriptor aside, only 0, 1 and 2.
    size_t f = r.out.find("fds=");
    ASSERT_NE(f, std::string::npos);
    std::string fds = r.out.substr(f, r.out.find('\n', f) - f);
    // The list is sorted by number, so this prefix means that 0, 1 and 2 are open and come first;
    // the next check rules out the leaked one.
    EXPECT_EQ(fds.rfind("fds=0 1 2 ", 0), 0u) << fds;
    EXPECT_EQ(fds.find(" " + std::to_string(leak) + " "), std::string::npos) << fds;

    // An authentication process gets none of the robot variables.
    setenv("MAILFROM", "", 1);
    ran a = run("/bin/sh -c \"echo from=[$MAILFROM]\"", 0);
    unsetenv("MAILFROM");
    EXPECT_EQ(a.out, "from=[]\n");
    EXPECT_NE(main_log().find("** Created authent /bin/sh, arg1 -c"), std::string::npos);
}

TEST_F(TolmarRobotTest, FailuresBeforeTheExecEndTheChild) {
    ran r = run("/nonexistent/robot arg");
    // The fork has already succeeded when the exec fails, so the caller gets a real pid. The
    // failure shows only in the log and in the child's exit status of 1.
    ASSERT_NE(r.pid, 0u);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(main_log().find("*** Error *** Could not create child process /nonexistent/robot"), std::string::npos);
    EXPECT_NE(main_log().find("(couldnt execl)"), std::string::npos);

    // The directory does not exist, and without root the call is refused anyway, so the chroot
    // fails under either kind of user. The missing "hi" shows that the command is not run outside
    // the root it was meant for.
    ran c = run("/bin/echo hi", 1, "", -1, -1, work("no-such-root"));
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, "");
    EXPECT_NE(main_log().find("(cant chroot)"), std::string::npos);
}

TEST_F(TolmarRobotTest, RootRunsRobotsUnderTheirIds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change ids";
    // "id -G" lists the supplementary groups as well, so a single 65534 shows that none of the
    // server's groups were kept.
    ran r = run("/bin/sh -c \"id -u; id -g; id -G; echo $HOME $USER\"", 1, "", 65534, 65534);
    struct passwd* pw = getpwuid(65534);
    std::string who = pw ? std::string(pw->pw_dir) + " " + pw->pw_name : "/root root";
    EXPECT_EQ(r.out, "65534\n65534\n65534\n" + who + "\n");
    // A uid without an account takes root's HOME and USER but keeps its ids.
    ran n = run("/bin/sh -c \"id -u; id -g; echo $HOME $USER\"", 1, "", 54321, 54322);
    struct passwd* root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(n.out, "54321\n54322\n" + std::string(root->pw_dir) + " root\n");
    // An authentication process keeps the server's ids.
    ran a = run("/bin/sh -c \"id -u\"", 0, "", 65534, 65534);
    EXPECT_EQ(a.out, "0\n");
}

// in is the message as received and out the file the robot should read.
struct PrepCase {
    const char* name;
    const char* dom;  // null: exact copy
    std::string in;
    std::string out;
};

TEST_F(TolmarRobotTest, PreparesTheInputFile) {
    // "Subject: " is 9 characters, so the line comes to 4095 without its newline. The header that
    // follows must still be seen as a header, with X-Rcpt-To added after it.
    std::string longhdr = "Subject: " + std::string(4095 - 9, 's');
    // Has an X-Rcpt-To after a very long body line: text in the body must not pass for the header
    // and suppress the added one.
    std::string longbody = std::string(5000, 'b') + "X-Rcpt-To: no\n";
    // X-Rcpt-To goes in just before the empty line that ends the header, so a message without an
    // empty line gets none, and neither does one that already has it in this spelling. The host
    // domain is replaced by the recipient's in the Received line but not in the body.
    const PrepCase cases[] = {
        {"header without X-Rcpt-To", "d.test", "Subject: s\n\nbody\n..dot\n",
         "Subject: s\nX-Rcpt-To: <c@d.test>\n\nbody\n..dot\n"},
        {"header with one", "d.test", "X-Rcpt-To: <o@d.test>\n\nbody\n", "X-Rcpt-To: <o@d.test>\n\nbody\n"},
        {"lower case is another header", "d.test", "x-rcpt-to: <o@d.test>\n\nb\n",
         "x-rcpt-to: <o@d.test>\nX-Rcpt-To: <c@d.test>\n\nb\n"},
        {"no empty line", "d.test", "Subject: s\nbody\n", "Subject: s\nbody\n"},
        {"exact copy", nullptr, "Subject: s\n\nb\n", "Subject: s\n\nb\n"},
        {"long header line ending a piece", "d.test", longhdr + "\nA: b\n\nx\n",
         longhdr + "\nA: b\nX-Rcpt-To: <c@d.test>\n\nx\n"},
        {"long body line", "d.test", "A: b\n\n" + longbody, "A: b\nX-Rcpt-To: <c@d.test>\n\n" + longbody},
        {"host domain turned", "d.test",
         "Received: from x by example.org with SMTP\nA: b\n\nby example.org here\n",
         "Received: from x by d.test with SMTP\nA: b\nX-Rcpt-To: <c@d.test>\n\nby example.org here\n"},
        {"host domain itself", "example.org", "Received: by example.org now\n\nb\n",
         "Received: by example.org now\nX-Rcpt-To: <c@d.test>\n\nb\n"},
    };
    for (const auto& c : cases) {
        std::ofstream(file_tmp(3), std::ios::binary) << c.in;
        // Reads the channel's work file and writes robot_file(0), a name used until the robot's
        // pid is known. The result is the length of what was written, including the added header.
        long n = robot_preparefile(3, c.dom, "<c@d.test>");
        std::string got = read_file(robot_file(0));
        EXPECT_EQ(got, c.out) << c.name;
        EXPECT_EQ(n, static_cast<long>(got.size())) << c.name;
    }
    setup("vdomain_substitute false\n");
    std::ofstream(file_tmp(3), std::ios::binary) << "Received: by example.org now\n\nb\n";
    robot_preparefile(3, "d.test", "<c@d.test>");
    EXPECT_EQ(read_file(robot_file(0)), "Received: by example.org now\nX-Rcpt-To: <c@d.test>\n\nb\n");

    unlink(file_tmp(3).c_str());
    // A missing work file gives 0, which callers can tell from the length of a prepared file.
    EXPECT_EQ(robot_preparefile(3, "d.test", "<c@d.test>"), 0);
    EXPECT_NE(main_log().find("*** Error *** cannot open file " + file_tmp(3) + " to give to robot:"),
              std::string::npos);
}

// A robot whose pipe the test itself reads, a little at a time.
struct slow_robot {
    pid_t pid = -1;
    int rd = -1;
    slow_robot() {
        int p[2];
        if (pipe(p) != 0) return;
        // Shrinks the pipe to about a page, so that a message of some 27000 bytes cannot go out in
        // one write.
        fcntl(p[1], F_SETPIPE_SZ, 4096);
        pid = fork();
        // The child gives up both ends, which leaves the test as the only reader and the robot
        // record as the only writer. It then just stays alive until it is killed.
        if (pid == 0) {
            close(p[0]);
            close(p[1]);
            pause();
            _exit(0);
        }
        rd = p[0];
        // There is no output to read, hence -1. The write end now belongs to the record, which
        // closes it when feeding is done; the destructor closes only the read end.
        robot_add(-1, p[1], static_cast<unsigned>(pid));
    }
    ~slow_robot() {
        if (rd >= 0) close(rd);
    }
};

TEST_F(TolmarRobotTest, FeedingResumesWhereAShortWriteStopped) {
    // Plain passes without the final dot, the tasko_magic passes with it.
    for (bool dot : {false, true}) {
        bool qx = dot;
        setup(dot ? "dotstuff_robot true\n" : "");
        std::string msg;
        // Every seventh line starts with a dot, from ".0" on. They must arrive as they are, not
        // doubled, even with dotstuff_robot set.
        for (int i = 0; i < 3000; i++) msg += (i % 7 ? "line " : ".") + std::to_string(i) + "\n";
        slow_robot s;
        ASSERT_GT(s.pid, 0);
        // The feeding passes look for the input under the pid's name, so it has to exist before
        // the first of them.
        std::ofstream(robot_file(static_cast<unsigned>(s.pid)), std::ios::binary) << msg;
        std::string got;
        char buf[700];
        int passes = 0;
        // fpos is the offset reached in the input file and turns negative when feeding is over.
        // Reading at most 700 bytes after each pass makes room for only a little more, so the next
        // write falls short again.
        while (robot1->fpos >= 0 && passes++ < 10000) {
            if (qx) {
                std::vector<pollfd> fds;
                robot_setfd(fds);
                ASSERT_EQ(fds.size(), 1u);
                EXPECT_EQ(fds[0].fd, robot1->robwrite);
                robot_tryemall_qx();
                robot_background_qx();
            } else {
                robot_tryemall();
            }
            ssize_t n = read(s.rd, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_GT(passes, 10);  // it took many passes, each resuming
        EXPECT_EQ(robot1->robwrite, -1);
        // The last bytes may still sit in the pipe when feeding ends. Because robwrite has been
        // closed, drain stops at the end of input and not at its time limit.
        got += drain(s.rd);
        EXPECT_EQ(got, msg + (dot ? ".\n" : "")) << "dot " << dot;
        EXPECT_FALSE(file_exists(robot_file(static_cast<unsigned>(s.pid))));
        EXPECT_NE(main_log().find("** Done writing " + std::to_string(msg.size()) + " bytes to robot "),
                  std::string::npos);
        EXPECT_EQ(main_log().find("** Sent dot to robot") != std::string::npos, dot);
        robot_genocide();
        reap_all();
    }
}

TEST_F(TolmarRobotTest, StalledRobotIsGivenUpThenKilledWithoutWaiting) {
    // In seconds: feeding is given up after 5 and the process killed after 20. The faked clock
    // lets the test step over both.
    setup("robot_try 5\nrobot_wait 20\n");
    lib_clock_fake(true, 1700000000);
    // sleep does not read its input, so 300000 bytes fill the pipe and feeding gets stuck partway.
    std::ofstream(file_tmp(4), std::ios::binary) << "A: b\n\n" << std::string(300000, 'x') << "\n";
    ASSERT_GT(robot_preparefile(4, "d.test", "<c@d.test>"), 0);
    int w, r;
    unsigned pid = robot_spawn("/bin/sleep 1000", w, r, 1, "", static_cast<int>(getuid()),
                               static_cast<int>(getgid()));
    ASSERT_NE(pid, 0u);
    // The file was prepared before the pid existed; the rename must come before the first pass,
    // which looks for it by pid.
    ASSERT_EQ(rename(robot_file(0).c_str(), robot_file(pid).c_str()), 0);
    robot_add(r, w, pid);
    robot_tryemall();
    EXPECT_GT(robot1->fpos, 0);
    EXPECT_LT(robot1->fpos, 300000);
    lib_clock_advance_ms(6000);
    // Six seconds exceed robot_try. The file and the write end go, but the process is left running
    // until robot_wait has passed as well.
    robot_tryemall();
    EXPECT_NE(main_log().find("** Gave up trying to feed robot " + std::to_string(pid)), std::string::npos);
    EXPECT_FALSE(file_exists(robot_file(pid)));
    EXPECT_EQ(robot1->fpos, -1);
    EXPECT_EQ(robot1->robwrite, -1);
    EXPECT_EQ(robot_isalive(pid), 1);
    lib_clock_advance_ms(20000);
    robot_tryemall();  // SIGKILL sent; reaped now or on a later pass
    EXPECT_NE(main_log().find("*** Warning *** Killing slave process, handle " + std::to_string(pid)),
              std::string::npos);
    reap_all();
    EXPECT_EQ(robot1, nullptr);
    EXPECT_TRUE(no_child_left());
    EXPECT_EQ(main_log().find("resisted killing"), std::string::npos);
}

TEST_F(TolmarRobotTest, KillAndLivenessByPid) {
    int w, r;
    unsigned pid = robot_spawn("/bin/sleep 1000", w, r, 0);
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(robot_isalive(pid), 1);
    EXPECT_EQ(robot_kill(pid), 1);
    reap_all();
    EXPECT_EQ(robot_isalive(pid), 0);
    EXPECT_TRUE(no_child_left());
    // A pid already reaped gets no signal.
    std::string before = main_log();
    // The number may belong to another process by now, so the call reports success and does
    // nothing, as the unchanged log shows.
    EXPECT_EQ(robot_kill(pid), 1);
    EXPECT_EQ(main_log(), before);
    // 0 is what robot_spawn returns on failure, and it counts as not alive.
    EXPECT_EQ(robot_isalive(0), 0);
    close(w);
    close(r);
}

TEST_F(TolmarRobotTest, GenocideKillsEveryRobot) {
    std::vector<unsigned> pids;
    for (int i = 0; i < 3; i++) {
        int w, r;
        unsigned pid = robot_spawn("/bin/sleep 1000", w, r, 1, "", static_cast<int>(getuid()),
                                   static_cast<int>(getgid()));
        ASSERT_NE(pid, 0u);
        robot_add(r, w, pid);
        pids.push_back(pid);
    }
    robot_genocide();
    for (unsigned pid : pids) {
        int st = 0;
        // The statuses are collected here, which works only because robot_genocide sends the
        // signals without waiting. The records must still disappear in reap_all although the
        // children are already gone.
        ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &st, 0), static_cast<pid_t>(pid));
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    }
    reap_all();
    EXPECT_EQ(robot1, nullptr);
}

TEST_F(TolmarRobotTest, ReadsLinesAndCountsWaitingBytes) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_TRUE(write_all(p[1], "abc\ndef\rghijk", 13));
    EXPECT_EQ(robot_isready(p[0]), 13);
    // With the write end closed, the last two reads meet the end of input instead of blocking.
    close(p[1]);
    char b[16];
    // The count includes the line end, and a carriage return ends a line just as a newline does.
    EXPECT_EQ(robot_readln(p[0], b, sizeof b), 4);
    EXPECT_STREQ(b, "abc\n");
    EXPECT_EQ(robot_readln(p[0], b, sizeof b), 4);
    EXPECT_STREQ(b, "def\r");
    // A size of 3 leaves room for two characters and the terminator. The rest, "ijk", stays in the
    // pipe and comes with the next call.
    EXPECT_EQ(robot_readln(p[0], b, 3), 2);
    EXPECT_STREQ(b, "gh");
    EXPECT_EQ(robot_readln(p[0], b, sizeof b), 3);
    EXPECT_STREQ(b, "ijk");
    EXPECT_EQ(robot_readln(p[0], b, sizeof b), 0);
    EXPECT_STREQ(b, "");
    EXPECT_EQ(robot_isready(-1), -1);
    close(p[0]);
}

}  // namespace

// Robot deliveries through cmd_deliver's "special" descriptors.
class TolmarRobotDeliveryTest : public TolmarRobotTest {
protected:
    void SetUp() override {
        TolmarRobotTest::SetUp();
        delivery_writers_install();
        script = work("rec.sh");
        std::ofstream(script) << "#!/bin/sh\n{ echo \"args=$*\"; echo \"from=$MAILFROM rcpt=$RCPTTO size=$MSGSIZE\";"
                              << " echo \"ids=$(id -u)/$(id -g)\"; cat; } > " << work("out.txt") << "\n";
        chmod(script.c_str(), 0755);
        // Robots may run under other ids, which need to get through this directory to reach the
        // script.
        chmod(dir.c_str(), 0755);
    }
    void TearDown() override {
        // Puts empty hooks back so that the writers installed in SetUp do not stay on for later
        // tests.
        deliver_set_hooks(deliver_hooks());
        TolmarRobotTest::TearDown();
    }
    // deliver - the message to "special uid/gid |target"; the result
    int deliver(const std::string& target, int uid, int gid, std::string* failure = nullptr) {
        std::ofstream(file_tmp(5), std::ios::binary) << "Subject: s\n\n..dot\nbody\n";
        deliver_msg m;
        // The channel number is what appears as "in=05" in the expected log lines.
        m.chan = 5;
        m.workfile = file_tmp(5);
        m.revpath = "<a@b.test>";
        Fwddata e;
        e.uinfo = "special " + std::to_string(uid) + "/" + std::to_string(gid) + " |" + target;
        e.env = "<c@d.test>/<a@b.test>";
        int r = deliver_entry(m, &e);
        // deliver_entry leaves its failure text in uinfo, in place of the address that was there.
        if (failure) *failure = e.uinfo;
        return r;
    }
    // fed - passes until every robot has its input and has ended (bounded)
    std::string fed() {
        for (int i = 0; i < 500; i++) {
            robot_tryemall();
            bool busy = false;
            // An empty fpos is not enough: the script writes its record by itself after reading,
            // so the file is complete only once the process has ended.
            for (robots* r = robot1; r; r = r->next) busy |= r->fpos >= 0 || robot_isalive(r->pid);
            if (!busy) break;
            usleep(10000);
        }
        return read_file(work("out.txt"));
    }
    std::string script;
};

TEST_F(TolmarRobotDeliveryTest, RobotGetsTheMessageItsArgumentsAndEnvironment) {
    std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
    ASSERT_EQ(deliver(script + " one  two|d.test", static_cast<int>(getuid()), static_cast<int>(getgid())), 0);
    ASSERT_NE(robot1, nullptr);
    unsigned pid = robot1->pid;
    EXPECT_FALSE(file_exists(robot_file(0)));
    // MSGSIZE has to be the size of this prepared text, 45 bytes with the added header, and not
    // the 23 of the message as delivered.
    std::string input = "Subject: s\nX-Rcpt-To: <c@d.test>\n\n..dot\nbody\n";
    EXPECT_EQ(fed(), "args=one  two\nfrom=<a@b.test> rcpt=<c@d.test> size=" + std::to_string(input.size()) +
                         "\nids=" + uid + "/" + gid + "\n" + input);
    EXPECT_FALSE(file_exists(robot_file(pid)));
    EXPECT_NE(main_log().find(" in=05: Looking up chroot for domain d.test, got \n"), std::string::npos);

    // shell_prefix runs the whole command as one argument of the prefix.
    setup("shell_prefix /bin/sh -c\n");
    // Removes the first robot's record, so that fed cannot return it if the second one writes
    // nothing.
    unlink(work("out.txt").c_str());
    ASSERT_EQ(deliver(script + " 'x y'|d.test", static_cast<int>(getuid()), static_cast<int>(getgid())), 0);
    EXPECT_EQ(fed().substr(0, 9), "args=x y\n");
    EXPECT_NE(main_log().find("cmd=/bin/sh -c \"" + script + " 'x y'\""), std::string::npos);
}

struct RootCase {
    const char* setting;  // robot_defaultuser line, "" none
    int result;
    const char* log;
    const char* ids;      // the robot's ids when it ran
};

TEST_F(TolmarRobotDeliveryTest, RootRobotsAndRobotDefaultuser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run robots under other ids";
    // -1 and an unknown account refuse the robot. A name brings both ids of its account, while a
    // bare number changes only the uid and leaves gid 0. With no setting it runs as root.
    const RootCase cases[] = {
        {"robot_defaultuser -1\n", 1, " in=05: Robot has root's uid. Non-execution requested.", nullptr},
        {"robot_defaultuser nosuchaccount\n", 1, " in=05: Cannot get uid for robot_defaultuser nosuchaccount",
         nullptr},
        {"robot_defaultuser nobody\n", 0, " in=05: Root-robot acquired uid of 65534 from robot_defaultuser",
         "ids=65534/65534"},
        {"robot_defaultuser 4242\n", 0, " in=05: Root-robot acquired uid of 4242 from robot_defaultuser", "ids=4242/0"},
        {"", 0, "robot_defaultuser has requested that this robot be run as root", "ids=0/0"},
    };
    for (const auto& c : cases) {
        setup(c.setting);
        unlink(work("out.txt").c_str());
        // A robot that runs writes its record as its own user, perhaps before
        // deliver returns: let anyone write there first.
        chmod(dir.c_str(), c.result ? 0755 : 0777);
        std::string failure;
        EXPECT_EQ(deliver(script + "|d.test", 0, 0, &failure), c.result) << c.setting;
        EXPECT_NE(main_log().find(c.log), std::string::npos) << c.setting;
        if (c.result) {
            EXPECT_EQ(failure, "450 Error while writing to dropfile");
            // A refused robot must not leave a prepared input file behind.
            EXPECT_FALSE(file_exists(robot_file(0)));
        } else {
            EXPECT_NE(fed().find(c.ids), std::string::npos) << c.setting;
        }
    }
    EXPECT_EQ(deliver("   ", 0, 0), 1);
    EXPECT_NE(main_log().find(" in=05: Blank robot"), std::string::npos);
}

TEST_F(TolmarRobotDeliveryTest, ChrootDirectoryOfTheDomain) {
    // The middle entry names no directory and must not stop b.test after it from being found.
    // Domains are compared with case, so A.TEST gets nothing.
    setup("domain_chroot a.test /jail/a\ndomain_chroot nodir\ndomain_chroot b.test /jail/b\n");
    const std::pair<const char*, const char*> cases[] = {
        {"a.test", "/jail/a"}, {"b.test", "/jail/b"}, {"A.TEST", ""}, {"c.test", ""}, {"", ""}};
    for (const auto& c : cases) {
        // A domain without an entry has to empty the string, not leave the old value as a root
        // directory.
        std::string out = "stale";
        cmd_getchroot(c.first, out);
        EXPECT_EQ(out, c.second) << c.first;
    }
}

TEST(PathRemove, FirstHopOfASourceRoute) {
    // Each call drops one hop together with the comma or colon after it. A path without a route,
    // or an empty one, stays as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"<@a,@b:u@d>", "<@b:u@d>"}, {"<@b:u@d>", "<u@d>"}, {"<u@d>", "<u@d>"}, {"", ""}};
    for (const auto& c : cases) {
        std::string a = c.first;
        path_remove(a);
        EXPECT_EQ(a, c.second) << c.first;
    }
}
