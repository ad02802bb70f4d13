// store_burst - preparing and bursting a user's mbox drop (see store_burst.h)
//
// Crash safety: the ".old" file stays until its messages are framed, their
// records written and the index header (which alone makes them visible) is
// on disk; a burst that stops half-way leaves records beyond the header's
// count, which the next burst simply overwrites.  Between that header and
// the emptying of ".old" a note in the bin directory ("burst.done") tells the
// next burst which bytes are stored already, so none is stored twice.  One
// process at a time bursts an ".old" file: it holds the file's flock(2).

#include "keskel/store_burst.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "common/fileio.h"
#include "common/libhooks.h"
#include "common/mbox.h"
#include "keskel/store_bull.h"
#include "keskel/store_conf.h"
#include "keskel/store_files.h"
#include "keskel/store_log.h"
#include "keskel/store_maildir.h"
#include "keskel/store_util.h"
#include "vk_conf/vk_conf.h"

namespace {

long g_frame_limit = FRAME_MAXSIZE;
int g_drop_lock_wait = -1;  // seconds; -1 the dot lock's own (long) wait
long g_uidl_seq = -1;
int g_from_test = -1;

bool is_blank(const std::string& l) { return l == "\n" || l == "\r\n"; }

bool starts(const std::string& l, const char* w) { return l.compare(0, strlen(w), w) == 0; }

// ">From ", ">>From " ... : one ">" comes off.
bool stuffed_from(const std::string& l) {
    size_t i = 0;
    while (i < l.size() && l[i] == '>') i++;
    return i > 0 && l.compare(i, 5, "From ") == 0;
}

// The separator settings of msg_separator: its first character, and whether
// the stuffed form (character, backslash, "n") is in use.
struct SepForm {
    int ch = -1;
    bool stuffed = false;
};

SepForm sep_form() {
    SepForm f;
    const char* s = vkc_get(C_MSG_SEPARATOR);
    if (s && *s) {
        f.ch = static_cast<unsigned char>(s[0]);
        f.stuffed = s[1] == '\\' && s[2] == 'n';
    }
    return f;
}

bool use_flock() { return vkc_true(M_USE_FLOCK) != 0; }

// The date at the end of a "From " line, by the positions of its blanks,
// colons and sign.  e is the index just behind the date.
bool date_ends_at(const char* s, long e) {
    for (long tail : {5L, 9L, 11L}) {
        long t = e - tail;  // just behind the time
        if (t < 0 || s[t] != ' ') continue;
        bool ok = false;
        if (tail == 5) ok = true;                                               // " yyyy"
        else if (tail == 9) ok = s[t + 4] == ' ' || s[t + 5] == ' ';            // " ZZZ yyyy", " yyyy ZZZ"
        else ok = ((s[t + 1] == '+' || s[t + 1] == '-') && s[t + 6] == ' ') ||  // " +hhmm yyyy"
                  (s[t + 5] == ' ' && (s[t + 6] == '+' || s[t + 6] == '-'));    // " yyyy +hhmm"
        if (!ok) continue;
        if (t - 3 < 0 || s[t - 3] != ':') continue;
        long ts = (t - 6 >= 0 && s[t - 6] == ':') ? t - 8 : t - 5;  // start of the time
        if (ts - 12 < 0) continue;
        if (s[ts - 1] == ' ' && s[ts - 4] == ' ' && s[ts - 8] == ' ' && s[ts - 12] == ' ') return true;
    }
    return false;
}

}  // namespace

void store_set_drop_lock_wait(int secs) { g_drop_lock_wait = secs; }
int store_drop_lock_wait() { return g_drop_lock_wait; }

void store_set_frame_limit(long limit) { g_frame_limit = limit > 0 && limit <= FRAME_MAXSIZE ? limit : FRAME_MAXSIZE; }
long store_frame_limit() { return g_frame_limit; }

long uidl_counter() {
    // Seeded from the process id so that the server and its slaves, bursting
    // in the same second, never mint the same value; a forked child reseeds.
    static pid_t seeded = 0;
    if (g_uidl_seq < 0 || seeded != getpid()) {
        seeded = getpid();
        g_uidl_seq = static_cast<long>(seeded) * 100000L;
    }
    return g_uidl_seq;
}

std::string next_uidl_value() {
    long n = uidl_counter();
    g_uidl_seq++;
    char buf[64];
    snprintf(buf, sizeof buf, "%ld.%03ld", static_cast<long>(lib_timesec()), n);
    return buf;
}

int isfromline(const char* s) { return strncmp(s, "From ", 5) == 0; }

int fromline(const char* s) {
    if (!isfromline(s)) return 0;
    if (g_from_test < 0) g_from_test = vkc_true(M_FROM_TEST);
    if (!g_from_test) return 1;
    return from_date_ok(s);
}

int from_date_ok(const char* s) {
    if (!isfromline(s)) return 0;
    long e = static_cast<long>(strcspn(s, "\r\n"));
    if (e > 40) {
        // "... date remote from host": the date ends before " remote".
        long lw = e - 1;
        while (lw > 0 && s[lw - 1] != ' ') lw--;
        if (lw >= 13 && !strncmp(s + lw - 6, " from ", 6) && !strncmp(s + lw - 13, " remote", 7))
            e = lw - 13;
    }
    if (e <= 26) return 0;
    return date_ends_at(s, e) ? 1 : 0;
}

std::string xkeskel() {
    if (vkc_true(C_XKESKEL_HEADER_HIDE)) return std::string();
    return "X-Keskel: Version number supressed";
}

int do_maildir() { return (vkc_true(M_MAILDIR) || vkc_true(M_KESKEL_MAILDIR)) ? 1 : 0; }

int myfgets(long fsize, long* upto, std::string& bf, int nmax, FILE* f, DropReader& r) {
    int n = mbox_getline(fsize, upto, bf, nmax, f, r);
    switch (r.event) {
    case MboxEvent::end: dmsg("myfgets: end of file reached"); break;
    case MboxEvent::end_added: dmsg("myfgets: end of file reached appending EOLS"); break;
    case MboxEvent::read_fail: emsg("myfgets: fread of %zu returned 0", r.want); break;
    case MboxEvent::wrapped: imsg("Drop file line length > %d wrapping", nmax); break;
    case MboxEvent::none: break;
    }
    return n;
}

