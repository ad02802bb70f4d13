// Tests of the copy-back of a user's bins into the mbox drop file: the mbox
// form written, the removal of the store, and a failed copy that must leave
// both the drop and the bins as they were.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/dotlock.h"
#include "keskel/store_burst.h"

#include "keskel/pop3_drop.h"
#include "store_testutil.h"

using namespace storetest;

namespace {

const char* kDrop =
    "From a@example.org Mon Dec 21 03:00:00 2026\n"
    "Subject: one\n\nfirst\n>From plain\n>>From quoted\n\n"
    "From b@example.org Mon Dec 21 03:00:01 2026\n"
    "Subject: two\n\nsecond\n\n"
    "From c@example.org Mon Dec 21 03:00:02 2026\n"
    "Subject: three\n\nthird\n";

class DropTest : public StoreTest {};

int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) n++;
    return n;
}

}  // namespace

TEST_F(DropTest, BinsGoBackIntoTheDropAndTheStoreGoes) {
    spit(drop(), kDrop);
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.msgs->size(), 3u);
    (*p.msgs)[0].read = 1;
    spit(drop(), "From late@example.org Mon Dec 21 03:10:00 2026\nSubject: late\n\nlate\n");
    ASSERT_EQ(keskel::cmd_drop(&p, 0), 1);
    std::string d = slurp(drop());
    EXPECT_EQ(count(d, "\nFrom KESKEL "), 3) << d;
    EXPECT_EQ(count(d, "\n\nFrom KESKEL "), 3) << "a blank line before each record, the first too, "
                                                 "since the drop held mail";
    size_t first = d.find("From KESKEL ");
    EXPECT_EQ(d.compare(d.find('\n', first) + 1, 11, "Status: RO\n"), 0) << "the read message says so";
    // the burst took one ">" off each; the copy puts one back on: the drop reads as before
    EXPECT_NE(d.find("\nfirst\n>From plain\n>>From quoted\n"), std::string::npos) << d;
    EXPECT_EQ(d.compare(0, 5, "From "), 0) << "the mail already in the drop stays first";
    for (const char* f : {"/bin.idx", "/msg.idx", "/bin00000.dat"}) EXPECT_FALSE(exists(bindir() + f)) << f;
    std::string out;
    ASSERT_EQ(python(root, "import mailbox,sys\nprint(len(mailbox.mbox(sys.argv[1])))\n", drop(), &out), 0) << out;
    EXPECT_EQ(out, "4\n") << "Python's mailbox reads the late message and the three copied ones";
}

TEST_F(DropTest, FailedCopyLeavesDropAndBinsAsTheyWere) {
    spit(drop(), kDrop);
    ASSERT_EQ(burst(), 1);
    const std::string before = "From z@example.org Mon Dec 21 03:10:00 2026\nSubject: z\n\nz\n";
    spit(drop(), before);
    // the last message's text is no longer in its bin
    const msgrec& last = p.msgs->back();
    ASSERT_EQ(truncate(bin_fname(&p, last.bin).c_str(), last.offset + 2), 0);
    p.binf.reset();
    EXPECT_EQ(keskel::cmd_drop(&p, 0), 0);
    EXPECT_EQ(slurp(drop()), before) << "the half-made copy is taken out again";
    for (const char* f : {"/bin.idx", "/msg.idx"}) EXPECT_TRUE(exists(bindir() + f)) << f << " kept";
}

// In the server's loop a drop whose dot lock another process holds is not
// waited for: the copy fails at once, the bins stay, and the user waits on
// the list that the background work takes up again.
TEST_F(DropTest, BusyDropIsNotWaitedForInTheLoopButTakenUpLater) {
    spit(drop(), kDrop);
    ASSERT_EQ(burst(), 1);
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t k = fork();
    ASSERT_GE(k, 0);
    if (k == 0) {
        dotlock_setid("other");
        char ok = dotlock_get_nowrite(drop().c_str(), 5, 0, 100) ? '1' : '0';
        if (write(up[1], &ok, 1) != 1) _exit(1);
        char b;
        if (read(down[0], &b, 1) < 0) _exit(1);
        dotlock_exit();
        _exit(0);
    }
    char got = 0;
    ASSERT_EQ(read(up[0], &got, 1), 1);
    ASSERT_EQ(got, '1') << "the other process holds the drop's lock";
    dotlock_setid("test");
    store_set_drop_lock_wait(0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(keskel::cmd_drop(&p, 0), 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::seconds(5)) << "the loop waited for the drop's lock";
    auto waiting = keskel::drop_waiting();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].first, "bob");
    EXPECT_TRUE(keskel::drop_locked(waiting[0].second)) << "the retry sees the drop still locked";
    EXPECT_TRUE(exists(bindir() + "/msg.idx")) << "the bins stay";
    ASSERT_EQ(write(down[1], "x", 1), 1);
    int st = 0;
    waitpid(k, &st, 0);
    EXPECT_FALSE(keskel::drop_locked(waiting[0].second));
    EXPECT_EQ(keskel::cmd_drop(&p, 0), 1) << "the drop is free again";
    EXPECT_EQ(count(slurp(drop()), "From KESKEL "), 3);
    keskel::drop_settled("bob");
    store_set_drop_lock_wait(-1);
    dotlock_setid("");
    for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
}
