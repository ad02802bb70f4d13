// store_util - small helpers the POP side's programs share (see store_util.h)

#include "keskel/store_util.h"

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "common/calendar.h"
#include "common/lang.h"
#include "common/libhooks.h"
#include "common/prof.h"
#include "common/wildrep.h"
#include "keskel/store_log.h"
#include "vk_conf/vk_conf.h"

namespace {

// Holds largely independent helpers: wildcard matching over lists and directories, file opens that
// refuse links, word and string handling, and probes of disk space and file handles. list_match
// and the directory scans rest on match_wild, and store_fopen and lib_test_files open through
// store_open, so its flags hold for them as well. Most report failure only by their return value,
// often the same 0 or empty string that means "nothing found". ux_mymkdir also changes the umask
// of the whole process.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The last matching item decides, so order matters: for "bob", the list "*,!bob" gives 0 and
// "!bob,*" gives 1. "!" and "@" both negate. Case is ignored, and a null argument or no match
// gives 0.
int list_match(const char* lwild, const char* name) {
    if (!lwild || !name) return 0;
    std::string nm = lower(std::string(name).substr(0, 511));
    int result = 0;
    const char* s = lwild;
    while (*s) {
        const char* e = strchr(s, ',');
        std::string item(s, e ? static_cast<size_t>(e - s) : strlen(s));
        item = lower(item.substr(0, 100));
        if (item.empty() && !e) break;
        bool neg = !item.empty() && (item[0] == '!' || item[0] == '@');
        std::string pat = neg ? item.substr(1) : item;
        if (!item.empty() && match_wild(pat.c_str(), nm.c_str())) result = neg ? 0 : 1;
        if (!e) break;
        s = e + 1;
    }
    return result;
}

std::string rcvd_date() {
    time_t t = lib_timesec();
    struct tm tmv;
    if (!localtime_r(&t, &tmv)) {
        emsg("Warning localtime returned NULL\n");
        return "NULL time returned!";
    }
    // A configured zone replaces only the printed suffix; the clock time before it stays local
    // time.
    const char* tz = vkc_get(M_TIMEZONE);
    return rfc822_date_head(tmv) + (tz && *tz ? std::string(tz) : zone_offset(tmv.tm_gmtoff));
}

// Names come in readdir order, unsorted, and replace what the vector held. An unreadable directory
// and an empty one both return 0; only failed tells them apart.
int wild_find2(const char* dir, const char* pattern, std::vector<std::string>& names, bool* failed) {
    names.clear();
    if (failed) *failed = false;
    DIR* d = opendir(dir);
    if (!d) {
        if (failed) *failed = true;
        filemsg("Could not read directory file %s", dir);
        return 0;
    }
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (!match_wild(pattern, e->d_name)) continue;
        if (static_cast<int>(names.size()) >= MAXWILD) {
            emsg("MAXWILD exceeded");
            break;
        }
        names.emplace_back(e->d_name);
    }
    closedir(d);
    return static_cast<int>(names.size());
}

