// The resolver's memory ring and disk cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "common/libhooks.h"
#include "tolmar/dns/dns_cache.h"
#include "vk_conf/vk_conf.h"

using namespace tolmar;

namespace {

// Gives each test its own work directory, a clock it moves by hand and empty caches. The caches
// and the configuration are shared by the whole process, so they are emptied both before and after
// a test.
class DnsCache : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dnscache.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        vkc_clear();
        vkc_put(M_WORK, (dir_ + "/").c_str());
        lib_clock_fake(true, 1000000);
        // Empties the memory ring and puts its position back to 0, which the tests that compare
        // positions depend on.
        mxc_age();
        dns_disk_clear();
    }
    void TearDown() override {
        lib_clock_fake(false);
        dns_disk_clear();
        mxc_age();
        vkc_clear();
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }
    std::string path() const { return dir_ + "/dns_disk.dat"; }
    // Returns an empty string when the file does not exist, so a test can also use it to show that
    // nothing was written.
    std::string file() const {
        std::ifstream f(path());
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void write_file(const std::string& text) {
        std::ofstream f(path());
        f << text;
    }
    std::string dir_;
};

}  // namespace

TEST_F(DnsCache, FailureTrustedFromSecondFailureFor100Seconds) {
    mxc_addfail("bad.test.");
    EXPECT_EQ(mxc_find("bad.test."), -1) << "one failure is not trusted";
    lib_clock_advance_ms(10000);
    mxc_addfail("bad.test.");
    int i = mxc_find("bad.test.");
    ASSERT_GE(i, 0);
    EXPECT_EQ(mxc_result(i), "");
    EXPECT_EQ(mxc_nfail(i), 2);
    // The first failure was at 0 s and the second at 10 s. At 100 s the entry still counts, at 101
    // s it does not, so the second failure did not extend the window.
    lib_clock_advance_ms(90000);  // 100 s after the first failure
    EXPECT_GE(mxc_find("bad.test."), 0);
    lib_clock_advance_ms(1000);
    EXPECT_EQ(mxc_find("bad.test."), -1);
    mxc_addfail("bad.test.");
    EXPECT_EQ(mxc_find("bad.test."), -1) << "the window counts from the first failure";
    // mxc_find_raw finds the entry whether or not it is trusted, which shows that the third
    // failure was counted although mxc_find hides it.
    EXPECT_EQ(mxc_nfail(mxc_find_raw("bad.test.")), 3);
}

TEST_F(DnsCache, GoodResultSurvivesFailuresAndAge) {
    mxc_addok("good.test.", "127.0.0.3 ");
    mxc_addfail("good.test.");
    mxc_addfail("good.test.");
    lib_clock_advance_ms(30LL * 86400 * 1000);
    int i = mxc_find("good.test.");
    ASSERT_GE(i, 0);
    EXPECT_EQ(mxc_result(i), "127.0.0.3 ");
    EXPECT_EQ(mxc_find("GOOD.test."), -1) << "names match exactly";
    // a success replaces a failure entry in place
    mxc_addfail("x.test.");
    int f = mxc_find_raw("x.test.");
    // Returning the same index means the success used no new place in the ring, so no other entry
    // was pushed out for it.
    EXPECT_EQ(mxc_addok("x.test.", "127.0.0.9 "), f);
    EXPECT_EQ(mxc_nfail(f), 0);
    mxc_age();
    EXPECT_EQ(mxc_find("good.test."), -1);
    EXPECT_EQ(mxc_position(), 0);
}

TEST_F(DnsCache, FailureKindDecidesTheCachedAnswer) {
    mxc_addfail("gone.test.", true);
    mxc_addfail("gone.test.", true);
    // Each name needs two failures first: after one, mxc_find returns -1 and there would be no
    // entry to ask about.
    EXPECT_TRUE(mxc_notexist(mxc_find("gone.test.")));
    mxc_addfail("flaky.test.", true);
    mxc_addfail("flaky.test.", false);
    EXPECT_FALSE(mxc_notexist(mxc_find("flaky.test."))) << "a time-out among the failures makes it temporary";
}

TEST_F(DnsCache, RingReusesTheOldestEntry) {
    for (int k = 0; k < MXC_SIZE; k++) mxc_add("n" + std::to_string(k) + ".test.", "127.0.0.1 ");
    // Filling the last place wraps the position to 0 but removes nothing yet. The next add is what
    // overwrites n0.
    EXPECT_EQ(mxc_position(), 0);
    EXPECT_GE(mxc_find("n0.test."), 0);
    EXPECT_EQ(mxc_add("new.test.", "127.0.0.2 "), 0);
    EXPECT_EQ(mxc_find("n0.test."), -1);
    EXPECT_GE(mxc_find("n1.test."), 0);
}

