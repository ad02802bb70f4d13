// Dot locks between real processes: holding, waiting, lazy release and the
// waiting marker, stale and broken lock files, planted symlinks, and the
// signal-path release.  Long waits run on the fake clock; file ages are set
// with utimensat.
#include "common/dotlock.h"

#include "common/libhooks.h"

#include <gtest/gtest.h>

#include "child_process.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using test_child::Child;
using test_child::start_child;

// Drives the lock calls from this process and from forked children and checks the files they
// leave. A lock on drop is the name drop.lock, hard linked to a file of the holder's own, so held
// means one inode with two names. The library's messages are collected here through the hooks and
// searched by said; a forked child works on its own copy of this list. The fixture gives each test
// a new directory, and pipe bytes put parent and child in step where the order matters.
std::vector<std::string> g_msgs;
void capture(const char* t) { g_msgs.emplace_back(t); }

bool said(const std::string& part) {
    return std::any_of(g_msgs.begin(), g_msgs.end(), [&](const std::string& m) { return m.find(part) != std::string::npos; });
}

// Uses lstat so that a symlink counts as present even when its target is missing.
bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// A missing file gives an all-zero result, so two missing files would seem to share inode 0;
// callers that compare inodes check exists as well.
struct stat stat_of(const std::string& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st;
}

// Age is measured on the library's clock, so a faked clock must be set before this is called. A
// negative age puts the file in the future, and the names of one inode age together.
void set_age(const std::string& p, time_t age) {
    time_t t = lib_timesec() - age;
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void write_file(const std::string& p, const char* text) {
    int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    close(fd);
}

std::string read_file(const std::string& p) {
    std::string out;
    int fd = open(p.c_str(), O_RDONLY);
    // Keeps a missing file apart from an empty one, which reads as an empty string.
    if (fd < 0) return "(missing)";
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
    close(fd);
    return out;
}

bool put(int fd, char c) { return write(fd, &c, 1) == 1; }
// Blocks until a byte comes; the closed end of the pipe and a failed read both give 0. Children
// use it to stay alive, still holding a lock, until the parent has looked.
char get(int fd) {
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : 0;
}

class DotLock : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dotlock_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/drop";
        link = path + ".lock";
        // Built from the process id and the id set below, for example drop.lock_123_a. It names
        // the file of the process that ran SetUp, so it is not the name a forked child uses.
        unique = path + ".lock_" + std::to_string(getpid()) + "_a";
        waiting = path + ".waiting";
        g_msgs.clear();
        lib_set_msg_hooks(capture, capture, capture);
        dotlock_set_silent(0);
        dotlock_set_log(1);
        // A non-empty id switches locking on; with an empty one the calls answer 1 and do nothing.
        dotlock_setid("a");
    }
    void TearDown() override {
        // Locks are given up while the directory still exists and the id is still set.
        dotlock_exit();
        dotlock_setid("");
        lib_clock_fake(false);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // fake clock at the real time, so that real file times read as fresh
    static void fake_now() { lib_clock_fake(true, time(nullptr)); }
    // held_by_us - the lock link is a second name of our unique file
    bool held_by_us_child() const {
        // The name is built again here because unique carries the parent's process id.
        std::string u = path + ".lock_" + std::to_string(getpid()) + "_a";
        struct stat us = stat_of(u), l = stat_of(link);
        return exists(u) && us.st_ino == l.st_ino && us.st_nlink == 2;
    }
    bool held_by_us() const {
        struct stat u = stat_of(unique), l = stat_of(link);
        return exists(unique) && exists(link) && u.st_ino == l.st_ino && u.st_nlink == 2;
    }
    std::vector<std::string> dir_entries() const {
        std::vector<std::string> out;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string dir, path, link, unique, waiting;
};

TEST_F(DotLock, OffAnswersOneAndTouchesNothing) {
    dotlock_setid("");
    EXPECT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
    EXPECT_EQ(dotlock_get_nowrite(path.c_str(), 0, 0, 100), 1);
    EXPECT_EQ(dotlock_get_wait(path.c_str()), 1);
    EXPECT_EQ(dotlock_free(path.c_str()), 1);
    EXPECT_EQ(dotlock_free_nowrite(path.c_str()), 1);
    EXPECT_EQ(dotlock_free_now(path.c_str()), 1);
    EXPECT_EQ(dotlock_idle(), 1);
    dotlock_exit();
    // No lock, no unique file and no waiting marker may be left by the calls above.
    EXPECT_TRUE(dir_entries().empty());
}

TEST_F(DotLock, LazyReleaseKeepsTheFilesForTwoIdleSeconds) {
    fake_now();
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
    EXPECT_TRUE(held_by_us());
    EXPECT_TRUE(said("lock: We got the lock, yay"));
    // Freeing just marks the lock as unused; dotlock_idle is what removes the files later.
    EXPECT_EQ(dotlock_free(path.c_str()), 1);
    EXPECT_TRUE(held_by_us());
    // Two idle seconds are not yet enough. The next step makes three, and then both names go.
    lib_clock_advance_ms(2000);
    dotlock_idle();
    EXPECT_TRUE(held_by_us());
    lib_clock_advance_ms(1000);
    dotlock_idle();
    EXPECT_FALSE(exists(link));
    EXPECT_FALSE(exists(unique));
    EXPECT_TRUE(said("lock: Freeing lock " + path));
}

TEST_F(DotLock, RetakenLockIsNeverReleasedWhileInUse) {
    fake_now();
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
    // An unchanged inode later proves that the files were kept and not removed and made again.
    const ino_t ino = stat_of(link).st_ino;
    dotlock_free(path.c_str());
    lib_clock_advance_ms(1000);
    const time_t before = lib_timesec();
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);  // within 3 s: nothing to do
    // Waiting would have moved the fake clock, so an equal time means the lock was had at once.
    EXPECT_EQ(lib_timesec(), before);
    EXPECT_EQ(stat_of(link).st_ino, ino);
    // In use again: idle ticks and other lock traffic must not release it.
    lib_clock_advance_ms(10000);
    dotlock_idle();
    // Taking a different lock must not sweep away the one in use, although its files are more than
    // ten seconds old.
    EXPECT_EQ(dotlock_get((dir + "/other").c_str(), 20, 0, 100), 1);
    EXPECT_TRUE(held_by_us());
    dotlock_free(path.c_str());
    lib_clock_advance_ms(3000);
    dotlock_idle();
    EXPECT_FALSE(exists(link));
}

