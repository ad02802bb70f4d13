// Tests of the SMTP server's string, file and directory helpers.
#include "tolmar/util/lib.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sys/stat.h>

#include "tests/unit/tolmar_lib_fixture.h"

using namespace tolmar;
using tolmar_test::SupportTest;

// Pins down the exact results of the string, address, wildcard, message-id, file and directory
// helpers, mostly through tables of inputs and expected outputs. Pure string checks run as plain
// tests, while those that need a configuration, a log or a scratch directory derive from the
// fixture and call conf() or start_log() first. Several helpers keep state between calls: the
// message-id counter, the faked clock and the current directory listing. In those tests the order
// of the calls is therefore part of what is checked.
class TolmarLib : public SupportTest {};

namespace {

// Brackets each token so that a table entry shows where tokens begin and end even when they
// contain spaces; an empty vector gives "".
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& t : v) s += "[" + t + "]";
    return s;
}

struct SplitCase {
    const char* line;
    int tmax;
    const char* tokens;
};
// The limit is one more than the number of tokens kept: "a b c" with 3 yields two tokens, and "a
// b" with 1 yields none. An unclosed "<" runs to the end of the line, and a tab does not separate
// tokens.
const SplitCase kSplit[] = {
    {"MAIL FROM:<a b@c>  SIZE=10", 25, "[MAIL][FROM:<a b@c>][SIZE=10]"},
    {"X \"a b\"", 25, "[X][\"a b\"]"},
    {"  \r\nHELO\r\n", 25, "[HELO]"},
    {"A \"q \\\" z\" B", 25, "[A][\"q \\\" z\"][B]"},
    {"RCPT TO:<x y", 25, "[RCPT][TO:<x y]"},
    {"a\tb c", 25, "[a\tb][c]"},
    {"a b c", 3, "[a][b]"},
    {"", 25, ""},
    {"a b", 1, ""},
};

struct PathCase { const char* path; const char* next; };
TEST(LibAddress, PathNext) {
    // With a source route the next host is the first hop, otherwise it is the domain of the
    // mailbox. An "@" inside quotes does not count, and an address without angle brackets gives an
    // empty result.
    const PathCase cases[] = {
        {"<@a.test,@b.test:u@c.test>", "a.test"}, {"<@a.test:u@c.test>", "a.test"},
        {"<\"x@y\"@c.test>", "c.test"}, {"<>", ""}, {"u@c.test", ""}, {"<u@c.test>", "c.test"},
    };
    for (const auto& c : cases) EXPECT_EQ(path_next(c.path), c.next) << c.path;
}

TEST(LibAddress, MxGetAndIsip) {
    // Entries are numbered from 1, and an index past the last one gives an empty string, with or
    // without a trailing space in the list.
    EXPECT_EQ(mx_get("1.2.3.4 5.6.7.8 ", 2), "5.6.7.8");
    EXPECT_EQ(mx_get("1.2.3.4 5.6.7.8 ", 3), "");
    EXPECT_EQ(mx_get("1.2.3.4 5.6.7.8 ", 4), "");
    EXPECT_EQ(mx_get("1.2.3.4", 1), "1.2.3.4");
    EXPECT_EQ(mx_get("1.2.3.4", 2), "");
    // Square brackets are optional and need not be paired, but four non-empty parts with nothing
    // after them are required.
    for (const char* ip : {"1.2.3.4", "[1.2.3.4]", "1.2.3.4]"}) EXPECT_EQ(lib_isip(ip), 1) << ip;
    for (const char* ip : {"1.2.3", "1..2.3", "1.2.3.4x", ".1.2.3", "1.2.3."}) EXPECT_EQ(lib_isip(ip), 0) << ip;
}

}  // namespace

TEST_F(TolmarLib, CmdSplitKeepsBracketsAndQuotesTogether) {
    start_log();
    for (const auto& c : kSplit) {
        std::vector<std::string> p;
        int n = cmd_split(c.line, p, c.tmax);
        EXPECT_EQ(join(p), c.tokens) << c.line;
        EXPECT_EQ(n, static_cast<int>(p.size())) << c.line;
    }
}

TEST_F(TolmarLib, CmdSplitWarnsAboutTooManyTokens) {
    start_log();
    std::string line;
    // Thirty words against a limit of 25 leave 24 tokens, w0 to w23, so the last one kept is w23.
    for (int i = 0; i < 30; ++i) line += "w" + std::to_string(i) + " ";
    std::vector<std::string> p;
    EXPECT_EQ(cmd_split(line, p, 25), 24);
    EXPECT_EQ(p.back(), "w23");
    EXPECT_NE(main_log().find("*** Warning *** Too many tokens in this header line"), std::string::npos);

    // exactly the allowed number of tokens, nothing after them: no warning
    std::string before = main_log();
    EXPECT_EQ(cmd_split("a b", p, 3), 2);
    EXPECT_EQ(main_log(), before);
}

