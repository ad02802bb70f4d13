// pop3_xtra - the manager command set behind KESKELXTRA
//
// A management client asks for a challenge (XTRAUTH, "token %d") and sends
// one line "KESKELXTRA <answer> <command> <arguments>".  cmd_keskelxtra
// checks, in order, the bar after 20 wrong answers from the client's
// address (each address has its own count and bar), the client's address
// (manager_ip_address, manager_ip_name) and the answer: the
// challenge hash of the manager password (or, with plain_text, the password)
// against the token this connection was given, which serves one line only.
// The command word is then looked up with its underscores dropped and in any
// case.  Scheduled commands (pop3_bg) come in trusted, without the checks.
//
// Manager replies go out through mgr_send, which waits for the socket, so a
// long listing is never cut by the channel's output limit; commands run to
// their end inside the loop.  Reply texts pass the translation, listing
// lines do not.
#pragma once

#include <string>
#include <vector>

namespace keskel {

int cmd_keskelxtra(int c, const char* line, int skip_authent);
// cmd_status - the status report to channel c, or to the log when c is -1
void cmd_status(int c);
// do_reload - finish a reload once the configuration was flattened (r: 1
// done, -1 failed: the file itself is read)
void do_reload(int r);
void cmd_rebuild(int c, const char* text);
void list_config(int c);
void listcurrent(int c);
// cmd_abort - end the first session of user; 1 ended
int cmd_abort(const char* user);
// cmd_abort_chan - end channel n; 1 ended
int cmd_abort_chan(int n);
// mgr_install - the dispatcher's and the scheduler's entries, the start time
void mgr_install();
// mgr_lock_reset - forget the wrong-answer count and any bar (tests)
void mgr_lock_reset();

// mgr_params - the words of text split at blanks (at most 511 characters)
std::vector<std::string> mgr_params(const std::string& text);

}  // namespace keskel
