// pop3_login - USER, PASS and the checks that complete a POP3 login
//
// cmd_user takes and checks the login name (length, path tricks, white space
// and control characters, virtual-domain prefix, disabled and valid users);
// cmd_pass applies the too-soon and guessing rules and checks the password by
// authent_method (halvane and nt_user in the server; kerberos/unix_user look
// the account up in the server and run crypt on pass_check_pool; external
// queues the session for the authentication pool, which calls other_checks
// with the answer).  other_checks then loads the user index record, the bin
// directory, free space, the info file, locks the drop and bursts it, or
// hands a large drop to the slave pool.  The
// failed-guess list, the connection counters, the damaged-index check and the
// recent-login record ("access.now", for the SMTP server's relay rule) live
// here too.
#pragma once

#include <string>

struct pop3chan;
class PwPool;

namespace keskel {

void cmd_user(int c, const char* text);
void cmd_pass(int c, const char* text);
int other_checks(int c, int verbose);
// login_wait - what other_checks's answer r asks of a session logging in:
// -1 waits for a slave's burst, -2 for the user lock (the PASS is tried
// again); true when the session waits
bool login_wait(int c, int r);
// The password checks of "unix_user" logins run crypt(3) on a few worker
// threads: the session waits in T_PWCHECK (nothing more is read from it)
// until pass_check_poll, run by the loop once pass_check_fd is readable,
// finishes the PASS with the answer exactly as a check in the loop would.
PwPool& pass_check_pool();
// pass_check_fd - readable when checks have finished; -1 while none is out
int pass_check_fd();
// pass_check_poll - finish the PASS of every session whose check is over (a
// check whose session has closed is dropped); the sessions answered
int pass_check_poll();
void set_drop_dir(pop3chan* p, const char* how);
void set_old_drop_dir(std::string& out, const char* how, const char* user, const char* home);
void do_hash(pop3chan* p);
void add_hash_old(std::string& dir, const char* user);
int concatenate(const char* dest, const char* src);
void set_user_bindir(pop3chan* p);
// set_login_bindir - set_user_bindir, then the hashed directories and the
// encoded name as a login (and a burst in the server for an expiry) uses them
void set_login_bindir(pop3chan* p);
int get_user_homedir(const char* user, const char* pass, std::string* home);
int dupl_user(int c);
int cur_user(const char* name);
int pass_fail_recent(const char* ip, const char* user);
void pass_fail_add(const char* ip, const char* user);
// pass_fail_clear - empty the failed-guess list (tests)
void pass_fail_clear();
int check_corruption(int c, int n);
int access_init();
int access_add(int c);
int access_rewrite();
unsigned gcons();
unsigned bcons();
void inc_gcons();
void inc_bcons();
// pop3_is_online / pop3_set_online - logins allowed; the reason text when not
int pop3_is_online();
void pop3_set_online(int on, const char* reason);

}  // namespace keskel
