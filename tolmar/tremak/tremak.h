// tremak - the address-rewriting robot: resubmits a message under rewritten
// envelope addresses
//
// Started by the SMTP server for a robot alias, with the envelope sender and
// recipient in MAILFROM and RCPTTO and the message on standard input.  Its
// arguments are rules "-f<pattern1><pattern2>" (sender) and
// "-r<pattern1><pattern2>" (recipient), applied in order through wildrep;
// the message then goes unchanged to 127.0.0.1 port 25 in a small state
// machine over whole reply lines.  Every outcome is logged in the log beside
// the program (tremak.log) and printed behind "ERROR: "; the status is 1 only
// for a missing argument list and a failed connection.
#pragma once

#include <string>

#include "common/tcplib/tcplib.h"

namespace tremak {

// process - apply one rule "<pattern1><pattern2>" to addr in place; rules
// that are malformed or whose star counts differ (or are 0 or above 9) are
// ignored
void process(std::string& addr, const std::string& rule);

// The reply lines of one connection (the shared socket reader, with the
// robot's limits and log lines).
class LineReader {
public:
    explicit LineReader(int sk) : in_(sk) {}
    // readln - the next whole reply line without its CR LF: 1, or 0 after a
    // log line when the connection closed, a read failed or no line came
    // within wait_ms
    int readln(std::string& line, int wait_ms = 10000);

private:
    tcplib::SockReader in_;
};

// tremak_main - the whole program
int tremak_main(int argc, char** argv);

}  // namespace tremak
