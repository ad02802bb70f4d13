// Tests of the performance counters and their dump file.
#include "tolmar/util/stats.h"

#include "tests/unit/tolmar_lib_fixture.h"

using namespace tolmar;
using tolmar_test::file_exists;
using tolmar_test::read_file;
using tolmar_test::SupportTest;

namespace {

// Feeds events to the performance counters under a fake clock and checks the counters, the text of
// the dump and the moments at which a dump is due. The message totals do not come from the
// counters but through a hook, which this function serves with fixed figures. The fixture sets
// clock, counters and hook in that order, so the last-dump time that stats_init stores is already
// the fake one.
void totals(stats_totals& t) {
    t.totrcv = 7;
    t.totdlv = 5;
    t.totsend = 2;
    t.tottrash = 1;
    t.totque = 3;
    // 10245 bytes are reported as 10 kb: the division drops the odd 5 bytes.
    t.totread = 10 * 1024 + 5;
    t.totwrite = 2048;
    // Counted back from the clock at the time of the call, so the uptime reads 2 days, 03 hours,
    // 04 minutes however far a test has moved the clock; the 5 seconds are not shown.
    t.ontime = lib_timesec() - (2 * 86400 + 3 * 3600 + 4 * 60 + 5);
}

class TolmarStats : public tolmar_test::UtcTest {
protected:
    void SetUp() override {
        UtcTest::SetUp();
        struct tm tm = {};
        tm.tm_year = 2021 - 1900;
        // Months count from 0, so 5 is June. The fixed day decides the dump's name, vk0406.dmp,
        // with the day before the month.
        tm.tm_mon = 5;
        tm.tm_mday = 4;
        tm.tm_hour = 10;
        lib_clock_fake(true, timegm(&tm));
        stats_init();
        stats_set_totals_hook(totals);
    }
    void TearDown() override {
        stats_set_totals_hook(nullptr);
        UtcTest::TearDown();
    }
    std::string dump() { return read_file(dir + "vk0406.dmp"); }
    // Counts the reports in the day's file by their heading. A missing file reads as empty text
    // and gives 0.
    int headers() {
        std::string d = dump();
        int n = 0;
        for (size_t p = d.find("Stats dump at"); p != std::string::npos; p = d.find("Stats dump at", p + 1)) ++n;
        return n;
    }
};

}  // namespace

TEST(TolmarStatsPlain, DurationBuckets) {
    // Buckets end just below 5, 15, 30, 60, 300 and 600 seconds, so a value equal to a limit
    // belongs to the next one: 4 gives 0 and 5 gives 1. A negative time lands in bucket 0.
    struct { int s; int b; } cases[] = {{0, 0},  {4, 0},   {5, 1},   {14, 1},  {15, 2},  {29, 2},  {30, 3},
                                        {59, 3}, {60, 4},  {299, 4}, {300, 5}, {599, 5}, {600, 6}, {-1, 0}};
    for (const auto& c : cases) EXPECT_EQ(stats_timeblock(c.s), c.b) << c.s;
}

TEST_F(TolmarStats, CountersFollowTheTable) {
    stats_add(2, 0, 0);
    stats_add(2, 3, 0);
    stats_add(6, 1, 0);
    stats_add(4, 0, 0);
    stats_add(4, 5, 0);
    // 30 seconds goes through the same buckets as above and lands in totqtime[3]; the 700 of the
    // type 1 call below lands in qfirst[6].
    stats_add(4, 6, 30);
    stats_add(4, 7, 0);   // unknown kind: nothing
    stats_add(3, 0, 0);   // unknown type: nothing
    stats_add(2, 4, 0);
    stats_add(1, 700, 0);
    // For type 5 the third argument is an amount to add, so one call raises totqwrite by 3.
    stats_add(5, 0, 3);
    stats_add(5, 1, 1);
    const stats_counters& c = stats_get();
    EXPECT_EQ(c.dns[0], 1);
    EXPECT_EQ(c.dns[3], 1);
    EXPECT_EQ(c.auth[1], 1);
    EXPECT_EQ(c.totq, 1);
    EXPECT_EQ(c.totqdone, 1);
    EXPECT_EQ(c.totqtime[3], 1);
    EXPECT_EQ(c.qfirst[6], 1);
    EXPECT_EQ(c.totqwrite, 3);
    EXPECT_EQ(c.totqkill, 1);
    EXPECT_EQ(c.totqnolook + c.totqnodom + c.totqbadenv + c.totqdisco, 0);
}

