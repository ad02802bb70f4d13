// Channel table, line assembly, output cap, time-outs and admission of the
// SMTP server's loop, driven over socket pairs and loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tolmar_lib_fixture.h"
#include "tolmar/session/cmd.h"
#include "tolmar/dns/dns_mx.h"
#include "tolmar/core/tcp.h"

using namespace tolmar;

namespace {

// Drives the channel layer with a recording session in place of the real one: record keeps what
// the layer reports in g_events, state_of answers with g_sess_state, and outbound channels hand
// their lines to chanfn. Inbound channels sit on socket pairs, outbound ones connect to a loopback
// listener. A test writes bytes at the peer's end, moves them on with drain or tcp_wait_pass and
// then looks at the records. Settings have to be in place before the channel is made or
// tcp_wait_setup is called. The records are globals which SetUp empties.
struct Event {
    int c;
    int ev;
    std::string line;
};
std::vector<Event> g_events;
// Tests set this to tell the line layer which part of a message the session is in; the answer is
// the same for any channel.
int g_sess_state = CS_COMMAND;

// An event may come without a text, and a null pointer is stored as an empty line.
void record(int c, const char* line, int ev) { g_events.push_back({c, ev, line ? line : ""}); }
int state_of(int) { return g_sess_state; }

std::vector<std::string> lines_of(int c) {
    std::vector<std::string> out;
    for (const auto& e : g_events)
        if (e.c == c && e.ev == EV_LINE) out.push_back(e.line);
    return out;
}

// The earliest event of the channel, or -1 when there is none. The admission tests use -1 as "not
// yet announced".
int first_event(int c) {
    for (const auto& e : g_events)
        if (e.c == c) return e.ev;
    return -1;
}

std::vector<std::string> g_fnlines;
// The number given when the channel was opened is put before the text, so "7:220 hello" shows that
// both were handed through.
void chanfn(int p1, char* line) { g_fnlines.push_back(std::to_string(p1) + ":" + line); }

class TolmarTcpTest : public tolmar_test::SupportTest {
protected:
    // Closed in TearDown. A test that closes one itself must also take it out of the list, or a
    // descriptor number since reused could be closed.
    std::vector<int> peers;

    void SetUp() override {
        SupportTest::SetUp();
        g_events.clear();
        g_fnlines.clear();
        g_sess_state = CS_COMMAND;
        tcp_session_hooks h;
        h.event = record;
        h.state = state_of;
        tcp_set_session(h);
        tcp_startup();
        mx_reset();
    }
    void TearDown() override {
        // Comes before the hooks are replaced, so an event caused by the reset would still reach
        // record.
        tcp_startup();
        for (int p : peers) close(p);
        tcp_set_session(tcp_session_hooks());
        SupportTest::TearDown();
    }

    // An inbound channel over a socket pair; returns the channel, peer in *peer.
    int pair_chan(int* peer, const char* ip = "10.1.2.3") {
        // One end goes to the channel, which closes it; the other stays with the test. The 2
        // passed to tcp_attach marks the channel as inbound.
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peers.push_back(sv[1]);
        *peer = sv[1];
        return tcp_attach(sv[0], 2, ip);
    }

