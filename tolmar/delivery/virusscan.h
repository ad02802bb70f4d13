// virusscan - one outside scanner process per file to be checked
//
// virus_start splits the scanner command (quotes keep blanks inside a word),
// puts the file in place of "$FILE$" (or after the last word) and starts the
// program with MAILFROM and RCPTTO in its environment; a channel has one
// scanner at a time.  virus_checkall reaps ended scanners and reports each
// to the hand-off (cmd_virusdone).  A scanner keeps only its standard input,
// output and error of the server's descriptors.  Scanners whose channel was
// cleared are still reaped, without waiting, so none is left a zombie.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tolmar {

struct extern_entry;

constexpr size_t VIRUS_CMDMAX = 255;  // longest command taken
constexpr size_t VIRUS_MAXTOKENS = 21;
constexpr size_t VIRUS_MAXARGV = 7;   // the program and at most 6 arguments

void virus_init();
// virus_start - a scanner for vfile on channel c; 1 started, 0 not
int virus_start(int c, const extern_entry* data, const char* vfile, const char* from, const char* rcpt);
void virus_checkall();
int virus_isalive(int c, pid_t pid);  // 1 while the process runs
void virus_scrub(int c);
int virus_running();  // scanners being watched, orphans included

// virus_argv - the argument vector for command and vfile; 1 made, 0 refused
// (why says so: unbalanced quotes, too long, too many words)
int virus_argv(const std::string& command, const std::string& vfile, std::vector<std::string>& argv,
               std::string& why);

}  // namespace tolmar
