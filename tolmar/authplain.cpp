// authplain - base64 and the AUTH PLAIN message (see authplain.h)
#include "tolmar/authplain.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tolmar {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// b64value - 0..63, or -1 for any other character ("=" included)
int b64value(char ch) {
    if (ch == '\0') return -1;
    const char* p = std::strchr(kAlphabet, ch);
    return p ? static_cast<int>(p - kAlphabet) : -1;
}

}  // namespace

int decode_base64(const std::string& buf, std::string& out, size_t max_len) {
    size_t written = 0;
    // A group is taken while it begins before the last character; missing
    // characters of a short last group count as padding.
    for (size_t i = 0; i + 1 < buf.size(); i += 4) {
        char g[4];
        for (size_t k = 0; k < 4; ++k) g[k] = i + k < buf.size() ? buf[i + k] : '=';
        size_t bytes = g[1] == '=' ? 0 : g[2] == '=' ? 1 : g[3] == '=' ? 2 : 3;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            int x = 0;
            if (k <= bytes) {
                x = b64value(g[k]);
                if (x < 0) return -1;
            }
            v = (v << 6) | static_cast<uint32_t>(x);
        }
        if (written + bytes > max_len) return -1;
        for (size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>((v >> (16 - 8 * k)) & 0xff));
        written += bytes;
    }
    return static_cast<int>(written);
}

int encode_base64(const std::string& from, std::string& to) {
    to.clear();
    to.reserve((from.size() + 2) / 3 * 4);
    for (size_t i = 0; i < from.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(from[i])) << 16;
        if (i + 1 < from.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(from[i + 1])) << 8;
        if (i + 2 < from.size()) v |= static_cast<unsigned char>(from[i + 2]);
        to.push_back(kAlphabet[(v >> 18) & 63]);
        to.push_back(kAlphabet[(v >> 12) & 63]);
        to.push_back(i + 1 < from.size() ? kAlphabet[(v >> 6) & 63] : '=');
        to.push_back(i + 2 < from.size() ? kAlphabet[v & 63] : '=');
    }
    return 1;
}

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
