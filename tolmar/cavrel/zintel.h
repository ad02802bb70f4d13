// zintel - cavrel, the SMTP server's management client
//
// One run connects to tolmar's SMTP port and does one thing: a management
// request ("xzintel", the challenge hash, a verb and its arguments), a raw
// SMTP line, a recipient check, or the replay of an SMTP script (".msc") or
// of a sample message (".bin"); everything the server answers is printed.
// The challenge comes from "xtrauth" once the greeting has been seen; the
// hash is lib_hash of the manager password and the token.  cavrel reads its
// three settings (smtp_port, work_path, cavrel_host) from the configuration
// file with its own reader; options given on the command line win over the
// file.  Exit status 1 when the connection cannot be made (or no password is
// typed at the prompt), else 0.
//
// The pieces that talk to the server take a connected socket and an output
// stream, so that tests drive them over a socket pair.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace cavrel {

inline constexpr const char* CAVREL_VERSION = "2.9x5";
inline constexpr size_t REQUEST_MAX = 2000;  // "\r\n" included
inline constexpr size_t READ_MAX = 1000;
inline constexpr size_t SCRIPT_LINE_MAX = 9998;
inline constexpr size_t TEXT_MAX = 199;  // host, paths, password

struct Settings {
    int port = 25;
    std::string host;     // "-n", else cavrel_host, else this host's name
    std::string bind;     // "-o"
    std::string config;   // "-i", else the identity file's configuration
    std::string passdir;  // work_path, else the configuration's directory
    bool port_given = false, host_given = false, config_given = false;
};

// parse_options - read the options of argv into s; the index of the command
// word (argc when there is none).  help is set by "-h" and "-help".
int parse_options(int argc, const char* const* argv, Settings& s, bool& help);
// getsettings - read smtp_port, work_path and cavrel_host from s.config;
// options already given are kept.  false when the file cannot be opened
// (after the message on out).
bool getsettings(Settings& s, FILE* out);

// Challenge - the start of every request: the server's lines split at CR
// (or LF); a line beginning "2" asks for "xtrauth" once, "token N" ends it,
// a line beginning "5" is a refusal.
class Challenge {
public:
    enum class Step { more, token, refused };
    // feed - the next read; send_xtrauth is set when "xtrauth" must go out now
    Step feed(std::string_view data, bool& send_xtrauth);
    long token() const { return token_; }

private:
    std::string line_;
    bool asked_ = false;
    long token_ = 0;
};

// challenge - run the exchange on sk: 1 with token set (0 when the server
// closed first), 0 refused (the message is printed)
int challenge(int sk, long& token, FILE* out);

// request_line - "xzintel <hash> word args" or, for "smtp", the words after
// it; within the request limit
std::string request_line(const std::vector<std::string>& words, int hash);
// run_request - send the line of words (see request_line) and print the
// replies until the server closes
int run_request(int sk, const std::vector<std::string>& words, int hash, FILE* out);
// run_testrcpt - the recipient check
int run_testrcpt(int sk, const std::string& rcpt, int hash, FILE* out);
// run_script - play an SMTP script file; run_bin - send a sample message
void run_script(int sk, const std::string& path, FILE* out);
void run_bin(int sk, const std::string& path, FILE* out);

// tcp_openx - connect to name at port, bound to bind when it is given; the
// socket, or -1 after the messages
int tcp_openx(std::string name, int port, const std::string& bind, FILE* out);

void dohelp(FILE* out);

int cavrel_main(int argc, const char* const* argv);

}  // namespace cavrel
