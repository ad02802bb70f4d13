// Tests of pondet's command line, its greeting check and the manager
// exchange, driven over a socket pair against a scripted server.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/encrypt.h"
#include "fake_peer.h"
#include "capture_out.h"
#include "keskel/pondet/pondet.h"

using namespace pondet;

namespace {


// One command line with the result expected from parse_args. The field word is the command in
// lower case, and nrest counts the arguments left after it.
struct ArgCase {
    std::vector<const char*> argv;
    const char* config;
    const char* port;
    Cmd cmd;
    const char* word;
    size_t nrest;
};

TEST(PondetArgs, CommandLineCases) {
    // The rows fix the matching rules. Options count only before the command word, so "status -i
    // x" keeps the default config and passes two arguments on. A lone "-i" without a value becomes
    // the command word itself. "statsx" still selects stats, while "statistic", one letter short
    // of statistics, goes to the manager like other unknown words.
    const ArgCase cases[] = {
        {{"pondet"}, "/etc/varnok.conf", "", Cmd::none, "", 0},
        {{"pondet", "STATS"}, "/etc/varnok.conf", "", Cmd::stats, "stats", 0},
        {{"pondet", "statsx", "keskelDec15"}, "/etc/varnok.conf", "", Cmd::stats, "statsx", 1},
        {{"pondet", "statistics", "-d5", "day"}, "/etc/varnok.conf", "", Cmd::statistics, "statistics", 2},
        {{"pondet", "statistic"}, "/etc/varnok.conf", "", Cmd::manager, "statistic", 0},
        {{"pondet", "stat"}, "/etc/varnok.conf", "", Cmd::manager, "stat", 0},
        {{"pondet", "bull"}, "/etc/varnok.conf", "", Cmd::bulletin, "bull", 0},
        {{"pondet", "Password", "x"}, "/etc/varnok.conf", "", Cmd::pass, "password", 1},
        {{"pondet", "?"}, "/etc/varnok.conf", "", Cmd::help, "?", 0},
        {{"pondet", "helpme"}, "/etc/varnok.conf", "", Cmd::help, "helpme", 0},
        {{"pondet", "xuser"}, "/etc/varnok.conf", "", Cmd::manager, "xuser", 0},
        {{"pondet", "-i", "other", "status"}, "other.conf", "", Cmd::manager, "status", 0},
        {{"pondet", "-i", "./other", "shutdown", "10"}, "./other", "", Cmd::manager, "shutdown", 1},
        {{"pondet", "-i", "t.conf", "-port", "2110", "list_current"}, "t.conf", "2110", Cmd::manager,
         "list_current", 0},
        {{"pondet", "-port", "2110", "status"}, "/etc/varnok.conf", "2110", Cmd::manager, "status", 0},
        {{"pondet", "status", "-i", "x"}, "/etc/varnok.conf", "", Cmd::manager, "status", 2},
        {{"pondet", "-i"}, "/etc/varnok.conf", "", Cmd::manager, "-i", 0},
    };
    for (const auto& c : cases) {
        Args a = parse_args(static_cast<int>(c.argv.size()), c.argv.data(), "/etc/varnok.conf");
        // The joined command line labels a failure, since the loop runs many cases through the
        // same expectations.
        std::string line;
        for (auto* s : c.argv) line += std::string(s) + " ";
        EXPECT_EQ(a.config, c.config) << line;
        EXPECT_EQ(a.port, c.port) << line;
        EXPECT_EQ(a.cmd, c.cmd) << line;
        EXPECT_EQ(a.word, c.word) << line;
        EXPECT_EQ(a.rest.size(), c.nrest) << line;
    }
}

TEST(PondetGreeting, AcceptsThePopServerOnly) {
    const std::string welcome = "KESKEL Version number supressed.";
    // A greeting cut off after "supres" still passes, but one that ends at "number" is too short
    // to tell. The "220 a VARNOK server" row passes through the third argument, whose case does
    // not matter.
    struct {
        const char* greeting;
        bool ok;
    } cases[] = {
        {"+OK KESKEL Version number supressed.\r\n", true},
        {"+OK KESKEL Version number supres <1.2@x>\r\n", true},
        {"+OK KESKEL Version number\r\n", false},
        {"220 mail.test TOLMAR ESMTP Mail Server\r\n", false},
        {"220 a VARNOK server\r\n", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(greeting_ok(c.greeting, welcome, "Varnok"), c.ok) << c.greeting;

    // The peer's answer function returns nothing because this check needs just the greeting, which
    // the peer sends first.
    FakePeer smtp("220 mail.test TOLMAR ESMTP Mail Server\r\n", [](const std::string&, bool&) { return ""; });
    Capture out;
    EXPECT_FALSE(check_response(smtp.client(), out.f));
    // The reply code 220 is dropped and the rest of the greeting is shown in lower case.
    EXPECT_NE(out.text().find("Pondet received the response: mail.test tolmar esmtp mail server\n"),
              std::string::npos)
        << out.text();
    EXPECT_NE(out.text().find("You have tried to connect pondet to a non-Varnok server."), std::string::npos);
}

TEST(PondetExchange, TokenReads) {
    // Text ahead of the token line goes to shown, so the caller can still print it. A "token "
    // without digits is treated as plain text and leaves the token at 0.
    struct {
        const char* read;
        bool found;
        long token;
        const char* shown;
    } cases[] = {
        {"token 1234\r\n", true, 1234, ""},
        {"+OK hello\r\ntoken 77\r\n", true, 77, "+OK hello\r\n"},
        {"+OK nothing here\r\n", false, 0, "+OK nothing here\r\n"},
        {"token ", false, 0, "token "},
    };
    for (const auto& c : cases) {
        std::string shown;
        long token = 0;
        EXPECT_EQ(token_scan(c.read, shown, token), c.found) << c.read;
        EXPECT_EQ(token, c.token) << c.read;
        EXPECT_EQ(shown, c.shown) << c.read;
    }
    // An argument longer than the work buffer is cut so that the whole line is exactly WORK_BUF
    // long. The line end has to survive the cut, or the server would go on waiting for the rest of
    // the line.
    std::string long_arg(2000, 'a');
    std::string line = request_line("42", Request{"add_user", {long_arg}});
    EXPECT_EQ(line.size(), WORK_BUF);
    EXPECT_EQ(line.substr(0, 24), "keskelxtra 42 add_user a");
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
}

// A server that answers XTRAUTH with its text, the request with "+OK done"
// and quit by closing (the end of the connection, after a half close).
FakePeer::Answer keskel_like(std::string token_reply) {
    // The reply is captured by value because the peer calls this function after keskel_like has
    // returned.
    return [token_reply](const std::string& l, bool& close) -> std::string {
        if (l == "xtrauth") return token_reply;
        if (l.rfind("keskelxtra ", 0) == 0) return "+OK done\r\n";
        if (l == "quit") {
            close = true;
            return "+OK bye\r\n";
        }
        return "-ERR what\r\n";
    };
}

TEST(PondetExchange, ChallengeTranscripts) {
    const std::string pw = "s3cret";
    // The request carries lib_hash of the password and the token, so each row's hash depends on
    // its own token, 1234 or 77. When no token comes, the run stops with status 1 after "xtrauth",
    // unless plain is set. Then the password itself goes in the hash's place and the status is 0,
    // although the error line is still printed.
    struct {
        const char* token_reply;
        bool plain;
        int status;
        std::vector<std::string> sent;
        const char* printed;
    } cases[] = {
        {"token 1234\r\n", false, 0,
         {"xtrauth", "keskelxtra " + std::to_string(lib_hash(pw, 1234)) + " status", "quit"},
         "+OK done\r\n+OK bye\r\n"},
        {"+OK first\r\ntoken 77\r\n", false, 0,
         {"xtrauth", "keskelxtra " + std::to_string(lib_hash(pw, 77)) + " status", "quit"},
         "+OK first\r\n+OK done\r\n+OK bye\r\n"},
        {FakePeer::kHalfClose, false, 1, {"xtrauth"}, "Error: No valid token returned\n"},
        {FakePeer::kHalfClose, true, 0, {"xtrauth", "keskelxtra s3cret status", "quit"},
         "Error: No valid token returned\n"},
    };
    for (const auto& c : cases) {
        FakePeer peer("", keskel_like(c.token_reply));
        Capture out;
        EXPECT_EQ(manager_talk(peer.client(), Request{"status", {}}, pw, c.plain, out.f), c.status) << c.token_reply;
        EXPECT_EQ(out.text(), c.printed) << c.token_reply;
        EXPECT_EQ(peer.lines(), c.sent) << c.token_reply;
    }
}

TEST(PondetExchange, ShutdownSendsNoQuitAndWaitsForTheClose) {
    // Whatever follows "xtrauth" gets the shutdown reply and ends the connection, so the client
    // has to finish on the close alone.
    FakePeer peer("", [](const std::string& l, bool& close) -> std::string {
        if (l == "xtrauth") return "token 5\r\n";
        close = true;
        return "+OK shutting down\r\n";
    });
    Capture out;
    EXPECT_EQ(manager_talk(peer.client(), Request{"shutdown", {"10"}}, "pw", false, out.f), 0);
    EXPECT_EQ(out.text(), "+OK shutting down\r\n");
    // The comparison covers the full list of lines, so a "quit" after the shutdown request would
    // fail it.
    std::vector<std::string> sent = {"xtrauth", "keskelxtra " + std::to_string(lib_hash("pw", 5)) + " shutdown 10"};
    EXPECT_EQ(peer.lines(), sent);
}

TEST(PondetExchange, ErrorInUnlimitedModeEndsWithQuit) {
    FakePeer peer("", [](const std::string& l, bool& close) -> std::string {
        if (l == "xtrauth") return "token 9\r\n";
        if (l == "quit") {
            close = true;
            return "+OK bye\r\n";
        }
        return "-ERR no such user\r\n";
    });
    Capture out;
    // The status is 0 although the server answered -ERR: it tells whether the exchange ran, not
    // whether the server carried out the request.
    EXPECT_EQ(manager_talk(peer.client(), Request{"drop", {"nobody"}}, "pw", false, out.f), 0);
    // The first 19 characters are exactly the error line with its line end; what is printed after
    // it is left open here.
    EXPECT_EQ(out.text().substr(0, 19), "-ERR no such user\r\n");
    EXPECT_EQ(peer.lines().back(), "quit");
}

}  // namespace
