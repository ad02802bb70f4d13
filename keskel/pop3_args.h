// pop3_args - message numbers and counts read from command arguments
#pragma once

#include <string>

namespace keskel {

// What a message-number argument names.  A number is its digits alone (or a
// minus sign and digits, which no message has), never cut to fit an int:
// every number outside 1..nmsgs, and every word that starts like a number but
// is not all digits ("+1", "1x"), is out_of_range, so no argument can name
// another message than the one the client wrote.
enum class MsgArg {
    none,          // no number at all (missing, or not starting with one)
    out_of_range,  // a number, but no message of this mailbox
    valid,         // index is the message's index
};
// msg_arg - read word against a mailbox of nmsgs messages; index gets the
// message index, shown the number as replies print it ("0" for none)
MsgArg msg_arg(const std::string& word, int nmsgs, int& index, std::string& shown);
// msg_number - the message number word names, held at 1000000000; 0 when
// word is not all digits (manager commands)
int msg_number(const std::string& word);
// count_arg - a line count (TOP) read as atoi reads it, kept within
// 0..1000000000 instead of wrapping
int count_arg(const std::string& word);

}  // namespace keskel
