// dates - the date texts of the SMTP server (see dates.h)
//
// A local time that cannot be had gives the failure texts the log readers
// know, and one warning; the warning's own stamp does not warn again.

#include "tolmar/util/dates.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "common/calendar.h"
#include "common/libhooks.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_LIB
#define VK_LM_BASE 30000

namespace tolmar {
namespace {

int g_warning = 0;  // inside the warning of a failed local time

bool now_local(struct tm& tm) {
    time_t t = lib_timesec();
    return localtime_r(&t, &tm) != nullptr;
}

void warn_once(const char* text) {
    if (g_warning) return;
    g_warning = 1;
    LOG_ERR("%s", text);
    g_warning = 0;
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    if (n < 0) return std::string();
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

// per_second - text worked out again by make from the local time when the
// second has changed since last; false (text left alone) when the local
// time cannot be had
bool per_second(time_t& last, std::string& text, std::string (*make)(const struct tm&)) {
    time_t t = lib_timesec();
    if (t == last) return true;
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return false;
    text = make(tm);
    last = t;
    return true;
}

}  // namespace

int lib_millitime() { return static_cast<int>(lib_msecs() % 1000); }

std::string log_date() {
    // Most log lines of a busy server fall in the same second as the one
    // before: the local time is worked out once per second.
    static time_t last = -1;
    static std::string stamp;
    if (!per_second(last, stamp, [](const struct tm& tm) {
            return fmt("%02d/%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min, tm.tm_sec);
        })) {
        warn_once("*** Warning *** gmtime returned NULL");
        return "Oops! gmtime failed :(";
    }
    bool milli;
    {
        conf_global g;
        milli = vkc_true(M_LOGMILLI) != 0;
    }
    if (milli) return stamp + fmt(".%03d", lib_millitime());
    return stamp;
}

std::string dlog_date() {
    // Asked for every day-log line: worked out once per second, as log_date.
    static time_t last = -1;
    static std::string ddmm;
    if (!per_second(last, ddmm, [](const struct tm& tm) { return fmt("%02d%02d", tm.tm_mday, tm.tm_mon + 1); })) {
        warn_once("*** Warning *** gmtime returned NULL");
        return "0000";
    }
    return ddmm;
}

std::string from_date() {
    struct tm tm;
    if (!now_local(tm)) {
        warn_once("*** Warning *** gmtime returned NULL");
        return "Thu Jan  1 00:00:00 1970\n";
    }
    return fmt("%s %s %2d %02d:%02d:%02d %d\n", day_name(tm.tm_wday), month_name(tm.tm_mon), tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

std::string lib_datestring() {
    struct tm tm;
    if (!now_local(tm)) return "DDMMMYYYY";
    return day_stamp(tm);
}

std::string rcvd_date() {
    time_t t = lib_timesec();
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) {
        warn_once("*** Warning *** localtime returned NULL");
        return "NULL time returned!";
    }
    // Every message asks for it twice or more within a second: the text is
    // formatted again only for another second or another zone offset, the
    // two that make the local time.
    static time_t last = -1;
    static long last_off = 0;
    static std::string out, offset;
    if (t != last || tm.tm_gmtoff != last_off) {
        out = rfc822_date_head(tm);
        offset = zone_offset(tm.tm_gmtoff);  // daylight saving included
        last = t;
        last_off = tm.tm_gmtoff;
    }
    conf_global g;
    const char* zone = vkc_get(M_TIMEZONE);
    return out + (zone && *zone ? zone : offset.c_str());
}

std::string pad_2d(int d) {
    std::string s = std::to_string(d);
    if (s.size() == 1) s.insert(0, "0");
    return s;
}

}  // namespace tolmar
