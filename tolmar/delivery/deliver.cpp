// deliver - local delivery to mbox drop files (see deliver.h)
//
// The drop format is shared with the POP3 server, its slave and the list
// server, so the record layout here is binding: an empty line between
// records, "From <sender>  <asctime>", the message lines with one SMTP dot
// removed and "From " lines quoted with '>', and the four headers a mailbox
// relies on added before the end of the header block.
//
// The drop is opened with O_NOFOLLOW (created with O_EXCL when missing) and
// locked, checked, sized, written, synced and handed to its owner through the
// one descriptor: nothing is done again by path after the open, so a link
// planted in a user-writable drop directory cannot redirect a root write.
#include "tolmar/delivery/deliver.h"

#include <fcntl.h>
#include <grp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "common/fileio.h"
#include "common/lang.h"
#include "common/libhooks.h"
#include "common/mbox.h"
#include "common/prof.h"
#include "common/wildrep.h"
#include "tolmar/core/crash.h"
#include "tolmar/util/dates.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/delivery/freespace.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/notice.h"
#include "tolmar/core/qsync.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 10000

namespace tolmar {

namespace {

deliver_hooks g_hooks;

// Records are written to the drop in blocks of this size; the work file is
// read in the same blocks.  Both buffers are kept from one delivery to the
// next (deliveries never nest), so a message costs no allocation of them.
constexpr size_t kBlock = 65536;
std::vector<char> g_inbuf;
std::string g_out;
std::string dir_of(const std::string& path);
drop_list* g_defer = nullptr;            // where deferred records go
const drop_hold** g_blocked = nullptr;   // where a delivery names the hold it must wait for
std::vector<std::shared_ptr<drop_hold>> g_held;  // holds not yet settled
// what waits for a hold to be let go, and what may run now
std::vector<std::pair<const drop_hold*, std::function<void()>>> g_waiters, g_released;
int g_writing = 0;                       // mbox deliveries under way (one that waits for a sync lets others run)
int g_letgo = 0;                         // deliver_run_released is running what was let go

// held_for - the hold on the drop that path names (the dot lock goes by
// the name), or st when given (the whole-file lock goes by the file)
drop_hold* held_for(const std::string& path, const struct stat* st) {
    for (const auto& h : g_held)
        if (st ? h->fst.st_dev == st->st_dev && h->fst.st_ino == st->st_ino : h->mailpath == path) return h.get();
    return nullptr;
}

// sync_hold - the hold's sync made here, in the loop, and the hold settled
void sync_hold(drop_hold& h) {
    int e = fsync(h.fd) == 0 ? 0 : errno;
    if (e == 0 && h.created && fsync_dir(dir_of(h.mailpath)) != 0) e = errno;
    deliver_settle(h, e);
}

// settle_held - what a delivery to the drop that path names (or st) does
// about a hold on it.  One whose sync is out holds records of other
// messages: with g_blocked set it is named there and the caller waits for
// it (result false), else the sync is waited for here and its owners go on
// from its completion.  One whose sync is not out yet is appended to
// (*behind, when behind is given and records are deferred) or else synced
// here.
bool settle_held(const std::string& path, const struct stat* st, drop_hold** behind) {
    for (;;) {
        drop_hold* h = held_for(path, st);
        if (!h) return true;
        if (h->out) {
            if (g_blocked) {
                *g_blocked = h;
                return false;
            }
            uint64_t job = h->job;
            qsync_settle(job);
            if (held_for(path, st) != h) continue;
            // Not settled by its completion (none was out): made here.
        } else if (behind && g_defer) {
            *behind = h;
            return true;
        }
        sync_hold(*h);
    }
}

std::string dir_of(const std::string& path) {
    size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? std::string() : path.substr(0, p);
}

// mkdirs - every directory along dir, mode 0775; 0 when it exists afterwards
int mkdirs(const std::string& dir) {
    if (dir.empty()) return 0;
    for (size_t p = 1; p <= dir.size(); p++) {
        if (p == dir.size() || dir[p] == '/') {
            std::string part = dir.substr(0, p);
            if (mkdir(part.c_str(), 0775) != 0 && errno != EEXIST) return -1;
        }
    }
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

// A translated format is used only when its conversions are the English one's.
std::string tr_format(const char* english) {
    const char* t = lang_get(english);
    if (!t || !lang_formats_match(english, t)) return english;
    return t;
}

// ident - the target's identity for opening a file target; undone at once
// after the open or on any earlier exit.  Only a root process can switch.
class ident {
public:
    ident(int uid, int gid) {
        if (geteuid() != 0) return;
        int n = getgroups(0, nullptr);
        if (n < 0) {
            LOG_INFO("** No groups for current process %d", static_cast<int>(getpid()));
            n = 0;
        }
        groups_.resize(static_cast<size_t>(n));
        if (n > 0 && getgroups(n, groups_.data()) < 0) groups_.clear();
        gid_t g = static_cast<gid_t>(gid);
        if (setgroups(1, &g) != 0)
            LOG_INFO("** Couldn't setgroups for current process %d", static_cast<int>(getpid()));
        euid_ = geteuid();
        egid_ = getegid();
        active_ = true;
        if (setegid(g) != 0 || seteuid(static_cast<uid_t>(uid)) != 0) {
            restore();
            failed_ = true;
        }
    }
    // failed - the switch did not happen: the file must not be opened as root
    bool failed() const { return failed_; }
    ~ident() { restore(); }
    ident(const ident&) = delete;
    ident& operator=(const ident&) = delete;
    void restore() {
        if (!active_) return;
        active_ = false;
        if (seteuid(euid_) != 0) LOG_ERR("*** Error *** Cannot restore the effective uid %d", static_cast<int>(euid_));
        if (setegid(egid_) != 0) LOG_ERR("*** Error *** Cannot restore the effective gid %d", static_cast<int>(egid_));
        if (groups_.empty()) {
            gid_t zero = 0;
            setgroups(1, &zero);
        } else {
            setgroups(groups_.size(), groups_.data());
        }
    }

private:
    bool active_ = false;
    bool failed_ = false;
    uid_t euid_ = 0;
    gid_t egid_ = 0;
    std::vector<gid_t> groups_;
};

// fd_owner - closes a raw descriptor through the monitor
struct fd_owner {
    int fd = -1;
    ~fd_owner() { reset(); }
    int reset() {
        int r = 0;
        if (fd >= 0) r = closemonitor("deliver", VK_LM_BASE + __LINE__, fd);
        fd = -1;
        return r;
    }
};

long conf_long(int key, long dflt) {
    const char* v = vkc_xget(key);
    return v && *v ? atol(v) : dflt;
}

// rest_length - bytes of record the rest of the work file will make, without
// moving in or logging; st and lastlf are the conversion's state at this
// point.  The added headers' values it makes are kept in st for the write.
// -1 when the work file cannot be read.
long rest_length(FILE* in, deliver_conv& st, bool lastlf) {
    off_t at = ftello(in);
    if (at < 0) return -1;
    deliver_conv probe = st;
    probe.quiet = true;
    std::string piece;
    long total = 0;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, in)) >= 0) {
        std::string_view line(buf, static_cast<size_t>(n));
        lastlf = !line.empty() && line.back() == '\n';
        piece.clear();
        deliver_line(probe, line, piece);
        total += static_cast<long>(piece.size());
    }
    free(buf);
    bool bad = ferror(in) != 0;
    clearerr(in);
    if (fseeko(in, at, SEEK_SET) != 0 || bad) return -1;
    if (!lastlf) total += 1;
    st.msgid = probe.msgid;
    st.date = probe.date;
    return total;
}

