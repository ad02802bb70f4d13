// pop3_args - message numbers and counts read from command arguments
//
// A number is read with its sign and held at a magnitude of 10^12 before it
// is judged, so no argument wraps into another message's number.
#include "keskel/pop3_args.h"

namespace keskel {

namespace {

// read_number - the leading number of word (sign, digits), held at a
// magnitude of at most 10^12; false when word starts with no number
bool read_number(const std::string& word, long long& v, bool& negative) {
    size_t i = 0;
    negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
    if (i >= word.size() || word[i] < '0' || word[i] > '9') return false;
    const long long cap = 1000000000000LL;
    v = 0;
    for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; i++)
        if (v < cap) v = v * 10 + (word[i] - '0');
    if (v > cap) v = cap;
    return true;
}

}  // namespace

MsgArg msg_arg(const std::string& word, int nmsgs, int& index, std::string& shown) {
    index = -1;
    long long v = 0;
    bool neg = false;
    if (!read_number(word, v, neg)) {
        shown = "0";
        return MsgArg::none;
    }
    // a number is its digits alone: "+1", "1x" or "2junk" names no message
    if (word.find_first_not_of("0123456789", neg ? 1 : 0) != std::string::npos) {
        shown = "0";
        return MsgArg::out_of_range;
    }
    // The digits as written, without leading zeros; a value held at the cap
    // is shown as the client's own digits.
    size_t start = word.find_first_of("0123456789");
    size_t end = word.find_first_not_of("0123456789", start);
    std::string digits = word.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t nz = digits.find_first_not_of('0');
    digits = nz == std::string::npos ? "0" : digits.substr(nz);
    shown = (neg && digits != "0" ? "-" : "") + digits;
    if (neg || v < 1 || v > nmsgs) return MsgArg::out_of_range;
    index = static_cast<int>(v - 1);
    return MsgArg::valid;
}

int msg_number(const std::string& word) {
    long long v = 0;
    bool neg = false;
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos || !read_number(word, v, neg))
        return 0;
    return v > 1000000000LL ? 1000000000 : static_cast<int>(v);
}

int count_arg(const std::string& word) {
    long long v = 0;
    bool neg = false;
    if (!read_number(word, v, neg) || neg) return 0;
    return v > 1000000000LL ? 1000000000 : static_cast<int>(v);
}

}  // namespace keskel