// ---- MsgWriter -------------------------------------------------------------

void MsgWriter::begin() {
    rec_ = msgrec{};
    text_.clear();
    spilled_ = false;
    frame_ = p_->binf ? ftell(p_->binf.get()) : 0;
    size_ = 0;
    hdrs_ = body_ = 0;
    inhdr_ = true;
    blank_ = xk_ = uidl_ = placed_ = too_big_ = false;
    eol_ = 1;
}

int MsgWriter::write_raw(const std::string& s) {
    text_ += s;
    return text_.size() < kHeld || spill();
}

int MsgWriter::spill() {
    if (!text_.empty() && fwrite(text_.data(), 1, text_.size(), p_->binf.get()) != text_.size()) return 0;
    text_.clear();
    spilled_ = true;
    return 1;
}

int MsgWriter::place() {
    if (placed_) return 1;
    // the bin stays at its end through a burst: every write appends
    frame_ = ftell(p_->binf.get());
    if (frame_ < 0) return 0;
    if (!write_raw(frame_line(-1))) {
        emsg("mdrop: Error writing msg length placeholder to bin file\n");
        reason = "error writing msg length placeholder to bin file";
        return 0;
    }
    placed_ = true;
    return 1;
}

int MsgWriter::line(const std::string& l, bool cont) {
    // Most lines are stored as they came; only a changed one is copied.
    std::string changed;
    const std::string* out = &l;
    if (inhdr_) {
        hdrs_++;
        if (!cont && is_blank(l)) {
            inhdr_ = false;
            blank_ = true;
            eol_ = static_cast<int>(l.size());
            std::string add;
            if (!vkc_true(C_NO_XKESKEL) && !xk_ && !xkeskel().empty()) {
                add += xkeskel() + l;
                hdrs_++;
            }
            if (!uidl_) {
                rec_.uidl = static_cast<int32_t>(size_ + static_cast<long>(add.size()) + 8);
                add += "X-UIDL: " + next_uidl_value() + l + l;
                hdrs_++;
            } else {
                add += l;
            }
            changed = std::move(add);
            out = &changed;
        } else if (!cont) {
            if (starts(l, "deleted")) {
                rec_.deleted = rec_.s_deleted = 1;
                dmsg("Message %ld is marked as deleted\n", static_cast<long>(p_->nmsgs) + 1);
            } else if (starts(l, "X-Keskel:")) {
                xk_ = true;
            } else if (starts(l, "X-UIDL:") && l.size() > 10) {
                size_t i = 7;
                while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) i++;
                if (i < l.size() && l[i] != '\r' && l[i] != '\n') {
                    rec_.uidl = static_cast<int32_t>(size_ + static_cast<long>(i));
                    uidl_ = true;
                }
            } else if (starts(l, "Status:")) {
                if (l.find('R', 7) != std::string::npos) rec_.read = rec_.s_read = 1;
                hdrs_--;
                return 1;
            }
        }
    } else {
        body_++;
        blank_ = !cont && is_blank(l);
    }
    if (!cont && (out == &l || *out == l)) {
        if (sep_ch_ == -2) {  // read once per message writer, not per line
            SepForm sf = sep_form();
            sep_ch_ = sf.ch;
            sep_stuffed_ = sf.stuffed;
        }
        if (sep_stuffed_ && !l.empty() && static_cast<unsigned char>(l[0]) == sep_ch_) {
            changed = l.substr(1);
            out = &changed;
        } else if (stuffed_from(l)) {
            dmsg("stripping '>' from possible From line");
            changed = l.substr(1);
            out = &changed;
        }
    }
    if (too_big_) return 1;
    if (size_ + static_cast<long>(out->size()) > g_frame_limit) {
        // The frame line cannot hold the size: this message is not stored.
        too_big_ = true;
        return 1;
    }
    if (!place()) return 0;
    if (!write_raw(*out)) {
        emsg("mdrop: Error writing line to bin file\n");
        reason = "error writing line to bin file";
        return 0;
    }
    size_ += static_cast<long>(out->size());
    return 1;
}

void MsgWriter::take_blank() {
    if (body_ < 2) {
        imsg("End of message in drop file, message has no body, adding blank line body.");
        return;
    }
    body_--;
    size_ -= p_->crlf_stored ? 2 : 1;
}

int MsgWriter::add_empty_body() {
    // A header that the end of the file cut off ends here as a blank line
    // would end it, so the message gets its X-Keskel and X-UIDL lines like
    // any other and keeps one unique id from session to session.
    if (inhdr_ && !line("\n", false)) return 0;
    inhdr_ = false;
    body_++;
    if (!place()) return 0;
    if (!write_raw("\n")) {
        emsg("mdrop: Error writing line to bin file\n");
        reason = "error writing line to bin file";
        return 0;
    }
    size_ += 1;
    return 1;
}

void MsgWriter::abandon() {
    text_.clear();
    if (placed_ && spilled_ && p_->binf) {
        fflush(p_->binf.get());
        if (ftruncate(fileno(p_->binf.get()), frame_) != 0)
            emsg("mdrop: could not cut bin back to %ld: %s", frame_, strerror(errno));
        fseek(p_->binf.get(), 0, SEEK_END);
    }
    placed_ = false;
}

