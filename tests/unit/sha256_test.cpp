// SHA-256 and HMAC-SHA-256 against published vectors and Python's hashlib.

#include "common/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Compares digests and MACs as lower-case hex text, so that a mismatch can be read in the test
// output. Fixed vectors go through the one-shot calls, and the piecewise test drives init, update
// and final in that order on a new context for each step size. The last test reads the expected
// digests from a Python child process, one line for each message length.
std::string unhex(const std::string& h) {
    std::string out;
    // Only whole pairs are taken, so an odd last digit is dropped: "0a1" gives the single byte
    // 0x0a.
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

TEST(Sha256, Fips180Vectors) {
    struct Case { std::string msg; const char* digest; };
    // The lengths matter because padding adds one byte and an 8-byte length to 64-byte blocks. The
    // 56-byte message needs 56 + 1 + 8 = 65 bytes and so spills into a second block, and the
    // million bytes fill exactly 15625 blocks, leaving the padding a block of its own.
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sha256_hex(sha256_digest(c.msg)), c.digest) << "length " << c.msg.size();
}

TEST(Sha256, PiecewiseUpdateEqualsOneShot) {
    std::string msg;
    // The product passes 255 from i = 37 on and wraps in the cast (259 becomes 3), so the message
    // holds high bytes and zero bytes too.
    for (int i = 0; i < 300; ++i) msg += static_cast<char>(i * 7);
    Sha256Digest whole = sha256_digest(msg);
    // 63 and 65 move the block boundary through the pieces, 64 always meets it, and 1 fills the
    // block byte by byte.
    for (size_t step : {1u, 3u, 63u, 64u, 65u}) {
        Sha256Ctx ctx;
        sha256_init(ctx);
        // The last piece may be short: with step 64 the fifth begins at 256 and has 44 bytes, and
        // min() keeps the read inside msg.
        for (size_t off = 0; off < msg.size(); off += step)
            sha256_update(ctx, msg.data() + off, std::min(step, msg.size() - off));
        EXPECT_EQ(sha256_final(ctx), whole) << "step " << step;
    }
}

TEST(HmacSha256, Rfc4231Vectors) {
    struct Case { std::string key, data; const char* mac; };
    // The 20-byte keys are shorter than the 64-byte block and get padded; the 131-byte keys are
    // longer and must be hashed first.
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256_hex(hmac_sha256(c.key, c.data)), c.mac) << c.data;
}

// Every length around the padding boundaries, checked against Python.
TEST(Sha256, MatchesPythonForEveryLengthUpTo200) {
    if (system("python3 -c 'import hashlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
    // Byte i of each message is (i*31+7)%256 here and in the C++ loop below; change both together
    // or every non-empty length fails.
    FILE* p = popen("python3 -c \"import hashlib\n"
                    "for n in range(201): print(hashlib.sha256(bytes((i*31+7)%256 for i in range(n))).hexdigest())\"",
                    "r");
    ASSERT_NE(p, nullptr);
    // A line is 64 digits, a newline and the terminator, 66 bytes, so one fgets takes it whole.
    char line[128];
    for (int n = 0; n <= 200; ++n) {
        ASSERT_NE(fgets(line, sizeof line, p), nullptr) << n;
        std::string msg;
        for (int i = 0; i < n; ++i) msg += static_cast<char>((i * 31 + 7) % 256);
        // fgets keeps the newline, hence the one added to our digest.
        EXPECT_EQ(sha256_hex(sha256_digest(msg)) + "\n", line) << "length " << n;
    }
    pclose(p);
}

}  // namespace
