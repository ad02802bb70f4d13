// The small SMTP programs' client side: line-end conversion, case folding,
// connecting, whole replies, and the relay of the stub's "-bs" over a socket
// pair with a file as its input.
#include "common/tcplib/smtpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/tcplib/tcplib.h"
#include "sock_pair.h"

using namespace smtpc;

namespace {

// Checks the text helpers from tables and the socket functions against real descriptors. A
// SockPair plays the server for replies, formatted sends and the relay, while connecting uses a
// listener on the loopback address. Whatever the server is to say is written before the call under
// test, so these tests need no second thread. What the code sent is then drained from the far end
// and compared byte for byte.
struct CrlfCase { std::string in, want; };
// Only a CR directly followed by LF is one line end, so "\n\r" becomes two, and in "\r\r\n" the
// first CR stands alone. The last row needs its explicit length because of the zero byte inside
// it; the conversion stops there and gives "a".
const CrlfCase kCrlfCases[] = {
    {"a\nb", "a\r\nb"},     {"a\rb", "a\r\nb"},       {"a\r\nb", "a\r\nb"},
    {"a\n\r", "a\r\n\r\n"}, {"\r\r\n", "\r\n\r\n"},   {"", ""},
    {"\n\n", "\r\n\r\n"},   {"plain", "plain"},       {"x\r", "x\r\n"},
    {std::string("a\0\nb", 4), "a"},
};

TEST(Smtpc, FixCrlfMakesEveryLineEndCrLf) {
    for (const auto& c : kCrlfCases) EXPECT_EQ(fix_crlf(c.in), c.want) << c.in;
}

TEST(Smtpc, CaseFoldingTouchesAsciiLettersOnly) {
    // Byte 0xc4 must come through unchanged. The dot after it also ends the hex escape, which
    // would take in any hex digit that followed.
    char a[] = "MiXeD-1@Ex\xc4.ORG";
    EXPECT_STREQ(mystrlwr(a), "mixed-1@ex\xc4.org");
    char b[] = "MiXeD-1@ex.org";
    EXPECT_STREQ(mystrupr(b), "MIXED-1@EX.ORG");
}

struct EmailCase { const char* text; const char* want; };
// No @ is required here: a bare "alice" is put in brackets as it is, and empty text gives "<>".
const EmailCase kEmailCases[] = {
    {"alice@x.example", "<alice@x.example>"},
    {"Alice Doe <alice@x.example>", "<alice@x.example>"},
    {"<alice@x.example>", "<alice@x.example>"},
    {"alice", "<alice>"},
    {"", "<>"},
    {"@mail.test.example", "<@mail.test.example>"},
};

TEST(Smtpc, FixEmailFindsTheAddressWord) {
    for (const auto& c : kEmailCases) EXPECT_EQ(fix_email(c.text), c.want) << c.text;
}

struct LogCase { const char* argv0; const char* want; };
// Only a dot after the last slash starts an extension, so the one in "v1.2" stays. With an empty
// argv0 the default name is used.
const LogCase kLogCases[] = {
    {"/usr/local/varnok/rulvo", "/usr/local/varnok/rulvo.log"},
    {"./rulvo.exe", "./rulvo.log"},
    {"/opt/v1.2/tremak", "/opt/v1.2/tremak.log"},
    {"tremak", "tremak.log"},
    {"", "rulvo.log"},
};

TEST(Smtpc, NameLogPutsTheLogBesideTheProgram) {
    for (const auto& c : kLogCases) EXPECT_EQ(name_log(c.argv0, "rulvo.log"), c.want) << c.argv0;
}

struct ReplyCase { const char* sent; int code; const char* reply; };
const ReplyCase kReplyCases[] = {
    {"220 ready\r\n", 220, "220 ready\r\n"},
    {"220-first\r\n220-second\r\n220 last\r\n", 220, "220-first\r\n220-second\r\n220 last\r\n"},
    {"554\r\n", 554, "554\r\n"},
    {"250-only a continuation", 250, "250-only a continuation"},  // then silence
};

TEST(Smtpc, ReadReplyTakesAMultiLineReplyWhole) {
    // The last row has no line end and no final line, so read_reply waits out its 200 ms and still
    // returns the 250 it has seen.
    for (const auto& c : kReplyCases) {
        SockPair p;
        p.send(c.sent);
        std::string reply;
        EXPECT_EQ(read_reply(p.fd[0], reply, 200), c.code) << c.sent;
        EXPECT_EQ(reply, c.reply);
    }
    // When not a single byte arrives the result is -1, for silence and for a closed peer alike.
    SockPair quiet;
    std::string reply;
    EXPECT_EQ(read_reply(quiet.fd[0], reply, 100), -1);
    close(quiet.fd[1]);
    // Marks the end as closed, so that the destructor does not close a number that may by then
    // belong to another descriptor.
    quiet.fd[1] = -1;
    EXPECT_EQ(read_reply(quiet.fd[0], reply, 100), -1);
}

TEST(Smtpc, PrintfSendsOneWriteAndCutsAt7000) {
    SockPair p;
    // The 1000 bytes past TEXT_MAX are dropped, not sent in a second write.
    std::string big(8000, 'x');
    tcp_printf(p.fd[0], "HELO %s\r\n", "host");
    tcp_printf(p.fd[0], "%s", big.c_str());
    EXPECT_EQ(p.drain(), "HELO host\r\n" + std::string(TEXT_MAX, 'x'));
}

TEST(Smtpc, OpenxLowerCasesTheCallersNameAndConnects) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one, which getsockname then reads back.
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(ls, 4), 0);
    socklen_t len = sizeof sin;
    getsockname(ls, reinterpret_cast<sockaddr*>(&sin), &len);
    int port = ntohs(sin.sin_port);
    // The host names are variables because tcp_openx may rewrite the caller's string, as the
    // "LocalHost" case shows.
    std::string dotted = "127.0.0.1";
    int sk = tcp_openx(dotted, port);
    EXPECT_GE(sk, 0);
    if (sk >= 0) close(sk);
    std::string named = "LocalHost";
    sk = tcp_openx(named, port);
    EXPECT_EQ(named, "localhost");
    if (sk >= 0) close(sk);
    close(ls);
    // nothing listens there now: -1, and the error names the refusal
    EXPECT_EQ(tcp_openx(dotted, port), -1);
    EXPECT_EQ(tcplib::tcperror(), std::strerror(ECONNREFUSED));
}

