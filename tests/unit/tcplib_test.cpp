// The shared socket layer: the dotted-address test, the line reader over a
// socket pair, the cut of long writes and the listen/connect/wait round.
#include "common/tcplib/tcplib.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using namespace tcplib;

namespace {

struct IsipCase { const char* text; int want; };
const IsipCase kIsipCases[] = {
    {"10.1.2.3", 1},   {"[10.1.2.3]", 1}, {"10.1.2.3]", 1},   {"[10.1.2.3", 1},
    {"999.1.2.3", 1},  {"10.1.2", 0},     {"10..2.3", 0},     {".1.2.3", 0},
    {"10.1.2.3.", 0},  {"mail.example.org", 0}, {"10.1.2.3x", 0}, {"", 0},
    {"[]", 0},         {"1.2.3.4.5", 0},  {"10.1.2.3]]", 0},
};

TEST(Tcplib, IsipAcceptsDottedAddressesOnly) {
    for (const auto& c : kIsipCases) EXPECT_EQ(isip(c.text), c.want) << c.text;
}

struct Pair {
    int fd[2];
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        if (fd[0] >= 0) close(fd[0]);
        if (fd[1] >= 0) close(fd[1]);
    }
    void send(const std::string& s) { ASSERT_EQ(write(fd[1], s.data(), s.size()), (ssize_t)s.size()); }
    void hangup() {
        close(fd[1]);
        fd[1] = -1;
    }
};

TEST(Tcplib, ReadlnTakesLinesWhole) {
    Pair p;
    p.send("shutdown\r\nhelp\n\nabcdefgh\n");
    std::string line;
    const char* want[] = {"shutdown", "help", ""};
    for (const char* w : want) {
        ASSERT_EQ(tcp_readln(p.fd[0], line, 924), 1);
        EXPECT_EQ(line, w);
    }
    // a line longer than max comes in pieces, no byte lost
    ASSERT_EQ(tcp_readln(p.fd[0], line, 5), 1);
    EXPECT_EQ(line, "abcde");
    ASSERT_EQ(tcp_readln(p.fd[0], line, 5), 1);
    EXPECT_EQ(line, "fgh");
}

TEST(Tcplib, ReadlnGivesUpOnAHalfLine) {
    Pair p;
    p.send("password 12");
    p.hangup();
    std::string line;
    EXPECT_EQ(tcp_readln(p.fd[0], line, 924), 0);
}

TEST(Tcplib, ReadlnWaitsTenSecondsForSilence) {
    Pair p;
    p.send("half a li");
    std::string line;
    EXPECT_EQ(tcp_readln(p.fd[0], line, 924), 0);
}

TEST(Tcplib, PrintfCutsLongTexts) {
    Pair p;
    std::string big(6000, 'x');
    tcp_printf(p.fd[1], "%s", big.c_str());
    EXPECT_EQ(tcp_savesk(), p.fd[1]);
    tcp_printf_nolog(p.fd[1], "%s\n", "end");
    std::string got;
    char buf[8192];
    while (got.find('\n') == std::string::npos) {
        ssize_t n = read(p.fd[0], buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, n);
    }
    EXPECT_EQ(got, std::string(TCP_PRINTF_MAX, 'x') + "end\n");
}

// listen_any - a listening socket on a port the system picks, and that port
int listen_any(int& port) {
    int ls = tcp_listen(0);
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (ls >= 0 && getsockname(ls, reinterpret_cast<sockaddr*>(&sin), &len) == 0) port = ntohs(sin.sin_port);
    return ls;
}

TEST(Tcplib, ListenConnectAndWait) {
    int port = 0;
    int ls = listen_any(port);
    ASSERT_GE(ls, 0);
    int list[3] = {ls, -1, -1};
    int ready[3] = {1, 1, 1};
    EXPECT_EQ(tcp_waitlist(list, 3, ready, 10), 0);
    EXPECT_EQ(ready[0] + ready[1] + ready[2], 0);

    int c = tcp_openx("127.0.0.1", port);
    ASSERT_GE(c, 0);
    ASSERT_EQ(tcp_waitlist(list, 3, ready, 5000), 1);
    EXPECT_EQ(ready[0], 1);
    int s = tcp_accept(ls);
    ASSERT_GE(s, 0);
    EXPECT_EQ(tcp_setblock(s, 0), 0);
    std::string line;
    tcp_printf(c, "hash %d\r\n", 42);
    ASSERT_EQ(tcp_readln(s, line, 924), 1);
    EXPECT_EQ(line, "hash 42");
    close(s);
    close(c);
    close(ls);
    // nothing listens there any more
    EXPECT_EQ(tcp_openx("[127.0.0.1]", port), -1);
    EXPECT_FALSE(tcperror().empty());
}

// A restarted server listens again at once on the port whose connections of
// its last life are still in TIME_WAIT (the server closed them first).
TEST(Tcplib, ListensAgainWhileOldConnectionsLinger) {
    int port = 0;
    int ls = listen_any(port);
    ASSERT_GE(ls, 0);
    int c = tcp_openx("127.0.0.1", port);
    ASSERT_GE(c, 0);
    int s = tcp_accept(ls);
    ASSERT_GE(s, 0);
    close(s);  // the server's side goes first and lingers in TIME_WAIT
    char b;
    EXPECT_EQ(read(c, &b, 1), 0);
    close(c);
    close(ls);
    int again = tcp_listen(port);
    EXPECT_GE(again, 0) << "listen again on " << port << ": " << tcperror();
    if (again >= 0) close(again);
}

}  // namespace
