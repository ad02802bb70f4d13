// lookup_pool - the pool of external authentication processes
//
// The processes run the authent_process command line with pipes on their
// standard input and output.  Requests ("lookup <name>", "check <name>
// <password>", management lines) wait in a first-in first-out queue of 2000
// and are written one at a time to an idle process; each answer line goes to
// the request's callback.  A process answers its requests in order, so while
// a process still owes answers to requests that timed out, the next line it
// sends belongs to the oldest of those and is dropped; only then is a line
// the current answer, and a "+" answer must name exactly the user asked
// about.  A request pending longer than authent_timeout is answered by the
// pool ("-DEAD XXX AUTHENT PROCESS TIMEOUT"), the sixth time-out in a row
// ends the process, and a process that dies is answered for at once
// ("-DEAD XXX AUTHENT PROCESS DIED") and started again on demand.  An answer
// for a connection that has ended meanwhile is dropped.  Positive answers are
// cached for an hour under a keyed digest of the request line, so no password
// stays in memory; no log line shows a password.
//
// The public entry points are declared in lookup.h; this header adds the
// start of the pool and what tests need: the process operations (by default
// the robot module's) and a view of the slots and the queue.
#pragma once

#include <cstddef>
#include <string>

namespace tolmar {

constexpr int LOOKUP_MAXSPAWN = 99;    // processes at most
constexpr int LOOKUP_MAXQUE = 2000;    // queued requests at most
constexpr size_t LOOKUP_MAXREQ = 100;  // request text, characters
constexpr int LOOKUP_MAXCACHE = 1000;  // reply cache slots at most

// How the pool starts, reads and ends its processes.
struct lookup_ops {
    unsigned (*spawn)(const std::string& cmd, int& writeh, int& readh);  // pid, 0 failure
    int (*isready)(int fd);                         // bytes waiting, -1 unknown
    int (*isalive)(unsigned pid);                   // 1 running, 0 ended (reaped)
    int (*kill)(unsigned pid);                      // SIGKILL
    int (*readln)(int fd, char* buf, size_t len);   // bytes of at most one line
    void (*closeh)(int& writeh, int& readh);        // close both, set -1
};
// lookup_set_ops - the operations to use; null restores the default
void lookup_set_ops(const lookup_ops* ops);

// lookup_pool_start - nspawn slots for cmd (at most LOOKUP_MAXSPAWN), each
// started once; the number of processes that started
int lookup_pool_start(const std::string& cmd, int nspawn);
// lookup_pool_reset - forget every slot, request and cached answer (no
// process is signalled; for tests and a new start)
void lookup_pool_reset();

int lookup_nspawn();              // slots in use
int lookup_queued();              // requests waiting
unsigned lookup_slot_pid(int i);  // process of slot i, 0 none
int lookup_slot_busy(int i);      // 1 while slot i has a request written
int lookup_slot_stale(int i);     // answers slot i still owes to older requests
int lookup_cache_count();         // reply cache slots filled
// lookup_request_shown - a request as logs may show it: a "check" line
// stops behind the user, a management line shows its verb only
std::string lookup_request_shown(const std::string& request);

}  // namespace tolmar
