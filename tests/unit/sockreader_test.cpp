// The socket line reader and the whole writes of the shared socket layer:
// long lines in pieces with and without read-ahead, a wait that bounds a
// whole line, reads that take nothing past a line end, and a write to a peer
// that never reads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

struct PieceCase { const char* sent; size_t max; std::vector<const char*> lines; };
const PieceCase kPieceCases[] = {
    {"abcdefgh\n", 5, {"abcde", "fgh"}},
    {"abcd\r\n", 6, {"abcd"}},
    {"abcd\r\n", 5, {"abcd\r", ""}},   // the CR fills the piece; the LF ends an empty line
    {"abcde\r\nxy\n", 5, {"abcde", "", "xy"}},
};

TEST(SockReader, LongLinesComeInPiecesInBothModes) {
    for (const auto& c : kPieceCases) {
        for (bool exact : {false, true}) {
            Pair p;
            p.send(c.sent);
            SockReader in(p.fd[0], exact);
            std::string line;
            for (const char* want : c.lines) {
                ASSERT_EQ(in.readln(line, c.max, 1000), Got::data) << c.sent << " exact " << exact;
                EXPECT_EQ(line, want) << c.sent << " exact " << exact;
            }
        }
    }
}

TEST(SockReader, WholeWaitBoundsTheLineNotEachRead) {
    Pair p;
    SockReader in(p.fd[0]);
    std::atomic<bool> done{false};
    std::thread peer([&] {
        // a byte now and then keeps each read short, never the line; the
        // peer stops by itself after 30 s should the wait never end
        for (int i = 0; i < 1500 && !done; i++) {
            p.send("x");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::string line;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(in.readln(line, 100000, 200, SockReader::Wait::whole), Got::timeout);
    auto spent = std::chrono::steady_clock::now() - start;
    done = true;
    peer.join();
    EXPECT_LT(spent, std::chrono::seconds(15));
    EXPECT_FALSE(in.take_pending().empty());
}

TEST(SockReader, ExactModeTakesNothingPastTheLine) {
    Pair p;
    p.send("first\r\nsecond\nthird");
    {
        SockReader once(p.fd[0], true);
        std::string line;
        ASSERT_EQ(once.readln(line, 100, 1000), Got::data);
        EXPECT_EQ(line, "first");
        EXPECT_TRUE(once.take_pending().empty());
    }
    // what the first reader left is still on the socket, as it came
    char buf[64];
    ssize_t n = read(p.fd[0], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "second\nthird");
}

TEST(SockReader, EndsOfConnectionAndPieces) {
    Pair p;
    p.send("half a li");
    p.hangup();
    SockReader in(p.fd[0]);
    std::string line;
    EXPECT_EQ(in.readln(line, 100, 1000), Got::closed);
    EXPECT_EQ(in.take_pending(), "half a li");
    EXPECT_EQ(in.some(line, 100, 1000), Got::closed);
}

TEST(SockReader, SomeGivesTheBufferFirstThenOneRead) {
    Pair p;
    p.send("one\ntwo and more");
    SockReader in(p.fd[0]);
    std::string got;
    ASSERT_EQ(in.readln(got, 100, 1000), Got::data);
    EXPECT_EQ(got, "one");
    ASSERT_EQ(in.some(got, 3, 1000), Got::data);
    EXPECT_EQ(got, "two");
    ASSERT_EQ(in.some(got, 100, 1000), Got::data);
    EXPECT_EQ(got, " and more");
    EXPECT_EQ(in.some(got, 100, 50), Got::timeout);
}

TEST(SendAll, GivesUpAfterItsWait) {
    Pair p;  // the peer never reads
    std::string big(8 << 20, 'x');
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(send_all(p.fd[0], big, 100));
    EXPECT_EQ(werrno, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
