// tcplib - the small blocking socket layer of the list server, the watchdog
// and the small SMTP programs
//
// Dotted-address test, blocking connect, the listening socket and accept,
// waits for readable sockets, a line reader with a 10-second wait per byte,
// printf-style writes sent in one call each, the host name and the text of the
// last socket error.  Every call that fails saves errno in werrno
// (tcp_lasterror, common/wildrep.h), which tcperror turns into text; results
// are -1 or 0 on failure and the callers decide what to log.  Writes may copy
// their text into the program's debug log (tcp_set_logdata); that copy and
// the close-on-exec complaint go through the library's message hooks
// (common/libhooks.h).  Used by brusk, mirrek, rulvo, drommel and tremak.
#pragma once

#include <cstddef>
#include <string>

struct in_addr;

namespace tcplib {

// isip - 1 when text is a dotted IPv4 address (each bracket optional, the
// numbers not range-checked), else 0
int isip(const char* text);

// tcp_resolve - the IPv4 address of name: dotted (brackets optional) as it
// stands, else resolved; 0, or -1 for an unknown name
int tcp_resolve(const std::string& name, struct in_addr& addr);
// tcp_openx - a blocking socket connected to name (dotted or resolved) at
// port, or -1
int tcp_openx(const char* name, int port);
// tcp_listen - a socket listening on every local address at port (no address
// reuse, backlog 25), or -1
int tcp_listen(int port);
// tcp_accept - the next connection on lsock, close-on-exec, or -1
int tcp_accept(int lsock);

// tcp_waitlist - wait up to msec ms until one of the n sockets of list (-1 is
// a free place) is readable: 1 with isready[i] set for each readable one, 0
// after the time-out or an error (isready all 0)
int tcp_waitlist(const int* list, int n, int* isready, int msec);
// tcp_waitfor - 1 when sock becomes readable within msec ms, else 0
int tcp_waitfor(int sock, int msec);

// tcp_readln - one line into line (without its LF and a CR before it), read
// a byte at a time with up to 10 s of waiting for each: 1, or 0 on time-out,
// error or end of connection.  A line longer than max comes back as its first
// max bytes; the rest stays for the next call.
int tcp_readln(int sock, std::string& line, size_t max);

// tcp_setblock - blocking 1 makes sock blocking, 0 non-blocking; 0, or -1
int tcp_setblock(int sock, int blocking);

// The writes send at most TCP_PRINTF_MAX bytes of their text in one call
// and report nothing; a longer text is cut.
inline constexpr size_t TCP_PRINTF_MAX = 4999;
// tcp_printf - format and send; with the log copy on, "-> " and the first
// 100 characters go to the debug hook
void tcp_printf(int sock, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// tcp_printf_nolog - the same, never copied to the log (used for log lines)
void tcp_printf_nolog(int sock, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// xsocket_write - write len bytes in one call; the count written, or -1
long xsocket_write(int sock, const void* data, size_t len);
// tcp_set_logdata - switch the log copy of tcp_printf on (1) or off (0)
void tcp_set_logdata(int on);
// tcp_savesk - the socket last written to by a tcp_printf, -1 before any
int tcp_savesk();

// tcp_hostname - this host's name (at most 190 bytes); on failure the
// previous answer, after a line on standard output
std::string tcp_hostname();
// tcperror - the system's text for werrno
std::string tcperror();
// close_on_exec - mark fd close-on-exec; 0, or -1 after an information line
int close_on_exec(int fd);

}  // namespace tcplib
