// smtpclient - the blocking SMTP client (see smtpclient.h)
//
// A reply ends with a line whose fourth character is not "-" (or that is
// shorter than four characters).  A reply cut short by the end of the
// connection or the wait is kept in text() for callers that judge what came.
#include "common/tcplib/smtpclient.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tcplib {

std::string dot_stuff(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    if (!text.empty() && text.front() == '.') out.push_back('.');
    out.append(text);
    return out;
}

int SmtpClient::open(const std::string& name, int port, int connect_ms) {
    close();
    sockaddr_in to;
    if (tcp_address(name, port, to) != 0) return -1;
    return open_addr(to, connect_ms);
}

int SmtpClient::open_addr(const sockaddr_in& to, int connect_ms, const sockaddr_in* bind_to, bool* unbound,
                          bool* no_socket) {
    close();
    int fd = tcp_connect(to, bind_to, connect_ms, unbound, nullptr, no_socket);
    if (fd < 0) return -1;
    attach(fd);
    owned_ = true;
    return fd;
}

void SmtpClient::attach(int fd) {
    close();
    fd_ = fd;
    owned_ = false;
    in_ = SockReader(fd, rules_.exact, rules_.stop_on_signal);
}

void SmtpClient::close() {
    if (fd_ >= 0 && owned_) ::close(fd_);
    fd_ = -1;
    owned_ = false;
    in_.attach(-1);
}

bool SmtpClient::continues(const std::string& raw) const {
    if (raw.size() < 4 || raw[3] != '-') return false;
    if (!rules_.digits) return true;
    for (int i = 0; i < 3; i++) {
        if (!std::isdigit(static_cast<unsigned char>(raw[i]))) return false;
    }
    return true;
}

int SmtpClient::reply() {
    text_.clear();
    last_.clear();
    if (fd_ < 0) {
        got_ = SockReader::Got::closed;
        return -1;
    }
    std::string raw;
    for (;;) {
        got_ = in_.line(raw, rules_.line_max, rules_.wait_ms, rules_.wait);
        if (got_ != SockReader::Got::data) {
            text_ += in_.take_pending();
            return rules_.partial && !text_.empty() ? std::atoi(text_.c_str()) : -1;
        }
        text_ += raw;
        last_ = raw;
        if (!last_.empty() && last_.back() == '\n') {
            last_.pop_back();
            if (!last_.empty() && last_.back() == '\r') last_.pop_back();
        }
        if (rules_.line) rules_.line(last_);
        if (!continues(last_)) break;
        if (rules_.reply_max != 0 && text_.size() >= rules_.reply_max) break;
    }
    return std::atoi(text_.c_str());
}

bool SmtpClient::send(std::string_view bytes, bool hook) {
    if (hook && rules_.sent) rules_.sent(std::string(bytes));
    if (fd_ < 0) return false;
    return send_all(fd_, bytes, rules_.send_wait_ms);
}

int SmtpClient::command(std::string_view text) {
    // A failed write is not judged here: a server that refuses and closes
    // has often said why, and the reply tells more than the write.
    std::string out = std::string(text) + "\r\n";
    if (rules_.command_max != 0 && out.size() > rules_.command_max) out.resize(rules_.command_max);
    send(out, true);
    return reply();
}

std::string SmtpClient::some(size_t max, int wait_ms) {
    std::string out;
    if (fd_ < 0) return out;
    got_ = in_.some(out, max, wait_ms);
    return out;
}

}  // namespace tcplib
