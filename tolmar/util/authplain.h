// authplain - the AUTH PLAIN message
//
// The codec of the inbound AUTH verb, the outbound client's AUTH PLAIN and
// the management verb, over the library's base64 (common/base64.h, which
// this header brings along for its callers).  A PLAIN message is a zero byte
// (the authorisation identity, empty), the user, a zero byte and the
// password.  Results are 1 for success, 0 for a refusal.
#pragma once

#include <cstddef>
#include <string>

#include "common/base64.h"

namespace tolmar {

constexpr size_t AUTHPLAIN_MAX = 499;      // decoded PLAIN message, bytes
constexpr size_t AUTHPLAIN_MAXPAIR = 496;  // user and password together, to encode

// auth_plain_decode - user and password of a base64 PLAIN message; 1, or 0
// when it does not decode within AUTHPLAIN_MAX bytes
int auth_plain_decode(const std::string& text, std::string& user, std::string& password);
// auth_plain_encode - the base64 PLAIN message of user and pass; 1, or 0
// when the two are longer than AUTHPLAIN_MAXPAIR together
int auth_plain_encode(const std::string& user, const std::string& pass, std::string& encoded);

}  // namespace tolmar
