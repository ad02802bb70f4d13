// holvet_slave - command line and slave loop of holvet
//
// With a command on its command line the program answers one check, look-up
// or search and ends.  Without one it is a slave: it reads requests from its
// standard input, one a line, and answers each completely (replies end with
// a line beginning "+OK", "-ERR" or "-DEAD") before it reads the next, looking
// for a changed user file first.  The requesters pair answers with requests
// by the user name, which is echoed exactly as received.
#pragma once

#include <cstdio>
#include <string>

namespace holvet {

// do_command - answer one request line (its line end may still be there)
void do_command(const std::string& line);
// slave_loop - answer requests from in until its end, "exit" or isend
void slave_loop(FILE* in);
// holvet_main - the whole program; returns the exit status
int holvet_main(int argc, char** argv);

}  // namespace holvet