TEST_F(DotLock, TakingAHeldLockAgainCountsUses) {
    fake_now();
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
    const time_t before = lib_timesec();
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);  // no spin on our own lock
    EXPECT_EQ(lib_timesec(), before);
    // Two takes need two frees. After this one a use remains, so even five idle seconds release
    // nothing.
    dotlock_free(path.c_str());
    lib_clock_advance_ms(5000);
    dotlock_idle();
    EXPECT_TRUE(held_by_us()) << "one use is still out";
    dotlock_free(path.c_str());
    lib_clock_advance_ms(3000);
    dotlock_idle();
    EXPECT_FALSE(exists(link));
}

TEST_F(DotLock, LockClearedByAnotherProcessIsNotReportedHeld) {
    fake_now();
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
    // Another server judged it stale and took it over.
    unlink(link.c_str());
    unlink(unique.c_str());
    // A link to a different inode stands in for the other server's lock: the name drop.lock
    // exists, but it no longer leads to our file.
    write_file(dir + "/theirs", "");
    ASSERT_EQ(::link((dir + "/theirs").c_str(), link.c_str()), 0);
    EXPECT_EQ(dotlock_get_nowrite(path.c_str(), 0, 0, 100), 0);
    EXPECT_TRUE(said("lock: Lock " + path + " was lost, taking it again"));
    // The other holder's link must survive our failed attempt to take the lock again.
    EXPECT_EQ(stat_of(link).st_ino, stat_of(dir + "/theirs").st_ino);
}

TEST_F(DotLock, FreeNowriteReleasesAtOnceAndForgets) {
    fake_now();
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
    dotlock_free(path.c_str());
    // The lock was already freed lazily, and this removes its files without waiting for the idle
    // time.
    dotlock_free_nowrite(path.c_str());
    EXPECT_FALSE(exists(link));
    EXPECT_FALSE(exists(unique));
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);  // really taken again
    EXPECT_TRUE(held_by_us());
    dotlock_exit();
    EXPECT_TRUE(dir_entries().empty());
}

