// cmd_dispatch - command lines of a session: split, log, drop rules, verb table
#pragma once

#include <string>

namespace tolmar {

void cmd_do(int c, const char* cmdline);
// cmd_answerline - 1 when line, following an AUTH, is taken as the answer to
// its prompt (whether or not the AUTH was refused): one word that is not a
// verb; such a line is neither logged nor echoed
int cmd_answerline(const char* line);
void cmd_function(int c, const std::string& cmd, std::string& p1, std::string& p2, std::string& p3,
                  std::string& p4);
// cmd_loghack - append an entry for an over-long line to hacker.log
void cmd_loghack(int c, const std::string& cmdline);
void cmd_turn(int c);
// cmd_split_command - verb (lower case) and p1..p4 of a line; 0 for an empty line
int cmd_split_command(const char* line, std::string& verb, std::string p[4]);

}  // namespace tolmar
