// Tests of the POP3 dispatcher and RETR/TOP: the bytes a client receives.
//
// A session is put on a real channel (one end of a socket pair with small
// buffers, so writes are refused and resumed), its message table points into
// a bin file written here, and the loop's write/continue steps are driven by
// hand.  The wire form is checked against an independent line-by-line
// conversion.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/lang.h"
#include "keskel_chan_fixture.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_cmd.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_tcp.h"
#include "keskel/store_files.h"
#include "vk_conf/vk_conf.h"

using namespace keskel;

namespace {

struct Msg {
    std::string text;
    bool read = false;
    int deleted = 0;
};

// count_lf - lines as the store counts them for the POP size
int count_lf(const std::string& s) {
    int n = 0;
    for (char ch : s) n += ch == '\n';
    return n;
}

// reference - the wire form of a stored message, line by line
std::string reference(const std::string& stored, bool read, int top_lines, int hdrlines) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < stored.size()) {
        size_t lf = stored.find('\n', pos);
        if (lf == std::string::npos) {
            lines.push_back(stored.substr(pos));
            break;
        }
        lines.push_back(stored.substr(pos, lf - pos + 1));
        pos = lf + 1;
    }
    std::string out;
    bool placed = false;
    int countdown = top_lines < 0 ? -1 : top_lines + hdrlines;
    for (size_t i = 0; i < lines.size(); i++) {
        std::string l = lines[i];
        bool has_lf = !l.empty() && l.back() == '\n';
        if (has_lf) l.pop_back();
        if (has_lf && !l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty() && l[0] == '.') out += '.';
        out += l + "\r\n";
        if (!has_lf) break;
        if (countdown > 0 && --countdown == 0) break;
        if (!placed && i + 1 < lines.size() && (lines[i + 1][0] == '\r' || lines[i + 1][0] == '\n')) {
            out += read ? "Status: RO\r\n" : "Status: U\r\n";
            placed = true;
        }
    }
    return out + ".\r\n";
}

class PopCmdTest : public keskel_test::PopChanTest {
protected:
    void settings() override { vkc_put(pkey("retr_chunk"), "3000"); }

    // load - the messages into one bin and a logged-in session
    void load(const std::vector<Msg>& msgs, bool crlf_stored) {
        pop3chan* p = pchan_get(chan);
        p->user = p->user_encoded = "u";
        p->bindir_dir = root + "/bins";
        p->state = S_TRANS;
        p->crlf_stored = crlf_stored;
        std::string bin;
        std::vector<msgrec> recs;
        for (const auto& m : msgs) {
            msgrec r{};
            bin += frame_line(static_cast<long>(m.text.size()));
            r.offset = static_cast<int32_t>(bin.size());
            r.size = static_cast<int32_t>(m.text.size());
            size_t hdr_end = m.text.find("\n\n");
            if (hdr_end == std::string::npos) hdr_end = m.text.find("\r\n\r\n");
            r.hdrlines = hdr_end == std::string::npos ? count_lf(m.text) : count_lf(m.text.substr(0, hdr_end + 1));
            r.nlines = count_lf(m.text) - r.hdrlines;
            r.read = r.s_read = m.read;
            r.deleted = r.s_deleted = m.deleted;
            recs.push_back(r);
            bin += m.text + ">>\r\n";
        }
        std::ofstream(root + "/bins/u.bin/bin00000.dat", std::ios::binary) << bin;
        p->msgs = recs;
        p->nmsgs = static_cast<int>(recs.size());
        p->bins = std::vector<binrec>(1);
        p->nbins = 1;
    }

    // run - one command; everything the client receives until the output ends
    // body - the text after the first reply line; the announced size in *octets
    static std::string body(const std::string& wire, int* octets) {
        size_t e = wire.find("\r\n");
        std::string first = wire.substr(0, e);
        if (octets) *octets = atoi(first.c_str() + 4);
        return wire.substr(e + 2);
    }

    // pop_bytes - what a client counts: the text before "." without stuffed dots
    static int pop_bytes(const std::string& b) {
        int n = 0;
        size_t pos = 0;
        while (pos < b.size()) {
            size_t e = b.find("\r\n", pos);
            std::string l = b.substr(pos, e - pos);
            pos = e + 2;
            if (l == ".") break;
            if (l.compare(0, 2, "..") == 0) l.erase(0, 1);
            n += static_cast<int>(l.size()) + 2;
        }
        return n;
    }
};

