// holvet_pass - the stored password forms of the user file
//
// A password field is either the password itself (compared without regard to
// ASCII letter case) or "$1<salt>.<hash>", where the hash is pass_hash of the
// salt and the password.  pass_encrypt makes that form for tools that write
// user files (the program itself never writes one).  The hash is a number
// below 1000000 in wrapping 32-bit arithmetic; every program that writes or
// checks the stored form must use this one rule.
#pragma once

#include <string>

namespace holvet {

// pass_hash - the stored hash of text s under salt n (0 <= result < 1000000)
int pass_hash(int n, const std::string& s);
// pass_test - 1 when password p matches the stored field pfile, else 0
int pass_test(const std::string& p, const std::string& pfile);
// pass_encrypt - the "$1<salt>.<hash>" form of s, salt drawn from getrandom(2)
std::string pass_encrypt(const std::string& s);

}  // namespace holvet
