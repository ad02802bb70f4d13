// Drop lines read by myfgets against a byte-at-a-time reading of the same
// rules: lines of every length up to several read buffers, lines ending on
// and just past the buffer edges and the length limit, a last line without
// its line end.  Pieces, their order, the continuation marks and the offset
// must all agree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "keskel/store_burst.h"

using namespace keskel;

namespace {

struct Piece {
    std::string text;
    bool cont;
    long upto;
    bool operator==(const Piece& o) const { return text == o.text && cont == o.cont && upto == o.upto; }
};

// reference - the pieces, one byte at a time: at the limit a piece is cut
// unless the next byte is its line end; a missing last line end is added
std::vector<Piece> reference(const std::string& data, int nmax) {
    std::vector<Piece> out;
    size_t limit = static_cast<size_t>(nmax - 2);
    size_t pos = 0;
    bool pending = false;
    while (pos < data.size()) {
        std::string bf;
        bool cont = pending;
        pending = false;
        for (;;) {
            if (pos == data.size()) {
                bf += '\n';
                break;
            }
            char c = data[pos];
            if (bf.size() >= limit && c != '\n') {
                bf += '\n';
                pending = true;
                break;
            }
            bf += c;
            pos++;
            if (c == '\n') break;
        }
        out.push_back({bf, cont, static_cast<long>(pos)});
    }
    return out;
}

std::vector<Piece> read_all(const std::string& data, int nmax) {
    char path[] = "/tmp/burst_lines_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    FILE* f = fopen(path, "rb");
    std::vector<Piece> out;
    DropReader r;
    long upto = 0;
    std::string l;
    for (size_t guard = 0; guard <= data.size() + 1; guard++) {
        int n = myfgets(static_cast<long>(data.size()), &upto, l, nmax, f, r);
        if (n <= 0) break;
        EXPECT_EQ(n, static_cast<int>(l.size()));
        out.push_back({l, r.cont, upto});
    }
    fclose(f);
    unlink(path);
    return out;
}

TEST(BurstLines, PiecesMatchTheByteByByteRules) {
    std::mt19937 rng(7);
    // lengths around the limit (5000: pieces of 4998 bytes) and the 32 KB reads
    const size_t edges[] = {0, 1, 4996, 4997, 4998, 4999, 5000, 9996, 9997, 32766, 32767, 32768, 32769, 70000};
    for (int round = 0; round < 6; round++) {
        std::string data;
        while (data.size() < 200000) {
            size_t len = rng() % 3 == 0 ? edges[rng() % (sizeof edges / sizeof edges[0])] : rng() % 200;
            // sometimes end a line exactly on a read-buffer edge
            if (rng() % 7 == 0) len = 32768 - data.size() % 32768 - 1;
            data += std::string(len, static_cast<char>('a' + round));
            data += '\n';
        }
        if (round % 2) data += "last line without its end";
        EXPECT_EQ(read_all(data, 5000), reference(data, 5000)) << "round " << round;
    }
}

TEST(BurstLines, SmallLimitAndBareLineEnds) {
    const char* cases[] = {"\n\n\n", "ab\ncd", "abc\n", "abcd\n", "abcdefgh", "a\nbcdefghij\n\nk"};
    for (const char* c : cases) EXPECT_EQ(read_all(c, 5), reference(c, 5)) << c;
}

}  // namespace
