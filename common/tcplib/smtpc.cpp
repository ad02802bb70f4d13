// smtpc - the client side of the small SMTP programs (see smtpc.h)
//
// Everything blocks: the programs are short-lived and handle one message.
// Waits use poll(2).  The relay passes bytes as they come, without line
// assembly; only the line ends of what the caller types are made CR LF.
#include "common/tcplib/smtpc.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/tcplib/smtpclient.h"
#include "common/tcplib/tcplib.h"
#include "common/wildrep.h"

namespace smtpc {

// Joins standard input and output to a mail server over one blocking socket, and gives small SMTP
// programs their text, log and reply helpers. do_pipe finds the local host name, connects to port
// 25 and lends the socket to pipe_relay, which passes bytes until one side ends. Formatted text
// goes through vformat, so what is sent and what is logged obey one length limit. Outside the
// relay, read_reply reads a reply through a short-lived SmtpClient set up by client_rules. The
// debug switch and the last host name found are the state kept between calls.
int isdebug = 0;

namespace {

constexpr size_t kPiece = 999;        // bytes the relay moves at a time
constexpr size_t kReplyMax = 65536;   // a reply longer than this is judged as it stands
std::string g_hostname;

// say - a debug line of the relay, into the same stream as the replies
void say(int out, const std::string& text) {
    if (write(out, text.data(), text.size()) < 0) {
        // nobody reads: the relay goes on
    }
}

// readable - poll fds; -1 on error, else the bits 1 (fds[0]) and 2 (fds[1])
int readable(int a, int b, int wait_ms) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // A negative b leaves the second entry out of the poll, so bit 2 can't come back.
    int n = b < 0 ? 1 : 2;
    int rc;
    do {
        rc = poll(p, n, wait_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    int bits = 0;
    // Hang-up and error count as readable, so that the caller's next read meets the end or the
    // error. A time-out leaves bits at 0.
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) bits |= 1;
    if (n == 2 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) bits |= 2;
    return bits;
}

ssize_t read_some(int fd, char* buf, size_t len) {
    ssize_t n;
    do {
        n = read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

void tcp_startup() {}

int tcp_openx(std::string& name, int port) {
    mystrlwr(name);
    return tcplib::tcp_openx(name.c_str(), port);
}

const std::string& tcp_hostname() {
    char buf[191];
    if (gethostname(buf, sizeof buf - 1) != 0) {
        std::printf("tcp: Can't get host name\n");
        return g_hostname;
    }
    // gethostname need not end a name that it had to cut, so the spare last byte is set to zero
    // here.
    buf[sizeof buf - 1] = '\0';
    g_hostname = buf;
    return g_hostname;
}

void xlogit(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    FILE* f = std::fopen("drommel.debug", "a");
    if (f == nullptr) return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

void tcp_printf(int sk, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    tcplib::xsocket_write(sk, text.data(), text.size());
    // The text goes in as an argument, so a "%" in it is not read as a format. The mark takes 4
    // bytes of the limit: a text of 7000 bytes loses its last 4 in the log, not on the socket.
    if (isdebug) xlogit("--> %s", text.c_str());
}

char* mystrlwr(char* s) {
    for (char* p = s; *p; p++) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    }
    return s;
}

char* mystrupr(char* s) {
    for (char* p = s; *p; p++) {
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    }
    return s;
}

std::string& mystrlwr(std::string& s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string fix_crlf(std::string_view s) {
    s = s.substr(0, s.find('\0'));
    std::string out;
    out.reserve(s.size() * 2);
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        // The pair is tested before the lone characters and taken in one step; otherwise "a\r\nb"
        // would come out with two line ends.
        if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
            out += "\r\n";
            i++;
        } else if (c == '\r' || c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

tcplib::SmtpClient::Rules client_rules(int wait_ms) {
    tcplib::SmtpClient::Rules rules;
    rules.line_max = kReplyMax;
    rules.reply_max = kReplyMax;
    rules.wait_ms = wait_ms;
    // With this, "250-first" followed by a closed connection counts as 250; without it the result
    // would be -1.
    rules.partial = true;
    rules.command_max = TEXT_MAX;
    rules.sent = [](const std::string& text) {
        if (isdebug) xlogit("--> %s", text.c_str());
    };
    return rules;
}

int read_reply(int sk, std::string& reply, int wait_ms) {
    // A client for this one reply that reads nothing past it: the next
    // call finds the next reply on the socket.
    tcplib::SmtpClient::Rules rules = client_rules(wait_ms);
    // The client's buffer dies on return, so anything read past this reply would be lost to the
    // next call.
    rules.exact = true;
    tcplib::SmtpClient client(std::move(rules));
    // An attached socket stays the caller's: the client's destructor leaves it open.
    client.attach(sk);
    int code = client.reply();
    reply = client.text();
    return code;
}

void pipe_relay(int in, int out, int sk, int wait_ms) {
    char buf[kPiece];
    bool ended = false;
    while (!ended) {
        if (isdebug) say(out, "Select call setup\n");
        if (isdebug) say(out, "Select call\n");
        // A time-out gives 0, so neither branch runs and the loop polls again; wait_ms does not
        // end the relay.
        int bits = readable(sk, in, wait_ms);
        // The bits are turned into a count of ready descriptors: 3 prints as 2, and an error as
        // -1.
        if (isdebug) say(out, "Select call returned " + std::to_string(bits < 0 ? -1 : __builtin_popcount(bits)) + "\n");
        if (bits < 0) break;
        if (bits & 1) {
            if (isdebug) say(out, "Socket read\n");
            ssize_t n = read_some(sk, buf, sizeof buf);
            if (n <= 0) break;
            std::string_view got(buf, static_cast<size_t>(n));
            say(out, std::string(got.substr(0, got.find('\0'))));
        }
        if (bits & 2) {
            if (isdebug) say(out, "Stdin read\n");
            ssize_t n = read_some(in, buf, sizeof buf);
            if (n < 0) break;
            if (n == 0) {
                ended = true;
                continue;
            }
            std::string text = fix_crlf(std::string_view(buf, static_cast<size_t>(n)));
            // A piece that begins with a zero byte converts to nothing. Writing it would return 0,
            // which the test below takes for a failure.
            if (text.empty()) continue;
            if (tcplib::xsocket_write(sk, text.data(), text.size()) < 1) break;
        }
    }
    if (isdebug) say(out, "Socket closing\n");
}

std::string fix_email(const std::string& text) {
    std::string addr = text;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(" \r\n", pos);
        if (start == std::string::npos) break;
        size_t end = text.find_first_of(" \r\n", start);
        std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (word.find('@') != std::string::npos) {
            addr = word;
            break;
        }
        // After the last word end is npos, which is past any size, so the loop stops and addr
        // keeps the whole text.
        pos = end;
    }
    return addr.rfind("<", 0) == 0 ? addr : "<" + addr + ">";
}

std::string vformat(const char* fmt, va_list ap) {
    char buf[TEXT_MAX + 1];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return {};
    // vsnprintf returns the length the full text would have had, so it is capped: 9000 gives the
    // 7000 bytes that buf really holds.
    return std::string(buf, static_cast<size_t>(n) < TEXT_MAX ? static_cast<size_t>(n) : TEXT_MAX);
}

std::string name_log(const char* argv0, const char* fallback) {
    std::string path = argv0 == nullptr ? "" : argv0;
    if (path.empty()) return fallback;
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot counts only after the last slash: "/a.b/prog" becomes "/a.b/prog.log", and
    // "/a/prog.bin" becomes "/a/prog.log".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
    return path + ".log";
}

void log_append(const std::string& path, const std::string& text) {
    if (path.empty()) return;
    FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) return;
    std::fprintf(f, "%d, %s", static_cast<int>(getpid()), text.c_str());
    std::fclose(f);
}

void do_pipe() {
    tcp_startup();
    // A copy is taken because tcp_openx lower-cases its argument in place.
    std::string host = tcp_hostname();
    int sk = tcp_openx(host, 25);
    if (isdebug) std::printf("Open socket to (%s:25)\n", host.c_str());
    if (sk < 0) {
        std::printf("Could not connect to SMTP server %s\n", tcplib::tcperror().c_str());
        std::fflush(stdout);
        return;
    }
    if (isdebug) std::printf("Socket opened \n");
    // The relay writes straight to descriptor 1, so lines still held by stdio would otherwise
    // appear after the replies.
    std::fflush(stdout);
    pipe_relay(0, 1, sk);
    close(sk);
}

}  // namespace smtpc
