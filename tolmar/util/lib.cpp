// lib - string, file and directory helpers of the SMTP server (see lib.h)
//
// Command lines reach cmd_split and split_path only when shorter than 256
// characters (the dispatcher checks), but nothing here relies on it: every
// result is a std::string.  The directory listing is one cache for the whole
// process, with the "rescan once" behaviour its callers were written for.

#include "tolmar/util/lib.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/libhooks.h"
#include "common/mbox.h"
#include "common/wildrep.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/maillib.h"
#include "vk_conf/vk_conf.h"

// Takes command lines, addresses, routes and lists apart by scanning them, and answers small
// questions about files and ids. The functions mostly stand alone; what lasts between calls is the
// message-id counter and the directory listing, both in unlocked file-level variables, so threads
// would need a lock around them. A walk over a directory is dir_start_init, dir_start, then
// dir_next until it returns null, and two walks cannot be interleaved. Settings for ids and work
// paths are read inside a short conf_global block, so that the caller's selected domain is back at
// its closing brace.
#define VK_LM_FILE ::tolmar::LM_LIB
// Added to __LINE__ in the monitored open and close calls, so an edit that moves lines also
// changes the site numbers they pass.
#define VK_LM_BASE 0

namespace tolmar {

// Id 0 is the global selection. An object that finds it already in force changes nothing, so among
// nested objects the outermost one does the restoring.
conf_global::conf_global() : saved_(vkc_get_did()) {
    if (saved_ != 0) vkc_set_did(0);
}

conf_global::~conf_global() {
    if (saved_ != 0) vkc_set_did(saved_);
}

namespace {

// Folds ASCII letters only and ignores the locale; bytes from 0x80 up pass unchanged.
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// message-id counter: ids made within one second are numbered from 01
time_t g_lasttime = 0;
int g_sametime = 1;

// the shared directory listing
std::string g_curpath, g_curwild;
std::vector<std::string> g_fnames;
// Index of the next name dir_next hands out; it equals the size of g_fnames once the listing is
// used up.
size_t g_fnum = 0;
int g_fresh = 2;  // 2 scan at the next dir_start, 0 open, 1 rescanned once

constexpr size_t kMaxNames = 9990;

// Replaces the whole listing from g_curpath and g_curwild. A directory that cannot be opened
// leaves it empty, which callers cannot tell from a directory without matches.
void dir_start_real() {
    g_fnames.clear();
    g_fnum = 0;
    DIR* d = opendir(g_curpath.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (!match_wild(g_curwild.c_str(), e->d_name)) continue;
        // Tested after the pattern, so only matching names count towards the limit. The names
        // collected so far are kept and served; the rest wait for a later scan.
        if (g_fnames.size() >= kMaxNames) {
            LOG_ERR("*** Warning *** too many que files, could be serious");
            break;
        }
        g_fnames.emplace_back(e->d_name);
    }
    closedir(d);
}

}  // namespace

// ---- small string operations ---------------------------------------------

char* strip_crlf(char* text) {
    if (!text) return text;
    char* p = text + strcspn(text, "\r\n");
    *p = '\0';
    // This is the new end of the text, so the caller can append here or subtract to get the
    // length.
    return p;
}

void strip_crlf(std::string& text) {
    // a plain scan: find_first_of looks the set up again for every byte
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\r' || text[i] == '\n') {
            text.erase(i);
            return;
        }
}

void str_striplf(std::string& text) { strip_crlf(text); }

// len is the limit for the whole result, not for the part added: "abc" with src "defg" and len 5
// gives "abcde". A null src adds nothing, though a dst that is too long is still cut.
std::string& ncat(std::string& dst, const char* src, size_t len) {
    if (dst.size() > len) {
        dst.erase(len);
        return dst;
    }
    // strnlen stops at the room left, so src needs no terminator within that many bytes.
    if (src) dst.append(src, strnlen(src, len - dst.size()));
    return dst;
}

