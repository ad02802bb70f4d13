// Tests of the log line copies (log_copylines).
#include "tolmar/util/redir.h"

#include "tests/unit/tolmar_lib_fixture.h"

using namespace tolmar;
using tolmar_test::file_exists;
using tolmar_test::read_file;
using tolmar_test::SupportTest;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class TolmarCopies : public tolmar_test::UtcTest {
protected:
    void SetUp() override {
        UtcTest::SetUp();
        struct tm tm = {};
        // tm_year counts from 1900 and tm_mon from 0, so this is noon on 4 June 2021. Stamps put
        // the day first, hence the "04/06 12:00:00" prefix and the "0406" in file names expected
        // below.
        tm.tm_year = 2021 - 1900;
        tm.tm_mon = 5;
        tm.tm_mday = 4;
        tm.tm_hour = 12;
        lib_clock_fake(true, timegm(&tm));
    }
};

}  // namespace

TEST_F(TolmarCopies, CopiesFollowTheFormatTextNotTheArguments) {
    // An entry is an optional FLUSH, a file name and the text to look for. The last two have no
    // text after the name and must not lead to a copy.
    start_log(
        "log_copylines deliveries.txt date\n"
        "log_copylines FLUSH flushed.txt special\n"
        "log_copylines onlyafile\n"
        "log_copylines FLUSH alsoonlyafile\n");
    xmsg(LL_DEBUG, LM_CMD, 10, "deliver  date %s to %s", "x", "y");  // debug at log_level error: still copied
    xmsg(LL_ALWAYS, LM_CMD, 11, "%s", "deliver  date in the arguments only");
    xmsg(LL_ALWAYS, LM_QUE, 12, "a special line %d", 5);
    xmsg(LL_ALWAYS, LM_CMD, 10, "deliver  date %s to %s", "again", "z");  // decided once per call site
    xmsg(-3, LM_CMD, 13, "deliver  date reply");                          // replies are never copied
    msgwrap("deliver  date via msgwrap");

    std::string copies = read_file(dir + "deliveries.txt");
    // Only two of the six calls reach this file: the others have the text in an argument, look
    // like another entry's line, are a reply, or go through msgwrap.
    EXPECT_EQ(copies, "04/06 12:00:00 deliver  date x to y\n04/06 12:00:00 deliver  date again to z\n");
    EXPECT_EQ(read_file(dir + "flushed.txt"), "04/06 12:00:00 a special line 5\n");
    EXPECT_FALSE(file_exists(dir + "onlyafile"));
    EXPECT_TRUE(has(main_log(), "** Copying date loglines out to deliveries.txt"));
    EXPECT_TRUE(has(main_log(), "** Copying special loglines out to flushed.txt"));
    EXPECT_FALSE(has(main_log(), "deliver  date x to y"));  // the debug line itself stayed out of the log
}

TEST_F(TolmarCopies, DateFilesFollowTheDay) {
    start_log(
        "log_copylines day$DATE.txt received\n"
        "log_copylines sent$DATE.txt sent\n"
        "log_copylines DAY$DATE.txt deliver\n");  // the same date file, named in another case
    EXPECT_EQ(redir_macrofilenum("plain.txt"), 0);
    xmsg(LL_DAY, LM_CMD, 20, "received date %s", "r1");
    xmsg(LL_DAY, LM_SEND, 21, "sent     date %s", "s1");
    xmsg(LL_ALWAYS, LM_CMD, 22, "deliver %s", "d1");
    // Each date file owns one bit: the first entry's file got 1, the second 2. The third entry
    // names the first file again, so r1 and d1 end up together in day0406.txt.
    EXPECT_EQ(redir_macrofilenum("day$DATE.txt"), 1);
    EXPECT_EQ(redir_macrofilenum("sent$DATE.txt"), 2);
    std::string path;
    EXPECT_EQ(redir_macrofilestr(2, path), 1);
    EXPECT_EQ(path, dir + "sent0406.txt");
    EXPECT_EQ(redir_macrofilestr(8, path), 0);
    EXPECT_EQ(read_file(dir + "day0406.txt"), "04/06 12:00:00 received date r1\n04/06 12:00:00 deliver d1\n");
    EXPECT_EQ(read_file(dir + "sent0406.txt"), "04/06 12:00:00 sent     date s1\n");

    lib_clock_advance_ms(86400 * 1000L);
    xmsg(LL_DAY, LM_CMD, 20, "received date %s", "r2");   // copied before the day change it causes
    // The call before has moved the date files on to 5 June, so s2 lands in sent0506.txt while r2
    // is still in day0406.txt.
    xmsg(LL_DAY, LM_SEND, 21, "sent     date %s", "s2");
    EXPECT_TRUE(has(read_file(dir + "day0406.txt"), "received date r2"));
    EXPECT_EQ(read_file(dir + "sent0506.txt"), "05/06 12:00:00 sent     date s2\n");
}

TEST_F(TolmarCopies, SixteenDateFilesAtMost) {
    start_log();
    // One bit per file gives 1, 2, 4 up to 32768; the seventeenth name gets 0 and a log line.
    // redir_clearlines gives the bits back, so numbering restarts at 1.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(redir_macrofilenum("f" + std::to_string(i) + "$DATE"), 1 << i);
    EXPECT_EQ(redir_macrofilenum("f16$DATE"), 0);
    EXPECT_TRUE(has(main_log(), "*** Too many macro-based log_copylines entries"));
    redir_clearlines();
    EXPECT_EQ(redir_macrofilenum("again$DATE"), 1);
}

TEST_F(TolmarCopies, PlainCopiesRotateWithTheLogLimit) {
    start_log("max_loglen 0\nlog_copylines " + std::string("/dev/null/nowhere") + " lost\nlog_copylines big.txt bulk\n");
    // Each copy is 121 bytes: 15 of time stamp, 5 of "bulk ", 100 letters and the newline. Twelve
    // make 1452, enough to pass 1024 and push earlier lines into big1.txt.
    for (int i = 0; i < 12; ++i) xmsg(LL_ALWAYS, LM_CMD, 30, "bulk %s", std::string(100, 'q').c_str());
    xmsg(LL_ALWAYS, LM_CMD, 31, "lost %d", 1);  // a copy that cannot be written is dropped quietly
    EXPECT_TRUE(file_exists(dir + "big1.txt"));
    EXPECT_LT(read_file(dir + "big.txt").size(), 1024u + 200);
    EXPECT_FALSE(has(main_log(), "Error"));
}
