// Tests of cavrel: its options and settings reader, the challenge exchange
// and the request lines, over a socket pair against a scripted server.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/encrypt.h"
#include "capture_out.h"
#include "fake_peer.h"
#include "tolmar/cavrel/zintel.h"

using namespace cavrel;

namespace {

// Follows a request from the command line to the wire. Options and the config file fill a
// Settings, Challenge turns the server's greeting into a token, and the token hashed with the
// password goes into the request lines. The first tests need no connection; the exchange test runs
// challenge before run_request or run_testrcpt on the same socket, since the server's token must
// be known by then. Printed text is caught in a Capture and compared whole.
TEST(CavrelOptions, ReadWhileAnotherArgumentFollows) {
    struct {
        std::vector<const char*> argv;
        int cmd;
        int port;
        const char* host;
        const char* bind;
        const char* config;
        bool help;
    } cases[] = {
        {{"cavrel", "status"}, 1, 25, "", "", "", false},
        {{"cavrel", "-P", "2525", "-n", "10.0.0.1", "-o", "127.0.0.2", "-i", "x.conf", "status"}, 9, 2525,
         "10.0.0.1", "127.0.0.2", "x.conf", false},
        {{"cavrel", "-x", "-p", "26", "status"}, 4, 26, "", "", "", false},
        {{"cavrel", "-p", "26"}, 3, 26, "", "", "", false},
        {{"cavrel", "-p"}, 1, 25, "", "", "", false},
        {{"cavrel", "-h", "status"}, 2, 25, "", "", "", true},
        {{"cavrel", "-help"}, 1, 25, "", "", "", true},
    };
    for (const auto& c : cases) {
        Settings s;
        bool help = false;
        std::string line;
        for (auto* a : c.argv) line += std::string(a) + " ";
        // The result is the index at which the command starts, and it equals argc when the options
        // used everything up: cavrel -p 26 gives 3. A lone -p has no value to read, so the index
        // stays 1 and the port 25.
        EXPECT_EQ(parse_options(static_cast<int>(c.argv.size()), c.argv.data(), s, help), c.cmd) << line;
        EXPECT_EQ(s.port, c.port) << line;
        EXPECT_EQ(s.host, c.host) << line;
        EXPECT_EQ(s.bind, c.bind) << line;
        EXPECT_EQ(s.config, c.config) << line;
        EXPECT_EQ(help, c.help) << line;
    }
}

TEST(CavrelSettings, ItsOwnReaderOfThreeKeys) {
    char tmpl[] = "/tmp/cavrel_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, conf = dir + "/c.conf";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // getsettings opens it. Tabs, runs of blanks and CR LF are mixed on purpose, and smtp_portx
    // must not be taken for smtp_port.
    std::ofstream(conf) << "smtp_port 2525\r\n"
                           "work_path\t /var/work/\n"
                           "cavrel_host first.example\n"
                           "cavrel_host   second.example\r\n"
                           "smtp_portx 99\n"
                           "include other.conf\n"
                           "domain x\nsmtp_port 2626\n";
    struct {
        bool port_given, host_given;
        int port;
        const char* host;
    } cases[] = {
        {false, false, 2626, "second.example"},  // later lines win, line ends removed
        {true, true, 40, "given.example"},       // options win over the file
    };
    // Each case starts from a fresh Settings, so nothing read for the first can answer for the
    // second.
    for (const auto& c : cases) {
        Settings s;
        s.config = conf;
        s.config_given = true;
        if (c.port_given) {
            s.port = 40;
            s.port_given = true;
        }
        if (c.host_given) {
            s.host = "given.example";
            s.host_given = true;
        }
        Capture out;
        EXPECT_TRUE(getsettings(s, out.f));
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.passdir, "/var/work/");
        // Lines with other keys, include among them, are passed over without a message.
        EXPECT_EQ(out.text(), "");
    }
    Settings missing;
    missing.config = dir + "/none.conf";
    missing.config_given = true;
    Capture out;
    EXPECT_FALSE(getsettings(missing, out.f));
    EXPECT_EQ(out.text(), "Cannot open config file " + dir + "/none.conf: No such file or directory\n");
    // After a failed open the port keeps its default, and passdir falls back to the directory of
    // the config file that was named.
    EXPECT_EQ(missing.port, 25);
    EXPECT_EQ(missing.passdir, dir + "/");
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(CavrelChallenge, Transcripts) {
    struct {
        std::vector<const char*> reads;
        Challenge::Step step;
        long token;
        int xtrauth_sent;
    } cases[] = {
        {{"220 mail TOLMAR ESMTP\r\n", "token 1234\r\n"}, Challenge::Step::token, 1234, 1},
        {{"220-first\r\n220 second\r\ntok", "en 55\r\n"}, Challenge::Step::token, 55, 1},
        {{"token 9\r\n"}, Challenge::Step::token, 9, 0},
        {{"220 x\r\n", "500 unknown command\r\n"}, Challenge::Step::refused, 0, 1},
        {{"554 go away\r\n"}, Challenge::Step::refused, 0, 0},
        {{"220 x\r\n", "+OK\r\n"}, Challenge::Step::more, 0, 1},
    };
    for (const auto& c : cases) {
        Challenge ch;
        Challenge::Step st = Challenge::Step::more;
        // Sums the requests over all reads, so asking twice would show: the greeting of two lines,
        // 220-first and 220 second, still yields one xtrauth.
        int asked = 0;
        // Each string stands for one read from the socket. A line may be split between reads, so
        // tok and en 55 have to be joined inside ch before the token 55 can be seen.
        for (const char* r : c.reads) {
            bool ask = false;
            st = ch.feed(r, ask);
            asked += ask;
        }
        EXPECT_EQ(st, c.step) << c.reads[0];
        EXPECT_EQ(ch.token(), c.token) << c.reads[0];
        EXPECT_EQ(asked, c.xtrauth_sent) << c.reads[0];
    }
}

// A server that greets, gives token 77 and answers what it is sent.
FakePeer::Answer tolmar_like() {
    return [](const std::string& l, bool& close) -> std::string {
        if (l == "xtrauth") return "token 77\r\n";
        // Both spellings are needed: run_request ends with quit, run_testrcpt with QUIT.
        if (l == "quit" || l == "QUIT") {
            close = true;
            return "221 bye\r\n";
        }
        // Drops the eight characters of the prefix, so the reply echoes the hash and command and
        // the test can see them in the output.
        if (l.rfind("xzintel ", 0) == 0) return "+OK " + l.substr(8) + "\r\n";
        return "250 ok\r\n";
    };
}

TEST(CavrelExchange, RequestsAndTheRecipientCheck) {
    // The hash depends on the token, so 77 here must stay equal to the one tolmar_like hands out.
    const int h = lib_hash("pw", 77);
    {
        FakePeer peer("220 mail TOLMAR ESMTP\r\n", tolmar_like());
        long token = -1;
        Capture out;
        ASSERT_EQ(challenge(peer.client(), token, out.f), 1);
        EXPECT_EQ(token, 77);
        EXPECT_EQ(run_request(peer.client(), {"status"}, h, out.f), 0);
        EXPECT_EQ(out.text(), "sending (xzintel " + std::to_string(h) + " status)\n+OK " + std::to_string(h) +
                                  " status\r\n221 bye\r\n");
        std::vector<std::string> sent = {"xtrauth", "xzintel " + std::to_string(h) + " status", "quit"};
        EXPECT_EQ(peer.lines(), sent);
    }
    {
        FakePeer peer("220 mail TOLMAR ESMTP\r\n", tolmar_like());
        long token = -1;
        Capture out;
        ASSERT_EQ(challenge(peer.client(), token, out.f), 1);
        EXPECT_EQ(run_testrcpt(peer.client(), "user@local", h, out.f), 0);
        // The address is offered as a recipient in an ordinary mail dialogue with an empty sender,
        // and currentrcpts is asked while that dialogue is open. No DATA is sent, so no message
        // results.
        std::vector<std::string> sent = {"xtrauth", "HELO localhost", "MAIL FROM:<>", "RCPT TO:<user@local>",
                                         "xzintel " + std::to_string(h) + " currentrcpts", "QUIT"};
        EXPECT_EQ(peer.lines(), sent);
        // The 250 replies to the mail commands are not printed, just the answer to currentrcpts
        // and the farewell.
        EXPECT_EQ(out.text(), "+OK " + std::to_string(h) + " currentrcpts\r\n221 bye\r\n");
    }
    {
        FakePeer peer("", [](const std::string&, bool& close) {
            close = true;
            return std::string();
        });
        long token = -1;
        Capture out;
        // Shutting the sending side gives the other end of the pair an end of file, so the
        // exchange finishes with no token line.
        shutdown(peer.client(), SHUT_WR);
        EXPECT_EQ(challenge(peer.client(), token, out.f), 1);
        // token went in as -1, so 0 shows that challenge set it even though it still answers 1.
        EXPECT_EQ(token, 0);  // the connection ended first
    }
    // smtp passes its remaining words on bare, while config gets xzintel and the hash in front.
    EXPECT_EQ(request_line({"smtp", "NOOP", "x"}, 5), "NOOP x");
    EXPECT_EQ(request_line({"config", "smtp_port"}, 5), "xzintel 5 config smtp_port");
    // An argument of 3000 letters is cut so that the whole line is two characters below the limit.
    EXPECT_EQ(request_line({"add", std::string(3000, 'a')}, 5).size(), REQUEST_MAX - 2);
}

}  // namespace
