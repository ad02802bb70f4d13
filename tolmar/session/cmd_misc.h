// cmd_misc - VRFY, RSET, QUIT and the DATA command of the SMTP session
#pragma once

#include <string>

namespace tolmar {

void cmd_vrfy(int c, std::string& address);
// user_find - the real VRFY check; user_find_ret writes the reply for an answer
void user_find(int c, std::string& address);
void user_find_ret(int c, const char* answer);
// user_find_answer - user_find_ret for an answer of the authentication processes
void user_find_answer(int c, std::string& answer);
int cmd_rset(int c);
void cmd_quit(int c);
// cmd_data - the DATA command (cmd_data.cpp): checks, the work file and
// its Received line, then the 354 reply
void cmd_data(int c);

}  // namespace tolmar