TEST_F(DotLock, WaiterFailsOrForcesWhileAnotherProcessHolds) {
    fake_now();
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
    Child waiter;
    // The child returns a different number for each step that fails, and finish hands that number
    // to the parent, so a failure tells where it happened.
    start_child(waiter, [this](int in, int out) {
        fake_now();  // the 20-second wait passes at once
        if (dotlock_get(path.c_str(), 1, 0, 100) != 0) return 1;
        if (!exists(waiting)) return 2;
        if (!said("lock: Bother, couldn't lock the darned file " + link)) return 3;
        if (dotlock_get(path.c_str(), 1, 1, 100) != 1) return 4;  // forced on
        // Freeing a lock that was only forced past must not make it "held".
        dotlock_free(path.c_str());
        if (dotlock_get_nowrite(path.c_str(), 0, 0, 100) != 0) return 5;
        // The child reports and then waits, so the parent can check that it still holds the lock
        // and release it before the last attempt.
        if (!put(out, 'W') || get(in) != 'g') return 6;
        return dotlock_get_nowrite(path.c_str(), 0, 0, 100) == 1 ? 0 : 7;
    });
    ASSERT_EQ(waiter.hear(20000), 'W');
    EXPECT_TRUE(held_by_us());
    // A lazy free would leave the files in place and the child's last attempt, which does not
    // wait, would fail.
    dotlock_free_nowrite(path.c_str());
    waiter.say('g');
    EXPECT_EQ(waiter.finish(), 0);
}

TEST_F(DotLock, WaitingMarkerMakesTheHolderLetGo) {
    fake_now();
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
    dotlock_free(path.c_str());  // lazily freed: the files stay

    Child waiter;
    start_child(waiter, [this](int in, int out) {
        // Real clock: it waits while the holder decides.
        int r = dotlock_get_nowrite(path.c_str(), 10, 0, 100);
        // The letter tells the parent whether the lock was really taken; the child then keeps it
        // until the parent answers.
        if (!put(out, r == 1 && held_by_us_child() ? 'G' : 'F')) return 1;
        get(in);
        dotlock_free_nowrite(path.c_str());
        return 0;
    });
    // Polls in real time, at most 500 times 10 ms, since the marker is made by the other process
    // and the parent's fake clock stands still.
    for (int i = 0; i < 500 && !exists(waiting); i++) usleep(10000);
    ASSERT_TRUE(exists(waiting)) << "the waiter left no marker";

    // The holder keeps re-taking its lock; once the lock is more than 3 s old
    // the marker makes it give the lock up and try like anyone else.
    for (int i = 0; i < 3; i++) {
        // The three rounds make the lock 1, 2 and 3 s old, none of which is past the limit. The
        // further second after the loop makes it 4, and the marker then counts.
        lib_clock_advance_ms(1000);
        ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
        dotlock_free(path.c_str());
        ASSERT_FALSE(said("Process waiting")) << i;
    }
    lib_clock_advance_ms(1000);
    // Both answers are right here, because after the release the two processes race for the lock.
    int again = dotlock_get_nowrite(path.c_str(), 0, 0, 100);
    EXPECT_TRUE(said("lock: Process waiting so releasing lock " + path));
    if (again == 1) {  // took it back before the waiter could: give it up for good
        dotlock_free(path.c_str());
        lib_clock_advance_ms(3000);
        dotlock_idle();
    }
    EXPECT_EQ(waiter.hear(10000), 'G');
    waiter.say('x');
    EXPECT_EQ(waiter.finish(), 0);
    EXPECT_FALSE(exists(link));
}

