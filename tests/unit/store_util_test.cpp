// Tests of the store utilities: pattern lists, header dates, listings.

#include "store_testutil.h"

#include <cstdlib>
#include <ctime>

#include "common/fileio.h"
#include "common/libhooks.h"
#include "common/wildrep.h"
#include "keskel/store_util.h"

using storetest::spit;

namespace {

// These tests call small store helpers directly with literal inputs and compare the results, from
// pattern matching and header dates to directory listings and file replacement. Helpers that work
// on strings alone run as plain tests, while those that need settings or a disk use this fixture,
// whose base builds a fresh temporary tree for each test. The date test also changes the process's
// clock and TZ, which the base does not restore, so it must do that itself.
class UtilTest : public storetest::StoreTest {};

TEST(StoreMatch, WildcardsAreCaseSensitive) {
    struct {
        const char* pat;
        const char* text;
        int want;
    } cases[] = {
        {"*", "", 1}, {"a*", "", 0}, {"a?c", "abc", 1}, {"[^a-c]x", "dx", 1}, {"[^a-c]x", "bx", 0},
        {"\\*", "*", 1}, {"\\*", "a", 0}, {"ABC", "abc", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(match_wild(c.pat, c.text), c.want) << c.pat << " / " << c.text;
}

TEST(StoreMatch, PatternListsLastMatchDecides) {
    EXPECT_EQ(list_match("*.*.*.*,!10.*", "10.1.2.3"), 0);
    EXPECT_EQ(list_match("*.*.*.*,!10.*", "192.168.1.1"), 1);
    EXPECT_EQ(list_match("!10.*,*.*.*.*", "10.1.2.3"), 1);
    EXPECT_EQ(list_match("!10.*,*.*.*.*", "192.168.1.1"), 1);
    EXPECT_EQ(list_match("Xy*", "XYZ"), 1);
    EXPECT_EQ(list_match("a,b,", "c"), 0);
    EXPECT_EQ(list_match("*,@bad*", "badname"), 0);
    EXPECT_EQ(list_match("", "x"), 0);
}

TEST_F(UtilTest, HeaderDateZoneFromTheHostOrTheSetting) {
    lib_clock_fake(true, 1766285683);  // Sun, 21 Dec 2025 02:54:43 UTC
    const char* old = getenv("TZ");
    // Copied because setenv may invalidate the pointer getenv returned.
    std::string saved = old ? old : "";
    setenv("TZ", "CET-1", 1);
    tzset();
    EXPECT_EQ(rcvd_date(), "Sun, 21 Dec 2025 03:54:43 +0100");
    // POSIX TZ offsets count westward, so NST+3:30 is behind UTC: 02:54:43 less 3:30 falls on the
    // previous day.
    setenv("TZ", "NST+3:30", 1);
    tzset();
    EXPECT_EQ(rcvd_date(), "Sat, 20 Dec 2025 23:24:43 -0330");
    vkc_put(M_TIMEZONE, "EST");
    EXPECT_EQ(rcvd_date().substr(rcvd_date().size() - 4), " EST");
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    // libc must reread TZ, or later dates could keep the test's zone.
    tzset();
    lib_clock_fake(false);
    std::string out;
    vkc_put(M_TIMEZONE, "");
    std::string d = rcvd_date();
    // With the real clock back the exact text is unknown, so Python's parser judges it; a date it
    // rejects raises an exception and makes the exit status nonzero.
    std::string script = "import email.utils,sys; email.utils.parsedate_to_datetime(sys.argv[1]); print('ok')";
    EXPECT_EQ(storetest::python(root, script, "'" + d + "'", &out), 0) << d << " " << out;
}

TEST_F(UtilTest, ListingsAndDirectories) {
    std::vector<std::string> names;
    spit(root + "/work/1.txt", "x");
    spit(root + "/work/2.txt", "x");
    spit(root + "/work/other", "x");
    EXPECT_EQ(wild_find2((root + "/work").c_str(), "*.txt", names), 2);
    bool failed = false;
    EXPECT_EQ(wild_find2((root + "/nope").c_str(), "*", names, &failed), 0);
    // The count is 0 for an unreadable directory as well as for one without matches; only this
    // flag tells them apart.
    EXPECT_TRUE(failed);
    EXPECT_EQ(wild_find_any((root + "/work").c_str(), "oth*"), 1);
    EXPECT_EQ(wild_find_any((root + "/bins").c_str(), "*"), 0);
    EXPECT_EQ(ux_mymkdir((root + "/made").c_str(), 0750), 0);
    struct stat st;
    ASSERT_EQ(stat((root + "/made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(ux_mymkdir((root + "/made").c_str(), 0750), -1);
    EXPECT_GT(lib_freespace(root.c_str()), 0);
    EXPECT_EQ(file_exists((root + "/work/1.txt").c_str()), 1);
    EXPECT_EQ(file_exists((root + "/work/none").c_str()), 0);
}

TEST(StoreText, SmallHelpers) {
    EXPECT_EQ(xisnumber("12,3.4*"), 1);
    EXPECT_EQ(xisnumber(""), 1);
    EXPECT_EQ(xisnumber("1a"), 0);
    const char* rest = "  \"two words\" next";
    EXPECT_EQ(get_nextword(&rest), "two words");
    EXPECT_EQ(get_nextword(&rest), "next");
    std::string s = "line\r\nrest";
    strip_crlf(s);
    EXPECT_EQ(s, "line");
    EXPECT_EQ(store_user_name_ok("bob"), 1);
    EXPECT_EQ(store_user_name_ok("bo b"), 0);
    EXPECT_EQ(store_user_name_ok("bo\tb"), 0);
    EXPECT_EQ(store_user_name_ok("bo\x01"), 0);
    EXPECT_EQ(store_user_name_ok(""), 0);
}

TEST(StoreText, BoundedTextAndTokens) {
    char buf[8];
    // The result is the full length, 20, although the buffer keeps just six characters, one fewer
    // than snprintf would store in eight bytes.
    EXPECT_EQ(ssnprintf(buf, sizeof buf, "%s", "abcdefghijklmnopqrst"), 20);
    EXPECT_STREQ(buf, "abcdef");
    std::vector<std::string> t;
    // The first ten characters, "a b  c d e", hold five words, and the double space yields no
    // empty token.
    EXPECT_EQ(token_split("a b  c d e f g h", t, " ", 10), 5);
    EXPECT_EQ(t.back(), "e");
    std::string s = "a_b c_d";
    strip_spaces(s);
    EXPECT_EQ(s, "a_bc_d");
    strip_(s);
    EXPECT_EQ(s, "abcd");
    std::string u = "MiXed";
    EXPECT_EQ(mystrlwr(u), "mixed");
    std::string d = "abc";
    // The limit is the total length: two characters of the addition fit after "abc".
    EXPECT_EQ(ncat(d, "defgh", 5), "abcde");
}

TEST_F(UtilTest, OpenFileProbeCleansUp) {
    int n = lib_test_files(10);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 256);
    std::vector<std::string> names;
    EXPECT_EQ(wild_find2((root + "/work").c_str(), "xtest*", names), 0);
}

TEST_F(UtilTest, ReplacedFilesNeverFollowLinks) {
    std::string target = root + "/precious", link = root + "/work/index";
    spit(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The target exists and "r+" would open it, so the null comes from refusing the link.
    EXPECT_EQ(store_fopen(link.c_str(), "r+"), nullptr);
    ASSERT_EQ(replace_file(link, "new"), ReplaceStep::done);
    EXPECT_EQ(storetest::slurp(target), "keep") << "the link itself was replaced, not its target";
    EXPECT_EQ(storetest::slurp(link), "new");
}

}  // namespace
