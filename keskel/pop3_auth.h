// pop3_auth - the pool of external authentication processes
//
// With authent_method "external" PASS (and APOP) queue the session here; one
// check per loop turn goes to an idle process (holvet or any program that
// speaks its line protocol) as "check <user> <password> <ip>[ <stamp>]", and
// answers are collected without waiting: "+OK <user> <drop> <uid> [attrs]",
// "-DEAD <why>" (a broken process) or any other refusal.  An answer is
// applied only to the connection it was asked for while that connection
// still waits in T_INAUTH; a check that takes longer than authent_timeout
// seconds is failed and its process replaced.  Good answers of password
// logins are cached by a keyed digest of the password (never the text, never
// for APOP).  achan_lookup is the blocking drop look-up of set_drop_dir
// "block"; achan_extra runs a manager AUTH exchange on a private process.
#pragma once

#include <string>

namespace keskel {

enum { A_INVALID = 0, A_IDLE = 1, A_LOOKUP = 2, A_CHECK = 3, A_EXIT = 4 };
inline constexpr int AUTH_QUEUE_MAX = 1024;
inline constexpr int AUTH_LINE_MAX = 1000;
inline constexpr size_t ACACHE_PASS_MAX = 19;  // longer passwords are never cached

int achan_first();
int achan_init(int nprev);
void acache_init();
int achan_que(int c);
int achan_test();
int achan_spawn();
int achan_poll();
int achan_lookup(std::string& out, const char* user, int* uid);
int achan_extra(int c, const char* text);
void achan_kill(int i);
int achan_exit_all();
int achan_stats(int* max, int* avail);
int acache_check(const char* name, const char* password, std::string& drop, int* uid);
void acache_add(const char* name, const char* password, const std::string& drop, int uid);
// acache_status - hit rate in whole percent, 0 before the first try
int acache_status();
char** allenv();
// achan_set_login_hook - what a good "+OK" answer hands the session to: fn
// sets the drop the authenticator named (or "config"), makes the remaining
// login checks with their answer in r, and is true while the session waits
void achan_set_login_hook(bool (*fn)(int c, const std::string& drop, int* r));
// achan_forget - a channel closed: out of the queue, its pending check orphaned
void achan_forget(int c);
// achan_pid - process id of entry i (0 none; tests)
int achan_pid(int i);
// auth_password_ok - 0 for a password the check line cannot carry (empty,
// white space, control characters)
int auth_password_ok(const std::string& pw);

}  // namespace keskel
