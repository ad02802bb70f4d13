// calendar - the month and day names and the date texts made of them
//
// One English table for every program: the SMTP server's separator lines,
// headers and archive day names, the watchdog's mail, the store library's
// Received lines and the slave's header dates.  Each text is given a
// broken-down time that the caller had from its own clock; an index outside
// its range is taken modulo the table, so a bad struct tm never reads past
// the table.
#pragma once

#include <ctime>
#include <string>

// day_name - "Sun".."Sat" for a tm_wday
const char* day_name(int wday);
// month_name - "Jan".."Dec" for a tm_mon
const char* month_name(int mon);
// rfc822_date_head - "Sun, 07 Sep 2026 10:11:12 ": a header date up to the
// blank before its zone
std::string rfc822_date_head(const struct tm& tm);
// zone_offset - "+hhmm" or "-hhmm" for a tm_gmtoff (seconds east of UTC)
std::string zone_offset(long gmtoff);
// day_stamp - "2001Sep24": the day as the archive and log names give it
std::string day_stamp(const struct tm& tm);
