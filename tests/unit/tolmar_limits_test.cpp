// Per-host hourly limits and mail-bomb detection: counting, aging and
// pruning of the host table; pair counting, eviction and decay of the bomb
// table; the dump files with their rotation and the warning mail.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tolmar_lib_fixture.h"
#include "common/libhooks.h"
#include "tolmar/delivery/bomb.h"
#include "tolmar/core/fromip.h"
#include "tolmar/util/lib.h"
#include "tolmar/delivery/qfile.h"

using namespace tolmar;
using tolmar_test::file_exists;
using tolmar_test::read_file;

namespace {

class TolmarLimitsTest : public tolmar_test::SupportTest {
protected:
    void SetUp() override {
        SupportTest::SetUp();
        lib_clock_fake(true, 1700000000);
        fromip_init();
        bomb_cacheclear();
    }
    void TearDown() override {
        fromip_init();
        bomb_cacheclear();
        SupportTest::TearDown();
    }
    std::vector<std::string> files_with(const std::string& part) {
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).find(part) != std::string::npos) out.push_back(e->d_name);
        if (d) closedir(d);
        return out;
    }
};

TEST_F(TolmarLimitsTest, HostOverTheHourlyLimitUntilTheNextAging) {
    start_log("fromip_max 100\nfromip_nolimit *.trusted.test\n");
    fromip_age();  // the first pass sets the limit in force
    EXPECT_EQ(fromip_add("relay.example", "192.0.2.1", 0), 0);  // unknown: only tested, not recorded
    EXPECT_EQ(fromip_records(), 0);
    EXPECT_EQ(fromip_add("relay.example", "192.0.2.1", 60), 0);
    EXPECT_EQ(fromip_add("relay.example", "192.0.2.1", 50), 1);
    EXPECT_EQ(fromip_add("relay.example", "192.0.2.1", 0), 1);  // 110 > 100: refused
    lib_clock_advance_ms(1800 * 1000L);
    fromip_age();  // within the hour: no aging
    EXPECT_EQ(fromip_count("relay.example"), 110);
    lib_clock_advance_ms(1801 * 1000L);
    fromip_age();
    EXPECT_EQ(fromip_count("relay.example"), 10);
    EXPECT_EQ(fromip_add("relay.example", "192.0.2.1", 0), 0);
    lib_clock_advance_ms(3601 * 1000L);
    fromip_age();
    EXPECT_EQ(fromip_count("relay.example"), 0);  // not below 0, and the record stays
    EXPECT_EQ(fromip_add("mx.trusted.test", "192.0.2.2", 500), 0);
    EXPECT_EQ(fromip_count("mx.trusted.test"), -1);  // exempt hosts are never counted
}

TEST_F(TolmarLimitsTest, TheHostAfterTheFiveThousandthPrunesTheTable) {
    start_log();
    for (int i = 0; i < FROMIP_PRUNE_ABOVE; i++) fromip_add(("h" + std::to_string(i)).c_str(), "192.0.2.9", 1);
    EXPECT_EQ(fromip_records(), FROMIP_PRUNE_ABOVE);
    fromip_add("one.more", "192.0.2.9", 1);
    EXPECT_LE(fromip_records(), FROMIP_PRUNE_TO);
    EXPECT_GT(fromip_records(), 3000);  // whole buckets go, only until below 4000
    EXPECT_EQ(fromip_count("one.more"), 1);
}

TEST_F(TolmarLimitsTest, HashesAsGiven) {
    EXPECT_EQ(fromip_hash("ab"), (97 + 98) % 100);
    EXPECT_EQ(fromip_hash("\xff"), 1);  // bytes count as signed values
    EXPECT_EQ(bomb_hash("ab"), (3 * 97 + 98) % 1024);
}

TEST_F(TolmarLimitsTest, PairOverTheLimitIsABombAndDecays) {
    start_log("bomb_max 3\nbomb_dec 50\n");
    for (int i = 0; i < 3; i++) EXPECT_EQ(bomb_cacheadd("to@x.test", "from@y.test"), 1) << i;
    EXPECT_EQ(bomb_cacheadd("to@x.test", "from@y.test"), 0);
    EXPECT_EQ(bomb_cacheadd("other@x.test", "from@y.test"), 1);
    for (int i = 0; i < 10; i++) EXPECT_EQ(bomb_cacheadd("to@x.test", "<>"), 1);
    EXPECT_EQ(bomb_cacheadd("to@x.test", ""), 1);
    EXPECT_EQ(bomb_count("to@x.test", "<>"), -1);  // the null sender is never counted
    // The part after a first ':' is what counts.
    EXPECT_EQ(bomb_cacheadd("rfc822:to@x.test", "smtp:from@y.test"), 0);
    bomb_crunch();
    EXPECT_EQ(bomb_count("to@x.test", "from@y.test"), 0);
    EXPECT_EQ(bomb_cacheadd("to@x.test", "from@y.test"), 1);
}

