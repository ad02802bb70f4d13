// dropmark - the note beside an mbox drop while a record is appended to it
//
// A kill can stop a writer in the middle of an append; what it wrote so far
// would stay in the drop as a cut record, and the next record would be glued
// onto it.  So every writer, holding the drop's locks, leaves a note
// "<drop>.append" saying where its record starts and where it will end
// (dropmark_begin), appends, syncs the drop and then marks the note idle
// (dropmark_end): it stays, covering nothing, for the next append to
// rewrite in place.  Whoever takes the drop's locks next - the next
// delivery, the POP side before it reads or empties the drop, the list
// intake - calls dropmark_repair first: a note that is not idle means an
// append never finished, and the drop is cut back to where that record
// started.
//
// The note costs no sync.  A kill leaves the note in the page cache, which is
// all the repair needs; after a power failure a lost note only means what the
// system had without one, and a note that outlived its removal does no harm,
// since a drop that reached the record's end is left as it is.  A note names
// the drop's device and inode, so it never cuts another file of that name,
// and it is trusted only when it is a plain file of one link owned by root or
// by this process's user.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/fileio.h"

// dropmark_name - the note's path for a drop
std::string dropmark_name(const std::string& drop);

// dropmark_repair - under the drop's locks, before the drop open on fd is read
// or appended to: cut back an append that never finished.  length receives
// the drop's length afterwards (left alone when no note was there).  1 the
// drop was cut back, 0 nothing to do, -1 the drop could not be cut (the
// caller must neither append to it nor read it).
int dropmark_repair(const std::string& drop, int fd, long& length);

// dropmark_begin - note that the record [from, to) is about to be appended
// to the drop open on fd (to -1: its end is not known).  0, or -1 when no
// note could be made (the append then goes on unguarded).
int dropmark_begin(const std::string& drop, int fd, long from, long to);

// dropmark_move - the note made by dropmark_begin now says [from, to): more
// is appended behind the first record before the one sync that covers all
// of it.  The note is rewritten in place (no new file); 0, or -1 when it
// could not be (then it is made again, as by dropmark_begin).
int dropmark_move(const std::string& drop, int fd, long from, long to);

// dropmark_end - once the append is synced to disk: the note is made idle
// in place (removed when it cannot be)
void dropmark_end(const std::string& drop);

// DropNote - one drop's note through one append, as the calls above but
// opened once: the repair keeps an idle note open, and the start, the
// moves and the end write it through that descriptor instead of opening,
// examining and closing it again each time.  Used under the drop's locks
// throughout (nobody else writes the note meanwhile); end closes it.
class DropNote {
public:
    explicit DropNote(std::string drop = "");
    int repair(int fd, long& length);        // as dropmark_repair
    int begin(int fd, long from, long to);  // as dropmark_begin
    int move(int fd, long from, long to);   // as dropmark_move
    void end();                             // as dropmark_end

private:
    bool put(char (&buf)[160], int len);  // through the open note
    std::string drop_, path_;
    UniqueFd nfd_;       // the trusted note, open for reading and writing
    off_t size_ = 0;     // its length
    bool idle_ = false;  // it covers nothing
};
