// The submission stub's text rules: addresses from header lines, its own settings reader and the header pass over whole messages.
#include "tolmar/drommel/drommel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace drommel;

namespace {

using Addrs = std::vector<std::string>;

// Runs drommel's address, settings, message and argument functions on literal input, mostly rows
// of a table whose loop prints the failing row. Messages pass through string streams; the settings
// test alone needs a real file. Recipients are compared in order and inside angle brackets,
// whether or not the input had them.
struct AddrCase { const char* line; Addrs want; };
const AddrCase kAddrCases[] = {
    {"To: bob@x.example, \"Ann Smith\" <ann@y.example>", {"<bob@x.example>", "<ann@y.example>"}},
    {"To: alice bob", {"<alice>", "<bob>"}},
    {"Cc: carol (Carol Jones), dave", {"<carol>", "<dave>"}},
    {"Bcc: <eve@z.example>", {"<eve@z.example>"}},
    {"To: Ann Smith <ann@y.example>", {"<ann@y.example>"}},
    {"To: \"Smith, Ann\" <ann@y.example>,fred@x.example", {"<ann@y.example>", "<fred@x.example>"}},
    {"\tgina@x.example,\r", {"<gina@x.example>"}},
    {"To:", {}},
    {"To: (only a comment)", {}},
    {"To: \"unclosed name", {}},
};

TEST(Drommel, AddAddrTakesTheLinesAddresses) {
    for (const auto& c : kAddrCases) {
        Addrs got;
        add_addr(c.line, got);
        EXPECT_EQ(got, c.want) << c.line;
    }
}

TEST(Drommel, ConfigGetReadsTheFirstLineWithAValue) {
    // mkstemp writes the final name over the X characters, so this has to be a writable array.
    char path[] = "/tmp/drommel_conf_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The key without a value is passed over, so 2525 wins and the later 26 must not replace it. A
    // value stops at the next blank, which drops the word after example.org.
    std::string text = "# settings\nTOLMAR_PORT\nTOLMAR_PORT 2525\nTOLMAR_PORT 26\n"
                       "tolmar_port 27\n\thost_domain\texample.org trailing\n" +
                       std::string(99, 'x') + " drommel_temp /nowhere\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    EXPECT_EQ(config_get("TOLMAR_PORT", path), "2525");
    EXPECT_EQ(config_get("host_domain", path), "example.org");
    // the piece after the 99th character reads as a line of its own
    EXPECT_EQ(config_get("drommel_temp", path), "/nowhere");
    EXPECT_EQ(config_get("missing", path), "");
    unlink(path);
    // The file is gone by now: one that cannot be opened gives the same empty string as a missing
    // key.
    EXPECT_EQ(config_get("TOLMAR_PORT", path), "");
}

struct MsgCase {
    const char* name;
    Submission sub;
    std::string in;
    std::string out;
    Addrs rcpts;
};

// from_header collects recipients from the header, doeof lets a lone dot through. to_line is the
// text put after To: when the message has no such header.
Submission sub(bool from_header, bool doeof, const char* to_line = "") {
    Submission s;
    s.sender = "carl@mail.test.example";
    s.to_line = to_line;
    s.from_header = from_header;
    s.doeof = doeof;
    return s;
}

const std::string kLong(900, 'L');

// Missing From and To lines go in at the end of the header, or at the end of input if no blank
// line comes. Matching is exact: To:alice and to: x do not count, so a To: line is still added.
// With from_header a Bcc and its continuation leave the output while their addresses are kept.
const MsgCase kMsgCases[] = {
    {"adds From and To", sub(false, false, "<bob>"), "Subject: t\n\nx\n",
     "Subject: t\nFrom: <carl@mail.test.example>\nTo: <bob>\n\nx\n", {}},
    {"keeps its own", sub(false, false, "<bob>"), "From: a@b.example\nTo: c@d.example\n\nx\n",
     "From: a@b.example\nTo: c@d.example\n\nx\n", {}},
    {"header recipients, Bcc gone", sub(true, false),
     "To: bob@x.example, \"Ann\" <ann@y.example>\nBcc: eve@z.example,\n  fay@z.example\nSubject: s\n\nBcc: body too\nend\n",
     "To: bob@x.example, \"Ann\" <ann@y.example>\nSubject: s\nFrom: <carl@mail.test.example>\n\nend\n",
     {"<bob@x.example>", "<ann@y.example>", "<eve@z.example>", "<fay@z.example>"}},
    {"continuation of To", sub(true, false), "To: alice,\n\tbob\nSubject: s\n\nx\n",
     "To: alice,\n\tbob\nSubject: s\nFrom: <carl@mail.test.example>\n\nx\n", {"<alice>", "<bob>"}},
    {"a To: without the blank", sub(true, false), "To:alice\nCc: bob\n\nx\n",
     "To:alice\nCc: bob\nFrom: <carl@mail.test.example>\nTo: \n\nx\n", {"<bob>"}},
    {"lowercase to: is not a To:", sub(false, false, "<bob>"), "to: x\nfrom: y\n\n",
     "to: x\nfrom: y\nFrom: <carl@mail.test.example>\nTo: <bob>\n\n", {}},
    {"a dot ends it", sub(false, false), "From: a\nTo: b\n\none\n.\ntwo\n", "From: a\nTo: b\n\none\n", {}},
    {"-i keeps the dot", sub(false, true), "From: a\nTo: b\n\none\n.\ntwo\n",
     "From: a\nTo: b\n\none\n.\ntwo\n", {}},
    {"CR LF and a cut at the CR", sub(false, false), "From: a\r\nTo: b\r\n\r\nx\rgone\r\n",
     "From: a\nTo: b\n\nx\n", {}},
    {"long lines whole", sub(false, false), "From: a\nTo: b\n\n" + kLong + "\n.\n",
     "From: a\nTo: b\n\n" + kLong + "\n", {}},
    {"only a header", sub(false, false, "<bob>"), "Subject: s\n",
     "Subject: s\nFrom: <carl@mail.test.example>\nTo: <bob>\n", {}},
};

TEST(Drommel, ReadMessageWritesTheFileAndFindsRecipients) {
    for (const auto& c : kMsgCases) {
        std::istringstream in(c.in);
        std::ostringstream out;
        Addrs rcpts;
        read_message(in, c.sub, out, rcpts);
        EXPECT_EQ(out.str(), c.out) << c.name;
        EXPECT_EQ(rcpts, c.rcpts) << c.name;
    }
}

TEST(Drommel, WarningComesFirst) {
    Submission s = sub(false, false, "<bob>");
    // Carries no line feed: read_message adds it.
    s.warning = "X-Authentication-Warning: h: carl set sender to boss using -f";
    std::istringstream in("Subject: s\n\nx\n");
    std::ostringstream out;
    Addrs rcpts;
    read_message(in, s, out, rcpts);
    EXPECT_EQ(out.str(), s.warning + "\nSubject: s\nFrom: <carl@mail.test.example>\nTo: <bob>\n\nx\n");
}

// Mail programs pass an option's value glued to it or as the next argument.
struct ArgCase { Addrs args; const char* from; const char* mailfrom; Addrs rcpts; bool t; };
// A value glued to -f or -mailfrom works like one in the next argument, and the -F name must not
// end up among the recipients. A final -f with nothing after it empties from.
const ArgCase kArgCases[] = {
    {{"-f", "carol@localhost", "-oi", "bob"}, "carol@localhost", "", {"<bob>"}, false},
    {{"-fcarol@localhost", "bob"}, "carol@localhost", "", {"<bob>"}, false},
    {{"-mailfrom", "<>", "bob"}, "login", "<>", {"<bob>"}, false},
    {{"-mailfrombounce@x.example", "bob"}, "login", "bounce@x.example", {"<bob>"}, false},
    {{"-F", "Carol Jones", "-f", "carol", "-t"}, "carol", "", {}, true},
    {{"-FCarol", "bob", "<ann@y.example>"}, "login", "", {"<bob>", "<ann@y.example>"}, false},
    {{"-i", "-v", "bob", "-f"}, "", "", {"<bob>"}, false},
};

TEST(Drommel, ParseArgsKeepsOptionValuesWithTheirOption) {
    for (const auto& c : kArgCases) {
        Args a;
        // Preset so that a row without -f shows the value left as it was.
        a.from = "login";
        parse_args(a, c.args);
        std::string shown;
        for (const auto& w : c.args) shown += w + " ";
        EXPECT_EQ(a.from, c.from) << shown;
        EXPECT_EQ(a.mailfrom, c.mailfrom) << shown;
        EXPECT_EQ(a.rcpts, c.rcpts) << shown;
        EXPECT_EQ(a.t, c.t) << shown;
    }
}

}  // namespace
