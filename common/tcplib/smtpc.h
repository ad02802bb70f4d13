// smtpc - the client side of the small SMTP programs (rulvo, drommel, tremak)
//
// Blocking connect to a host by name, the local host name, printf-style
// writes of one call each with a copy into the shared debug file
// "drommel.debug", ASCII case folding, conversion of line ends to CR LF, a
// reply reader that waits for the last line of a multi-line reply, and the
// relay that joins standard input and output to the local server's port 25
// (the stub's "-bs").  Each program drives its own dialogue on top, through
// the shared SMTP client (smtpclient.h) read by client_rules.  The
// names clash with the list server's writers in tcplib.h, hence the
// namespace.  Failures are results: -1 sockets, 0-byte replies.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/tcplib/smtpclient.h"

namespace smtpc {

extern int isdebug;  // the debug switch each program sets from its own option

// tcp_startup - nothing to set up on this platform; called before connecting
void tcp_startup();
// tcp_openx - lower-case name in place, then a blocking connection to it at
// port: the socket, or -1 (werrno holds the failing call's error)
int tcp_openx(std::string& name, int port);
// tcp_hostname - this host's name (at most 190 bytes); on failure a line on
// standard output and the previous answer
const std::string& tcp_hostname();

inline constexpr size_t TEXT_MAX = 7000;  // longest text of tcp_printf and xlogit
// xlogit - append the formatted text to "drommel.debug" in the current
// directory; dropped when the file cannot be opened
void xlogit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// tcp_printf - format and send in one write; with isdebug also to xlogit
void tcp_printf(int sk, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

char* mystrlwr(char* s);
char* mystrupr(char* s);
std::string& mystrlwr(std::string& s);

// fix_crlf - s (up to its first zero byte) with every line end made CR LF:
// CR LF stays, a lone CR or a lone LF becomes CR LF
std::string fix_crlf(std::string_view s);

// fix_email - the address of a header's text: the first word (split at
// blanks, CR, LF) holding "@", else the whole text; in angle brackets unless
// it begins with "<"
std::string fix_email(const std::string& text);

// vformat - the printf text, cut at TEXT_MAX
std::string vformat(const char* fmt, va_list ap);
// name_log - the log beside the program: argv0 with the extension of its last
// component made ".log" (or ".log" added); fallback when argv0 is empty
std::string name_log(const char* argv0, const char* fallback);
// log_append - append "<pid>, text" to the log at path (best effort)
void log_append(const std::string& path, const std::string& text);

// client_rules - how the small programs' SMTP clients talk: commands cut as
// tcp_printf cuts (TEXT_MAX) and, with isdebug, copied to xlogit behind
// "--> "; whole replies of up to 64 KB, waiting at most wait_ms for each
// piece, a reply cut short judged by the number it begins with
tcplib::SmtpClient::Rules client_rules(int wait_ms = 300000);

// read_reply - one whole server reply into reply (every line of a
// multi-line reply), waiting at most wait_ms for each piece: the number at
// its start as atoi reads it; -1 when nothing came (closed, error, silence)
int read_reply(int sk, std::string& reply, int wait_ms = 300000);

// do_pipe - relay standard input to this host's port 25 and the replies to
// standard output until either side ends; "Could not connect..." on failure
void do_pipe();
// pipe_relay - the relay itself between descriptors in, out and socket sk
// (pieces of at most 999 bytes, each converted by fix_crlf on its own)
void pipe_relay(int in, int out, int sk, int wait_ms = 300000);

}  // namespace smtpc
