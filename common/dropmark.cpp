// dropmark - the note beside an mbox drop while a record is appended to it
//
// The note is one line, "append <from> <to> <device> <inode>": the drop's
// length before the record, its length once the record is whole (-1 when
// the writer could not know it), and the drop file it belongs to.  Once the
// record is synced the note is rewritten as "append 0 0 0 0", which no drop
// matches and which covers no byte, and kept for the next append: making a
// file and removing it again for every delivery cost more than the append
// itself on a file system that searches for a free inode it may reuse.
// Reports through the library's message hooks.
#include "common/dropmark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fileio.h"
#include "common/libhooks.h"

namespace {

struct note {
    long long from = 0, to = 0;
    unsigned long long dev = 0, ino = 0;
};

// note_at - the note open on fd when it is one this system wrote; result 1
// read, -1 a file that is not a trusted note, 2 a trusted but empty note
// (made just before a power failure); size receives the file's length
int note_at(int fd, note& n, off_t& size) {
    struct stat st;
    char buf[160];
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_uid != 0 && st.st_uid != geteuid()) || st.st_size >= static_cast<off_t>(sizeof buf))
        return -1;
    size = st.st_size;
    ssize_t got = pread(fd, buf, sizeof buf - 1, 0);
    if (got < 0) return -1;
    if (got == 0) return 2;
    buf[got] = '\0';
    int used = 0;
    if (sscanf(buf, "append %lld %lld %llu %llu\n%n", &n.from, &n.to, &n.dev, &n.ino, &used) != 4 || used != got ||
        n.from < 0)
        return -1;
    return 1;
}

// idle - a note kept after its record was synced: it covers nothing
bool idle(const note& n) { return n.from == n.to; }

constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// write_padded - buf[0, len) written over the note open on fd, of length
// size, in one write
bool write_padded(int fd, off_t size, char (&buf)[160], int len) {
    if (size > len) {
        // A shorter text is padded with blanks before its line end, which the
        // reader's pattern takes as white space: one write, never a mix of
        // the old note and the new.
        int pad = static_cast<int>(size) - len;
        buf[len - 1] = ' ';
        memset(buf + len, ' ', static_cast<size_t>(pad));
        len += pad;
        buf[len - 1] = '\n';
    }
    return pwrite(fd, buf, static_cast<size_t>(len), 0) == len;
}

constexpr char kIdle[] = "append 0 0 0 0\n";

// rewrite - the trusted note at path made to say buf[0, len) in one write,
// padded to its old length; false when there is none to rewrite.  Without
// any, only an idle note is overwritten: another is an append that was
// never repaired.
bool rewrite(const std::string& path, char (&buf)[160], int len, bool any) {
    UniqueFd nfd(open(path.c_str(), O_RDWR | kOpen));
    note n;
    off_t size = 0;
    int r = nfd ? note_at(nfd.get(), n, size) : -1;
    if (r < 0 || (!any && r == 1 && !idle(n))) return false;
    return write_padded(nfd.get(), size, buf, len) && nfd.close() == 0;
}

}  // namespace

std::string dropmark_name(const std::string& drop) { return drop + ".append"; }

int dropmark_repair(const std::string& drop, int fd, long& length) { return DropNote(drop).repair(fd, length); }

int dropmark_begin(const std::string& drop, int fd, long from, long to) {
    return DropNote(drop).begin(fd, from, to);
}

int dropmark_move(const std::string& drop, int fd, long from, long to) { return DropNote(drop).move(fd, from, to); }

void dropmark_end(const std::string& drop) { DropNote(drop).end(); }

DropNote::DropNote(std::string drop) : drop_(std::move(drop)), path_(dropmark_name(drop_)) {}

