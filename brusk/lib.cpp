// lib - the list server's address and file utilities (see lib.h)
#include "brusk/lib.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstring>

#include "brusk/log.h"
#include "common/libhooks.h"
#include "common/logfile.h"
#include "common/wildrep.h"

namespace brusk {

namespace {

// Helpers that take addresses and names out of header text, compare addresses, and read or create
// files. They keep no state between calls. The address helpers work on copies, and rough_match
// builds on lower and email_shorten. lib_file_mod and lib_length turn a failed lookup into 0, so a
// caller cannot tell it from a real 0.
constexpr size_t kAddrMax = 200;
constexpr size_t kShortenMax = 100;

// strchr also finds the terminator of set, so without the first test a NUL byte inside a text
// would count as a separator.
bool in(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

}  // namespace

std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string fix_email(const std::string& text) {
    const char* seps = " \t\n<>";
    size_t i = 0, n = text.size();
    while (i < n) {
        while (i < n && in(text[i], seps)) i++;
        if (i >= n) break;
        std::string word;
        if (text[i] == '"') {
            // Without a closing quote the word runs to the end of the text and i becomes n, so it
            // is the last one looked at.
            size_t close = text.find('"', i + 1);
            size_t end = close == std::string::npos ? n : close;
            word = text.substr(i + 1, end - i - 1);
            i = close == std::string::npos ? n : close + 1;
        } else {
            size_t b = i;
            while (i < n && !in(text[i], seps)) i++;
            word = text.substr(b, i - b);
        }
        if (word.find('@') != std::string::npos) return word.substr(0, kAddrMax);
    }
    return text.substr(0, kAddrMax);
}

std::string fix_from(const std::string& text) {
    const char* seps = " \"'\t\n";
    std::string out;
    size_t i = 0, n = text.size();
    while (i < n) {
        while (i < n && in(text[i], seps)) i++;
        size_t b = i;
        while (i < n && !in(text[i], seps)) i++;
        if (i == b) break;
        std::string word = text.substr(b, i - b);
        if (word.find('@') != std::string::npos || word.find('<') != std::string::npos) continue;
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::string email_shorten(const std::string& address) {
    std::string a = address.substr(0, kShortenMax);
    size_t at = a.find('@');
    if (at == std::string::npos) return address;
    size_t dot = a.find('.', at + 1);
    if (dot == std::string::npos) return address;
    return a.substr(0, at + 1) + a.substr(dot + 1);
}

bool rough_match(const std::string& a, const std::string& b) {
    std::string la = lower(a), lb = lower(b);
    return la == lb || email_shorten(la) == lb || la == email_shorten(lb);
}

std::string fixdots(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c == '.') c = '_';
    }
    return out;
}

void create_dir(const std::string& path) {
    // Starting at 1 passes over a leading "/", and going left to right makes parents before
    // children. The part after the last separator is not created, so a directory path needs a
    // trailing "/".
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] != '/' && path[i] != '\\') continue;
        std::string dir = path.substr(0, i);
        dmsg("Create dir (%.200s) ", dir.c_str());
        lib_mkdir(dir);
    }
}

int lib_mkdir(const std::string& path) { return mkdir(path.c_str(), 0700); }

time_t lib_file_mod(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mtime;
}

bool lib_getline(FILE* file, std::string& line) {
    line.clear();
    int c;
    // An empty line and the end of the file both leave line empty; any is what tells them apart.
    bool any = false;
    while ((c = std::fgetc(file)) != EOF) {
        any = true;
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

FILE* private_fopen(const std::string& path) { return logfile_fopen(path, logfile_readers::owner, -1, true); }

const char* strstrnc(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) return nullptr;
    size_t n = std::strlen(pattern);
    for (const char* p = text;; p++) {
        if (strncmpnc(p, pattern, n) == 0) return p;
        if (*p == '\0') return nullptr;
    }
}

long lib_length(FILE* file) {
    // Bytes still waiting in the stream's write buffer are not part of this size.
    struct stat st;
    if (file == nullptr || fstat(fileno(file), &st) != 0) return 0;
    return static_cast<long>(st.st_size);
}

bool read_line(FILE* f, std::string& line) {
    line.clear();
    int c;
    // The unlocked read takes no stream lock, so no other thread may use f during the call.
    while ((c = getc_unlocked(f)) != EOF) {
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    return !line.empty();
}

std::string strf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = lib_vformat(fmt, ap);
    va_end(ap);
    return s;
}

}  // namespace brusk