int MsgWriter::complete(int msgno, bool last, const char* tag) {
    if (!place()) return 0;
    FILE* bf = p_->binf.get();
    text_ += FRAME_END;
    // The frame line is put in while the text is still held; a message longer
    // than that had its placeholder written and gets the line in place.
    std::string fl = frame_line(size_);
    bool framed = false;
    if (!spilled_) {
        text_.replace(0, fl.size(), fl);
        framed = true;
    }
    if (!spill()) {
        emsg("%s: Error writing msg end sequence to bin file\n", tag);
        reason = "error writing msg end sequence to bin file";
        return 0;
    }
    if (!framed && (fflush(bf) != 0 || pwrite(fileno(bf), fl.data(), fl.size(), frame_) !=
                                           static_cast<ssize_t>(fl.size()))) {
        emsg("%s: Error writing msglength for msg %d\n", tag, msgno);
        reason = "error writing msglength for msg " + std::to_string(msgno);
        return 0;
    }
    rec_.offset = static_cast<int32_t>(frame_ + FRAME_LEN);
    rec_.nlines = body_;
    rec_.hdrlines = hdrs_;
    rec_.size = static_cast<int32_t>(size_);
    rec_.hdrsize = 0;
    rec_.bin = p_->cbin;
    // records follow each other: the index is positioned only when it is not there already
    long at = 16 + 44L * (msgno - 1);
    if ((ftell(p_->midxf.get()) != at && fseek(p_->midxf.get(), at, SEEK_SET) != 0) ||
        fwrite(&rec_, sizeof rec_, 1, p_->midxf.get()) != 1) {
        emsg("%s: Error writing msgrec for msg %d", tag, msgno);
        reason = "error writing msgrec for msg " + std::to_string(msgno);
        return 0;
    }
    brec_->fsize += static_cast<int32_t>(size_ + 16);
    brec_->used += static_cast<int32_t>(size_ + 16);
    brec_->nmsgs++;
    dmsg("%u, hdrs=%d body=%u size=%u bin=%d x%d\n", static_cast<unsigned>(msgno), hdrs_,
         static_cast<unsigned>(body_), static_cast<unsigned>(size_), p_->cbin,
         !strcmp(tag, "mdrop") ? (last ? 2 : 1) : 5);
    if (!last && brec_->fsize > BIN_FULL) {
        if (!store_put_binrec(p_, *brec_, reason)) return 0;
        if (!nextbin(p_, brec_)) {
            emsg("mdrop_burst: couldn't get next bin file, nextbin() returned false");
            reason = "mdrop_burst: couldn't get next bin file, nextbin() returned false";
            return 0;
        }
    }
    return 1;
}

// ---- shared burst steps -------------------------------------------------------

int store_put_binrec(pop3chanPtr p, const binrec& brec, std::string& reason) {
    if (!p->bidxf || fseek(p->bidxf.get(), 12 + 12L * p->cbin, SEEK_SET) != 0) {
        dmsg("mdrop: Can't set to record %d\n", p->cbin);
        reason = "can't set to record " + std::to_string(p->cbin) + "\n";
        return 0;
    }
    if (fwrite(&brec, sizeof brec, 1, p->bidxf.get()) != 1 || fflush(p->bidxf.get()) != 0) {
        dmsg("mdrop: Error writing binrec for msg %d\n", p->nmsgs);
        reason = "error writing binrec for msg " + std::to_string(p->nmsgs) + "\n";
        return 0;
    }
    return 1;
}

int store_burst_bulletins(pop3chanPtr p, binrec* brec, std::string& reason) {
    if (p->hbna < 0) return 1;
    for (;;) {
        dmsg("%s Checking for bulletins", p->user.c_str());
        FILE* f = bull_next(p);
        if (!f) break;
        msgrec mrec{};
        if (!do_bull(f, p, brec, &mrec)) {
            emsg("mdrop_burst: do_bull() failed");
            reason = "do_bull() failed";
            return 0;
        }
    }
    return 1;
}

int store_open_index(pop3chanPtr p, keskel::msghdr* h, std::string& reason, const char* tag) {
    bool md = !strcmp(tag, "maildir");
    // The bin directory may sit where the user can write (a home directory):
    // never work through a link planted in its place.
    struct stat dst;
    if (lstat(bin_dirname(p).c_str(), &dst) == 0 && !S_ISDIR(dst.st_mode)) {
        emsg("%s: bin directory %s is not a directory", md ? "maildir_burst" : "mdrop_burst", bin_dirname(p).c_str());
        reason = "bin directory is not a directory";
        return 0;
    }
    if (!finish_compaction(p)) {
        reason = "could not finish the compaction of the store of " + p->user;
        return 0;
    }
    std::string path = store_path(p, p->cfolder);
    dmsg("using idxfname {%s}", path.c_str());
    p->midxf.reset(store_fopen(path.c_str(), "r+"));
    if (p->midxf) {
        bool bad = false;
        if (fseek(p->midxf.get(), 0, SEEK_SET) != 0 || fread(h, sizeof *h, 1, p->midxf.get()) != 1) {
            emsg(md ? "maildir-3: Could not read msgidx header from %s Error: %s\n"
                    : "mdrop-3: Could not read msgidx header from %s Error: %s\n",
                 path.c_str(), strerror(errno));
            bad = true;
        } else if (h->nmsgs < 0 || h->nmsgs > STORE_MAXMSGS) {
            emsg(md ? "maildir-4: Could not read msgidx header from %s contained bad values %d\n"
                    : "mdrop-4: Could not read msgidx header from %s contained bad values %d\n",
                 path.c_str(), h->nmsgs);
            bad = true;
        } else if (strncmp(h->ffvrsn, "1.0", 8) != 0) {
            emsg(md ? "maildir_burst: wrong file format. %s cf %s\n" : "mdrop: wrong file format. %s cf %s\n",
                 std::string(h->ffvrsn, strnlen(h->ffvrsn, 8)).c_str(), "1.0");
            bad = true;
        }
        if (!bad) return 1;
        p->midxf.reset();
        // A damaged index: the whole store becomes mail in the ".old" drop again,
        // and is burst from scratch in this same run.
        if (!drop_bins(p)) {
            reason = "could not turn the damaged store back into the drop file";
            return 0;
        }
        // The copied-back mail is burst in this same run: with no drop in hand
        // the ".old" file is taken up here.
        if (!p->mf) p->mf.reset(store_fopen((p->drop_dir + ".old").c_str(), "r+"));
        if (p->mf) {
            struct stat st;
            if (fstat(fileno(p->mf.get()), &st) == 0) p->dropsize = static_cast<long>(st.st_size);
        }
    } else if (errno != ENOENT) {
        char buf[1024];
        snprintf(buf, sizeof buf, "can't open index file {%s} for %s\n - %s", path.c_str(),
                 p->user.c_str(), strerror(errno));
        emsg("%s", buf);
        reason = std::string("mdrop_burst: Can't open index file {") + path + "} for " + p->user +
                 "\n - " + strerror(errno);
        return 0;
    }
    imsg("mdrop_burst: Creating %s for %s\n", p->cfolder.c_str(), p->user.c_str());
    std::string dir = bin_dirname(p);
    create_dir(dir.c_str());  // the base directory, when it is not there yet
    if (ux_mymkdir(dir.c_str(), 0775) != 0 && errno != EEXIST)
        dmsg(md ? "maildir_burst: Error creating directory for %s: %s\n"
                : "mdrop_burst: Error creating directory for %s: %s\n",
             p->user.c_str(), strerror(errno));
    if (md) set_permissions(dir.c_str(), p->uid, p->gid, 0700, 0700);
    else set_permissions(dir.c_str(), p->uid, p->gid, 0700, 0700);
    keskel::msghdr nh{};
    memcpy(nh.ffvrsn, "1.0", 4);
    nh.nmsgs = 0;
    nh.hna = 0;
    ReplaceMode how{.mode = 0600, .uid = vkc_true(C_SET_USER_OWNED) ? p->uid : -1, .gid = p->gid};
    if (replace_file(path, {reinterpret_cast<const char*>(&nh), sizeof nh}, how) != ReplaceStep::done) {
        char buf[1024];
        snprintf(buf, sizeof buf, "can't open index file {%s} for %s\n - %s", path.c_str(),
                 p->user.c_str(), strerror(errno));
        emsg("mdrop_burst: Can't create index file {%s} for %s - %s\n", path.c_str(), p->user.c_str(),
             strerror(errno));
        reason = buf;
        return 0;
    }
    p->midxf.reset(store_fopen(path.c_str(), "r+"));
    if (!p->midxf || fread(h, sizeof *h, 1, p->midxf.get()) != 1) {
        emsg(md ? "maildir_burst: Could not write msgidx header from %s\n"
                : "mdrop_burst: Could not write msgidx header from %s\n - %s",
             path.c_str(), strerror(errno));
        reason = "could not write msgidx header from " + path + "\n - " + strerror(errno);
        return 0;
    }
    return 1;
}

