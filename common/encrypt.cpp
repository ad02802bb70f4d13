// encrypt - the manager password file vexpass.dat and the challenge hash
//
// Stored form (fixed: changing it breaks every vexpass.dat already written).
//   Key stream for host name H: block j (j = 0, 1, ...) is
//     HMAC-SHA-256(key = H, message = "vexpass.dat " + decimal j)
//   and key byte i is byte (i mod 32) of block (i / 32).
//   Scrambling: byte i of the password followed by its terminating zero byte
//   is shifted up by key byte i modulo 256 (the rotation range is the whole
//   byte range 0-255); the result is written as two lowercase hex digits
//   per byte, then a line feed.  Unscrambling shifts back and requires the
//   last byte to be the zero byte and no other byte to be zero, so a file
//   written under another host name is nearly always recognised as such
//   rather than read as a garbled password.
// Challenge hash: the low 24 bits of HMAC-SHA-256(key = password,
//   message = the challenge in decimal, e.g. "123456"), taken as the last
//   three digest bytes read big-endian: (d[29] << 16) | (d[30] << 8) | d[31].
//
// Saves replace vexpass.dat durably (common/fileio), mode 0600.  Callers: the
// management clients and the wizard (save), the servers and the watchdog
// (get), every program that issues or answers a challenge (lib_hash).

#include "common/encrypt.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fileio.h"
#include "common/libhooks.h"
#include "common/sha256.h"

namespace {

// Line limits of the three readers.
constexpr size_t kLineSmtp = 4095;
constexpr size_t kLinePop = 126;
constexpr size_t kLineList = 999;

void wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

// pass_path - dir and the file name joined with "/" ("" gives "/vexpass.dat")
std::string pass_path(const std::string& dir) {
    std::string p = dir;
    if (p.empty() || p.back() != '/') p += '/';
    return p + PASS_FILE_NAME;
}

// key_stream - the first n key bytes for host name key
std::string key_stream(const std::string& key, size_t n) {
    std::string ks;
    for (size_t j = 0; ks.size() < n; ++j) {
        Sha256Digest b = hmac_sha256(key, "vexpass.dat " + std::to_string(j));
        ks.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    ks.resize(n);
    return ks;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string bintostrx(const void* s, size_t len) {
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(s);
    std::string out;
    out.reserve(2 * len);
    for (size_t i = 0; i < len; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
    return out;
}

std::string bintostrx(const std::string& s) { return bintostrx(s.data(), s.size()); }

int hextobinx(const char* s) {
    if (!s) return -1;
    int hi = hexval(s[0]);
    if (hi < 0) return -1;
    int lo = hexval(s[1]);
    if (lo < 0) return -1;
    return hi * 16 + lo;
}

std::string strtobinx(const char* s, int* xlen) {
    std::string out;
    if (s) {
        for (size_t i = 0;; i += 2) {
            int b = hextobinx(s + i);
            if (b < 0) break;
            out += static_cast<char>(b);
        }
    }
    if (xlen) *xlen = static_cast<int>(out.size());
    return out;
}

std::string x_hide(const std::string& key, const std::string& pass) {
    std::string plain = pass;
    plain += '\0';
    std::string ks = key_stream(key, plain.size());
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<char>(static_cast<unsigned char>(plain[i]) + static_cast<unsigned char>(ks[i]));
    std::string hex = bintostrx(plain);
    wipe(plain);
    return hex;
}

bool x_unhide_ok(const std::string& key, const std::string& hex, std::string& pass) {
    std::string h = hex;
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
    if (h.empty() || h.size() % 2 != 0) return false;
    int n = 0;
    std::string bytes = strtobinx(h.c_str(), &n);
    if (static_cast<size_t>(n) * 2 != h.size()) return false;
    std::string ks = key_stream(key, bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) - static_cast<unsigned char>(ks[i]));
    bool good = bytes.back() == '\0' && bytes.find('\0') == bytes.size() - 1;
    if (good) pass.assign(bytes, 0, bytes.size() - 1);
    wipe(bytes);
    return good;
}

std::string x_unhide(const std::string& key, const std::string& hex) {
    std::string pass;
    if (!x_unhide_ok(key, hex, pass)) return std::string();
    return pass;
}

PassResult pass_load(std::string& pass, const std::string& dir, size_t maxline) {
    std::string path = pass_path(dir);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return PassResult::no_file;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return PassResult::no_line;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        lib_emsg("get_pass: password file %s may be written by group or others, ignored", path.c_str());
        return PassResult::unsafe;
    }
    // one line, with room to see that it is longer than the reader accepts
    std::string line;
    char buf[512];
    bool eol = false;
    while (!eol && line.size() <= maxline + 1) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                eol = true;
                break;
            }
            line += buf[i];
        }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string got;
    bool ok = !line.empty() && line.size() <= maxline && x_unhide_ok(lib_hostname(), line, got);
    if (!ok) {
        // Reported by the caller's variant: the SMTP side's reports nothing.
        wipe(line);
        return PassResult::no_line;
    }
    pass.swap(got);
    wipe(got);
    wipe(line);
    return PassResult::ok;
}

