// The shared SMTP client and the socket line reader under it, against a
// peer in the test: replies split across reads, multi-line replies, the
// continuation rule, waits that end, peers that close, dot-stuffing, and a
// whole dialogue over a loopback connection.
#include "common/tcplib/smtpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/tcplib/tcplib.h"
#include "common/wildrep.h"
#include "sock_pair.h"

using namespace tcplib;

namespace {

using Got = SockReader::Got;

using Pair = SockPair;

// What the peer does after the reply's pieces: nothing (the client's wait
// ends), or close.
enum class After { silence, close };

// Runs the client against peers whose every word is scripted: a socket pair for single replies and
// commands, and a thread behind a loopback listener for a full session. Rules are filled in first
// and moved into the client, which is then given a descriptor or opens a connection itself. After
// a reply, its code is the return value, while text(), last() and got() tell what was read and how
// the reading ended. Peer threads are joined before anything they share is compared or destroyed.
struct ReplyCase {
    const char* name;
    std::vector<std::string> pieces;  // each arrives in a read of its own
    After after;
    // Passed on as Rules::digits: a dash in fourth place then continues the reply only after a
    // numeric code.
    bool digits;
    int code;
    const char* text;
    // The last line given to the line hook. The hook sees whole lines only, so an unfinished
    // "250-sec" shows up in text but not here.
    const char* last;
    Got got;
};
// The code comes from the first line: "abc-x" followed by "250 end" gives 0, not 250. A line too
// short to have a fourth character ends the reply, so "25" is a complete one. A reply broken off
// by silence or a close gives -1, yet text still holds all that arrived.
const ReplyCase kReplyCases[] = {
    {"one line", {"220 ready\r\n"}, After::silence, false, 220, "220 ready\r\n", "220 ready", Got::data},
    {"multi-line split inside a line", {"250-a\r\n25", "0-b\r\n250 c\r\n"}, After::silence, false, 250,
     "250-a\r\n250-b\r\n250 c\r\n", "250 c", Got::data},
    {"split between CR and LF", {"250 ok\r", "\n"}, After::silence, false, 250, "250 ok\r\n", "250 ok", Got::data},
    {"bare LF line ends", {"220-x\n220 y\n"}, After::silence, false, 220, "220-x\n220 y\n", "220 y", Got::data},
    {"short line ends a reply", {"25\r\n"}, After::silence, false, 25, "25\r\n", "25", Got::data},
    {"any fourth dash continues", {"abc-x\r\n", "250 end\r\n"}, After::silence, false, 0,
     "abc-x\r\n250 end\r\n", "250 end", Got::data},
    {"only digits continue", {"abc-x\r\n250 end\r\n"}, After::silence, true, 0, "abc-x\r\n", "abc-x", Got::data},
    {"peer closes inside a reply", {"250-first\r\n", "250-sec"}, After::close, false, -1, "250-first\r\n250-sec",
     "250-first", Got::closed},
    {"silence inside a reply", {"250-first\r\n"}, After::silence, false, -1, "250-first\r\n", "250-first",
     Got::timeout},
    {"nothing at all", {}, After::close, false, -1, "", "", Got::closed},
};

TEST(SmtpClient, RepliesWholeAcrossReads) {
    for (const auto& c : kReplyCases) {
        Pair p;
        SmtpClient::Rules r;
        // The row that falls silent inside a reply waits this long, so a larger value slows the
        // test.
        r.wait_ms = 150;
        r.digits = c.digits;
        std::vector<std::string> seen;
        // The hook writes to seen by reference, so seen is declared before the client and outlives
        // it.
        r.line = [&seen](const std::string& l) { seen.push_back(l); };
        SmtpClient client(std::move(r));
        client.attach(p.fd[0]);
        // send_taken waits until the client has read the piece, so it needs a thread of its own;
        // called before reply() on this one, it would wait out its 20 seconds.
        std::thread peer([&] {
            for (const auto& piece : c.pieces) p.send_taken(piece);
            if (c.after == After::close) p.hangup();
        });
        int code = client.reply();
        peer.join();
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(client.text(), c.text) << c.name;
        EXPECT_EQ(client.got(), c.got) << c.name;
        EXPECT_EQ(seen.empty() ? "" : seen.back(), c.last) << c.name;
    }
}

TEST(SmtpClient, ReadAheadKeepsTheNextReplyAndExactModeLeavesIt) {
    for (bool exact : {false, true}) {
        Pair p;
        // Both replies are on the socket before the first read, so a reader that reads ahead can
        // take them together and must keep the second for the next call.
        p.send("220 a\r\n250 b\r\n");
        SmtpClient::Rules r;
        r.wait_ms = 1000;
        r.exact = exact;
        SmtpClient client(std::move(r));
        client.attach(p.fd[0]);
        EXPECT_EQ(client.reply(), 220);
        if (exact) {
            // nothing past the first reply was taken: a new reader finds the second
            SockReader other(p.fd[0]);
            std::string line;
            ASSERT_EQ(other.readln(line, 100, 1000), Got::data);
            EXPECT_EQ(line, "250 b");
        } else {
            EXPECT_EQ(client.reply(), 250);
            EXPECT_EQ(client.last(), "250 b");
        }
    }
}

TEST(SmtpClient, DotStuffingOfMessageLines) {
    Pair p;
    SmtpClient client;
    client.attach(p.fd[0]);
    // Only a dot at the start of a line is doubled. A message line "." goes out as ".." and so
    // cannot be taken for the end of the message.
    for (const char* l : {".x", "a.b", ".", "", "..two"}) ASSERT_TRUE(client.data_line(l)) << l;
    EXPECT_EQ(p.drain(), "..x\r\na.b\r\n..\r\n\r\n...two\r\n");
    EXPECT_EQ(dot_stuff(".end"), "..end");
    EXPECT_EQ(dot_stuff("end."), "end.");
}

TEST(SmtpClient, CommandsGoWholeOrCutAtTheirLimit) {
    struct CutCase { size_t max; const char* want; };
    // A limit of 0 means none. The limit counts the whole command with its line end, so 10 leaves
    // "EHLO " and five letters of the name, without CRLF.
    const CutCase cases[] = {{0, "EHLO client.test.example\r\n"}, {10, "EHLO clien"}};
    for (const auto& c : cases) {
        Pair p;
        // The answer is queued before the command is sent, which ehlo() then finds without a peer
        // thread.
        p.send("250 ok\r\n");
        SmtpClient::Rules r;
        r.command_max = c.max;
        SmtpClient client(std::move(r));
        client.attach(p.fd[0]);
        EXPECT_EQ(client.ehlo("client.test.example"), 250);
        EXPECT_EQ(p.drain(), c.want) << c.max;
    }
}

TEST(SmtpClient, APeerThatClosesEndsEveryCommand) {
    Pair p;
    p.hangup();
    SmtpClient client;
    client.attach(p.fd[0]);
    EXPECT_EQ(client.reply(), -1);
    EXPECT_EQ(client.got(), Got::closed);
    // no SIGPIPE, just a failed command
    EXPECT_EQ(client.helo("x.example"), -1);
    EXPECT_FALSE(client.data_line("text"));
}

// A loopback SMTP peer that answers one connection from a script: each
// received line gets the next reply.
// loopback_socket - a socket bound to a free loopback port; a its address
int loopback_socket(sockaddr_in& a) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // The address went into bind with port 0, so the system chose one; this writes the real port
    // into a for the caller.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return s;
}

