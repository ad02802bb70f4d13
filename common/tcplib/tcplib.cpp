// tcplib - the small blocking socket layer (see tcplib.h)
//
// Waits use poll(2), so descriptors above FD_SETSIZE work as well as small
// ones.  The line reader goes one byte per read so that nothing past the line
// end is taken from the socket: the caller may hand the socket on.
#include "common/tcplib/tcplib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/libhooks.h"
#include "common/wildrep.h"

namespace tcplib {

namespace {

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
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return -1;
    addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

int tcp_openx(const char* name, int port) {
    std::string host(name == nullptr ? "" : name);
    if (host.size() > 999) host.resize(999);
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (tcp_resolve(host, sin.sin_addr) != 0) {
        werrno = EHOSTUNREACH;
        return -1;
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        tcp_lasterror();
        return -1;
    }
    int rc;
    do {
        rc = connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        tcp_lasterror();
        close(s);
        return -1;
    }
    return s;
}

int tcp_listen(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        tcp_lasterror();
        return -1;
    }
    close_on_exec(s);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0 || listen(s, kBacklog) < 0) {
        tcp_lasterror();
        close(s);
        return -1;
    }
    return s;
}

int tcp_accept(int lsock) {
    int s;
    do {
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
        if (list[i] < 0) continue;
        fds.push_back(pollfd{list[i], POLLIN, 0});
        slot.push_back(i);
    }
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
    line.clear();
    while (line.size() < max) {
        if (!tcp_waitfor(sock, kReadWaitMs)) return 0;
        char c;
        ssize_t n = read(sock, &c, 1);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) {
            if (n < 0) tcp_lasterror();
            return 0;
        }
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return 1;
        }
        line.push_back(c);
    }
    return 1;
}

int tcp_setblock(int sock, int blocking) {
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) {
        tcp_lasterror();
        return -1;
    }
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
