// Background scheduler pieces: unknown-user list, day statistics, smart
// reload collation, the exit file and the archive.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>

#include "tolmar_lib_fixture.h"
#include "tolmar/util/archive.h"
#include "tolmar/session/cmd.h"
#include "tolmar/util/dates.h"
#include "tolmar/delivery/misc.h"
#include "tolmar/core/tcp.h"
#include "tolmar/varnok.h"

using namespace tolmar;
using tolmar_test::file_exists;
using tolmar_test::read_file;

namespace {

// Runs the background scheduler code against a scratch directory: a test writes a configuration,
// calls the library directly, and then reads back the files that call left behind. The library
// holds its state in globals (the unknown-user list, the byte totals, the clock), so a test first
// sets or drains what it depends on. Code that ends the process runs inside EXPECT_EXIT, in a
// child process: its memory is lost, but its changes on disk remain for the parent to check.
class TolmarMiscTest : public tolmar_test::SupportTest {
protected:
    void SetUp() override {
        SupportTest::SetUp();
        // The unknown-user list outlives a test. A write_stats call with 1 as its second argument
        // empties it, so the loop below gives the tests a list that starts at zero.
        cmd_init(0);
        while (baduser_count() > 0) write_stats("0101", 1);
    }
};

TEST_F(TolmarMiscTest, UnknownUserListKeepsTheLastTenDistinctNames) {
    conf();
    for (int i = 1; i <= 10; i++) baduser_add(("user" + std::to_string(i)).c_str());
    // A name already in the list raises its own counter instead of taking a slot: the count stays
    // at 10 and the report later shows user3 with 2 times.
    baduser_add("user3");
    EXPECT_EQ(baduser_count(), 10);
    // An eleventh distinct name pushes out the oldest, user1. Index 0 is then user2 and index 9
    // the newest name.
    baduser_add("user11");
    EXPECT_EQ(baduser_count(), 10);
    EXPECT_STREQ(baduser_name(0), "user2");
    EXPECT_STREQ(baduser_name(9), "user11");
    // With 0 as second argument the block is written and the list is kept; with 1 it is written
    // and the list is cleared.
    write_stats("0203", 0);
    std::string sta = read_file(dir + "vk0203.sta");
    EXPECT_NE(sta.find("Last 10 bad usernames\n"), std::string::npos);
    EXPECT_NE(sta.find("               user3: 2 times\n"), std::string::npos);
    EXPECT_EQ(baduser_count(), 10) << "a snapshot keeps the names";
    write_stats("0203", 1);
    EXPECT_EQ(baduser_count(), 0);
}

TEST_F(TolmarMiscTest, StatisticsBlockShowsBytesOrKbytes) {
    conf();
    totrcv = 3;
    // The unit changes at 20480: one byte less is still printed in bytes, while 20480 itself
    // becomes 20480 / 1024 = 20 kbytes. Each total picks its unit separately.
    totread = 20479;
    totwrite = 20480;
    write_stats("1512", 1);
    std::string sta = read_file(dir + "vk1512.sta");
    // The four digits are day then month, so 1512 reads as day 15 of month 12. Comparing
    // rfind(..., 0) with 0 demands the text at the very start of the file.
    EXPECT_EQ(sta.rfind("Message Statistics for day 15 of month 12\nMessages     received: 3\n", 0), 0u);
    EXPECT_NE(sta.find("\nTotal bytes read: 20479   Total kbytes written 20\n"), std::string::npos);
    totread = totwrite = 0;
}

TEST_F(TolmarMiscTest, SmartReloadCopiesWholeLinesAndIncludes) {
    std::string inc = dir + "inc.conf";
    std::ofstream(inc) << "# from the include\n";
    // A 300-character label makes the host_domain line long enough to show that collation neither
    // splits nor shortens a line.
    std::string longdom(300, 'd');
    std::string path = dir + "varnok.conf";
    std::ofstream(path) << "work_path " << dir << "\nsysadmin root@localhost\nhost_domain a.example," << longdom
                        << ".example\n#include " << inc << "\n";
    vkc_clear();
    ASSERT_EQ(vkc_read(path.c_str()), 0) << vkc_serrors();
    vk_setconf(path.c_str());
    ASSERT_EQ(log_open(1), 1);
    // Each round appends a line and reloads, so the configuration grows and successive collated
    // copies can be told apart. The limit of 20 ticks turns a reload that never finishes into a
    // failure instead of a hang.
    for (int round = 1; round <= 3; round++) {
        std::ofstream(path, std::ios::app) << "# round " << round << "\n";
        reload_start(1);
        for (int i = 0; i < 20 && reload_busy(); i++) reload_tick();
        EXPECT_FALSE(reload_busy());
    }
    std::string t = read_file(dir + "temp.conf");
    EXPECT_NE(t.find("host_domain a.example," + longdom + ".example\n"), std::string::npos);
    EXPECT_NE(t.find("# from the include\n"), std::string::npos);
    // The include line is replaced by the text of the file it names, so the collated copy stands
    // on its own.
    EXPECT_EQ(t.find("#include"), std::string::npos);
    EXPECT_NE(t.find("# round 3\n"), std::string::npos);
    EXPECT_NE(t.find("# Smart reload successfully finished collating this file\n"), std::string::npos);
    // Older copies move down one place per reload: after three rounds temp.conf holds round 3,
    // temp.conf1 ends at round 2, and temp.conf2 was made before round 2 was appended.
    EXPECT_EQ(read_file(dir + "temp.conf1").find("# round 3"), std::string::npos);
    EXPECT_NE(read_file(dir + "temp.conf1").find("# round 2"), std::string::npos);
    EXPECT_EQ(read_file(dir + "temp.conf2").find("# round 2"), std::string::npos);
    // The reload took the collated copy: the long domain is still local.
    EXPECT_NE(std::string(vkc_get_list(M_DOMAIN)).find(longdom + ".example"), std::string::npos);
    EXPECT_NE(main_log().find("*** TOLMAR configfile reloaded on"), std::string::npos);
}

TEST_F(TolmarMiscTest, ReloadOfAnUnreadableFileTriesTwiceThenStops) {
    start_log();
    lib_clock_fake(true, 1700000000);
    // The child process must end with status 1. The log line it wrote before that is on disk,
    // which is why the parent can find it below.
    EXPECT_EXIT(ini_reload((dir + "missing.conf").c_str()), ::testing::ExitedWithCode(1),
                "");
    std::string log = read_file(dir + "tolmar.log");
    EXPECT_NE(log.find("*** TOLMAR configfile began reloading on"), std::string::npos);
}

TEST_F(TolmarMiscTest, ExitFileStopsTheServer) {
    start_log("mirrek_path " + dir + "\nsysadmin root@localhost\n");
    std::ofstream(dir + "tolmar.pid") << "1\n";
    std::ofstream(dir + "tolmar.exit") << "exit\n";
    // The child deletes both files, logs the reason and writes the day's statistics before it
    // exits with 0. As the exit file is then gone, the parent's own check_exit call at the end
    // simply returns.
    EXPECT_EXIT(check_exit(), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(file_exists(dir + "tolmar.exit"));
    EXPECT_FALSE(file_exists(dir + "tolmar.pid"));
    EXPECT_NE(read_file(dir + "tolmar.log").find("*************** TOLMAR terminating via mirrek ***************"),
              std::string::npos);
    EXPECT_NE(read_file(dir + "vk" + tolmar::dlog_date() + ".sta").find("Message Statistics"), std::string::npos);
    // No exit file: nothing happens.
    check_exit();
}

// The background work looks for the exit file every two seconds, not on
// every pass between its five-second rounds.
TEST_F(TolmarMiscTest, ExitFileIsLookedForEveryTwoSeconds) {
    start_log("mirrek_path " + dir + "\nsysadmin root@localhost\n");
    std::ofstream(dir + "tolmar.pid") << "1\n";
    lib_clock_fake(true, 1700000000);
    misc_init(0);
    misc_background();  // the five-second round, at once
    // Three seconds is past the two-second limit but short of the next five-second round, so the
    // following pass looks for the exit file by itself and finds none.
    lib_clock_advance_ms(3000);
    misc_background();  // no exit file yet
    std::ofstream(dir + "tolmar.exit") << "exit\n";
    // The clock has not moved since the last look, so misc_background returns and the child
    // reaches exit(7). A look at this point would have ended it with 0. The parent's timers are
    // untouched by the child.
    EXPECT_EXIT(
        {
            misc_background();
            exit(7);
        },
        ::testing::ExitedWithCode(7), "")
        << "looked for again within the same second";
    lib_clock_advance_ms(2000);
    EXPECT_EXIT(misc_background(), ::testing::ExitedWithCode(0), "");
    lib_clock_fake(false);
}

TEST_F(TolmarMiscTest, PidAndExitFilesFollowTheConfiguredDirectory) {
    conf();
    EXPECT_EQ(mirrek_pidfile(), "./tolmar.pid");
    EXPECT_EQ(mirrek_exitfile(), "./tolmar.exit");
    conf("tolmar_path " + dir + "t/\n");
    EXPECT_EQ(mirrek_pidfile(), dir + "t/tolmar.pid");
    // When both directories are configured, mirrek_path decides where the exit file lives;
    // tolmar_path counts when it stands alone, as in the case before.
    conf("tolmar_path " + dir + "t/\nmirrek_path " + dir + "m/\n");
    EXPECT_EQ(mirrek_exitfile(), dir + "m/tolmar.exit");
}

TEST_F(TolmarMiscTest, DirectoryCheckCreatesWhatIsMissing) {
    // The nested a/b/m needs its parents made too, and hash_qfiles asks for the directories 00 to
    // 99, of which the two ends are sampled. The drop_path starting with ~ must not produce a
    // directory literally named ~ in the current directory.
    conf("mirrek_path " + dir + "a/b/m/\nlog_path " + dir + "logs/\nhash_qfiles true\ndrop_path ~/mail/\n");
    EXPECT_EQ(lib_checkdirs(), 1);
    struct stat st{};
    EXPECT_EQ(stat((dir + "a/b/m").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + "logs").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + "00").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + "99").c_str(), &st), 0);
    EXPECT_NE(stat("~", &st), 0);
}

