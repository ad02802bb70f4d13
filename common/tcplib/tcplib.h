// tcplib - the small blocking socket layer of the list server, the watchdog
// and the small SMTP programs
//
// Dotted-address test, blocking connects (by name, or to an address with a
// time-out and a source address through the loop core's connect), the
// listening socket and accept, waits for readable sockets, the buffered line
// reader of a socket (SockReader) and tcp_readln on top of it, whole writes
// with an optional wait, printf-style writes sent in one call each, the host
// name and the text of the last socket error.  Every call that fails saves errno in werrno
// (tcp_lasterror, common/wildrep.h), which tcperror turns into text; results
// are -1 or 0 on failure and the callers decide what to log.  Writes may copy
// their text into the program's debug log (tcp_set_logdata); that copy and
// the close-on-exec complaint go through the library's message hooks
// (common/libhooks.h).  Used by brusk, mirrek, rulvo, drommel, tremak, the
// management clients and the SMTP client (smtpclient.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct in_addr;
struct sockaddr_in;

namespace tcplib {

// isip - 1 when text is a dotted IPv4 address (each bracket optional, the
// numbers not range-checked), else 0
int isip(const char* text);

// tcp_resolve - the IPv4 address of name: dotted (brackets optional) as it
// stands, else resolved; 0, or -1 for an unknown name
int tcp_resolve(const std::string& name, struct in_addr& addr);
// tcp_address - the address of name (at most 999 characters, lower-cased;
// dotted or resolved) at port: 0, or -1 with werrno EHOSTUNREACH
int tcp_address(const std::string& name, int port, sockaddr_in& to);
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

// tcp_readln - one line into line (without its LF and a CR before it), with
// up to 10 s of waiting for each piece: 1, or 0 on time-out, a signal, error
// or end of connection.  A line longer than max comes back as its first max
// bytes; the rest stays for the next call.  Nothing past the line end is
// taken from the socket, so the caller may hand the socket on.
int tcp_readln(int sock, std::string& line, size_t max);

// SockReader - the line reader of one socket, with a buffer of its own
//
// Lines end at LF; a line longer than max comes out in pieces of max bytes
// (a CR LF just past the piece ends an empty line next).  In exact mode the
// reader takes nothing past a line end from the socket (it peeks first), so
// a reader made for one call loses nothing and the socket may be handed on;
// otherwise it reads ahead in pieces.  Waits use poll(2) and go on after a
// signal unless stop_on_signal is set; a read error is saved in werrno.
class SockReader {
public:
    enum class Got { data, timeout, closed, error, wait_failed };
    enum class Wait { each_read, whole };  // wait_ms bounds each read, or the whole call

    explicit SockReader(int fd = -1, bool exact = false, bool stop_on_signal = false)
        : fd_(fd), exact_(exact), stop_on_signal_(stop_on_signal) {}
    // attach - read fd from now on, forgetting what was buffered
    void attach(int fd) {
        fd_ = fd;
        buf_.clear();
    }
    int fd() const { return fd_; }

    // line - the next line with its line end as it came (wait_ms < 0: no limit)
    Got line(std::string& raw, size_t max, int wait_ms, Wait w = Wait::each_read);
    // readln - the same without the LF and a CR before it
    Got readln(std::string& text, size_t max, int wait_ms, Wait w = Wait::each_read);
    // some - what is buffered, else what one read brings (at most max bytes);
    // wait_ms 0 reads without waiting, below 0 waits without limit
    Got some(std::string& out, size_t max, int wait_ms);
    // take_pending - the bytes received that no line has taken (a line cut
    // short by the end, an error or the wait)
    std::string take_pending();

private:
    Got fill(size_t room, int wait_ms);

    int fd_;
    bool exact_;
    bool stop_on_signal_;
    std::string buf_;  // received, not yet handed out
};

// tcp_connect - a blocking socket connected to to, bound first to bind_to
// when given (a failed bind goes on unbound and sets *unbound, *bind_err),
// waiting at most wait_ms for the connection (below 0: as long as the system
// does).  The socket, close-on-exec, or -1 with werrno set (ETIMEDOUT after
// the wait); *no_socket tells that no socket could be made at all.
int tcp_connect(const sockaddr_in& to, const sockaddr_in* bind_to, int wait_ms, bool* unbound = nullptr,
                int* bind_err = nullptr, bool* no_socket = nullptr);
// send_all - every byte of data on sock without SIGPIPE, waiting at most
// wait_ms for room before each piece (below 0: as the socket blocks); false
// after a failed or timed-out write, with werrno set
bool send_all(int sock, std::string_view data, int wait_ms = -1);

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
