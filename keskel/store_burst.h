// store_burst - preparing and bursting a user's mbox drop into the store
//
// mdrop_check locks the drop (flock when use_flock is on, plus the dot lock
// when lock_id is set), moves it aside to "<drop>.old" and puts a fresh empty
// drop in its place before the locks are let go, never over a drop that a
// delivery created meanwhile.  mdrop_burst splits the ".old" file into
// messages, frames them into the bins, appends their records to the message
// index, appends due bulletins, loads the indexes, and only then removes the
// ".old" file: under its lock, after bursting whatever a late delivery still
// appended to it.  A message whose text would not fit the frame line is not
// stored; it goes back into the live drop and is reported.
//
// MsgWriter holds the per-message rules (header edits, X-Keskel and X-UIDL
// lines, Status, ">From" unstuffing, the frame) shared with the maildir burst.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/mbox.h"
#include "keskel/store_chan.h"

// Buffered line reader of one drop or maildir file.
using DropReader = MboxLines;

// myfgets - next line of f into bf (at most nmax - 1 bytes with its "\n"); fsize
// bytes are read in all, *upto counts those consumed.  The length, 0 on a read
// error, -1 at the end.  A line cut at the limit continues in the next call,
// which sets r.cont; a "\n" right at the limit stays with its line.  The
// reading is mbox_getline's; this logs what it met.
int myfgets(long fsize, long* upto, std::string& bf, int nmax, FILE* f, DropReader& r);
int fromline(const char* s);
// from_date_ok - the from_test rule alone: 1 when the "From " line ends in a date
int from_date_ok(const char* s);
int isfromline(const char* s);
// xkeskel - the header line the bursts insert, "" when hidden
std::string xkeskel();
int do_maildir();
// next_uidl_value - "%ld.%03d" value for a new X-UIDL line (unique across processes)
std::string next_uidl_value();
// uidl_counter - the value the next X-UIDL will carry after the dot
long uidl_counter();

int mdrop_check(pop3chanPtr p);
int mdrop_burst(pop3chanPtr p, std::string* reason);
// store_set_drop_lock_wait - how long mdrop_check waits for the drop's dot
// lock, in seconds (-1, the default: the dot lock's own wait of 20 seconds or
// more).  The POP3 server's loop waits at most a moment and takes a busy
// drop up again later; its slaves keep the long wait.
void store_set_drop_lock_wait(int secs);
int store_drop_lock_wait();
// store_set_frame_limit - largest text stored in one frame (tests lower it)
void store_set_frame_limit(long limit);
long store_frame_limit();

// One message being written into the bin in hand.
class MsgWriter {
public:
    MsgWriter(pop3chanPtr p, binrec* brec) : p_(p), brec_(brec) {}
    // begin - a new message at the current end of the bin
    void begin();
    // line - one line of the message; 0 on a write error
    int line(const std::string& l, bool cont);
    // in_header / body_lines / header_lines / started - state of the message in hand
    bool in_header() const { return inhdr_; }
    int body_lines() const { return body_; }
    int header_lines() const { return hdrs_; }
    bool started() const { return placed_; }
    bool too_big() const { return too_big_; }
    // take_blank - drop the blank line before a separator from the text
    void take_blank();
    // complete - frame and index the message as number msgno; 0 on failure
    int complete(int msgno, bool last, const char* tag);
    // abandon - forget a message that did not fit (the bin is cut back)
    void abandon();
    // add_empty_body - a lone "\n" as the body of a header-only message
    int add_empty_body();
    std::string reason;  // failure text of the last failed call

private:
    // A message's framed text is held and written whole once complete (one
    // write, its frame line put in first); past kHeld bytes it goes out as it comes.
    static constexpr size_t kHeld = 262144;
    int write_raw(const std::string& s);
    int spill();
    int place();
    std::string text_;     // framed text from frame_ on, not yet written
    bool spilled_ = false;  // part of the message was written already
    pop3chanPtr p_;
    binrec* brec_;
    msgrec rec_{};
    long frame_ = 0;   // position of the frame line in the bin
    long size_ = 0;
    int hdrs_ = 0, body_ = 0;
    bool inhdr_ = true, blank_ = false, xk_ = false, uidl_ = false, placed_ = false;
    bool too_big_ = false;
    int eol_ = 1;      // bytes of the last blank line's end
    int sep_ch_ = -2;  // msg_separator's character (-1 none; -2 not read yet)
    bool sep_stuffed_ = false;
};

// store_open_index - open or create the message index named by cfolder for a
// burst, reading its header into h; a damaged index turns the store back into
// the drop first.  1 ok, 0 failure (reason filled).  tag selects the texts of
// the mbox ("mdrop") or maildir ("maildir") burst.
int store_open_index(pop3chanPtr p, keskel::msghdr* h, std::string& reason, const char* tag);
// store_burst_bulletins - append every due bulletin; 1 ok, 0 failure
int store_burst_bulletins(pop3chanPtr p, binrec* brec, std::string& reason);
// store_put_binrec - write the record of the bin in hand back into bin.idx
int store_put_binrec(pop3chanPtr p, const binrec& brec, std::string& reason);
