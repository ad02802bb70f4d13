// dates - the five date texts of the SMTP server, all in the host's local time
//
// log_date is the stamp before every log line ("%02d/%02d %02d:%02d:%02d",
// optionally ".%03d"); dlog_date the DDMM of the day files; from_date the
// asctime form of mailbox separator lines; lib_datestring the archive day
// name (2001Sep24); rcvd_date the RFC 822 date of headers and banners.  The
// time comes from the library clock, so tests can move it.
#pragma once

#include <string>

namespace tolmar {

std::string log_date();
std::string dlog_date();
std::string from_date();                    // ends in LF
std::string lib_datestring();
std::string rcvd_date();                    // zone: the timezone setting, else +hhmm/-hhmm
int lib_millitime();                        // 0..999
std::string pad_2d(int d);                  // 7 -> "07", -3 -> "-3"

}  // namespace tolmar
