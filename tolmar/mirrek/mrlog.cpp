// mrlog - the watchdog's own log and its date texts
//
// The log file is opened, written and closed for every line, so that an
// administrator may move it at any time; the line counter decides the
// rotation, and starts at 0 whatever the size of an existing log.
#include "mrlog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "common/calendar.h"
#include "common/libhooks.h"
#include "common/logfile.h"
#include "mrconf.h"

namespace mirrek {

namespace {

long g_loglen = 0;
MonitorHook g_monitor = nullptr;

void write_line(bool to_monitors, const char* fmt, va_list ap) {
    std::string text = lib_vformat(fmt, ap);
    if (text.size() > 999) text.resize(999);
    printf("%s\n", text.c_str());
    std::string base = mr_log_base();
    FILE* f = logfile_fopen(base + ".log", logfile_readers::owner);
    if (!f) return;
    std::string line = log_date() + " " + text;
    if (to_monitors && g_monitor) g_monitor(line);
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
    g_loglen += static_cast<long>(line.size()) + 1;
    if (g_loglen > LOG_ROTATE) {
        g_loglen = 0;
        logfile_rotate([&](int k) { return base + (k == 0 ? ".log" : ".old"); }, 1, logfile_clear::each);
    }
}

bool local_now(struct tm& tm) {
    time_t now = lib_timesec();
    return localtime_r(&now, &tm) != nullptr;
}

}  // namespace

std::string mr_log_base() {
    const MrConf& c = mr_conf();
    std::string dir = !c.log_path.empty() ? c.log_path : c.work_path;
    if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) dir += '/';
    return dir + "mirrek";
}

void mr_log_reset() { g_loglen = 0; }
long mr_log_len() { return g_loglen; }
void mr_set_monitor_hook(MonitorHook fn) { g_monitor = fn; }

void log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_line(true, fmt, ap);
    va_end(ap);
}

void qlog(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_line(false, fmt, ap);
    va_end(ap);
}

std::string log_date() {
    struct tm tm;
    if (!local_now(tm)) return "gmtime failed:";
    char buf[64];
    snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    return buf;
}

std::string rcvd_date() {
    struct tm tm;
    if (!local_now(tm)) return "NULL time returned!";
    const MrConf& c = mr_conf();
    return rfc822_date_head(tm) + (c.has_timezone ? c.mr_timezone : zone_offset(tm.tm_gmtoff));
}

std::string printable(const std::string& text) {
    std::string out = text;
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return out;
}

}  // namespace mirrek
