// store_auth - password checks of the POP side
//
// "unix_user" logins are checked against the system password database (with
// the shadow entry where the password field is only a placeholder) or, for a
// name carrying a virtual domain's prefix, against that domain's password
// file (lines in the system file's format; every user gets the file's owner
// and group).  Passwords go through crypt(3): a NULL or "*..." answer of crypt
// is a refusal, and accounts with no or an empty password are always
// refused.  Successful checks are cached by user with a salted one-way
// digest of the password, never the password.  "halvane" is the built-in
// account of the halvane_account / halvane_password settings (off while
// either is empty).  User names with white space or control characters are
// refused outright.  Refusals are logged at info level, never with the
// password.
#pragma once

#include <cstdio>
#include <string>

// A password entry, the fields of the system's struct passwd that are used.
struct PwEntry {
    std::string name;
    std::string passwd;
    bool has_passwd = false;  // the entry had a password field
    int uid = -1, gid = -1;
    std::string gecos, dir, shell;
};

// What a "unix_user" check found before crypt(3): the stored form the
// password is to be checked against, and what the answer needs afterwards.
struct AuthPending {
    std::string stored;      // the crypt form of the account
    std::string who;         // the name a refusal line gives
    bool vfile = false;      // from a virtual domain's password file
    std::string home;        // the account's home, uid and gid (for the cache)
    int uid = -1, gid = -1;
};

int checkup(const char* user, const char* passwd);
// auth_user - the "unix_user" check through the cache; 1 accepted (home, uid,
// gid filled when given), 0 refused
int auth_user(const char* user, const char* pass, std::string* home, int* uid, int* gid);
// auth_user_begin - auth_user up to crypt(3), which may run elsewhere: 1
// accepted (from the cache), 0 refused (logged), -1 pass is to be checked
// against pend.stored and the answer given to auth_user_finish
int auth_user_begin(const char* user, const char* pass, std::string* home, int* uid, int* gid,
                    AuthPending& pend);
// auth_user_finish - the result of a check begun by auth_user_begin, given
// crypt's answer: the refusal logged, an acceptance cached
int auth_user_finish(const char* user, const char* pass, const AuthPending& pend, int crypt_ok);
// auth_user_find - the account lookup of auth_user_real: 0 refused (logged),
// -1 pend.stored is to be checked (auth_user_checked gives the result)
int auth_user_find(const char* user, std::string* home, int* uid, int* gid, AuthPending& pend);
int auth_path_find(const char* user, const char* pwfile, int* uid, int* gid, AuthPending& pend);
int auth_user_checked(const AuthPending& pend, int crypt_ok);
int auth_user_real(const char* user, const char* pass, std::string* home, int* uid, int* gid);
int auth_user_apop(const char* user, const char* pass, std::string* home, int* uid, int* gid);
int auth_lookup(const char* xuser, const char* pass);
// vgetpwnam - the entry of a user (domain file or system); null when none.
// The entry is overwritten by the next lookup.
const PwEntry* vgetpwnam(const char* user);
const PwEntry* auth_user_info(const char* user, const char* pwfile);
int auth_user_path(const char* user, const char* pass, const char* pwfile, int* uid, int* gid);
// myfgetpwent - the next complete entry of a per-domain password file
const PwEntry* myfgetpwent(FILE* f);

int auth_user_cache(const char* user, const char* pass, std::string* home, int* uid, int* gid);
int auth_user_cache_add(const char* user, const char* pass, const char* home, int uid, int gid);
void auth_user_cache_free();
void pcache_free(int h);
int pcache_hash(const char* s);
int pcache_count();
// store_crypt_ok - 1 when crypt(3) of pass under the stored hash gives it back
int store_crypt_ok(const char* pass, const char* stored);
