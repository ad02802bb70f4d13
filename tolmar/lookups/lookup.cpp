// lookup - user lookup methods, password-file walks and the authentication
// pool (see lookup.h).
//
// A virtual domain's own password file gives its users the ids of the file's
// owner, and deliveries then run with those ids: such a file counts only when
// it is a regular file that neither its group nor others may write, so that
// nobody but its owner decides who receives mail with the owner's rights.
//
// One recipient asks for its password entry several times (the lookup, the
// home directory of a "~" drop, the forward file), so the lines of each file
// are kept in memory with the file's identity: path, device, inode, size and
// the nanosecond change and modification times.  Every call still stats the
// file (once for all the calls of a lookup_batch), and any difference reads
// it again, so a user added while the server runs is found at the next
// lookup.  On a file system that keeps whole seconds only (both times
// without nanoseconds), a file changed less than two seconds before its
// reading may change again with the same stamps, so such a copy is read
// again at the next call.  On others the stamps move with
// every write; a rewrite of the same size within one timestamp tick (a few
// milliseconds) of the reading is the one change not seen.  The system's
// entry for a name found in /etc/passwd is kept with the copy.
#include "tolmar/lookups/lookup.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <strings.h>
#include <unordered_map>

#include "common/libhooks.h"
#include "tolmar/dns/dns_mx.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/lookups/lookup_pool.h"
#include "tolmar/util/maillib.h"
#include "tolmar/core/proc.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_LOOKUP
#define VK_LM_BASE 0