// CR and LF are skipped before the word but do not end it: "a\r\n" yields the word "a\r\n", so
// lines should be stripped first. A null text gives "" and a null *rest.
std::string get_nextword(const char* text, const char** rest) {
    if (!text) {
        if (rest) *rest = text;
        return std::string();
    }
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    std::string word(start, p - start);
    // Steps over one separator only; further blanks are skipped by the next call, which starts
    // from *rest.
    if (*p) ++p;
    if (rest) *rest = p;
    return word;
}

std::string str_remove(const char* text, const char* prefix) {
    if (!text || !prefix) return std::string();
    std::string copy(text, strnlen(text, 4095));
    std::string lower = copy;
    for (char& c : lower) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
    size_t n = strlen(prefix);
    // The comparison uses the folded copy while the result is cut from the untouched one. Both
    // have the same length, so n fits both. An exact match returns "", the same as no match.
    if (lower.compare(0, n, prefix) != 0) return std::string();
    return copy.substr(n);
}

void strip_brackets(std::string& text) {
    if (text.empty()) return;
    char close;
    if (text[0] == '[')
        close = ']';
    else if (text[0] == '<')
        close = '>';
    else
        return;
    // The opening bracket goes even when its partner is missing: "[a>" becomes "a>", while "[a]"
    // becomes "a".
    text.erase(0, 1);
    if (!text.empty() && text.back() == close) text.pop_back();
}

// ---- splitting ------------------------------------------------------------

int cmd_split(const std::string& s, std::vector<std::string>& p, int tmax) {
    p.clear();
    if (tmax <= 1) return 0;
    size_t i = 0, n = s.size();
    while (true) {
        while (i < n && (s[i] == ' ' || s[i] == '\r' || s[i] == '\n')) ++i;
        if (i >= n) break;
        size_t start = i;
        bool inbr = false, inq = false;
        while (i < n) {
            char c = s[i];
            if (inq) {
                // Steps over the escaped character as well, so that \" does not close the quoted
                // part.
                if (c == '\\' && i + 1 < n) {
                    i += 2;
                    continue;
                }
                if (c == '"') inq = false;
                ++i;
                continue;
            }
            if (inbr) {
                if (c == '>') inbr = false;
                ++i;
                continue;
            }
            if (c == ' ' || c == '\r' || c == '\n') break;
            if (c == '<')
                inbr = true;
            else if (c == '"')
                inq = true;
            ++i;
        }
        p.push_back(s.substr(start, i - start));
        // Stops at tmax - 1 tokens; what is left of the line is dropped, not joined to the last
        // token.
        if (static_cast<int>(p.size()) >= tmax - 1) {
            if (i < n && s[i] == ' ') LOG_ERR("*** Warning *** Too many tokens in this header line\n");
            break;
        }
    }
    return static_cast<int>(p.size());
}

// Cuts at the first '@' outside quotes, then removes the brackets and the user's quotes. <"a
// b"@x.org> gives user a b and domain x.org. Backslashes inside the user are kept.
int split_domain(const std::string& wrd, std::string& user, std::string& dom) {
    std::string w = wrd.substr(0, 4095);
    size_t at = std::string::npos;
    bool inq = false;
    for (size_t i = 0; i < w.size(); ++i) {
        char c = w[i];
        if (inq && c == '\\') {
            ++i;
            continue;
        }
        if (c == '"') {
            inq = !inq;
            continue;
        }
        if (c == '@' && !inq) {
            at = i;
            break;
        }
    }
    // Without an '@' the whole word, less its brackets, becomes the domain and the user is empty:
    // "<postmaster>" gives dom "postmaster" and 0. Callers must test the result before using dom
    // as a domain.
    if (at == std::string::npos) {
        user.clear();
        dom = w;
        if (!dom.empty() && dom[0] == '<') dom.erase(0, 1);
        if (!dom.empty() && dom.back() == '>') dom.pop_back();
        return 0;
    }
    user = w.substr(0, at);
    if (!user.empty() && user[0] == '<') user.erase(0, 1);
    if (!user.empty() && user[0] == '"') {
        user.erase(0, 1);
        if (!user.empty()) user.pop_back();
    }
    dom = w.substr(at + 1);
    if (!dom.empty() && dom.back() == '>') dom.pop_back();
    return 1;
}

