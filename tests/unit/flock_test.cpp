// Whole-file locks contended between real processes, in both styles, and
// against util-linux flock(1) and Python's fcntl.lockf.
#include "common/flock.h"

#include <gtest/gtest.h>

#include "child_process.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using test_child::Child;
using test_child::start_child;

// start_program - run argv with its stdin and stdout on the child's pipes
void start_program(Child& ch, std::vector<const char*> argv) {
    // execvp reads the array up to a null pointer, so one is added here. The vector came in by
    // value, and the caller's list stays as it was.
    argv.push_back(nullptr);
    start_child(ch, [&](int in, int out) {
        dup2(in, 0);
        dup2(out, 1);
        // execvp returns only on failure. The child then ends with 127, the shell's usual status
        // for a command that can't be run, and no holder ever reports 'L'.
        execvp(argv[0], const_cast<char* const*>(argv.data()));
        return 127;
    });
}

bool have_program(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// The parameter is the lock style, 0 for flock and 1 for fcntl, so each TEST_P body below has to
// hold for both without knowing which one runs.
class MyFlock : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/flock_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/drop";
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        // The style is a setting of the whole process. It is chosen before a test starts a child,
        // so that both sides of the contention use the same kind of lock.
        myflock_set_fcntl(GetParam());
    }
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
        myflock_set_fcntl(0);
    }
    // Each caller gets an open file description of its own. A flock lock belongs to that
    // description, so a descriptor shared across a fork would not compete with itself. Read-write
    // access is needed because fcntl locks want read access for shared and write access for
    // exclusive.
    int open_drop() const { return open(path.c_str(), O_RDWR); }

    // holder - a child that takes `op` on the drop, says 'L', waits for any byte,
    // unlocks, says 'U'
    void start_holder(Child& ch, int op) {
        start_child(ch, [this, op](int in, int out) {
            int fd = open_drop();
            if (fd < 0 || myflock(fd, op) != 0) return 1;
            char c;
            // 'L' is written only once the lock is held, so a test that has heard it can try the
            // lock without a race. The read then parks the child until the test says something.
            if (write(out, "L", 1) != 1 || read(in, &c, 1) != 1) return 2;
            if (myflock(fd, MYFLOCK_UN) != 0) return 3;
            if (write(out, "U", 1) != 1) return 4;
            close(fd);
            return 0;
        });
    }

    std::string dir, path;
};

TEST_P(MyFlock, ExclusiveHolderRefusesOthersUntilUnlocked) {
    Child holder;
    start_holder(holder, MYFLOCK_EX);
    ASSERT_EQ(holder.hear(5000), 'L');

    int fd = open_drop();
    ASSERT_GE(fd, 0);
    for (int op : {MYFLOCK_EX | MYFLOCK_NB, MYFLOCK_SH | MYFLOCK_NB}) {
        // Cleared first, so a value left by the previous round can't satisfy the EWOULDBLOCK
        // check.
        errno = 0;
        EXPECT_EQ(myflock(fd, op), -1) << op;
        EXPECT_EQ(errno, EWOULDBLOCK) << op;
    }
    holder.say('x');
    // 'U' follows the child's unlock, so the next non-blocking attempt must succeed at once on the
    // descriptor that was just refused.
    ASSERT_EQ(holder.hear(5000), 'U');
    EXPECT_EQ(myflock(fd, MYFLOCK_EX | MYFLOCK_NB), 0);
    EXPECT_EQ(myflock(fd, MYFLOCK_UN), 0);
    close(fd);
    EXPECT_EQ(holder.finish(), 0);
}