PassResult pass_store(const std::string& pass, const std::string& dir) {
    if (pass.size() > PASS_MAX_LEN) {
        lib_emsg("save_pass: password longer than %zu characters refused", PASS_MAX_LEN);
        return PassResult::too_long;
    }
    if (pass.find('\0') != std::string::npos) {
        lib_emsg("save_pass: password holding a zero byte refused");
        return PassResult::too_long;
    }
    std::string path = pass_path(dir);
    std::string line = x_hide(lib_hostname(), pass) + "\n";

    switch (replace_file(path, line, {.mode = 0600})) {
    case ReplaceStep::done: break;
    case ReplaceStep::create: return PassResult::no_file;  // errno tells why
    default: return PassResult::write_failed;
    }
    return PassResult::ok;
}

namespace tolmar {

int get_pass(std::string& pass, const char* dir) {
    switch (pass_load(pass, dir ? dir : "", kLineSmtp)) {
    case PassResult::ok: return 0;
    case PassResult::no_file:
    case PassResult::unsafe: return 1;
    default: return 2;
    }
}

int save_pass(const char* pass, const char* dir) {
    switch (pass_store(pass ? pass : "", dir ? dir : "")) {
    case PassResult::ok: return 0;
    case PassResult::no_file: return 1;
    default: return 2;
    }
}

}  // namespace tolmar

namespace brusk {

int get_pass(std::string& pass, const char* dir) {
    switch (pass_load(pass, dir ? dir : "", kLineList)) {
    case PassResult::ok: return 0;
    case PassResult::no_file:
    case PassResult::unsafe: return 1;
    default: return 2;
    }
}

int save_pass(const char* pass, const char* dir) { return tolmar::save_pass(pass, dir); }

}  // namespace brusk

namespace keskel {

int get_pass(std::string& pass, const char* dir) {
    std::string d = dir ? dir : "";
    switch (pass_load(pass, d, kLinePop)) {
    case PassResult::ok: return 1;
    case PassResult::no_file:
        lib_dmsg("get_pass: Cant open password file %s", pass_path(d).c_str());
        return 0;
    case PassResult::unsafe: return 0;
    default:
        lib_emsg("get_pass: Error reading from password file");
        return 0;
    }
}

int save_pass(const char* pass, const char* dir) {
    std::string d = dir ? dir : "";
    switch (pass_store(pass ? pass : "", d)) {
    case PassResult::ok: return 1;
    case PassResult::no_file:
        lib_filemsg("save_pass: Cant open password file %s", pass_path(d).c_str());
        return 0;
    case PassResult::too_long: return 0;
    default:
        lib_emsg("save_pass: Error writting to password file");
        return 0;
    }
}

}  // namespace keskel

int lib_hash(const char* password, long challenge) {
    std::string key = password ? password : "";
    Sha256Digest d = hmac_sha256(key, std::to_string(challenge));
    wipe(key);
    return (d[29] << 16) | (d[30] << 8) | d[31];
}

int lib_hash(const std::string& password, long challenge) { return lib_hash(password.c_str(), challenge); }

long lib_challenge() {
    uint32_t r = 0;
    size_t got = 0;
    while (got < sizeof r) {
        ssize_t n = getrandom(reinterpret_cast<char*>(&r) + got, sizeof r - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof r) {
        UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0 || ::read(fd.get(), &r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
            lib_emsg("lib_challenge: no random source available");
            r ^= static_cast<uint32_t>(lib_msecs()) * 2654435761u ^ static_cast<uint32_t>(getpid());
        }
    }
    return static_cast<long>(r % 999999999u) + 1;
}
