// vkc_read - the configuration file reader, the library's messages, vkc_combine
//
// vkc_read reads the main file and its "#include" files into the store, one
// "key value" line at a time, with domain blocks ("domain" ... "end_domain")
// and legacy one-line "vdomain" blocks, then fills unset keys from their
// fallback keys and puts configured directories into defaults that name
// them.  Everything it dislikes is collected for vkc_serrors (and handed to
// the error hook); only the failures listed with vkc_read make it fail.
// vkc_combine flattens a file and its includes into one new file in time
// slices, for the SMTP server's smart reload.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/libhooks.h"
#include "vk_conf/vk_conf.h"
#include "vk_conf/vkc_internal.h"

namespace {

vkc_msg_hook g_pemsg = nullptr;
vkc_msg_hook g_pimsg = nullptr;
vkc_msg_hook g_pdmsg = nullptr;
std::string g_smsg;     // collected error text
bool g_have_host = false;
bool g_printall = false;

// The deepest include level below the main file, for reading and flattening alike.
constexpr int kMaxIncludeLevel = 10;
constexpr int kLineMax = 1997;  // bytes of a line piece, terminator included
constexpr size_t kCombineLine = 1998;  // characters vkc_combine copies at a time
constexpr int kMaxFallback = 10;  // keys passed along a fallback chain
bool g_main_missing = false;     // vk_readn could not open the main file

// Keys that other programs of the system read from this file with readers of
// their own; the library has no row for them and passes them over quietly.
const char* const kForeignKeys[] = {
    "vksvr_port",    // watchdog management port
    "TOLMAR_PORT",   // submission stub
    "drommel_temp",  // submission stub
    "cavrel_host",   // SMTP management client
    "varnok_path",   // list server
};

std::string vformat(const char* fmt, va_list ap, size_t keep, bool* cut)
{
    char small[600];
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap2);
    va_end(ap2);
    std::string s;
    if (n < 0) {
        *cut = true;
        return s;
    }
    if ((size_t)n < sizeof small) {
        s.assign(small, n);
    } else {
        s.resize(n + 1);
        std::vsnprintf(s.data(), s.size(), fmt, ap);
        s.resize(n);
    }
    *cut = s.size() > keep;
    if (*cut) s.resize(keep);
    return s;
}

void finish(std::string& s, bool cut)
{
    if (cut)
        s += "...\n";
    else if (!s.empty() && s.back() != '\n')
        s += '\n';
}

std::string words_second(const char* line)
{
    const char* p = line;
    while (*p && *p != ' ' && *p != '\t') p++;
    while (*p == ' ' || *p == '\t') p++;
    const char* s = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
    return std::string(s, p - s);
}

// read_piece - one line of at most kLineMax-1 bytes, newline included; false at end of file
bool read_piece(FILE* f, std::string& out, size_t max = kLineMax - 1)
{
    out.clear();
    int c;
    while (out.size() < max && (c = std::getc(f)) != EOF) {
        out += (char)c;
        if (c == '\n') break;
    }
    return !out.empty();
}

