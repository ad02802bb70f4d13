// Month and day names and the date texts made of them: each text for a few
// days, zones east, west and off the hour, and indices outside their range.
#include "common/calendar.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Formats times built by hand and compares the results with tables of expected texts. This helper
// takes the full year but a month and weekday counted from 0, so at(2001, 8, 24, 1, 9, 5, 7) is
// Monday 24 September 2001. The weekday is passed in, not worked out, and the fields not set here
// stay zero.
struct tm at(int year, int mon, int mday, int wday, int h, int m, int s) {
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

TEST(Calendar, DateTexts) {
    struct Case { struct tm t; const char* head; const char* stamp; };
    const Case cases[] = {
        {at(2001, 8, 24, 1, 9, 5, 7), "Mon, 24 Sep 2001 09:05:07 ", "2001Sep24"},
        {at(2026, 0, 1, 4, 0, 0, 0), "Thu, 01 Jan 2026 00:00:00 ", "2026Jan01"},
        {at(1999, 11, 31, 5, 23, 59, 60), "Fri, 31 Dec 1999 23:59:60 ", "1999Dec31"},
        {at(2024, 1, 29, 4, 12, 30, 0), "Thu, 29 Feb 2024 12:30:00 ", "2024Feb29"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rfc822_date_head(c.t), c.head);
        EXPECT_EQ(day_stamp(c.t), c.stamp);
    }
}

TEST(Calendar, ZoneOffsets) {
    struct Case { long gmtoff; const char* text; };
    // -12600 s is 3 h 30 min behind, written -0330: the sign stands once in front and the minutes
    // carry none.
    const Case cases[] = {
        {0, "+0000"},      {3600, "+0100"},   {-18000, "-0500"}, {19800, "+0530"},
        {-12600, "-0330"}, {50400, "+1400"},  {-43200, "-1200"}, {20700, "+0545"},
    };
    for (const auto& c : cases) EXPECT_EQ(zone_offset(c.gmtoff), c.text) << c.gmtoff;
}

TEST(Calendar, NamesWrapAroundTheirTables) {
    struct Case { int i; const char* day; const char* month; };
    // -13 wraps upward: -13 + 14 = 1 gives Mon and -13 + 24 = 11 gives Dec, where a plain % would
    // leave a negative index.
    const Case cases[] = {
        {0, "Sun", "Jan"}, {6, "Sat", "Jul"}, {7, "Sun", "Aug"}, {11, "Thu", "Dec"},
        {12, "Fri", "Jan"}, {-1, "Sat", "Dec"}, {-13, "Mon", "Dec"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(day_name(c.i), c.day) << c.i;
        EXPECT_STREQ(month_name(c.i), c.month) << c.i;
    }
}

}  // namespace
