// mbox - taking an mbox drop, appending a record to it, reading its lines
//
// DropLock keeps which locks it holds and which came first; the release
// undoes them newest first, so a caller that took the dot lock before the
// whole-file lock lets the whole-file lock go first, and the other way round.
#include "common/mbox.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "common/dotlock.h"
#include "common/flock.h"

DropLock::DropLock(std::string path, DotFree free) : path_(std::move(path)), free_(free), note_(path_) {}

DropLock::~DropLock() { release(); }

DropLock::DropLock(DropLock&& o) noexcept
    : path_(std::move(o.path_)),
      free_(o.free_),
      fd_(o.fd_),
      flocked_(o.flocked_),
      dotted_(o.dotted_),
      dot_first_(o.dot_first_),
      note_(std::move(o.note_)) {
    o.flocked_ = o.dotted_ = false;
    o.fd_ = -1;
}

DropLock& DropLock::operator=(DropLock&& o) noexcept {
    if (this != &o) {
        release();
        path_ = std::move(o.path_);
        free_ = o.free_;
        fd_ = o.fd_;
        flocked_ = o.flocked_;
        dotted_ = o.dotted_;
        dot_first_ = o.dot_first_;
        note_ = std::move(o.note_);
        o.flocked_ = o.dotted_ = false;
        o.fd_ = -1;
    }
    return *this;
}

bool DropLock::flock(int fd, bool wait) {
    if (myflock(fd, wait ? MYFLOCK_EX : MYFLOCK_EX | MYFLOCK_NB) != 0) return false;
    fd_ = fd;
    flocked_ = true;
    dot_first_ = dotted_;
    return true;
}

bool DropLock::dot(int wait, DotWait how, int too_old) {
    int got = how == DotWait::at_least_20 ? dotlock_get(path_.c_str(), wait, 0, too_old)
              : how == DotWait::once      ? dotlock_get_once(path_.c_str(), too_old)
                                          : dotlock_get_nowrite(path_.c_str(), wait, 0, too_old);
    if (got != 1) return false;
    dotted_ = true;
    dot_first_ = !flocked_;
    return true;
}

int DropLock::unflock() {
    if (!flocked_) return 0;
    flocked_ = false;
    return myflock(fd_, MYFLOCK_UN);
}

void DropLock::undot() {
    if (!dotted_) return;
    dotted_ = false;
    if (free_ == DotFree::lazy)
        dotlock_free(path_.c_str());
    else
        dotlock_free_nowrite(path_.c_str());
}

int DropLock::release() {
    int r = 0;
    if (dot_first_) {
        r = unflock();
        undot();
    } else {
        undot();
        r = unflock();
    }
    return r;
}

int DropLock::repair(int fd, long& length) { return note_.repair(fd, length); }

bool mbox_flock_until_close(int fd) { return myflock(fd, MYFLOCK_EX) == 0; }

bool mbox_append(DropNote& note, int fd, long from, long to, const std::function<bool()>& put) {
    bool noted = note.begin(fd, from, to) == 0;
    bool ok = put() && fsync(fd) == 0;
    // No half record stays in front of the next append.
    if (!ok && ftruncate(fd, from) == 0) fsync(fd);
    if (noted) note.end();
    return ok;
}

bool mbox_needs_quote(std::string_view line) {
    size_t q = 0;
    while (q < line.size() && line[q] == '>') q++;
    return line.substr(q).starts_with("From ");
}

int mbox_getline(long fsize, long* upto, std::string& bf, int nmax, FILE* f, MboxLines& r) {
    bf.clear();
    r.event = MboxEvent::none;
    r.cont = r.pending;
    r.pending = false;
    size_t limit = nmax > 2 ? static_cast<size_t>(nmax - 2) : 1;
    long taken = 0;
    for (;;) {
        if (r.pos >= r.fill) {
            long left = fsize - *upto - taken;
            if (left <= 0) {
                if (bf.empty()) {
                    r.event = MboxEvent::end;
                    return -1;
                }
                r.event = MboxEvent::end_added;
                *upto += taken;
                bf += '\n';
                return static_cast<int>(bf.size());
            }
            size_t want = static_cast<size_t>(left < 32768 ? left : 32768);
            size_t got = fread(r.buf.data(), 1, want, f);
            if (got == 0) {
                r.event = MboxEvent::read_fail;
                r.want = want;
                return 0;
            }
            r.pos = 0;
            r.fill = got;
        }
        // A piece at the limit is cut, unless the next byte is its own line
        // end: that stays with it instead of coming back as an empty line.
        // So a line end is looked for in the room left plus one byte, and
        // what is taken is appended in one piece, not byte by byte.
        const char* base = r.buf.data() + r.pos;
        size_t avail = r.fill - r.pos;
        size_t room = bf.size() < limit ? limit - bf.size() : 0;
        size_t scan = avail < room + 1 ? avail : room + 1;
        const void* nl = memchr(base, '\n', scan);
        size_t k = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) + 1 : (avail < room ? avail : room);
        bf.append(base, k);
        r.pos += k;
        taken += static_cast<long>(k);
        if (nl) {
            *upto += taken;
            return static_cast<int>(bf.size());
        }
        if (k < avail) {
            r.event = MboxEvent::wrapped;
            *upto += taken;
            bf += '\n';
            r.pending = true;
            return static_cast<int>(bf.size());
        }
    }
}