TEST_F(TolmarStats, DumpReport) {
    conf();
    stats_set_totals_hook(totals);
    stats_add(2, 1, 0);
    stats_add(6, 2, 0);
    stats_add(4, 6, 700);
    stats_add(1, 3, 0);
    stats_init();  // counters back to zero, last dump now
    // Only what follows may be in the report: one DNS success, one failed lookup, one time over
    // 600 seconds, one first wait under 5 and two files written.
    stats_add(2, 2, 0);
    stats_add(4, 1, 0);
    stats_add(4, 6, 700);
    stats_add(1, 3, 0);
    stats_add(5, 0, 2);
    // 3723 seconds move the clock from 10:00:00 to 11:02:03, and the report gives the same span as
    // 01 hours, 02 mins, 03 seconds.
    lib_clock_advance_ms((3600 + 2 * 60 + 3) * 1000L);
    stats_dump();
    EXPECT_EQ(dump(),
              "----------- Stats dump at 04/06 11:02:03 (1622804523 seconds) ----------- for the last 01 hours, 02 "
              "mins, 03 seconds\n"
              "Uptime: 2 days, 03 hours, 04 minutes\n"
              "\n"
              "DNS: 0 lookups, 0 cache hits, 1 successes, 0 fails\n"
              "Auth: 0 lookups, 0 lookup cache hits, 0 AUTH checks, 0 AUTH check cache hits\n"
              "Process times (seconds): 0 < 5, 0 < 15, 0 < 30, 0 < 60, 0 < 300, 0 < 600, 1 >600\n"
              "Processing: 0 total, 1 failed DNS lookup, 0 unresponsive remote server, 0 rejected envelopes, 0 "
              "disconnects, 0 done\n"
              "First-time wait (seconds): 1 < 5, 0 < 15, 0 < 30, 0 < 60, 0 < 300, 0 < 600, 0 >600\n"
              "Q file throughput: 2 written, 0 deleted\n"
              "Messages: Total in 7, local 5, remote 2, failed 1, and 3 qfiles remain. Received 10 kb, Sent 2 kb "
              "of mail\n"
              "\n");
}

TEST_F(TolmarStats, PingIntervals) {
    // The setting is held between 5 and 720 minutes and is 60 when absent, so 1 acts as 5 and 1440
    // as 720.
    struct { const char* setting; int minutes; } cases[] = {
        {"dump_stats 1\n", 5}, {"dump_stats 1440\n", 720}, {"", 60}, {"dump_stats 30\n", 30},
    };
    for (const auto& c : cases) {
        conf(c.setting);
        // The cases share a day and thus a file name, so the previous case's report would
        // otherwise be counted again.
        std::remove((dir + "vk0406.dmp").c_str());
        stats_init();
        // Stops one second short of the interval; the next second makes the dump due, and the
        // third ping finds the interval begun anew.
        lib_clock_advance_ms((c.minutes * 60 - 1) * 1000L);
        stats_ping();
        EXPECT_EQ(headers(), 0) << c.setting;
        lib_clock_advance_ms(1000);
        stats_ping();
        EXPECT_EQ(headers(), 1) << c.setting;
        stats_ping();
        EXPECT_EQ(headers(), 1) << c.setting;
        // go back so the next case starts on the same day
        lib_clock_fake(true, lib_timesec() - c.minutes * 60);
    }
}

TEST_F(TolmarStats, FirstDumpAndUnwritableFile) {
    start_log();
    stats_set_totals_hook(totals);
    // the state of a new process, which never runs stats_init: lastdump 0,
    // so the first ping dumps at once
    const_cast<stats_counters&>(stats_get()).lastdump = 0;
    stats_ping();
    EXPECT_NE(dump().find("----------- (first one since tolmar was started)\n"), std::string::npos) << dump();

    conf("log_path " + dir + "missing/\n");
    // A full default interval has to pass, or the ping would not try to open the file at all.
    lib_clock_advance_ms(3600 * 1000L);
    stats_ping();  // loses this report only
    EXPECT_NE(main_log().find("*** Eeep! Can't open stats dump file: "), std::string::npos);
    EXPECT_FALSE(file_exists(dir + "missing/vk0406.dmp"));
}
