// pop3_bg - the POP3 server's background work and scheduled commands
//
// tcp_background runs after every pass of the loop: the configuration reread
// asked for by a signal or a refused address, the once-a-second checks (exit
// file, authentication cache, idle dot locks) and, every 20th pass and at
// least 60 s apart, the minute step (log file check, scheduled commands,
// bulletins, recent-login list, status line, user index save, daily cache
// clear).  The scheduled commands of the key "regular" are
// "<minutes> <hours> <command>" with comma lists of numbers, ranges and
// wildcards matched against the local time.
#pragma once

#include <string>

namespace keskel {

void tcp_background();
void wreload(int flag);
// request_reload - reread the configuration file at the next background step
void request_reload();
// bg_reread_config - read the configuration file path; when that fails the
// last good text is read back in.  1 ok, 0 failed
int bg_reread_config(const char* path);
// bg_remember_config - keep the configuration text just read, for a failed reread
void bg_remember_config();
void regular_init();
void regular_free();
void regular_execute();
// regular_count - scheduled commands loaded
int regular_count();
int conf_isat(const char* minutes, const char* hours);
int time_match(int value, const char* pattern);
// bg_reset - timers back to their start values (tests)
void bg_reset();
// bg_set_signal_hook - run at the start of every background step
void bg_set_signal_hook(void (*fn)());
// bg_set_manager_hook - runs a scheduled manager command in trusted mode
void bg_set_manager_hook(void (*fn)(int chan, const char* line));
// bg_set_status_hook - writes the status report (chan -1: to the log) at
// every log_status interval
void bg_set_status_hook(void (*fn)(int chan));
// bg_set_combined_hook - finishes a reload once the configuration was
// flattened (r: 1 done, -1 failed)
void bg_set_combined_hook(void (*fn)(int r));

}  // namespace keskel
