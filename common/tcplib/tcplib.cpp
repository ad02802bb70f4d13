// tcplib - the small blocking socket layer (see tcplib.h)
//
// Waits use poll(2), so descriptors above FD_SETSIZE work as well as small
// ones.  Every connect goes through the loop core's (EvLoop::connect_socket):
// a non-blocking connect waited for with poll, the socket made blocking once
// it stands.  The line reader in exact mode peeks before it reads, so a
// line costs two reads, not one per byte, and nothing past its end is taken.
#include "common/tcplib/tcplib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/evloop.h"
#include "common/libhooks.h"
#include "common/wildrep.h"

namespace tcplib {

namespace {

// Opens, accepts, waits on, reads and writes TCP sockets with calls that block. A connection by
// name runs from tcp_address through tcp_resolve to tcp_connect, which waits in wait_for and
// returns a socket in blocking mode. SockReader holds bytes not yet handed out in buf_: line looks
// there first and calls fill only when neither a whole line nor a full piece is waiting. After a
// failed or timed-out read the unfinished bytes stay there until take_pending removes them.
// Failures come back as results, with werrno as the place where callers find the cause.
constexpr int kReadWaitMs = 10000;  // longest wait for each byte of a line
constexpr int kBacklog = 25;

int g_logdata = 0;
int g_savesk = -1;
std::string g_hostname;

void send_text(int sock, bool logged, const char* fmt, va_list ap) {
    char buf[TCP_PRINTF_MAX + 1];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < TCP_PRINTF_MAX ? static_cast<size_t>(n) : TCP_PRINTF_MAX;
    // Noted before the write, so tcp_savesk names this socket even when the write fails.
    g_savesk = sock;
    xsocket_write(sock, buf, len);
    if (logged && g_logdata) lib_dmsg("-> %.100s", buf);
}

}  // namespace

int isip(const char* text) {
    if (text == nullptr) return 0;
    const char* s = text;
    if (*s == '[') s++;
    int dots = 0;
    const char* p = s;
    for (; *p != '\0'; p++) {
        if (*p == '.') {
            dots++;
        } else if (*p < '0' || *p > '9') {
            break;
        }
    }
    bool at_end = *p == '\0' || std::strcmp(p, "]") == 0;
    if (!at_end || dots != 3) return 0;
    if (std::strstr(s, "..") != nullptr || *s == '.') return 0;
    size_t len = std::strlen(s);
    if (len == 0 || s[len - 1] == '.') return 0;
    return 1;
}

int tcp_resolve(const std::string& name, in_addr& addr) {
    std::string dotted = name;
    if (!dotted.empty() && dotted.front() == '[') dotted.erase(0, 1);
    if (!dotted.empty() && dotted.back() == ']') dotted.pop_back();
    if (isip(name.c_str()) && inet_pton(AF_INET, dotted.c_str(), &addr) == 1) return 0;
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. The first
    // address returned is the one used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return -1;
    addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

int tcp_address(const std::string& name, int port, sockaddr_in& to) {
    std::string host = name.substr(0, 999);
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    to = sockaddr_in{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (tcp_resolve(host, to.sin_addr) != 0) {
        // getaddrinfo reports through its own codes, so a fixed errno value is set for callers
        // that print tcperror.
        werrno = EHOSTUNREACH;
        return -1;
    }
    return 0;
}

int tcp_openx(const char* name, int port) {
    sockaddr_in sin;
    if (tcp_address(name == nullptr ? "" : name, port, sin) != 0) return -1;
    return tcp_connect(sin, nullptr, -1);
}

int tcp_listen(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        tcp_lasterror();
        return -1;
    }
    // Keeps programs started later by this process from inheriting the listening socket and
    // holding the port.
    close_on_exec(s);
    // A server restarted after a kill must not wait for the connections of
    // its last life to leave TIME_WAIT before it may listen again.
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        tcp_lasterror();
        close(s);
        return -1;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0 || listen(s, kBacklog) < 0) {
        // The error is recorded before close, which may change errno.
        tcp_lasterror();
        close(s);
        return -1;
    }
    return s;
}

int tcp_accept(int lsock) {
    int s;
    do {
        // The close-on-exec flag is set in the same call, so there is no moment when another
        // thread's fork and exec could inherit the socket.
        s = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) tcp_lasterror();
    return s;
}

int tcp_waitlist(const int* list, int n, int* isready, int msec) {
    std::vector<pollfd> fds;
    std::vector<int> slot;
    for (int i = 0; i < n; i++) {
        isready[i] = 0;
        // Negative entries are skipped and stay not ready. slot keeps the way back: the list 5,
        // -1, 7 gives slots 0 and 2, so the second poll result is stored in isready[2].
        if (list[i] < 0) continue;
        fds.push_back(pollfd{list[i], POLLIN, 0});
        slot.push_back(i);
    }
    // A negative msec means look once and return here, whereas in wait_for it means no limit.
    int rc = poll(fds.data(), fds.size(), msec < 0 ? 0 : msec);
    if (rc <= 0) {
        if (rc < 0) tcp_lasterror();
        return 0;
    }
    for (size_t k = 0; k < fds.size(); k++) {
        if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) isready[slot[k]] = 1;
    }
    return 1;
}