std::string envelope_line(const std::string& revpath) {
    std::string s = revpath;
    strip_brackets(s);
    return "From " + s + "  " + from_date();
}

}  // namespace

void deliver_set_hooks(const deliver_hooks& hooks) { g_hooks = hooks; }

int user_decode(const std::string& uinfo, std::string& addr, std::string& drop, std::string& fwd, int& uid,
                int& gid) {
    size_t stars = 0;
    for (char ch : uinfo) stars += ch == '*';
    if (stars != 3) {
        LOG_SHOW("*** Error in user_decode *** invalid uinfo\n-----\n%s\n-----", uinfo.c_str());
        addr = "error@error";
        drop = "error.msg";
        fwd.clear();
        uid = gid = 0;
        return 0;
    }
    size_t a = uinfo.find('*'), b = uinfo.find('*', a + 1), c = uinfo.find('*', b + 1);
    addr = uinfo.substr(0, a);
    drop = uinfo.substr(a + 1, b - a - 1);
    fwd = uinfo.substr(b + 1, c - b - 1);
    std::string ids = uinfo.substr(c + 1);
    uid = atoi(ids.c_str());
    size_t sl = ids.find('/');
    gid = sl == std::string::npos ? uid : atoi(ids.c_str() + sl + 1);
    return 1;
}

int umowner(int fd, const std::string& path, int uid, int gid, const struct stat* known) {
    LOG_INFO("** umowner %s %d %d", path.c_str(), uid, gid);
    mode_t mode = 0600;
    const char* cg = vkc_xget(M_CHECK_GID);
    if (cg && *cg) {
        struct group* gr = getgrnam(cg);
        if (gr) {
            mode = 0660;
            gid = static_cast<int>(gr->gr_gid);
        }
    }
    // A drop that already has its mode and owner needs no change.
    if (!known || (known->st_mode & 07777) != mode) fchmod(fd, mode);
    if (known && known->st_uid == static_cast<uid_t>(uid) && known->st_gid == static_cast<gid_t>(gid)) return 1;
    // Only root can give a file away; a server run without root already owns
    // what it writes, so there is nothing to change and nothing to warn about.
    if (geteuid() != 0) return 1;
    if (fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
        LOG_ERR("*** Warning *** Can't set owner for drop file %s:%s\n", path.c_str(), filemsg().c_str());
        return 0;
    }
    return 1;
}