// open_conf - open a configuration file for reading; a directory counts as a
// file that cannot be opened (errno EISDIR), since reading it would only give
// an empty configuration
FILE* open_conf(const char* path)
{
    FILE* f = path ? myfopen(path, "r") : nullptr;
    if (!f) return nullptr;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

// conf_int - a value read as an integer, held within the range of int as the
// setters report it
int conf_int(const std::string& v)
{
    long long n = std::strtoll(v.c_str(), nullptr, 10);
    return (int)std::clamp<long long>(n, INT_MIN, INT_MAX);
}

// check_vdomain_number - 1 while count is within limit, else the complaint is collected
int check_vdomain_number(int count, int limit)
{
    if (count <= limit) return 1;
    char buf[1024];
    int n = std::snprintf(buf, sizeof buf,
                          "Too many virtual domains.  Try increasing the max_vdomain setting.  The current "
                          "setting is %d, but more virtual domains than that are specified in the conf file.",
                          limit);
    if (limit == std::atoi(ini[M_MAX_VDOMAINS].dflt) && n >= 0 && (size_t)n < sizeof buf)
        std::snprintf(buf + n, sizeof buf - n, "%s",
                      "  Note that if you have specified a max_vdomain line, this needs to appear in your "
                      "conf file before your vdomain lines, not below them.");
    vk_smsg("%s", buf);
    return 0;
}

// store_value - store a line's value by the key's flags
void store_value(int key, const char* word, std::string value)
{
    int fl = ini[key].flags;
    int did = vkc_get_did();
    if (fl & F_ADD_NEWLINE) value += '\n';
    if (fl & F_COMMA_SEP) {
        value += ',';
        size_t start = 0;
        for (size_t comma; (comma = value.find(',', start)) != std::string::npos; start = comma + 1) {
            std::string piece = value.substr(start, comma - start);
            if (start > 0 && !piece.empty() && piece.front() == ' ') piece.erase(0, 1);
            if (!piece.empty() && piece.back() == ' ') piece.pop_back();
            vkc_putn(key, piece.c_str());
        }
    } else if (fl & F_MULTI) {
        vkc_putn(key, value.c_str());
    } else if (vkc_has_own(key, did)) {
        vk_smsg("Duplicate lines for non  multi setting %d {%s=%s} ignored", did, word,
                vkc_is_secret(key) ? "xxxx" : value.c_str());
        return;
    } else {
        vkc_put(key, value.c_str());
    }
    vkc_mark_set(key, did);
}

// masked - a line as it may be shown: the value of a secret key becomes "xxxx"
std::string masked(const std::string& raw)
{
    const char* p = raw.c_str();
    while (*p == ' ' || *p == '\t') p++;
    size_t wl = std::strcspn(p, " \t\r\n");
    std::string word(p, wl);
    int key = word.empty() ? -1 : vkc_find(word.c_str());
    if (key > 0 && vkc_is_secret(key)) return word + " xxxx" + (!raw.empty() && raw.back() == '\n' ? "\n" : "");
    return raw;
}

// echo_line - the "printall" echo
void echo_line(int level, const char* path, const std::string& raw)
{
    std::printf("%d %s : %s", level, path, masked(raw).c_str());
}

// Steps after the main file: fallbacks, substitutions, the use_drop_dir rule.
void fallback_pass()
{
    int saved = vkc_get_did();
    int nvdid = vkc_get_nvdid();
    for (int d = 0; d < nvdid; d++) {
        for (int key = 0; key < C_LAST; key++) {
            if (vkc_has_own(key, d) || vkc_has_own(key, 0) || ini[key].fid == 0) continue;
            int cur = key;
            std::string value;
            bool found = false, have_default = false;
            for (int passed = 1;; passed++) {
                cur = ini[cur].fid;
                if (vkc_has_own(cur, d)) {
                    value = vkc_own_first(cur, d);
                    found = true;
                    break;
                }
                if (ini[cur].fid == 0) {
                    if (passed < kMaxFallback && ini[cur].dflt) {
                        value = ini[cur].dflt;
                        have_default = true;
                    }
                    break;
                }
                if (passed >= kMaxFallback) {
                    vk_smsg("ini_read: fid recursion for %s too deep", ini[key].name);
                    break;
                }
            }
            if (found || have_default) {
                vkc_set_did(d);
                vkc_put(key, value.c_str());
            }
        }
    }
    vkc_set_did(saved);
}

void substitution_pass()
{
    vkc_set_did(0);
    for (const TRAN* t = tran; t->t; t++) {
        const char* cur = vkc_own_first(t->tid, 0);
        if (!cur) cur = ini[t->tid].dflt;
        if (!cur) continue;
        std::string v = cur;
        size_t pos = v.find(t->t);
        if (pos == std::string::npos) continue;
        int from = vkc_find(t->t);
        const char* rep = vkc_own_first(from, 0);
        if (!rep) rep = vkc_default(from);
        std::string ins = rep;
        std::string after = v.substr(pos + std::strlen(t->t));
        if (!after.empty() && (after[0] == '/' || after[0] == '\\') && !ins.empty() &&
            (ins.back() == '/' || ins.back() == '\\'))
            ins.pop_back();
        vkc_put(t->tid, (v.substr(0, pos) + ins + after).c_str());
    }
}

void drop_dir_rule()
{
    vkc_set_did(0);
    if (vkc_true(C_USE_DROP_DIR)) return;
    std::string bin = ini_get(C_BIN_PATH);  // ini_get answers from one buffer: keep a copy
    if (bin == ini_get(M_DROPDIR)) vkc_put(C_USE_DROP_DIR, "true");
}

// vkc_combine's state between calls.
struct Combine {
    std::vector<FILE*> in;  // one open input per level
    FILE* out = nullptr;
    bool partway = false;

    void close_all()
    {
        for (FILE* f : in) std::fclose(f);
        in.clear();
        if (out) std::fclose(out);
        out = nullptr;
        partway = false;
    }
} g_comb;

// open_new_output - a fresh file of mode 0600; a stale one of that name goes first
FILE* open_new_output(const char* path)
{
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISDIR(st.st_mode)) unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

}  // namespace

