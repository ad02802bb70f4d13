// cmd_chan - the SMTP session record and its life cycle
//
// One CChan per inbound channel, indexed like the channel table and kept in
// `chans`: allocated (zeroed) at the first admission of its channel, reused
// for every later connection on it, never freed.  chan_init prepares it for
// a new connection, chan_clear(c, 0) is the full reset (connection end),
// chan_clear(c, 1) the transaction reset (after a message, RSET).
// cmd_newconnection admits a connection announced by the loop and greets it.
// The modules below the session see only its MsgCtx part (msgctx.h);
// everything else goes through the session's own modules (cmd_dispatch, cmd_helo, cmd_mail,
// cmd_rcpt, cmd_misc).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tolmar/util/msgctx.h"
#include "tolmar/delivery/spamfilter.h"

namespace tolmar {

enum : int { AUTH_NONE = 0, AUTH_SUCCESS = 1, AUTH_REQNAME = 2, AUTH_REQPASS = 3 };

// extrcpt - DSN data of the RCPT being handled
struct extrcpt {
    int flags = 0;       // NOTIFY: 8 NEVER, 0x10 SUCCESS, 0x20 FAILURE, 0x40 DELAY
    int orig = 0;        // 1 until the first chain node of the RCPT takes the flags
    std::string orcpt;
    std::string crcpt;   // the RCPT address in angle brackets
};

// CChan - the per-connection session record, built on the part that the
// modules below the session share (msgctx.h).  Texts are owned copies; an
// empty text is "none".
struct CChan : MsgCtx {
    int rcvd = 0;         // Received: lines of the message being received
    long wakeup = 0;      // release time of a tarpitted RCPT (seconds)
    int filterhit = 0;    // keyword-filter verdict: +n accept, -n reject rule n
    int filterusrs = 0;   // filter classes of the recipients (bits)
    int failed = 0;       // 1 message file write failed, 2 bad header
    int nusers = 0;       // resolutions started for the current RCPT
    int upto = 0;         // resolutions finished for the current RCPT
    int goodusers = 0;    // targets of the current RCPT added directly
    int gothdr = 0;       // header block ended
    int gotxr = 0;        // the message has its own X-Rcpt-To:
    int nomaxsize = 1;    // every recipient exempt from the size limit
    int msgsize = 0;
    int toobig = 0;       // the message passed the size limit and nothing could cut it
    int bitflags = 0;     // MAIL parameters: 0x80 BODY given, 0x01 8BITMIME, 0x02 RET=FULL, 0x04 RET=HDRS
    int seed = 0;         // XTRAUTH token
    int hackchan = 0;     // a recipient was expanded through the alias table
    int rcpts = 0;        // accepted recipients of the transaction
    int rcptct = 0;       // RCPT commands of the connection; -1 never tarpitted or limited
    int authstate = AUTH_NONE;
    int authfails = 0;      // failed AUTH tests of this connection
    int authanswers = 0;    // lines after an AUTH that may still answer its prompts
    bool authheld = false;  // the reply to a failed AUTH waits until authwake
    uint32_t authwake = 0;  // library milliseconds
    int orbsstate = 0;    // 0 none, 2 vanish, 3 reject
    int mapsstate = 0;
    int recentpop = 0;    // the peer had a recent POP3 login (set at HELO/EHLO)
    std::string authname;
    std::unique_ptr<std::string> tarparam;  // the four words of a RCPT in the tarpit, NUL-separated
    std::string dst;
    std::string remotename;
    std::string domain;   // HELO/EHLO name, lower case
    std::string curruser; // local part of the current recipient
    std::string fallback; // fallback addresses, "<a>" separated by code 7
    std::vector<std::string> userfwds;  // forward files already read in this session
    std::string envid;
    std::string fromhdr;
    std::string msgid;
    extrcpt e_rcpt;
    FILE* f = nullptr;    // the message file during DATA
    bool workfile = false;  // the work file of this channel exists (made by DATA)
    bool worklent = false;  // the work file is also a queued message file: its name only is removed
    bool workfit = false;   // this message's work file may stay for the next one (a small one, whole)
    bool workkept = false;  // the last message's work file stayed under its name, to be written over
    bool workover = false;  // the work file is that one, written over from its start
    long worklen = 0;       // the work file's length at the end of its data
};
using Chan = CChan;

constexpr int CMD_MAXCHAN = MSG_MAXCHAN;
extern Chan* chans[CMD_MAXCHAN];
extern const char* const statenames[4];

// cmd_chan_ok - 1 when c is a channel number with a session record
int cmd_chan_ok(int c);
void chan_init(int c);
void chan_clear(int c, int endofdata);
// chan_dropwork - the message's work file is done with: left under its
// name for the channel's next message to write over (a small one that
// nobody else took), kept as a spare file (qfile.h) for the next one to
// make, or removed when an outside program was given it or no more spares
// are wanted
void chan_dropwork(int c);
// chan_cutwork - before the work file's stream is closed with the text to
// be used, at its position at: a file written over in place loses what is
// left of the old text past it; false (errno set) when it could not be cut
bool chan_cutwork(Chan* ch, long at);
void chan_show(int c);
// chan_freechain - free the recipient chain of channel c and set rcpts 0
void chan_freechain(Chan* ch);
void cmd_newconnection(int c, const char* ipinfo, int isorbs, int ismaps);
// cmd_welcome - the greeting lines for a peer (each ending CR LF)
std::string cmd_welcome(const char* ip, const char* name);
int cmd_rfcvalid(const char* addr);
void tot_fudge();
void cmd_scrubtempfiles();
void cmd_chan_reset_all();  // tests: forget every record's contents (not the allocation)

}  // namespace tolmar