// ---- archive ----------------------------------------------------------------

class TolmarArchiveTest : public tolmar_test::SupportTest {};

TEST_F(TolmarArchiveTest, OutgoingCopyQuotesUnstuffsAndTruncates) {
    conf("archive_out_dir " + dir + "out\n");
    mkdir((dir + "out").c_str(), 0750);
    std::string msg = dir + "q_1.itm";
    {
        std::ofstream f(msg);
        // Lines starting with From, quoted or not, gain one more >, so they cannot pass for the
        // separator of the next message. A leading dot is taken off: .. becomes . and .hidden
        // becomes hidden.
        f << "Subject: x\n\n>From the start\nFrom here\n..\n.hidden\n";
        // 400 lines of 50 bytes make 20000 bytes, well past the limit where the copy is cut.
        for (int i = 0; i < 400; i++) f << std::string(49, 'z') << "\n";
    }
    archive_out_path(msg.c_str());
    archive_out_path(msg.c_str());
    std::string day = archive_dayfile((dir + "out").c_str(), 0, ".out");
    std::string a = read_file(day);
    EXPECT_EQ(a.rfind("From mail archiver  ", 0), 0u);
    EXPECT_NE(a.find("\n>>From the start\n>From here\n.\nhidden\n"), std::string::npos);
    EXPECT_NE(a.find("--------------Copy of message truncated at 8"), std::string::npos);
    // The second copy follows a blank line.
    EXPECT_NE(a.find("\n\nFrom mail archiver  "), std::string::npos);
    // The copy stops at the first line past 8192 bytes.
    size_t first = a.find("truncated at ");
    // The searched text is 13 characters long, so atoi starts at the number. Copying ends on a
    // whole line, which allows an overshoot of at most one 50-byte line.
    int total = atoi(a.c_str() + first + 13);
    EXPECT_GT(total, 8192);
    EXPECT_LE(total, 8192 + 50);
}

