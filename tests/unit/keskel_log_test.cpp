// Tests of the POP3 server's log: level gate, line form, rotation, stats day files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/libhooks.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_log.h"
#include "keskel/store_log.h"
#include "store_testutil.h"
#include "vk_conf/vk_conf.h"

using namespace keskel;

namespace {

using storetest::slurp;

// Gives each test a new temporary directory and points the log_path key at it, so the log files a
// test makes are its own. The settings, the log level and the message hooks are shared by the
// whole process, which is why TearDown puts them back as well as removing the directory.
class LogTest : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        char tmpl[] = "/tmp/keskel_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        vkc_clear();
        vkc_put(pkey("log_path"), root.c_str());
        log_set_stdout(0);
        pop3_log_install();
        inilog();
        // The channel number set here is the "[5]" that the line-form test looks for in the log.
        setchan(5);
    }
    void TearDown() override {
        close_log();
        lib_set_msg_hooks(nullptr, nullptr, nullptr);
        set_loglvl(LOG_ERROR);
        vkc_clear();
        ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    }
    // The log is closed before it is read, so the text compared does not depend on what may still
    // be held in a buffer.
    std::string log() {
        close_log();
        return slurp(root + "/keskel.log");
    }
};

}  // namespace

TEST_F(LogTest, LevelsAndLineForm) {
    set_loglvl(LOG_INFO);
    emsg("an error %d", 1);
    imsg("some info");
    dmsg("hidden debug");
    emsg("%s", std::string(900, 'x').c_str());
    std::string l = log();
    EXPECT_NE(l.find("[5] Error: an error 1\n"), std::string::npos) << l;
    EXPECT_NE(l.find("[5] Info: some info\n"), std::string::npos);
    EXPECT_EQ(l.find("hidden debug"), std::string::npos) << "debug lines stay out at info level";
    // From the first x to the next line feed is what was kept of the 900 characters.
    size_t x = l.find("xxxx");
    ASSERT_NE(x, std::string::npos);
    size_t eol = l.find('\n', x);
    EXPECT_LT(eol - x, 510u) << "a long line is cut";
    EXPECT_EQ(l.compare(l.size() - 1, 1, "\n"), 0) << "and still ends with a line feed";
    EXPECT_EQ(l[2], ' ') << "each line starts with the 12-character date";
}

TEST_F(LogTest, RotationBySizeKeepsFourGenerations) {
    vkc_put(pkey("max_log_size"), "2000");
    // Each message is 50 characters before its prefix, so 200 of them exceed 10000 bytes. That is
    // more than the current log and four older ones can hold at 2000 bytes each, so a fifth
    // generation would appear if old ones were not dropped.
    for (int i = 0; i < 200; i++) emsg("line number %04d with some padding to fill the log", i);
    close_log();
    for (int g = 1; g <= 4; g++) {
        struct stat st;
        EXPECT_EQ(stat((root + "/keskel" + std::to_string(g) + ".log").c_str(), &st), 0) << g;
    }
    struct stat st;
    EXPECT_NE(stat((root + "/keskel5.log").c_str(), &st), 0) << "no fifth generation";
    EXPECT_NE(slurp(root + "/keskel.log").find("line number 0199"), std::string::npos);
    EXPECT_LE(slurp(root + "/keskel.log").size(), 2000u);
}

TEST_F(LogTest, DeletedLogComesBackAndStatsNamesFollowTheDay) {
    emsg("first");
    // An unlinked file can still be written through an open descriptor, so without check_logfile
    // the next message could go to a file that no longer has a name.
    ASSERT_EQ(unlink((root + "/keskel.log").c_str()), 0);
    EXPECT_EQ(check_logfile(), 1);
    emsg("second");
    EXPECT_NE(log().find("second"), std::string::npos);
    vkc_put(pkey("stats_path"), root.c_str());
    struct tm tm {};
    // tm_year counts from 1900 and tm_mon from 0, so this is 5 December 2026. Noon and tm_isdst =
    // -1 keep a daylight-saving hour from moving the result to another day, whatever the local
    // zone.
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 5;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    EXPECT_EQ(stats_file_name(static_cast<long>(mktime(&tm))), root + "/keskelDec05.stats");
}
