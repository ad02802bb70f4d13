// msgctx - the part of an inbound session that the modules below it share
//
// The session record (cmd_chan.h) is built on MsgCtx: the envelope sender and
// recipient chain of the message being received, its MIME tracker, the state
// of its hand-off, and the few facts of the connection that the lookups and
// ETRN need.  The delivery, queue, filter and lookup modules reach it through
// msgctx(c), never through the session's own table: the session attaches
// each record when it makes it.  What those modules ask the session to do
// (end a transaction, deliver a message and answer, add a recipient, give
// the final reply to a message) goes through msg_session(), which the
// session fills when the program starts; what DATA asks of the filters goes
// through data_hooks, which the filters fill.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tolmar/util/fwddata.h"

namespace tolmar {

constexpr int MSG_MAXCHAN = 2000;  // one record per inbound channel at most

// Session states.  C_SYNC: the message is in, its reply waits for the queue
// pair's sync.
enum : int { C_CLOSED = 0, C_NORM = 1, C_DATA = 2, C_SYNC = 3 };

constexpr int MIME_PARTS = 10;      // parts examined per level
constexpr int MIME_MAXDEPTH = 50;   // nested multipart levels followed

// MimeInfo - one multipart level of the message's MIME tracker
struct MimeInfo {
    int substate = 0;   // 0 none, 1 expecting the part's Content-Type, 2 inside it, 3 ended
    int inbody = 0;     // 0 in the current part's headers, 1 in its body
    int parts = 0;      // parts seen so far
    int mimedecode = 0; // 1 while the current part is decoded to a file
    int inchild = -1;   // index of the open sub-level, -1 none
    std::string sep;    // the boundary
    std::string partname[MIME_PARTS];
    std::unique_ptr<MimeInfo> children[MIME_PARTS];
    int parttype[MIME_PARTS] = {};
};

// MsgCtx - the shared part of a session record
struct MsgCtx {
    int state = C_CLOSED;      // C_...
    unsigned long connid = 0;  // number of the connection, new at each chan_init
    int etrnrelay = 1;         // 1: an ETRN is passed on to the etrn_relay hosts (ETRNX clears it)
    std::string revpath;  // MAIL FROM reverse path in brackets ("<>" null sender)
    Fwddata* fwdfirst = nullptr;
    int takedata = 1;     // 0 ignore further DATA lines; also the self-loop counter
    bool ctlfiles = false;  // control files for an outside program were made (.vir .dmn .rdy .dly)
    FILE* mimefile = nullptr;
    std::unique_ptr<MimeInfo> mimeinfo;   // the message's top multipart level
    std::vector<std::string> mimefiles;   // decoded attachments, newest first
    int mimestate = 0;
    int mimebadattach = -1;
};

// msgctx - the record of inbound channel c, null when it has none
MsgCtx* msgctx(int c);
// msgctx_attach - the session's record m now serves channel c
void msgctx_attach(int c, MsgCtx* m);

// What the modules below the session may ask of it.
struct msg_session_hooks {
    void (*clear)(int c) = nullptr;  // end the transaction (the recipients, the files)
    // process_then - deliver channel c's message, answer the client, then after(c)
    void (*process_then)(int c, void (*after)(int c)) = nullptr;
    void (*add_forward)(int c, const std::string& path) = nullptr;  // one more recipient
    void (*data_reply)(int c, const std::string& text) = nullptr;   // the final reply to the message
};
msg_session_hooks& msg_session();

// What DATA asks of the filters below it: the filter, the MIME tracker and
// the footer modules fill their slots (data_get_hooks, then data_set_hooks);
// without them nothing is filtered or tracked.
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
const data_hooks& data_current_hooks();  // the hooks in force, read by DATA line by line

}  // namespace tolmar