int deliver_info(const std::string& drop, long& used, long& quota) {
    std::string inf = drop + "_inf";
    // Never follow a link, never block on a pipe planted under the name.
    int fd = open(inf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    FILE* f = fdopenmonitor("deliver", VK_LM_BASE + __LINE__, fd, "r");
    if (!f) return 0;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, f)) >= 0) {
        std::string line(buf, static_cast<size_t>(n));
        if (line.size() > 127) line.resize(127);
        size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        std::string name = line.substr(0, sp);
        const char* v = line.c_str() + sp + 1;
        if (name == "used") used = atol(v);
        else if (name == "quota") quota = atol(v);
    }
    free(buf);
    fclosemonitor("deliver", VK_LM_BASE + __LINE__, f);
    return 1;
}

void deliver_line(deliver_conv& st, std::string_view line, std::string& out) {
    std::string_view l = line;
    if (!l.empty() && l[0] == '.') l.remove_prefix(1);
    if (st.inhdr && l == "\n") {
        st.inhdr = false;
        if (!st.has_msgid) {
            if (st.msgid.empty()) st.msgid = get_msgid();
            out += "Message-ID: <" + st.msgid + ">\n";
        }
        if (!st.has_retpath) out += "Return-Path: " + st.revpath + "\n";
        if (!st.has_date) {
            if (st.date.empty()) st.date = rcvd_date();
            out += "Date: " + st.date + "\n";
        }
        if (!st.has_xrcpt && !st.rcpt.empty()) out += "X-Rcpt-To: " + st.rcpt + "\n";
        out += l;
        return;
    }
    // Quoting is decided on the line as stored: a line that would begin
    // "From " in the drop (after its dot is gone) is quoted, so no message
    // line can ever pass for a record separator.  A quoted line begins with
    // '>' and so names none of the headers below.
    if (append_from_quoted(l, out)) return;
    if (st.inhdr) {
        if (l.size() >= 11 && strncasecmp(l.data(), "Message-ID:", 11) == 0) st.has_msgid = true;
        if (l.size() >= 12 && strncasecmp(l.data(), "Return-Path:", 12) == 0) st.has_retpath = true;
        if (l.starts_with("X-Rcpt-To:")) st.has_xrcpt = true;
        if (l.starts_with("Date:")) {
            st.has_date = true;
            if (l.size() > 64) {
                if (!st.quiet) LOG_ERR("** Trimming suspiciously long Date: header");
                out += l.substr(0, 64);
                out += '\n';
                return;
            }
        }
        if (st.substitute && l.starts_with("Received: from") && l.find(st.prim) != std::string_view::npos) {
            bool lf = l.back() == '\n';
            std::string body(lf ? l.substr(0, l.size() - 1) : l);
            std::string wild = "* " + st.prim + " *", tpl = "%1 " + st.rdom + " %2", res;
            if (wildrep(body.c_str(), wild.c_str(), tpl.c_str(), res)) {
                if (!st.quiet) LOG_INFO("** Turned: %s into %s", body.c_str(), res.c_str());
                out += res;
                if (lf) out += '\n';
                return;
            }
        }
    }
    out += l;
}

void deliver_line(deliver_conv& st, const std::string& line, std::string& out) {
    deliver_line(st, std::string_view(line), out);
}

