// encrypt - the manager password file vexpass.dat and the challenge hash
//
// vexpass.dat holds one line: the password and its terminating zero byte,
// each byte shifted (modulo 256) by a key byte derived from this host's name
// (lib_hostname()), written as two lowercase hex digits per byte, then a line
// feed.  The key stream and the hash are fixed in encrypt.cpp's module
// comment; changing either breaks stored files and every management peer.
//
// One implementation serves three sets of results, kept in namespaces after
// the programs whose callers expect them:
//   tolmar::  SMTP side (also mirrek, cavrel): get_pass 0 read, 1 cannot open,
//             2 no line; save_pass 0 written, 1 cannot create, 2 write failed.
//             Lines up to 4095 characters.  Logs only refusals.
//   keskel::  POP side: 1 done, 0 failed, with the POP side's log messages.
//             Lines up to 126 characters.
//   brusk::   list server: as tolmar::, lines up to 999 characters.
// Every save_pass refuses passwords longer than PASS_MAX_LEN, so that what
// one program writes every program reads.  The file is written mode 0600
// through a temporary file and rename; get_pass refuses a file that group or
// others may write.  Passwords never reach a log line.
#pragma once

#include <cstddef>
#include <string>

// Longest storable password: 2 x (62 + 1) hex digits fill the POP side's
// 126-character line.
constexpr size_t PASS_MAX_LEN = 62;
constexpr const char* PASS_FILE_NAME = "vexpass.dat";

enum class PassResult {
    ok,
    no_file,       // cannot be opened (or created, for a save)
    no_line,       // empty, unreadable, too long for the reader, or not a stored password
    unsafe,        // group- or world-writable: refused
    too_long,      // save: password longer than PASS_MAX_LEN
    write_failed,  // save: write, fsync or rename failed
};

// pass_load - read the password of dir/vexpass.dat into pass (left as it was
// on failure), accepting lines of at most maxline characters.  dir and the
// file name are joined with one "/", so an empty dir names /vexpass.dat.
PassResult pass_load(std::string& pass, const std::string& dir, size_t maxline);
// pass_store - replace dir/vexpass.dat with the scrambled password.
PassResult pass_store(const std::string& pass, const std::string& dir);

namespace tolmar {
int get_pass(std::string& pass, const char* dir);
int save_pass(const char* pass, const char* dir);
}  // namespace tolmar

namespace keskel {
int get_pass(std::string& pass, const char* dir);
int save_pass(const char* pass, const char* dir);
}  // namespace keskel

namespace brusk {
int get_pass(std::string& pass, const char* dir);
int save_pass(const char* pass, const char* dir);
}  // namespace brusk

// x_hide - the stored (hex) text of pass under the key built from key (the
// host name); the terminating zero byte is included.
std::string x_hide(const std::string& key, const std::string& pass);
// x_unhide - the password of a stored text; "" when it is malformed or was
// not written under this key.  x_unhide_ok tells the two apart.
std::string x_unhide(const std::string& key, const std::string& hex);
bool x_unhide_ok(const std::string& key, const std::string& hex, std::string& pass);

// bintostrx - two lowercase hex digits per byte
std::string bintostrx(const void* s, size_t len);
std::string bintostrx(const std::string& s);
// strtobinx - bytes of a hex text up to its first non-pair; count via xlen
std::string strtobinx(const char* s, int* xlen);
// hextobinx - the byte of two hex digits, -1 when they are not hex digits
int hextobinx(const char* s);

// lib_hash - challenge answer 0..16777215: the low 24 bits of
// HMAC-SHA-256(key = password, message = challenge in decimal), i.e.
// (d[29] << 16) | (d[30] << 8) | d[31].  A null password counts as "".
int lib_hash(const char* password, long challenge);
int lib_hash(const std::string& password, long challenge);

// lib_challenge - a fresh random challenge 1..999999999 from getrandom(2)
long lib_challenge();