// ---- preparing the drop ----------------------------------------------------

namespace {

std::string drop_old_name(const pop3chan* p) {
    const char* d = vkc_get(C_DROP_OLD);
    if (!d || !*d) return std::string();
    std::string v = d;
    size_t tilde = v.find('~');
    if (tilde != std::string::npos) {
        size_t slash = p->drop_dir.rfind('/');
        std::string dir = slash == std::string::npos ? "" : p->drop_dir.substr(0, slash + 1);
        std::string name = slash == std::string::npos ? p->drop_dir : p->drop_dir.substr(slash + 1);
        return dir + v.substr(0, tilde) + name + v.substr(tilde + 1);
    }
    if (v.find('/') == std::string::npos) return p->drop_dir + v;
    return std::string();  // a "/" without "~" names no useful file
}

// Take over mail another mail reader left, without overwriting an unfinished burst.
void take_drop_old(pop3chanPtr p, const std::string& oldname) {
    std::string other = drop_old_name(p);
    if (other.empty()) return;
    dmsg("Looking for {%s}", other.c_str());
    struct stat st;
    if (lstat(oldname.c_str(), &st) == 0) return;
    if (link(other.c_str(), oldname.c_str()) == 0) {
        unlink(other.c_str());
        dmsg("Renamed %s as %s\n", other.c_str(), oldname.c_str());
    }
}

// Install a fresh empty drop at path, unless a delivery already made one.
int install_new_drop(pop3chanPtr p, const std::string& path) {
    std::string nw = p->drop_dir + ".new";
    unlink(nw.c_str());
    int fd = store_open(nw.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0660);
    if (fd < 0) {
        emsg("mdrop_check: Cant create new drop file {%s} - %s\n", nw.c_str(), strerror(errno));
        return -1;
    }
    int ok = umowner_fd(p, fd, nw.c_str());
    close(fd);
    if (!ok) {
        unlink(nw.c_str());
        return -1;
    }
    // link() never replaces: a drop created by a delivery in the meantime stays.
    if (link(nw.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        emsg("mdrop_check: Cant  rename %s as %s - %s\n", nw.c_str(), path.c_str(), strerror(errno));
        unlink(nw.c_str());
        return -1;
    }
    unlink(nw.c_str());
    fsync_parent(path);
    return 0;
}

// open_old - the old drop, held for this burst alone: its own flock(2) on
// the open file (not the drop writers' lock, which may be fcntl-style) says
// that a process bursts it; the lock goes with the process however it ends.
// Null with *busy set when another process holds it.
FILE* open_old(const std::string& oldname, bool* busy) {
    *busy = false;
    int fd = store_open(oldname.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *busy = errno == EWOULDBLOCK;
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "r+");
    if (!f) close(fd);
    return f;
}

}  // namespace

int mdrop_check(pop3chanPtr p) {
    StoreProfile prof(14);
    if (p->mf) {
        emsg("drop_check: mf already open");
        p->mf.reset();
    }
    if (do_maildir()) {
        p->maildir_dir = maildir_path(p);
        dmsg("maildir for %s is %s", p->user.c_str(), p->maildir_dir.c_str());
        p->maildir_msgs = wild_find_any(p->maildir_dir.c_str(), "*");
        dmsg("maildir_msgs  for %s is %d", p->user.c_str(), p->maildir_msgs);
        if (p->maildir_msgs) p->clean = 0;
        if (!vkc_true(M_USE_DROP)) return 0;
    }
    std::string oldname = p->drop_dir + ".old";
    if (!p->drop_dir.empty()) take_drop_old(p, oldname);
    std::string path = p->drop_dir + vkc_get(C_DROP_EXT);
    dmsg("Drop file path for %s is {%s}", p->user.c_str(), path.c_str());
    if (p->user.empty() || p->drop_dir.empty() || !store_user_name_ok(p->user.c_str())) {
        emsg("mdrop_check: invalid user or drop_dir passed");
        return -1;
    }
    struct stat st;
    bool busy = false;
    if (lstat(oldname.c_str(), &st) == 0) {
        imsg("mdrop_check: mdrop.old already exists - using it {%s}\n", oldname.c_str());
        p->mf.reset(open_old(oldname, &busy));
        if (busy) {
            imsg("mdrop_check: %s is being burst by another process", oldname.c_str());
            return -2;
        }
        if (!p->mf || fstat(fileno(p->mf.get()), &st) != 0) {
            emsg("mdrop_check: Cant get size of mdrop.old - %s", strerror(errno));
            p->mf.reset();
            return -1;
        }
        p->dropsize = static_cast<long>(st.st_size);
        if (p->dropsize > 0) {
            p->clean = 0;
            return 0;
        }
        p->mf.reset();
        dmsg("mdrop_check: %s size=0 so deleting it", oldname.c_str());
        if (unlink(oldname.c_str()) != 0)
            emsg("mdrop_check: Can't delete %s - %s", oldname.c_str(), strerror(errno));
    }
    p->dropsize = 0;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && !bull_check(p)) {
        dmsg("mdrop_check: size 0 so skipping stuff");
        return 0;
    }
    p->clean = 0;
    // Opened without following links and checked on the descriptor, so the
    // file examined is the file used.
    bool existed = true;
    int fd = store_open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        existed = false;
        fd = store_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0660);
        if (fd < 0 && errno == ENOENT) {
            dmsg("mdrop_check: Trying mkdir %s", path.c_str());
            create_dir(path.c_str());
            fd = store_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0660);
        }
        if (fd < 0 && errno == EEXIST) {
            existed = true;
            fd = store_open(path.c_str(), O_RDWR | O_NONBLOCK);
        }
        if (fd < 0) {
            emsg("mdrop_check: Still can't open/create drop file {%s} - %s", path.c_str(), strerror(errno));
            return -1;
        }
        if (!existed && !umowner_fd(p, fd, path.c_str())) {
            close(fd);
            return -1;
        }
    } else if (fd < 0) {
        if (errno == ELOOP) emsg("mdrop_check: Drop file %s is not a regular file\n", path.c_str());
        else emsg("mdrop_check: Can't open drop file %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        emsg("mdrop_check: Drop file %s is not a regular file\n", path.c_str());
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const char* kill = vkc_get(C_DROP_KILL);
    if (existed && kill && *kill) {
        std::string k = p->drop_dir + kill, ko = k + "_old";
        if (unlink(ko.c_str()) != 0 && errno != ENOENT) imsg("mdrop_check: Can't kill old drop_kill file %s\n", ko.c_str());
        if (rename(k.c_str(), ko.c_str()) != 0 && errno != ENOENT)
            imsg("mdrop_check: Can't rename drop_kill file %s as %s\n", k.c_str(), ko.c_str());
    }
    {
        StoreProfile pc(9);
        if (!chkowner(p, fd)) return -1;
    }
    dmsg("Locking file %s", path.c_str());
    StoreProfile pl(11);
    DropLock lk(path);  // let go before fd is closed
    if (use_flock() && !lk.flock(fd)) {
        imsg("mdrop_check: Can't lock drop file  {%s}", path.c_str());
        close(fd);
        return -2;
    }
    bool dotted = g_drop_lock_wait < 0 ? lk.dot(2, DotWait::at_least_20) : lk.dot(g_drop_lock_wait, DotWait::as_given);
    if (!dotted) {
        imsg("mdrop_check: Can't lock drop file {%s}", path.c_str());
        lk.release();
        close(fd);
        return -2;
    }
    if (fstat(fd, &st) == 0) p->dropsize = static_cast<long>(st.st_size);
    auto unlock = [&]() {
        int r = 0;
        if (lk.release() != 0) {
            emsg("mdrop_check: Cant unlock drop.old file {%s}\n", oldname.c_str());
            r = -1;
        }
        close(fd);
        return r;
    };
    // A delivery that a kill stopped half-way is cut back before the drop is
    // taken: the burst never frames a cut record, nor one glued onto it.
    if (lk.repair(fd, p->dropsize) < 0) {
        unlock();
        return -1;
    }
    if (rename(path.c_str(), oldname.c_str()) != 0) {
        emsg("mdrop_check: Cant rename %s as %s - %s\n", path.c_str(), oldname.c_str(), strerror(errno));
        unlock();
        return -1;
    }
    // The fresh drop goes in while the locks are still held, so no delivery
    // can slip between the rename and the new file.
    int inst = install_new_drop(p, path);
    if (unlock() != 0 || inst != 0) {
        // The mail is safe in ".old" either way; the next preparation bursts it.
        if (inst != 0) return -1;
    }
    p->mf.reset(open_old(oldname, &busy));
    if (busy) {
        imsg("mdrop_check: %s is being burst by another process", oldname.c_str());
        return -2;
    }
    if (!p->mf) {
        emsg("mdrop_check: Cant open renamed {%s} - %s\n", oldname.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

// ---- bursting ----------------------------------------------------------------

namespace {

struct Range {
    long from, to;  // bytes of the ".old" file
};

// The note of a burst about to commit: which old drop (device and inode),
// how many of its bytes, the last of those bytes (so that mail a late
// delivery put into the emptied file is never taken for them) and the index
// count the commit makes.  Written and synced before the index header takes
// the new messages, removed once the old drop is emptied; a note found with
// the index at that count says that those bytes are stored already and must
// not be burst again.  Messages too large for the store go back into the
// live drop after the commit: the note lists them ("big"), and says, before
// the first byte goes back, how long the live drop was then ("ret"), so
// that a later burst can tell whether that return was made.
struct BurstNote {
    long dev = 0, ino = 0, size = 0;
    int nmsgs = -1;
    std::string tail;  // hex of the bytes before size, at most kTail
    std::vector<Range> big;
    long ret_dev = 0, ret_ino = 0, ret_len = -1;  // the live drop when the return began
};
constexpr long kTail = 32;

std::string note_path(const pop3chan* p) { return store_path(p, "burst.done"); }
bool note_write(const pop3chan* p, const BurstNote& n);

// begins_with_range - the drop open on fd holds, at byte at, the first bytes
// of range r of old (a delivery that came after a kill holds other ones)
bool begins_with_range(int fd, long at, FILE* old, const Range& r) {
    char a[256], b[256];
    size_t n = static_cast<size_t>(r.to - r.from < 256 ? r.to - r.from : 256);
    return pread(fd, a, n, at) == static_cast<ssize_t>(n) && pread(fileno(old), b, n, r.from) == static_cast<ssize_t>(n) &&
           memcmp(a, b, n) == 0;
}

// Put messages that could not be stored back at the end of the live drop,
// under the same locks as a delivery, so they are neither lost nor stored
// torn.  The note says where the return begins before any byte of it is
// written; a return it already records as begun on this drop is done when
// the drop (its cut record repaired) has grown since.
int return_to_drop(pop3chanPtr p, FILE* old, BurstNote& note) {
    const std::vector<Range>& ranges = note.big;
    if (ranges.empty()) return 1;
    std::string path = p->drop_dir + vkc_get(C_DROP_EXT);
    int fd = store_open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK, 0660);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        emsg("mdrop_burst: cannot reopen drop %s for oversized messages: %s", path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return 0;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    DropLock lk(path);  // let go before fd is closed
    if (use_flock() && !lk.flock(fd, true)) {
        close(fd);
        return 0;
    }
    int ok = lk.dot(2, DotWait::at_least_20);
    long len = 0;
    if (ok && fstat(fd, &st) == 0) len = static_cast<long>(st.st_size);
    if (ok && lk.repair(fd, len) < 0) ok = 0;
    bool done = false;
    if (ok && fstat(fd, &st) == 0) {
        done = note.ret_len >= 0 && static_cast<long>(st.st_dev) == note.ret_dev &&
               static_cast<long>(st.st_ino) == note.ret_ino && len > note.ret_len &&
               begins_with_range(fd, note.ret_len + (note.ret_len > 0 ? 1 : 0), old, ranges[0]);
        if (!done) {
            note.ret_dev = static_cast<long>(st.st_dev);
            note.ret_ino = static_cast<long>(st.st_ino);
            note.ret_len = len;
            if (!note_write(p, note)) ok = 0;
            else store_commit_step("returning");
        }
    }
    if (done) {
        imsg("mdrop_burst: the oversized messages of %s are back in the drop already", p->user.c_str());
    } else if (ok) {
        std::vector<char> buf(32768);
        long end = len;
        for (const Range& r : ranges) end += (end > 0 ? 1 : 0) + (r.to - r.from);
        // Nothing half-returned stays: a failed return is cut back.
        ok = mbox_append(lk.note(), fd, len, end, [&]() {
            bool need_sep = len > 0;
            for (const Range& r : ranges) {
                if (need_sep && write(fd, "\n", 1) != 1) return false;
                need_sep = true;
                for (long at = r.from; at < r.to;) {
                    size_t want = static_cast<size_t>(r.to - at < 32768 ? r.to - at : 32768);
                    ssize_t got = pread(fileno(old), buf.data(), want, at);
                    if (got <= 0 || write(fd, buf.data(), static_cast<size_t>(got)) != got) return false;
                    at += got;
                }
            }
            return true;
        });
    }
    lk.release();
    close(fd);
    return ok;
}

// tail_of - hex of the kTail bytes (fewer at the start) before size in fd; "" unreadable
std::string tail_of(int fd, long size) {
    long from = size > kTail ? size - kTail : 0;
    char buf[kTail];
    ssize_t n = pread(fd, buf, static_cast<size_t>(size - from), from);
    if (n != size - from) return "";
    std::string hex = "x";
    for (ssize_t i = 0; i < n; i++) {
        char b[3];
        snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(buf[i]));
        hex += b;
    }
    return hex;
}

bool note_write(const pop3chan* p, const BurstNote& n) {
    char buf[256];
    int len = snprintf(buf, sizeof buf, "%ld %ld %ld %d %s\n", n.dev, n.ino, n.size, n.nmsgs, n.tail.c_str());
    if (len <= 0 || len >= static_cast<int>(sizeof buf)) return false;
    std::string text(buf, static_cast<size_t>(len));
    for (const Range& r : n.big) text += "big " + std::to_string(r.from) + " " + std::to_string(r.to) + "\n";
    if (n.ret_len >= 0)
        text += "ret " + std::to_string(n.ret_dev) + " " + std::to_string(n.ret_ino) + " " + std::to_string(n.ret_len) + "\n";
    return replace_file(note_path(p), text) == ReplaceStep::done;
}

// note_read - the note of a burst of the old drop in hand, if there is one
bool note_read(pop3chanPtr p, BurstNote& n) {
    FILE* f = store_fopen(note_path(p).c_str(), "r");
    if (!f) return false;
    char tail[2 * kTail + 8] = "";
    bool read = fscanf(f, "%ld %ld %ld %d %70s", &n.dev, &n.ino, &n.size, &n.nmsgs, tail) == 5;
    n.tail = tail;
    char word[8];
    long a, b, c;
    while (read && fscanf(f, "%7s", word) == 1) {
        if (!strcmp(word, "big") && fscanf(f, "%ld %ld", &a, &b) == 2 && a >= 0 && a < b && b <= n.size) {
            n.big.push_back({a, b});
        } else if (!strcmp(word, "ret") && fscanf(f, "%ld %ld %ld", &a, &b, &c) == 3) {
            n.ret_dev = a;
            n.ret_ino = b;
            n.ret_len = c;
        } else {
            read = false;
        }
    }
    fclose(f);
    struct stat st;
    int fd = fileno(p->mf.get());
    return read && fstat(fd, &st) == 0 && static_cast<long>(st.st_dev) == n.dev &&
           static_cast<long>(st.st_ino) == n.ino && n.size <= p->dropsize && tail_of(fd, n.size) == n.tail;
}

// burst_before - bytes at the start of the old drop in hand that a burst cut
// short after its commit has stored already (0: burst it all), read before
// anything changes the index: count is its header count then (-2 damaged).
// Those bytes are in the bins once the note was written, so a damaged index,
// whose whole store goes back into the old drop, has them too.  What the
// burst meant to return to the live drop goes there now, once.
long burst_before(pop3chanPtr p, int count, std::string& reason) {
    BurstNote n;
    if (!note_read(p, n) || (n.nmsgs != count && count != -2)) {
        unlink(note_path(p).c_str());  // a commit that never happened, or an old drop emptied since
        return 0;
    }
    imsg("mdrop_burst: the first %ld bytes of the old drop of %s are stored already, not bursting them again",
         n.size, p->user.c_str());
    if (!return_to_drop(p, p->mf.get(), n)) {
        emsg("mdrop_burst: could not put oversized messages back into the drop of %s", p->user.c_str());
        reason = "could not put oversized messages back into the drop file";
        return -1;
    }
    if (!n.big.empty()) {
        n.big.clear();
        n.ret_len = -1;
        if (!note_write(p, n)) return -1;
    }
    return n.size;
}

}  // namespace

int mdrop_burst(pop3chanPtr p, std::string* reason_out) {
    std::string scratch;
    std::string& reason = reason_out ? *reason_out : scratch;
    reason = "no failure, or no reason for failure";
    StoreProfile prof(p->dropsize != 0 ? 16 : 15);
    uint32_t t0 = lib_msecs();
    set_user_encoded(p);
    auto fail = [&](const std::string& why) {
        if (!why.empty()) reason = why.substr(0, 511);
        p->bidxf.reset();
        p->midxf.reset();
        p->mf.reset();
        if (p->binf) {
            p->binf.reset();
            store_pchan_nopen(-1);
        }
        return 0;
    };
    // The note of a burst cut short after its commit is read before anything
    // changes the index: the maildir burst adds to its count, and a damaged
    // index turns the whole store back into the old drop.
    long burst_from = 0;
    if (p->dropsize != 0 && p->mf) {
        if (p->bindir_dir.empty()) store_set_user_bindir(p);
        if (!finish_compaction(p)) return fail("could not finish the compaction of the store of " + p->user);
        burst_from = burst_before(p, store_index_count(p, p->cfolder), reason);
        if (burst_from < 0) return fail("");
        if (burst_from >= p->dropsize) {
            // all of it is stored: only the emptying was left to do
            if (ftruncate(fileno(p->mf.get()), 0) != 0 || fdatasync(fileno(p->mf.get())) != 0)
                return fail("can't empty processed drop file " + p->drop_dir + ".old");
            unlink(note_path(p).c_str());
            p->mf.reset();
            p->dropsize = 0;
            burst_from = 0;
        }
    }
    if (do_maildir()) {
        int r = maildir_burst(p);
        if (!r) {
            char buf[128];
            snprintf(buf, sizeof buf, "failed to burst maildir - maildir_burst() returned %d", r);
            emsg("%s", buf);
            return fail(buf);
        }
        if (!vkc_true(M_USE_DROP)) {
            imsg("using maildir, but not using drop, so not continuing to burst");
            reason = "using maildir, but not using drop, so not continuing to burst";
            return r;
        }
    }
    dmsg("Bursting mail file for %s... \n", p->user.c_str());
    if (p->midxf) {
        emsg("burst: midxf open");
        p->midxf.reset();
    }
    if (p->bidxf) {
        dmsg("burst: bidxf open");
        p->bidxf.reset();
    }
    SepForm sf = sep_form();
    if (sf.stuffed) dmsg("dotstuff is true\n");
    if (p->bindir_dir.empty()) store_set_user_bindir(p);
    // Maildir messages were loaded already: drop what is in memory, the files
    // hold it all and are opened again here.
    p->msgs.reset();
    p->bins.reset();

    keskel::msghdr midxhdr;
    if (!store_open_index(p, &midxhdr, reason, "mdrop")) return fail("");
    p->nmsgs = midxhdr.nmsgs;
    p->hna = p->s_hna = midxhdr.hna;
    if (!(p->dropsize != 0 && p->mf)) {
        // a note is stale once no old drop holds mail
        struct stat ost;
        if (lstat((p->drop_dir + ".old").c_str(), &ost) != 0 || ost.st_size == 0) unlink(note_path(p).c_str());
    }
    bool bull_due = bull_check(p) != 0;
    if (p->dropsize == 0 && p->nmsgs == 0 && !bull_due) {
        imsg("mdrop_burst: Drop file is empty, no messages listed, so skipping burst and index load");
        reason = "drop file is empty, no messages listed, so skipping burst and index load";
        p->clean = 1;
        p->midxf.reset();
        p->mf.reset();
        return 1;
    }
    if (fseek(p->midxf.get(), 16 + 44L * p->nmsgs, SEEK_SET) != 0) {
        emsg("mdrop: Can't set to msg idx record %d", p->nmsgs);
        return fail("can't set to message index record " + std::to_string(p->nmsgs));
    }
    binhdr bidxhdr;
    if (!open_bin_idx(p, &bidxhdr)) return fail("can't open bin index for user " + p->user);

    bool tail_locked = false;
    std::vector<Range> big;
    if (p->dropsize != 0 || bull_due) {
        binrec brec{};
        if (p->dropsize != 0) {
            if (!p->mf) {
                emsg("Unable to find mdrop file \n");
                return fail("unable to find mdrop file");
            }
            p->crlf_stored = vkc_true(C_CRLF_STORED);
            dmsg("%s burst start", p->user.c_str());
        }
        if (!nextbin(p, &brec)) {
            emsg("mdrop_burst: couldn't get next bin file, nextbin() returned false");
            return fail("mdrop_burst: couldn't get next bin file, nextbin() returned false");
        }
        int msgno = p->nmsgs;
        if (p->dropsize != 0) {
            if (fseek(p->mf.get(), burst_from, SEEK_SET) != 0) return fail("unable to find mdrop file");
            DropReader rd;
            MsgWriter w(p, &brec);
            long upto = burst_from, msg_start = burst_from, prev_len = 0;
            bool have = false, prev_blank = false;
            std::string line;
            auto report_big = [&](long from, long to) {
                emsg("mdrop_burst: message of %ld bytes for %s is too large for the store, left in the drop",
                     to - from, p->user.c_str());
                big.push_back({from, to});
                w.abandon();
            };
            for (;;) {
                long line_start = upto;
                int n = myfgets(p->dropsize, &upto, line, 5000, p->mf.get(), rd);
                if (n == -1 && !tail_locked) {
                    // A delivery that opened the drop before it was moved may have
                    // appended to it since: take the lock and burst that tail too.
                    tail_locked = true;
                    if (use_flock()) mbox_flock_until_close(fileno(p->mf.get()));
                    struct stat st;
                    if (fstat(fileno(p->mf.get()), &st) == 0 && st.st_size > p->dropsize) {
                        dmsg("mdrop_burst: %ld bytes appended to the old drop meanwhile",
                             static_cast<long>(st.st_size) - p->dropsize);
                        p->dropsize = static_cast<long>(st.st_size);
                        continue;
                    }
                }
                if (n <= 0) break;
                bool cont = rd.cont;
                bool sep;
                if (sf.ch >= 0)
                    sep = !cont && static_cast<unsigned char>(line[0]) == sf.ch &&
                          (!sf.stuffed || line.find_first_of("\r\n") == 1);
                else
                    sep = !cont && fromline(line.c_str());
                if (!have) {
                    if (!cont && (is_blank(line) || sep || fromline(line.c_str()))) {
                        msg_start = sf.ch >= 0 ? upto : line_start;
                        prev_blank = is_blank(line);
                        prev_len = n;
                        continue;
                    }
                    have = true;
                    w.begin();
                } else if (sep && !w.in_header() && (sf.ch >= 0 || prev_blank)) {
                    if (w.too_big()) {
                        report_big(msg_start, sf.ch >= 0 ? upto : line_start - prev_len);
                    } else {
                        if (sf.ch < 0) w.take_blank();
                        if (!w.complete(++msgno, false, "mdrop")) return fail(w.reason);
                    }
                    w.begin();
                    msg_start = sf.ch >= 0 ? upto : line_start;
                    prev_blank = false;
                    prev_len = n;
                    continue;
                }
                prev_blank = !cont && is_blank(line);
                prev_len = n;
                if (!w.line(line, cont)) return fail(w.reason);
            }
            if (have) {
                if (w.too_big()) {
                    report_big(msg_start, upto);
                } else if (w.body_lines() > 0) {
                    if (!w.complete(++msgno, true, "mdrop")) return fail(w.reason);
                } else if (w.header_lines() > 0) {
                    imsg("End of drop file, message has no body, adding blank line body.");
                    if (!w.add_empty_body() || !w.complete(++msgno, true, "mdrop")) return fail(w.reason);
                }
            }
        }
        p->nmsgs = msgno;
        if (!store_burst_bulletins(p, &brec, reason)) return fail("");
        if (!store_put_binrec(p, brec, reason)) return fail("");
    } else {
        dmsg("dpsize=0 but have msgs so no burst but load indexes");
    }
    dmsg("%s Found %d messages\n", p->user.c_str(), p->nmsgs);
    BurstNote note;
    if (p->dropsize != 0) {
        struct stat st;
        if (p->mf && fstat(fileno(p->mf.get()), &st) == 0) {
            note.dev = static_cast<long>(st.st_dev);
            note.ino = static_cast<long>(st.st_ino);
            note.size = p->dropsize;
            note.nmsgs = p->nmsgs;
            note.tail = tail_of(fileno(p->mf.get()), p->dropsize);
            note.big = big;
        }
        if (!p->mf || note.nmsgs < 0 || !note_write(p, note)) {
            emsg("mdrop_burst: could not note the burst of %s: %s", p->user.c_str(), strerror(errno));
            return fail("could not note the burst in " + note_path(p));
        }
        store_commit_step("noted");
    }
    // without a burst here, the records were synced by whoever stored them
    if (!loadindexes(p, &bidxhdr, &midxhdr, p->dropsize != 0 || bull_due)) {
        emsg("mdrop_burst: failed to load indexes into memory for user %s", p->user.c_str());
        return fail("mdrop_burst: failed to load indexes into memory for user " + p->user);
    }
    if (p->binf) {
        p->binf.reset();
        store_pchan_nopen(-1);
    }
    if (p->dropsize != 0) store_commit_step("committed");
    if (!big.empty()) {
        // Only after the commit: a burst killed before it finds them again and returns them then
        if (!return_to_drop(p, p->mf.get(), note)) {
            emsg("mdrop_burst: could not put oversized messages back into the drop of %s", p->user.c_str());
            reason = "could not put oversized messages back into the drop file";
            p->mf.reset();
            return 0;
        }
        store_commit_step("returned");
    }
    if (p->dropsize != 0) {
        // Emptied under its lock rather than removed: a delivery that checked
        // the drop before it was moved and gets its lock only now still lands
        // in a file that the next preparation reads (an empty one is removed there).
        std::string oldname = p->drop_dir + ".old";
        bool emptied = p->mf && ftruncate(fileno(p->mf.get()), 0) == 0 && fdatasync(fileno(p->mf.get())) == 0;
        if (!emptied && unlink(oldname.c_str()) != 0) {
            emsg("mdrop: Can't delete processed drop file%s\n", oldname.c_str());
            reason = "can't delete processed drop file " + oldname;
            p->mf.reset();
            return 0;
        }
        store_commit_step("emptied");
        unlink(note_path(p).c_str());
    }
    p->clean = 1;
    p->mf.reset();  // closing drops the lock on the removed file
    double secs = static_cast<double>(lib_msecs() - t0) / 1000.0;
    bool loud = list_match(vkc_get(M_POP_LOG), "burst") != 0 ||
                std::string(vkc_get(M_POP_LOG)).find("burst") != std::string::npos;
    if (p->dropsize == 0) {
        if (loud) imsg("%s Noburst of %d msgs", p->user.c_str(), p->nmsgs);
        else dmsg("%s Noburst of %d msgs", p->user.c_str(), p->nmsgs);
    } else {
        if (loud) imsg("%s Burst of %d msgs %ld bytes took %1.3f secs", p->user.c_str(), p->nmsgs, p->dropsize, secs);
        else dmsg("%s Burst of %d msgs %ld bytes took %1.3f secs", p->user.c_str(), p->nmsgs, p->dropsize, secs);
    }
    return 1;
}