    // listen_loopback - a listening socket on a free loopback port in *ls,
    // its "address:port" in *dst
    void listen_loopback(int* ls, std::string* dst) {
        *ls = socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at zero, so the kernel picks a free one and getsockname below finds out
        // which.
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(*ls, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        ASSERT_EQ(listen(*ls, 5), 0);
        socklen_t len = sizeof sin;
        getsockname(*ls, reinterpret_cast<sockaddr*>(&sin), &len);
        *dst = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    }

    // connect_out - an outbound channel (callback chanfn, 7) to a loopback
    // listener: the channel in *c, the accepted peer in *srv, the listener
    // in *ls (the caller closes it)
    void connect_out(int* c, int* srv, int* ls) {
        // The address carries its own port, which tcp_open uses in place of the 25 passed as its
        // last argument.
        std::string dst;
        // A failed ASSERT in a helper returns from that helper alone; the wrapper makes the caller
        // stop too.
        ASSERT_NO_FATAL_FAILURE(listen_loopback(ls, &dst));
        *c = tcp_open(dst.c_str(), chanfn, 7, 25);
        ASSERT_GE(*c, 0);
        *srv = accept(*ls, nullptr, nullptr);
        ASSERT_GE(*srv, 0);
        peers.push_back(*srv);
    }
    void send_raw(int peer, const std::string& data) {
        ASSERT_EQ(write(peer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

    // Everything buffered is read and handed out.
    void drain(int c) {
        // One read, then the lines it completed. The limit of 100 makes a channel that stays in
        // T_NEXTCMD fail the test rather than hang it. Input larger than the buffer needs further
        // calls.
        tcp_doread(c);
        for (int i = 0; i < 100 && tcp_state(c) == T_NEXTCMD; i++) tcp_nextcmd(c);
    }
};

struct LineCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
};

// A line ends at LF, and one CR directly before it is removed: "x\r\r\n" gives "x\r". The case
// with a NUL passes its length, as the text would otherwise end at that byte.
TEST_F(TolmarTcpTest, CutsInputIntoLines) {
    const LineCase cases[] = {
        {"crlf", "HELO a\r\n", {"HELO a"}},
        {"bare lf", "HELO a\n", {"HELO a"}},
        {"only the CR before LF goes", "x\r\r\n", {"x\r"}},
        {"nul becomes blank", std::string("a\0b\r\n", 5), {"a b"}},
        {"two at once", "one\r\ntwo\r\n", {"one", "two"}},
        {"partial waits", "no end yet", {}},
        {"empty line", "\r\n", {""}},
    };
    conf();
    for (const auto& tc : cases) {
        g_events.clear();
        int peer;
        int c = pair_chan(&peer);
        ASSERT_GE(c, 0);
        send_raw(peer, tc.input);
        drain(c);
        EXPECT_EQ(lines_of(c), tc.lines) << tc.name;
        // Also holds for the case without a line end: the text stays buffered while the channel
        // waits for more.
        EXPECT_EQ(tcp_state(c), T_WAITCMD) << tc.name;
        tcp_doclose(c);
    }
}

// Data waiting beyond one input buffer is read in the same pass, not one
// buffer a pass (a message's body would take a pass every 4 KB).
TEST_F(TolmarTcpTest, DataBeyondOneBufferIsReadInOnePass) {
    conf();
    tcp_wait_setup();
    int peer;
    int c = pair_chan(&peer);
    ASSERT_GE(c, 0);
    // The connection is announced first, in passes of its own, so that the count below covers the
    // data alone.
    for (int i = 0; i < 20 && first_event(c) < 0; i++) tcp_wait_pass();  // the announcement
    g_events.clear();
    std::string data;
    // 200 lines of 100 bytes make 20000 bytes, nearly five buffers of 4 KB, so reading one buffer
    // a pass would need about five passes.
    for (int i = 0; i < 200; i++) data += std::string(98, static_cast<char>('a' + i % 26)) + "\r\n";
    send_raw(peer, data);
    int passes = 0;
    while (passes < 20 && lines_of(c).size() < 200) {
        tcp_wait_pass();
        ++passes;
    }
    EXPECT_EQ(lines_of(c).size(), 200u);
    EXPECT_EQ(passes, 1);
    tcp_doclose(c);
}

// What follows AUTH is masked except a method name: "AUTH LOGIN" stays whole, while a lone word
// that is no method becomes xxxx. For XZINTEL the second word is masked, the third kept and the
// rest dropped. The X-BRUSK-Approved header is masked at the start of a line only, with one blank
// after the colon.
TEST(TolmarTcpMask, CredentialsNeverReachTheDataLog) {
    struct Case {
        const char* line;
        // With 1 the whole line is masked whatever it says, because a bare credential has nothing
        // in its text to recognise it by.
        int secret;
        const char* shown;
    };
    const Case cases[] = {
        {"AUTH PLAIN AGJvYgBzZWNyZXQ=", 0, "AUTH PLAIN xxxx"},
        {"auth login Ym9i", 0, "auth login xxxx"},
        {"AUTH LOGIN", 0, "AUTH LOGIN"},
        {"c2VjcmV0", 1, "xxxx"},
        {"XZINTEL s3cret shutdown now", 0, "XZINTEL xxxx shutdown"},
        {"xzintel 4711 authencode bob hunter2", 0, "xzintel xxxx authencode"},
        {"xzintel 1234567", 0, "xzintel xxxx"},
        {"MAIL FROM:<a@b>", 0, "MAIL FROM:<a@b>"},
        {"X-BRUSK-Approved: list-pw", 0, "X-BRUSK-Approved: xxxx"},
        {"x-brusk-approved:list-pw", 0, "x-brusk-approved: xxxx"},
        {"X-BRUSK-Approved:", 0, "X-BRUSK-Approved: xxxx"},
        {"Subject: X-BRUSK-Approved: list-pw", 0, "Subject: X-BRUSK-Approved: list-pw"},
        {"AUTH PLAIN AGJvYgBzZWNyZXQ=AUTH PLAIN AGJvYgBzZWNyZXQ=", 0, "AUTH PLAIN xxxx"},
        {"AUTH AGJvYgBzZWNyZXQ=", 0, "AUTH xxxx"},
        {"AUTH AGJvYgBzZWNyZXQ= more", 0, "AUTH xxxx"},
    };
    for (const auto& tc : cases) EXPECT_EQ(tcp_maskline(tc.line, tc.secret), tc.shown) << tc.line;
}

int g_secret_next = 0;
// Answers the hook that says whether the line just read is a credential; the test sets
// g_secret_next before reading one.
int secret_of(int, const char*) { return g_secret_next; }

TEST_F(TolmarTcpTest, DataLogMasksAuthLines) {
    start_log("log_data true\n");
    tcp_session_hooks h;
    h.event = record;
    h.state = state_of;
    h.secret = secret_of;
    // Replaces the hooks from SetUp, which have no secret function.
    tcp_set_session(h);
    int peer;
    int c = pair_chan(&peer);
    send_raw(peer, "AUTH LOGIN\r\n");
    drain(c);
    // The line after AUTH LOGIN carries no keyword, so the session's answer is what gets it
    // masked. The flag goes back to 0 before the next line, which must be masked by its own text.
    g_secret_next = 1;
    send_raw(peer, "Ym9i\r\n");
    drain(c);
    g_secret_next = 0;
    send_raw(peer, "AUTH PLAIN AGJvYgBzZWNyZXQ=\r\n");
    drain(c);
    // Output is logged too, marked >>>, and has to pass through the same masking.
    tcp_write_s(c, "AUTH PLAIN AGJvYgBzZWNyZXQ=\r\n");
    std::string log = main_log();
    EXPECT_NE(log.find("<<< AUTH LOGIN\n"), std::string::npos);
    EXPECT_NE(log.find("<<< xxxx\n"), std::string::npos);
    EXPECT_NE(log.find("<<< AUTH PLAIN xxxx\n"), std::string::npos);
    EXPECT_NE(log.find(">>> AUTH PLAIN xxxx\n"), std::string::npos);
    EXPECT_EQ(log.find("Ym9i"), std::string::npos);
    EXPECT_EQ(log.find("AGJvYgBzZWNyZXQ="), std::string::npos);
    EXPECT_EQ(lines_of(c).size(), 3u);
    tcp_doclose(c);
}

TEST_F(TolmarTcpTest, OverLongLineComesInTwoPiecesAndFoldsOnlyInHeaders) {
    conf();
    // A line cut in a header must go on as a folded header, since its rest would otherwise read as
    // a new header line; in the body an added tab would change the message.
    for (int st : {CS_HEADERS, CS_BODY}) {
        g_events.clear();
        g_sess_state = st;
        int peer;
        int c = pair_chan(&peer);
        std::string big(5000, 'x');
        send_raw(peer, big + "\r\n");
        // 5002 bytes do not fit one input buffer, so a single drain cannot deliver both pieces.
        for (int i = 0; i < 4; i++) drain(c);
        auto ls = lines_of(c);
        ASSERT_EQ(ls.size(), 2u) << st;
        EXPECT_GE(ls[0].size(), static_cast<size_t>(TCP_LONGLINE));
        EXPECT_LE(ls[0].size(), static_cast<size_t>(TCP_INMAX));
        std::string rest = ls[1];
        if (st == CS_HEADERS) {
            ASSERT_FALSE(rest.empty());
            EXPECT_EQ(rest[0], '\t');
            // The tab was added by the line layer; without it the two pieces must add up to the
            // 5000 bytes sent.
            rest.erase(0, 1);
        }
        EXPECT_EQ(ls[0].size() + rest.size(), 5000u) << st;
        tcp_doclose(c);
    }
}

TEST_F(TolmarTcpTest, OpenTakesOnlyDottedAddresses) {
    start_log();
    EXPECT_EQ(tcp_open("mail.example.com", chanfn, 7, 25), -1);
    EXPECT_NE(main_log().find("*** Error *** Cannot interpret address mail.example.com"), std::string::npos);
    // The slot taken for the attempt is closed again, although tcp_nchan still counts it.
    EXPECT_EQ(tcp_nchan(), 1);
    EXPECT_EQ(tcp_state(0), T_CLOSED);
}

TEST_F(TolmarTcpTest, OpenConnectsToAnAddressAndPortAndHandsRepliesToTheCallback) {
    conf();
    int ls = -1, c = -1, srv = -1;
    ASSERT_NO_FATAL_FAILURE(connect_out(&c, &srv, &ls));
    send_raw(srv, "220 hello\r\n");
    tcp_wait_setup();
    // Passes are limited to 20, so a reply that does not arrive fails the check below instead of
    // looping for ever.
    for (int i = 0; i < 20 && g_fnlines.empty(); i++) tcp_wait_pass();
    ASSERT_EQ(g_fnlines.size(), 1u);
    EXPECT_EQ(g_fnlines[0], "7:220 hello");
    // The peer goes away: the callback hears of it once more.
    close(srv);
    // Already closed above, so TearDown must not close this number a second time.
    peers.pop_back();
    for (int i = 0; i < 20 && tcp_isopen(c); i++) tcp_wait_pass();
    EXPECT_FALSE(tcp_isopen(c));
    close(ls);
}

// Outbound sockets come from the loop core: bound to bind_out when it can
// be, told so when it cannot (the connection goes on unbound), TCP_NODELAY
// when set.
struct BindCase { const char* bind_out; bool nodelay; bool bound; };
const BindCase kBindCases[] = {
    {"127.0.0.2", false, true},
    {"127.0.0.2", true, true},
    {"192.0.2.234", false, false},  // no interface has it: the bind fails
};

TEST_F(TolmarTcpTest, OutboundConnectBindsAsConfigured) {
    for (const auto& c : kBindCases) {
        if (!c.bound) {
            // a machine that does have the address cannot show the failure
            int probe = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, c.bind_out, &a.sin_addr);
            // A bind that succeeds means that this machine owns the address, so the case that
            // expects a failure is left out.
            bool local = bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(probe);
            if (local) continue;
        }
        start_log(std::string("log_level info\nbind_out ") + c.bind_out + "\ntcp_nodelay " + (c.nodelay ? "true" : "false") + "\n");
        tolmar::verbose = 1;
        // The log is searched from here on, so that lines written before this connection cannot
        // satisfy the checks.
        size_t seen = main_log().size();
        int ls = -1, ch = -1, srv = -1;
        ASSERT_NO_FATAL_FAILURE(connect_out(&ch, &srv, &ls));
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // The accepting side sees the source address really used, which shows the bind better than
        // the log does.
        ASSERT_EQ(getpeername(srv, reinterpret_cast<sockaddr*>(&from), &len), 0);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        EXPECT_EQ(std::string(text), c.bound ? c.bind_out : "127.0.0.1") << c.bind_out;
        std::string log = main_log().substr(seen);
        // This line is logged for a failed bind as well; the failure line checked next tells the
        // two apart.
        EXPECT_NE(log.find(std::string("** bind_out to address (") + c.bind_out + ")"), std::string::npos) << c.bind_out;
        EXPECT_EQ(log.find("Can't bind socket to local address BIND_OUT") == std::string::npos, c.bound) << c.bind_out;
        EXPECT_EQ(log.find("Setting TCP_NODELAY") != std::string::npos, c.nodelay) << c.bind_out;
        EXPECT_NE(log.find("Connection opened to 127.0.0.1:"), std::string::npos) << c.bind_out;
        tcp_doclose(ch);
        close(ls);
    }
}

#ifdef TCP_CORK
int cork_of(int fd) {
    // Stays -1 if the option cannot be read, which equals neither of the values 0 and 1 that the
    // tests expect.
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, &len);
    return v;
}
// client_fd - this process's socket whose peer is srv
int client_fd(int srv) {
    sockaddr_in here{}, there{}, a{}, b{};
    socklen_t len = sizeof here;
    getsockname(srv, reinterpret_cast<sockaddr*>(&here), &len);
    len = sizeof there;
    getpeername(srv, reinterpret_cast<sockaddr*>(&there), &len);
    // Looks through the process's descriptors from 3, past the standard streams, for the socket
    // whose two ports mirror those of srv. The ports are compared in network order on both sides,
    // so no conversion is needed.
    for (int fd = 3; fd < 4096; ++fd) {
        if (fd == srv) continue;
        // Both lengths are set anew for each descriptor, because the calls overwrite them.
        socklen_t la = sizeof a, lb = sizeof b;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0)
            continue;
        if (a.sin_family == AF_INET && a.sin_port == there.sin_port && b.sin_port == here.sin_port) return fd;
    }
    return -1;
}

// Sending alone sets no cork; a cork set for a streamed message stays until
// sending stops, and every message starts uncorked.
TEST_F(TolmarTcpTest, CorkLastsUntilSendingStops) {
    conf();
    int ls = -1, c = -1, srv = -1;
    ASSERT_NO_FATAL_FAILURE(connect_out(&c, &srv, &ls));
    int fd = client_fd(srv);
    ASSERT_GE(fd, 0);
    // The second round shows that a cork from one message does not carry over to the next on the
    // same connection.
    for (int round = 0; round < 2; ++round) {
        tcp_sending(c, chanfn, 7);
        EXPECT_EQ(cork_of(fd), 0);
        tcp_cork(c);
        EXPECT_EQ(cork_of(fd), 1);
        tcp_write(c, "line\r\n.\r\n", 9, 0);
        // A null callback ends the sending, and this is the step that takes the cork off.
        tcp_sending(c, nullptr, 0);
        EXPECT_EQ(cork_of(fd), 0);
    }
    close(ls);
}

// A message streamed on an outbound channel: its batches are gathered while
// another fits under the output cap and go out together, the stream starts
// in the pass that read the reply which asked for it, a cork asked for on
// the first batch waits for the first send (a message that ends in it needs
// none), and no byte is ever dropped, also for a batch larger than the room
// left.
struct Streamed {
    // The channel and its descriptor; stream_batch needs the first to write and the second to read
    // the cork.
    int c = -1, fd = -1;
    std::vector<std::string> batches;
    size_t next = 0;
    std::vector<size_t> pending;  // output pending when each batch was asked for
    std::vector<int> corks;       // the socket's cork then
    bool asked = false;           // the reply that starts the stream was read
};
// The channel callbacks carry just a number and a line, so the stream's state is reached through
// this pointer. It has to be set before the first pass and point to a live object while the
// channel can call back.
Streamed* g_st = nullptr;
void stream_batch(int, char*) {
    Streamed& s = *g_st;
    // Pending bytes and cork are noted before this batch is written, so they show the state in
    // which the channel asked for it.
    s.pending.push_back(static_cast<size_t>(tcp_outlen(s.c)));
    s.corks.push_back(cork_of(s.fd));
    const std::string& b = s.batches[s.next++];
    // Asked for on the first batch, and only if another follows: a message of one batch goes out
    // without a cork.
    if (s.next == 1 && s.batches.size() > 1) tcp_cork(s.c);
    tcp_write(s.c, b.data(), static_cast<int>(b.size()), 0);
    // Ending the sending with the last batch also keeps next inside the vector, as no further
    // batch is asked for.
    if (s.next == s.batches.size()) tcp_sending(s.c, nullptr, 0);
}
void stream_reply(int p1, char* line) {
    if (strcmp(line, "354 go") != 0) return;
    g_st->asked = true;
    // From here on the channel calls stream_batch for more output instead of passing lines to this
    // function.
    tcp_sending(g_st->c, stream_batch, p1);
}

struct StreamCase {
    const char* name;
    std::vector<size_t> sizes;  // of the batches
    size_t gathered;            // batches asked for before the first send
    bool corked;                // the cork is on for the batches after the first send
};

TEST_F(TolmarTcpTest, StreamedBatchesGoOutTogether) {
    // The cap is 9999 bytes. Two batches of 4000 make 8000 and a third would not fit, so two are
    // gathered. With 4000 and then 7000, the second is asked for at 4000 pending and overshoots
    // the cap at 11000, yet its bytes must all arrive.
    const StreamCase cases[] = {
        {"ends in the first send", {3000, 1200}, 2, false},
        {"one batch", {900}, 1, false},
        {"goes on after the first send", {4000, 4000, 4000, 4000, 2500}, 2, true},
        {"a batch larger than the room left", {4000, 7000, 4000}, 2, true},
        {"more than one pass takes", std::vector<size_t>(40, 3990), 2, true},
    };
    start_log("log_level info\n");
    tolmar::verbose = 1;
    tcp_wait_setup();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Streamed st;
        g_st = &st;
        int ls = -1;
        std::string dst;
        ASSERT_NO_FATAL_FAILURE(listen_loopback(&ls, &dst));
        st.c = tcp_open(dst.c_str(), stream_reply, 7, 25);
        ASSERT_GE(st.c, 0);
        int srv = accept(ls, nullptr, nullptr);
        // The one connection needed is already accepted, and closing the listener leaves it
        // untouched.
        close(ls);
        ASSERT_GE(srv, 0);
        peers.push_back(srv);
        st.fd = client_fd(srv);
        ASSERT_GE(st.fd, 0);
        std::string want;
        for (size_t k = 0; k < tc.sizes.size(); ++k) {
            // Two bytes of the size are left for CR LF. The letter changes from batch to batch, so
            // a swapped batch would show in the comparison.
            std::string b(tc.sizes[k] - 2, static_cast<char>('a' + k % 26));
            st.batches.push_back(b + "\r\n");
            want += st.batches.back();
        }
        size_t seen = main_log().size();
        send_raw(srv, "354 go\r\n");
        for (int i = 0; i < 50 && !st.asked; i++) tcp_wait_pass();
        ASSERT_TRUE(st.asked);
        EXPECT_GT(st.next, 0u) << "the stream starts in the pass that read the reply";
        std::string got;
        // Reading must not block: when nothing has arrived, the loop has to run a pass so that the
        // channel can send more.
        fcntl(srv, F_SETFL, O_NONBLOCK);
        for (int i = 0; i < 300 && got.size() < want.size(); i++) {
            char buf[65536];
            ssize_t n = read(srv, buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else
                tcp_wait_pass();
        }
        // Compared as a truth value so that a failure prints the two sizes and not up to 159600
        // bytes of text.
        EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
        EXPECT_EQ(st.next, st.batches.size());
        ASSERT_GE(st.pending.size(), tc.gathered);
        for (size_t k = 0; k < tc.gathered; ++k) {
            // At most two batches are gathered, so the second one finds exactly the first pending.
            EXPECT_EQ(st.pending[k], k == 0 ? 0 : tc.sizes[0]) << "batch " << k;
            // The cork was requested with batch 0, but it must not be on before the first send.
            EXPECT_EQ(st.corks[k], 0) << "batch " << k;
        }
        // The first batch asked for after the send shows the cork in force. A message that ended
        // in the first send has no such entry.
        if (tc.gathered < st.corks.size()) {
            EXPECT_EQ(st.corks[tc.gathered], tc.corked ? 1 : 0);
        }
        EXPECT_EQ(cork_of(st.fd), 0);
        EXPECT_EQ(tcp_state(st.c), T_WAITCMD);
        EXPECT_EQ(main_log().find("overfull", seen), std::string::npos);
        tcp_doclose(st.c);
        // st ends with this turn of the loop, so the pointer must not be left on it.
        g_st = nullptr;
    }
}
#endif

TEST_F(TolmarTcpTest, OutputIsCappedAt9999PendingBytes) {
    start_log("log_level info\n");
    tolmar::verbose = 1;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peers.push_back(sv[1]);
    // Fill the socket so nothing more is taken.
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    // With the socket full, nothing written to the channel below can leave, so the pending counts
    // are exact. The loop ends when the non-blocking write fails.
    std::string fill(65536, 'f');
    while (write(sv[0], fill.data(), fill.size()) > 0) {
    }
    int c = tcp_attach(sv[0], 2, "10.1.2.3");
    ASSERT_GE(c, 0);
    // The second text has 5014 bytes and 3999 fit after the first 6000, so 1015 are dropped. Its
    // opening B and C letters differ from the rest, so the log check shows that the quoted bytes
    // come from the dropped part and not from the start of the text.
    std::string a(6000, 'a'), b = "BBBBBBBBBBCCCC" + std::string(5000, 'b');
    EXPECT_EQ(tcp_write(c, a.data(), static_cast<int>(a.size()), 0), 0);
    EXPECT_EQ(tcp_outlen(c), 6000);
    // The call returns 0 even though part of the text is discarded, so a caller cannot tell a loss
    // from the result.
    EXPECT_EQ(tcp_write(c, b.data(), static_cast<int>(b.size()), 0), 0);
    EXPECT_EQ(tcp_outlen(c), TCP_OUTMAX);
    EXPECT_TRUE(tcp_isblocked(c));
    // What was dropped starts 3999 bytes into the second write.
    std::string dropped = b.substr(3999, 10);
    EXPECT_NE(main_log().find("channel buffer overfull: discarded (" + dropped + ")"), std::string::npos);
    tcp_doclose(c);
}

TEST_F(TolmarTcpTest, PrintfCutsOverLongTexts) {
    start_log();
    int peer;
    int c = pair_chan(&peer);
    std::string big(3000, 'p');
    tcp_printf(c, "%s", big.c_str());
    char buf[4096];
    ssize_t n = read(peer, buf, sizeof buf);
    // 3000 characters are cut to 1998 and CR LF is put after them, so the peer still gets a
    // complete line of 2000 bytes.
    ASSERT_EQ(n, 2000);
    EXPECT_EQ(std::string(buf + 1998, 2), "\r\n");
    EXPECT_NE(main_log().find("tcp_printf past end of buffer"), std::string::npos);
    tcp_doclose(c);
}

struct TimeoutCase {
    const char* conf;
    // The expected inbound and outbound limits in seconds.
    int tin, tout;
};

// The inbound limit is raised to 400, twice the authent_timeout of 200, where that exceeds
// tcp_timeout; with 10 it stays at 300. The separate settings for in and out take the place of the
// common one.
TEST_F(TolmarTcpTest, TimeoutLimitsFollowTheSettings) {
    const TimeoutCase cases[] = {
        {"tcp_timeout 300\nauthent_timeout 200\n", 400, 300},
        {"tcp_timeout 300\nauthent_timeout 10\n", 300, 300},
        {"tcp_timeout 300\ntcp_timeout_in 50\ntcp_timeout_out 70\nauthent_timeout 10\n", 50, 70},
    };
    for (const auto& tc : cases) {
        conf(tc.conf);
        // The limits are worked out here, so it has to follow each change of the configuration.
        tcp_wait_setup();
        EXPECT_EQ(tcp_timeout_in(), tc.tin) << tc.conf;
        EXPECT_EQ(tcp_timeout_out(), tc.tout) << tc.conf;
    }
}

TEST_F(TolmarTcpTest, IdleChannelsTimeOutButPausedOnesDoNot) {
    conf("tcp_timeout 300\nauthent_timeout 10\n");
    // With a fake clock, the minutes below pass without any real waiting.
    lib_clock_fake(true, 1000000);
    int p1, p2, p3;
    int idle = pair_chan(&p1, "10.0.0.1");
    int paused = pair_chan(&p2, "10.0.0.2");
    int monitor = pair_chan(&p3, "10.0.0.3");
    tcp_pause(paused);
    lib_addmonitor(monitor);  // a manager reading log lines never times out
    tcp_wait_setup();
    // Exactly 300 seconds idle is still allowed; the two seconds added next take the channel over
    // the limit.
    lib_clock_advance_ms(300 * 1000);
    tcp_wait_pass();
    EXPECT_TRUE(tcp_isopen(idle)) << "300 s is not more than the limit";
    lib_clock_advance_ms(2000);
    tcp_wait_pass();
    EXPECT_FALSE(tcp_isopen(idle));
    EXPECT_TRUE(tcp_isopen(paused));
    EXPECT_TRUE(tcp_isopen(monitor));
    // A channel that timed out leaves its address marked as sleepy; the paused one leaves no mark.
    EXPECT_TRUE(tcp_checksleepy("10.0.0.1"));
    EXPECT_FALSE(tcp_checksleepy("10.0.0.2"));
    EXPECT_EQ(fail_count("Connection closed:(in) timeout"), 1);
    // Unpausing restarts the clock of the channel.
    tcp_unpause(paused);
    // The channel has now been idle for 502 seconds in total but only 200 since it was unpaused,
    // so it must stay open.
    lib_clock_advance_ms(200 * 1000);
    tcp_wait_pass();
    EXPECT_TRUE(tcp_isopen(paused));
    // Sleepy marks last 600 seconds.
    lib_clock_advance_ms(400 * 1000);
    // 200 and 400 seconds after the time-out make exactly 600, and the mark no longer counts at
    // that point.
    EXPECT_FALSE(tcp_checksleepy("10.0.0.1"));
}

// An outbound connection waits for the peer's replies in T_WAITCMD, so a
// peer that accepts and then says nothing, before or after the greeting, is
// given up after tcp_timeout_out, also when tcp_timeout_in is shorter.
TEST_F(TolmarTcpTest, SilentPeerOfAnOutboundConnectionTimesOut) {
    conf("tcp_timeout 300\ntcp_timeout_in 50\ntcp_timeout_out 70\nauthent_timeout 10\n");
    lib_clock_fake(true, 2000000);
    int ls = -1;
    std::string dst;
    ASSERT_NO_FATAL_FAILURE(listen_loopback(&ls, &dst));
    tcp_wait_setup();
    for (bool greet : {false, true}) {
        SCOPED_TRACE(greet ? "silent after the greeting" : "never greets");
        g_fnlines.clear();
        int c = tcp_open(dst.c_str(), chanfn, 3, 25);
        ASSERT_GE(c, 0);
        int srv = accept(ls, nullptr, nullptr);
        ASSERT_GE(srv, 0);
        peers.push_back(srv);
        if (greet) send_raw(srv, "220 hello\r\n");
        // With a greeting, passes run until the line has arrived; without one, three passes are
        // enough to show that nothing is handed over.
        for (int i = 0; i < 20 && (greet ? g_fnlines.empty() : i < 3); i++) tcp_wait_pass();
        EXPECT_EQ(g_fnlines.size(), greet ? 1u : 0u);
        tcp_wait_pass();  // nothing more buffered: back to waiting
        EXPECT_EQ(tcp_state(c), T_WAITCMD);
        // 60 seconds lies between the inbound limit of 50 and the outbound limit of 70, which
        // shows which of them applies; 11 more make 71.
        lib_clock_advance_ms(60 * 1000);
        tcp_wait_pass();
        EXPECT_TRUE(tcp_isopen(c)) << "the inbound limit does not apply";
        lib_clock_advance_ms(11 * 1000);
        tcp_wait_pass();
        EXPECT_FALSE(tcp_isopen(c));
        // Closing takes two steps: the pass above ends the connection and this one brings the slot
        // to T_CLOSED.
        tcp_wait_pass();
        EXPECT_EQ(tcp_state(c), T_CLOSED);
        pollfd pf{srv, POLLIN, 0};
        // Waiting in poll first keeps the read below from blocking for ever if the connection was
        // not really closed.
        ASSERT_EQ(poll(&pf, 1, 2000), 1);
        char b;
        EXPECT_EQ(read(srv, &b, 1), 0) << "the peer sees the connection end";
    }
    close(ls);
}

// A channel closed with output the peer never reads is dropped after the
// time-out instead of waiting for the output to drain for ever.
TEST_F(TolmarTcpTest, ClosedChannelWhosePeerNeverReadsIsDropped) {
    conf("tcp_timeout 300\ntcp_timeout_out 40\nauthent_timeout 10\n");
    lib_clock_fake(true, 3000000);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peers.push_back(sv[1]);
    int small = 4096;
    // A small send buffer makes the socket fill up quickly.
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int c = tcp_attach(sv[0], 2, "10.9.9.9");
    ASSERT_GE(c, 0);
    // the kernel's buffers are full: what the channel holds cannot go out
    std::string junk(4096, 'j');
    // Runs after tcp_attach and depends on the channel's socket being non-blocking by then; a
    // blocking write would hang here once the buffers are full.
    while (write(sv[0], junk.data(), junk.size()) > 0) {
    }
    tcp_write_s(c, "421 closing\r\n");
    // The 13 bytes written just before cannot go out, so the channel stays in T_CLOSING instead of
    // closing at once.
    tcp_close(c);
    tcp_wait_setup();
    tcp_wait_pass();
    // 40 seconds equals the limit and is still allowed; 42 is over it.
    lib_clock_advance_ms(40 * 1000);
    tcp_wait_pass();
    EXPECT_TRUE(tcp_isopen(c)) << "still within the limit";
    EXPECT_EQ(tcp_state(c), T_CLOSING);
    lib_clock_advance_ms(2000);
    tcp_wait_pass();
    EXPECT_FALSE(tcp_isopen(c));
    tcp_wait_pass();
    EXPECT_EQ(tcp_state(c), T_CLOSED);
}

TEST_F(TolmarTcpTest, OutboundReserveKeepsSlotsForDeliveries) {
    start_log("tcp_max 20\nmax_send 10\n");
    int inbound = 0, outbound = 0;
    while (tcp_getchan(2) >= 0) inbound++;
    while (tcp_getchan(1) >= 0) outbound++;
    // The inbound loop runs first and stops at 16 although channels are left; the outbound loop
    // then still gets its 5.
    EXPECT_EQ(inbound, 16);
    EXPECT_EQ(outbound, 5);
    EXPECT_NE(main_log().find("Need some TCP channels for outgoing messages"), std::string::npos);
    EXPECT_NE(main_log().find("*** Error *** 20 TCP channels used up"), std::string::npos);
}

TEST_F(TolmarTcpTest, QueryNamesOfTheBlockLists) {
    struct Case {
        const char* ip;
        int ok;
        const char* name;
    };
    const Case cases[] = {
        {"10.1.2.3", 1, "3.2.1.10.orbs.test"},
        {"192.168.0.1", 1, "1.0.168.192.orbs.test"},
        {"127.0.0.2", 0, ""},
        {"10.1.2", 0, ""},
        {"10..2.3", 0, ""},
        {"10.1.2.", 0, ""},
    };
    tcp_set_rbl_zones("orbs.test", "maps.test");
    for (const auto& tc : cases) {
        std::string name;
        // The last argument picks the zone: 1 gives the first one set above, 0 the second.
        EXPECT_EQ(tcp_rblname(tc.ip, name, 1), tc.ok) << tc.ip;
        if (tc.ok) {
            EXPECT_EQ(name, tc.name);
        }
    }
    std::string name;
    ASSERT_EQ(tcp_rblname("10.1.2.3", name, 0), 1);
    EXPECT_EQ(name, "3.2.1.10.maps.test");
}

// Admission: which block-list answer decides the announcement.
struct AdmitCase {
    const char* name;
    const char* conf;
    bool immediate;        // announced without a lookup
    const char* orbs;      // ORBS answer given (null: none)
    const char* maps;      // MAPS answer given (null: none)
    int expect;            // announcement event, -1 none yet
};

TEST_F(TolmarTcpTest, AdmissionAsksTheBlockListsAsConfigured) {
    const AdmitCase cases[] = {
        {"no lists", "", true, nullptr, nullptr, EV_CONNECT},
        {"exempt by forward_from_ip", "orbs_action reject\nforward_from_ip 10.1.2.3\n", true, nullptr, nullptr,
         EV_CONNECT},
        {"exempt by rbl_exception", "orbs_action reject\nrbl_exception 10.1.2.3\n", true, nullptr, nullptr,
         EV_CONNECT},
        {"listed on ORBS", "orbs_action reject\n", false, "127.0.0.2 ", nullptr, EV_CONNECT_ORBS},
        {"failed ORBS lookup is not listed", "orbs_action reject\n", false, "", nullptr, EV_CONNECT},
        {"clean on ORBS, listed on MAPS", "orbs_action reject\nmaps_action reject\n", false, "10.0.0.1 ",
         "127.0.0.2 ", EV_CONNECT_MAPS},
        {"ORBS exception asks MAPS only", "orbs_action reject\nmaps_action reject\norbs_exception 10.1.2.3\n",
         false, "127.0.0.2 ", "127.0.0.4 ", EV_CONNECT_MAPS},
        {"both exceptions", "orbs_action reject\nmaps_action reject\norbs_exception 10.1.2.3\nmaps_exception 10.1.2.3\n",
         true, nullptr, nullptr, EV_CONNECT},
    };
    for (const auto& tc : cases) {
        // Has to come before the channel is attached, as the need for a lookup is decided at that
        // moment.
        conf(tc.conf);
        g_events.clear();
        int peer;
        int c = pair_chan(&peer, "10.1.2.3");
        ASSERT_GE(c, 0) << tc.name;
        if (tc.immediate) {
            EXPECT_EQ(first_event(c), tc.expect) << tc.name;
        } else {
            EXPECT_EQ(first_event(c), -1) << tc.name;
            if (tc.orbs) tcp_orbsreturn(c, tc.orbs);
            if (tc.maps) tcp_mapsreturn(c, tc.maps);
            EXPECT_EQ(first_event(c), tc.expect) << tc.name;
        }
        // A later answer changes nothing.
        tcp_orbsreturn(c, "127.0.0.2 ");
        tcp_mapsreturn(c, "127.0.0.2 ");
        int n = 0;
        // Adds 1 for each event other than a line, so the total is the number of announcements,
        // and the late answers must not add a second.
        for (const auto& e : g_events) n += e.c == c && e.ev != EV_LINE;
        EXPECT_EQ(n, 1) << tc.name;
        tcp_doclose(c);
    }
}

TEST_F(TolmarTcpTest, NoLineReachesTheSessionBeforeTheAnnouncement) {
    conf("orbs_action reject\n");
    int peer;
    int c = pair_chan(&peer, "10.1.2.3");
    // Sent while the block-list answer is still open, so the line has to wait in the channel.
    send_raw(peer, "EHLO early\r\n");
    tcp_wait_setup();
    for (int i = 0; i < 3; i++) tcp_wait_pass();
    EXPECT_TRUE(lines_of(c).empty());
    // The passes above may already have brought an answer of their own, so one is given only if
    // the channel is still unannounced.
    if (first_event(c) == -1) tcp_orbsreturn(c, "");
    for (int i = 0; i < 10 && lines_of(c).empty(); i++) tcp_wait_pass();
    // first_event returns the earliest entry, so EV_CONNECT here proves that the announcement came
    // before the line.
    ASSERT_EQ(first_event(c), EV_CONNECT);
    EXPECT_EQ(lines_of(c), std::vector<std::string>{"EHLO early"});
}

TEST_F(TolmarTcpTest, ConnectionClosedBeforeItsAnswerLeavesNoSession) {
    conf("orbs_action reject\n");
    int peer;
    int c = pair_chan(&peer, "10.1.2.3");
    close(peer);
    // The only peer was closed above, so TearDown must not close it again.
    peers.clear();
    tcp_wait_setup();
    for (int i = 0; i < 5 && tcp_isopen(c); i++) tcp_wait_pass();
    EXPECT_FALSE(tcp_isopen(c));
    tcp_wait_pass();
    // The answer arrives after the slot was freed and must not announce a connection that is gone.
    tcp_orbsreturn(c, "127.0.0.2 ");
    EXPECT_EQ(first_event(c), -1);
    // A newer connection on the same channel number ignores the old answer.
    int p2;
    int c2 = pair_chan(&p2, "10.1.2.4");
    EXPECT_EQ(c2, c);
    // The new connection waits for an ORBS answer itself, as no MAPS action is configured, so a
    // MAPS answer cannot belong to it.
    tcp_mapsreturn(c2, "127.0.0.2 ");
    EXPECT_EQ(first_event(c2), -1);
}

TEST_F(TolmarTcpTest, ListenerAcceptsAndRefusesWhenFull) {
    start_log("tcp_max 20\nmax_send 10\nlog_level info\n");
    tolmar::verbose = 1;
    // Port 0 lets the kernel choose, and the port is then read back from the listening socket.
    ASSERT_EQ(tcp_listen(0), 0);
    int ls = tcp_listen_socket(0);
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getsockname(ls, reinterpret_cast<sockaddr*>(&sin), &len);
    // The listener's own address need not be one to connect to, so just the port is kept and
    // loopback put in.
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Take every inbound slot but one.
    for (int i = 0; i < 15; i++) ASSERT_GE(tcp_getchan(2), 0);
    std::vector<int> clients;
    // Both connections are completed by the kernel and wait in the listener's queue before the
    // server accepts any.
    for (int i = 0; i < 2; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        clients.push_back(s);
        peers.push_back(s);
    }
    // One call takes both waiting connections: the first gets the last inbound slot, 15, as 0 to
    // 14 are taken, and the second is turned away.
    tcp_newchan_all(ls);
    EXPECT_EQ(first_event(15), EV_CONNECT);
    EXPECT_EQ(std::string(tcp_chan_ipnum(15)), "127.0.0.1");
    char buf[200] = "";
    // The refused client gets its reply without a channel of its own, and no pass of the loop is
    // needed for it.
    ssize_t n = recv(clients[1], buf, sizeof buf - 1, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "451 Sorry connections exceeded, try later\r\n");
    EXPECT_NE(main_log().find("refused: too busy"), std::string::npos);
}

TEST_F(TolmarTcpTest, SleepyTableIsScrubbedHourly) {
    conf();
    lib_clock_fake(true, 3000000000);
    // The first call starts the hour. The second falls within it and leaves the mark just added in
    // place.
    tcp_scrubsleepy();
    tcp_addsleepy("10.5.5.5");
    tcp_scrubsleepy();
    EXPECT_TRUE(tcp_checksleepy("10.5.5.5"));
    lib_clock_advance_ms(3601 * 1000);
    // Added right before the scrub, so its own 600 seconds have not run out: if it is gone
    // afterwards, the scrub cleared the table and the mark did not simply expire.
    tcp_addsleepy("10.5.5.6");
    tcp_scrubsleepy();
    EXPECT_FALSE(tcp_checksleepy("10.5.5.6"));
}

}  // namespace
