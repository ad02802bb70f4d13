// cmd_helo - HELO, EHLO and HELP of the SMTP session
#pragma once

#include <string>

namespace tolmar {

void cmd_helo(int c, const char* name);
void cmd_ehlo(int c, const char* name);
void cmd_help(int c, std::string& what);  // what is upper-cased in place
// cmd_auth_hidden - 1 when an auth_hide rule withholds AUTH from channel c
int cmd_auth_hidden(int c);
// cmd_recentpop_reset - forget the opened recent-login list (tests)
void cmd_recentpop_reset();

}  // namespace tolmar