int tcp_waitfor(int sock, int msec) {
    int ready = 0;
    return tcp_waitlist(&sock, 1, &ready, msec) == 1 && ready;
}

int tcp_readln(int sock, std::string& line, size_t max) {
    // The reader lives for this one call, so it must be exact: bytes read past the line would
    // vanish with it. The second flag lets a signal end the wait as a time-out.
    SockReader in(sock, true, true);
    if (in.readln(line, max, kReadWaitMs) == SockReader::Got::data) return 1;
    // The bytes of an unfinished line are already off the socket, so they are handed over although
    // the result is 0.
    line = in.take_pending();
    return 0;
}

namespace {

// wait_for - poll sock for events within wait_ms (below 0: no limit): 1
// ready, 0 time-out (or a signal when stop_on_signal), -1 failed
int wait_for(int sock, short events, int wait_ms, bool stop_on_signal) {
    pollfd p{sock, events, 0};
    for (;;) {
        int r = poll(&p, 1, wait_ms < 0 ? -1 : wait_ms);
        if (r > 0) return 1;
        if (r == 0) return 0;
        if (errno != EINTR) {
            tcp_lasterror();
            return -1;
        }
        if (stop_on_signal) return 0;
    }
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

SockReader::Got SockReader::fill(size_t room, int wait_ms) {
    int w = wait_for(fd_, POLLIN, wait_ms, stop_on_signal_);
    if (w == 0) return Got::timeout;
    if (w < 0) return Got::wait_failed;
    char tmp[4096];
    // In exact mode no more than room is taken, which keeps buf_ within the caller's limit.
    // Otherwise up to 4096 bytes are read ahead and serve later lines.
    size_t want = exact_ ? std::min(room, sizeof tmp) : sizeof tmp;
    ssize_t n;
    do {
        n = exact_ ? recv(fd_, tmp, want, MSG_PEEK) : read(fd_, tmp, want);
    } while (n < 0 && errno == EINTR);
    // data with nothing added makes the loop in line find no line and call fill again.
    if (n < 0 && would_block(errno)) return Got::data;  // nothing after all: wait again
    if (n == 0) return Got::closed;
    if (n < 0) {
        tcp_lasterror();
        return Got::error;
    }
    size_t got = static_cast<size_t>(n);
    if (exact_) {
        // take the peeked bytes up to and with the first line end, no more
        const void* lf = std::memchr(tmp, '\n', got);
        // With "250 ok\r\nnext" peeked, the line feed is at index 7, so 8 bytes are read and
        // "next" stays in the socket.
        if (lf != nullptr) got = static_cast<size_t>(static_cast<const char*>(lf) - tmp) + 1;
        do {
            n = read(fd_, tmp, got);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            if (n < 0) tcp_lasterror();
            return n == 0 ? Got::closed : Got::error;
        }
        // The read may give less than was peeked, so its own count decides how much of tmp is
        // valid.
        got = static_cast<size_t>(n);
    }
    buf_.append(tmp, got);
    return Got::data;
}

SockReader::Got SockReader::line(std::string& raw, size_t max, int wait_ms, Wait w) {
    uint32_t start = lib_msecs();
    for (;;) {
        size_t lf = buf_.find('\n');
        // The line must fit with its line feed: for max 10, one at index 9 gives a line of 10
        // bytes, while one at index 10 makes the first 10 bytes go out as a piece.
        if (lf != std::string::npos && lf < max) {
            raw.assign(buf_, 0, lf + 1);
            buf_.erase(0, lf + 1);
            return Got::data;
        }
        if (buf_.size() >= max) {
            raw.assign(buf_, 0, max);
            buf_.erase(0, max);
            return Got::data;
        }
        int ms = wait_ms;
        if (w == Wait::whole && wait_ms > 0) {
            // The unsigned difference stays right when the millisecond counter wraps: from
            // 0xFFFFFFF0 to 0x10 is 32.
            long left = wait_ms - static_cast<long>(static_cast<int32_t>(lib_msecs() - start));
            // An overrun becomes 0, because wait_for would take a negative value as no limit.
            ms = left < 0 ? 0 : static_cast<int>(left);
        }
        // The test above has returned for a full buffer, so the room passed is at least 1.
        Got g = fill(max - buf_.size(), ms);
        if (g != Got::data) return g;
    }
}

SockReader::Got SockReader::readln(std::string& text, size_t max, int wait_ms, Wait w) {
    Got g = line(text, max, wait_ms, w);
    // A piece cut at max has no line feed and is left as it is; a carriage return is dropped only
    // in front of a line feed.
    if (g == Got::data && !text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    return g;
}

SockReader::Got SockReader::some(std::string& out, size_t max, int wait_ms) {
    out.clear();
    // Held bytes go out first, without a wait: poll sees only the socket and could time out while
    // they sit here.
    if (!buf_.empty()) {
        out.assign(buf_, 0, max);
        buf_.erase(0, out.size());
        return Got::data;
    }
    std::vector<char> tmp(max == 0 ? 1 : max);
    for (;;) {
        int w = wait_for(fd_, POLLIN, wait_ms, stop_on_signal_);
        if (w == 0) return Got::timeout;
        if (w < 0) return Got::wait_failed;
        ssize_t n;
        do {
            n = read(fd_, tmp.data(), max);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && would_block(errno)) continue;
        if (n == 0) return Got::closed;
        if (n < 0) {
            tcp_lasterror();
            return Got::error;
        }
        out.assign(tmp.data(), static_cast<size_t>(n));
        return Got::data;
    }
}

std::string SockReader::take_pending() {
    std::string rest;
    rest.swap(buf_);
    return rest;
}

int tcp_connect(const sockaddr_in& to, const sockaddr_in* bind_to, int wait_ms, bool* unbound, int* bind_err,
                bool* no_socket) {
    if (no_socket) *no_socket = false;
    int err = 0;
    int s = EvLoop::connect_socket(to, bind_to, false, &err, unbound, bind_err);
    if (s < 0) {
        tcp_lasterror();
        // Tells a caller that no socket could be had at all, as opposed to a connection that
        // failed.
        if (no_socket) *no_socket = true;
        return -1;
    }
    if (err == EINPROGRESS || err == EINTR) {
        // Writable only means that the attempt is over; SO_ERROR then says how it went, with 0 for
        // connected.
        int w = wait_for(s, POLLOUT, wait_ms, false);
        socklen_t len = sizeof err;
        if (w == 0) {
            err = ETIMEDOUT;
        } else if (w < 0) {
            err = werrno;
        } else if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            err = errno;
        }
    }
    if (err != 0 || tcp_setblock(s, 1) != 0) {
        // When err is 0 it was tcp_setblock that failed, and it has already recorded its own
        // error.
        if (err != 0) werrno = err;
        close(s);
        return -1;
    }
    return s;
}

bool send_all(int sock, std::string_view data, int wait_ms) {
    size_t off = 0;
    while (off < data.size()) {
        // The limit applies to each wait for room, not to the whole of data, so a slow but steady
        // peer may take longer in total.
        if (wait_ms >= 0) {
            int w = wait_for(sock, POLLOUT, wait_ms, false);
            if (w <= 0) {
                if (w == 0) werrno = ETIMEDOUT;
                return false;
            }
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE.
        // MSG_DONTWAIT is needed with a limit: poll promises some room, not enough for everything,
        // and a blocking send would wait for the rest beyond wait_ms.
        ssize_t n = send(sock, data.data() + off, data.size() - off, MSG_NOSIGNAL | (wait_ms >= 0 ? MSG_DONTWAIT : 0));
        if (n < 0 && (errno == EINTR || (wait_ms >= 0 && would_block(errno)))) continue;
        if (n <= 0) {
            tcp_lasterror();
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

int tcp_setblock(int sock, int blocking) {
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) {
        tcp_lasterror();
        return -1;
    }
    // Only the one bit changes; the other status flags are written back as they were read.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(sock, F_SETFL, flags) < 0) {
        tcp_lasterror();
        return -1;
    }
    return 0;
}

void tcp_printf(int sock, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    send_text(sock, true, fmt, ap);
    va_end(ap);
}

void tcp_printf_nolog(int sock, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    send_text(sock, false, fmt, ap);
    va_end(ap);
}

long xsocket_write(int sock, const void* data, size_t len) {
    ssize_t n;
    do {
        // One send, whose count is returned as it stands and may be below len; send_all is the
        // function that loops until everything is out.
        n = send(sock, data, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) tcp_lasterror();
    return n;
}

void tcp_set_logdata(int on) { g_logdata = on; }

int tcp_savesk() { return g_savesk; }

std::string tcp_hostname() {
    char buf[190];
    if (gethostname(buf, sizeof buf) != 0) {
        std::printf("tcp: Can't get host name %s\n", std::strerror(errno));
        return g_hostname;
    }
    // A name that fills the buffer may come back without its end, so the last byte is forced to
    // zero.
    buf[sizeof buf - 1] = '\0';
    g_hostname = buf;
    return g_hostname;
}

std::string tcperror() { return std::strerror(werrno); }

int close_on_exec(int fd) {
    int flags = fcntl(fd, F_GETFD, 0);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        lib_imsg("Error doing close on exec fcntl %d %s", fd, std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace tcplib
