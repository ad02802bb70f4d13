// pop3_paths - where a user's drop and bins are, and who is logged in
//
// set_drop_dir fills a session's drop_dir once: how is "config" (or empty)
// for the configured drop path, "block" to ask the external authenticator
// first and wait for it, anything else the path itself.  The bin directory
// comes from bin_path (else drop_path), a "~" there meaning the user's home.
#pragma once

#include <string>

struct pop3chan;

namespace keskel {

void set_drop_dir(pop3chan* p, const char* how);
void set_old_drop_dir(std::string& out, const char* how, const char* user, const char* home);
void do_hash(pop3chan* p);
void add_hash_old(std::string& dir, const char* user);
void set_user_bindir(pop3chan* p);
// set_login_bindir - set_user_bindir, then the hashed directories and the
// encoded name as a login (and a burst in the server for an expiry) uses them
void set_login_bindir(pop3chan* p);
int get_user_homedir(const char* user, const char* pass, std::string* home);
// dupl_user - another session (past USER) of c's user: its channel + 1, or 0
int dupl_user(int c);
// cur_user - a session of name: its channel + 1, or 0
int cur_user(const char* name);
// paths_hooks_install - give the store the bin-directory hook (set_user_bindir)
void paths_hooks_install();

}  // namespace keskel
