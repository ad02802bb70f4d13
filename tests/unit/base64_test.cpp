// The shared base64 codec: the stream encoder's lines for every length
// around a line's worth, and the decoder giving back what was encoded.
#include "common/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The byte at i is i * 37 + 11 modulo 256. As 37 is odd, 256 consecutive bytes hold each value
// once, NUL included, so the text is not printable and its length must travel with it.
std::string bytes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + 11) & 0xff));
    return s;
}

// encode_stream - in through the stream encoder, read from memory into memory
std::string encode_stream(std::string in, size_t width) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* o = open_memstream(&buf, &len);
    // fmemopen may refuse a size of zero, so empty input is read from /dev/null instead.
    FILE* i = in.empty() ? fopen("/dev/null", "r") : fmemopen(in.data(), in.size(), "r");
    EXPECT_EQ(encode_base64_lines(i, o, width), 1);
    fclose(i);
    // buf and len are only settled by a flush or close of the memory stream, so o is closed before
    // they are read. The buffer is then the caller's to free.
    fclose(o);
    std::string out(buf, len);
    free(buf);
    return out;
}

TEST(Base64Lines, FullLinesThenTheRestEachEndedByALineFeed) {
    struct Case { size_t len, width; std::string lines; };  // lines: the line lengths, "," apart
    // A full line of 60 characters holds 45 bytes. So 46 bytes give one full line and a padded
    // group of 4, and at width 4 each 3 bytes make a line: 7 bytes give 4,4,4.
    const Case cases[] = {
        {0, 60, ""},          {1, 60, "4"},         {2, 60, "4"},       {3, 60, "4"},
        {44, 60, "60"},       {45, 60, "60"},       {46, 60, "60,4"},   {90, 60, "60,60"},
        {91, 60, "60,60,4"},  {57, 76, "76"},       {58, 76, "76,4"},   {7, 4, "4,4,4"},
    };
    for (const auto& c : cases) {
        std::string in = bytes(c.len), whole, out = encode_stream(in, c.width), shape, unwrapped;
        encode_base64(in, whole);
        size_t start = 0;
        // start ends up just past the last line feed, so text left after it would make start
        // differ from the output's size.
        for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (!shape.empty()) shape += ',';
            shape += std::to_string(nl - start);
            unwrapped += out.substr(start, nl - start);
        }
        EXPECT_EQ(start, out.size()) << c.len << ": the last line has its line feed";
        EXPECT_EQ(shape, c.lines) << c.len << " bytes in lines of " << c.width;
        EXPECT_EQ(unwrapped, whole) << c.len << " bytes in lines of " << c.width;
    }
}

TEST(Base64, DecodesWhatItEncodes) {
    for (size_t len : {0, 1, 2, 3, 4, 255, 256}) {
        std::string in = bytes(len), enc, dec = "kept ";
        encode_base64(in, enc);
        EXPECT_EQ(decode_base64(enc, dec, len), static_cast<int>(len)) << len;
        EXPECT_EQ(dec, "kept " + in) << len << ": appended to what out held";
        if (len > 0) {
            // Length 0 is skipped here because len is unsigned and len - 1 would wrap to a huge
            // limit.
            std::string none;
            EXPECT_EQ(decode_base64(enc, none, len - 1), -1) << len << ": one byte over the limit";
        }
    }
}

}  // namespace