TEST_F(DotLock, StaleLockOfACrashedProcessIsCleared) {
    Child crashed;
    start_child(crashed, [this](int, int out) {
        // The child leaves through _exit, which runs no exit handlers, and it does not call
        // dotlock_exit, so both files stay behind.
        return dotlock_get(path.c_str(), 20, 0, 100) == 1 && put(out, 'L') ? 0 : 1;  // exits holding it
    });
    ASSERT_EQ(crashed.hear(10000), 'L');
    ASSERT_EQ(crashed.finish(), 0);
    ASSERT_TRUE(exists(link));

    fake_now();
    EXPECT_EQ(dotlock_get_nowrite(path.c_str(), 1, 0, 100), 0) << "a fresh lock is respected";
    set_age(link, 60);  // the dead holder's unique file shares the inode
    // The 10 passed here is raised to 120, so a lock 60 s old is still respected.
    EXPECT_EQ(dotlock_get_nowrite(path.c_str(), 1, 0, 10), 0) << "the stale age is at least 120";
    // A lock dated 100 s ahead of the clock cannot be judged by age: it is left alone and the
    // difference is reported.
    set_age(link, -100);
    g_msgs.clear();
    EXPECT_EQ(dotlock_get_nowrite(path.c_str(), 0, 0, 100), 0);
    EXPECT_TRUE(said("lock: time on file systems don't match, you MUST sync your time better, current diff at least -100 seconds"));
    // The 100 passed below also becomes 120, and 130 is past it, so the lock is cleared and taken.
    set_age(link, 130);
    g_msgs.clear();
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
    EXPECT_TRUE(said("lock: File " + link + " is 130 seconds old, clearing it"));
    EXPECT_TRUE(held_by_us());
}

TEST_F(DotLock, LongWaitNeverBreaksAFreshLock) {
    Child holder;
    start_child(holder, [this](int in, int out) {
        if (dotlock_get(path.c_str(), 20, 0, 100) != 1 || !put(out, 'L')) return 1;
        get(in);
        dotlock_exit();
        return 0;
    });
    ASSERT_EQ(holder.hear(10000), 'L');
    const ino_t ino = stat_of(link).st_ino;
    fake_now();
    set_age(link, 0);  // fresh on the fake clock, however slowly we got here
    // The wait passes too_old - 2 seconds; the link is never older than too_old.
    EXPECT_EQ(dotlock_get_nowrite(path.c_str(), 119, 0, 120), 0);
    EXPECT_FALSE(said("Trying to unblock"));
    // The same inode and two names show that the holder's lock was neither replaced nor unlinked
    // during the long wait.
    EXPECT_EQ(stat_of(link).st_ino, ino);
    EXPECT_EQ(stat_of(link).st_nlink, 2u);
    holder.say('x');
    EXPECT_EQ(holder.finish(), 0);
    EXPECT_FALSE(exists(link));
}

TEST_F(DotLock, LeftoverOfADeadProcessWithOurPidIsRemoved) {
    // Both names are made by hand with this process's own id, which is what a crashed process with
    // the same number would leave.
    write_file(unique, "");
    ASSERT_EQ(::link(unique.c_str(), link.c_str()), 0);
    fake_now();
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
    EXPECT_TRUE(said("lock: File already exists " + unique));
    EXPECT_TRUE(held_by_us());
}

TEST_F(DotLock, StaleAgeIsAtMostTenMinutes) {
    write_file(dir + "/dead", "");
    ASSERT_EQ(::link((dir + "/dead").c_str(), link.c_str()), 0);
    fake_now();
    set_age(link, 700);
    // The 5000 asked for is lowered to 600, so a lock 700 s old counts as stale.
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 5000), 1);
    EXPECT_TRUE(said("is 700 seconds old, clearing it"));
}

TEST_F(DotLock, LinkWithoutItsUniqueFileIsRemovedAfterTenSightings) {
    // The file is new, so its link count and not its age is what gets it removed.
    write_file(link, "");  // one link: its holder's unique file is gone
    fake_now();
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
    EXPECT_TRUE(said("has bad link count checking again 1 9/10"));
    EXPECT_TRUE(held_by_us());
}

