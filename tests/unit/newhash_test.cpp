// Drop-path hashing: the layout every program shares, the escapes, and the
// names that must be refused rather than turned into a path.
#include "common/newhash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct PathCase {
    const char* base;
    const char* name;
    const char* invalid;
    int level;
    int append;
    const char* path;      // dir after the call
    const char* userpart;  // encoded name
};

const PathCase kPaths[] = {
    {"/var/mail", "Bob.Smith", nullptr, 2, 1, "/var/mail/b/o/Bob.Smith", "Bob.Smith"},
    {"/var/mail", "Bob.Smith", nullptr, 2, 0, "/var/mail/b/o", "Bob.Smith"},
    {"/var/mail/", "bob", "", 1, 1, "/var/mail/v/bob", "bob"},
    {"/var/mail", "BOB", "", 1, 0, "/var/mail/v", "BOB"},
    {"/var/mail", "bob", nullptr, 3, 1, "/var/mail/n_t6/l1/bob", "bob"},
    {"/var/mail", "alice", nullptr, 1, 0, "/var/mail/t", "alice"},
    {"/var/mail", "alice", nullptr, 3, 0, "/var/mail/n_e7/u7", "alice"},
    {"/var/mail", "bob", nullptr, 0, 1, "/var/mail/bob", "bob"},
    {"/var/mail", "bob", nullptr, 0, 0, "/var/mail/", "bob"},
    {"C:\\mail\\", "bob", nullptr, 0, 1, "C:\\mail\\bob", "bob"},
    // one character: twice, with a slash between
    {"/m", "x", nullptr, 2, 1, "/m/x/x/x", "x"},
    // the comma is always escaped but stays in the hash input
    {"/m", "a,b", nullptr, 2, 1, "/m/a/,/a,2cb", "a,2cb"},
    // a slash is escaped in the name and left out of the hash input
    {"/m", "a/b", "/", 2, 1, "/m/a/b/a,2fb", "a,2fb"},
    // ... also when the configured set does not list it
    {"/m", "a/../../etc", "#", 2, 1, "/m/a/e/a,2f..,2f..,2fetc", "a,2f..,2f..,2fetc"},
    {"/m", "xbob", "x", 2, 0, "/m/b/o", ",78bob"},
    // dots leave the hash input, not the name
    {"/m", ".bob", nullptr, 2, 1, "/m/b/o/.bob", ".bob"},
    {"/m", "j.doe", nullptr, 1, 0, "/m/c", "j.doe"},  // "j.do" would give z
    // bytes above 127: signed sums, the escape writes the negated value
    {"/m", "\xe9", nullptr, 1, 0, "/m/j", "\xe9"},
    {"/m", "\xe9", nullptr, 3, 0, "/m/n_x3/a0", "\xe9"},
    {"/m", "\xe9t", "\xe9", 2, 1, "/m/t/t/,17t", ",17t"},
};

TEST(HashNew, BuildsTheSharedLayout) {
    for (const auto& c : kPaths) {
        std::string dir = c.base, part = "junk";
        EXPECT_EQ(hash_new(dir, c.name, c.invalid, c.level, c.append, &part), 1) << c.name;
        EXPECT_EQ(dir, c.path) << c.name << " level " << c.level << " append " << c.append;
        EXPECT_EQ(part, c.userpart) << c.name;
    }
    std::string dir = "/m";
    EXPECT_EQ(hash_new(dir, "bob", nullptr, 2, 1), 1);  // userpart may be left out
    EXPECT_EQ(dir, "/m/b/o/bob");
}

TEST(HashNew, RefusesWithEmptyDirectory) {
    struct Bad {
        const char* base;
        const char* name;
        const char* invalid;
        int level;
    };
    const Bad bad[] = {
        {"/m", "bob", nullptr, 4},  {"/m", "bob", nullptr, -1}, {"", "bob", nullptr, 1},
        {"/m", "", nullptr, 1},     {"/m", nullptr, nullptr, 1}, {"/m", "...", nullptr, 2},
        {"/m", ".", nullptr, 0},    {"/m", "..", nullptr, 0},    {"/m", "//", nullptr, 0},
        {"/m", "ab", "ab", 1},  // only invalid characters
    };
    for (const auto& b : bad) {
        std::string dir = b.base, part = "junk";
        EXPECT_EQ(hash_new(dir, b.name, b.invalid, b.level, 1, &part), 0)
            << (b.name ? b.name : "(null)") << " level " << b.level;
        EXPECT_EQ(dir, "");
        EXPECT_EQ(part, "");
    }
}

TEST(HashNew, LongNamesAreRefusedNotCut) {
    const std::string base = "/m";
    // Level 3 looks at the first 490 characters only.
    std::string a = std::string(490, 'a') + "b", b = std::string(490, 'a') + "c";
    std::string da = base, db = base, pa, pb;
    ASSERT_EQ(hash_new(da, a.c_str(), nullptr, 3, 0, &pa), 1);
    ASSERT_EQ(hash_new(db, b.c_str(), nullptr, 3, 0, &pb), 1);
    EXPECT_EQ(da, db);
    EXPECT_NE(pa, pb);
    // The full path would pass 498 characters: refused, not cut short.
    std::string full = base;
    EXPECT_EQ(hash_new(full, a.c_str(), nullptr, 3, 1), 0);
    EXPECT_EQ(full, "");
    std::string longdir(497, 'd');
    EXPECT_EQ(hash_new(longdir, "bob", nullptr, 0, 0), 1);  // 497 + "/" fits
    EXPECT_EQ(longdir.size(), 498u);
    EXPECT_EQ(hash_new(longdir, "bob", nullptr, 1, 0), 0);
}

TEST(Encode, EscapesRoundTrip) {
    struct Enc {
        const char* name;
        const char* invalid;
        const char* encoded;
    };
    const Enc cases[] = {
        {"plain", nullptr, "plain"},    {"a,b", nullptr, "a,2cb"},  {"a/b", "", "a,2fb"},
        {"A:B", ":", "A,3aB"},          {"Xy", "x", ",58y"},        {"Xy", "X", "Xy"},
        {"", nullptr, ""},              {",,", nullptr, ",2c,2c"},  {"a b", " ", "a,20b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_invalid(c.name, c.invalid), c.encoded) << c.name;
        EXPECT_EQ(decode_invalid(c.encoded), c.name) << c.encoded;
    }
    EXPECT_EQ(encode_invalid("\xe9", "\xe9"), ",17");
    EXPECT_EQ(encode_invalid("\x80", "\x80"), ",80");
}

TEST(Decode, OddEscapesAreCopied) {
    struct Dec {
        const char* in;
        const char* out;
    };
    const Dec cases[] = {
        {",41", "A"}, {",4A", "J"}, {",zz", ",zz"}, {"ab,", "ab,"},
        {",2", ",2"}, {",00x", ",00x"}, {",2c2c", ",2c"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_invalid(c.in), c.out) << c.in;
    EXPECT_EQ(decode_invalid(nullptr), "");
}

TEST(EncodeLast, OnlyTheFileNamePart) {
    struct Last {
        const char* in;
        const char* invalid;
        const char* out;
    };
    const Last cases[] = {
        {"/var/mail/a,b", nullptr, "/var/mail/a,2cb"},
        {"/var/a,b/c:d", ":", "/var/a,b/c,3ad"},
        {"noslash,x", nullptr, "noslash,2cx"},
        {"/var/mail/", nullptr, "/var/mail/"},
    };
    for (const auto& c : cases) {
        std::string p = c.in;
        encode_last(p, c.invalid);
        EXPECT_EQ(p, c.out) << c.in;
    }
}

}  // namespace
