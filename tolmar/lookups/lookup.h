// lookup - user lookup methods, password-file walks and the authentication pool
//
// lookup_init picks the method of authent_method once at start: the internal
// method (every local name is a user), the password files (/etc/passwd or a
// virtual domain's own file, walked by mygetpwnam), or external
// authentication processes (the pool of lookup_pool.h, whose requests are
// queued here and answered through their callbacks).  chandoms keeps the
// domain of each channel's last lookup.  lookup_idle also drives the
// resolver, as the pool does in the normal loop mode: without that call no
// DNS answer (and no block-list answer) ever arrives.
#pragma once

#include <poll.h>

#include <string>
#include <vector>

namespace tolmar {

// LookupFn - receives the answer line of one lookup; may write into it
using LookupFn = void (*)(int c, std::string& answer);

enum : int { LOOKUP_INTERNAL = 1, LOOKUP_PASSWD = 2, LOOKUP_EXTERNAL = 4 };

constexpr int LOOKUP_MAXCHAN = 2000;
// chandoms - per channel, the domain of the lookup in progress (or the last)
extern std::string chandoms[LOOKUP_MAXCHAN];

void lookup_cacheinit();
void lookup_init();   // lookup_xinit, then the "** nspawn is %d" line
// lookup_xinit - choose the method from authent_method; an unusable choice
// is fatal (the server stops); 1
int lookup_xinit();
int lookup_method();  // LOOKUP_INTERNAL, LOOKUP_PASSWD or LOOKUP_EXTERNAL
// user_lookup_que - queue a request for the external processes: 1 queued
// (fn answers later, also with a "-DEAD" text on a time-out or a death), 0
// refused because the queue is full (fn is never called; the caller answers
// at once, as for a dead process)
int user_lookup_que(const std::string& request, LookupFn fn, int c, const std::string& domain);
// user_data_que - pause c and queue a management line; 1 queued, 0 refused
int user_data_que(const std::string& request, LookupFn fn, int c);
// user_data_ret - relay an answer line of a management line to channel c
void user_data_ret(int c, std::string& line);
// lookup_flush - drop every queued request of channel c
void lookup_flush(int c);
// lookup_killall - ask every authentication process to exit, wait a second
// and kill those still there (orderly exits)
void lookup_killall();
// lookup_killall_quiet - kill every authentication process at once, with
// nothing but kill(2): for the crash handler
void lookup_killall_quiet();
void lookup_setfd(std::vector<pollfd>& fds);  // add the read pipes of live processes
void lookup_idle();                           // one pass; also drives the resolver
void lookup_idle_qx();
void lookup_background_qx();
void lookup_cacheclear();

// lookup_passwd - one password entry; mygetpwnam answers a pointer to one
// static record that the next call overwrites (callers copy what they keep)
struct lookup_passwd {
    std::string name;
    std::string passwd;  // never logged
    std::string dir;     // home directory; "" none
    int uid = 0;
    int gid = 0;
    bool own = false;    // from a virtual domain's own file (passwd is the stored form itself)
};

// mygetpwnam - the entry of user2 in the password file of dom2 ("" = the
// primary domain): /etc/passwd, or the domain's own vdomain_passwd file,
// with the virtual domain's prefix applied or removed.  user2 receives the
// entry's name; *preflen (when given) the length of the prefix that the
// name carries for a system account, else 0.  Null when there is no entry.
lookup_passwd* mygetpwnam(std::string& user2, const std::string& dom2, int* preflen = nullptr);
// mygetpwnam - the start-up form: prepares the static record
void mygetpwnam(const char* name);
// lookup_pwreads - how often a password file was read from disk (an
// unchanged file is walked from memory; for tests and checks)
int lookup_pwreads();

// lookup_batch - while one lives, each password file is checked for changes
// once: the lookups one command makes for one recipient (the user, then
// the home of the forward file) see one state of the file for one stat.
// Outside a batch every lookup checks the file.
class lookup_batch {
public:
    lookup_batch();
    ~lookup_batch();
    lookup_batch(const lookup_batch&) = delete;
    lookup_batch& operator=(const lookup_batch&) = delete;
};

}  // namespace tolmar
