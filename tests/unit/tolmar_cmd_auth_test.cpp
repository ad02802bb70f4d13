// AUTH verb tests: PLAIN and LOGIN through the real session module over
// socket pairs, tested against a domain's own password file with crypt(3)
// forms, and the relay an authenticated session gets.
#include <crypt.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/unit/tolmar_session_fixture.h"
#include "tolmar/authplain.h"
#include "tolmar/cmd_auth.h"
#include "tolmar/cmd_chan.h"
#include "tolmar/cmd_user.h"
#include "tolmar/lookup.h"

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

class CmdAuthTest : public tolmar_test::SessionTest {
protected:
    void setup(const std::string& extra = "") {
        std::string pw = dir + "own.pw";
        struct crypt_data cd {};
        std::string hash = crypt_r("s3cret word", "$6$saltsalt$", &cd);
        std::ofstream(pw) << "bob:" << hash << ":5:5:Bob:/home/bob:/bin/sh\n"
                          << "nopw::6:6:No:/home/nopw:/bin/sh\n"
                          << "locked:*:7:7:L:/home/l:/bin/sh\n";
        chmod(pw.c_str(), 0600);
        configure("host_domain mail.test.example\nsysadmin postmaster@mail.test.example\nlog_level debug\n"
                  "log_data true\nauth_allow relay\nvdomain_passwd own.example " + pw + "\n"
                  "vdomain own .own own.example\n" + extra,
                  1);
        lookup_xinit();
        attach("127.0.0.1");
    }
    std::string auth_state() { return std::to_string(chans[c]->authstate); }
};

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