namespace tolmar {

std::string chandoms[LOOKUP_MAXCHAN];

namespace {

int g_method = LOOKUP_PASSWD;
lookup_passwd g_pw;

const char* const kSystemPasswd = "/etc/passwd";

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

bool same_name(const std::string& a, const std::string& b, bool exact) {
    return exact ? a == b : strcasecmp(a.c_str(), b.c_str()) == 0;
}

// lookup_fatal - a start-up choice the server cannot work with: say so on
// standard output and in the log, and stop
[[noreturn]] void lookup_fatal(const char* text) {
    vk_print("%s\n", text);
    LOG_ERR("%s\n", text);
    do_die();
}

// sys_getpw - the system's own passwd lookup of name into g_pw
lookup_passwd* sys_getpw(const std::string& name) {
    if (name.empty()) return nullptr;
    long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(sz > 0 ? static_cast<size_t>(sz) : 4096);
    passwd pw{};
    passwd* res = nullptr;
    for (;;) {
        int r = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
        if (r == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (r != 0 || !res) return nullptr;
        break;
    }
    g_pw.name = pw.pw_name ? pw.pw_name : "";
    g_pw.passwd = pw.pw_passwd ? pw.pw_passwd : "";
    g_pw.dir = pw.pw_dir ? pw.pw_dir : "";
    g_pw.uid = static_cast<int>(pw.pw_uid);
    g_pw.gid = static_cast<int>(pw.pw_gid);
    g_pw.own = false;
    return &g_pw;
}

// field - the n-th ':' field of a password line (0-based); "" when missing
std::string field(const std::string& line, int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) {
        size_t p = line.find(':', start);
        if (p == std::string::npos) return "";
        start = p + 1;
    }
    size_t end = line.find(':', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// first_word - the text up to the first blank or tab, and the rest behind it
std::string first_word(const std::string& s, std::string* rest) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        if (rest) rest->clear();
        return "";
    }
    size_t e = s.find_first_of(" \t", b);
    if (rest) {
        size_t r = e == std::string::npos ? std::string::npos : s.find_first_not_of(" \t", e);
        *rest = r == std::string::npos ? "" : s.substr(r);
    }
    return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// read_pwfile - the whole text of a password file, through the descriptor
// monitor; false when it cannot be opened.  The file's status comes back in
// *st, taken before the text is read.
bool read_pwfile(const std::string& path, struct stat* st, std::string& text) {
    FILE* f = fopenmonitor("lookup", __LINE__, path.c_str(), "r");
    if (!f) return false;
    if (fstat(fileno(f), st) != 0) {
        fclosemonitor("lookup", __LINE__, f);
        return false;
    }
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclosemonitor("lookup", __LINE__, f);
    return true;
}

struct pwline {
    std::string name;  // text before the first ':'
    bool colon = false;
    std::string line;  // without its line end
};

// pwcopy - the lines of one password file as last read, and its identity
struct pwcopy {
    bool valid = false;
    bool racy = false;  // changed too close to its reading to be trusted
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    struct stat st{};      // the status of the last check
    unsigned checked = 0;  // the batch that made it (0: none)
    std::vector<pwline> lines;
    // The lines with a ':' by their names in lower case, in file order.
    std::unordered_map<std::string, std::vector<size_t>> byname;
    std::unordered_map<std::string, lookup_passwd> sys;  // system entries of names in the file
};

std::map<std::string, pwcopy> g_files;
int g_pwreads = 0;
int g_batch_depth = 0;   // live lookup_batch guards
unsigned g_batch = 0;    // the current batch while one lives

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_file(const pwcopy& pc, const struct stat& st) {
    return pc.valid && !pc.racy && pc.dev == st.st_dev && pc.ino == st.st_ino && pc.size == st.st_size &&
           same_time(pc.mtime, st.st_mtim) && same_time(pc.ctime, st.st_ctim);
}

// own_file_ok - a domain's own file must be a regular file closed to group
// and others
bool own_file_ok(const std::string& path, const struct stat& st) {
    if (S_ISREG(st.st_mode) && !(st.st_mode & (S_IWGRP | S_IWOTH))) return true;
    LOG_ERR("*** Warning *** vdomain_passwd file %s is not a regular file closed to group and others, not used",
            path.c_str());
    return false;
}

// pwfile_get - the current lines of a password file, read again only when
// the file differs from the copy; null when it cannot be read or (own files)
// may not be used.  The file's status comes back in *st.
pwcopy* pwfile_get(const std::string& path, bool own, struct stat* st) {
    auto it = g_files.find(path);
    if (it != g_files.end() && g_batch_depth > 0 && it->second.checked == g_batch) {
        *st = it->second.st;  // checked already in this batch
        if (own && !own_file_ok(path, *st)) return nullptr;
        return &it->second;
    }
    if (it != g_files.end() && stat(path.c_str(), st) == 0 && same_file(it->second, *st)) {
        it->second.st = *st;
        it->second.checked = g_batch_depth > 0 ? g_batch : 0;
        if (own && !own_file_ok(path, *st)) return nullptr;
        return &it->second;
    }
    if (it != g_files.end()) g_files.erase(it);
    time_t now = lib_timesec();
    std::string content;
    if (!read_pwfile(path, st, content)) return nullptr;
    ++g_pwreads;
    if (own && !own_file_ok(path, *st)) return nullptr;
    pwcopy& pc = g_files[path];
    pc.valid = true;
    pc.dev = st->st_dev;
    pc.ino = st->st_ino;
    pc.size = st->st_size;
    pc.mtime = st->st_mtim;
    pc.ctime = st->st_ctim;
    pc.st = *st;
    pc.checked = g_batch_depth > 0 ? g_batch : 0;
    time_t changed = std::max(st->st_mtim.tv_sec, st->st_ctim.tv_sec);
    bool whole_seconds = st->st_mtim.tv_nsec == 0 && st->st_ctim.tv_nsec == 0;
    pc.racy = whole_seconds && changed + 2 > now;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        pwline pl;
        pl.line = content.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? content.size() : nl + 1;
        if (!pl.line.empty() && pl.line.back() == '\r') pl.line.pop_back();
        size_t colon = pl.line.find(':');
        pl.colon = colon != std::string::npos;
        pl.name = pl.line.substr(0, colon);
        if (pl.colon) pc.byname[lower(pl.name)].push_back(pc.lines.size());
        pc.lines.push_back(std::move(pl));
    }
    return &pc;
}

}  // namespace

int lookup_pwreads() { return g_pwreads; }

lookup_batch::lookup_batch() {
    if (g_batch_depth++ == 0 && ++g_batch == 0) g_batch = 1;  // 0 marks "no batch"
}

lookup_batch::~lookup_batch() { --g_batch_depth; }

int lookup_xinit() {
    g_method = LOOKUP_PASSWD;
    lookup_pool_reset();
    conf_global g;
    const char* m = vkc_xget(M_LOOKUP);
    if (!m) return 1;
    if (!strcasecmp(m, "halvane")) {
        g_method = LOOKUP_INTERNAL;
    } else if (!strcasecmp(m, "unix_user")) {
        g_method = LOOKUP_PASSWD;
    } else if (!strcasecmp(m, "nt_user")) {
        lookup_fatal("*** FATAL *** nt_user lookups only work on NT platforms");
    } else if (!strcasecmp(m, "external")) {
        const char* p = vkc_getn(M_CMD_USR, 0);
        if (!p) lookup_fatal("*** FATAL *** External user_method required, but no authent_process found");
        if (!*p) lookup_fatal("*** FATAL *** External user_method required, but authent_process has no parameter");
        int n = atoi(vkc_get(M_NSPAWN));
        if (lookup_pool_start(p, n) == 0) {
            std::string text = std::string("*** FATAL *** Could not spawn ANY ") + p + " processes";
            lookup_fatal(text.c_str());
        }
        g_method = LOOKUP_EXTERNAL;
    } else {
        lookup_fatal("*** FATAL *** Unknown user lookup method");
    }
    return 1;
}

void lookup_init() {
    lookup_xinit();
    LOG_ERR("** nspawn is %d", lookup_nspawn());
}

int lookup_method() { return g_method; }

void mygetpwnam(const char*) { g_pw = lookup_passwd(); }

lookup_passwd* mygetpwnam(std::string& user2, const std::string& dom2, int* preflen) {
    if (preflen) *preflen = 0;
    std::string dom = dom2.empty() ? lower(lib_domainname()) : lower(dom2);
    bool exact = vkc_true(M_UNIXCASE) != 0;
    std::string name = user2;

    // The domain's own password file, the last value naming the domain.
    std::string file = kSystemPasswd;
    bool own = false;
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_VDOMPASS, i);
        if (!v) break;
        std::string rest;
        std::string d = first_word(v, &rest);
        if (!d.empty() && !rest.empty() && !strcasecmp(d.c_str(), dom.c_str())) {
            file = rest;
            while (!file.empty() && static_cast<unsigned char>(file.back()) <= ' ') file.pop_back();
            own = true;
        }
    }

    // The virtual domain's prefix: removed for its own file, added for a
    // system account.
    std::string sep = vkc_get(M_VDOMSEP);
    if (sep.empty()) sep = "_";
    sep.resize(1);
    int nv = vkc_n(M_VDOMAIN);
    for (int i = 0; i < nv; ++i) {
        std::string line = vkc_sgetn(M_VDOMAIN, i);
        std::string rest;
        std::string pref = first_word(line, &rest);
        std::string key = first_word(rest, &rest);
        std::string pat = first_word(rest, nullptr);
        if (pref.empty() || pat.empty() || !match_wild_s(pat.c_str(), dom.c_str())) continue;
        std::string full = pref + sep;
        bool has = name.size() > full.size() && name.compare(0, full.size(), full) == 0;
        if (own) {
            if (!has) continue;
            name.erase(0, full.size());
        } else {
            if (preflen) *preflen = static_cast<int>(full.size());
            if (!has) name = full + name;
        }
        break;
    }

    struct stat st{};
    pwcopy* pc = pwfile_get(file, own, &st);
    if (!pc) {
        LOG_ERR("** couldn't open %s, using plain old getpwnam", file.c_str());
        return own ? nullptr : sys_getpw(name);
    }

    // The walk stops at a second line of the name; the lines it passed over
    // are its misses.
    size_t found[2];
    int hits = 0;
    auto named = pc->byname.find(lower(name));
    if (named != pc->byname.end()) {
        for (size_t i : named->second) {
            if (!same_name(pc->lines[i].name, name, exact)) continue;
            found[hits++] = i;
            if (hits == 2) break;
        }
    }
    long misses = hits == 2 ? static_cast<long>(found[1]) - 1 : static_cast<long>(pc->lines.size()) - hits;
    lookup_passwd* entry = nullptr;
    if (hits > 0) {
        const pwline& pl = pc->lines[found[0]];
        if (own) {
            g_pw.name = pl.name;
            g_pw.passwd = field(pl.line, 1);
            g_pw.dir = field(pl.line, 5);
            if (g_pw.dir == "-1") g_pw.dir.clear();
            g_pw.uid = static_cast<int>(st.st_uid);
            g_pw.gid = static_cast<int>(st.st_gid);
            g_pw.own = true;
            entry = &g_pw;
        } else {
            auto known = pc->sys.find(pl.name);
            if (known != pc->sys.end()) {
                g_pw = known->second;
                entry = &g_pw;
            } else {
                entry = sys_getpw(pl.name);
                if (entry) pc->sys.emplace(pl.name, *entry);
            }
        }
    }
    LOG_INFO("** %spassword walk for %s@%s found %d hits and %ld misses (prefix is %d chars)", own ? "vdomain " : "",
             name.c_str(), dom.c_str(), hits, misses, preflen ? *preflen : 0);
    if (!own && hits != 1) {
        entry = sys_getpw(name);
        if (!entry) entry = sys_getpw(lower(name));
        LOG_INFO("** Checked user (%s) using getpwnam as our password walk failed %p\n", name.c_str(),
                 static_cast<void*>(entry));
    }
    if (entry) user2 = entry->name;
    return entry;
}

}  // namespace tolmar
