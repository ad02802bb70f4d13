// wildrep - wildcards, the pattern-and-template rewriter, and small string helpers
//
// domatch/match_wild are the glob matcher behind every wildcard setting;
// wildrep rewrites a text by a pattern with stars and a template with %1..%9.
// The string helpers are the bounded copies and ASCII case folding that the
// whole system uses.  Clocks live in libhooks.h.
#pragma once

#include <cstddef>
#include <string>

// domatch - 1 when the whole text matches the whole glob pattern (case counts)
int domatch(const char* text, const char* pattern);
// match_wild - 1 for the pattern "*" whatever the text, else domatch(text, pattern)
int match_wild(const char* pattern, const char* text);
// wildrep - rewrite in by wild/tpl into result: 1 on a match, else 0 with result = in
int wildrep(const char* in, const char* wild, const char* tpl, std::string& result);

// ncpy - copy at most len characters and terminate at dst[len] at the latest
char* ncpy(char* dst, const char* src, size_t len);
// get_rest - rest of the current line after blanks and tabs; advances *cursor
std::string get_rest(const char** cursor);
char* strupr(char* s);
char* strlwr(char* s);
int strcmpnc(const char* a, const char* b);
int strncmpnc(const char* a, const char* b, size_t n);
inline int imin(int a, int b) { return a < b ? a : b; }

// lib_detach - fork to the background, new session, stdio on /dev/null; 0 or -1
int lib_detach();
extern int werrno;  // system error number saved by tcp_lasterror
void tcp_lasterror();