TEST_F(DnsCache, DiskAddAppendsAndLooksUp) {
    EXPECT_EQ(dns_disk_add("example.test.", "127.0.0.3 127.0.0.4 ", 1), 1);
    EXPECT_EQ(file(), "example.test.|127.0.0.3 127.0.0.4 \n");
    EXPECT_EQ(dns_disk_add("example.test.", "127.0.0.3 127.0.0.4 ", 1), 1);
    EXPECT_EQ(file(), "example.test.|127.0.0.3 127.0.0.4 \n") << "same result writes nothing";
    std::string out;
    EXPECT_EQ(dns_disk_lookup("example.test.", out), 1);
    EXPECT_EQ(out, "127.0.0.3 127.0.0.4 ");
    EXPECT_EQ(dns_disk_lookup("other.test.", out), 0);
}

TEST_F(DnsCache, DiskRefusesBadNamesAndResults) {
    struct {
        // A name must have 2 to 100 characters. '|' and line breaks are refused because they
        // separate the fields and records of the file.
        std::string name, result;
    } bad[] = {
        {"a", "127.0.0.1 "},                                // shorter than 2
        {std::string(100, 'a') + ".", "127.0.0.1 "},        // 101 characters
        {"evil.test.|x", "127.0.0.1 "},                     // '|' would start a field
        {"evil.test.\nforged.test.", "127.0.0.1 "},         // a line break would add a line
        {"ok.test.", "127.0.0.1\nforged.test.|10.0.0.1 "},  // so would one in the result
        {"ok.test.", std::string(3997, '1')},                // result too long
    };
    for (auto& c : bad) EXPECT_EQ(dns_disk_add(c.name, c.result, 1), 0) << c.name;
    EXPECT_EQ(dns_disk_count(), 0);
    EXPECT_EQ(file(), "");
    EXPECT_EQ(dns_disk_add(std::string(99, 'a') + ".", "127.0.0.1 ", 0), 1) << "100 characters is fine";
}

TEST_F(DnsCache, DiskListDropsItsTailBeyond1001) {
    // The loop includes DCACHE_MAX itself, so it adds one entry more than that value.
    for (int k = 0; k <= DCACHE_MAX; k++) dns_disk_add("h" + std::to_string(k) + ".test.", "127.0.0.1 ", 0);
    EXPECT_EQ(dns_disk_count(), 1001);
    std::string out;
    EXPECT_EQ(dns_disk_lookup("h0.test.", out), 1);
    dns_disk_add("newest.test.", "127.0.0.2 ", 0);
    EXPECT_EQ(dns_disk_count(), 1001);
    // The successful lookup of h0 just before did not save it: looking a name up does not move it
    // away from the tail.
    EXPECT_EQ(dns_disk_lookup("h0.test.", out), 0) << "the oldest (tail) entry went";
    EXPECT_EQ(dns_disk_lookup("newest.test.", out), 1);
}

TEST_F(DnsCache, InitLoadsReplacesAndRewrites) {
    // Mixes valid records with a carriage return, a line without '|', a repeated name and a third
    // field. The bad line is dropped, the carriage return and the extra field are cut off, and the
    // repeated name takes the later result.
    write_file("first.test.|127.0.0.1 \nsecond.test.|127.0.0.2 \r\nbroken line\n"
               "first.test.|127.0.0.9 \nthird.test.|127.0.0.7 |extra\n");
    EXPECT_EQ(dns_disk_init(), 1);
    EXPECT_EQ(dns_disk_count(), 3);
    std::string out;
    ASSERT_EQ(dns_disk_lookup("first.test.", out), 1);
    // The repeated name gets its new result but keeps its old place, which is why first.test is
    // still last in the rewritten file.
    EXPECT_EQ(out, "127.0.0.9 ");
    // duplicates go, the newest name loaded comes first
    EXPECT_EQ(file(), "third.test.|127.0.0.7 \nsecond.test.|127.0.0.2 \nfirst.test.|127.0.0.9 \n");
}

TEST_F(DnsCache, InitSkipsTheTailOfOverlongLines) {
    // the tail of a long line must not be read as a record of its own
    write_file(std::string(5000, 'a') + "forged.test.|10.6.6.6 \nreal.test.|127.0.0.1 \n");
    EXPECT_EQ(dns_disk_init(), 1);
    std::string out;
    EXPECT_EQ(dns_disk_lookup("forged.test.", out), 0);
    // Reading picks up again at the next line break, so one overlong line costs only itself.
    EXPECT_EQ(dns_disk_lookup("real.test.", out), 1);
}

TEST_F(DnsCache, InitWithoutFileLeavesCacheEmpty) {
    // A missing file gives 0 and an empty cache that can be used at once.
    EXPECT_EQ(dns_disk_init(), 0);
    EXPECT_EQ(dns_disk_count(), 0);
    EXPECT_EQ(dns_disk_add("a.test.", "127.0.0.1 ", 1), 1) << "the next success creates the file";
    EXPECT_EQ(file(), "a.test.|127.0.0.1 \n");
}
