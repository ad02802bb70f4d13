// pop3_log - the POP3 server's log file, log copies and session statistics
//
// pop3_log_install puts the log writer behind the library's message hooks, so
// every emsg/imsg/dmsg/filemsg of the server and the store lands in
// "keskel.log" in log_path, prefixed "[chan] Error: " (Info, Debug) and the
// 12-character date, rotated by size into keskel1..4.log and at every start.
// Lines are also printed on standard output and copied to the manager
// channels that asked for them (logging_on).  log_stats writes one line per
// finished session into the day file "keskel<Mon><DD>.stats" in stats_path.
#pragma once

#include <string>

struct pop3chan;

namespace keskel {

void pop3_log_install();
void setchan(int chan);
int getchan();
// log_data - kind 1: "true" or "some"; 2: "some"; 3: "true" in log_data
int log_data(int kind);
int logging(int chan);
void logging_on(int chan);
void logging_off(int chan);
void inilog();
void close_log();
// check_logfile - 1 when the log file had been removed and was opened anew
int check_logfile();
void rotate_logs();
// log_path_name - path of the current log file
std::string log_path_name();
void log_stats(int chan);
void close_stats();
void flush_stats();
void get_stats(int* msgs, int* kbytes);
// stats_file_name - the day file for time t
std::string stats_file_name(long t);
// printable - text from a client made safe for one log line (control bytes as '?')
std::string printable(const std::string& text);
// log_set_stdout - 0 stops printing lines on standard output
void log_set_stdout(int on);

}  // namespace keskel
