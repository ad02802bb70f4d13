// mrmail - the alert mail, the greeting probe and their outbound connections
//
// The dialogue examines no reply: each awaited step waits for one read of
// the reply and goes on whatever it says.  Body lines are dot-stuffed, so a
// start command such as "./run.sh" arrives whole.  Connecting, writing and
// reading go through the shared client (common/tcplib).
#include "mrmail.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/libhooks.h"
#include "common/tcplib/smtpclient.h"
#include "common/tcplib/tcplib.h"
#include "mailid/mailid.h"
#include "mrlog.h"

namespace mirrek {

namespace {

const char* const kHeloDomain = "mirrek.watchdog";

std::string hostname_or_localhost() {
    std::string h = lib_hostname();
    return h.empty() ? "localhost" : h;
}

// read_some - one read of what has arrived (at most 1000 bytes), waiting at
// most ms for the first byte; "" at the end, after an error or the wait
std::string read_some(int fd, int ms) {
    std::string got;
    tcplib::SockReader(fd).some(got, 1000, ms);
    return got;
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
    return tcplib::tcp_connect(to, nullptr, seconds * 1000);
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
        out += tcplib::dot_stuff(clean) + "\r\n";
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
    // Each awaited step takes one read of the reply, whatever it says; a
    // write waits at most a step's time for room.
    tcplib::SmtpClient::Rules rules;
    rules.send_wait_ms = STEP_SECONDS * 1000;
    tcplib::SmtpClient client(std::move(rules));
    client.attach(fd);
    bool timed_out = false;
    auto await = [&](const std::string& line) {
        if (!line.empty()) client.line(line);
        if (timed_out) return;
        if (client.some(1000, left()).empty()) timed_out = true;
    };
    await("");
    await(std::string("helo ") + kHeloDomain);
    await("mail from:<>");
    std::string rcpt = who;
    for (char& c : rcpt)
        if (c == '\r' || c == '\n') c = ' ';
    await("rcpt to:<" + rcpt + ">");
    await("data");
    client.send(alert_text(who, when, process, last));
    await(".");
    await("quit");
    while (!timed_out && left() > 0 && !client.some(1000, left()).empty()) {
    }
    if (timed_out) log("*** Error *** no answer from %s:%d, alert given up", hostname_or_localhost().c_str(), 25);
    close(fd);
}

}  // namespace mirrek