// ---- Messages -----------------------------------------------------------

int vkc_emsg(vkc_msg_hook emsg, vkc_msg_hook imsg, vkc_msg_hook dmsg)
{
    g_pemsg = emsg;
    g_pimsg = imsg;
    g_pdmsg = dmsg;
    return 0;
}

#define VKC_HOOKED_MSG(fn, hook)                       \
    int fn(const char* fmt, ...)                       \
    {                                                  \
        va_list ap;                                    \
        va_start(ap, fmt);                             \
        bool cut = false;                              \
        std::string s = vformat(fmt, ap, 505, &cut);   \
        va_end(ap);                                    \
        finish(s, cut);                                \
        if (hook) hook(s.c_str());                     \
        return 0;                                      \
    }

VKC_HOOKED_MSG(vk_emsg, g_pemsg)
VKC_HOOKED_MSG(vk_imsg, g_pimsg)
VKC_HOOKED_MSG(vk_dmsg, g_pdmsg)

int vk_smsg(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool cut = false;
    std::string s = vformat(fmt, ap, 510, &cut);
    va_end(ap);
    if (!s.empty() && s.back() != '\n') s += '\n';
    g_smsg += s;
    if (g_pemsg) g_pemsg(s.c_str());
    return 1;
}

const char* vkc_serrors() { return g_smsg.c_str(); }

void smsg_clear() { g_smsg.clear(); }

// ---- Files --------------------------------------------------------------

int close_on_exec(int fd)
{
    int fl = fcntl(fd, F_GETFD);
    if (fl < 0 || fcntl(fd, F_SETFD, fl | FD_CLOEXEC) < 0) {
        vk_emsg("Error doing close on exit fcntl");
        return -1;
    }
    return 0;
}

FILE* myfopen(const char* path, const char* mode)
{
    if (!path || !mode) return nullptr;
    FILE* f = std::fopen(path, mode);
    if (f) close_on_exec(fileno(f));
    return f;
}

// ---- Reader -------------------------------------------------------------

