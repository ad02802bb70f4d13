// mbox - taking an mbox drop, appending a record to it, reading its lines
//
// Every program that writes, empties or rewrites a drop takes it through a
// DropLock: the whole-file lock (flock.h) when use_flock is on and the dot
// lock (dotlock.h) when lock_id is set, in the order the caller's rules give,
// then the repair of an append a kill left unfinished (dropmark.h), and at
// the end the release of both, newest first, on every way out.  Each caller
// still decides from its own settings which locks it takes; how long the dot
// lock is waited for and whether the whole-file lock waits are arguments, so
// the order and the release live in one place.  mbox_append writes one
// record under its note; mbox_getline reads a drop line by line for the
// readers that split it into messages by their "From " lines.  Adds no log
// line of its own: the lock and note modules report as they always do, and
// the callers keep theirs.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dropmark.h"

// How the dot lock's wait is taken: raised to at least 20 seconds, as
// dotlock_get does, exactly as given (dotlock_get_nowrite), or not at all:
// one attempt (dotlock_get_once, for a server's loop; the wait is ignored).
enum class DotWait { at_least_20, as_given, once };
// How the dot lock is let go: lazily (dotlock_free), or at once (dotlock_free_nowrite).
enum class DotFree { lazy, at_once };

// DropLock - the locks one process holds on one drop, released newest first
// when it is destroyed.  Movable (a held drop may outlive the function that
// took it); not copyable.  It does not own the descriptor: it must be
// released (or destroyed) before the descriptor is closed.
class DropLock {
public:
    explicit DropLock(std::string path = "", DotFree free = DotFree::lazy);
    ~DropLock();
    DropLock(DropLock&& o) noexcept;
    DropLock& operator=(DropLock&& o) noexcept;
    DropLock(const DropLock&) = delete;
    DropLock& operator=(const DropLock&) = delete;

    // flock - the whole-file lock on fd, open on the drop; wait false does not
    // wait for another holder.  true held; false not (errno from the lock).
    bool flock(int fd, bool wait = false);
    // dot - the dot lock, waiting wait seconds and clearing lock files older
    // than too_old seconds; true held (or dot locks are off)
    bool dot(int wait, DotWait how, int too_old = 100);
    // unflock - let the whole-file lock go: 0, -1 when the unlock failed (errno);
    // 0 when it is not held
    int unflock();
    // undot - let the dot lock go, as chosen at construction
    void undot();
    // release - both locks, the newest first; the result of the unflock
    int release();
    // repair - cut back an append to the drop open on fd that never finished
    // (as dropmark_repair); the idle note stays open for this holder's append
    int repair(int fd, long& length);

    DropNote& note() { return note_; }
    bool flocked() const { return flocked_; }
    bool dotted() const { return dotted_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    DotFree free_;
    int fd_ = -1;             // what the whole-file lock is on
    bool flocked_ = false;    // the whole-file lock is held
    bool dotted_ = false;     // the dot lock is held
    bool dot_first_ = false;  // the dot lock was taken before the whole-file lock
    DropNote note_;           // the append note, from the repair to the append's end
};

// mbox_flock_until_close - the whole-file lock on fd, waiting for it, kept
// until fd is closed (a drop read to its end that is never written again);
// true held
bool mbox_flock_until_close(int fd);

// mbox_append - one record appended to the drop open on fd, whose length is
// from, under the drop's note: the note says [from, to) (to -1: not known),
// put writes the record, the drop is synced; when put or the sync fails the
// drop is cut back to from and synced.  The note is idle afterwards either
// way.  true the record is whole and on disk.
bool mbox_append(DropNote& note, int fd, long from, long to, const std::function<bool()>& put);

// mbox_needs_quote - a line that an mbox writer stuffs with ">": after any
// run of ">" it begins with "From "
bool mbox_needs_quote(std::string_view line);

// What the last mbox_getline met, for the caller's log.
enum class MboxEvent {
    none,
    end,        // the end: nothing was read
    end_added,  // the end inside a last line, which was given a line end
    read_fail,  // a read gave nothing before the end (want: the bytes asked for)
    wrapped,    // a line at the limit was cut; the rest comes next
};

// MboxLines - the buffered line reader of one drop or maildir file.
struct MboxLines {
    std::vector<char> buf = std::vector<char>(32768);
    size_t pos = 0, fill = 0;
    bool cont = false;     // the line last returned continues a line cut at the limit
    bool pending = false;  // the next line continues the one last returned
    MboxEvent event = MboxEvent::none;
    size_t want = 0;       // with read_fail: the read that failed
};

// mbox_getline - next line of f into bf (at most nmax - 1 bytes with its
// "\n"); fsize bytes are read in all, *upto counts those consumed.  The
// length, 0 on a read error, -1 at the end.  A line cut at the limit
// continues in the next call, which sets r.cont; a "\n" right at the limit
// stays with its line; a last line without one is given it.
int mbox_getline(long fsize, long* upto, std::string& bf, int nmax, FILE* f, MboxLines& r);
