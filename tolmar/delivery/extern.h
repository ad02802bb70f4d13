// extern - hand-off of an accepted message to outside checkers
//
// At the end of DATA a message can wait for an outside daemon (m_<N>.dmn,
// answered in m_<N>.rdy), for virus scanners run on each decoded attachment
// (m_<N>.vir, shortened by one file per scan), or for a timed check that
// lets an outside scanner delete infected files (m_<N>.dly).  The client's
// channel is paused meanwhile; cmd_externcheck, from the session tick, polls
// every 2 seconds and at the end answers the client: a rejection, a silent
// drop, or the normal delivery.  The control files hold "USERS:" with one
// "path descriptor" line per recipient, an empty line, and "FILES:" with one
// line per decoded attachment.  Check functions: 1 the hand-off ended (the
// client was answered and the transaction cleared), else 0.
#pragma once

#include <string>

namespace tolmar {

// extern_entry - one pending hand-off
struct extern_entry {
    int num1 = 0;         // channel
    long num2 = 0;        // 0 daemon, 1 scan the next file, 2 a scanner runs; else the due time
    std::string string1;  // the scanner command (virus checks)
};

constexpr long EXT_DAEMON = 0, EXT_VIRUS = 1, EXT_SCANNING = 2;

// cmd_externalise - hand channel c's message off; suffix ".dmn", ".vir" or
// ".dly" (due at when); 1 handed off, 0 the control file could not be made
int cmd_externalise(int c, const char* suffix, long when);
void cmd_externcheck();
int cmd_externcheckfile(extern_entry* e);
int cmd_externcheckready(extern_entry* e);
int cmd_externcheckvirus(extern_entry* e);
int cmd_externcheckdelay(extern_entry* e);
void cmd_externremove(extern_entry* e);
void cmd_externscrub(int c);
// cmd_virusdone - the scanner of channel c has finished with fname
void cmd_virusdone(int c, const char* fname);

// extern_enddata - the hand-off at the end of DATA, when one is configured:
// to the virus checker for a message with decoded attachments, else to the
// outside daemon; 1 handed off (the reply comes later), 0 go on
int extern_enddata(int c);

// extern_controlfile - the control-file text for channel c
std::string extern_controlfile(int c);
// extern_path - the work file of c with its extension replaced by suffix
std::string extern_path(int c, const char* suffix);
int extern_pending(int c);  // hand-offs of channel c
void extern_reset();        // forget every hand-off and the poll time (tests)

}  // namespace tolmar