TEST(TolmarLibStrings, BracketsWordsAndPrefixes) {
    // A closing bracket goes only when it matches an opening one that was removed: "<a]" becomes
    // "a]", and "abc]" stays whole.
    struct { const char* in; const char* out; } brackets[] = {
        {"[1.2.3.4]", "1.2.3.4"}, {"<abc", "abc"}, {"abc]", "abc]"}, {"<a]", "a]"}, {"", ""}, {"<>", ""},
    };
    for (const auto& b : brackets) {
        std::string s = b.in;
        strip_brackets(s);
        EXPECT_EQ(s, b.out) << b.in;
    }

    const char* rest = nullptr;
    // Leading blanks and line ends are skipped, and the separator after the word is consumed too,
    // so rest starts at the next word. At the end of the input rest points to an empty string, not
    // null.
    EXPECT_EQ(get_nextword(" \t\r\nword\tnext", &rest), "word");
    EXPECT_STREQ(rest, "next");
    EXPECT_EQ(get_nextword("last", &rest), "last");
    EXPECT_STREQ(rest, "");

    // The prefix is compared without regard to case. A missing prefix gives an empty string, not
    // the unchanged input.
    EXPECT_EQ(str_remove("FROM:<Bob@X>", "from:"), "<Bob@X>");
    EXPECT_EQ(str_remove("TO:<a>", "from:"), "");

    std::string d = "abc";
    // The limit applies to the total length, not to the part added: 5 leaves room for "de" after
    // "abc", and 3 cuts even the text already there.
    EXPECT_EQ(ncat(d, "defgh", 5), "abcde");
    d = "abcdef";
    EXPECT_EQ(ncat(d, "x", 3), "abc");

    std::string crlf = "line\r\nmore";
    strip_crlf(crlf);
    EXPECT_EQ(crlf, "line");
    char buf[] = "abc\ndef";
    EXPECT_EQ(*strip_crlf(buf), '\0');
    EXPECT_STREQ(buf, "abc");
}

TEST(TolmarLibSplit, DomainsAndSourceRoutes) {
    // The first "@" outside quotes splits the address, so "x@y@z" gives "x" and "y@z". Without one
    // the result is 0 and the whole name lands in the domain, not the user. Surrounding quotes are
    // dropped, but a backslash inside them is kept.
    struct { const char* in; int r; const char* user; const char* dom; } domains[] = {
        {"<\"john doe\"@example>", 1, "john doe", "example"},
        {"<postmaster>", 0, "", "postmaster"},
        {"bob@a.b", 1, "bob", "a.b"},
        {"<\"a@b\"@c>", 1, "a@b", "c"},
        {"<\"a\\\"@b\"@c>", 1, "a\\\"@b", "c"},
        {"x@y@z", 1, "x", "y@z"},
    };
    for (const auto& c : domains) {
        std::string u, d;
        EXPECT_EQ(split_domain(c.in, u, d), c.r) << c.in;
        EXPECT_EQ(u, c.user) << c.in;
        EXPECT_EQ(d, c.dom) << c.in;
    }

    // Each hop comes back in its own angle brackets, even if the input lacks the closing one.
    // Unlike in cmd_split, the limit is the number of parts kept: 2 yields two. A backslash
    // protects a comma from splitting and is then removed.
    struct { const char* in; int tmax; const char* out; } paths[] = {
        {"<@a,@b:u@c>", 100, "[<@a>][<@b>][<u@c>]"},
        {"<u@c>", 100, "[<u@c>]"},
        {"<@a,@b:u@c>", 2, "[<@a>][<@b>]"},
        {"<@a:\"x,y\"@c>", 100, "[<@a>][<\"x,y\"@c>]"},
        {"<@a:x\\,y@c>", 100, "[<@a>][<x,y@c>]"},
        {"<@a:u@c", 100, "[<@a>][<u@c>]"},
    };
    for (const auto& c : paths) {
        std::vector<std::string> p;
        int n = split_path(c.in, p, c.tmax);
        EXPECT_EQ(join(p), c.out) << c.in;
        EXPECT_EQ(n, static_cast<int>(p.size()));
    }

    std::string dir, file;
    EXPECT_EQ(dir_split("/a/b/c.txt", dir, file), "c.txt");
    EXPECT_EQ(dir, "/a/b/");
    EXPECT_EQ(dir_split("plain", dir, file), "plain");
    EXPECT_EQ(dir, "");
}

