// authplain - base64 and the AUTH PLAIN message
//
// The codecs of the inbound AUTH verb, the outbound client's AUTH PLAIN and
// the management verb.  decode_base64 reads groups of four characters and
// refuses anything outside the alphabet (blanks and line breaks included);
// an incomplete last group is read as if padded, and nothing is read beyond
// the text.  A PLAIN message is a zero byte (the authorisation identity,
// empty), the user, a zero byte and the password.  Results are 1 (or a byte
// count) for success, 0 or -1 for a refusal, as each function says.
#pragma once

#include <cstddef>
#include <string>

namespace tolmar {

constexpr size_t AUTHPLAIN_MAX = 499;      // decoded PLAIN message, bytes
constexpr size_t AUTHPLAIN_MAXPAIR = 496;  // user and password together, to encode

// decode_base64 - the bytes of buf appended to out: their number, or -1 for
// a character outside the alphabet or more than max_len bytes
int decode_base64(const std::string& buf, std::string& out, size_t max_len);
// encode_base64 - the standard encoding of from, "=" padded, into to; 1
int encode_base64(const std::string& from, std::string& to);
// auth_plain_decode - user and password of a base64 PLAIN message; 1, or 0
// when it does not decode within AUTHPLAIN_MAX bytes
int auth_plain_decode(const std::string& text, std::string& user, std::string& password);
// auth_plain_encode - the base64 PLAIN message of user and pass; 1, or 0
// when the two are longer than AUTHPLAIN_MAXPAIR together
int auth_plain_encode(const std::string& user, const std::string& pass, std::string& encoded);

}  // namespace tolmar
