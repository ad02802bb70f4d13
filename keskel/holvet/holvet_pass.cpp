// holvet_pass - the stored password forms of the user file
//
// See holvet_pass.h.  The salt of pass_encrypt comes from the kernel's random
// source rather than a time-seeded generator, so stored forms cannot be
// predicted from the moment they were made.
#include "keskel/holvet/holvet_pass.h"

#include "keskel/holvet/holvet_users.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace holvet {

int pass_hash(int n, const std::string& s) {
    uint32_t h = 2166136261u ^ (static_cast<uint32_t>(n) * 2654435761u);
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
        h ^= h >> 13;
    }
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 15;
    return static_cast<int>(h % 1000000u);
}

int pass_test(const std::string& p, const std::string& pfile) {
    if (pfile.empty()) return 0;
    if (pfile.compare(0, 2, "$1") != 0) return zstrcmpnc(p, pfile) == 0 ? 1 : 0;
    std::string rest = pfile.substr(2, 999);
    size_t dot = rest.find('.');
    if (dot == std::string::npos) return 0;
    int salt = std::atoi(rest.substr(0, dot).c_str());
    int stored = std::atoi(rest.c_str() + dot + 1);
    return pass_hash(salt, p) == stored ? 1 : 0;
}

std::string pass_encrypt(const std::string& s) {
    uint32_t r = 0;
    ssize_t got;
    do got = getrandom(&r, sizeof r, 0);
    while (got < 0 && errno == EINTR);
    int salt = static_cast<int>(r & 0x7fffffffu);
    return "$1" + std::to_string(salt) + "." + std::to_string(pass_hash(salt, s));
}

}  // namespace holvet
