// dispatch - what happens to an accepted message, recipient by recipient
//
// dispatch_run delivers the local recipients of the chain at once (deliver.h)
// and puts the remote ones into the queue with one que_add (qfile.h); then
// it asks for a delivery report when one is due (notice.h), counts the
// message and removes the work file.  Nothing accepted is lost on the way:
// a local recipient that failed only for now (a lock, a write error, no
// room) is queued for a later attempt when the message has other
// recipients (a pipe or file target has no address to queue it under and
// is reported as failed instead), and a queue that cannot be written is reported as a
// temporary failure so the client keeps the message.  The day-log lines of
// deliveries ("received", "deliver", "filtered") are formatted here.
#pragma once

#include <functional>
#include <string>

#include "tolmar/util/fwddata.h"

namespace tolmar {

// Results of dispatch_run beyond the delivery codes 1..3 of deliver.h.
constexpr int DISPATCH_QFAIL = -1;  // the queue could not be written: nothing may be answered 250

// rty of a chain entry after the dispatch: 0 delivered (or queued as remote),
// 1 failed, 2 failed for now and queued for another attempt
constexpr int RTY_QUEUED = 2;

// The message and its envelope; dispatch_run changes only the chain's rty and
// uinfo (failure texts).
struct dispatch_msg {
    int chan = 0;
    std::string workfile;
    std::string revpath;   // brackets included
    std::string domain;    // the client's HELO name
    std::string envid, msgid, ip;
    int bitflags = 0;
    int msgsize = 0;
    int orbsstate = 0, mapsstate = 0;
    Fwddata* chain = nullptr;
    bool chan_file = false;  // the work file is the channel's: its reset empties it, not the dispatch
    bool* lent = nullptr;    // set when the queue may take that work file as its own (the channel's flag)
};

// What the mail-bomb check of the session limits offers; without it
// no pair counts as a bomb.  bomb_check answers 1 for a bomb (already reported).
struct dispatch_hooks {
    int (*bomb_check)(int c, const std::string& sender, const std::string& rcpt) = nullptr;
};
void dispatch_set_hooks(const dispatch_hooks& hooks);

// dispatch_run - deliver and queue the message: the code of the last failed
// local delivery, 0 none, DISPATCH_QFAIL when queueing failed.
// It waits for everything, the second between the attempts at a drop that
// failed for now included: the loop itself uses dispatch_then.
int dispatch_run(dispatch_msg& m);

// dispatch_then - dispatch_run whose local records and queue pair go to the
// disk on the sync workers (qfile.h que_add_then): done gets the result in
// the loop, and whether the session on m.chan still waits for it (when not,
// the chain is not touched again, and the work file is left to the
// channel).  A recipient whose drop is held for another message's record
// that is being synced is delivered once that record is settled; the loop
// goes on meanwhile.
void dispatch_then(const dispatch_msg& m, std::function<void(int result, bool asker)> done);
// dispatch_tick - from the loop's every pass: the local deliveries that
// failed for now and whose next attempt is due go on (dispatch_then waits
// for them this way instead of holding up the loop)
void dispatch_tick();
// dispatch_chan_closed - the session on channel c has ended: a message of
// its that waits for a held drop delivers nothing more
void dispatch_chan_closed(int c);
// cmd_process_reply - the final DATA reply for chain and the result r
std::string cmd_process_reply(const Fwddata* chain, int r);

// dispatch_dayline - a day-log line: kind "received", "deliver " (two blanks
// follow in the line) or "filtered"; extra is appended (" filter rule 3")
std::string dispatch_dayline(const char* kind, const std::string& from, const std::string& to, long size,
                             const std::string& msgid, const std::string& ip, const std::string& extra = "");

}  // namespace tolmar