int cmd_deliver_mailx(const std::string& mailpath, const std::string& to, const std::string& workfile,
                      const std::string& revpath, const std::string& actual_dest, int uid, int gid,
                      int isdrop, const std::string& rcpt, long quota, int archive) {
    TRACE_HERE("deliver");
    (void)to;
    struct writing {
        writing() { ++g_writing; }
        ~writing() { --g_writing; }
    } busy;
    std::string prim = lib_domainname();

    // Quota in bytes; -1 is "no limit".
    long Q = -1, U = -1;
    bool check = false;
    const char* uq = vkc_getn(M_USER_QUOTA, 0);
    if (uq && atol(uq) > 0) Q = atol(uq) * 1024;
    if (quota > 0) Q = quota;
    if (Q > 0) check = true;
    if (Q == 0) Q = -1;
    if (vkc_true(M_USER_QUOTA) || Q > 0) {
        long iq = -1;
        deliver_info(mailpath, U, iq);
        if (iq >= 0) {
            Q = iq;
            check = true;
        }
    }

    if (!cmd_checkfreespace(mailpath.c_str())) {
        LOG_ERR("*** Error *** Not enough room to write to %s", mailpath.c_str());
        return DLV_TEMP;
    }

    // A drop this process holds for records whose sync is not out yet is
    // appended to behind them, under the locks it holds already, as long as
    // its path still names the file held.
    drop_hold* behind = nullptr;
    if (!g_held.empty() && !settle_held(mailpath, nullptr, &behind)) return DLV_HELD;
    if (behind) {
        struct stat named;
        if (lstat(mailpath.c_str(), &named) != 0 || named.st_dev != behind->fst.st_dev ||
            named.st_ino != behind->fst.st_ino) {
            sync_hold(*behind);
            behind = nullptr;
        }
    }
    bool checkreg = vkc_true(M_CHECKREG);
    bool created = false;
    fd_owner drop;
    DropLock own(mailpath);  // let go before the drop is closed; keeps the note open to the end
    struct stat fst;
    long L = 0;
    if (behind) {
        fst = behind->fst;
        L = behind->end;
    } else {
        const char* lockid = vkc_get(M_LOCK_ID);
        if (lockid && *lockid) {
            // One second, not the library's long default: the whole server waits
            // here, and a busy drop is retried by cmd_deliver and the queue anyway.
            if (!own.dot(1, DotWait::as_given)) {
                std::string d = dir_of(mailpath);
                struct stat st;
                if (!d.empty() && stat(d.c_str(), &st) != 0) {
                    mkdirs(d);
                    return DLV_TEMP;
                }
                LOG_ERR("*** Error *** Cannot lock dropfile %s", mailpath.c_str());
                return DLV_TEMP;
            }
        }

        // A reader (the list server, the POP side) may take the drop away by a
        // rename between the open and the lock; a record appended then would land
        // in the taken file after the reader let it go.  So once locked, the path
        // must still name the file opened; else it is opened again.  The path's
        // status taken for that also serves the regular-file checks below.
        struct stat at_path{};
        bool path_taken = false, path_ok = false;
        for (int round = 0;; ++round) {
            {
                std::unique_ptr<ident> as_target;
                if (!isdrop) {
                    as_target = std::make_unique<ident>(uid, gid);
                    if (as_target->failed()) {
                        LOG_ERR("*** Error *** Cannot take the identity %d/%d to write %s", uid, gid, mailpath.c_str());
                        return DLV_TEMP;
                    }
                }
                const int base = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
                int fd = open(mailpath.c_str(), base);
                for (int tries = 0; fd < 0 && errno == ENOENT && tries < 2; tries++) {
                    fd = open(mailpath.c_str(), base | O_CREAT | O_EXCL, 0600);
                    if (fd >= 0) {
                        created = true;
                    } else if (errno == EEXIST) {
                        fd = open(mailpath.c_str(), base);
                    } else if (errno == ENOENT && tries == 0) {
                        LOG_INFO("** Creating directory for %s\n", mailpath.c_str());
                        mkdirs(dir_of(mailpath));
                        errno = ENOENT;
                    }
                }
                if (fd < 0) {
                    LOG_ERR("*** Error *** Cannot open the dropfile %s for writing:%s", mailpath.c_str(),
                            filemsg().c_str());
                    return DLV_TEMP;
                }
                drop.fd = openmonitor("deliver", VK_LM_BASE + __LINE__, fd);
            }
            if (!g_held.empty()) {
                struct stat held;
                if (fstat(drop.fd, &held) == 0 && !settle_held(mailpath, &held, nullptr)) return DLV_HELD;
            }
            // The whole-file lock is taken before the drop is examined: the checks,
            // the separator and the size and quota arithmetic all see the one state
            // every record already there left.
            if (vkc_true(M_USE_FLOCK)) {
                if (!own.flock(drop.fd)) {
                    LOG_ERR("*** Error *** Cannot flock dropfile %s", mailpath.c_str());
                    return DLV_TEMP;
                }
            }
            if (fstat(drop.fd, &fst) != 0) {
                LOG_ERR("*** Error *** Cannot open the dropfile %s for writing:%s", mailpath.c_str(),
                        filemsg().c_str());
                return DLV_TEMP;
            }
            path_taken = S_ISREG(fst.st_mode);
            path_ok = path_taken && lstat(mailpath.c_str(), &at_path) == 0;
            bool moved = path_taken && (!path_ok ? errno == ENOENT
                                                 : at_path.st_dev != fst.st_dev || at_path.st_ino != fst.st_ino);
            if (!moved) break;
            own.unflock();
            drop.reset();
            created = false;
            if (round >= 3) {
                LOG_ERR("*** Error *** Dropfile %s was taken away while it was opened", mailpath.c_str());
                return DLV_TEMP;
            }
        }
        // Opened without blocking (a FIFO planted under the name must not stall
        // the server); the writes that follow may block.  F_SETFL changes only
        // the status flags, and O_APPEND is the one to keep.  A regular file
        // ignores the flag, so it is cleared only for anything else.
        if (!S_ISREG(fst.st_mode)) fcntl(drop.fd, F_SETFL, O_APPEND);
        if (checkreg) {
            struct stat lst = at_path;
            bool named = path_taken ? path_ok : lstat(mailpath.c_str(), &lst) == 0;
            if (!S_ISREG(fst.st_mode) || (named && !S_ISREG(lst.st_mode))) {
                LOG_ERR("*** Error *** Destination %s is not a regular file", mailpath.c_str());
                return DLV_TEMP;
            }
            if (fst.st_nlink > 1) {
                LOG_ERR("*** Error *** Destination %s has hard links", mailpath.c_str());
                return DLV_TEMP;
            }
            if (named && (lst.st_dev != fst.st_dev || lst.st_ino != fst.st_ino)) {
                LOG_ERR("*** Error *** File discrepancy. inodes don't match");
                return DLV_TEMP;
            }
        } else if (!S_ISREG(fst.st_mode) && !S_ISCHR(fst.st_mode)) {
            LOG_ERR("*** Error *** Destination %s is not a regular file", mailpath.c_str());
            return DLV_TEMP;
        }
        L = S_ISREG(fst.st_mode) ? static_cast<long>(fst.st_size) : 0;
        // An append to this drop that a kill stopped is cut back before anything
        // is added: a record never starts glued to a cut one.
        int cut = S_ISREG(fst.st_mode) ? own.repair(drop.fd, L) : 0;
        if (cut < 0) {
            LOG_ERR("*** Error *** Cannot write to file %s", mailpath.c_str());
            return DLV_TEMP;
        }
        if (cut > 0) LOG_ERR("*** Warning *** Cut an unfinished record off dropfile %s", mailpath.c_str());
    }
    const int dfd = behind ? behind->fd : drop.fd;
    DropNote& note = behind ? behind->lock.note() : own.note();

    int R = DLV_OK;
    auto unlock = [&]() {
        if (own.unflock() != 0) LOG_ERR("*** Warning *** Cannot unlock dropfile %s", mailpath.c_str());
    };
    long maxk = conf_long(M_DROPMAX, 1048576);
    if (L > maxk * 1024) {
        LOG_ERR("*** Warning *** dropfile %s (for %s) is too big (%dk)", mailpath.c_str(), actual_dest.c_str(),
                static_cast<int>(L / 1024));
        unlock();
        return DLV_DROPFULL;
    }

    // The work file is read in blocks of the size the drop is written in.
    g_inbuf.resize(kBlock);
    monfile in("deliver", VK_LM_BASE + __LINE__, workfile.c_str(), "r");
    if (!in) {
        LOG_SHOW("*** Error *** Cannot open file %s for reading:%s", workfile.c_str(), filemsg().c_str());
        unlock();
        return DLV_TEMP;
    }
    setvbuf(in.get(), g_inbuf.data(), _IOFBF, g_inbuf.size());

    std::string rdom = addr_domain(rcpt);
    lang_set(rdom.empty() ? prim.c_str() : rdom.c_str());

    if (check && Q >= 0) {
        long I = file_length(in.get());
        long C = U > 0 ? L + U : L;
        if (C + I > Q) {
            LOG_ERR("*** Warning *** user with dropfile %s exceeded quota (incoming %dk + current %dk > max %dk)",
                    mailpath.c_str(), static_cast<int>(I / 1024), static_cast<int>(C / 1024),
                    static_cast<int>(Q / 1024));
            if (C <= Q) {
                std::string from = (!rdom.empty() && lib_isme(rdom.c_str()) > 0) ? rdom : prim;
                std::string rec = L > 0 ? "\n" : "";
                rec += envelope_line(revpath);
                rec += "From: POSTMASTER@" + from + "\n";
                rec += "To: " + rcpt + "\n";
                rec += "Date: " + rcvd_date() + "\n";
                rec += "Message-ID: <" + get_msgid() + ">\n";
                rec += "X-AutoResponder: mailer-daemon\n";
                rec += "Subject: " + std::string(lang_get("Quota exceeded")) + "\n\n";
                char buf[1024];
                std::string f1 = tr_format("%s attempted to send a message to you, but you had exceeded your quota\n");
                snprintf(buf, sizeof buf, f1.c_str(), revpath.c_str());
                rec += buf;
                std::string f2 = tr_format("quota of %d kbytes.\n");
                snprintf(buf, sizeof buf, f2.c_str(), static_cast<int>((Q + 1023) / 1024));
                rec += buf;
                rec += "\n";
                // The notice is only a courtesy: a failed one is cut back and forgotten.
                mbox_append(note, dfd, L, L + static_cast<long>(rec.size()),
                            [&]() { return write_all(dfd, rec.data(), rec.size()); });
                struct stat now;
                if (behind && fstat(dfd, &now) == 0) behind->end = static_cast<long>(now.st_size);
            }
            unlock();
            return DLV_QUOTA;
        }
        if (vkc_true(M_QUOTALOOK))
            LOG_ERR("** Quota info: dropfile %s, incoming %dk + current %dk <= max %dk)", mailpath.c_str(),
                    static_cast<int>(I / 1024), static_cast<int>(C / 1024), static_cast<int>(Q / 1024));
    }

    std::unique_ptr<monfile> arcf;
    if (archive) {
        const char* ad = vkc_xget(M_ARCINDIR);
        if (ad && *ad) {
            std::string arcpath = ad;
            if (arcpath.back() != '/') arcpath += '/';
            arcpath += lib_datestring() + ".in";
            arcf = std::make_unique<monfile>("deliver", VK_LM_BASE + __LINE__, arcpath.c_str(), "a");
            if (!*arcf) {
                LOG_ERR("*** Error *** Cannot open incoming mail archive %s: %s", arcpath.c_str(), filemsg().c_str());
                arcf.reset();
            }
        }
    }
    FILE* arc = arcf ? arcf->get() : nullptr;
    if (arc) {
        fseek(arc, 0, SEEK_END);
        if (ftell(arc) > 0) fputs("\n", arc);
        fputs(envelope_line(revpath).c_str(), arc);
    }

    deliver_conv st;
    st.revpath = revpath;
    st.rcpt = rcpt;
    st.prim = prim;
    st.rdom = rdom;
    st.substitute = vkc_true(M_VDOMSUBST) && !rdom.empty() && strcasecmp(rdom.c_str(), prim.c_str()) != 0 &&
                    !prim.empty();
    std::string& out = g_out;
    out.clear();
    out.reserve(kBlock + 4096);
    if (L > 0) out += "\n";
    out += envelope_line(revpath);
    bool werr = false, rerr = false, lastlf = true, eof = false;
    char* buf = nullptr;
    size_t cap = 0;
    // fill - convert work-file lines into out until a block is full or the
    // work file ends; a record always ends with a line end, so the next
    // separator stays a line of its own
    auto fill = [&]() {
        while (out.size() < kBlock) {
            ssize_t n = getline(&buf, &cap, in.get());
            if (n < 0) {
                eof = true;
                if (!lastlf) out += "\n";
                return;
            }
            std::string_view line(buf, static_cast<size_t>(n));
            lastlf = !line.empty() && line.back() == '\n';
            size_t before = out.size();
            deliver_line(st, line, out);
            if (arc) fwrite(out.data() + before, 1, out.size() - before, arc);
        }
    };
    fill();
    // Where the record will end is noted before its first byte reaches the
    // drop; a record of more than one block is measured in a quiet pass.
    long end = eof ? L + static_cast<long>(out.size()) : -1;
    if (!eof) {
        long rest = rest_length(in.get(), st, lastlf);
        if (rest >= 0) end = L + static_cast<long>(out.size()) + rest;
    }
    // Behind records of a hold the note is stretched over this one as well:
    // a cut append takes back the hold's records, none of them answered yet.
    bool noted;
    if (behind) {
        noted = (behind->noted ? note.move(dfd, behind->L0, end) : note.begin(dfd, behind->L0, end)) == 0;
        behind->noted = noted;
    } else {
        noted = note.begin(dfd, L, end) == 0;
    }
    long wrote = 0;
    for (;;) {
        if (!write_all(dfd, out.data(), out.size())) {
            werr = true;
            break;
        }
        wrote += static_cast<long>(out.size());
        out.clear();
        if (eof) break;
        fill();
    }
    free(buf);
    if (!werr && ferror(in.get())) rerr = true;
    // A message of very long lines leaves no lasting large buffer behind.
    if (out.capacity() > 4 * kBlock) std::string().swap(out);
    if (g_defer && !werr && !rerr && S_ISREG(fst.st_mode)) {
        // The sync and all that follows it happen in deliver_settle.
        in.close();
        arcf.reset();
        drop_hold* h = behind;
        if (!h) {
            auto nh = std::make_shared<drop_hold>();
            nh->mailpath = mailpath;
            nh->fd = drop.fd;
            drop.fd = -1;
            nh->L0 = L;
            nh->noted = noted;
            nh->lock = std::move(own);
            nh->created = created;
            nh->isdrop = isdrop;
            nh->uid = uid;
            nh->gid = gid;
            nh->fst = fst;
            g_held.push_back(nh);
            h = nh.get();
        }
        h->end = L + wrote;
        auto p = std::make_shared<drop_pending>();
        p->hold = h;
        p->L = L;
        h->records.push_back(p);
        g_defer->push_back(p);
        return DLV_OK;
    }
    if (behind) {
        // Cut back to where this record began; the hold's records before it
        // stay for their sync.
        if (werr) LOG_ERR("*** Error *** Cannot write to file %s", mailpath.c_str());
        if (rerr) LOG_ERR("*** Error *** Cannot read from file %s", workfile.c_str());
        if (ftruncate(dfd, L) != 0) LOG_ERR("*** Error *** Cannot write to file %s", mailpath.c_str());
        return DLV_TEMP;
    }
    if (!werr && fsync(dfd) != 0) werr = true;
    if (werr) LOG_ERR("*** Error *** Cannot write to file %s", mailpath.c_str());
    if (rerr) LOG_ERR("*** Error *** Cannot read from file %s", workfile.c_str());
    if (werr || rerr) {
        // No half record stays in front of the retry.
        if (ftruncate(dfd, L) == 0) fsync(dfd);
        R = DLV_TEMP;
    }
    if (noted) note.end();
    in.close();
    unlock();
    arcf.reset();
    if (isdrop || created) umowner(dfd, mailpath, uid, gid, &fst);
    if (drop.reset() != 0) {
        LOG_ERR("** fclose() attempt %d failed on dropfile %s", 1, mailpath.c_str());
        R = DLV_TEMP;
    }
    if (created && R == DLV_OK) {
        fsync_dir(dir_of(mailpath));
    }
    return R;
}