int vk_readn(const char* path, int level)
{
    FILE* f = open_conf(path);
    if (!f) {
        if (level == 0) {
            g_main_missing = true;
            vk_smsg("vkc_readn: Can't open config file %s", path ? path : "");
            return 1;
        }
        vk_smsg("vkc_readn: Can't open varnok.conf include file %s", path ? path : "");
        return 0;
    }
    int result = 0;
    int limit = std::atoi(ini[M_MAX_VDOMAINS].dflt);
    int count = 0;
    std::string line;
    while (read_piece(f, line)) {
        if (line.back() != '\n') {
            if (line.size() == (size_t)kLineMax - 1) {
                line.back() = '\n';
                vk_smsg("vkc_read: ini line truncated {%s}", masked(line.substr(0, line.size() - 1)).c_str());
            } else {
                vk_dmsg("vkc_read: missing \\n added to ini line {%s}", masked(line).c_str());
                line += '\n';
            }
        }
        if (line.compare(0, 8, "printall") == 0) {
            g_printall = true;
            continue;
        }
        if (g_printall) echo_line(level, path, line);

        // Trailing blanks, control characters and bytes above 127 go; so do leading blanks.
        size_t end = line.size();
        while (end > 0 && (signed char)line[end - 1] < '!') end--;
        line.resize(end);
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        const char* text = line.c_str() + start;

        if (*text == '#') {
            if (strncasecmp(text, "#include", 8) != 0) continue;
            std::string inc = words_second(text);
            if (inc.empty()) continue;
            if (level >= kMaxIncludeLevel) {
                vk_smsg("Include level too deep %d ignoring include file %s", level, inc.c_str());
                continue;
            }
            vk_imsg("Opening lvl %d include file %s", level + 1, inc.c_str());
            result |= vk_readn(inc.c_str(), level + 1);
            continue;
        }

        size_t wl = std::strcspn(text, " \t\n");
        std::string word(text, wl);
        const char* v = text + wl;
        while (*v == ' ' || *v == '\t') v++;
        std::string value = v;
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();

        int key = vkc_find(word.c_str());
        if (key < 0) {
            bool foreign = false;
            for (const char* k : kForeignKeys)
                if (word == k) foreign = true;
            if (strncasecmp(word.c_str(), "end_domain", 10) == 0 ||
                strncasecmp(word.c_str(), "domain_end", 10) == 0)
                vkc_set_did(0);
            else if (strncasecmp(word.c_str(), "brusk_", 6) == 0 || strncasecmp(word.c_str(), "wembled_", 8) == 0 ||
                     foreign)
                ;  // the list server's, the IMAP server's or another program's own key
            else
                vk_smsg("Unknown ini file setting {%s} ignored", word.c_str());
            continue;
        }
        if (value.empty()) continue;

        switch (key) {
        case C_KESKEL_HOST:
            g_have_host = true;
            break;
        case M_DOMAIN:
            if (!g_have_host) {
                vkc_put(C_KESKEL_HOST, value.c_str());
                g_have_host = true;
            }
            break;
        case M_MAX_VDOMAINS:
            limit = conf_int(value);
            break;
        case D_DOMAIN: {
            if (!check_vdomain_number(++count, limit)) {
                std::fclose(f);
                return -1;
            }
            int id = vkc_new_domain();
            if (id < 0) continue;
            vkc_set_did(id);
            break;
        }
        case M_VDOMAIN:
            if (!check_vdomain_number(++count, limit)) {
                std::fclose(f);
                return -1;
            }
            vdomain_add(value.c_str());
            continue;
        case M_FORWARDIP:
            if (value.find('*') != std::string::npos && value.find('-') != std::string::npos) {
                vk_smsg("Invalid forward_from_ip line %s", word.c_str());
                continue;
            }
            break;
        default:
            break;
        }
        store_value(key, word.c_str(), value);
    }
    std::fclose(f);

    if (level > 0) {
        vk_imsg("Include file lvl %d finished", level);
        return result;
    }
    fallback_pass();
    substitution_pass();
    drop_dir_rule();
    return result;
}