bool append_from_quoted(std::string_view line, std::string& out) {
    if (!mbox_needs_quote(line)) return false;
    out += '>';
    out += line;
    return true;
}

void path_remove(std::string& address) {
    size_t at = address.find(',');
    // A comma ends the first hop while more hops follow; the colon ends the last one, so it is
    // looked for second.
    if (at == std::string::npos) at = address.find(':');
    if (at == std::string::npos || address.empty()) return;
    // The count equals the separator's index, so positions 1 to at go and the '<' stays. In
    // "<@a,@b:u@d>" the comma is at 3 and "@a," is removed.
    address.erase(1, at);
}

int split_path(const std::string& s, std::vector<std::string>& p, int tmax) {
    p.clear();
    if (tmax < 1) return 0;
    // Only a path whose second character is '@' is a route; anything else, the empty string
    // included, is returned whole as one element.
    if (s.size() < 2 || s[1] != '@') {
        p.push_back(s);
        return 1;
    }
    std::string cur = "<";
    bool inq = false, closed = false;
    for (size_t i = 1; i < s.size() && static_cast<int>(p.size()) < tmax; ++i) {
        char c = s[i];
        if (c == '\\') {
            if (i + 1 < s.size()) cur += s[++i];
            continue;
        }
        if (c == '"') {
            inq = !inq;
            cur += c;
            continue;
        }
        if (!inq && (c == ',' || c == ':')) {
            // Every element gets its own brackets: "<@a,@b:u@c>" yields "<@a>", "<@b>" and
            // "<u@c>".
            p.push_back(cur + ">");
            cur = "<";
            continue;
        }
        if (!inq && c == '>') {
            p.push_back(cur + ">");
            closed = true;
            break;
        }
        cur += c;
    }
    // an unclosed route still yields its last element
    if (!closed && cur.size() > 1 && static_cast<int>(p.size()) < tmax) p.push_back(cur + ">");
    return static_cast<int>(p.size());
}

std::string dir_split(const std::string& path, std::string& dir, std::string& file) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir.clear();
        file = path;
    } else {
        // path is read again after dir is set, so the caller must not pass the same string for
        // both.
        dir = path.substr(0, slash + 1);
        file = path.substr(slash + 1);
    }
    return file;
}

// ---- matching and ids ----------------------------------------------------

