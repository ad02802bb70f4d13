// mrlog - the watchdog's own log and its date texts
//
// log and qlog print a line on standard output and append it, with the
// log_date time stamp, to the log named by mr_log_base() + ".log"; log also
// hands the line to the admin port's monitors (mr_set_monitor_hook).  When
// more than 512 KiB have been written since start or the last rotation, the
// log becomes base + ".old".  rcvd_date is the date of the alert mail.
#pragma once

#include <string>

namespace mirrek {

inline constexpr long LOG_ROTATE = 524288;

// mr_log_base - log_path, else work_path, with "/" and "mirrek" appended
std::string mr_log_base();
// mr_log_reset - forget the bytes counted so far (at every start)
void mr_log_reset();
long mr_log_len();

void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void qlog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

using MonitorHook = void (*)(const std::string& line);
void mr_set_monitor_hook(MonitorHook fn);

// log_date - "DD/MM hh:mm:ss" of the local time
std::string log_date();
// rcvd_date - "Day, DD Mon YYYY hh:mm:ss " and the zone: the timezone
// setting when given, else the local offset as "+hhmm"
std::string rcvd_date();

// printable - text with control bytes shown as "?" (peer text for the log)
std::string printable(const std::string& text);

}  // namespace mirrek