TEST_F(DotLock, PlantedSymlinksAreNotFollowed) {
    const std::string target = dir + "/target", absent = dir + "/absent";
    write_file(target, "keep");
    fake_now();

    // At the unique file's name: removed as a leftover, the target untouched.
    ASSERT_EQ(symlink(target.c_str(), unique.c_str()), 0);
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
    EXPECT_TRUE(held_by_us());
    // stat_of does not follow links, so a regular file here means the symlink itself was replaced.
    EXPECT_TRUE(S_ISREG(stat_of(unique).st_mode));
    EXPECT_EQ(read_file(target), "keep");
    // A hard link made through the symlink would have raised the target's count to 2.
    EXPECT_EQ(stat_of(target).st_nlink, 1u);
    dotlock_free_nowrite(path.c_str());

    // At the lock link's name: never removed, never linked through.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(dotlock_get_nowrite(path.c_str(), 1, 0, 100), 0);
    EXPECT_TRUE(said("Remove failed because lock file was not a regular file"));
    // The symlink has to be still there, and the attempt answers 0 instead of removing it.
    EXPECT_TRUE(S_ISLNK(stat_of(link).st_mode));
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_EQ(stat_of(target).st_nlink, 1u);
    // The test removes the symlink itself, since the library will not and the child below needs
    // the name.
    unlink(link.c_str());

    // At the waiting marker: a dangling link must not create its target.
    Child holder;
    start_child(holder, [this](int in, int out) {
        if (dotlock_get(path.c_str(), 20, 0, 100) != 1 || !put(out, 'L')) return 1;
        get(in);
        dotlock_exit();
        return 0;
    });
    ASSERT_EQ(holder.hear(10000), 'L');
    // Planted after the child holds the lock, so that the attempt below has to wait and comes to
    // the marker.
    ASSERT_EQ(symlink(absent.c_str(), waiting.c_str()), 0);
    EXPECT_EQ(dotlock_get_nowrite(path.c_str(), 1, 0, 100), 0);
    // Creating a file through the dangling link would make this name appear.
    EXPECT_FALSE(exists(absent));
    EXPECT_TRUE(S_ISLNK(stat_of(waiting).st_mode));
    holder.say('x');
    EXPECT_EQ(holder.finish(), 0);
}

TEST_F(DotLock, ForkedChildDoesNotOwnItsParentsLocks) {
    fake_now();
    // Taken before the fork, so the child starts with a copy of the parent's record of held locks.
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
    Child child;
    start_child(child, [this](int, int) {
        if (dotlock_get_nowrite(path.c_str(), 1, 0, 100) != 0) return 1;  // the parent's, not ours
        // Must leave the files alone although the copied record lists them; the parent checks that
        // afterwards.
        dotlock_exit();
        return 0;
    });
    EXPECT_EQ(child.finish(), 0);
    EXPECT_TRUE(held_by_us());
}

TEST_F(DotLock, SignalPathReleasesHeldLocks) {
    const std::string other = dir + "/other";
    Child victim;
    start_child(victim, [&](int in, int out) {
        struct sigaction sa {};
        sa.sa_handler = [](int) {
            dotlock_exit_signal();
            // 9 differs from the step numbers 1 to 4, so the parent can tell that the handler ran
            // to its end.
            _exit(9);
        };
        sigaction(SIGTERM, &sa, nullptr);
        if (dotlock_get(path.c_str(), 20, 0, 100) != 1) return 1;
        if (dotlock_get(other.c_str(), 20, 0, 100) != 1) return 2;
        dotlock_free(other.c_str());  // lazily freed counts as held too
        // Sent after both locks are taken and the handler is set, so the signal cannot come too
        // early.
        if (!put(out, 'L')) return 3;
        get(in);
        return 4;
    });
    ASSERT_EQ(victim.hear(10000), 'L');
    EXPECT_TRUE(exists(link));
    EXPECT_TRUE(exists(other + ".lock"));
    kill(victim.pid, SIGTERM);
    int st = 0;
    waitpid(victim.pid, &st, 0);
    // The child has been waited for by hand; clearing pid keeps the destructor from waiting for it
    // again.
    victim.pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 9);
    // An empty directory covers both locks, the one in use and the lazily freed one, with their
    // unique files.
    EXPECT_TRUE(dir_entries().empty());
}

TEST_F(DotLock, HeldLockFilesStayFresh) {
    fake_now();
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
    lib_clock_advance_ms(700 * 1000);
    // The idle call renews the time of a held lock. Left at 700 s, it would be past the 600 s
    // limit and other processes could clear it.
    dotlock_idle();
    EXPECT_EQ(stat_of(link).st_mtim.tv_sec, lib_timesec());
    EXPECT_EQ(dotlock_exists(link.c_str(), 600, 1), 1);
}

