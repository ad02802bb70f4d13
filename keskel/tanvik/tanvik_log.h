// tanvik_log - the slave's log file "tanvik.log" in log_path
//
// tanvik_log_install puts the writer behind the library's message hooks, so
// the emsg/imsg/dmsg/filemsg lines of the slave, the store and the settings
// reader land here as "Error: ", "Info:  " or "Debug: " lines of at most 199
// characters, each behind a 12-character local-time stamp.  The file rotates
// into tanvik1.log (newest) .. tanvik4.log when max_log_size would be passed.
// Several slaves share the file: before deciding on rotation a writer reopens
// it when the path no longer names the file it has open.
#pragma once

#include <string>

namespace tanvik {

void tanvik_log_install();
// logit - write one finished line; its length, 0 when it could not be written
int logit(const char* output, int len);
// rotate_logs - close and shift the generations; 1 when every rename succeeded
int rotate_logs();
void close_log();
// inilog - rotate an existing log file; 0 when there is none
int inilog();
// log_dir - the directory of the log files (log_path without its trailing "/")
std::string log_dir();
// log_line - the text of one log line for a kind ("Error: " ...) and message
std::string log_line(const char* kind, const char* text);

}  // namespace tanvik