int match_wild_s2(const char* pattern, const char* text) {
    if (!pattern || !text) return 0;
    // Iterative matching with a return point at the last star: the same
    // answers as trying every position, without exponential cost and
    // without allocating (patterns are matched for every recipient).
    const char* p = pattern;
    const char* t = text;
    const char* star_p = nullptr;  // pattern just after the last star run
    const char* star_t = nullptr;  // text position that star run now covers up to
    // A mismatch goes back to the last star and lets it swallow one more character. With "*ab" and
    // "aab", 'b' fails against the second 'a', star_t moves to 1 and "ab" then matches. Earlier
    // stars need no retry, since the last one can take up any remaining slack.
    while (*t) {
        if (*p == '*') {
            while (*p == '*') ++p;
            star_p = p;
            star_t = t;
            continue;
        }
        // A backslash at the very end of the pattern has nothing to escape and stands for itself.
        const char* lit = (*p == '\\' && p[1]) ? p + 1 : p;
        if (*p && *lit == *t) {
            p = lit + 1;
            ++t;
        } else if (star_p) {
            p = star_p;
            t = ++star_t;
        } else {
            return 0;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0' ? 1 : 0;
}

int match_wild_s(const char* pattern, const char* text) {
    // Answers before text is looked at, so "*" matches even a null text, for which match_wild_s2
    // returns 0.
    if (pattern && !strcmp(pattern, "*")) return 1;
    return match_wild_s2(pattern, text);
}

std::string get_msgid() {
    time_t now = lib_timesec();
    // The number restarts with each new second: the second id made in second 1700000000 begins
    // "170000000002@". Past 99 the number simply grows a digit, as %02d sets a minimum width.
    if (now != g_lasttime) {
        g_lasttime = now;
        g_sametime = 1;
    } else {
        ++g_sametime;
    }
    std::string suffix;
    {
        conf_global g;
        suffix = vkc_sgetn(M_MSGID, 0);
    }
    if (suffix.empty()) suffix = lib_domainname();
    char num[48];
    snprintf(num, sizeof num, "%ld%02d@", static_cast<long>(now), g_sametime);
    return num + suffix;
}

std::string addr_domain(const std::string& a) {
    std::string s = a;
    if (!s.empty() && s[0] == '<') s.erase(0, 1);
    size_t cut = s.find_first_of(">/");
    if (cut != std::string::npos) s.resize(cut);
    size_t at = s.find('@');
    return at == std::string::npos ? "" : s.substr(at + 1);
}

// ---- files ------------------------------------------------------------------

std::string file_tmp(int n) {
    std::string work;
    {
        conf_global g;
        work = vkc_sgetn(M_WORK, 0);
    }
    // No slash is put in, so the setting must end with one: "/w/" and 3 give "/w/m_3.tmp".
    return work + "m_" + std::to_string(n) + ".tmp";
}

namespace {
// Asks the descriptor, not the stream: bytes still in the stream's buffer are not in the size
// until it is flushed.
bool stream_stat(FILE* f, struct stat& st) { return f && fstat(fileno(f), &st) == 0; }
}  // namespace

long file_length(FILE* f) {
    struct stat st;
    return stream_stat(f, st) ? static_cast<long>(st.st_size) : 2048;
}

long file_mod(FILE* f) {
    struct stat st;
    return stream_stat(f, st) ? static_cast<long>(st.st_mtime) : -1;
}

int file_uid(FILE* f) {
    struct stat st;
    return stream_stat(f, st) ? static_cast<int>(st.st_uid) : 0;
}

int file_gid(FILE* f) {
    struct stat st;
    return stream_stat(f, st) ? static_cast<int>(st.st_gid) : 0;
}

int lib_file_exists(const char* path) {
    if (!path || !*path) return 0;
    // The test is a real open, so 0 can also mean no read permission or no free descriptor; it
    // does not prove that the file is absent.
    FILE* f = fopenmonitor("lib", VK_LM_BASE + __LINE__, path, "r");
    if (!f) return 0;
    fclosemonitor("lib", VK_LM_BASE + __LINE__, f);
    return 1;
}

int dupremove(const char* path) {
    if (!path) return 0;
    // On failure nothing runs between unlink and the return, so errno is still there for the
    // caller. A null path counts as done.
    int r = unlink(path);
    if (r == 0) LOG_DEBUG("** Removed file %s", path);
    return r;
}

void lib_countfiles(std::string& text) {
    // The probes are created new and never through a link: the current
    // directory of a root process may be writable by others.
    std::vector<std::pair<FILE*, std::string>> opened;
    int i = 0;
    for (; i < 200; ++i) {
        std::string name = "test" + std::to_string(i) + ".tmp";
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0770);
        if (fd < 0) break;
        FILE* f = fdopenmonitor("lib", VK_LM_BASE + __LINE__, fd, "w");
        if (!f) {
            unlink(name.c_str());
            break;
        }
        // Each probe stays open until the loop ends; closing it at once would reuse one descriptor
        // and measure nothing. A leftover file of the same name also ends the count, through
        // O_EXCL.
        opened.emplace_back(f, name);
    }
    for (auto& o : opened) {
        fclosemonitor("lib", VK_LM_BASE + __LINE__, o.first);
        dupremove(o.second.c_str());
    }
    // At a break, i is the index of the probe that failed and so the number that succeeded.
    text = i >= 200 ? "lots of file handles available" : std::to_string(i) + " file handles available";
}

int lib_file_copy() { return 1; }

// ---- the shared directory listing ------------------------------------------

void dir_start_init() { g_fresh = 2; }

// Scans at once only after dir_start_init. Otherwise names left from the previous scan are handed
// out first, and the new path and pattern take effect at the rescan in dir_next.
void dir_start(const char* dir, const char* pattern) {
    g_curpath = dir ? dir : "";
    g_curwild = pattern ? pattern : "";
    if (g_fresh == 2) dir_start_real();
    g_fresh = 0;
}

const char* dir_next() {
    if (g_fnum >= g_fnames.size()) {
        // The end of the listing triggers one rescan, which picks up files that arrived meanwhile.
        // Files the caller left in place come round a second time: a, b, then a, b again, then
        // null. The rescan also invalidates the pointer returned before it.
        if (g_fresh == 1) return nullptr;
        g_fresh = 1;
        dir_start_real();
    }
    if (g_fnum >= g_fnames.size()) return nullptr;
    return g_fnames[g_fnum++].c_str();
}

void dir_close() {}

// ---- addresses and routes ---------------------------------------------------

std::string path_next(const char* path) {
    std::string p = path ? path : "";
    // The empty path is a regular value, so it leaves before the error line that other paths
    // without a next hop reach.
    if (p == "<>") return "";
    if (p.size() >= 2 && p.front() == '<' && p.back() == '>') {
        std::string in = p.substr(1, p.size() - 2);
        if (in.size() > 4095) in.resize(4095);
        if (!in.empty() && in[0] == '@') {
            size_t comma = in.find(',');
            size_t end = comma != std::string::npos ? comma : in.find(':');
            if (end != std::string::npos) return in.substr(1, end - 1);
        } else {
            bool quoted = false;
            // The '@' must lie outside quotes, so "a@b"@c leads to c.
            for (size_t i = 0; i < in.size(); ++i) {
                if (in[i] == '"' && !(quoted && i > 0 && in[i - 1] == '\\')) quoted = !quoted;
                else if (in[i] == '@' && !quoted) return in.substr(i + 1);
            }
        }
    }
    LOG_ERR("*** Error *** Invalid next address in %s", p.c_str());
    return "";
}

// Each single blank is a separator, so two in a row enclose an empty element, which looks like the
// end of the list to a caller that stops at "".
std::string mx_get(const char* list, int n) {
    std::string l = list ? list : "";
    if (l.size() > 4095) l.resize(4095);
    if (l.empty() || n < 1) return "";
    size_t pos = 0;
    for (int k = 1; k < n; ++k) {
        size_t b = l.find(' ', pos);
        if (b == std::string::npos) return "";
        pos = b + 1;
    }
    size_t e = l.find(' ', pos);
    return l.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
}

int lib_isip(const char* text) {
    if (!text) return 0;
    const char* p = text;
    if (*p == '[') ++p;
    const char* start = p;
    int dots = 0;
    for (; *p; ++p) {
        if (*p == '.') {
            ++dots;
        } else if (*p < '0' || *p > '9') {
            // Leaves p on the closing bracket, so end excludes it. A ']' anywhere but last is
            // refused.
            if (*p == ']' && p[1] == '\0') break;
            return 0;
        }
    }
    const char* end = p;
    // Three dots, none at either end and none adjacent, mean four non-empty groups of digits. The
    // empty case is tested first because end[-1] would then lie before the text.
    if (end == start || dots != 3 || *start == '.' || end[-1] == '.') return 0;
    for (const char* q = start; q + 1 < end; ++q)
        if (q[0] == '.' && q[1] == '.') return 0;
    return 1;
}

// The first host is joined with a colon and later ones with a comma: "<u@c>" with h becomes
// "<@h:u@c>", and then with g "<@g,@h:u@c>". A path over 4000 characters is left as it is, without
// a log line.
void rev_add(std::string& revpath, const char* host) {
    if (revpath == "<>" || vkc_true(M_NOROUTE) || !host) return;
    std::string old = revpath;
    if (old.size() > 4000) return;
    std::string rest = !old.empty() && old[0] == '<' ? old.substr(1) : old;
    if (old.find(',') != std::string::npos || old.find(':') != std::string::npos)
        revpath = std::string("<@") + host + "," + rest;
    else if (old.find('>') != std::string::npos)
        revpath = std::string("<@") + host + ":" + rest;
    else
        LOG_ERR("*** Error *** bad revpath (%s)", old.c_str());
}

}  // namespace tolmar