TEST_P(MyFlock, SharedLocksShareButKeepWritersOut) {
    Child holder;
    start_holder(holder, MYFLOCK_SH);
    ASSERT_EQ(holder.hear(5000), 'L');
    int fd = open_drop();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(myflock(fd, MYFLOCK_SH | MYFLOCK_NB), 0);
    // Our own shared lock goes first; the refusal of the exclusive one on the next line is then
    // due to the child's shared lock alone.
    EXPECT_EQ(myflock(fd, MYFLOCK_UN), 0);
    EXPECT_EQ(myflock(fd, MYFLOCK_EX | MYFLOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(fd);
    holder.say('x');
    EXPECT_EQ(holder.hear(5000), 'U');
    EXPECT_EQ(holder.finish(), 0);
}

TEST_P(MyFlock, BlockingLockWaitsForTheRelease) {
    int fd = open_drop();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(myflock(fd, MYFLOCK_EX), 0);

    Child waiter;
    start_child(waiter, [this](int, int out) {
        int wfd = open_drop();
        // 'S' goes out before the blocking call. It tells the test that the child is running, so
        // the silence that follows can be read as waiting.
        if (wfd < 0 || write(out, "S", 1) != 1) return 1;
        if (myflock(wfd, MYFLOCK_EX) != 0) return 2;  // waits
        return write(out, "G", 1) == 1 ? 0 : 3;
    });
    ASSERT_EQ(waiter.hear(5000), 'S');
    EXPECT_EQ(waiter.hear(200), 0) << "got the lock while it was held";
    // An explicit unlock frees a flock lock even if a forked child still has a copy of this
    // descriptor; a close alone would not.
    ASSERT_EQ(myflock(fd, MYFLOCK_UN), 0);
    EXPECT_EQ(waiter.hear(5000), 'G');
    close(fd);
    EXPECT_EQ(waiter.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Styles, MyFlock, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "fcntl" : "flock"; });

TEST(MyFlockStyle, NamesTheChoice) {
    // Any nonzero value turns fcntl on, here 7. The result is 1 for switching on and for switching
    // off, so it does not tell the style; myflock_style() does. The last call leaves the default
    // style for later tests.
    EXPECT_EQ(myflock_set_fcntl(7), 1);
    EXPECT_STREQ(myflock_style(), "flock_fcntl_enabled");
    EXPECT_EQ(myflock_set_fcntl(0), 1);
    EXPECT_STREQ(myflock_style(), "flock_fcntl_disabled");
}

// Outside programs: flock(1) for the flock style, Python's lockf for fcntl.
class ForeignLock : public MyFlock {};

TEST_P(ForeignLock, OutsideProgramSeesOurLock) {
    std::vector<std::string> cmd;
    if (GetParam() == 0) {
        if (!have_program("flock")) GTEST_SKIP() << "util-linux flock(1) not installed";
    } else if (!have_program("python3")) {
        GTEST_SKIP() << "python3 not installed";
    }
    // Gives 1 when the outside program is refused and 0 when it gets the lock: flock -n exits with
    // 1 on a conflict, and the Python script does so by hand. Death by a signal gives -1, which
    // matches neither expectation.
    auto outside_try = [&]() {
        std::string c = GetParam() == 0
            ? "flock -n '" + path + "' -c true"
            : "python3 -c 'import fcntl,sys\nf=open(sys.argv[1],\"r+\")\n"
              "try: fcntl.lockf(f, fcntl.LOCK_EX|fcntl.LOCK_NB)\nexcept OSError: sys.exit(1)' '" +
                  path + "'";
        int st = system(c.c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    int fd = open_drop();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(myflock(fd, MYFLOCK_EX | MYFLOCK_NB), 0);
    EXPECT_EQ(outside_try(), 1);
    ASSERT_EQ(myflock(fd, MYFLOCK_UN), 0);
    EXPECT_EQ(outside_try(), 0);
    close(fd);
}

TEST_P(ForeignLock, OutsideHolderRefusesUs) {
    Child outside;
    if (GetParam() == 0) {
        if (!have_program("flock")) GTEST_SKIP() << "util-linux flock(1) not installed";
        start_program(outside, {"flock", "-x", path.c_str(), "sh", "-c", "echo L; read x"});
    } else {
        if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
        start_program(outside, {"python3", "-c",
                                "import fcntl,os,sys\n"
                                "f=open(sys.argv[1],'r+')\n"
                                "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                                "os.write(1, b'L\\n')\n"  // one write: print may make two
                                "sys.stdin.readline()\n"
                                "fcntl.lockf(f, fcntl.LOCK_UN)\n",
                                path.c_str()});
    }
    ASSERT_EQ(outside.hear(10000), 'L');
    int fd = open_drop();
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(myflock(fd, MYFLOCK_EX | MYFLOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // Must be a newline: the shell's read and Python's readline both wait for a whole line, unlike
    // start_holder, which takes any byte.
    outside.say('\n');
    EXPECT_EQ(outside.finish(), 0);  // flock(1) lets go when its command ends
    EXPECT_EQ(myflock(fd, MYFLOCK_EX | MYFLOCK_NB), 0);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Styles, ForeignLock, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "lockf" : "flock1"; });

}  // namespace
