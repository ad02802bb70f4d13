// base64 and AUTH PLAIN codec tests.
#include <gtest/gtest.h>

#include <string>

#include "tolmar/util/authplain.h"
#include "tolmar/delivery/send.h"

using namespace tolmar;

using namespace std::string_literals;

// Pins down the base64 codec and the AUTH PLAIN message built on it, which is a zero byte, the
// user, a zero byte and the password. Encoding and decoding are first tested apart with fixed
// strings, then together in a round trip at the size limit. Inputs with zero bytes are std::string
// literals, since a plain C string would end at the first of them.
TEST(Base64, EncodesWithPadding) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"Username:", "VXNlcm5hbWU6"},
        {"Password:", "UGFzc3dvcmQ6"}, {"\xff\xfe\x00"s, "//4A"}, {"\0u\0p"s, "AHUAcA=="},
    };
    for (const auto& c : cases) {
        // The old content shows that the result replaces the string and isn't appended to it.
        std::string out = "junk";
        EXPECT_EQ(encode_base64(c.in, out), 1);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(Base64, DecodesGroupsAndRefusesBadInput) {
    struct Case { const char* in; size_t max; int n; std::string out; };
    // The limit is inclusive: three bytes fit a max of 3 but not of 2. Decoding goes on after a
    // padded group, missing padding is accepted, and a single left-over character adds no byte.
    // Blanks and line ends are refused.
    const Case cases[] = {
        {"YWJj", 10, 3, "abc"},      {"YWI=", 10, 2, "ab"},     {"YQ==", 10, 1, "a"},
        {"YWJj", 2, -1, ""},         {"YWJj", 3, 3, "abc"},     {"", 10, 0, ""},
        {"YWJjZA==", 10, 4, "abcd"}, {"YQ==YWJj", 10, 4, "aabc"}, {"Y===", 10, 0, ""},
        {"YWJ", 10, 2, "ab"},        {"YW", 10, 1, "a"},        {"YWJjZ", 10, 3, "abc"},
        {"YW J", 10, -1, ""},        {"YWJj\r\n", 10, -1, ""},  {"YW*j", 10, -1, ""},
        {"=WJj", 10, -1, ""},        {"//4A", 10, 3, "\xff\xfe\x00"s},
    };
    for (const auto& c : cases) {
        std::string out;
        int n = decode_base64(c.in, out, c.max);
        EXPECT_EQ(n, c.n) << c.in << " max " << c.max;
        if (n >= 0) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST(AuthPlain, DecodesUserAndPassword) {
    struct Case { std::string msg; int ok; const char* user; const char* pass; };
    const Case cases[] = {
        {"\0u\0p"s, 1, "u", "p"},
        {"\0bob@example.org\0s3cret"s, 1, "bob@example.org", "s3cret"},
        // Without its second zero byte a message is refused: the "user"
        // would carry the password (a zero byte, alice, 0xBC, the password).
        {"\0bob"s, 0, "", ""},
        {"\0alice\xbc" "Alice-Pw-777"s, 0, "", ""},
        {"alice\0Alice-Pw-777"s, 0, "", ""},
        {"\0"s, 0, "", ""},
        {""s, 0, "", ""},
        {"\0\0"s, 1, "", ""},
        {"\0bob\0"s, 1, "bob", ""},
        {"\0bob\0pw\0extra"s, 1, "bob", "pw"},
        {"authz\0user\0pass"s, 1, "uthz", "user"},  // the identity's first byte only is skipped
        {std::string(1, '\0') + std::string(497, 'a') + '\0' + 'p', 1, "", ""},  // 500 bytes: too long
    };
    for (const auto& c : cases) {
        std::string b64;
        encode_base64(c.msg, b64);
        // Filled beforehand, so that a refusal has to clear both strings to pass.
        std::string user = "x", pass = "y";
        int ok = auth_plain_decode(b64, user, pass);
        // The last row has 1 + 497 + 1 + 1 = 500 bytes and must be refused, so its own expected
        // values aren't used.
        if (c.msg.size() > AUTHPLAIN_MAX) {
            EXPECT_EQ(ok, 0) << c.msg.size();
            continue;
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(pass, c.pass);
    }
    std::string user, pass;
    EXPECT_EQ(auth_plain_decode("AHU*cA==", user, pass), 0);
}

TEST(AuthPlain, EncodesWithinTheLimitAndRoundTrips) {
    std::string enc;
    EXPECT_EQ(auth_plain_encode("u", "p", enc), 1);
    EXPECT_EQ(enc, "AHUAcA==");
    EXPECT_EQ(send_authplain("user", "s3cret"), "AHVzZXIAczNjcmV0");
    // With the two zero bytes this makes 300 + 196 + 2 = 498 bytes, the longest message accepted.
    // One more character is refused and leaves the output empty.
    std::string u(300, 'u'), p(196, 'p');
    ASSERT_EQ(auth_plain_encode(u, p, enc), 1);
    std::string du, dp;
    ASSERT_EQ(auth_plain_decode(enc, du, dp), 1);
    EXPECT_EQ(du, u);
    EXPECT_EQ(dp, p);
    EXPECT_EQ(auth_plain_encode(u, p + "x", enc), 0);
    EXPECT_EQ(enc, "");
    EXPECT_EQ(send_authplain(u, p + "x"), "");
}
