// wildrep - glob matching, the pattern-and-template rewriter, string helpers
//
// domatch/match_wild decide every wildcard setting of the servers (host and
// address lists), so they must never read past a pattern: an unclosed "[" is
// simply a pattern that matches nothing.  wildrep drives the rewrite rules of
// the robots: stars capture runs of the input that a template puts back with
// %1..%9.  The rest are the bounded copies, ASCII case folding, detaching
// from the terminal and the saved socket error that every program carries.
#include "common/wildrep.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

int werrno = 0;

namespace {

// Result of trying one bracket set against one character.
enum SetResult { SET_NO = 0, SET_YES = 1, SET_BAD = -1 };

// set_match - p points just after "["; on success *end points after the "]"
SetResult set_match(const char* p, unsigned char c, const char** end) {
    bool negate = false;
    if (*p == '^') {
        negate = true;
        p++;
    }
    bool found = false;
    bool first = true;
    for (;;) {
        if (*p == '\0') return SET_BAD;  // the set is never closed
        if (*p == ']' && !first) break;
        unsigned char lo = static_cast<unsigned char>(*p);
        // "a-z" is a range unless the "-" is the last member before "]"
        if (p[1] == '-' && p[2] != '\0' && p[2] != ']') {
            unsigned char hi = static_cast<unsigned char>(p[2]);
            if (c >= lo && c <= hi) found = true;
            p += 3;
        } else {
            if (c == lo) found = true;
            p++;
        }
        first = false;
    }
    *end = p + 1;
    return (found != negate) ? SET_YES : SET_NO;
}

}  // namespace

// domatch - glob match of the whole text; a star keeps only the latest
// backtrack point, which is enough for patterns whose other items each match
// exactly one character, and keeps long texts linear rather than exponential.
int domatch(const char* text, const char* pattern) {
    if (text == nullptr) text = "";
    if (pattern == nullptr) pattern = "";
    const char* t = text;
    const char* p = pattern;
    const char* star_p = nullptr;  // pattern just after the last star
    const char* star_t = nullptr;  // text position that star is tried from
    for (;;) {
        if (*p == '*') {
            while (*p == '*') p++;
            if (*p == '\0') return 1;  // a final star takes the rest
            star_p = p;
            star_t = t;
            continue;
        }
        if (*t == '\0') {
            return *p == '\0' ? 1 : 0;  // only stars may outlast the text
        }
        bool ok = false;
        const char* next = p;
        if (*p == '\0') {
            ok = false;
        } else if (*p == '?') {
            ok = true;
            next = p + 1;
        } else if (*p == '[') {
            SetResult r = set_match(p + 1, static_cast<unsigned char>(*t), &next);
            if (r == SET_BAD) return 0;
            ok = (r == SET_YES);
        } else if (*p == '\\' && p[1] != '\0') {
            ok = (p[1] == *t);
            next = p + 2;
        } else {
            ok = (*p == *t);
            next = p + 1;
        }
        if (ok) {
            p = next;
            t++;
            continue;
        }
        if (star_p == nullptr) return 0;
        // let the last star swallow one more character and try again; the
        // text is not at its end here, so star_t stays inside it
        t = ++star_t;
        p = star_p;
    }
}

int match_wild(const char* pattern, const char* text) {
    if (pattern != nullptr && std::strcmp(pattern, "*") == 0) return 1;
    return domatch(text, pattern);
}

namespace {

constexpr size_t kWildCut = 1023;    // pattern and input are cut here
constexpr size_t kMaxWords = 13;     // words of a pattern beyond these are ignored
constexpr size_t kPieceCut = 1000;   // a run before a word
constexpr size_t kTailCut = 999;     // the run after the last word
constexpr size_t kResultCut = 500;   // the filled template

std::string lower_cut(const char* s, size_t cut) {
    std::string out;
    if (s == nullptr) return out;
    for (size_t i = 0; s[i] != '\0' && i < cut; i++) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
    }
    return out;
}

}  // namespace