struct LoopPeer {
    int ls = -1;
    int port = 0;
    // Filled by the peer thread without a lock, so read it only after t has been joined.
    std::vector<std::string> heard;
    std::thread t;
    LoopPeer(const std::string& greeting, std::vector<std::string> replies) {
        sockaddr_in a;
        ls = loopback_socket(a);
        port = ntohs(a.sin_port);
        // Listening starts before the thread does, so a client may connect as soon as the
        // constructor returns, even if accept comes later.
        EXPECT_EQ(listen(ls, 2), 0);
        // The greeting and replies are copied because the thread outlives the constructor's
        // arguments. It also keeps this, so the object must stay where it is.
        t = std::thread([this, greeting, replies] {
            pollfd pf{ls, POLLIN, 0};
            // The limit lets the thread end, and the destructor's join with it, when no client
            // ever connects.
            if (poll(&pf, 1, 20000) != 1) return;
            int s = accept(ls, nullptr, nullptr);
            if (s < 0) return;
            write(s, greeting.data(), greeting.size());
            SockReader in(s);
            std::string line;
            size_t next = 0;
            bool in_data = false;
            while (in.readln(line, 10000, 20000) == Got::data) {
                heard.push_back(line);
                // After a 354 the message lines are recorded but not answered; the lone "." ends
                // that state and takes the next scripted reply, here "250 queued".
                if (in_data && line != ".") continue;
                in_data = false;
                if (next >= replies.size()) break;
                const std::string& r = replies[next++];
                write(s, r.data(), r.size());
                if (r.compare(0, 3, "354") == 0) in_data = true;
            }
            close(s);
        });
    }
    ~LoopPeer() {
        if (t.joinable()) t.join();
        // The thread polls and accepts on ls, so it is closed only after the join.
        close(ls);
    }
};

