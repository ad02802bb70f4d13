// AUTH verb tests: PLAIN and LOGIN through the real session module over
// socket pairs, tested against a domain's own password file with crypt(3)
// forms, and the relay an authenticated session gets.
#include <crypt.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "common/libhooks.h"
#include "tests/unit/tolmar_session_fixture.h"
#include "tolmar/util/authplain.h"
#include "tolmar/session/cmd_auth.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_user.h"
#include "tolmar/lookups/lookup.h"

using namespace tolmar;
using namespace std::string_literals;

namespace {

std::string b64(const std::string& s) {
    std::string out;
    encode_base64(s, out);
    return out;
}

std::string plain(const std::string& user, const std::string& pass) {
    std::string out;
    auth_plain_encode(user, pass, out);
    return out;
}

// Failed tests answered at once, connections never closed, addresses never
// barred: the settings of the tests that are about something else.
const char* const kNoGuard = "auth_fail_delay 0\nauth_fail_close 0\nauth_fail_limit 0\n";

class CmdAuthTest : public tolmar_test::SessionTest {
protected:
    void setup(const std::string& extra = "", const char* guard = kNoGuard) {
        std::string pw = dir + "own.pw";
        struct crypt_data cd {};
        std::string hash = crypt_r("s3cret word", "$6$saltsalt$", &cd);
        std::ofstream(pw) << "bob:" << hash << ":5:5:Bob:/home/bob:/bin/sh\n"
                          << "nopw::6:6:No:/home/nopw:/bin/sh\n"
                          << "locked:*:7:7:L:/home/l:/bin/sh\n";
        chmod(pw.c_str(), 0600);
        configure("host_domain mail.test.example\nsysadmin postmaster@mail.test.example\nlog_level debug\n"
                  "log_data true\nauth_allow relay\nvdomain_passwd own.example " + pw + "\n"
                  "vdomain own .own own.example\n" + guard + extra,
                  1);
        lookup_xinit();
        attach("127.0.0.1");
    }
    std::string auth_state() { return std::to_string(chans[c]->authstate); }
    // greeted - a new session from ip after EHLO
    void greeted(const char* ip) {
        attach(ip);
        say("EHLO client.example");
    }
    // tick - move the clock on by ms and run the scheduler's tick; what the
    // current session was sent
    std::string tick(long ms) {
        lib_clock_advance_ms(ms);
        cmd_event(0, nullptr, EV_TICK);
        return replies();
    }
    // resume - the lines a paused session had waiting, now handled
    std::string resume() {
        while (tcp_state(c) == T_NEXTCMD) tcp_nextcmd(c);
        return replies();
    }
    int count_in_log(const std::string& text) {
        std::string log = main_log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
};

const std::string k535 = "535 Authentication failed\r\n";
const std::string k454 = "454 Temporary authentication failure, try again later\r\n";

TEST_F(CmdAuthTest, RefusalsInOrder) {
    setup();
    EXPECT_EQ(say("AUTH PLAIN " + plain("bob@own.example", "s3cret word")),
              "503 Command AUTH not permitted before HELO/EHLO\r\n");
    say("EHLO client.example");
    struct Case { const char* line; const char* reply; };
    const Case cases[] = {
        {"AUTH CRAM-MD5", "503 Command AUTH rejected: That AUTH method is not available here\r\n"},
        {"AUTH", "503 Command AUTH rejected: That AUTH method is not available here\r\n"},
        {"AUTH PLAIN", "503 Command AUTH rejected: must provide an authentication string\r\n"},
        {"AUTH plain AH*=", "503 Command AUTH rejected: must provide a valid authentication string\r\n"},
    };
    for (const auto& tc : cases) EXPECT_EQ(say(tc.line), tc.reply) << tc.line;
    EXPECT_EQ(say("AUTH LOGIN"), "334 VXNlcm5hbWU6\r\n");
    // The dispatcher resets a dialogue for any line with a blank, so only a
    // direct call meets the dialogue still running.
    cmd_auth(c, "login", "");
    EXPECT_EQ(replies(), "503 Command AUTH rejected: you are already partway thorugh the AUTH process\r\n");
    EXPECT_EQ(auth_state(), "2");
    EXPECT_EQ(say("MAIL FROM:<a@remote.example>").substr(0, 3), "250");
    EXPECT_EQ(auth_state(), "0");
    EXPECT_EQ(say("AUTH PLAIN " + plain("bob@own.example", "s3cret word")),
              "503 Command AUTH rejected: not permitted after MAIL FROM\r\n");
    std::string log = main_log();
    for (const char* l : {"Premature AUTH", "Unsupported AUTH type", "Zero length auth string",
                          "Invalid auth string", "Duplicate AUTH command (out of order)", "Late AUTH"})
        EXPECT_NE(log.find(l), std::string::npos) << l;
}

TEST_F(CmdAuthTest, PlainAgainstThePasswordFile) {
    setup();
    say("EHLO client.example");
    struct Case { std::string user, pass; const char* reply; };
    const Case cases[] = {
        {"bob@own.example", "wrong", "535 Authentication failed\r\n"},
        {"ghost@own.example", "s3cret word", "535 Authentication failed\r\n"},
        {"nopw@own.example", "", "535 Authentication failed\r\n"},
        {"locked@own.example", "*", "535 Authentication failed\r\n"},
        {"bob@own.example", "S3cret word", "535 Authentication failed\r\n"},
        {"bob@OWN.example", "s3cret word", "235 Authentication succeeded\r\n"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(say("AUTH PLAIN " + plain(tc.user, tc.pass)), tc.reply) << tc.user << " " << tc.pass;
    }
    EXPECT_EQ(say("AUTH PLAIN " + plain("bob@own.example", "s3cret word")),
              "503 Command AUTH rejected: you are already authenticated\r\n");
    // Relay for the authenticated session.
    say("MAIL FROM:<bob@own.example>");
    EXPECT_EQ(say("RCPT TO:<someone@remote.example>"), "250 Command RCPT OK (authenticated channel)\r\n");
    EXPECT_EQ(main_log().find("s3cret"), std::string::npos);
}

TEST_F(CmdAuthTest, LoginDialogue) {
    setup();
    say("EHLO client.example");
    // A user line that is not base64 ends the dialogue; AUTH LOGIN starts over.
    EXPECT_EQ(say("AUTH LOGIN"), "334 VXNlcm5hbWU6\r\n");
    EXPECT_EQ(say("not*base64"), "501 AUTH LOGIN protocol error: Could not decode username response\r\n");
    EXPECT_EQ(auth_state(), "0");
    EXPECT_EQ(say("AUTH LOGIN"), "334 VXNlcm5hbWU6\r\n");
    EXPECT_EQ(say(b64("bob@own.example")), "334 UGFzc3dvcmQ6\r\n");
    EXPECT_EQ(say("%%%%"), "501 AUTH LOGIN protocol error: Could not decode password response\r\n");
    EXPECT_EQ(chans[c]->authname, "");
    // "AUTH LOGIN" (with a blank) during the dialogue resets it and is a fresh AUTH.
    EXPECT_EQ(say("AUTH LOGIN"), "334 VXNlcm5hbWU6\r\n");
    EXPECT_EQ(say(b64("bob@own.example")), "334 UGFzc3dvcmQ6\r\n");
    EXPECT_EQ(say("AUTH LOGIN"), "334 VXNlcm5hbWU6\r\n");
    EXPECT_EQ(chans[c]->authname, "");
    EXPECT_EQ(say(b64("bob@own.example")), "334 UGFzc3dvcmQ6\r\n");
    EXPECT_EQ(say(b64("wrong")), "535 Authentication failed\r\n");
    EXPECT_EQ(say("AUTH LOGIN " + b64("bob.own")), "334 UGFzc3dvcmQ6\r\n");  // the name given at once; domain by suffix
    EXPECT_EQ(say(b64("s3cret word")), "235 Authentication succeeded\r\n");
    EXPECT_EQ(auth_state(), "1");
    std::string log = main_log();
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find(b64("s3cret word")), std::string::npos);
    EXPECT_NE(log.find("based on their suffix"), std::string::npos);
}

TEST_F(CmdAuthTest, CheckAnswersGiveTheReplies) {
    setup();
    say("EHLO client.example");
    struct Case { const char* answer; const char* reply; int state; };
    const Case cases[] = {
        {"-ERR bob password wrong", "535 Authentication failed\r\n", 0},
        {"-DEAD XXX AUTHENT PROCESS TIMEOUT", "454 Temporary authentication failure, try again later\r\n", 0},
        {"garbage", "454 Temporary authentication failure, try again later\r\n", 0},
        {"+OK bob config 0", "235 Authentication succeeded\r\n", 1},
    };
    for (const auto& tc : cases) {
        std::string a = tc.answer;
        cmd_check_done(c, a);
        EXPECT_EQ(replies(), tc.reply) << tc.answer;
        EXPECT_EQ(chans[c]->authstate, tc.state) << tc.answer;
    }
}

TEST_F(CmdAuthTest, FailuresAreAnsweredLaterEachTimeThenTheConnectionCloses) {
    lib_clock_fake(true, 5000000);
    setup("", "auth_fail_delay 1000\nauth_fail_close 3\nauth_fail_limit 0\n");
    int other_peer = peer, other = c;
    greeted("127.0.0.1");
    // Each failure: how long its 535 is held, and whether the connection is
    // then closed behind it.
    struct Step { std::string line; long hold_ms; bool closes; };
    const Step steps[] = {
        {"AUTH PLAIN " + plain("bob@own.example", "guess-1"), 1000, false},
        {"AUTH PLAIN " + plain("ghost@own.example", "guess-2"), 2000, false},
        {"AUTH PLAIN " + plain("bob@own.example", "guess-3"), 4000, true},
    };
    for (const auto& st : steps) {
        // A command sent behind the AUTH waits with it.
        EXPECT_EQ(feed(st.line + "\r\nNOOP\r\n"), "") << st.line;
        EXPECT_EQ(tcp_state(c), T_PAUSED);
        // Meanwhile every other session is served.
        EXPECT_EQ(say(other, other_peer, "NOOP"), "250 Command NOOP OK\r\n");
        EXPECT_EQ(tick(st.hold_ms - 1), "") << st.line;
        EXPECT_EQ(tick(1), k535) << st.line;
        if (st.closes) {
            EXPECT_EQ(tcp_state(c), T_CLOSING);
            break;
        }
        EXPECT_EQ(resume(), "250 Command NOOP OK\r\n");
    }
    EXPECT_NE(main_log().find("Closing the connection from 127.0.0.1 after 3 failed AUTH attempts"),
              std::string::npos);
    // A new connection starts with the short hold again and may log in.
    greeted("127.0.0.1");
    EXPECT_EQ(say("AUTH PLAIN " + plain("bob@own.example", "guess-4")), "");
    EXPECT_EQ(tick(1000), k535);
    EXPECT_EQ(say("AUTH PLAIN " + plain("bob@own.example", "s3cret word")), "235 Authentication succeeded\r\n");
    // A client that leaves while its reply is held gets nothing later, and
    // neither does the next session on its channel.
    greeted("127.0.0.1");
    int held = c;
    EXPECT_EQ(say("AUTH PLAIN " + plain("bob@own.example", "guess-5")), "");
    tcp_doclose(held);
    greeted("127.0.0.1");
    EXPECT_EQ(tick(5000), "");
    EXPECT_EQ(say("NOOP"), "250 Command NOOP OK\r\n");
}

TEST_F(CmdAuthTest, AnAddressThatFailedTooOftenIsRefusedUntilTheWindowHasPassed) {
    lib_clock_fake(true, 5000000);
    setup("", "auth_fail_delay 0\nauth_fail_close 0\nauth_fail_limit 3\nauth_fail_window 3600\n");
    const std::string right = "AUTH PLAIN " + plain("bob@own.example", "s3cret word");
    const std::string wrong = "AUTH PLAIN " + plain("bob@own.example", "guess");
    // A LOGIN dialogue from the outside address, up to its password line.
    greeted("192.0.2.9");
    int login = c, login_peer = peer;
    EXPECT_EQ(say("AUTH LOGIN " + b64("bob@own.example")), "334 UGFzc3dvcmQ6\r\n");
    // One row per step: a new connection (or the same one), its line, the
    // reply, after moving the clock on by the seconds given.
    struct Step { const char* ip; bool fresh; long wait_s; std::string line; std::string reply; };
    const Step steps[] = {
        {"192.0.2.9", true, 0, wrong, k535},
        {"192.0.2.9", false, 10, wrong, k535},
        {"192.0.2.9", true, 10, wrong, k535},      // the third: the address is barred
        {"192.0.2.9", false, 0, right, k454},
        {"192.0.2.9", true, 0, "AUTH LOGIN", k454},  // no prompt at all
        {"127.0.0.1", true, 0, right, "235 Authentication succeeded\r\n"},  // loopback has its own count
        {"192.0.2.10", true, 0, wrong, k535},
        {"192.0.2.9", true, 3600, right, k454},    // an hour after the last failure: still barred
        {"192.0.2.9", false, 1, right, "235 Authentication succeeded\r\n"},
    };
    for (const auto& st : steps) {
        if (st.wait_s) lib_clock_advance_ms(st.wait_s * 1000);
        if (st.fresh) greeted(st.ip);
        EXPECT_EQ(say(st.line), st.reply) << st.ip << " " << st.line;
        if (&st == &steps[2]) {
            // The dialogue begun before the address was barred ends in the
            // same refusal, without a test of its password.
            EXPECT_EQ(say(login, login_peer, b64("s3cret word")), k454);
        }
    }
    EXPECT_EQ(count_in_log("*** Warning *** 3 failed AUTH attempts from 192.0.2.9"), 1);
    EXPECT_EQ(count_in_log("failed AUTH attempts from 127.0.0.1"), 0);
    EXPECT_NE(main_log().find("AUTH refused: too many failed attempts from 192.0.2.9"), std::string::npos);
}

TEST_F(CmdAuthTest, CredentialsNeverReachTheLogs) {
    setup();
    const std::string r1 = plain("bob@own.example", "first-Secret"), r2 = plain("bob@own.example", "second-Secret");
    const std::string bare = plain("bob@own.example", "bare-Secret");
    const std::string malformed = "AGFsaWNlvEFsaWNlLVB3LTc3Nw==";  // a zero byte, alice, 0xBC, the password
    // Lines through the line layer (so the data log sees them too) and the
    // replies they get.
    struct Case { std::string line; std::string reply; };
    const Case cases[] = {
        // Refused before EHLO: the two LOGIN answers come anyway.
        {"AUTH LOGIN", "503 Command AUTH not permitted before HELO/EHLO\r\n"},
        {b64("bob@own.example"), "500 Command xxxx not recognised\r\n"},
        {b64("login-Secret"), "500 Command xxxx not recognised\r\n"},
        {"EHLO client.example", ""},
        {"AUTH PLAIN " + r1 + "AUTH PLAIN " + r2, k535},
        {"AUTH PLAIN", "503 Command AUTH rejected: must provide an authentication string\r\n"},
        {"noop", "250 Command NOOP OK\r\n"},  // a verb is a command, not an answer
        {"AUTH PLAIN", "503 Command AUTH rejected: must provide an authentication string\r\n"},
        {bare, "500 Command xxxx not recognised\r\n"},
        {"NOOP", "250 Command NOOP OK\r\n"},  // the answer is used up: an ordinary command again
        {"AUTH " + b64("mech-Secret"), "503 Command AUTH rejected: That AUTH method is not available here\r\n"},
        {"AUTH PLAIN " + malformed, "503 Command AUTH rejected: must provide a valid authentication string\r\n"},
        {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
        {b64("bob@own.example"), "334 UGFzc3dvcmQ6\r\n"},
        {b64("s3cret word"), "235 Authentication succeeded\r\n"},
    };
    for (const auto& tc : cases) {
        std::string got = feed(tc.line + "\r\n");
        if (tc.line.compare(0, 4, "EHLO") == 0) continue;  // a multi-line reply, not under test
        EXPECT_EQ(got, tc.reply) << tc.line;
    }
    std::string log = main_log();
    EXPECT_NE(log.find("<<< AUTH PLAIN xxxx\n"), std::string::npos);
    EXPECT_NE(log.find("<<< xxxx\n"), std::string::npos);
    EXPECT_NE(log.find("<<< NOOP\n"), std::string::npos);
    EXPECT_NE(log.find(": auth xxxx xxxx xxxx xxxx"), std::string::npos);
    for (const std::string& secret :
         {r1, r2, bare, malformed, b64("login-Secret"), b64("mech-Secret"), b64("s3cret word"),
          std::string("Secret"), std::string("Alice-Pw"), std::string("alice")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The name that "check" and "lookup" requests carry for a user.
TEST_F(CmdAuthTest, RequestNames) {
    struct Case { const char* conf; const char* user; const char* dom; const char* name; };
    const Case cases[] = {
        {"", "bob", "mail.test.example", "pfx_bob"},
        {"authent_domain TRUE\n", "bob", "mail.test.example", "bob@mail.test.example"},
        {"authent_domain true\n", "bob", "other.example", "bob@other.example"},
        {"authent_domain true\nhost_domain alias.example\n", "bob", "alias.example", "bob@mail.test.example"},
        {"preserve_domain true\nhost_domain alias.example\n", "bob", "alias.example", "bob@alias.example"},
        {"authent_domain true\nauthent_domain_legacy true\n", "bob", "mail.test.example", "bob"},
        {"authent_domain true\nauthent_domain_legacy true\n", "bob", "other.example", "bob@other.example"},
    };
    for (const auto& tc : cases) {
        configure(std::string("host_domain mail.test.example\nsysadmin postmaster@mail.test.example\n") + tc.conf);
        EXPECT_EQ(lookup_request_name(tc.user, "pfx_" + std::string(tc.user), tc.dom), tc.name) << tc.conf << tc.dom;
    }
}

}  // namespace