TEST(TolmarLibMatch, StarOnlyWildcards) {
    // The pattern must cover the whole text, case counts, "?" is an ordinary character, and a
    // backslash makes a star literal.
    struct { const char* pat; const char* text; int r; } cases[] = {
        {"*.msg", "12.msg", 1},     {"*.msg", "12.msg.bak", 0}, {"a\\*b", "a*b", 1},
        {"a\\*b", "axb", 0},        {"*", "", 1},               {"", "", 1},
        {"", "x", 0},               {"a*", "a", 1},             {"*a*b*", "xxaxxbxx", 1},
        {"*a*b", "ab", 1},          {"a?c", "abc", 0},          {"a?c", "a?c", 1},
        {"ABC", "abc", 0},          {"**x", "x", 1},            {"*@*.example", "u@mail.example", 1},
        {"a*b*c", "abxc", 1}, {"a*b*c", "acxb", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_wild_s(c.pat, c.text), c.r) << c.pat << " vs " << c.text;
    EXPECT_EQ(match_wild_s2("*", "anything"), 1);

    // many stars against a long text that almost matches: no blow-up
    std::string pat, text(4000, 'a');
    // The text has no "b", so the final "*b" can never match; a matcher that retried every
    // placement of the earlier stars would run practically without end.
    for (int i = 0; i < 40; ++i) pat += "*a";
    pat += "*b";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(match_wild_s(pat.c_str(), text.c_str()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(TolmarLib, MessageIdsCountWithinASecond) {
    conf("host_domain mail.example\n");
    // The id is the time in seconds followed by a two-digit counter: 1000000000 and 01, then 02. A
    // new second restarts the counter at 01, while reloading the configuration does not, hence 02
    // after the suffix changes.
    lib_clock_fake(true, 1000000000);
    EXPECT_EQ(get_msgid(), "100000000001@mail.example");
    EXPECT_EQ(get_msgid(), "100000000002@mail.example");
    lib_clock_advance_ms(1000);
    EXPECT_EQ(get_msgid(), "100000000101@mail.example");
    conf("host_domain mail.example\nmsgid_suffix ids.example\n");
    EXPECT_EQ(get_msgid(), "100000000102@ids.example");
}

TEST_F(TolmarLib, WorkFileAndFileStatus) {
    conf();
    EXPECT_EQ(file_tmp(7), dir + "m_7.tmp");
    EXPECT_EQ(file_tmp(99999), dir + "m_99999.tmp");

    std::string p = dir + "f.txt";
    std::ofstream(p) << "12345";
    FILE* f = fopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_length(f), 5);
    EXPECT_GT(file_mod(f), 0);
    EXPECT_EQ(file_uid(f), static_cast<int>(getuid()));
    fclose(f);

    // a stream whose descriptor is gone: the documented fallbacks
    FILE* g = fopen(p.c_str(), "r");
    ASSERT_NE(g, nullptr);
    // Closes the descriptor behind the stream's back so that the status calls fail. Nothing should
    // open a file before fclose(g), since it could get the same descriptor number and be closed
    // along with the stream.
    close(fileno(g));
    EXPECT_EQ(file_length(g), 2048);
    EXPECT_EQ(file_mod(g), -1);
    EXPECT_EQ(file_gid(g), 0);
    fclose(g);

    EXPECT_EQ(lib_file_exists(p.c_str()), 1);
    EXPECT_EQ(lib_file_exists((dir + "none").c_str()), 0);
    EXPECT_EQ(lib_file_exists(""), 0);
    // Relies on descriptor 3 being free at this point; anything else holding it open would fail
    // the check too.
    EXPECT_EQ(fd_isopen(3), 0);  // exists-probe closed what it opened
    EXPECT_EQ(dupremove(p.c_str()), 0);
    EXPECT_NE(dupremove(p.c_str()), 0);
    EXPECT_EQ(dupremove(nullptr), 0);
}

TEST_F(TolmarLib, CountFilesLeavesNothingBehindAndNeverFollowsLinks) {
    conf();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The probe files are created in the current directory, so the test moves into its scratch
    // directory. The working directory belongs to the whole process and is restored at the end for
    // the tests that follow.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::string victim = dir + "victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(symlink(victim.c_str(), "test0.tmp"), 0);
    std::string report;
    lib_countfiles(report);
    EXPECT_EQ(report, "0 file handles available");  // the planted link stops it
    EXPECT_EQ(tolmar_test::read_file(victim), "keep");
    unlink("test0.tmp");
    lib_countfiles(report);
    EXPECT_EQ(report, "lots of file handles available");
    EXPECT_FALSE(tolmar_test::file_exists(dir + "test0.tmp"));
    EXPECT_FALSE(tolmar_test::file_exists(dir + "test199.tmp"));
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(TolmarLib, DirectoryListingRescansOnce) {
    conf();
    std::string q = dir + "q/";
    ASSERT_EQ(mkdir(q.c_str(), 0700), 0);
    std::ofstream(q + "a.idx") << "";
    std::ofstream(q + "b.dat") << "";

    auto drain = [] {
        std::vector<std::string> names;
        while (const char* n = dir_next()) names.emplace_back(n);
        return names;
    };

    // first listing after init: scanned at start, handed out, rescanned once
    dir_start_init();
    dir_start(q.c_str(), "*.idx");
    // The repeated name is expected, so a caller must cope with seeing the same file twice; b.dat
    // is left out by the pattern.
    EXPECT_EQ(drain(), (std::vector<std::string>{"a.idx", "a.idx"}));

    // a later listing scans on its first dir_next, and only once
    std::ofstream(q + "c.idx") << "";
    dir_start(q.c_str(), "*.idx");
    auto names = drain();
    // Directory order is not defined, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.idx", "c.idx"}));

    // A directory that cannot be opened behaves like an empty listing: the first dir_next already
    // returns null.
    dir_start((dir + "missing/").c_str(), "*");
    EXPECT_EQ(dir_next(), nullptr);
    dir_close();
}
