// tanvik_date - the value of a "Date:" header as a time
//
// parsedate reads "[weekday,] day month year clock [zone [zone]]" as mail
// headers write it: three-letter English month names, two- and four-digit
// years, clocks "hh:mm[:ss]", "hhmm" or "hmm", zones as names (a table of 48
// plus the military letters) or numeric offsets.  Anything it cannot read
// gives 0, which the expiry takes as "too young".
#pragma once

#include <ctime>

namespace tanvik {

// parsedate - seconds since 1970-01-01 00:00 UTC of a header value; 0 unreadable
time_t parsedate(const char* rec);
// get_hour - a clock or offset token; 1 read, 0 not
int get_hour(const char* rec, int* hour, int* min, int* sec);
// get_zone - seconds west of UTC of one zone token; 0 unknown, or more than
// 27 hours from UTC
int get_zone(const char* rec);
// tzone_find - seconds west of UTC of a zone name; 0 unknown
int tzone_find(const char* s);
// month_find - 0..11 of "jan".."dec", -1 otherwise
int month_find(const char* s);

}  // namespace tanvik
