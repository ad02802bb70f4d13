// proc - the SMTP server's process-wide flags and its fatal exit
//
// A leaf header: the flags that many modules test (an orderly stop, a forked
// child, the data log, offline and suspend modes, the start time) live here so
// that reading one does not pull in the start-up module.  varnok sets them.
#pragma once

#include <ctime>
#include <string>

namespace tolmar {

// Process-wide state (verbose, debose, noprintf and flushlog live in maillib.h).
extern int realexit;   // 1 orderly stop, 2 forked child, 0 while running (an exit then aborts)
extern int schizo;     // 1 in a forked child
extern int logdata;    // log_data: 2 "true", 1 "some", else 0
extern int logmime;
extern int suspend, offline, rasmode;
extern int gotdns;     // the resolver knows a name server
extern time_t ontime;  // start time
extern int confuid, confgid;

// do_die - close the log and end the process with status 1
[[noreturn]] void do_die();
// What the modules below the start-up module may ask of it: the reload of
// the configuration, its path, the watchdog's exit file and the removal of
// the pid file.  The start-up module fills them when the program starts.
struct proc_hooks {
    void (*reload)(const char* conffile) = nullptr;  // ini_reload: null reads the configuration in use
    const char* (*conf_path)() = nullptr;
    std::string (*exit_file)() = nullptr;
    void (*remove_pid)() = nullptr;  // mirrek_unpacify
};
proc_hooks& proc_hooked();

// vk_print - start-up text for standard output only
void vk_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tolmar
