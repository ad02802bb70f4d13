// minion - the watch files and the watch loop of the watchdog
//
// crunchfile reads one "*.wat" file of mirrek_path into a service record
// (starting the service unless it already answers on its port); minion_watch
// then checks each record at its interval through the service's pid file,
// copies a dead service's log aside, restarts it up to its limit through the
// shell and mails its administrator; minion_scrub asks every running service
// to stop through its exit file.  The admin port finds services by name
// through minion_findpid and minion_spawnpid.  All waits go through the
// library's clock, so tests move time instead of sleeping.
#pragma once

#include <string>
#include <vector>

namespace mirrek {

struct Mlist {
    int mespawn = -1;   // pid as last read; -1 when none is on record
    int time = 60;      // check interval (s)
    long last = 0;      // time of the last check
    int rest = 5;       // restart limit
    int cdie = 0;       // deaths since the last reset
    int ignore = 0;     // 1 while set aside
    int disable = 0;    // 1: "disable true"
    std::string dfile;  // start command
    std::string lfile;  // log file
    std::string sysad;  // alert address
    std::string pidf;   // pid file
    std::string watf;   // the watch file's full path
};

// The records in list order (the last watch file read comes first).
std::vector<Mlist>& minion_list();

// What a watch file says (parse_watch); port -1 when it gives none.
struct WatchFile {
    std::string exec, sysad, lfile, pidf;
    int port = -1, time = 60, rest = 5;
    bool disable = false, has_pid = false;
};
WatchFile parse_watch(const std::string& text);
// default_pidf - the last path component of exec up to its first "."
std::string default_pidf(const std::string& exec);
// service_name - the last path component of a pid file up to its first "."
std::string service_name(const std::string& pidf);
// exit_name - the pid file cut at ".pid" with ".exit" appended
std::string exit_name(const std::string& pidf);
// death_suffix - "st", "nd", "rd" or "th" by the last digit of n
const char* death_suffix(int n);

// safe_watch_path - 1 when path (and its directory) is owned by root or us
// and writable by no one else; else 0 with errno set
int safe_watch_path(const std::string& path);

// minion_getpid - the number on a pid file's first line; -1 when missing,
// 0 when not a number
int minion_getpid(const std::string& path);
// minion_isalive - 1 when a process with this id exists (never for pid <= 0)
int minion_isalive(int pid);
// minion_spawn - run cmd through the shell and wait: -2 success, -1 failure
int minion_spawn(const std::string& cmd);
void minion_copylog(const std::string& path, int n);
void minion_kill(const Mlist& m);
int crunchfile(const std::string& name, int dontstart);
// minion_add - put a record for one service at the head of the list; a pid
// from -8 to 0 is kept as -1, and a passive record starts set aside
Mlist& minion_add(int time, int rest, const std::string& cmd, const std::string& logfile, const std::string& sysad,
                  const std::string& pidf, int pid, const std::string& name, int disable, int passive);
void minion_check(Mlist& m, long now);
// minion_pass - one pass over the records (steps of one watch-loop round
// without the port service and exit check)
void minion_pass();
void minion_watch();
int minion_findpid(std::string& name, int kill);
int minion_spawnpid(const std::string& name);
void minion_scrub();
// exit_check - 1 when mirrek.exit was found (and the exit flag set)
int exit_check();
void putpid();

// The watchdog's hooks: the port service between passes, the alert mail and
// the start probe (tests replace them).
using SleepHook = void (*)(int seconds);
using AlertHook = void (*)(const std::string& who, const std::string& when, const std::string& process, int last);
using ProbeHook = std::string (*)(int port);
void minion_set_hooks(SleepHook sleep, AlertHook alert, ProbeHook probe);

extern volatile int g_exit_flag;

}  // namespace mirrek
