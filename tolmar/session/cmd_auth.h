// cmd_auth - the AUTH verb of the inbound session (PLAIN and LOGIN)
//
// cmd_auth checks the session's state and the mechanism and either starts
// the LOGIN dialogue (two base64 lines, which the dispatcher hands to
// cmd_authgotuser and cmd_authgotpass; a user name given with the command
// stands for the first) or tests the PLAIN message at once.
// cmd_check tests a user and password by the configured lookup method: the
// password files with crypt(3), or a "check" request to the authentication
// processes, during which the channel stays paused.  Every test ends in
// cmd_check_done with a line of the lookup protocol: "+OK" 235 (the session
// is authenticated for good), "-ERR" 535, anything else 454.  No password
// ever reaches a log line.  A failed test's 535 is held back for a time that
// grows with the connection's failures (cmd_authtick sends it from the
// scheduler); a connection that failed too often is closed, and an address
// that failed too often is refused AUTH for a while.
#pragma once

#include <string>

namespace tolmar {

void cmd_auth(int c, const std::string& mechanism, const std::string& initial);
void cmd_authgotuser(int c, const char* line);
void cmd_authgotpass(int c, const char* line);
// cmd_check - start the password test; the answer comes through cmd_check_done
void cmd_check(int c, const std::string& user, const std::string& password);
void cmd_check_done(int c, std::string& reply);
// cmd_authtick - send the held replies whose time has come (every pass)
void cmd_authtick();
// cmd_auth_forget - forget every address's failures (start-up)
void cmd_auth_forget();

}  // namespace tolmar