std::string big_message(unsigned seed, bool crlf) {
    std::mt19937 rng(seed);
    std::string eol = crlf ? "\r\n" : "\n";
    std::string m = "Subject: big" + eol + "From: a@b" + eol + eol;
    while (m.size() < 1000000) {
        int len = static_cast<int>(rng() % 120);
        std::string l;
        if (rng() % 5 == 0) l += '.';
        for (int i = 0; i < len; i++) l += static_cast<char>('a' + rng() % 26);
        if (rng() % 13 == 0) l = ".";
        // now and then a line longer than one read of the transfer
        if (rng() % 300 == 0) l.append(5000 + rng() % 6000, 'w');
        m += l + eol;
    }
    return m;
}

}  // namespace

TEST(RetrConvert, OneReadCases) {
    struct Case {
        const char* in;
        char prev;
        bool more;
        const char* out;
        size_t used;
    };
    const Case cases[] = {
        {"a\nb\n", '\n', false, "a\r\nb\r\n", 4},
        {"a\r\nb", '\n', false, "a\r\nb", 4},
        {".x\n..\n", '\n', false, "..x\r\n...\r\n", 6},
        {"\n.y", 'a', false, "\r\n..y", 3},          // the LF carried from the last read
        {"\n.y", '\r', false, "\n..y", 3},           // its CR was sent already
        {"ab\n", 'x', true, "ab", 2},                // a final LF waits for what follows
        {".ab", 'x', false, ".ab", 3},               // not at a line start
        {"H: 1\n\nbody\n", '\n', false, "H: 1\r\nStatus: U\r\n\r\nbody\r\n", 11},
    };
    for (const auto& c : cases) {
        RetrConv st;
        std::string out;
        size_t used = retr_convert(c.in, strlen(c.in), c.prev, c.more, st, out);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(used, c.used) << c.in;
    }
}

TEST_F(PopCmdTest, RetrSmallMessagesExactly) {
    std::vector<Msg> msgs = {
        {"Subject: s\nFrom: a\n\nline 1\n.\n..two\nend\n"},
        {"Subject: no end\n\nlast line"},
        {"Subject: r\n\nread before\n", true},
        {"Only: header\n"},
    };
    load(msgs, false);
    for (size_t i = 0; i < msgs.size(); i++) {
        int octets = 0;
        std::string b = body(run("RETR " + std::to_string(i + 1)), &octets);
        EXPECT_EQ(b, reference(msgs[i].text, msgs[i].read, -1, 0)) << "message " << i + 1;
        // the size counts a Status line, which only a message with a header end gets
        // (the store gives every stored message one)
        bool complete = msgs[i].text.back() == '\n' && msgs[i].text.find("\n\n") != std::string::npos;
        if (complete) {
            EXPECT_EQ(octets, pop_bytes(b)) << "message " << i + 1;
        }
    }
    // RETR marked the first message read: its Status line says so now
    EXPECT_NE(run("RETR 1").find("Status: RO\r\n"), std::string::npos);
}

TEST_F(PopCmdTest, RetrMegabyteOverChunkBoundaries) {
    for (bool crlf : {false, true}) {
        for (const char* chunk : {"1000", "4875", "10000", "100000"}) {
            vkc_put(pkey("retr_chunk"), chunk);
            std::string text = big_message(crlf ? 7 : 3, crlf);
            load({{text}}, crlf);
            int octets = 0;
            std::string b = body(run("RETR 1", 1500), &octets);
            ASSERT_EQ(b.size(), reference(text, false, -1, 0).size()) << "crlf " << crlf << " chunk " << chunk;
            EXPECT_TRUE(b == reference(text, false, -1, 0)) << "crlf " << crlf << " chunk " << chunk;
            EXPECT_EQ(octets, pop_bytes(b));
            EXPECT_EQ(tcp_state(chan), T_WAITCMD);
        }
    }
}