TEST_F(DotLock, SwitchingOffReleasesWhatIsHeld) {
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
    dotlock_free(path.c_str());
    // Clearing the id releases the lazily freed lock at once, without the three idle seconds.
    dotlock_setid("");
    EXPECT_TRUE(dir_entries().empty());
    dotlock_setid("b\nrest");  // a line break ends the id
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);
    EXPECT_TRUE(exists(path + ".lock_" + std::to_string(getpid()) + "_b"));
}

// Collects what reaches the information and debug hooks, apart from g_msgs, so that a message on
// the wrong hook can be named.
std::vector<std::string> g_info_debug;
void capture_other(const char* t) { g_info_debug.emplace_back(t); }

// The POP side logs every lock message as an error: none may reach the
// information or debug hooks, whether it is chatty or not.
TEST_F(DotLock, EveryMessageGoesToTheErrorHook) {
    g_info_debug.clear();
    lib_set_msg_hooks(capture, capture_other, capture_other);
    fake_now();
    write_file(dir + "/dead", "");
    ASSERT_EQ(::link((dir + "/dead").c_str(), link.c_str()), 0);
    // 130 s is past the stale age of 120, so the take below also brings out the messages about
    // clearing a lock.
    set_age(link, 130);
    ASSERT_EQ(dotlock_get(path.c_str(), 20, 0, 100), 1);  // clears the stale link
    dotlock_free(path.c_str());
    lib_clock_advance_ms(3000);
    dotlock_idle();
    write_file(dir + "/old", "");
    set_age(dir + "/old", 700);
    EXPECT_EQ(dotlock_exists((dir + "/old").c_str(), 600, 1), 2);
    const char* expected[] = {
        "lock: File " , "seconds old, clearing it", "Trying to unblock the lock link",
        "lock: We got the lock, yay", "lock: Freeing lock",
        "lock: really freeing lock", "Ignoring OLD lock file",
    };
    for (const char* e : expected) EXPECT_TRUE(said(e)) << e;
    // Reports each stray message by its text instead of failing on the list as a whole.
    for (const auto& m : g_info_debug) ADD_FAILURE() << "not on the error hook: " << m;
}

TEST(DotLockFiles, ExistsSizeAndAge) {
    char tmpl[] = "/tmp/dotlock_files.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string d = tmpl, f = d + "/f", missing = d + "/missing";
    g_msgs.clear();
    lib_set_msg_hooks(capture, capture, capture);
    write_file(f, "12345");
    // The answers are 0 for a missing file, 1 for one within the age limit and 2 for one past it.
    EXPECT_EQ(dotlock_exists(missing.c_str(), 100, 1), 0);
    EXPECT_EQ(dotlock_exists(f.c_str(), 100, 1), 1);
    EXPECT_EQ(dotlock_size(f.c_str()), 5);
    EXPECT_EQ(dotlock_size(missing.c_str()), 0);
    EXPECT_EQ(dotlock_lib_exists(f.c_str()), 1);
    EXPECT_EQ(dotlock_lib_exists(missing.c_str()), 0);
    set_age(f, 700);
    EXPECT_EQ(dotlock_exists(f.c_str(), 600, 0), 2);
    // With 0 as the last argument the old file is still answered with 2, but nothing is logged.
    EXPECT_TRUE(g_msgs.empty());
    EXPECT_EQ(dotlock_exists(f.c_str(), 600, 1), 2);
    // 700 s is 11 whole minutes; the remaining 40 s are dropped.
    EXPECT_TRUE(said("Ignoring OLD lock file (" + f + ") 11 minutes old"));
    // Not a missing file: an unusual error, reported and answered 0.
    const std::string under = f + "/x";
    EXPECT_EQ(dotlock_exists(under.c_str(), 600, 1), 0);
    EXPECT_TRUE(said("lock: Unusual error checking if dotlock file exists (" + under + ")"));
    unlink(f.c_str());
    rmdir(d.c_str());
}

}  // namespace
