// maildir - local delivery into maildirs (see maildir.h)
//
// A message file is complete before anyone can see it: it is written in
// tmp/, synced, given its mode and owner through its descriptor, and only
// then renamed into new/, whose directory is synced before the delivery
// counts as done.  A file that failed to be written is removed, never moved.
#include "tolmar/delivery/maildir.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fileio.h"
#include "common/lang.h"
#include "common/libhooks.h"
#include "common/wildrep.h"
#include "tolmar/core/crash.h"
#include "tolmar/util/dates.h"
#include "tolmar/delivery/deliver.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/delivery/freespace.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/notice.h"
#include "tolmar/core/proc.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 20000

namespace tolmar {

std::string lib_maildirname(const char* dir) {
    static time_t last = 0;
    static int counter = 0;
    time_t now = lib_timesec();
    std::string suffix;
    if (now == last) suffix = "." + std::to_string(++counter);
    last = now;
    std::string dom = lib_domainname();
    std::string d = dir ? dir : "";
    if (!d.empty() && d.back() != '/') d += '/';
    for (time_t t = now;; t--) {
        std::string name = std::to_string(static_cast<long>(t)) + "." + std::to_string(static_cast<int>(getpid())) +
                           suffix + "." + dom;
        struct stat st{};
        if (d.empty() || stat((d + name).c_str(), &st) != 0) return name;
    }
}


namespace {

constexpr size_t kPiece = 3998;    // longest piece of a line taken at once
constexpr size_t kBlock = 65536;   // bytes written to the file at once

std::string strip_seps(std::string p) {
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    return p;
}

// open_sub - the directory name inside dfd, created (0750) when missing.  A
// link is followed only inside a directory that root owns and nobody else may
// write (the administrator's own layout); anywhere else it ends the walk.
int open_sub(int dfd, const std::string& name, bool& created) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    created = false;
    int fd = openat(dfd, name.c_str(), flags | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        if (mkdirat(dfd, name.c_str(), 0750) == 0) created = true;
        else if (errno != EEXIST) return -1;
        fd = openat(dfd, name.c_str(), flags | O_NOFOLLOW);
    }
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        struct stat ds;
        if (fstat(dfd, &ds) == 0 && ds.st_uid == 0 && !(ds.st_mode & (S_IWGRP | S_IWOTH)))
            return openat(dfd, name.c_str(), flags);
        errno = ELOOP;
    }
    return fd;
}

