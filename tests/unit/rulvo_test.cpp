// The auto-responder's decisions: the envelope address of a header text,
// the header scan with its choice of whom to answer, and the bounce checks.
#include "tolmar/rulvo/rulvo.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace rulvo;

namespace {

// Feeds small header texts and address strings to the responder's functions and compares what
// comes back, mostly from tables walked by one loop whose failure message names the row. A header
// text becomes a Headers through scan(), and that value goes on to reply_address() or, together
// with an envelope sender, to is_bounce(). Each scan starts from a fresh Headers, so no case
// depends on the one before it.
struct EnvCase { const char* addr; const char* want; };
const EnvCase kEnvCases[] = {
    {"bob@x.example", "<bob@x.example>"},
    {"  \tbob@x.example trailing", "<bob@x.example>"},
    {"Bob Jones <bob@x.example>", "<bob@x.example>"},
    {"<bob@x.example>", "<bob@x.example>"},
    {"\"Bob Jones\"@x.example rest", "<\"Bob Jones\"@x.example>"},
    {"\"Bob Jones\" bob@x.example", "<bob@x.example>"},
    {"<\"a b\"@x.example>", "<\"a b\"@x.example>"},
    {"nobody", "<>"},
    {"", ""},
    {"\"unclosed bob@x.example", ""},
    {"Bob <bob@x.example", ""},
    {"<\"a b@x.example>", ""},
    {"\"a@b\" c", "<>"},
};

TEST(Rulvo, FixEmailEnvelope) {
    // Two failures are told apart. Text that can be read but holds no address word, such as
    // "nobody", gives "<>", while empty text or an unclosed quote or bracket gives an empty
    // string. An @ inside quotes does not make an address, so "\"a@b\" c" also gives "<>".
    for (const auto& c : kEnvCases) EXPECT_EQ(fix_email_envelope(c.addr), c.want) << c.addr;
}

Headers scan(const std::string& text) {
    std::istringstream in(text);
    Headers h;
    scan_headers(in, h);
    return h;
}

TEST(Rulvo, HeaderScanAndWhomToAnswer) {
    Headers h = scan("from: Ann <ann@x.example>\r\nSender: s@x.example\r\nREPLY-TO: r@x.example\r\n"
                     "To: robot@y.example\r\nSubject: hello\r\n\r\nReply-To: body@x.example\r\n");
    EXPECT_EQ(reply_address(h), "<r@x.example>");
    // The o_ fields keep the text after the colon with its leading blank; the h_ fields hold the
    // envelope form.
    EXPECT_EQ(h.o_from, " Ann <ann@x.example>");
    EXPECT_EQ(h.h_from, "<ann@x.example>");
    EXPECT_EQ(h.o_subject, " hello");
    EXPECT_EQ(h.h_to, "<robot@y.example>");
    // This text has no Return-Path, and h_return then reads "nobody". That keeps a missing header
    // apart from an empty one, which counts as a bounce in the table below.
    EXPECT_EQ(h.h_return, "nobody");
    EXPECT_FALSE(h.isbounce);
    // With the scan above, these lines fix the order of choice: Reply-To, then From, then Sender,
    // and an empty string when none is there.
    EXPECT_EQ(reply_address(scan("Sender: s@x.example\n\n")), "<s@x.example>");
    EXPECT_EQ(reply_address(scan("From: a@x.example\nSender: s@x.example\n\n")), "<a@x.example>");
    EXPECT_EQ(reply_address(scan("Subject: none\n\n")), "");
    // a line "." ends the input; later headers are never seen
    EXPECT_EQ(reply_address(scan("Subject: x\n.\nFrom: a@x.example\n")), "");
    // a later header of the same name wins
    EXPECT_EQ(scan("To: a@x.example\nTo: b@x.example\n\n").h_to, "<b@x.example>");
}

struct BounceCase { const char* name; const char* text; const char* mailfrom; bool bounce; };
// A null mailfrom means the envelope sender is unknown and proves nothing, while "", "<>" and "<
// >" are null senders and mark a bounce.
const BounceCase kBounceCases[] = {
    {"plain", "From: ann@x.example\nReturn-Path: <ann@x.example>\n\n", "<ann@x.example>", false},
    {"no MAILFROM at all", "From: ann@x.example\n\n", nullptr, false},
    {"null envelope", "From: ann@x.example\n\n", "<>", true},
    {"empty envelope", "From: ann@x.example\n\n", "", true},
    {"bracket blanks", "From: ann@x.example\n\n", "< >", true},
    {"mailer-daemon", "From: MAILER-DAEMON@x.example\n\n", "<m@x.example>", true},
    {"postmaster", "From: Postmaster@x.example\n\n", "<m@x.example>", true},
    {"autoresponder", "From: autoresponder@x.example\n\n", "<m@x.example>", true},
    {"list header", "From: ann@x.example\nx-mailing-list: l@x.example\n\n", "<ann@x.example>", true},
    {"auto-reply header", "From: ann@x.example\nX-AUTORESPONDER: Rulvo\n\n", "<ann@x.example>", true},
    {"Return-Path <>", "From: ann@x.example\nReturn-Path: <>\n\n", "<ann@x.example>", true},
    {"Return-Path glued <>", "From: ann@x.example\nReturn-Path:<>\n\n", "<ann@x.example>", true},
    {"empty Return-Path", "From: ann@x.example\nReturn-Path:\n\n", "<ann@x.example>", true},
    {"list header in the body", "From: ann@x.example\n\nX-Mailing-List: l\n", "<ann@x.example>", false},
};

TEST(Rulvo, BounceChecks) {
    // Either the headers or the envelope sender can make the result true, so rows that test one of
    // them keep the other ordinary.
    for (const auto& c : kBounceCases) EXPECT_EQ(is_bounce(scan(c.text), c.mailfrom), c.bounce) << c.name;
}

}  // namespace