// RETR checks that the X-UIDL header is where the index says, from the
// same read that its first turn sends; a message whose header is not there
// ends the session (its QUIT repairs the store), so each session here meets
// one such message, last.
TEST_F(PopCmdTest, RetrChecksTheUidlHeaderWhereTheIndexPutsIt) {
    struct Case {
        const char* name;
        std::string text;
        int uidl;  // where the index says the value starts
    };
    const std::string far(20000, 'f');  // a header line past the transfer's first read
    const std::vector<Case> good = {
        {"in place", "X-UIDL: abc\nSubject: s\n\nbody\n", 8},
        {"later header", "Subject: s\nX-UIDL: abc\n\nbody\n", 19},
        {"beyond the first read", "Long: " + far + "\nX-UIDL: abc\n\nbody\n", 20015},
    };
    const Case bad[] = {
        {"not there", "X-UIDX: abc\nSubject: s\n\nbody\n", 8},
        {"beyond the first read, not there", "Long: " + far + "\nX-UIDX: abc\n\nbody\n", 20015},
        {"past the message end", "S: 1\n\nb\n", 500},
    };
    for (const auto& last : bad) {
        vkc_put(pkey("check_corruption"), "true");
        std::vector<Case> all = good;
        all.push_back(last);
        std::vector<Msg> msgs;
        // read before: a long header's Status line says so in any turn
        for (const auto& tc : all) msgs.push_back({tc.text, true});
        load(msgs, false);
        for (size_t i = 0; i < all.size(); i++) (*pchan_get(chan)->msgs)[i].uidl = all[i].uidl;
        for (size_t i = 0; i < all.size(); i++) {
            bool corrupt = i + 1 == all.size();
            std::string b = body(run("RETR " + std::to_string(i + 1)), nullptr);
            if (!corrupt) {
                EXPECT_TRUE(b == reference(all[i].text, true, -1, 0)) << all[i].name << ": " << b.size() << " bytes";
            }
            pop3chan* p = tcp_isopen(chan) ? pchan_get(chan) : nullptr;
            EXPECT_EQ(!p || p->state != S_TRANS, corrupt) << all[i].name;
        }
        TearDown();
        SetUp();
    }
}

TEST_F(PopCmdTest, TopOfLongMessageStopsAtItsLineInAnyTurn) {
    std::string text = big_message(5, false);
    load({{text}}, false);
    int hdr = (*pchan_get(chan)->msgs)[0].hdrlines;
    for (const char* chunk : {"4875", "100000"}) {
        vkc_put(pkey("retr_chunk"), chunk);
        for (int lines : {1, 150, 4000, 9000}) {
            std::string b = body(run("TOP 1 " + std::to_string(lines), 1500), nullptr);
            EXPECT_TRUE(b == reference(text, false, lines, hdr)) << "TOP 1 " << lines << " chunk " << chunk;
            EXPECT_EQ(tcp_state(chan), T_WAITCMD);
        }
    }
}

TEST_F(PopCmdTest, TopCountsHeaderAndBodyLines) {
    std::string text = "A: 1\nB: 2\n\nb1\n.b2\nb3\n";
    load({{text}}, false);
    pop3chan* p = pchan_get(chan);
    int hdr = (*p->msgs)[0].hdrlines;
    for (int lines : {0, 2, 50}) {
        int octets = 0;
        std::string b = body(run("TOP 1 " + std::to_string(lines)), &octets);
        EXPECT_EQ(b, reference(text, false, lines, hdr)) << "TOP 1 " << lines;
        EXPECT_EQ(octets, static_cast<int>(text.size()) + count_lf(text) + 11) << "the size of the whole message";
    }
    EXPECT_EQ((*p->msgs)[0].read, 0) << "TOP does not mark the message read";
}

TEST_F(PopCmdTest, TransactionReplies) {
    load({{"S: 1\n\na\n"}, {"S: 2\n\nbb\n"}, {"S: 3\n\nccc\n"}}, false);
    // sizes: stored + one CR per line + "Status: U\r\n"
    EXPECT_EQ(run("STAT"), "+OK 3 69\r\n");
    EXPECT_EQ(run("LIST 2"), "+OK 2 23\r\n");
    EXPECT_EQ(run("DELE 3"), "+OK \r\n");
    EXPECT_EQ(run("DELE 3"), "-ERR message 3 already deleted or moved\r\n");
    EXPECT_EQ(run("RETR 3"), "-ERR message 3 is marked as deleted or moved\r\n");
    EXPECT_EQ(run("RETR 9"), "-ERR invalid message number 9\r\n");
    EXPECT_EQ(run("LIST"), "+OK 2 (45)\r\n1 22\r\n2 23\r\n.\r\n");
    EXPECT_EQ(run("LIST x"), "+OK 2 (45)\r\n1 22\r\n2 23\r\n.\r\n") << "a word reads as no number";
    EXPECT_EQ(run("RSET"), "+OK \r\n");
    EXPECT_EQ(run("LIST 3"), "+OK 3 24\r\n");
    EXPECT_EQ(run("LAST"), "+OK 0\r\n");
    EXPECT_EQ(run("FOO"), "-ERR Invalid command\r\n");
    EXPECT_EQ(run("NOOP"), "+OK\r\n");
}

