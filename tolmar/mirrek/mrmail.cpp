// mrmail - the alert mail, the greeting probe and their outbound connections
//
// The dialogue examines no reply: each awaited step waits for one reply and
// goes on whatever it says.  Body lines are dot-stuffed, so a start command
// such as "./run.sh" arrives whole.
#include "mrmail.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/libhooks.h"
#include "mailid/mailid.h"
#include "mrlog.h"

namespace mirrek {

namespace {

const char* const kHeloDomain = "mirrek.watchdog";

std::string hostname_or_localhost() {
    std::string h = lib_hostname();
    return h.empty() ? "localhost" : h;
}

bool wait_fd(int fd, short ev, int ms) {
    pollfd p{fd, ev, 0};
    int r;
    do r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

// One read of what has arrived, waiting at most ms for the first byte.
std::string read_some(int fd, int ms) {
    if (!wait_fd(fd, POLLIN, ms)) return "";
    char buf[1000];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void send_text(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        if (!wait_fd(fd, POLLOUT, STEP_SECONDS * 1000)) return;
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

std::string support_page() {
    std::string url = mailid_get(MID_SUPPORT_URL);
    return url.empty() ? "the installation's support pages" : url;
}

}  // namespace

int mr_connect(int port, int seconds) {
    std::string host = hostname_or_localhost();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // A host name that does not resolve falls back to this host's loopback name.
    if ((getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) &&
        (getaddrinfo("localhost", nullptr, &hints, &res) != 0 || !res))
        return -1;
    sockaddr_in to = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    freeaddrinfo(res);
    to.sin_port = htons(static_cast<uint16_t>(port));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        int err = errno;
        if (err != EINPROGRESS || !wait_fd(fd, POLLOUT, seconds * 1000)) {
            close(fd);
            return -1;
        }
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

std::string testport(int port) {
    std::string err = "ERR " + hostname_or_localhost() + ":" + std::to_string(port);
    int fd = mr_connect(port, 10);
    if (fd < 0) {
        printf("Couldn't open socket\n");
        return err;
    }
    std::string text;
    for (int i = 0; i < 10 && text.empty(); i++) text = read_some(fd, 1000);
    close(fd);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) < 32 || static_cast<unsigned char>(text.back()) > 127))
        text.pop_back();
    if (text.empty()) {
        fprintf(stderr, "tcp error: no greeting\n");
        return err;
    }
    return text;
}

std::string alert_text(const std::string& who, const std::string& when, const std::string& process, int last) {
    std::string host = hostname_or_localhost();
    std::string page = "Please see " + support_page() + " about servers that keep dying for details.";
    std::string lines[] = {
        "From: mirrek",
        "Subject: Process terminated",
        "Subject: Process failed",
        "To: " + who,
        "Date: " + when,
        "",
        process + " running on " + host + " terminated at time:" + when + ".",
    };
    std::string out;
    auto add = [&out](const std::string& l) {
        std::string clean = l;
        for (char& c : clean)
            if (c == '\r' || c == '\n') c = ' ';
        if (!clean.empty() && clean[0] == '.') out += '.';
        out += clean + "\r\n";
    };
    for (const std::string& l : lines) add(l);
    if (last) {
        add("It has already been restarted the maximum number");
        add("of times, and will not be restarted again.");
    } else {
        add("It will be restarted again.");
    }
    add(page);
    return out;
}

void mrmail(const std::string& who, const std::string& when, const std::string& process, int last) {
    log("** Mailing alert");
    int fd = mr_connect(25, STEP_SECONDS);
    if (fd < 0) {
        log("*** Error *** Couldn't open socket: %s:%d\n", hostname_or_localhost().c_str(), 25);
        return;
    }
    uint32_t start = lib_msecs();
    auto left = [start]() {
        long spent = static_cast<long>(lib_msecs() - start);
        long rest = ALERT_SECONDS * 1000L - spent;
        return static_cast<int>(rest < 0 ? 0 : (rest < STEP_SECONDS * 1000L ? rest : STEP_SECONDS * 1000L));
    };
    bool timed_out = false;
    auto await = [&](const std::string& line) {
        if (!line.empty()) send_text(fd, line + "\r\n");
        if (timed_out) return;
        if (read_some(fd, left()).empty()) timed_out = true;
    };
    await("");
    await(std::string("helo ") + kHeloDomain);
    await("mail from:<>");
    std::string rcpt = who;
    for (char& c : rcpt)
        if (c == '\r' || c == '\n') c = ' ';
    await("rcpt to:<" + rcpt + ">");
    await("data");
    send_text(fd, alert_text(who, when, process, last));
    await(".");
    await("quit");
    while (!timed_out && left() > 0 && !read_some(fd, left()).empty()) {
    }
    if (timed_out) log("*** Error *** no answer from %s:%d, alert given up", hostname_or_localhost().c_str(), 25);
    close(fd);
}

}  // namespace mirrek
