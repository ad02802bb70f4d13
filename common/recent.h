// recent - the recent-login list access.now (relay after a POP login)
//
// The POP3 server records each login with recent_add_one(..., todisk 1),
// which appends "%d %s %s\n" (time, address, user) to the file, and runs
// recent_idle(1) from its idle loop, which trims memory every minute and
// compacts the file hourly (then creating the "<file>_changed" marker).  The
// SMTP server calls recent_init once and recent_ok(ip) per check; it reads
// only what was appended since its last look, up to the last complete line,
// and starts again from the beginning when the marker exists or the file was
// replaced.  The reader ignores a file that group or others may write (relay
// rights must not come from it).  Messages go to the hook given to
// recent_init, lib_dmsg when none.  Time is read through lib_timesec.
#pragma once

#include <ctime>

#include "common/libhooks.h"

// recent_init - set file, window (seconds) and message hook; read the file; 1.
// Forgets what an earlier init had recorded.
int recent_init(const char* fname, int xlimit, lib_msg_hook xdmsg);

// recent_ok - 1 when ip logged in at most the window ago (after reading what
// is new in the file), else 0.
int recent_ok(const char* ip);

// recent_add_one - record a login; with todisk the line is appended to the
// file unless a write of this address within half the window covers it.
// 0 for an empty address or user, or when the file cannot be appended; else 1.
int recent_add_one(time_t t, const char* ip, const char* user, int todisk);

// recent_idle - trim every 60 s; with iskeskel 1, rewrite the file hourly; 1.
int recent_idle(int iskeskel);

// recent_write - replace the file with the records in memory and create the
// marker; 1, or 0 when the file cannot be written.
int recent_write();

// recent_trim - drop records older than the window.
void recent_trim();

// recent_readmore - read what was appended since the last look.
void recent_readmore();

// recent_count - records held in memory (for tests and status lines).
int recent_count();
