// logfile - opening the servers' log, dump and statistics files
//
// Logs hold addresses and, with data logging on, message text, so they are
// for the mail system alone: created 0600, or 0640 for the files another
// program of the system reads (the SMTP server's day logs and the POP3
// server's session statistics, read by the management client), given the
// mail group (check_gid) when one is set.  A file found with wider modes is
// narrowed.  The last path component is never followed when it is a link,
// and a file that is not a plain file is refused.
#pragma once

#include <cstdio>
#include <string>

enum class logfile_readers {
    owner,  // 0600: only the server itself
    group,  // 0640: also the mail group's programs
};

// logfile_open - a descriptor for appending (truncate: emptied first), or -1
// with errno; mail_gid, when 0 or more, is the group a group-readable file gets
int logfile_open(const std::string& path, logfile_readers who, int mail_gid = -1, bool truncate = false);
// logfile_fopen - the same as a stream ("a", or "w" with truncate)
FILE* logfile_fopen(const std::string& path, logfile_readers who, int mail_gid = -1, bool truncate = false);
// logfile_group - the group id named by a check_gid value, -1 when unset or unknown
int logfile_group(const char* name);
