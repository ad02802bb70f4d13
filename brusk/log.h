// log - the list server's log brusk.log and its rotation into brusk1-4.log
//
// dmsg, imsg and emsg (debug 0, info 1, error 3; nothing writes level 2,
// "warn") format a text and hand it to do_log, which drops lines below the
// current level, stamps the rest with the day and time, rotates the files by
// size (brusk_rotate, at least 60000 bytes) and appends.  Each written line
// also goes to the listener that log_set_listener installed (the admin
// port's svr_log, which copies it to its log connections).  log_install routes
// the common library's message hooks here.  The log path is fixed by the
// first line written and kept for the life of the process.
#pragma once

#include <string>

namespace brusk {

inline constexpr const char* BRUSK_VERSION = "2.9x5";

void dmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void imsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void emsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void do_log(int level, const std::string& text);
// log_install - the common library's error, information and debug hooks
// write to this log
void log_install();

// log_set - "debug", "info" or "warn" (exact) select that level; anything
// else gives info
void log_set(const char* name);
// log_getlvl - the current level's name
const char* log_getlvl();
// log_rotate - brusk.log to brusk1.log ... brusk4.log, the oldest dropped
void log_rotate();
// log_name - log_dir()/brusk.log for 0, log_dir()/brusk<n>.log for 1 to 4
std::string log_name(int n);
// log_time - the 12 characters "dd hh:mm:ss " of the ctime layout
std::string log_time();
// log_set_listener - fn receives every line written (nullptr: none)
void log_set_listener(void (*fn)(const std::string& line));
// log_forget_path - the next line fixes the log path anew
void log_forget_path();

}  // namespace brusk
