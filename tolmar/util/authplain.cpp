// authplain - the AUTH PLAIN message (see authplain.h)
#include "tolmar/util/authplain.h"

#include <algorithm>

namespace tolmar {

int auth_plain_decode(const std::string& text, std::string& user, std::string& password) {
    user.clear();
    password.clear();
    std::string msg;
    if (decode_base64(text, msg, AUTHPLAIN_MAX) < 0) return 0;
    // The first byte is the authorisation identity's place (clients leave it
    // empty); the user runs to the next zero byte, the password to the one
    // after it or the end.  Without both zero bytes the message is not a
    // PLAIN message at all: what would pass for a user name may well hold
    // the password.
    if (std::count(msg.begin(), msg.end(), '\0') < 2) return 0;
    size_t z = msg.find('\0', 1);
    user = msg.substr(1, z - 1);
    size_t z2 = msg.find('\0', z + 1);
    password = msg.substr(z + 1, z2 == std::string::npos ? std::string::npos : z2 - z - 1);
    return 1;
}

int auth_plain_encode(const std::string& user, const std::string& pass, std::string& encoded) {
    encoded.clear();
    if (user.size() + pass.size() > AUTHPLAIN_MAXPAIR) return 0;
    std::string msg;
    msg.push_back('\0');
    msg += user;
    msg.push_back('\0');
    msg += pass;
    return encode_base64(msg, encoded);
}

}  // namespace tolmar
