// drommel - the submission stub: local programs hand it a message, it hands
// the message to the local SMTP server
//
// Installed in the place of the system's submission command, it takes that
// command's usual options, reads the message into a private temporary file
// (adding From: and To: when the header lacks them, dropping Bcc: lines and
// collecting recipients from the header under "-t"), and sends it over SMTP
// to this host at the port TOLMAR_PORT of /etc/varnok.conf.  There is no
// queue: status 0 means the server took the message, 1 that it did not.
// "-bs" relays an SMTP dialogue (smtpc::do_pipe), "-bd" is a do-nothing
// daemon.  Error lines go to standard output, a trace with "-debug" to the
// shared debug file.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace drommel {

inline constexpr size_t MAX_RCPT = 1000;  // recipients one run takes

// config_get - the second word of the first line of path whose first word is
// name (case counts; lines read in pieces of 99 characters); "" when none
std::string config_get(const std::string& name, const char* path = "/etc/varnok.conf");

// add_addr - append the addresses of a To:, Cc: or Bcc: line (or of its
// continuation) to rcpts, each in angle brackets; names in quotes and
// comments in parentheses are skipped; when the line holds an "@" anywhere,
// only words holding one count
void add_addr(const std::string& line, std::vector<std::string>& rcpts);

// The run's settings from the command line.
struct Args {
    std::vector<std::string> rcpts;
    std::string from;      // login, or "-f" value
    std::string mailfrom;  // "-mailfrom" value
    bool from_set = false;
    bool mailfrom_set = false;
    bool t = false;
    bool doeof = false;
    int done = -1;  // a mode that ended the run: its exit status
};

// parse_args - take the arguments after the program's name into a, in
// order: "-f" and "-mailfrom" with their value glued or as the next
// argument, "-F" and its value ignored, other options ignored, every other
// word a recipient; "-bd", "-bs" and the like run their mode here
void parse_args(Args& a, const std::vector<std::string>& args);

// What the header pass needs to know.
struct Submission {
    std::string sender;        // address for an added From: line
    std::string to_line;       // command-line recipients joined by ","
    std::string warning;       // a header line to put first, or ""
    bool from_header = false;  // take the recipients from To:, Cc:, Bcc:
    bool doeof = false;        // "-i": a line "." does not end the message
};

// read_message - copy the message from in to out with LF line ends, adding
// From:/To: at the header's end when missing and leaving out Bcc: lines;
// with from_header set, the header's addresses are appended to rcpts
void read_message(std::istream& in, const Submission& sub, std::ostream& out,
                  std::vector<std::string>& rcpts);

// send_message - the SMTP dialogue on socket sk for the file in: 0 when the
// server accepted the message, else 1 after an error line
int send_message(int sk, const std::string& from, const std::string& mailfrom,
                 const std::vector<std::string>& rcpts, std::istream& in);

// drommel_main - the whole program
int drommel_main(int argc, char** argv);

}  // namespace drommel
