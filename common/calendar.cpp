// calendar - month and day names (see calendar.h)
#include "common/calendar.h"

#include <cstdio>

namespace {

// Builds English date texts from broken-down times and zone offsets, taking names from two tables
// through an index wrapped into range.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// % keeps the sign of i, so n is added before the second %: -1 with n = 7 gives 6, "Sat".
int wrap(int i, int n) { return (i % n + n) % n; }

}  // namespace

const char* day_name(int wday) { return kDays[wrap(wday, 7)]; }

const char* month_name(int mon) { return kMonths[wrap(mon, 12)]; }

std::string rfc822_date_head(const struct tm& tm) {
    char buf[128];
    snprintf(buf, sizeof buf, "%s, %02d %s %d %02d:%02d:%02d ", day_name(tm.tm_wday), tm.tm_mday,
             month_name(tm.tm_mon), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string zone_offset(long gmtoff) {
    char sign = gmtoff < 0 ? '-' : '+';
    // The sign is taken off first so that neither part prints a minus: -12600 gives 210 minutes,
    // "-0330".
    long minutes = (gmtoff < 0 ? -gmtoff : gmtoff) / 60;
    char buf[32];
    snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, minutes / 60, minutes % 60);
    return buf;
}

std::string day_stamp(const struct tm& tm) {
    char buf[32];
    snprintf(buf, sizeof buf, "%04d%s%02d", tm.tm_year + 1900, month_name(tm.tm_mon), tm.tm_mday);
    return buf;
}