void deliver_defer(drop_list* sink, const drop_hold** blocked) {
    g_defer = sink;
    g_blocked = sink ? blocked : nullptr;
}

void deliver_flush() {
    if (g_letgo > 0) return;
    std::vector<std::shared_ptr<drop_hold>> open;
    SyncJob job;
    for (const auto& h : g_held) {
        if (h->out) continue;
        open.push_back(h);
        h->out = true;
        job.fds.push_back(h->fd);
        if (h->created) sync_dir_of(job.dirs, h->mailpath);
    }
    if (open.empty()) return;
    // One job covers every drop appended to since the last: a failure fails
    // all of them.  The holds serve several sessions, each of which hears
    // of its end through its records, so the job names none.
    uint64_t id = qsync_submit(std::move(job), -1, [open](const SyncJob& j, bool) {
        for (const auto& h : open) deliver_settle(*h, j.err);
        // What waited for these drops takes its turn before the sessions
        // answered here can send their next messages.
        deliver_run_released();
    });
    for (const auto& h : open)
        if (!h->settled) h->job = id;
}

void deliver_when_released(const drop_hold* h, std::function<void()> fn) {
    for (const auto& x : g_held)
        if (x.get() == h) {
            g_waiters.emplace_back(h, std::move(fn));
            return;
        }
    g_released.emplace_back(h, std::move(fn));
}

