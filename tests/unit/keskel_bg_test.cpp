// Tests of the scheduled-command patterns and their list.
#include <gtest/gtest.h>

#include <ctime>

#include "common/libhooks.h"
#include "keskel/pop3_bg.h"
#include "keskel/pop3_keys.h"
#include "vk_conf/vk_conf.h"

using namespace keskel;

TEST(TimeMatch, PatternTable) {
    struct Case {
        int value;
        const char* pattern;
        int want;
    };
    const Case cases[] = {
        {3, "*", 1},     {5, "5", 1},      {6, "5", 0},    {15, "1?", 1},  {5, "1?", 0},
        {30, "0,30", 1}, {0, "0,30", 1},   {15, "0,30", 0}, {23, "22-2", 1}, {1, "22-2", 1},
        {12, "22-2", 0}, {8, "7-9", 1},    {10, "7-9", 0},  {5, "5-5", 1},  {6, "5-5", 0},
        {10, "*/5", 0},  {0, "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(time_match(c.value, c.pattern), c.want) << c.value << " " << c.pattern;
}

TEST(Regular, ListSkipsIllegalValuesAndMatchesLocalTime) {
    vkc_clear();
    int k = pkey("regular");
    ASSERT_GE(k, 0);
    vkc_putn(k, "0 3 shutdown");
    vkc_putn(k, "5 4");
    vkc_putn(k, "*/5 * status");
    regular_init();
    EXPECT_EQ(regular_count(), 2) << "the two-word value is refused, the next one still loads";
    struct tm tm {};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 21;
    tm.tm_hour = 3;
    // Lets mktime work out daylight saving, so the faked clock really reads 03:00 local time. The
    // patterns are given as minute, then hour.
    tm.tm_isdst = -1;
    lib_clock_fake(true, mktime(&tm));
    EXPECT_EQ(conf_isat("0", "3"), 1);
    EXPECT_EQ(conf_isat("1", "3"), 0);
    lib_clock_fake(false);
    regular_free();
    vkc_clear();
}
