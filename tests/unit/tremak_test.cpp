// The address-rewriting robot: its rules one after another, and the reply
// line assembler over a socket pair.
#include "tolmar/tremak/tremak.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace tremak;

namespace {

struct RuleCase { const char* addr; std::vector<const char*> rules; const char* want; };
const RuleCase kRuleCases[] = {
    {"<x@old>", {"<*@old><*@new>"}, "<x@new>"},
    {"<x@a>", {"<*@a><*@b>", "<*@b><*@c>"}, "<x@c>"},
    {"<x@a>", {"<*@b><*@c>", "<*@a><*@b>"}, "<x@b>"},            // order counts
    {"<x@old>", {"<**@old><*@new>"}, "<x@new>"},                 // merged stars
    {"<x@old>", {"<*@old><*@*>"}, "<x@old>"},                    // two stars against one
    {"<x@old>", {"<a@b><c@d>"}, "<x@old>"},                      // no star
    {"<x@old>", {"<*@old>"}, "<x@old>"},                         // no "><"
    {"<x@old>", {"*@old><*@new>"}, "<x@old>"},                   // no opening bracket
    {"<x@old>", {"<*><"}, "<x@old>"},                            // too short
    {"<John.Doe@OLD.example>", {"<*@old.example><*@new.example>"}, "<John.Doe@new.example>"},
    {"<a.b@old>", {"<*.*@old><*@*.new>"}, "<a@b.new>"},
    {"<x@other>", {"<*@old><*@new>"}, "<x@other>"},              // no match
    {"", {"<*@old><*@new>"}, ""},
};

TEST(Tremak, RulesApplyInOrder) {
    for (const auto& c : kRuleCases) {
        std::string addr = c.addr;
        for (const char* r : c.rules) process(addr, r);
        EXPECT_EQ(addr, c.want) << c.addr << " " << c.rules[0];
    }
}

TEST(Tremak, ReadlnAssemblesLinesAcrossReads) {
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    LineReader in(fd[0]);
    std::string line;
    ASSERT_EQ(write(fd[1], "220-one\r\n220 t", 14), 14);
    ASSERT_EQ(in.readln(line, 1000), 1);
    EXPECT_EQ(line, "220-one");
    ASSERT_EQ(write(fd[1], "wo\r\n250 ok\n", 11), 11);
    ASSERT_EQ(in.readln(line, 1000), 1);
    EXPECT_EQ(line, "220 two");
    ASSERT_EQ(in.readln(line, 1000), 1);
    EXPECT_EQ(line, "250 ok");
    // a half line and silence: no line
    ASSERT_EQ(write(fd[1], "354 half", 8), 8);
    EXPECT_EQ(in.readln(line, 200), 0);
    // an over-long reply line is cut, the next one kept
    std::string big = std::string(3000, 'x') + "\r\n221 bye\r\n";
    ASSERT_EQ(write(fd[1], big.data(), big.size()), (ssize_t)big.size());
    ASSERT_EQ(in.readln(line, 1000), 1);
    EXPECT_EQ(line.size(), 1023u);
    ASSERT_EQ(in.readln(line, 1000), 1);
    EXPECT_EQ(line, "221 bye");
    close(fd[1]);
    EXPECT_EQ(in.readln(line, 1000), 0);
    close(fd[0]);
}

}  // namespace
