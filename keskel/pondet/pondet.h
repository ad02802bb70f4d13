// pondet - the POP3 server's management client
//
// One run does one thing: send one manager command to keskel over its POP3
// port and print the answer (XTRAUTH for a challenge, then one KESKELXTRA
// line with the challenge hash, the command word and its arguments), or
// work locally: set the manager password, enter a bulletin, print the help
// text, or make one of the usage reports (ksstats, lsreport).  Everything
// is printed on standard output.  Exit status: 0 after a command, also
// after most failures; 1 when the configuration cannot be read, the server
// cannot be reached or no password is given at the prompt; 255 when the
// server's greeting is not the POP3 server's.
//
// The pieces that talk to the server take a connected socket and an output
// stream, so that tests drive them over a socket pair.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace pondet {

inline constexpr const char* PONDET_VERSION = "2.9x5";
inline constexpr size_t WORK_BUF = 1000;

enum class Cmd { none, stats, statistics, pass, help, bulletin, xusers, manager };

struct Args {
    std::string config;              // configuration path
    std::string port;                // "-port" value, "" when not given
    Cmd cmd = Cmd::none;
    std::string word;                // the command word, lower-cased
    std::vector<std::string> rest;   // the arguments after it
};

// command_of - the command a lower-cased word stands for (heads compared on
// the table's lengths)
Cmd command_of(const std::string& word);
// parse_args - the command line; config defaults to deflt
Args parse_args(int argc, const char* const* argv, const std::string& deflt);

// greeting_ok - whether a greeting is the POP3 server's: from its fifth
// character on it begins with welcome less its last four characters, or it
// holds the product name (any case)
bool greeting_ok(const std::string& greeting, const std::string& welcome, const std::string& product);
// check_response - read the greeting of sk; true when accepted, else the
// "non-" texts are printed (the caller exits 255)
bool check_response(int sk, FILE* out);

// token_scan - one read of the token wait: true when it holds the token
// line (token set); shown is the text to print (the text before that line,
// or the whole read)
bool token_scan(const std::string& read, std::string& shown, long& token);

struct Request {
    std::string word;               // lower-cased command word
    std::vector<std::string> args;  // its arguments
};
// request_line - "keskelxtra <answer> word args\r\n", within the work buffer
std::string request_line(const std::string& answer, const Request& rq);
// manager_talk - the exchange after the greeting on sk: the challenge,
// the request, "quit" where it belongs, and every reply printed on out until
// the server closes.  password is the manager password, plain whether it
// may be sent as it is when no challenge comes.  The exit status.
int manager_talk(int sk, const Request& rq, const std::string& password, bool plain, FILE* out);

// tsocket_read - read up to size bytes, waiting at most secs seconds (0: no
// limit): the count, 0 at the end of the connection, -1 read error, -2 the
// wait failed, -3 nothing came
int tsocket_read(int sk, char* bf, size_t size, int secs);
// tcp_open - connect to name at port; the socket, or -1 after the messages
int tcp_open(std::string name, int port, FILE* out);

void keskel_help(FILE* out);

// pondet_main - the program; its exit status
int pondet_main(int argc, const char* const* argv);

}  // namespace pondet