// The relay's input as a file, so that each read gives a whole 999-byte piece.
int input_file(const std::string& text) {
    FILE* f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    // The bytes must leave the stdio buffer before the descriptor is used. The duplicate keeps the
    // unnamed file alive after fclose, and it shares the file offset, which the write left at the
    // end, hence the lseek.
    fflush(f);
    int fd = dup(fileno(f));
    fclose(f);
    lseek(fd, 0, SEEK_SET);
    return fd;
}

TEST(Smtpc, RelayConvertsEachPieceOnItsOwn) {
    SockPair p;
    // a CR that ends the first piece and the LF that begins the next make
    // two line ends
    std::string text = std::string(998, 'a') + "\r\nb\nc\r\n";
    // 998 letters and the CR make exactly 999 bytes, so the second piece begins with the LF.
    int in = input_file(text);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    p.send("220 greeting\r\n");
    pipe_relay(in, out[1], p.fd[0], 1000);
    close(in);
    // With the write end closed, the read below returns 0 instead of blocking should the relay
    // have passed nothing on.
    close(out[1]);
    EXPECT_EQ(p.drain(), std::string(998, 'a') + "\r\n\r\nb\r\nc\r\n");
    char buf[100];
    ssize_t n = read(out[0], buf, sizeof buf);
    close(out[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "220 greeting\r\n");
}

TEST(Smtpc, RelayEndsWhenTheServerCloses) {
    SockPair p;
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    p.send("221 bye\r\n");
    // Only the peer's sending side is shut. As in[1] stays open and the input never ends, the
    // relay's return has to come from the server's end of stream.
    shutdown(p.fd[1], SHUT_WR);
    pipe_relay(in[0], out[1], p.fd[0], 1000);  // input stays open
    for (int f : {in[0], in[1], out[1]}) close(f);
    char buf[100];
    ssize_t n = read(out[0], buf, sizeof buf);
    close(out[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "221 bye\r\n");
}

}  // namespace
