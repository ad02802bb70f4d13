// freespace - the free-space rule shared by the session and local delivery
//
// cmd_checkfreespace refuses all new work while the file system of a path is
// critically low (below four fifths of min_space) and reminds the sysadmin,
// by a notice and a log line, at most once per remind_timeout.  The MAIL
// command asks it for the work directory, local delivery for each drop file.
#pragma once

namespace tolmar {

// lib_freespace - free KB of the file system of s, -1 when it cannot be read
long lib_freespace(const char* s);
// cmd_checkfreespace - 1 when the file system of fname has room to go on
int cmd_checkfreespace(const char* fname);
// cmd_freespace_hook - tests: free KB of a path in place of lib_freespace
void cmd_freespace_hook(long (*fn)(const char*));
extern long last_fnag;  // time of the last reminder (0: none yet)

}  // namespace tolmar