TEST(SmtpClient, AWholeDialogueOverLoopback) {
    LoopPeer peer("220-mail.test.example\r\n220 ready\r\n",
                  {"250 hello\r\n", "250 ok\r\n", "250-accepted\r\n250 ok\r\n", "354 go on\r\n", "250 queued\r\n",
                   "221 bye\r\n"});
    std::vector<std::string> sent;
    SmtpClient::Rules r;
    r.wait_ms = 20000;
    r.sent = [&sent](const std::string& t) { sent.push_back(t); };
    SmtpClient client(std::move(r));
    ASSERT_GE(client.open("LocalHost", peer.port, 20000), 0);
    EXPECT_EQ(client.reply(), 220);
    EXPECT_EQ(client.last(), "220 ready");
    EXPECT_EQ(client.helo("client.test.example"), 250);
    EXPECT_EQ(client.mail_from("<a@test.example>"), 250);
    EXPECT_EQ(client.rcpt_to("<b@test.example>"), 250);
    EXPECT_EQ(client.text(), "250-accepted\r\n250 ok\r\n");
    EXPECT_EQ(client.data(), 354);
    EXPECT_TRUE(client.data_line("Subject: dots"));
    EXPECT_TRUE(client.data_line(""));
    EXPECT_TRUE(client.data_line(".hidden"));
    EXPECT_EQ(client.data_end(), 250);
    EXPECT_EQ(client.quit(), 221);
    // The peer is still waiting for another line after QUIT; closing ends that wait, which could
    // otherwise hold up the join for 20 seconds.
    client.close();
    peer.t.join();
    // The peer records lines as they came over the wire, so the stuffed "..hidden" keeps both
    // dots.
    const std::vector<std::string> want = {"HELO client.test.example", "MAIL FROM:<a@test.example>",
                                           "RCPT TO:<b@test.example>", "DATA", "Subject: dots", "", "..hidden",
                                           ".", "QUIT"};
    EXPECT_EQ(peer.heard, want);
    // commands went through the hook, message lines did not
    ASSERT_EQ(sent.size(), 6u);
    // The six are HELO, MAIL, RCPT, DATA, the final "." and QUIT, which puts the dot at index 4.
    EXPECT_EQ(sent[0], "HELO client.test.example\r\n");
    EXPECT_EQ(sent[4], ".\r\n");
}

TEST(SmtpClient, ARefusedConnectionSaysSo) {
    sockaddr_in a;
    // Binding and closing again leaves in a a port that was free a moment ago and has no listener.
    close(loopback_socket(a));  // nothing listens there
    SmtpClient client;
    EXPECT_EQ(client.open_addr(a, 5000), -1);
    EXPECT_EQ(werrno, ECONNREFUSED);
}

}  // namespace
