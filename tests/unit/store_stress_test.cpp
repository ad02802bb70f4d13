// Stress test: a writer appends to the drop with the delivery side's locking
// (open for append, check that the path still names the opened file,
// exclusive whole-file lock) while the store prepares and bursts the drop
// again and again.  Every message must end up in the store exactly once.

#include "store_testutil.h"

#include <fcntl.h>
#include <map>
#include <tuple>
#include <signal.h>

#include "common/flock.h"

using storetest::spit;

namespace {

// Parameter: lock style (0 flock, 1 fcntl) and writer (0 checks before the
// lock only, 1 checks again after it).
class StressTest : public storetest::StoreTest,
                   public ::testing::WithParamInterface<std::tuple<int, int>> {};

constexpr int kMessages = 1000;

// The delivery side: open for append, check that the path still names the
// opened file, take the exclusive lock.  check_after_lock also checks again
// once the lock is held; without it a writer held up between check and lock
// may append to the moved drop, which the store must still pick up.
void deliver(const std::string& path, int k, bool check_after_lock) {
    for (;;) {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (fd < 0) _exit(2);
        struct stat a, b;
        if (fstat(fd, &a) != 0) _exit(3);
        if (lstat(path.c_str(), &b) != 0 || a.st_ino != b.st_ino) {
            close(fd);  // the drop was moved meanwhile: take the new one
            continue;
        }
        if (myflock(fd, MYFLOCK_EX) != 0) _exit(4);
        if (check_after_lock && (lstat(path.c_str(), &b) != 0 || a.st_ino != b.st_ino)) {
            myflock(fd, MYFLOCK_UN);
            close(fd);
            continue;
        }
        fstat(fd, &a);
        std::string rec = std::string(a.st_size > 0 ? "\n" : "") +
                          "From sender@example.org  Mon Dec 21 02:54:43 2026\n" + "Subject: stress " +
                          std::to_string(k) + "\n\nbody of " + std::to_string(k) + "\nFrom inside\n";
        if (write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) _exit(5);
        myflock(fd, MYFLOCK_UN);
        close(fd);
        return;
    }
}

TEST_P(StressTest, EveryAppendedMessageIsFoundExactlyOnce) {
    myflock_set_fcntl(std::get<0>(GetParam()));
    bool after = std::get<1>(GetParam()) != 0;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int k = 0; k < kMessages; k++) {
            deliver(drop(), k, after);
            usleep(k % 3 == 0 ? 1000 : 50);  // bursts land between, and during, deliveries
        }
        _exit(0);
    }
    std::map<int, int> seen;
    int bursts = 0;
    auto collect = [&]() {
        int c = mdrop_check(&p);
        if (c == -2) return;  // busy: the writer holds the lock
        ASSERT_EQ(c, 0);
        ASSERT_EQ(mdrop_burst(&p, nullptr), 1);
        bursts++;
        if (p.msgs) {
            for (int i = 0; i < p.nmsgs; i++) {
                if ((*p.msgs)[i].deleted) continue;
                std::string t = text(i);
                size_t at = t.find("Subject: stress ");
                ASSERT_NE(at, std::string::npos) << t;
                seen[atoi(t.c_str() + at + 16)]++;
                ASSERT_NE(t.find("\nFrom inside\n"), std::string::npos);
                (*p.msgs)[i].deleted = 1;  // taken: QUIT removes it
            }
            p.clean = 0;
            close1_midx(&p);
            compact_bins(&p);
            ASSERT_EQ(close_bidx(&p), 1);
            ASSERT_EQ(close2_midx(&p), 1);
        }
        new_session("bob");
    };
    int status = 0;
    for (int round = 0; round < 100000; round++) {
        collect();
        if (waitpid(child, &status, WNOHANG) == child) break;
    }
    ASSERT_TRUE(WIFEXITED(status)) << "writer did not finish";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    collect();
    collect();
    myflock_set_fcntl(0);
    // At least one burst must have run while the writer was still at work;
    // how many depends on the machine's load.
    EXPECT_GE(bursts, 3);
    RecordProperty("bursts", bursts);
    int missing = 0, doubled = 0;
    for (int k = 0; k < kMessages; k++) {
        if (seen[k] == 0) missing++;
        if (seen[k] > 1) doubled++;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(doubled, 0);
}

INSTANTIATE_TEST_SUITE_P(LockStyles, StressTest, ::testing::Combine(::testing::Values(0, 1), ::testing::Values(0, 1)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "fcntl" : "flock") +
                                    (std::get<1>(info.param) ? "_recheck" : "_checkfirst");
                         });

}  // namespace