TEST_F(TolmarArchiveTest, RotationRemovesOldDaysAndCullsBySize) {
    conf("archive_in_dir " + dir + "\narchive_days 2\n");
    lib_clock_fake(true, 1700000000);
    for (int d = 0; d <= 4; d++) std::ofstream(archive_dayfile(dir.c_str(), d, ".in")) << std::string(1000, 'm');
    check_archive();
    // With archive_days 2 the check removes the file that is three days old, the first one beyond
    // the limit. It does not sweep further back, so the four-day-old file stays.
    EXPECT_FALSE(file_exists(archive_dayfile(dir.c_str(), 3, ".in")));
    EXPECT_TRUE(file_exists(archive_dayfile(dir.c_str(), 2, ".in")));
    EXPECT_TRUE(file_exists(archive_dayfile(dir.c_str(), 4, ".in")));

    start_log("archive_in_dir " + dir + "\narchive_days 9\narchive_limit 1\n");
    // Today's file is not counted. Yesterday's 600 bytes are under 1 KB and the day before brings
    // the sum to 1200, so day 2 is the last one kept. With archive_days 9 the age rule touches
    // none of these files.
    for (int d = 0; d <= 6; d++) std::ofstream(archive_dayfile(dir.c_str(), d, ".in")) << std::string(600, 'm');
    check_archive();
    // 1 KB: yesterday and the day before reach it; older ones go.
    EXPECT_TRUE(file_exists(archive_dayfile(dir.c_str(), 0, ".in")));
    EXPECT_TRUE(file_exists(archive_dayfile(dir.c_str(), 1, ".in")));
    EXPECT_TRUE(file_exists(archive_dayfile(dir.c_str(), 2, ".in")));
    EXPECT_FALSE(file_exists(archive_dayfile(dir.c_str(), 3, ".in")));
    EXPECT_FALSE(file_exists(archive_dayfile(dir.c_str(), 6, ".in")));
    EXPECT_NE(main_log().find("Incoming message archive is too big. Culling"), std::string::npos);
}

TEST_F(TolmarArchiveTest, BatchModeOnlyWritesTheBatchFile) {
    conf("archive_in_dir " + dir + "\narchive_batch run_it\n");
    lib_clock_fake(true, 1700000000);
    std::ofstream(archive_dayfile(dir.c_str(), 15, ".in")) << "old";
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The batch file is created in the current directory, so the test moves into the scratch
    // directory and goes back before comparing anything.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    check_archive();
    std::string b = read_file(dir + "archive");
    ASSERT_EQ(chdir(cwd), 0);
    time_t t = 1700000000;
    struct tm tm{};
    // The expected date is built in local time, so the comparison holds in whatever time zone the
    // test runs.
    localtime_r(&t, &tm);
    char date[32];
    strftime(date, sizeof date, "%Y %b %d", &tm);
    EXPECT_EQ(b, dir + "run_it  " + date + "\n");
    // Removal is left to the batch command: even a file 15 days old is still there after the
    // check.
    EXPECT_TRUE(file_exists(archive_dayfile(dir.c_str(), 15, ".in")));
    struct stat st{};
    ASSERT_EQ(stat((dir + "archive").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0770u);
}

}  // namespace
