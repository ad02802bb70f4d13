// Delivery status notifications of the outbound client: which recipients
// are reported in which section, the status part, and how much of the
// message is copied.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/unit/tolmar_lib_fixture.h"
#include "tolmar/util/domain.h"
#include "tolmar/delivery/dsn.h"
#include "tolmar/delivery/send.h"

using namespace tolmar;

namespace {

struct DsnCase {
    const char* name;
    int state;          // recipient state
    // As the cases show, 0x08 suppresses reports, 0x10 asks about success, 0x20 about failure and
    // 0x40 about delay. With 0 a failure is still reported.
    int notify;         // NOTIFY bits
    const char* status;
    // 1 when the destination server handles notifications itself; a successful delivery is then
    // left for that server to report.
    int gotdsn;
    int dodelay;
    std::vector<std::string> want;  // texts the report holds; empty: no report
};

// The status is built from the reply code: 550 gives 5.5.0 and 250 gives 2.5.0. The recipient
// state can override the class, so 451 becomes 4.5.1 while delayed but 5.5.1 once the recipient
// has failed. In "512X" the X marks text of our own, which is reported without "the destination
// server said".
const DsnCase kCases[] = {
    {"permanent failure without notify", F_FAILED, 0, "550 no such user (from far.test:192.0.2.5)", 1, 0,
     {"permanent problems with the following address:\n",
      "For <b@far.test>, the destination server said: no such user (from far.test:192.0.2.5)\n",
      "Action: failed\nStatus: 5.5.0\nDiagnostic-Code: smtp; 550 no such user (from far.test:192.0.2.5)\n"}},
    {"own text without the destination's words", F_FAILED, 0x20,
     "512X could not look up destination domain (far.test), invalid domain name", 1, 0,
     {"For <b@far.test>, could not look up destination domain (far.test), invalid domain name\n",
      "Status: 5.1.2\n"}},
    {"retries used up still report class 5", F_FAILED, 0, "451 busy (from far.test:192.0.2.5)", 1, 0,
     {"Action: failed\nStatus: 5.5.1\nDiagnostic-Code: smtp; 451 busy"}},
    {"notify never", F_FAILED, 0x08, "550 no", 1, 0, {}},
    {"failure not asked for", F_FAILED, 0x10, "550 no", 1, 0, {}},
    {"relayed to a server without dsn", F_SENT, 0x10, "250 ok (from far.test:192.0.2.5)", 0, 0,
     {"Your message to following address got as far as here.test.\n",
      "The mail server running on the machine this address was intended for cannot\n", "Action: relayed\n",
      "Status: 2.5.0\n"}},
    {"a dsn server reports itself", F_SENT, 0x10, "250 ok", 1, 0, {}},
    {"delay warning due", F_RETRY, 0x40, "451 later (from far.test:192.0.2.5)", 1, 1,
     {"experienced a delay in delivery.\n", "Action: delayed\nStatus: 4.5.1\n"}},
    {"delay warning not due", F_RETRY, 0x40, "451 later", 1, 0, {}},
};

class DsnTest : public tolmar_test::SupportTest {
protected:
    std::string msgfile;
    void SetUp() override {
        SupportTest::SetUp();
        msgfile = dir + "msg.itm";
        // The temporary stream closes at the end of the statement, so the message is on disk
        // before a test reads it. The blank line separates the headers from the body, which the
        // copy tests depend on.
        std::ofstream(msgfile) << "Subject: hello\nFrom: s@here.test\n\nbody line\n";
    }
    void setup(const std::string& extra = "") {
        start_log("host_domain here.test\n" + extra);
        // The domain tables must be built after the configuration is read, because the report
        // takes its own host name, here.test, from the settings.
        lib_prepdomtable(0);
    }
    // Makes a message with a single recipient, so whatever a report contains or leaves out follows
    // from that recipient's state and flags.
    static Out record(int state, int notify, const char* status, int gotdsn) {
        Out o;
        o.revpath = "<s@here.test>";
        o.gotdsn = gotdsn;
        OutRcpt r;
        r.path = "<b@far.test>";
        r.state = state;
        r.flags = notify;
        r.uinfo = status;
        r.rty = 1;
        o.rcpts.push_back(r);
        return o;
    }
};

TEST_F(DsnTest, Sections) {
    setup();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Out o = record(c.state, c.notify, c.status, c.gotdsn);
        std::string id;
        std::string t = dsn_build(o, c.dodelay, msgfile, id);
        // An empty result means that no report is due, so the checks on headers and sections below
        // would not apply.
        if (c.want.empty()) {
            EXPECT_EQ(t, "");
            continue;
        }
        EXPECT_NE(t.find("From: POSTMASTER@here.test\nTo: <s@here.test>\n"), std::string::npos) << t;
        EXPECT_NE(t.find("Content-Type: multipart/report; report-type=delivery-status; boundary=\""),
                  std::string::npos);
        EXPECT_NE(t.find("Final-Recipient: rfc822;<b@far.test>\n"), std::string::npos);
        for (const auto& w : c.want) EXPECT_NE(t.find(w), std::string::npos) << w << "\n---\n" << t;
    }
}

