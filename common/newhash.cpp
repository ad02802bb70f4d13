// newhash - drop-path hashing and the escaping of user names in file names
//
// The hash input is the user name without its invalid characters and dots, in
// lower case; the four levels and the escape form are shared with every
// program that reads drop files, so nothing here may change the layout.  "/"
// is always escaped whatever invalid_chars says, so that a user name can never
// reach outside the drop tree, and results that would not fit the historical
// 498-character buffers are refused rather than cut (a cut path names another
// file).
#include "common/newhash.h"

#include <cstring>

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// The configured set plus "/", so that a name never carries a separator.
std::string invalid_set(const char* invalid) {
    std::string set = (invalid && *invalid) ? invalid : "";
    if (set.find('/') == std::string::npos) set += '/';
    return set;
}

bool is_invalid(const std::string& set, char c) { return set.find(ascii_lower(c)) != std::string::npos; }

std::string encode_with(const char* name, const std::string& set) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const char* p = name; *p; p++) {
        char c = *p;
        if (c != ',' && !is_invalid(set, c)) {
            out += c;
            continue;
        }
        // A byte above 127 is written as the value of its negation, as the
        // stored file names have it (0xE9, which is -23, gives ",17").
        int v = static_cast<signed char>(c);
        if (v < 0) v = -v;
        out += ',';
        out += hex[(v >> 4) & 0xf];
        out += hex[v & 0xf];
    }
    return out;
}

std::string hash_input(const char* name, const std::string& set) {
    std::string in;
    for (const char* p = name; *p; p++)
        if (*p != '.' && !is_invalid(set, *p)) in += ascii_lower(*p);
    return in;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// hash_subdir - the subdirectory of a level 1 to 3 for a non-empty hash input
std::string hash_subdir(const std::string& in, int level) {
    std::string sub;
    if (level == 1) {
        int s = 0;
        for (size_t i = 0; i < in.size() && i < 4; i++) s += static_cast<signed char>(in[i]);
        // The remainder keeps the sign of s; lowering folds the letters that a
        // negative sum lands on back into a..z.
        sub += ascii_lower(static_cast<char>('a' + s % 26));
    } else if (level == 2) {
        sub += in[0];
        sub += '/';
        sub += in.size() > 1 ? in[1] : in[0];
    } else {
        unsigned even = 0, odd = 0;
        for (size_t i = 0; i < in.size() && i < 490; i++) {
            unsigned char c = static_cast<unsigned char>(in[i]);
            if (i % 2 == 0)
                even = (even + c) & 0xff;
            else
                odd = (odd + c) & 0xff;
        }
        sub += "n_";
        sub += static_cast<char>('a' + even / 10);
        sub += static_cast<char>('0' + even % 10);
        sub += '/';
        sub += static_cast<char>('a' + odd / 10);
        sub += static_cast<char>('0' + odd % 10);
    }
    return sub;
}

}  // namespace

int hash_new(std::string& dir, const char* name, const char* invalid, int level, int append,
             std::string* userpart) {
    auto fail = [&]() {
        dir.clear();
        if (userpart) userpart->clear();
        return 0;
    };
    if (dir.empty() || !name || !*name) return fail();
    const std::string set = invalid_set(invalid);
    const std::string in = hash_input(name, set);
    const std::string enc = encode_with(name, set);
    // "." and ".." cannot pass the hash-input test today; refusing them here
    // keeps that true whatever becomes of the rules above.
    if (in.empty() || enc.empty() || enc == "." || enc == "..") return fail();
    if (level < 0 || level > 3) return fail();

    std::string out = dir;
    if (out.back() != '/' && out.back() != '\\') out += '/';
    if (level == 0) {
        if (append == 1) out += enc;
    } else {
        out += hash_subdir(in, level);
        if (append == 1) {
            out += '/';
            out += enc;
        }
    }
    if (out.size() > HASH_MAXPATH || enc.size() > HASH_MAXPATH) return fail();
    dir = out;
    if (userpart) *userpart = enc;
    return 1;
}

std::string encode_invalid(const char* name, const char* invalid) {
    if (!name) return std::string();
    return encode_with(name, invalid_set(invalid));
}

std::string decode_invalid(const char* name) {
    std::string out;
    if (!name) return out;
    for (const char* p = name; *p; p++) {
        if (*p == ',' && p[1] && p[2]) {
            int hi = hexval(p[1]), lo = hexval(p[2]);
            // ",00" would put a NUL into a file name; encoding never makes it.
            if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
                out += static_cast<char>(hi * 16 + lo);
                p += 2;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

void encode_last(std::string& path, const char* invalid) {
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string last = path.substr(start);
    path.replace(start, std::string::npos, encode_invalid(last.c_str(), invalid));
}
