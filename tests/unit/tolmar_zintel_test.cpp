// Management verb tests: the access test (tokens, the plain password from
// loopback only, the failure counter and its hour, the password file read
// on every line) and the verbs' replies, through the real session module
// over socket pairs.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <string>

#include "common/encrypt.h"
#include "tests/unit/tolmar_session_fixture.h"
#include "tolmar/session/cmd_zintel.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/varnok.h"

using namespace tolmar;

namespace {

const char* const kPass = "Mgr-pass-7";

class ZintelTest : public tolmar_test::SessionTest {
protected:
    // Separate from the fixture's own SetUp, so that a test can put the fake clock in place first
    // and add configuration lines of its own.
    void setup(const std::string& extra = "") {
        configure("host_domain mail.test.example\nsysadmin postmaster@mail.test.example\nlog_level info\n"
                  "authent_method halvane\n" + extra);
        lookup_init();
        // Failure counts outlive a session, so those of an earlier test have to go before this one
        // counts.
        zintel_reset();
        // The offline and suspend verbs change such process-wide switches, and the tests expect
        // them off at the start.
        offline = suspend = rasmode = 0;
        ASSERT_EQ(tolmar::save_pass(kPass, dir.c_str()), 0);
    }

    // token - XTRAUTH on the current session; the number it gave
    long token() {
        std::string r = say("XTRAUTH");
        EXPECT_EQ(r.compare(0, 6, "token "), 0) << r;
        EXPECT_EQ(r.substr(r.size() - 2), "\r\n");
        // Skips the six characters of "token "; atol stops at the CR.
        return std::atol(r.c_str() + 6);
    }
    // The answer is sent as decimal text and fits one password and one token together.
    std::string hash(long t, const char* pass = kPass) { return std::to_string(lib_hash(pass, t)); }
    // manage - one XZINTEL line with the plain password (the session is at 127.0.0.1)
    std::string manage(const std::string& verb_and_args) { return say("XZINTEL " + std::string(kPass) + " " + verb_and_args); }
};

// A wrong password, a missing token and a spent token get the same reply, so it does not tell
// which of them was the cause.
const std::string kDenied = "-ERR Invalid password, command rejected\r\n";
// YWJj is "abc"; the AAA= after it stands for two zero bytes that are encoded along with the text.
const std::string kEncoded = "+DATA encoding abc gives YWJjAAA=\r\n+OK Done\r\n";

TEST(ZintelCredential, PasswordOrChallengeAnswer) {
    const std::string h5 = std::to_string(lib_hash("pw", 5));
    struct Case {
        const char* stored;
        std::string cred;
        // -1 means that no token has been issued; an answer is then refused even if it fits
        // another token.
        long token;
        // Whether the plain password is allowed. It does not open the way for an answer without a
        // token.
        bool plain;
        // Leading zeros in an answer are accepted but a trailing letter is not. An empty stored
        // password refuses both an empty credential and the right answer for it.
        int ok;
    } cases[] = {
        {"pw", "pw", -1, true, 1},       {"pw", "pw", -1, false, 0},   {"pw", "pw", 5, false, 0},
        {"pw", h5, 5, false, 1},         {"pw", "00" + h5, 5, false, 1}, {"pw", h5, -1, true, 0},
        {"pw", h5, 6, false, 0},         {"pw", h5 + "x", 5, false, 0}, {"pw", "pwx", -1, true, 0},
        {"", "", -1, true, 0},           {"", std::to_string(lib_hash("", 5)), 5, true, 0},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(zintel_credential_ok(tc.stored, tc.cred, tc.token, tc.plain), tc.ok)
            << tc.stored << " / " << tc.cred << " token " << tc.token;
}

TEST_F(ZintelTest, TokensServeOneLineOnTheirOwnConnection) {
    setup();
    attach("127.0.0.2");
    EXPECT_EQ(say("XZINTEL " + std::string(kPass) + " encode abc"), kDenied);  // plain only from 127.0.0.1
    EXPECT_EQ(say("XZINTEL " + hash(0) + " encode abc"), kDenied);              // no token issued
    long t = token();
    // Tokens have at most four digits, so the same one can come up twice.
    ASSERT_GE(t, 0);
    ASSERT_LE(t, 9999);
    std::string h = hash(t);
    EXPECT_EQ(say("XZINTEL " + h + " encode abc"), kEncoded);
    EXPECT_EQ(say("XZINTEL " + h + " encode abc"), kDenied);  // the token is used up
    long t2;
    // If the same token came again, h would be its right answer and the next line would not be
    // refused.
    do t2 = token();
    while (t2 == t);
    EXPECT_EQ(say("XZINTEL " + h + " encode abc"), kDenied);  // an older token's answer
    // a token of another connection on the same channel number counts for nothing
    long t3 = token();
    // Starts the channel afresh under the same number, as a new connection would; t3 was never
    // used, so the refusal below comes from the restart alone.
    tolmar::chan_init(c);
    EXPECT_EQ(say("XZINTEL " + hash(t3) + " encode abc"), kDenied);

    attach("127.0.0.1");
    EXPECT_EQ(manage("encode abc"), kEncoded);
    std::string log = main_log();
    EXPECT_NE(log.find("*** Warning *** Invalid cavrel (remote admin) password from"), std::string::npos);
    // Neither the plain password nor a correct answer may reach the log, though refused attempts
    // are reported there.
    EXPECT_EQ(log.find(kPass), std::string::npos);
    EXPECT_EQ(log.find(h), std::string::npos);
}

TEST_F(ZintelTest, ElevenFailuresBarEveryoneForAnHour) {
    // The clock is faked before setup(), so the resets and the failures run on the same time.
    lib_clock_fake(true, 5000000);
    setup();
    attach("127.0.0.1");
    // Ten failures are still below the bar; the eleventh brings it.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(say("XZINTEL wrong encode abc"), kDenied);
    EXPECT_EQ(totxzintelfail, 10);
    EXPECT_EQ(manage("encode abc"), kEncoded);  // ten are not yet too many
    // One second short of an hour, so the first ten still count and the next failure is the
    // eleventh. The good line in between did not clear them.
    lib_clock_advance_ms(3599 * 1000);
    EXPECT_EQ(say("XZINTEL wrong encode abc"), kDenied);
    const std::string barred = "-ERR This machine has received too many failed command attempts. Denying access.\r\n";
    EXPECT_EQ(manage("encode abc"), barred);
    // Exactly 3600 seconds after the last failure the bar still holds; it takes one second more to
    // lift it. The barred line just sent does not start the hour again.
    lib_clock_advance_ms(3600 * 1000);
    EXPECT_EQ(manage("encode abc"), barred);  // the hour counts from the last failure
    lib_clock_advance_ms(1000);
    EXPECT_EQ(manage("encode abc"), kEncoded);
    EXPECT_NE(main_log().find("*** ALERT *** There have been a suspicious number of manager commands with bad passwords"),
              std::string::npos);
}

TEST_F(ZintelTest, AnOutsidersFailuresBarThatAddressOnly) {
    lib_clock_fake(true, 5000000);
    setup();
    const std::string barred = "-ERR This machine has received too many failed command attempts. Denying access.\r\n";
    // One row per XZINTEL line: the client address, whether it answers its
    // own token right, and the reply.
    struct Step { const char* ip; int times; bool right; std::string reply; };
    // The rows build on each other, since counts stay from row to row. The eleventh failure is
    // itself still answered as a wrong password; the bar shows on the line after it.
    const Step steps[] = {
        {"192.0.2.66", 11, false, kDenied},
        {"192.0.2.66", 1, true, barred},
        {"127.0.0.1", 1, true, kEncoded},   // the administrator is not locked out
        {"192.0.2.67", 1, true, kEncoded},  // nor is any other address
        {"127.0.0.1", 11, false, kDenied},  // loopback keeps a count of its own
        {"127.0.0.1", 1, true, barred},
        {"192.0.2.67", 1, true, kEncoded},
    };
    for (const auto& st : steps) {
        // A new connection for each row: the count belongs to the address and is not lost on
        // reconnecting.
        attach(st.ip);
        for (int i = 0; i < st.times; ++i) {
            // A fresh token for each right attempt, because one line uses it up. The answer is
            // used here since the plain password would fail from the outside addresses.
            std::string cred = st.right ? hash(token()) : "wrong";
            EXPECT_EQ(say("XZINTEL " + cred + " encode abc"), st.reply) << st.ip << " #" << i;
        }
    }
}

TEST_F(ZintelTest, PasswordFileIsReadOnEveryLine) {
    setup();
    attach("127.0.0.1");
    EXPECT_EQ(manage("encode abc"), kEncoded);
    // Changed while the session is open; the very next line must already go by the new password.
    ASSERT_EQ(tolmar::save_pass("Other-pass", dir.c_str()), 0);
    EXPECT_EQ(manage("encode abc"), kDenied);
    EXPECT_EQ(say("XZINTEL Other-pass encode abc"), kEncoded);
    unlink((dir + "vexpass.dat").c_str());
    // A missing file and one with an empty first line give different replies, and neither is
    // counted as a failed password.
    EXPECT_EQ(say("XZINTEL Other-pass encode abc"), "-ERR Could not find password file, command rejected\r\n");
    { std::ofstream(dir + "vexpass.dat") << "\n"; }
    chmod((dir + "vexpass.dat").c_str(), 0600);
    EXPECT_EQ(say("XZINTEL Other-pass encode abc"), "-ERR Could not read password file, command rejected\r\n");
    EXPECT_EQ(totxzintelfail, 1);  // only the wrong password counted
}

TEST_F(ZintelTest, VerbsAndTheirReplies) {
    // The gateway line is for the rcpt verb. The smtp_auth_out line has a password of several
    // words, which has to be masked as a whole.
    setup("gateway gw.example via.gateway.example\nsmtp_auth_out *.example relayuser secret words here\n");
    attach("127.0.0.1");
    // The rows share one session and run in order: the first "offline" changes the state and the
    // second reports it as already done. The log level is also carried from row to row. In the
    // authencode row the encoded text is a zero byte, bob, another zero byte and hunter2.
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"encode", "-ERR nothing to encode\r\n"},
        {"decode YWJjAAA=", "+DATA decoding YWJjAAA= gives abc\r\n+OK Done\r\n"},
        {"decode", "-ERR nothing to decode\r\n"},
        {"loopcode hello", "+DATA loopcoding hello gives hello\r\n+OK Done\r\n"},
        {"loopcode", "-ERR nothing to encode\r\n"},
        {"authencode bob hunter2", "+OK AGJvYgBodW50ZXIy\r\n"},
        {"authdecode AGJvYgBodW50ZXIy", "+OK bob hunter2\r\n"},
        {"authdecode !!!", "-ERR Invalid string\r\n"},
        {"loglvl", "+OK tolmar log level currently 'info'\r\n"},
        {"log_level debug", "+OK tolmar log level now 'debug'\r\n"},
        {"loglevel", "+OK tolmar log level currently 'debug'\r\n"},
        {"loglvl error", "+OK tolmar log level now 'error'\r\n"},
        {"loglvl loud", "-ERR Unknown loglvl (loud)\r\n"},
        {"loglvl info", "+OK tolmar log level now 'info'\r\n"},
        {"SHUTDOWN", "-ERR Unknown cavrel command (SHUTDOWN)\r\n"},
        {"frobnicate now", "-ERR Unknown cavrel command (frobnicate)\r\n"},
        {"offline", "+OK Incoming connections suspended\r\n"},
        {"offline", "+OK Incoming connections already suspended\r\n"},
        {"online", "+OK Incoming connections allowed\r\n"},
        {"online", "+OK Incoming connections already allowed\r\n"},
        {"resume", "+OK Outgoing message processing already active\r\n"},
        {"suspend", "+OK Outgoing message processing suspended\r\n"},
        {"suspend", "+OK Outgoing message processing already suspended\r\n"},
        {"resume", "+OK Outgoing message processing resumed\r\n"},
        {"que_query 17", "+OK qfile is not in memory\r\n"},
        {"showq -1", "-ERR Invalid q number\r\n"},
        {"showq 17", "+OK No such qfile 17\r\n"},
        {"killq x", "-ERR Invalid q number\r\n"},
        {"killq 17", "+OK No such qfile 17\r\n"},
        {"clear_cache_all", "+OK user authentication cache cleared\r\n"},
        {"user_search bob", "-ERR tolmar is not using an external authent method\r\n+OK finished\r\n"},
        {"rcpt someone@far.example", "+OK remote delivery to someone@far.example\r\n"},
        {"rcpt someone@gw.example", "+OK remote delivery to someone@via.gateway.example\r\n"},
        {"rcpt bob", "+OK local delivery to bob@mail.test.example\r\n"},
        {"config no_such_key", "-ERR Unknown command: no_such_key\r\n"},
        {"config smtp_auth_out",
         "+DATA\r\n+DATA Command smtp_auth_out has 1 params\r\n+DATA ------------------------------------------------\r\n"
         "+DATA *.example relayuser xxxxxx\r\n+DATA ------------------------------------------------\r\n+OK\r\n.\r\n"
         "+OK finished\r\n"},
        {"config smtp_auth_out secret",
         "+DATA\r\n+DATA Command smtp_auth_out has 1 params\r\n+DATA Matching to: secret\r\n"
         "+DATA ------------------------------------------------\r\n+DATA ------------------------------------------------\r\n"
         "+OK\r\n.\r\n+OK finished\r\n"},
        {"config ras_password", "-ERR No params for command ras_password\r\n.\r\n+OK finished\r\n"},
        // last: the rotation happens at the next log line
        {"rotate", "+OK A logfile rotation has been requested\r\n"},
    };
    for (const auto& tc : cases) EXPECT_EQ(manage(tc.line), tc.reply) << tc.line;
    // The state left by the last level change, "loglvl info".
    EXPECT_EQ(verbose, 1);
    EXPECT_EQ(debose, 0);
    // The rotation at the end of the table can move earlier lines to tolmar1.log, so both files
    // are searched.
    std::string log = tolmar_test::read_file(dir + "tolmar1.log") + main_log();
    EXPECT_NE(log.find("Unknown cavrel command (frobnicate)"), std::string::npos);
    // The password given to authencode and returned by authdecode must not be logged.
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

TEST_F(ZintelTest, ConfigOfADomainBlockAndSecretValues) {
    // max_msgsize is set twice, 4000 globally and 1234 in the domain block, so a listing shows
    // which of the two was read.
    setup("max_msgsize 4000\nmanager_password Old-mgr-pw\nhalvane_password Halv-pw\n"
          "domain blk.example\nprefix bp\nsuffix 127.0.0.9\ndrop_path /tmp/blk/\nmax_msgsize 1234\nend_domain\n");
    attach("127.0.0.1");
    const std::string sep = "+DATA ------------------------------------------------\r\n";
    // Builds the full reply for a key with one value; a secret key is expected with its mask as
    // the value.
    auto listing = [&](const char* key, const char* value) {
        return "+DATA\r\n+DATA Command " + std::string(key) + " has 1 params\r\n" + sep + "+DATA " + value + "\r\n" +
               sep + "+OK\r\n.\r\n+OK finished\r\n";
    };
    EXPECT_EQ(manage("configdomain blk.example max_msgsize"), listing("max_msgsize", "1234"));
    EXPECT_EQ(manage("configdomain blk.example no_key"), "-ERR Unknown command: no_key\r\n");
    EXPECT_EQ(manage("config max_msgsize"), listing("max_msgsize", "4000"));  // back to the global block
    EXPECT_EQ(manage("config manager_password"), listing("manager_password", "xxxxxx"));
    EXPECT_EQ(manage("config halvane_password"), listing("halvane_password", "xxxxxx"));
    // a pattern is matched against what is shown, so it cannot probe a secret
    EXPECT_EQ(manage("config halvane_password Halv").find("+DATA xxxxxx"), std::string::npos);
}

TEST_F(ZintelTest, ConfigListsAtMostFiveHundredHostDomains) {
    std::string conf;
    // 600 domains and the one from setup() make the 601 that the reply counts.
    for (int i = 0; i < 600; ++i) conf += "host_domain h" + std::to_string(i) + ".example\n";
    setup(conf);
    attach("127.0.0.1");
    std::string r = manage("config host_domain h5");
    EXPECT_EQ(r.rfind("+DATA\r\n+DATA Command host_domain has 601 params\r\n", 0), 0u) << r.substr(0, 200);
    EXPECT_NE(r.find("+DATA Matching to: h5\r\n"), std::string::npos);
    // mail.test.example comes first and h0 second, so h498 is the 500th value and h499 the first
    // one left out. h498 does not contain "h5", which shows that the long list is not filtered.
    EXPECT_NE(r.find("+DATA h498.example\r\n"), std::string::npos);  // the pattern is not applied
    EXPECT_EQ(r.find("+DATA h499.example\r\n"), std::string::npos);  // the 501st value
    const std::string end = "+DATA ------------------------------------------------\r\n"
                            "+DATA Only the first 500 entries can be shown\r\n+OK\r\n.\r\n+OK finished\r\n";
    // The notice about the limit stands after the closing rule and before the final OK lines.
    EXPECT_EQ(r.substr(r.size() - end.size()), end);
}

TEST_F(ZintelTest, CurrentRecipientsOfTheManagersOwnTransaction) {
    setup();
    attach("127.0.0.1");
    // Before MAIL and RCPT there is no recipient; the reply still ends in OK.
    EXPECT_EQ(manage("currentrcpts"), "+DATA\r\nNo valid address\r\n+OK\r\n");
    say("HELO localhost");
    say("MAIL FROM:<>");
    EXPECT_EQ(say("RCPT TO:<bob@mail.test.example>").compare(0, 4, "250 "), 0);
    // Sent between RCPT and the end of the transaction on the same connection: the management line
    // does not disturb the open transaction.
    std::string r = manage("currentrcpts");
    EXPECT_EQ(r.compare(0, 7, "+DATA\r\n"), 0) << r;
    EXPECT_NE(r.find(": bob*"), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.size() - 5), "+OK\r\n");
}

TEST_F(ZintelTest, StatusReport) {
    setup();
    attach("127.0.0.1");
    std::string r = manage("status");
    // The time follows this text and changes from run to run, so just the start of the reply is
    // compared.
    EXPECT_EQ(r.rfind("+DATA\r\n\r\nTOLMAR v2.9x5 status as at ", 0), 0u) << r.substr(0, 100);
    // No message has passed through, so the counters stand at zero; of the uptime just the label
    // is checked.
    for (const char* l : {"\r\nUptime: ", "Messages     received: 0\r\n", "Messages local/remote: 0\r\n\r\n",
                          "Total in:  0\r\n", "Total out: 0\r\n\r\n", "Config file notes:\r\n"})
        EXPECT_NE(r.find(l), std::string::npos) << l;
    // The closing text is 19 characters long, with the dot on a line of its own before the final
    // reply.
    EXPECT_EQ(r.substr(r.size() - 19), "\r\n.\r\n+OK finished\r\n");
}

}  // namespace