TEST_F(DsnTest, OriginalRecipientNamesItsTypeOnce) {
    setup();
    // A value that already has a type before a semicolon is kept as it is, even an unfamiliar one
    // such as "odd". Only a plain address gets rfc822 put in front, so the type never appears
    // twice.
    const std::pair<const char*, const char*> kOrcpts[] = {
        {"rfc822;b@far.test", "Original-Recipient: rfc822;b@far.test\n"},
        {"x400;c=de;s=bob", "Original-Recipient: x400;c=de;s=bob\n"},
        {"b@far.test", "Original-Recipient: rfc822;b@far.test\n"},
        {"odd;local@far.test", "Original-Recipient: odd;local@far.test\n"},
    };
    for (const auto& [orcpt, want] : kOrcpts) {
        Out o = record(F_FAILED, 0, "550 no (from far.test:192.0.2.5)", 1);
        o.rcpts[0].orcpt = orcpt;
        std::string id;
        std::string t = dsn_build(o, 0, msgfile, id);
        EXPECT_NE(t.find(want), std::string::npos) << orcpt << "\n" << t;
        // The readable part shows the original recipient exactly as it was given, without the
        // added type, in place of the address used for delivery.
        EXPECT_NE(t.find(std::string("For ") + orcpt + ","), std::string::npos) << t;
    }
}

TEST_F(DsnTest, NullSenderNeverReported) {
    setup();
    Out o = record(F_FAILED, 0, "550 no", 1);
    // The empty return path marks a message that is itself a notification. Reporting its failure
    // could set off an endless exchange of bounces.
    o.revpath = "<>";
    std::string id;
    EXPECT_EQ(dsn_build(o, 0, msgfile, id), "");
}

struct BodyCase { const char* conf; int flags; bool body; };
TEST_F(DsnTest, MessageCopyFollowsRetAndBounceBody) {
    // Flag 2 asks for the full message and 4 for the headers only; with 0 the setting decides.
    // "bounce_body true" is just a default that flag 4 overrides, whereas "always" sends the body
    // even against flag 4.
    const BodyCase cases[] = {
        {"", 0, false}, {"", 2, true}, {"", 4, false}, {"bounce_body true\n", 0, true},
        {"bounce_body true\n", 4, false}, {"bounce_body always\n", 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.conf) + " flags " + std::to_string(c.flags));
        setup(c.conf);
        Out o = record(F_FAILED, 0, "550 no", 1);
        o.flags = c.flags;
        o.envid = "ENV1";
        std::string id;
        std::string t = dsn_build(o, 0, msgfile, id);
        // The headers are copied in every case; only the body depends on the flags and the
        // setting.
        EXPECT_NE(t.find("content-type: message/rfc822\n\nSubject: hello\n"), std::string::npos);
        EXPECT_EQ(t.find("body line") != std::string::npos, c.body);
        EXPECT_NE(t.find("Original-Envelope-ID: ENV1\n"), std::string::npos);
        EXPECT_NE(t.find("with ENVID ENV1.\n"), std::string::npos);
        // The setup call at the top of the loop starts a log each time, so this one is closed
        // before the next round.
        log_close();
    }
}

TEST_F(DsnTest, CopyCutAtBounceMaxlen) {
    // bounce_maxlen counts in units of 1024 bytes, so 1 yields the limit named in the truncation
    // line.
    setup("bounce_body always\nbounce_maxlen 1\n");
    {
        // The inner block closes the stream so that the whole file is written before the report is
        // built. It holds 14 bytes of header and 100 lines of 71 bytes, 7114 in all, so an uncut
        // copy would break the 4000-byte bound below.
        std::ofstream f(msgfile);
        f << "Subject: big\n\n";
        for (int i = 0; i < 100; ++i) f << std::string(70, 'x') << "\n";
    }
    Out o = record(F_FAILED, 0, "550 no", 1);
    std::string id;
    std::string t = dsn_build(o, 0, msgfile, id);
    EXPECT_NE(t.find("--------------Copy of message truncated at 1024 bytes--------------\n"), std::string::npos);
    EXPECT_LT(t.size(), 4000u);
    // With the message file gone the report is still produced, and a line of explanation stands in
    // for the copy, so the sender still hears of the failure.
    std::remove(msgfile.c_str());
    t = dsn_build(o, 0, msgfile, id);
    EXPECT_NE(t.find("***Error*** Could not access original message\n"), std::string::npos);
}

}  // namespace