struct MsgArgCase {
    const char* word;
    MsgArg kind;
    int index;
    const char* shown;
};
const MsgArgCase kMsgArgCases[] = {
    {"1", MsgArg::valid, 0, "1"},          {"3", MsgArg::valid, 2, "3"},
    {"003", MsgArg::valid, 2, "3"},        {"4", MsgArg::out_of_range, -1, "4"},
    // signs and trailing text make no number of a message
    {"+2", MsgArg::out_of_range, -1, "0"}, {"+1", MsgArg::out_of_range, -1, "0"},
    {"2abc", MsgArg::out_of_range, -1, "0"}, {"1x", MsgArg::out_of_range, -1, "0"},
    {"2junk", MsgArg::out_of_range, -1, "0"}, {"1.", MsgArg::out_of_range, -1, "0"},
    {"-1x", MsgArg::out_of_range, -1, "0"}, {"+-1", MsgArg::none, -1, "0"},
    {"0", MsgArg::out_of_range, -1, "0"},  {"-0", MsgArg::out_of_range, -1, "0"},
    {"-1", MsgArg::out_of_range, -1, "-1"},
    {"4294967297", MsgArg::out_of_range, -1, "4294967297"},
    {"2147483648", MsgArg::out_of_range, -1, "2147483648"},
    {"-2147483649", MsgArg::out_of_range, -1, "-2147483649"},
    {"18446744073709551617", MsgArg::out_of_range, -1, "18446744073709551617"},
    {"", MsgArg::none, -1, "0"},           {"x", MsgArg::none, -1, "0"},
    {"-", MsgArg::none, -1, "0"},          {"+x1", MsgArg::none, -1, "0"},
};

TEST(MsgArgTest, NumbersNeverWrapIntoTheMailbox) {
    for (const auto& c : kMsgArgCases) {
        int index = 99;
        std::string shown;
        EXPECT_EQ(msg_arg(c.word, 3, index, shown), c.kind) << c.word;
        EXPECT_EQ(index, c.index) << c.word;
        EXPECT_EQ(shown, c.shown) << c.word;
    }
    EXPECT_EQ(count_arg("4294967297"), 1000000000);
    EXPECT_EQ(count_arg("-5"), 0);
    EXPECT_EQ(count_arg("7x"), 7);
    for (const auto& [word, n] : std::vector<std::pair<std::string, int>>{
             {"2", 2}, {"007", 7}, {"+2", 0}, {"2x", 0}, {"-2", 0}, {"", 0}, {"99999999999", 1000000000}})
        EXPECT_EQ(msg_number(word), n) << word;
}