void deliver_run_released() {
    // Not inside a delivery that waited for a sync here: the waiters would
    // deliver in the middle of it.  They run once it is over.
    if (g_writing > 0) return;
    // A waiter that runs may wait again, and may let go of holds others
    // wait for.  What they append goes to the disk once all have run, one
    // sync for each drop.
    ++g_letgo;
    while (!g_released.empty()) {
        auto fn = std::move(g_released.front().second);
        g_released.erase(g_released.begin());
        fn();
    }
    --g_letgo;
    deliver_flush();
}

void deliver_settle(drop_hold& h, int err) {
    if (h.settled) return;
    int R = DLV_OK;
    if (err != 0) {
        LOG_ERR("*** Error *** Cannot write to file %s", h.mailpath.c_str());
        // No record of the ones this sync covered stays in front of the retry.
        if (ftruncate(h.fd, h.L0) == 0) fsync(h.fd);
        R = DLV_TEMP;
    }
    if (h.noted) h.lock.note().end();
    if (h.lock.unflock() != 0)
        LOG_ERR("*** Warning *** Cannot unlock dropfile %s", h.mailpath.c_str());
    if (h.isdrop || h.created) umowner(h.fd, h.mailpath, h.uid, h.gid, &h.fst);
    if (closemonitor("deliver", VK_LM_BASE + __LINE__, h.fd) != 0) {
        LOG_ERR("** fclose() attempt %d failed on dropfile %s", 1, h.mailpath.c_str());
        R = DLV_TEMP;
    }
    h.fd = -1;
    h.lock.release();
    h.settled = true;
    std::shared_ptr<drop_hold> keep;  // the hold outlives its removal from the list
    for (auto it = g_held.begin(); it != g_held.end(); ++it)
        if (it->get() == &h) {
            keep = *it;
            g_held.erase(it);
            break;
        }
    // Those that waited for it may go on, in the order they came.
    for (auto it = g_waiters.begin(); it != g_waiters.end();)
        if (it->first == &h) {
            g_released.push_back(std::move(*it));
            it = g_waiters.erase(it);
        } else {
            ++it;
        }
    drop_list records;
    records.swap(h.records);
    for (const auto& p : records) {
        p->settled = true;
        p->result = R;
        p->hold = nullptr;
    }
    for (const auto& p : records)
        if (p->on_settled) {
            auto fn = std::move(p->on_settled);
            fn(*p);
        }
}

