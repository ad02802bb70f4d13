// conmsg - the print-only message hooks of the command-line tools
//
// pondet and the setup wizard report through the library's message hooks
// (and the store library's emsg family on top of them) like the servers do,
// but to the terminal and never into a log file: errors print "Error: " and
// the text (at most 199 characters) with a line feed; information and debug
// texts print nothing.  con_filemsg is the
// tools' own error-with-system-text line, "Error: text (system text)".
#pragma once

#include <cstdio>

// con_install - put the print-only hooks in place, printing to out
void con_install(FILE* out = stdout);
// con_filemsg - "Error: ", the text and "(strerror(errno))"; 1
int con_filemsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
