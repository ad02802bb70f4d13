// Query building and answer parsing of the resolver's wire side.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/tolmar_dns_msg.h"
#include "tolmar/dns/dns_bk.h"

using namespace tolmar;

namespace {

// Builds one class 1 query in an 8192-byte buffer and trims the vector to the length bk_mkquery
// returns, so whole messages can be compared. A negative return becomes an empty vector, which is
// how the refusal tests recognise a failure.
std::vector<uint8_t> query(int id, const char* name, int type) {
    std::vector<uint8_t> buf(8192);
    int n = bk_mkquery(id, 0, name, 1, type, buf.data(), static_cast<int>(buf.size()));
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// The expectation is not fatal, so the caller gets the answer even when parsing failed; callers
// assert the sizes before they index into it.
BkAnswer parse_ok(const DnsMsg& m) {
    BkAnswer a;
    std::string why;
    EXPECT_EQ(bk_parse(m.b.data(), m.size(), a, why), 1) << why;
    return a;
}

// The counterpart of parse_ok: it expects a 0 return and hands back the reason, so a test can pin
// the exact text.
std::string parse_bad(const DnsMsg& m) {
    BkAnswer a;
    std::string why;
    EXPECT_EQ(bk_parse(m.b.data(), m.size(), a, why), 0);
    return why;
}

}  // namespace

TEST(DnsQuery, MatchesAHandMadeQuery) {
    // id 1203, RD set, one question example.test MX IN
    const uint8_t want[] = {0x04, 0xb3, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                            7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0,
                            0, 15, 0, 1};
    std::vector<uint8_t> w(want, want + sizeof want);
    EXPECT_EQ(query(1203, "example.test.", 15), w);
    // the final '.' adds nothing; the length is the encoded name plus 16
    EXPECT_EQ(query(1203, "example.test", 15), w);
    // "a.b." encodes as 1 a 1 b 0, five bytes. The other 16 are the 12-byte header plus two bytes
    // each of type and class.
    EXPECT_EQ(query(7, "a.b.", 1).size(), 5u + 16u);
}

TEST(DnsQuery, RefusesWhatCannotBeEncoded) {
    uint8_t small[15];
    // "a." needs 3 + 16 = 19 bytes, so the header would fit in these 15 but the question would
    // not.
    EXPECT_EQ(bk_mkquery(1, 0, "a.", 1, 1, small, sizeof small), -1);
    std::string longlabel(64, 'a');
    // A label length has six bits, since the top two mark other label kinds. 63 is therefore the
    // longest label and 64 must be refused; the next check holds the limit from the other side.
    EXPECT_TRUE(query(1, (longlabel + ".test.").c_str(), 1).empty());
    EXPECT_FALSE(query(1, (std::string(63, 'a') + ".test.").c_str(), 1).empty());
    // a name longer than the work buffer
    std::string huge;
    // 200 labels of 61 characters make 12200, more than the 8192 bytes query() offers.
    for (int i = 0; i < 200; i++) huge += std::string(60, 'x') + ".";
    EXPECT_TRUE(query(1, huge.c_str(), 1).empty());
}

TEST(DnsParse, MxAnswerWithCompressedNamesAndGlue) {
    DnsMsg m;
    m.header(101, 1, 2, 0, 1);
    m.question("example.test.", 15);  // name at offset 12
    m.ptr(12);
    // rr() returns the offset of the first data byte. It is kept for end_rr, which writes the data
    // length into the two bytes before it, and for the pointer to mx1 below.
    size_t s = m.rr(15);
    m.u16(10).name("mx1", true).ptr(12);  // mx1.example.test. at offset s+2
    m.end_rr(s);
    int mx1 = static_cast<int>(s + 2);
    m.ptr(12);
    s = m.rr(15);
    // 40000 does not fit a signed 16-bit number, where it would turn into -25536, so this record
    // shows that preferences are read unsigned.
    m.u16(40000).name("mx2.other.test.");
    m.end_rr(s);
    m.a_rr(mx1, 127, 0, 0, 3);

    BkAnswer a = parse_ok(m);
    EXPECT_EQ(a.id, 101);
    ASSERT_EQ(a.questions.size(), 1u);
    EXPECT_EQ(a.questions[0].name, "example.test.");
    EXPECT_EQ(a.questions[0].type, 15);
    ASSERT_EQ(a.rrs.size(), 3u);
    EXPECT_EQ(a.rrs[0].owner, "example.test.");
    EXPECT_EQ(a.rrs[0].data, "mx1.example.test.");
    EXPECT_EQ(a.rrs[0].pref, 10);
    EXPECT_EQ(a.rrs[1].pref, 40000);
    EXPECT_EQ(a.rrs[1].data, "mx2.other.test.");
    EXPECT_EQ(a.rrs[2].type, 1);
    EXPECT_EQ(a.rrs[2].owner, "mx1.example.test.");
    EXPECT_EQ(a.rrs[2].data, "127.0.0.3");
}

TEST(DnsParse, CnamePtrAndSkippedTypes) {
    DnsMsg m;
    m.header(5, 1, 4);
    m.question("www.example.test.", 1);
    m.ptr(12);
    size_t s = m.rr(5);
    // The question name starts at 12 and its "www" label takes 4 bytes, so 16 is where
    // "example.test." begins.
    m.name("host", true).ptr(16);  // host.example.test.
    m.end_rr(s);
    m.ptr(12);
    s = m.rr(16);  // TXT: skipped, cursor moves by the data length
    m.u8(3).u8('a').u8('b').u8('c');
    m.end_rr(s);
    m.ptr(12);
    s = m.rr(12);
    m.name("ptr.target.");
    m.end_rr(s);
    m.ptr(12);
    s = m.rr(28);  // AAAA: skipped
    for (int i = 0; i < 16; i++) m.u8(i);
    m.end_rr(s);

    BkAnswer a = parse_ok(m);
    // Four records went in and two are kept. Skipped types leave no empty entry, so the PTR record
    // moves up to index 1.
    ASSERT_EQ(a.rrs.size(), 2u);
    EXPECT_EQ(a.rrs[0].type, 5);
    EXPECT_EQ(a.rrs[0].data, "host.example.test.");
    EXPECT_EQ(a.rrs[1].type, 12);
    EXPECT_EQ(a.rrs[1].data, "ptr.target.");
}

TEST(DnsParse, ResponseCodeIsKept) {
    DnsMsg m;
    // The response code is the low four bits of the flags word: 0x8180 | 3 gives 0x8183. Such an
    // answer is well formed, so parsing succeeds and the caller judges the code.
    m.header(5, 1, 0, 0, 0, 3);
    m.question("nosuch.test.", 15);
    EXPECT_EQ(parse_ok(m).rcode(), 3);
}

// Each case is an answer that must be refused as bad data without reading
// beyond its bytes (the sanitizers catch any overrun).
TEST(DnsParse, MalformedAnswersAreBadData) {
    struct Case {
        const char* what;
        DnsMsg m;
    };
    std::vector<Case> cases;
    {
        DnsMsg m;
        m.u16(1).u16(0x8180).u16(1);
        cases.push_back({"header cut short", m});
    }
    {
        DnsMsg m;
        m.header(1, 1, 0).name("example.test", true);  // no final 0 byte
        cases.push_back({"name runs off the end", m});
    }
    {
        DnsMsg m;
        m.header(1, 1, 0).question("a.test.", 15);
        // Removes the class and the low byte of the type, leaving one byte where two are needed.
        m.b.resize(m.b.size() - 3);
        cases.push_back({"question type cut", m});
    }
    {
        DnsMsg m;
        m.header(1, 1, 0).ptr(12).u16(15).u16(1);
        cases.push_back({"pointer to itself", m});
    }
    {
        DnsMsg m;
        // Offset 14 holds the high byte of the type, a 0 that would read as the end of a name.
        // Following the pointer would stay inside the buffer, yet the message must be refused.
        m.header(1, 1, 0).ptr(14).u16(15).u16(1).ptr(12);
        cases.push_back({"pointer forwards", m});
    }
    {
        DnsMsg m;
        m.header(1, 2, 0).question("a.test.", 15);  // second question loops back on itself
        int at = static_cast<int>(m.size());
        // The first question ends at 24, so this label sits at 24 and its pointer at 26 leads back
        // to it. The pointer goes backwards, as a valid one does, but each turn would add another
        // "x." without end.
        m.name("x", true).ptr(at).u16(1).u16(1);
        cases.push_back({"pointer loop through a label", m});
    }
    {
        DnsMsg m;
        m.header(1, 1, 0).u8(64);
        for (int i = 0; i < 64; i++) m.u8('a');
        m.u8(0).u16(1).u16(1);
        cases.push_back({"label of 64", m});
    }
    {
        DnsMsg m;
        // Masked to six bits, 0x41 would be a label of one byte followed by a proper end and
        // question. It is the top bits that must cause the refusal.
        m.header(1, 1, 0).u8(0x41).u8(0).u8(0).u16(1).u16(1);
        cases.push_back({"0x40 label type", m});
    }
    {
        DnsMsg m;
        m.header(1, 1, 0).u8(0x81).u8(0).u8(0).u16(1).u16(1);
        cases.push_back({"0x80 label type", m});
    }
    {
        DnsMsg m;
        m.header(1, 101, 0);
        cases.push_back({"qdcount 101", m});
    }
    {
        DnsMsg m;
        // No single count is above 100 here; it is their sum, 201, that is too many.
        m.header(1, 0, 100, 100, 1);
        cases.push_back({"201 records", m});
    }
    {
        DnsMsg m;
        m.header(1, 1, 5).question("a.test.", 15);
        m.a_rr(12, 1, 2, 3, 4);
        cases.push_back({"ancount beyond the buffer", m});
    }
    {
        DnsMsg m;
        m.header(1, 1, 1).question("a.test.", 15).ptr(12);
        size_t s = m.rr(16);
        // All 1001 bytes are really present, so the refusal cannot come from the end of the
        // buffer.
        for (int i = 0; i < 1001; i++) m.u8('x');
        m.end_rr(s);
        cases.push_back({"data length 1001", m});
    }
    {
        DnsMsg m;
        m.header(1, 1, 1).question("a.test.", 15).ptr(12);
        // The record header is written by hand because end_rr would store the true length, 4,
        // instead of the false 40.
        m.u16(1).u16(1).u32(1).u16(40).u8(1).u8(2).u8(3).u8(4);
        cases.push_back({"data length beyond the buffer", m});
    }
    {
        DnsMsg m;
        m.header(1, 1, 1).question("a.test.", 15).ptr(12);
        size_t s = m.rr(1);
        m.u8(1).u8(2).u8(3);
        m.end_rr(s);
        cases.push_back({"A record of 3 bytes", m});
    }
    {
        DnsMsg m;
        m.header(1, 1, 1).question("a.test.", 15).ptr(12);
        size_t s = m.rr(15);
        m.u16(10).name("mx.longer.than.the.data");
        m.end_rr(s);
        // Six bytes cover the preference and the first four bytes of the host: 2, m, x and the
        // length of "longer". The rest of the name still lies in the message, so the limit must be
        // the record's data and not the buffer.
        m.b[s - 1] = 6;  // data length cuts the host name
        cases.push_back({"MX host beyond its data", m});
    }
    {
        DnsMsg m;
        m.header(1, 1, 0).u8(0).u16(0).u16(0);
        cases.push_back({"empty question of type 0", m});
    }
    {
        DnsMsg m;
        m.header(1, 1, 0);
        // 17 labels of 63 bytes: a name of more than 1023 characters
        for (int i = 0; i < 17; i++) {
            // Each label adds 64 characters with its dot: 16 of them give 1024 and 17 give 1088.
            m.u8(63);
            for (int k = 0; k < 63; k++) m.u8('n');
        }
        m.u8(0).u16(1).u16(1);
        cases.push_back({"name over 1023 characters", m});
    }
    for (auto& c : cases) {
        // Both are new for each case, so a reason left by an earlier one cannot satisfy the check
        // that why is filled.
        BkAnswer a;
        std::string why;
        // copy into an exact-size heap buffer so any overrun is an ASan error
        std::vector<uint8_t> exact(c.m.b);
        EXPECT_EQ(bk_parse(exact.data(), exact.size(), a, why), 0) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
    DnsMsg q;
    q.header(1, 101, 0);
    EXPECT_EQ(parse_bad(q), "** show_q Bad data qdcount, discarding packet");
}

TEST(DnsParse, GetStringDirect) {
    DnsMsg m;
    m.name("example.test.");             // 0
    m.name("www", true).ptr(0);          // 14
    m.name("a", true).ptr(14);           // 20: pointer to a name that points again
    m.u8(0);                             // root at 24
    // Starts at 14, behind the 14 bytes of "example.test.", to read a name that ends in a pointer
    // to offset 0.
    BkCursor c{m.b.data(), m.size(), 14, m.size()};
    EXPECT_EQ(get_string(c), "www.example.test.");
    EXPECT_EQ(c.pos, 20u) << "cursor ends behind the first pointer";
    EXPECT_EQ(get_string(c), "a.www.example.test.");
    EXPECT_EQ(c.pos, 24u);
    // A root name and a failed read both give an empty string; only the bad flag tells them apart.
    EXPECT_EQ(get_string(c), "");
    EXPECT_FALSE(c.bad);
    EXPECT_EQ(c.pos, 25u);
    EXPECT_EQ(get_string(c), "");
    EXPECT_TRUE(c.bad) << "reading at the end is bad data";

    // a 63-byte label reached through a pointer is read whole
    DnsMsg l;
    l.u8(63);
    for (int i = 0; i < 63; i++) l.u8('z');
    l.u8(0).ptr(0);
    BkCursor c2{l.b.data(), l.size(), 65, l.size()};
    EXPECT_EQ(get_string(c2), std::string(63, 'z') + ".");
}

TEST(DnsParse, ShortAndLongStopAtTheEnd) {
    const uint8_t b[] = {0x12, 0x34, 0x56, 0x78, 0x9a};
    BkCursor c{b, sizeof b, 0, sizeof b};
    // Four of the five bytes go here, which leaves one, too few for a short. -1 can mark the
    // failure because the values read are unsigned.
    EXPECT_EQ(get_long(c), 0x12345678LL);
    EXPECT_EQ(get_short(c), -1);
    EXPECT_TRUE(c.bad);
    BkCursor d{b, sizeof b, 3, sizeof b};
    EXPECT_EQ(get_short(d), 0x789a);
    EXPECT_EQ(get_long(d), -1);
}

TEST(DnsTypes, Mnemonics) {
    struct {
        int t;
        const char* n;
    } cases[] = {{1, "A"}, {5, "CNAME"}, {12, "PTR"}, {15, "MX"}, {23, "NSAP_PTR"},
                 {28, "AAAA"}, {29, "LOC"}, {252, "AXFR"}, {255, "ANY"}, {30, "Unknown"}, {0, "Unknown"}};
    for (auto& c : cases) EXPECT_STREQ(type_name(c.t), c.n) << c.t;
}
