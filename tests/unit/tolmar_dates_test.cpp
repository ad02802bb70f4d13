// Tests of the date texts, under chosen time zones and a fake clock.
#include "tolmar/util/dates.h"

#include <ctime>

#include "tests/unit/tolmar_lib_fixture.h"

using namespace tolmar;
using tolmar_test::SupportTest;

namespace {

// Sets TZ for one test and puts the old value back.
class TolmarDates : public SupportTest {
protected:
    // Holds a value only when had_tz is true, which keeps an unset TZ apart from one set to an
    // empty text.
    std::string old_tz;
    bool had_tz = false;

    void SetUp() override {
        SupportTest::SetUp();
        const char* tz = getenv("TZ");
        had_tz = tz != nullptr;
        if (tz) old_tz = tz;
    }
    void TearDown() override {
        if (had_tz)
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps its own zone state, so it has to be reloaded once the variable is
        // back.
        tzset();
        SupportTest::TearDown();
    }
    // zone - switch the zone and freeze the clock at a local time
    void at(const char* tz, int year, int mon, int day, int h, int m, int s, long usec = 0) {
        setenv("TZ", tz, 1);
        tzset();
        struct tm tm = {};
        tm.tm_year = year - 1900;
        tm.tm_mon = mon - 1;
        tm.tm_mday = day;
        tm.tm_hour = h;
        tm.tm_min = m;
        tm.tm_sec = s;
        // With -1 mktime decides for itself whether summer time applies. Under EST5EDT June then
        // gives -0400 and January -0500; a fixed 0 would move the June clock by an hour.
        tm.tm_isdst = -1;
        lib_clock_fake(true, mktime(&tm), usec);
    }
};

}  // namespace

TEST_F(TolmarDates, LogStampsAndDayNames) {
    conf();
    at("UTC0", 2021, 6, 4, 9, 5, 7, 42000);
    EXPECT_EQ(log_date(), "04/06 09:05:07");
    EXPECT_EQ(dlog_date(), "0406");
    EXPECT_EQ(lib_millitime(), 42);
    conf("log_milliseconds true\n");
    EXPECT_EQ(log_date(), "04/06 09:05:07.042");

    at("UTC0", 2001, 9, 24, 18, 0, 0);
    EXPECT_EQ(lib_datestring(), "2001Sep24");
    EXPECT_EQ(from_date(), "Mon Sep 24 18:00:00 2001\n");
    // A one-digit day is padded with a space, not a zero, hence the two spaces before the 4.
    at("UTC0", 2001, 9, 4, 1, 2, 3);
    EXPECT_EQ(from_date(), "Tue Sep  4 01:02:03 2001\n");
}

TEST_F(TolmarDates, ReceivedDateZones) {
    conf();
    // POSIX zone texts count hours west of Greenwich as positive, so NZST-12 comes out as +1200
    // and NST3:30 as -0330.
    struct { const char* tz; int mon; const char* want; } zones[] = {
        {"UTC0", 6, "Fri, 04 Jun 2021 09:05:07 +0000"},
        {"NZST-12", 6, "Fri, 04 Jun 2021 09:05:07 +1200"},          // twelve hours east
        {"EST5EDT,M3.2.0,M11.1.0", 6, "Fri, 04 Jun 2021 09:05:07 -0400"},  // summer time west
        {"EST5EDT,M3.2.0,M11.1.0", 1, "Mon, 04 Jan 2021 09:05:07 -0500"},
        {"IST-5:30", 6, "Fri, 04 Jun 2021 09:05:07 +0530"},
        {"NST3:30", 6, "Fri, 04 Jun 2021 09:05:07 -0330"},
    };
    for (const auto& z : zones) {
        at(z.tz, 2021, z.mon, 4, 9, 5, 7);
        EXPECT_EQ(rcvd_date(), z.want) << z.tz;
    }
    // A configured zone name replaces the numeric offset, even though TZ says UTC0 here.
    conf("timezone NZST\n");
    at("UTC0", 2021, 6, 4, 9, 5, 7);
    EXPECT_EQ(rcvd_date(), "Fri, 04 Jun 2021 09:05:07 NZST");
}

TEST(TolmarDatesPlain, PadTwoDigits) {
    // Two digits is a minimum width: 123 is not cut and -3 gets no zero.
    struct { int d; const char* s; } cases[] = {{7, "07"}, {12, "12"}, {-3, "-3"}, {0, "00"}, {123, "123"}};
    for (const auto& c : cases) EXPECT_EQ(pad_2d(c.d), c.s) << c.d;
}
