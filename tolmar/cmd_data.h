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

namespace tolmar {

struct data_hooks {
    // spam_checkline - keyword-filter verdict of one line (0, +n accept, -n reject)
    int (*spam_checkline)(const char* line, int inbody) = nullptr;
    int (*spam_active)() = nullptr;  // nonzero while filter rules are loaded
    // mime_checkline - advance the MIME tracker of channel c by one line
    void (*mime_checkline)(int c, const char* line, int inbody) = nullptr;
    // do_truncdata - cut the open work file of c down to what the limit allows
    // and tell the sender; 0 done (the message is then delivered as cut)
    int (*truncdata)(int c, int limit_kb) = nullptr;
    void (*addfooter)(int c) = nullptr;  // append the sender domain's footer (lines dot-stuffed)
    void (*alertloop)(int c) = nullptr;  // loop alert to the system administrator
};
void data_set_hooks(const data_hooks& h);
// data_get_hooks - the hooks set now, for a module that adds its own
data_hooks data_get_hooks();

// cmd_dodata - one line of message data (without its line end) on channel c
void cmd_dodata(int c, const char* line);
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