// open_path - the directory path, every missing component created; created
// tells whether the last one was
int open_path(const std::string& path, bool& created) {
    created = false;
    int dfd = open(!path.empty() && path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t i = 0;
    while (dfd >= 0 && i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string comp = path.substr(i, j - i);
        i = j + 1;
        if (comp.empty() || comp == ".") continue;
        int fd = open_sub(dfd, comp, created);
        int e = errno;
        close(dfd);
        errno = e;
        dfd = fd;
    }
    return dfd;
}

// own_dir - the recipient owns each maildir directory; a new one gets 0750
void own_dir(int fd, bool created, int uid, int gid) {
    if (created) fchmod(fd, 0750);
    if (geteuid() == 0 && fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        LOG_ERR("*** Warning *** Can't set owner of maildir directory:%s", filemsg().c_str());
}

std::string tr_format(const char* english) {
    const char* t = lang_get(english);
    if (!t || !lang_formats_match(english, t)) return english;
    return t;
}

long file_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

}  // namespace

std::string maildir_infobase(const std::string& mailpath) {
    std::string p = strip_seps(mailpath);
    if (p.size() > 5 && p.compare(p.size() - 5, 5, ".mdir") == 0) p.resize(p.size() - 5);
    return p;
}

void maildir_line(maildir_conv& st, const std::string& piece, std::string& out) {
    bool start = st.linestart;
    st.linestart = !piece.empty() && piece.back() == '\n';
    if (!start) {  // a later part of a long line: copied as it is, or cut with it
        if (st.skiprest) st.skiprest = !st.linestart;
        else out += piece;
        return;
    }
    std::string_view l = piece;
    if (!l.empty() && l[0] == '.') l.remove_prefix(1);
    if (st.inhdr && l == "\n") {
        st.inhdr = false;
        if (!st.has_msgid) out += "Message-ID: <" + get_msgid() + ">\n";
        if (!st.has_date) out += "Date: " + rcvd_date() + "\n";
        if (!st.has_xrcpt && !st.rcpt.empty()) out += "X-Rcpt-To: " + st.rcpt + "\n";
        out += l;
        return;
    }
    if (append_from_quoted(l, out)) return;
    // These tests look at every line, the body's too, as maildir files always did.
    if (l.size() >= 11 && strncasecmp(l.data(), "Message-ID:", 11) == 0) st.has_msgid = true;
    if (l.size() >= 10 && strncasecmp(l.data(), "X-Rcpt-To:", 10) == 0) st.has_xrcpt = true;
    if (l.starts_with("Date:")) {
        st.has_date = true;
        if (l.size() > 64) {
            LOG_ERR("** Trimming suspiciously long Date header");
            out += l.substr(0, 64);
            out += '\n';
            st.skiprest = !st.linestart;  // the rest of the line goes with the cut
            return;
        }
    }
    if (st.substitute && l.starts_with("Received: from") && l.find(st.prim) != std::string_view::npos) {
        bool lf = l.back() == '\n';
        std::string body(lf ? l.substr(0, l.size() - 1) : l);
        std::string wild = "* " + st.prim + " *", tpl = "%1 " + st.rdom + " %2", res;
        if (wildrep(body.c_str(), wild.c_str(), tpl.c_str(), res)) {
            LOG_INFO("** Turned: %s into %s", body.c_str(), res.c_str());
            out += res;
            if (lf) out += '\n';
            return;
        }
    }
    out += l;
}

namespace {

// A file in tmp/ that nobody has written, renamed or given away for this
// long is what a delivery cut short by a kill left behind: a writer keeps its
// file fresh while it writes, and a finished one is in new/.
constexpr time_t kStaleTmp = 36 * 3600;

// clear_stale_tmp - remove those leftovers from the tmp/ directory td (P
// names the maildir in the log)
void clear_stale_tmp(int td, const std::string& P) {
    int fd = openat(td, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dp = fdopendir(fd);
    if (!dp) {
        close(fd);
        return;
    }
    time_t now = lib_timesec();
    while (dirent* e = readdir(dp)) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        if (fstatat(td, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - std::max(st.st_mtime, st.st_ctime) < kStaleTmp) continue;
        if (unlinkat(td, e->d_name, 0) == 0)
            LOG_ERR("** Removed %s/tmp/%s, left by an interrupted delivery", P.c_str(), e->d_name);
    }
    closedir(dp);
}

}  // namespace

int cmd_deliver_maildir(const std::string& mailpath, const std::string& to, const std::string& workfile,
                        const std::string& revpath, const std::string& actual_dest, int uid, int gid,
                        const std::string& rcpt, long quota) {
    TRACE_HERE("deliver");
    (void)to;
    std::string P = strip_seps(mailpath);
    bool created = false;
    UniqueFd pd(open_path(P, created));
    if (pd.get() < 0) {
        LOG_ERR("*** Error *** Cannot open dropfile %s for writing:%s", mailpath.c_str(), filemsg().c_str());
        return DLV_TEMP;
    }
    own_dir(pd.get(), created, uid, gid);
    UniqueFd td(open_sub(pd.get(), "tmp", created));
    if (td.get() >= 0) own_dir(td.get(), created, uid, gid);
    UniqueFd nd(open_sub(pd.get(), "new", created));
    if (nd.get() >= 0) own_dir(nd.get(), created, uid, gid);
    // cur/ is never written here, but readers of the common maildir layout expect it.
    UniqueFd cd(open_sub(pd.get(), "cur", created));
    if (cd.get() >= 0) own_dir(cd.get(), created, uid, gid);
    if (td.get() < 0 || nd.get() < 0) {
        LOG_ERR("*** Error *** Cannot open dropfile %s for writing:%s", mailpath.c_str(), filemsg().c_str());
        return DLV_TEMP;
    }
    clear_stale_tmp(td.get(), P);

    // Quota in bytes, -1 none: user_quota, the info file the POP side keeps
    // for this user, then the recipient's own figure.
    long Q = -1, U = -1;
    bool check = false;
    const char* uq = vkc_getn(M_USER_QUOTA, 0);
    if (uq && atol(uq) > 0) Q = atol(uq) * 1024;
    if (vkc_true(M_USER_QUOTA) || Q > 0 || quota > 0) {
        long iq = -1;
        deliver_info(maildir_infobase(mailpath), U, iq);
        if (iq >= 0) Q = iq;
    }
    if (quota > 0) Q = quota;
    if (Q > 0) check = true;
    if (Q == 0) Q = -1;

    if (!cmd_checkfreespace(P.c_str())) {
        LOG_ERR("*** Error *** Not enough room to write to %s", P.c_str());
        return DLV_TEMP;
    }

    std::string name, T;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 5; tries++) {
        name = lib_maildirname((P + "/tmp").c_str());
        T = P + "/tmp/" + name;
        fd = openat(td.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        LOG_ERR("*** Error *** Cannot open dropfile %s for writing:%s", T.c_str(), filemsg().c_str());
        return DLV_TEMP;
    }
    std::string N = P + "/new/" + name;
    struct tmp_file {
        int dir, fd;
        std::string name;
        bool keep = false;
        ~tmp_file() {
            if (fd >= 0) closemonitor("maildir", VK_LM_BASE + __LINE__, fd);
            if (!keep) unlinkat(dir, name.c_str(), 0);
        }
    } tf{td.get(), openmonitor("maildir", VK_LM_BASE + __LINE__, fd), name};

    bool logsize = vkc_true(M_LOGDROPSIZE) != 0;
    long L = file_size(tf.fd);
    if (logsize) LOG_ERR("** Dropfile %s was %d bytes when opened", T.c_str(), static_cast<int>(L));
    const char* dm = vkc_xget(M_DROPMAX);
    long maxk = dm && *dm ? atol(dm) : 1048576;
    if (L > maxk * 1024) {
        LOG_ERR("*** Warning *** dropfile %s (for %s) is too big (%dk)", T.c_str(), actual_dest.c_str(),
                static_cast<int>(L / 1024));
        return DLV_DROPFULL;
    }
    monfile in("maildir", VK_LM_BASE + __LINE__, workfile.c_str(), "r");
    if (!in) {
        LOG_SHOW("*** Error *** Cannot open file %s for reading:%s", workfile.c_str(), filemsg().c_str());
        return DLV_TEMP;
    }
    std::string prim = lib_domainname();
    std::string rdom = addr_domain(rcpt);
    lang_set(rdom.empty() ? prim.c_str() : rdom.c_str());
    long I = file_length(in.get());

    // finish - sync the file, give it to the recipient and move it into new/
    auto finish = [&]() -> bool {
        if (fsync(tf.fd) != 0) {
            LOG_ERR("*** Error *** Cannot write to file %s", T.c_str());
            return false;
        }
        long before = file_size(tf.fd);
        if (logsize)
            LOG_ERR("** Dropfile %s was %d bytes when closed, after having %d bytes written to it", T.c_str(),
                    static_cast<int>(before), static_cast<int>(I));
        umowner(tf.fd, N, uid, gid);
        int r = closemonitor("maildir", VK_LM_BASE + __LINE__, tf.fd);
        tf.fd = -1;
        if (r != 0) {
            LOG_ERR("*** Error *** Cannot write to file %s", T.c_str());
            return false;
        }
        if (renameat(td.get(), name.c_str(), nd.get(), name.c_str()) != 0) {
            LOG_ERR("*** Error *** Cannot move %s to %s:%s", T.c_str(), N.c_str(), filemsg().c_str());
            return false;
        }
        tf.keep = true;
        if (fsync(nd.get()) != 0) {
            LOG_ERR("*** Error *** Cannot write to file %s", N.c_str());
            return false;
        }
        if (logsize) {
            int nfd = openat(nd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (nfd >= 0) {
                long after = file_size(nfd);
                close(nfd);
                if (after != before)
                    LOG_ERR("** Dropfile %s shrunk to %d bytes from %d after closing", N.c_str(),
                            static_cast<int>(after), static_cast<int>(before));
            }
        }
        return true;
    };

    if (check && Q >= 0) {
        long C = U > 0 ? L + U : L;
        if (C + I > Q) {
            LOG_ERR("*** Warning *** user with dropfile %s exceeded quota (usage %d, new message %d, limit %d)",
                    T.c_str(), static_cast<int>(C), static_cast<int>(I), static_cast<int>(Q));
            if (C <= Q) {
                std::string from = (!rdom.empty() && lib_isme(rdom.c_str()) > 0) ? rdom : prim;
                std::string rec = "From: POSTMASTER@" + from + "\n";
                rec += "To: " + rcpt + "\n";
                rec += "Date: " + rcvd_date() + "\n";
                rec += "Message-ID: <" + get_msgid() + ">\n";
                rec += "X-AutoResponder: mailer-daemon\n";
                rec += "Subject: " + std::string(lang_get("Quota exceeded")) + "\n\n";
                std::string f = tr_format(
                    "%s attempted to send a message to you, but you had exceeded your mail\nquota of %d kbytes.\n");
                std::vector<char> buf(f.size() + revpath.size() + 64);
                snprintf(buf.data(), buf.size(), f.c_str(), revpath.c_str(), static_cast<int>(Q / 1024));
                rec += buf.data();
                rec += "\n";
                if (write_all(tf.fd, rec.data(), rec.size())) finish();
                else LOG_ERR("*** Error *** Cannot write to file %s", T.c_str());
            }
            return DLV_QUOTA;
        }
    }

    maildir_conv st;
    st.rcpt = rcpt;
    st.prim = prim;
    st.rdom = rdom;
    st.substitute = vkc_true(M_VDOMSUBST) && !rdom.empty() && !prim.empty() &&
                    strcasecmp(rdom.c_str(), prim.c_str()) != 0;
    std::string out;
    out.reserve(kBlock + kPiece + 256);
    char piece[kPiece + 1];
    bool werr = false;
    while (!werr && fgets(piece, sizeof piece, in.get())) {
        maildir_line(st, piece, out);
        if (out.size() >= kBlock) {
            werr = !write_all(tf.fd, out.data(), out.size());
            out.clear();
        }
    }
    if (!werr) werr = !write_all(tf.fd, out.data(), out.size());
    if (werr) {
        LOG_ERR("*** Error *** Cannot write to file %s", T.c_str());
        return DLV_TEMP;
    }
    if (ferror(in.get()) || !feof(in.get())) {
        LOG_ERR("*** Error *** Cannot read from file %s", workfile.c_str());
        return DLV_TEMP;
    }
    in.close();
    return finish() ? DLV_OK : DLV_TEMP;
}

}  // namespace tolmar
