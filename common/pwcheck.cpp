// pwcheck - password tests against the system's stored password forms
// (see pwcheck.h).  The comparison does not stop at the first differing byte.
#include "common/pwcheck.h"

#include <crypt.h>
#include <shadow.h>

#include <cstring>
#include <vector>

int pw_crypt_ok(const char* pass, const char* stored) {
    if (!pass || !stored || !*stored) return 0;
    struct crypt_data cd;
    std::memset(&cd, 0, sizeof cd);
    const char* c = crypt_r(pass, stored, &cd);
    if (!c || c[0] == '*') return 0;
    size_t a = std::strlen(c), b = std::strlen(stored);
    if (a != b) return 0;
    unsigned diff = 0;
    for (size_t i = 0; i < a; i++) diff |= static_cast<unsigned char>(c[i] ^ stored[i]);
    return diff == 0;
}

std::string pw_system_form(const std::string& name, const std::string& field) {
    if (field != "x") return field;
    std::vector<char> buf(4096);
    struct spwd sp;
    struct spwd* res = nullptr;
    if (getspnam_r(name.c_str(), &sp, buf.data(), buf.size(), &res) == 0 && res && res->sp_pwdp)
        return res->sp_pwdp;
    return field;
}