// Out-of-range and edge arguments against three messages: each gets the
// invalid-number reply and no message changes.
TEST_F(PopCmdTest, OutOfRangeNumbersChangeNothing) {
    load({{"S: 1\n\na\n"}, {"S: 2\n\nbb\n"}, {"S: 3\n\nccc\n"}}, false);
    pop3chan* p = pchan_get(chan);
    struct Case {
        std::string cmd, reply;
    };
    std::vector<Case> cases;
    for (std::string n : {"0", "-1", "4", "4294967297", "4294967296", "2147483648", "-2147483648", "99999999999999999999"}) {
        cases.push_back({"DELE " + n, "-ERR invalid message number\r\n"});
        cases.push_back({"LIST " + n, "-ERR invalid message number\r\n"});
        cases.push_back({"UIDL " + n, "-ERR invalid message number\r\n"});
        cases.push_back({"RETR " + n, "-ERR invalid message number " + n + "\r\n"});
        cases.push_back({"TOP " + n + " 1", "-ERR no such message " + n + "\r\n"});
    }
    // numbers with a sign or trailing text name no message
    for (std::string n : {"+1", "1x", "2junk", "+3", "3.", "1,2", "-1x"}) {
        cases.push_back({"DELE " + n, "-ERR invalid message number\r\n"});
        cases.push_back({"LIST " + n, "-ERR invalid message number\r\n"});
        cases.push_back({"UIDL " + n, "-ERR invalid message number\r\n"});
        cases.push_back({"RETR " + n, "-ERR invalid message number 0\r\n"});
        cases.push_back({"TOP " + n + " 1", "-ERR no such message 0\r\n"});
    }
    cases.push_back({"DELE", "-ERR invalid message number\r\n"});
    cases.push_back({"RETR x", "-ERR invalid message number 0\r\n"});
    cases.push_back({"TOP 1 4294967297", ""});  // in range: the whole message
    for (const auto& c : cases) {
        std::string got = run(c.cmd);
        if (!c.reply.empty()) EXPECT_EQ(got, c.reply) << c.cmd;
        else EXPECT_EQ(got.rfind("+OK ", 0), 0u) << c.cmd;
        for (int i = 0; i < 3; i++) EXPECT_EQ((*p->msgs)[static_cast<size_t>(i)].deleted, 0) << c.cmd << " message " << i + 1;
    }
    EXPECT_EQ(run("DELE 2"), "+OK \r\n");
    EXPECT_EQ((*p->msgs)[1].deleted, 1);
    EXPECT_EQ((*p->msgs)[0].deleted + (*p->msgs)[2].deleted, 0) << "only the named message";
}

TEST_F(PopCmdTest, DeleAllThenRsetKeepsMovedMessagesMoved) {
    load({{"S: 1\n\na\n"}, {"S: 2\n\nb\n", false, -1}, {"S: 3\n\nc\n"}}, false);
    pop3chan* p = pchan_get(chan);
    EXPECT_EQ(run("DELE all"), "+OK 3 messages deleted\r\n");
    EXPECT_EQ((*p->msgs)[1].deleted, -1) << "a moved message stays moved";
    run("RSET");
    EXPECT_EQ((*p->msgs)[0].deleted, 0);
    EXPECT_EQ((*p->msgs)[1].deleted, -1) << "RSET must not bring a moved message back";
    EXPECT_EQ((*p->msgs)[2].deleted, 0);
}

TEST_F(PopCmdTest, ListingOf250MessagesArrivesWhole) {
    std::vector<Msg> msgs(250, Msg{"S: x\n\nbody\n"});
    msgs[7].deleted = 1;
    load(msgs, false);
    std::string got = run("LIST", 64);
    std::string want = "+OK 249 (" + std::to_string(249 * 25) + ")\r\n";
    for (int i = 1; i <= 250; i++)
        if (i != 8) want += std::to_string(i) + " 25\r\n";
    EXPECT_EQ(got, want + ".\r\n");
    std::string uidl = run("UIDL", 64);
    EXPECT_EQ(std::count(uidl.begin(), uidl.end(), '\n'), 251) << "header, 249 lines and the dot";
}

TEST_F(PopCmdTest, AuthorisationStateReplies) {
    pop3chan* p = pchan_get(chan);
    p->state = S_AUTH1;
    EXPECT_EQ(run("STAT"), "-ERR Invalid command not logged in\r\n");
    EXPECT_EQ(run("AUTH PLAIN dXNlcgB1c2VyAHNlY3JldA=="), "-ERR Authentication method PLAIN not supported\r\n")
        << "only the mechanism is echoed, never the credentials";
    EXPECT_EQ(run("APOP u 0123456789abcdef0123456789abcdef"), "-ERR Authentication method APOP not supported\r\n");
    EXPECT_EQ(run("USER a b"), "-ERR Sorry  invalid username\r\n") << "white space would shift helper fields";
    EXPECT_EQ(run("USER " + std::string(80, 'a')), "-ERR Sorry  invalid username length\r\n");
    EXPECT_EQ(run("USER ../x"), "-ERR Sorry  invalid username\r\n");
    EXPECT_EQ(run("QUIT"), "+OK bye\r\n");
}
