// logfile - opening the servers' log, dump and statistics files
//
// Logs hold addresses and, with data logging on, message text, so they are
// for the mail system alone: created 0600, or 0640 for the files another
// program of the system reads (the SMTP server's day logs and the POP3
// server's session statistics, read by the management client), given the
// mail group (check_gid) when one is set.  A file found with wider modes is
// narrowed.  The last path component is never followed when it is a link,
// and a file that is not a plain file is refused.
//
// Rotation by generations is the same for every log: the live log becomes
// generation 1, each older one moves one up, and the oldest kept is let go.
// Each log keeps its own names, counts and limits, given as arguments.
#pragma once

#include <cstdio>
#include <functional>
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

// How the generations make room for the ones moving up.
enum class logfile_clear {
    oldest,  // the oldest is unlinked first; the renames replace the others
    each,    // each place is removed (remove(3)) just before a rename into it
};

// logfile_rotate - name(0), the live log, renamed to name(1), name(1) to
// name(2), ... up to name(keep), whose old file is deleted first.  A
// generation that is not there is passed over; report, when given, hears of
// every other rename that failed (k: the generation that stayed, err: its
// errno).  The number of such failures.
using logfile_report = std::function<void(int k, const std::string& from, const std::string& to, int err)>;
int logfile_rotate(const std::function<std::string(int k)>& name, int keep, logfile_clear clear = logfile_clear::oldest,
                   const logfile_report& report = nullptr);