int vkc_read(const char* path)
{
    g_have_host = false;
    smsg_clear();
    // A fresh read starts from an empty store; reloads call vkc_clear first.
    vkc_set_did(0);
    vkc_store_alloc();
    if (!vkc_store_ready()) return 1;

    g_main_missing = false;
    int result = vk_readn(path, 0);
    if (g_main_missing) {
        vkc_set_did(0);
        return 1;
    }
    auto fail = [&result] {
        if (result == 0) result = 1;
    };
    for (int key = 0; key < C_LAST; key++) {
        if (!(ini[key].flags & F_REQUIRED)) continue;
        const char* v = vkc_own_first(key, 0);
        if (!v || !*v) {
            vk_smsg("vkc_readn: No value for required setting %s", ini[key].name);
            fail();
        }
    }
    int nvdid = vkc_get_nvdid();
    for (int d = 1; d < nvdid; d++) {
        const char* dom = vkc_own_first(D_DOMAIN, d);
        if (!dom) dom = "";
        if (!vkc_has_own(M_DROPDIR, d)) {
            vk_smsg("vkc_read: No value for required setting %s in domain %s", ini[M_DROPDIR].name, dom);
            fail();
        }
        if (!vkc_has_own(D_PREFIX, d)) {
            vk_smsg("vkc_read: Prefix not supplied for domain %s", dom);
            fail();
        }
    }
    // A block that names neither a suffix nor an address cannot be told apart
    // from the others in the legacy view: refuse the file rather than guess.
    if (vkc_domain_malformed()) {
        vk_smsg("Malformed VDOMAIN block within varnok.conf");
        fail();
    }
    vkc_set_did(0);
    return result;
}

// ---- Flattening ---------------------------------------------------------

int vkc_combine(const char* outfile, const char* infile, int seconds)
{
    uint32_t start = lib_msecs();
    if (!g_comb.partway) {
        g_comb.close_all();
        if (!outfile || !infile) {
            vk_smsg("vkc_combine: infile or outfile = NULL");
            return -1;
        }
        FILE* in = open_conf(infile);
        if (!in) {
            vk_smsg("vkc_combine: Can't open input file %s: %s", infile, std::strerror(errno));
            return -1;
        }
        g_comb.out = open_new_output(outfile);
        if (!g_comb.out) {
            vk_smsg("vkc_combine: Can't open output file %s: %s", outfile, std::strerror(errno));
            std::fclose(in);
            return -1;
        }
        g_comb.in.push_back(in);
        g_comb.partway = true;
    }
    // The budget is checked after each line; a budget of 0 copies one line a call.
    uint32_t budget = seconds > 0 ? (uint32_t)std::min(seconds, 86400) * 1000u : 0u;
    std::string line;
    for (;;) {
        FILE* cur = g_comb.in.back();
        if (!read_piece(cur, line, kCombineLine)) {
            std::fclose(cur);
            g_comb.in.pop_back();
            if (g_comb.in.empty()) {
                int bad = std::fclose(g_comb.out) != 0;
                g_comb.out = nullptr;
                g_comb.partway = false;
                if (bad) {
                    vk_smsg("vkc_combine: Error writting to temp file: %s", std::strerror(errno));
                    return -1;
                }
                return 1;
            }
            vk_imsg("Finished lvl %d include file", (int)g_comb.in.size());
        } else if (line.compare(0, 8, "#include") == 0) {
            std::string inc = words_second(line.c_str());
            int level = (int)g_comb.in.size() - 1;
            if (inc.empty()) {
                // nothing to open: the line is dropped like any include line
            } else if (level >= kMaxIncludeLevel) {
                vk_smsg("Include level too deep %d ignoring include file %s", level, inc.c_str());
            } else {
                vk_dmsg("Opening lvl %d include file %s", level + 1, inc.c_str());
                FILE* f = open_conf(inc.c_str());
                if (f)
                    g_comb.in.push_back(f);
                else
                    vk_smsg("vkc_combine: Can't open include file %s: %s", inc.c_str(), std::strerror(errno));
            }
        } else {
            // A file's last line may lack its newline; the next file must not run into it.
            if (line.back() != '\n') {
                int c = std::getc(cur);
                if (c == EOF)
                    line += '\n';
                else
                    std::ungetc(c, cur);
            }
            // Written byte for byte: a NUL inside a line must not cut off its newline.
            if (std::fwrite(line.data(), 1, line.size(), g_comb.out) != line.size()) {
                vk_smsg("vkc_combine: Error writting to temp file: %s", std::strerror(errno));
                g_comb.close_all();
                return -1;
            }
        }
        if ((uint32_t)(lib_msecs() - start) >= budget) return 0;
    }
}
