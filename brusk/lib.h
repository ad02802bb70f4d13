// lib - the list server's address and file utilities
//
// fix_email and fix_from take the address and the display name out of a
// header text; email_shorten and rough_match let a member written with or
// without the first label of its domain match either way.  Results are
// returned as strings.  The case-blind comparisons are the common library's
// strcmpnc/strncmpnc (common/wildrep.h).
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace brusk {

// fix_email - the first word holding "@" (words split at blanks, tabs, line
// feeds, "<" and ">"; a word opened by a double quote runs to the next one);
// the text itself when none does; at most 200 characters
std::string fix_email(const std::string& text);
// fix_from - the words (split at blanks, quotes, apostrophes, tabs, line
// feeds) holding neither "@" nor "<", joined by single blanks
std::string fix_from(const std::string& text);
// email_shorten - local "@" domain without its first label (a domain
// without a dot, or no "@", leaves the address as it is)
std::string email_shorten(const std::string& address);
// rough_match - equal after lowercasing, or equal once one side is shortened
bool rough_match(const std::string& a, const std::string& b);
std::string lower(const std::string& s);
// fixdots - every "." turned into "_"
std::string fixdots(const std::string& text);
// create_dir - create (mode 0700) each directory named before each "/" or "\"
// of path, ignoring failures
void create_dir(const std::string& path);
int lib_mkdir(const std::string& path);
// lib_getline - the next line of file without its line feed (and a CR
// before it); false at the end of the file
bool lib_getline(FILE* file, std::string& line);
// lib_file_mod - the file's modification time, 0 when it cannot be examined
time_t lib_file_mod(const std::string& path);
// strf - the whole printf text of fmt, of any length
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// read_line - the next line of f with its line feed, however long; false at
// the end
bool read_line(FILE* f, std::string& line);
// strstrnc - first place of pattern in text, letter case ignored; nullptr when none
const char* strstrnc(const char* text, const char* pattern);
// lib_length - size of an open file, 0 when it cannot be told
long lib_length(FILE* file);
// private_fopen - a work file emptied (or created) for writing, mode 0600:
// it holds a message or the list password, for the list server's eyes only
FILE* private_fopen(const std::string& path);

}  // namespace brusk
