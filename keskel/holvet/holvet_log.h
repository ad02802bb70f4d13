// holvet_log - process state, file locations and the log of holvet
//
// The log "holvet.log" and the user file "users.dat" live in the "-path"
// directory when one was given; otherwise the log goes to the directory of
// tolmar_path in /etc/varnok.conf and the user file to the directory of the
// "config" line of /etc/pellor.conf, each falling back to the current
// directory.  Both configuration files are read with this program's own small
// reader.  Without debug logging the log holds only its latest line; every
// reply that begins with "-" is logged regardless.  The log is opened without
// following a symbolic link.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace holvet {

extern const char* const kVersion;  // "version 1.0c"

// The process state shared by the modules.
struct State {
    bool isdebug = false;        // debug logging on
    bool isend = false;          // stop after the current request
    std::string arg_path;        // the "-path" directory, empty when none
    int pid = 0;                 // written in every log line
    std::string varnok_dir;      // tolmar_path from the varnok configuration
    std::string pellor_dir;      // config from the pellor configuration
    std::string varnok_conf = "/etc/varnok.conf";  // file_varnok
    std::string pellor_conf = "/etc/pellor.conf";  // file_pellor
    FILE* out = stdout;          // where replies go
    time_t (*clock)() = nullptr; // the time source; null reads the system clock
    int open_tries = 22;         // attempts to open the user file
    unsigned retry_sleep = 1;    // seconds between those attempts
};

State& st();
time_t now();

// conf_word - the second word of the last line of file whose first word,
// lower-cased, is key; empty when none
std::string conf_word(const std::string& file, const std::string& key);
// file_config - path of the program's own file name (the log)
std::string file_config(const std::string& name);
// file_config_pellor - path of the user file name
std::string file_config_pellor(const std::string& name);

// log_file - one line "pid date text" into holvet.log
void log_file(const std::string& s);
// logprintf - a reply to the requester, logged when debugging or an error
void logprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// dmsg - a debug message, logged only when debugging
void dmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace holvet
