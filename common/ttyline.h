// ttyline - one line typed at the management tools' prompts
//
// The tools ask for a manager password on standard input.  When that is a
// terminal the typed text is not shown (echo is off for the one line and
// restored after it); piped input is read as it comes.  Used by pondet and
// cavrel.
#pragma once

#include <cstddef>
#include <string>

// tty_read_line - one line of standard input without its line end, at most
// max characters kept (the rest of a longer line is read and dropped);
// false at the end of input before any character.  secret: no echo on a
// terminal.
bool tty_read_line(std::string& line, size_t max, bool secret);