// wildrep - every star of the pattern yields one captured run, empty runs
// included, so that %n always means the n-th star from the left; the rewrite
// rules of the robots number the stars that way.
int wildrep(const char* in, const char* wild, const char* tpl, std::string& result) {
    std::string orig;
    if (in != nullptr) orig.assign(in, strnlen(in, kWildCut));
    result = orig;

    std::string lin = lower_cut(in, kWildCut);
    std::string lw = lower_cut(wild, kWildCut);

    std::vector<std::string> words;
    bool lead_star = !lw.empty() && lw[0] == '*';
    bool tail_star = false;
    size_t i = 0;
    while (i < lw.size()) {
        while (i < lw.size() && lw[i] == '*') i++;
        if (i >= lw.size()) {
            tail_star = true;
            break;
        }
        if (words.size() == kMaxWords) {
            tail_star = true;  // the 13th word was followed by a star
            break;
        }
        size_t j = lw.find('*', i);
        if (j == std::string::npos) j = lw.size();
        words.push_back(lw.substr(i, j - i));
        i = j;
    }
    if (words.empty()) return 0;

    std::vector<std::string> pieces;
    size_t cur = 0;
    for (size_t w = 0; w < words.size(); w++) {
        size_t pos;
        if (w == 0 && !lead_star) {
            if (lin.compare(0, words[0].size(), words[0]) != 0) return 0;
            pos = 0;
        } else {
            pos = lin.find(words[w], cur);
            if (pos == std::string::npos) return 0;
            pieces.push_back(orig.substr(cur, std::min(pos - cur, kPieceCut)));
        }
        cur = pos + words[w].size();
    }
    if (tail_star) pieces.push_back(orig.substr(cur, kTailCut));

    std::string out;
    if (tpl == nullptr) tpl = "";
    for (const char* t = tpl; *t != '\0'; t++) {
        if (*t == '%' && t[1] >= '1' && t[1] <= '9' &&
            static_cast<size_t>(t[1] - '0') <= pieces.size()) {
            out += pieces[static_cast<size_t>(t[1] - '1')];
            t++;
        } else {
            out.push_back(*t);
        }
    }
    if (out.size() > kResultCut) out.resize(kResultCut);
    result = out;
    return 1;
}

char* ncpy(char* dst, const char* src, size_t len) {
    size_t i = src != nullptr ? strnlen(src, len) : 0;
    if (i) memcpy(dst, src, i);
    dst[i] = '\0';
    dst[len] = '\0';
    return dst;
}

std::string get_rest(const char** cursor) {
    std::string out;
    if (cursor == nullptr || *cursor == nullptr) return out;
    const char* s = *cursor;
    while (*s == ' ' || *s == '\t') s++;
    const char* start = s;
    while (*s != '\0' && *s != '\r' && *s != '\n' && static_cast<size_t>(s - start) < 4095) s++;
    out.assign(start, static_cast<size_t>(s - start));
    *cursor = s;
    return out;
}

char* strupr(char* s) {
    if (s == nullptr) return s;
    for (char* p = s; *p != '\0'; p++)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    return s;
}

char* strlwr(char* s) {
    if (s == nullptr) return s;
    for (char* p = s; *p != '\0'; p++)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    return s;
}

namespace {
inline int fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }
}  // namespace

int strncmpnc(const char* a, const char* b, size_t n) {
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    for (size_t i = 0; i < n; i++) {
        int ca = fold(static_cast<unsigned char>(a[i]));
        int cb = fold(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
    return 0;
}

int strcmpnc(const char* a, const char* b) { return strncmpnc(a, b, static_cast<size_t>(-1)); }

int lib_detach() {
    // buffered output must not be written twice, once by each process
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) _exit(0);
    if (setsid() < 0) return -1;
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return 0;
    for (int target = 0; target <= 2; target++) {
        if (fd != target) dup2(fd, target);  // dup2 clears close-on-exec
    }
    if (fd > 2) close(fd);
    else fcntl(fd, F_SETFD, 0);
    return 0;
}

void tcp_lasterror() { werrno = errno; }
