// store_log - the POP side's message and log-level hooks
//
// The store library, the POP3 server, its slave and the POP tools report
// through emsg/imsg/dmsg (error, information, debug) and filemsg (error with
// the system's text for errno).  These are thin layers over the common
// library's hooks (common/libhooks.h): a program installs its log writer there
// with lib_set_msg_hooks and every line of the store reaches it.  The level
// kept here gates information (level 1 and up) and debug lines (level 2).
#pragma once

// Log levels, by number.
inline constexpr int LOG_ERROR = 0;
inline constexpr int LOG_INFO = 1;
inline constexpr int LOG_DEBUG = 2;

void emsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void imsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// filemsg - error line followed by " - " and the text of errno
void filemsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

int get_loglvl();
// set_loglvl - a negative level is ignored
void set_loglvl(int level);
// get_loglvl_name - "error", "info" or "debug"; "info" out of range
const char* get_loglvl_name(int level);
// get_loglvl_id - level of "error", "info" or "debug" (exact), -1 for other names
int get_loglvl_id(const char* name);
void set_log_flush(int flag);
int log_flush();

// The same hooks in the form the configuration library takes (one finished text).
void store_vkc_emsg(const char* text);
void store_vkc_imsg(const char* text);
void store_vkc_dmsg(const char* text);