TEST_F(TolmarLimitsTest, AFullTableEvictsALowCountPair) {
    start_log("bomb_max 100\nbomb_entries 3\n");
    for (int i = 0; i < 20; i++) bomb_cacheadd("a@x.test", "s@y.test");
    for (int i = 0; i < 20; i++) bomb_cacheadd("b@x.test", "s@y.test");
    bomb_cacheadd("c@x.test", "s@y.test");  // count 1: below the bar of 10
    EXPECT_EQ(bomb_records(), 3);
    bomb_cacheadd("d@x.test", "s@y.test");
    EXPECT_EQ(bomb_records(), 3);
    EXPECT_EQ(bomb_count("c@x.test", "s@y.test"), -1);
    EXPECT_EQ(bomb_count("a@x.test", "s@y.test"), 20);
    EXPECT_EQ(bomb_count("d@x.test", "s@y.test"), 1);
    // Every count at or above the bar: the bar rises until one is found.
    for (int i = 0; i < 30; i++) bomb_cacheadd("d@x.test", "s@y.test");
    bomb_cacheadd("e@x.test", "s@y.test");
    EXPECT_EQ(bomb_records(), 3);
    // b and a share the lowest count; b is found first (newer, nearer the head)
    EXPECT_EQ(bomb_count("b@x.test", "s@y.test"), -1);
    EXPECT_EQ(bomb_count("a@x.test", "s@y.test"), 20);
    EXPECT_EQ(bomb_count("d@x.test", "s@y.test"), 31);
}

TEST_F(TolmarLimitsTest, EntriesBelowOneCountAsOne) {
    start_log("bomb_entries 0\n");
    bomb_cacheadd("a@x.test", "s@y.test");
    bomb_cacheadd("b@x.test", "s@y.test");
    EXPECT_EQ(bomb_records(), 1);
    EXPECT_EQ(bomb_count("b@x.test", "s@y.test"), 1);
}

TEST_F(TolmarLimitsTest, DumpsRotateAndOneWarningPerInterval) {
    start_log("bomb_max 2\nsysadmin admin@example.org\nhost_domain example.org\nremind_timeout 3600\n");
    que_next_reset();
    qfile_set_hooks(qfile_hooks());
    std::vector<std::string> bodies = {"first\n", "second\n", "third\n"};
    for (const auto& b : bodies) {
        std::ofstream(dir + "m_3.tmp") << "Subject: t\n\n" << b;
        bomb_hit(3, "s@y.test", "to@x.test");
    }
    EXPECT_EQ(read_file(dir + "bomb001.ded"), "From: s@y.test\nTo: to@x.test\nSubject: t\n\nsecond\n");
    EXPECT_EQ(read_file(dir + "bomb002.ded"), "From: s@y.test\nTo: to@x.test\nSubject: t\n\nthird\n");
    EXPECT_FALSE(file_exists(dir + "bomb003.ded"));
    struct stat st{};
    ASSERT_EQ(stat((dir + "bomb002.ded").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One warning for the three dumps, queued to the administrator with "<>".
    std::vector<std::string> itm = files_with(".itm");
    ASSERT_EQ(itm.size(), 1u);
    std::string text = read_file(dir + itm[0]);
    EXPECT_NE(text.find("To: <admin@example.org>\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: Possible mail bomb\n\n"), std::string::npos);
    EXPECT_NE(text.find("from s@y.test to to@x.test in the last hour has exceeded 2.\n"), std::string::npos);
    EXPECT_NE(text.find("dumped to the file " + dir + "bomb001.ded.\n"), std::string::npos);
    EXPECT_NE(text.find("setting \"bomb_max\" will increase TOLMAR's tolerance.\n"), std::string::npos);
    EXPECT_FALSE(file_exists(file_tmp(QUE_SCRATCH)));
    lib_clock_advance_ms(3601 * 1000L);
    bomb_hit(3, "s@y.test", "to@x.test");
    EXPECT_EQ(files_with(".itm").size(), 2u);
}

TEST_F(TolmarLimitsTest, DumpDirectoryFromBombDir) {
    ASSERT_EQ(mkdir((dir + "bombs").c_str(), 0700), 0);
    start_log("bomb_dir " + dir + "bombs/\nbomb_max 5\n");
    std::ofstream(dir + "m_4.tmp") << "x\n";
    bomb_hit(4, "a@b.test", "c@d.test");  // no sysadmin: no warning, the dump is still kept
    EXPECT_EQ(read_file(dir + "bombs/bomb001.ded"), "From: a@b.test\nTo: c@d.test\nx\n");
    EXPECT_NE(main_log().find("Possible Mail-bomb found, but no sysadmin to contact"), std::string::npos);
}

}  // namespace