int DropNote::repair(int fd, long& length) {
    nfd_.reset();
    // Opened for writing as well, for the append that follows; a note that
    // cannot be written is still read.
    UniqueFd nfd(open(path_.c_str(), O_RDWR | kOpen));
    bool writable = static_cast<bool>(nfd);
    if (!nfd && (errno == EACCES || errno == EROFS)) nfd.reset(open(path_.c_str(), O_RDONLY | kOpen));
    note n;
    off_t size = 0;
    int r = nfd ? note_at(nfd.get(), n, size) : errno == ENOENT ? 0 : -1;
    if (r == 0) return 0;
    if (r < 0) {
        // Not ours (a file a user made under that name): never acted on, never removed.
        lib_dmsg("dropmark: %s is not an append note, left alone", path_.c_str());
        return 0;
    }
    if (r == 1 && idle(n)) {
        if (writable) {
            nfd_ = std::move(nfd);
            size_ = size;
            idle_ = true;
        }
        return 0;
    }
    int cut = 0;
    struct stat st;
    if (r == 1 && fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == n.dev &&
        static_cast<unsigned long long>(st.st_ino) == n.ino) {
        long long dsize = st.st_size;
        // Only an append that stopped between its start and its end is cut; a
        // drop that reached the end holds the whole record.
        if (dsize > n.from && (n.to < 0 || dsize < n.to)) {
            if (ftruncate(fd, static_cast<off_t>(n.from)) != 0 || fsync(fd) != 0) {
                lib_filemsg("dropmark: cannot cut %s back to %lld bytes", drop_.c_str(), n.from);
                return -1;
            }
            lib_emsg("dropmark: cut the unfinished record off %s (%lld bytes back to %lld)", drop_.c_str(), dsize,
                     n.from);
            length = static_cast<long>(n.from);
            cut = 1;
        }
    }
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) lib_filemsg("dropmark: cannot remove %s", path_.c_str());
    return cut;
}

bool DropNote::put(char (&buf)[160], int len) {
    if (!write_padded(nfd_.get(), size_, buf, len)) {
        nfd_.reset();
        return false;
    }
    if (size_ < len) size_ = len;
    return true;
}

// note_line - the note's text for [from, to) on the drop open on fd; its
// length, 0 when the drop cannot be examined
static int note_line(int fd, long from, long to, char (&buf)[160]) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    return snprintf(buf, sizeof buf, "append %ld %ld %llu %llu\n", from, to,
                    static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

int DropNote::begin(int fd, long from, long to) {
    char buf[160];
    int len = note_line(fd, from, to, buf);
    if (len <= 0) return -1;
    if (nfd_ && !idle_) {
        // One note at a time: this one still covers an append.
        errno = EEXIST;
        lib_filemsg("dropmark: cannot make %s", path_.c_str());
        return -1;
    }
    if (nfd_ && put(buf, len)) {
        idle_ = false;
        return 0;
    }
    if (rewrite(path_, buf, len, false)) return 0;
    UniqueFd nfd(open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!nfd) {
        lib_filemsg("dropmark: cannot make %s", path_.c_str());
        return -1;
    }
    if (!write_all(nfd.get(), buf, static_cast<size_t>(len))) {
        nfd.reset();
        unlink(path_.c_str());
        return -1;
    }
    nfd_ = std::move(nfd);
    size_ = len;
    idle_ = false;
    return 0;
}

int DropNote::move(int fd, long from, long to) {
    char buf[160];
    int len = note_line(fd, from, to, buf);
    if (len <= 0) return -1;
    if (nfd_ ? put(buf, len) : rewrite(path_, buf, len, true)) {
        idle_ = false;
        return 0;
    }
    unlink(path_.c_str());
    return begin(fd, from, to);
}

void DropNote::end() {
    char buf[160];
    memcpy(buf, kIdle, sizeof kIdle);
    int len = static_cast<int>(sizeof kIdle) - 1;
    bool ok = nfd_ ? put(buf, len) && nfd_.close() == 0 : rewrite(path_, buf, len, true);
    nfd_.reset();
    idle_ = false;
    if (!ok) unlink(path_.c_str());
}
