// cmd_data - reception of message data on an inbound channel
//
// cmd_data (declared in cmd_misc.h) opens the channel's work file
// "<work_path>m_<c>.tmp", writes the server's own Received line and answers
// 354; every later line goes to cmd_dodata until the "." that ends the data,
// which runs cmd_enddata: the end-of-data checks, then the dispatch of the
// message and the one DATA reply.
//
// The work file keeps one line per received line, each ended by LF, with
// the SMTP dots left in place; local delivery removes one leading dot per
// line, the queue sends the lines as they are.  Only a "." line that came
// as CR LF "." CR LF ends the data: a "." after or before a bare LF is a
// line of text and is kept as "..".
//
// The keyword filter, the MIME tracker, footers, truncation and the loop
// alert belong to their own modules, which plug in through data_set_hooks;
// without them nothing is filtered or tracked, no footer is added, no alert
// is sent, and a message over the size limit is refused whole.
#pragma once

#include <string>

#include "tolmar/util/msgctx.h"

namespace tolmar {


// cmd_dodata - one line of message data (without its line end) on channel c
void cmd_dodata(int c, const char* line);
// data_reply - the final reply to a message: every end of DATA is answered
// here, whether the checks above refused it, an outside checker gave its
// verdict (extern.h) or the dispatch its result (cmd_process_reply)
void data_reply(int c, const std::string& text);
// cmd_process - dispatch_run (dispatch.h) for the message of channel c (its
// work file, session record and chain): the code of the last failed local
// delivery, 0 none, DISPATCH_QFAIL when queueing failed
int cmd_process(int c);
// cmd_process_then - the end of the message of channel c: dispatched, then
// answered with cmd_process_reply and closed with after(c).  When the answer
// must wait for the queue pair's sync, the session waits in C_SYNC and the
// channel reads no command meanwhile; a session that ends first is never
// answered.
void cmd_process_then(int c, void (*after)(int c));
// cmd_enddata - the end-of-data checks and the dispatch of channel c's message
void cmd_enddata(int c);
// cmd_chkloop - 0 when line is a Received line of this server to itself, else 1
int cmd_chkloop(const char* line);
// cmd_rcvdline - the expanded received_template of channel c (no "Received: ")
std::string cmd_rcvdline(int c);

// spam_dump_file - append the message file work to the mbox dump, after the
// line "From SpamDump  " and from_date() (whose own line end leaves an empty
// line behind it).  Written under the dump's whole-file lock, whole or not
// at all, and a dump made here is readable by its owner only.  1 appended,
// 0 nothing to copy (empty name, unreadable message), -1 failed (logged).
int spam_dump_file(const std::string& dump, const std::string& work);

}  // namespace tolmar