int wild_find_any(const char* dir, const char* pattern) {
    DIR* d = opendir(dir);
    if (!d) {
        filemsg("Could not read directory file %s", dir);
        return 0;
    }
    int found = 0;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (match_wild(pattern, e->d_name)) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

// With the umask at 0117 a mode of 0775 would shrink to 0660, a directory nobody but root could
// enter, so the mask is lifted for the mkdir. 0117 is what stays set afterwards, whatever it was
// before. A directory that exists already gives -1.
int ux_mymkdir(const char* dir, mode_t mode) {
    umask(0);
    int r = mkdir(dir, mode);
    umask(0117);
    return r == 0 ? 0 : -1;
}

// Tests whether the name can be opened for reading: an unreadable file counts as missing, a
// readable directory as present.
int file_exists(const char* name) {
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

// The result is in kilobytes: 1000 free blocks of 4096 bytes give 1000 * 8 / 2 = 4000. The sum
// runs in double to avoid overflow, and results above 2147483647 are reported as 100000000.
long lib_freespace(const char* path) {
    struct statvfs sv;
    if (statvfs(path, &sv) != 0) return -1;
    double kb = static_cast<double>(sv.f_bavail) * (static_cast<double>(sv.f_frsize) / 512.0) / 2.0;
    if (kb > 2147483647.0) return 100000000;
    return static_cast<long>(kb);
}

// Only the text after the status word is looked up, so a translation cannot alter the "+OK " or
// "-ERR " that clients parse.
std::string my_lang_get(const char* reply) {
    if (!reply) return std::string();
    const char* lf = vkc_get(C_KESKEL_LANG);
    if (lf && *lf) lang_read(lf);
    static const char* heads[] = {"-DEAD ", "-ERR ", "+OK "};
    for (const char* h : heads) {
        size_t n = strlen(h);
        if (!strncmp(reply, h, n)) {
            std::string out = std::string(h) + lang_get(reply + n);
            return out.substr(0, 511);
        }
    }
    return std::string(lang_get(reply)).substr(0, 511);
}

// Cuts at the first CR or LF anywhere, so text after an inner line break is lost too.
void strip_crlf(std::string& s) {
    size_t p = s.find_first_of("\r\n");
    if (p != std::string::npos) s.resize(p);
}

// An empty or null string passes, as do ",", "." and "*"; a minus sign does not.
int xisnumber(const char* s) {
    for (; s && *s; s++)
        if (!isdigit(static_cast<unsigned char>(*s)) && *s != ',' && *s != '.' && *s != '*') return 0;
    return 1;
}

// Moves *rest past the word, so repeated calls walk the line. Quotes keep spaces inside a word,
// and an unclosed quote runs to the end. An empty result can mean the end or a quoted empty word.
std::string get_nextword(const char** rest) {
    const char* s = *rest;
    while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') s++;
    std::string w;
    if (*s == '"') {
        s++;
        while (*s && *s != '"') w += *s++;
        if (*s == '"') s++;
    } else {
        while (*s && *s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') w += *s++;
    }
    *rest = s;
    return w;
}

void mdrop_malloc_note(const char* file, int line, size_t bytes) {
    const char* slash = file ? strrchr(file, '/') : nullptr;
    const char* name = slash ? slash + 1 : (file ? file : "");
    if (bytes > 100000)
        imsg("mdrop_malloc: %d bytes from %s %d", static_cast<int>(bytes), name, line);
    else
        dmsg("mdrop_malloc: %d bytes from %s %d", static_cast<int>(bytes), name, line);
}

// O_NOFOLLOW refuses a link only as the last part of the path; links in the directories before it
// are still followed.
int store_open(const char* path, int flags, mode_t mode) {
    return open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

FILE* store_fopen(const char* path, const char* mode, mode_t create_mode) {
    int flags;
    if (!strcmp(mode, "r")) flags = O_RDONLY;
    else if (!strcmp(mode, "r+")) flags = O_RDWR;
    else if (!strcmp(mode, "a")) flags = O_WRONLY | O_APPEND | O_CREAT;
    else if (!strcmp(mode, "a+")) flags = O_RDWR | O_APPEND | O_CREAT;
    else if (!strcmp(mode, "w")) flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (!strcmp(mode, "w+")) flags = O_RDWR | O_CREAT | O_TRUNC;
    else {
        errno = EINVAL;
        return nullptr;
    }
    int fd = store_open(path, flags | O_NONBLOCK, create_mode);
    if (fd < 0) return nullptr;
    struct stat st;
    // Checked on the descriptor, so the answer concerns the very file that was opened.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    // Regular files do not block; the flag only kept a FIFO from stalling the open.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = fdopen(fd, mode);
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

int store_user_name_ok(const char* user) {
    if (!user || !*user || strlen(user) > 79) return 0;
    // Bytes are compared unsigned, so characters from 0x80 up pass; as signed char they would
    // count as below the space.
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(user); *s; s++)
        if (*s <= ' ' || *s == 0x7f) return 0;
    return 1;
}

void strip_spaces(std::string& s) {
    std::string o;
    for (char c : s)
        if (c != ' ') o += c;
    s = o;
}

void strip_(std::string& s) {
    std::string o;
    for (char c : s)
        if (c != '_') o += c;
    s = o;
}

std::string& mystrlwr(std::string& s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// len limits the whole result, not the part added: "abc" with "defg" and len 5 becomes "abcde".
std::string& ncat(std::string& dst, const char* src, size_t len) {
    if (dst.size() < len) dst.append(src ? src : "", 0, len - dst.size());
    if (dst.size() > len) dst.resize(len);
    return dst;
}

// Keeps at most count - 2 characters, so a buffer of 10 holds 8. The text is formed in big first,
// so arguments may point into buf. The return value is the uncut length and can exceed what buf
// holds.
int ssnprintf(char* buf, size_t count, const char* fmt, ...) {
    if (!buf || count == 0) return 0;
    va_list ap;
    va_start(ap, fmt);
    char big[8192];
    int n = vsnprintf(big, sizeof big, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    size_t keep = count >= 2 ? count - 2 : 0;
    size_t have = strlen(big);
    if (have < keep) keep = have;
    memcpy(buf, big, keep);
    buf[keep] = '\0';
    buf[count - 1] = '\0';
    return n;
}

// Stores at most tmax - 5 tokens, so tmax 10 gives up to 5. Runs of separators yield no empty
// tokens.
int token_split(const std::string& text, std::vector<std::string>& table, const char* separators, int tmax) {
    table.clear();
    int maxtok = tmax - 5 > 0 ? tmax - 5 : 0;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && strchr(separators, text[i])) i++;
        if (i >= text.size()) break;
        if (static_cast<int>(table.size()) >= maxtok) {
            imsg("Too many tokens on line\n");
            break;
        }
        size_t s = i;
        while (i < text.size() && !strchr(separators, text[i])) i++;
        table.push_back(text.substr(s, i - s));
    }
    return static_cast<int>(table.size());
}

int dir_exists(const char* path) {
    DIR* d = opendir(path);
    if (!d) return 0;
    closedir(d);
    return 1;
}

int wild_find(const char* pattern, std::vector<std::string>& names) { return wild_find2(".", pattern, names); }

// Finds how many files can be open at once by really opening them, so none is closed until the
// count is done. Asking for 100 tries 256, asking for 5000 tries 4000, and a smaller result means
// an open failed.
int lib_test_files(int askedfor) {
    dmsg("lib_test_files: Asked for = %d\n", askedfor);
    int target = askedfor > 256 ? askedfor : 256;
    if (target > 4000) {
        emsg("%s setting of %d requires more than 4000 file handles - limiting to 4000\n", "max_sessions", askedfor);
        target = 4000;
    }
    std::vector<int> fds;
    std::vector<std::string> names;
    std::string work = ini_get(M_WORK);
    for (int i = 0; i < target; i++) {
        std::string n = work + "/xtest" + std::to_string(i) + ".tmp";
        int fd = store_open(n.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) break;
        fds.push_back(fd);
        names.push_back(n);
    }
    for (int fd : fds) close(fd);
    for (const auto& n : names) unlink(n.c_str());
    return static_cast<int>(fds.size());
}

// The destructor ends the slot, so a scope left by an early return is still closed in the profile.
StoreProfile::StoreProfile(int s) : slot(s) { pf_start(slot); }
StoreProfile::~StoreProfile() { pf_end(slot); }