int cmd_deliver_mail(const std::string& mailpath, const std::string& to, const std::string& workfile,
                     const std::string& revpath, const std::string& actual_dest, int uid, int gid, int isdrop,
                     const std::string& rcpt, long quota, int archive) {
    pf_start(2);
    int r = cmd_deliver_mailx(mailpath, to, workfile, revpath, actual_dest, uid, gid, isdrop, rcpt, quota, archive);
    pf_end(2);
    return r;
}

int deliver_try(const deliver_msg& m, Fwddata* e, int attempt) {
    TRACE_HERE("deliver");
    int c = m.chan;
    if (attempt == 0) LOG_INFO(" in=%02d: cmd_deliver uinfo=(%s)", c, e->uinfo.c_str());
    std::string rcpt = e->env, from = "<>";
    size_t sl = e->env.find('/');
    if (sl != std::string::npos) {
        rcpt = e->env.substr(0, sl);
        from = e->env.substr(sl + 1);
    }
    int r = DLV_TEMP;
    const char* failtext = "500 Error while writing to dropfile";
    std::string path;
    bool retry = false;
    std::function<int()> write_record;
    if (e->uinfo.compare(0, 8, "special ") == 0) {
        LOG_INFO(" in=%02d: found special delivery", c);
        failtext = "450 Error while writing to dropfile";
        const char* p = e->uinfo.c_str() + 8;
        int uid = atoi(p), gid = uid;
        const char* slash = strchr(p, '/');
        const char* blank = strchr(p, ' ');
        if (slash && (!blank || slash < blank)) gid = atoi(slash + 1);
        std::string target = blank ? blank + 1 : "";
        if (!target.empty() && target[0] == '|') {
            r = g_hooks.robot ? g_hooks.robot(c, target.substr(1), uid, gid, from, rcpt) : DLV_TEMP;
            if (!g_hooks.robot) LOG_ERR(" in=%02d: No robot delivery available for %s", c, target.c_str());
        } else {
            size_t bar = target.rfind('|');
            if (bar != std::string::npos && bar >= 1) target.resize(bar);
            path = target;
            retry = true;
            write_record = [&, uid, gid]() {
                return cmd_deliver_mail(path, "", m.workfile, m.revpath, "", uid, gid, 0, rcpt, 0, 0);
            };
        }
    } else {
        std::string addr, drop, fwd;
        int uid = 0, gid = 0;
        user_decode(e->uinfo, addr, drop, fwd, uid, gid);
        LOG_INFO(" in=%02d: drop file (%s)", c, drop.c_str());
        path = drop.find('/') != std::string::npos ? drop : std::string(vkc_get(M_DROPDIR)) + drop;
        std::string actual = addr.find('@') == std::string::npos ? addr + "@" + lib_domainname() : addr;
        if (vkc_true(M_LOWERUSER) || vkc_true(M_LOWERDROP)) {
            size_t p = path.find_last_of("/\\");
            for (size_t i = p == std::string::npos ? 0 : p + 1; i < path.size(); i++)
                path[i] = static_cast<char>(tolower(static_cast<unsigned char>(path[i])));
        }
        if (vkc_true(M_MAILDIR)) {
            r = g_hooks.maildir ? g_hooks.maildir(path, addr, m.workfile, m.revpath, actual, uid, gid, rcpt, e->quota)
                                : DLV_TEMP;
            if (!g_hooks.maildir) LOG_ERR(" in=%02d: No maildir delivery available for %s", c, path.c_str());
        } else {
            retry = true;
            write_record = [&, addr, actual, uid, gid]() {
                return cmd_deliver_mail(path, addr, m.workfile, m.revpath, actual, uid, gid, 1, rcpt, e->quota,
                                        e->archive);
            };
        }
    }
    size_t deferred = g_defer ? g_defer->size() : 0;
    if (retry) {
        if (attempt > 0) LOG_INFO(" in=%02d: Delivery attempt %d to %s", c, attempt, path.c_str());
        r = write_record();
        if (r == DLV_OK && attempt > 0)
            LOG_INFO(" in=%02d: Delivery attempt %d to %s succeeded", c, attempt, path.c_str());
    }
    if (g_defer && g_defer->size() > deferred) {
        // Its outcome is known once the record's sync has run.
        g_defer->back()->entry = e;
        g_defer->back()->failtext = failtext;
    }
    if (r == DLV_HELD) return r;  // nothing was tried: its turn comes when the drop is let go
    if (r == DLV_TEMP && retry && attempt < DELIVER_RETRIES) return DLV_RETRY;
    if (r == DLV_TEMP) e->uinfo = failtext;
    else if (r == DLV_DROPFULL) e->uinfo = "500 Recipient exceeded dropfile size quota";
    else if (r == DLV_QUOTA) e->uinfo = "500 Recipient exceeded email quota";
    return r;
}

int deliver_entry(const deliver_msg& m, Fwddata* e) {
    int r;
    for (int attempt = 0; (r = deliver_try(m, e, attempt)) == DLV_RETRY; attempt++) lib_sleep_ms(DELIVER_RETRY_MS);
    return r;
}


}  // namespace tolmar
