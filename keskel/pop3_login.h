// pop3_login - USER, PASS and the checks that complete a POP3 login
//
// cmd_user takes and checks the login name (length, path tricks, white space
// and control characters, virtual-domain prefix, disabled and valid users);
// cmd_pass applies the too-soon and guessing rules and checks the password by
// authent_method (halvane and nt_user in the server; kerberos/unix_user look
// the account up in the server and run crypt on pass_check_pool; external
// queues the session for the authentication pool, whose login hook runs other_checks
// with the answer).  other_checks then loads the user index record, the bin
// directory, free space, the info file, locks the drop and bursts it, or
// hands a large drop to the slave pool.  The recent-login record
// ("access.now", for the SMTP server's relay rule) lives here too; the
// counters and the failed-guess list are pop3_tally's, the drop and bin
// paths pop3_paths'.
#pragma once

#include <string>

#include "keskel/pop3_paths.h"
#include "keskel/pop3_tally.h"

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
int concatenate(const char* dest, const char* src);
int access_init();
int access_add(int c);
int access_rewrite();

}  // namespace keskel
