// redir - log line copies (the log_copylines setting)
//
// Each value "file string" (or "FLUSH file string") copies the log lines of
// every call site whose printf format text holds the string into the file.
// The choice is made once per (module, call site) and cached for the life of
// the process; a file name with "$DATE" is a date file, renamed to the new
// DDMM at each day change.  Plain copy files are rotated like the main log.
// The logger (maillib.h) calls redir_checkline for every line of level 1 and
// above, and redir_macroupdate at the day change.
#pragma once

#include <string>

namespace tolmar {

constexpr int REDIR_MODULES = 50;   // module numbers 0..49 have cache rows

void redir_checkline(int module, int site, const char* format, const std::string& text);
int redir_macrofilenum(const std::string& name);      // the date file's bit, 0 for none
int redir_macrofilestr(int bit, std::string& out);    // 1 and its current path, or 0
void redir_macroupdate();
void redir_clearlines();

}  // namespace tolmar
