// Tests of the glob matcher, the rewriter and the small string helpers.
#include "common/wildrep.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct GlobCase {
    const char* pattern;
    const char* text;
    int want;
};

const GlobCase kGlobCases[] = {
    {"", "", 1},
    {"", "a", 0},
    {"a", "", 0},
    {"abc", "abc", 1},
    {"abc", "abC", 0},            // case counts
    {"abc", "abcd", 0},           // the whole text must be covered
    {"a?c", "abc", 1},
    {"a?c", "ac", 0},
    {"*", "", 1},
    {"**", "", 1},
    {"a*", "a", 1},
    {"*a", "bba", 1},
    {"*a", "bbab", 0},
    {"a*b*c", "axxbyyc", 1},
    {"a*b*c", "axxbyy", 0},
    {"a***c", "abc", 1},          // several stars act as one
    {"*.example.org", "mx.example.org", 1},
    {"*.example.org", "example.org", 0},
    {"127.0.0.*", "127.0.0.1", 1},
    {"*.*.*.*", "10.1.2.3", 1},
    {"*.*.*.*", "10.1.2", 0},
    {"*ab", "aab", 1},            // backtracking past a false start
    {"*aab", "aaab", 1},
    {"a*?", "a", 0},              // text ends while a "?" remains
    {"a*?", "ab", 1},
    // sets
    {"[abc]", "b", 1},
    {"[abc]", "d", 0},
    {"[a-c]x", "bx", 1},
    {"[a-c]x", "dx", 0},
    {"[^a-c]", "b", 0},
    {"[^a-c]", "d", 1},
    {"[]x]", "]", 1},
    {"[]x]", "x", 1},
    {"[]x]", "y", 0},
    {"[-a]", "-", 1},
    {"[^]]", "]", 0},
    {"[^]]", "a", 1},
    {"[a-]", "-", 1},             // a "-" before "]" is a member
    {"[0-9][0-9]", "42", 1},
    {"x[ab]", "x", 0},            // a set needs a character
    {"[\x80-\xff]", "\xe9", 1},   // ranges by byte value
    // escapes
    {"\\*", "*", 1},
    {"\\*", "a", 0},
    {"\\*", "", 0},
    {"a\\?", "a?", 1},
    {"a\\?", "ab", 0},
    {"\\[x]", "[x]", 1},
    // unclosed sets never match
    {"[abc", "a", 0},
    {"x[", "x", 0},
    {"*[a", "aaaa", 0},
    {"[^", "a", 0},
};

TEST(Glob, DomatchCases) {
    for (const auto& c : kGlobCases)
        EXPECT_EQ(domatch(c.text, c.pattern), c.want)
            << "pattern '" << c.pattern << "' text '" << c.text << "'";
}

TEST(Glob, MatchWildStarShortcutAndNulls) {
    EXPECT_EQ(match_wild("*", ""), 1);
    EXPECT_EQ(match_wild("*", nullptr), 1);
    EXPECT_EQ(match_wild("*", "anything"), 1);
    EXPECT_EQ(match_wild("a*", "abc"), 1);
    EXPECT_EQ(match_wild("a*", "bc"), 0);
    EXPECT_EQ(match_wild("", ""), 1);
    EXPECT_EQ(domatch(nullptr, nullptr), 1);
}

TEST(Glob, LongTextWithManyStarsStaysFast) {
    std::string text(20000, 'a');
    EXPECT_EQ(domatch(text.c_str(), "*a*a*a*a*a*a*a*a*b"), 0);
    EXPECT_EQ(domatch(text.c_str(), "*a*a*a*a*a*a*a*a*a"), 1);
}

struct RepCase {
    const char* in;
    const char* wild;
    const char* tpl;
    int want;
    const char* result;
};

const RepCase kRepCases[] = {
    {"User7.OLD", "*.old", "%1.new", 1, "User7.new"},
    {"ABCdef", "abc*", "[%1]", 1, "[def]"},
    {"anything", "*", "x", 0, "anything"},          // no words: no match
    {"anything", "***", "x", 0, "anything"},
    {"anything", "", "x", 0, "anything"},
    {"xabc", "abc*", "%1", 0, "xabc"},              // first word must lead
    {"Bob@Old.Dom", "*@old.dom", "%1@new.dom", 1, "Bob@new.dom"},
    // every star is a piece, empty ones too, so %n keeps its star
    {"@old.dom", "*@old.dom", "%1@new.dom", 1, "@new.dom"},
    {"a@b", "*@*", "%2 at %1", 1, "b at a"},
    {"@b", "*@*", "[%1][%2]", 1, "[][b]"},
    {"a@", "*@*", "[%1][%2]", 1, "[a][]"},
    // text after the last word is ignored without a final star
    {"bob@old.dom.evil", "*@old.dom", "%1@new.dom", 1, "bob@new.dom"},
    {"x-y-z", "*-*-*", "%3%2%1", 1, "zyx"},
    {"abc", "abc", "fixed", 1, "fixed"},
    {"abc", "abd", "fixed", 0, "abc"},
    // % not followed by a known piece number is copied unchanged
    {"ab", "a*", "%1 %2 %0 %x 100%", 1, "b %2 %0 %x 100%"},
    {"A.b", "*.*", "%1%2%", 1, "Ab%"},
};

TEST(Wildrep, Cases) {
    for (const auto& c : kRepCases) {
        std::string result = "stale";
        EXPECT_EQ(wildrep(c.in, c.wild, c.tpl, result), c.want) << c.in << " ~ " << c.wild;
        EXPECT_EQ(result, c.result) << c.in << " ~ " << c.wild;
    }
}

TEST(Wildrep, LimitsOnLongTexts) {
    std::string big(3000, 'q');
    std::string result;
    // no match: copy of the input cut at 1023
    EXPECT_EQ(wildrep(big.c_str(), "x*", "%1", result), 0);
    EXPECT_EQ(result.size(), 1023u);
    // a run before a word is at most 1000, the tail at most 999, result 500
    std::string in = std::string(1010, 'a') + "@" + std::string(20, 'b');
    EXPECT_EQ(wildrep(in.c_str(), "*@*", "%1", result), 1);
    EXPECT_EQ(result.size(), 500u);
    EXPECT_EQ(wildrep(in.c_str(), "*@*", "%2", result), 1);
    EXPECT_EQ(result, std::string(1023 - 1011, 'b')) << "input cut at 1023 before matching";
    std::string tail = "x" + std::string(1010, 'c');
    EXPECT_EQ(wildrep(tail.c_str(), "x*", "%1", result), 1);
    EXPECT_EQ(result.size(), 500u);
    // more than 13 words: the rest of the pattern is ignored
    EXPECT_EQ(wildrep("a1b2c3d4e5f6g7h8i9j0k1l2m3nZZ", "a*b*c*d*e*f*g*h*i*j*k*l*m*no", "%9", result), 1);
    EXPECT_EQ(result, "9");
    EXPECT_EQ(wildrep(nullptr, "*", "x", result), 0);
    EXPECT_EQ(result, "");
}

TEST(Strings, NcpyAlwaysTerminates) {
    struct {
        const char* src;
        size_t len;
        const char* want;
    } cases[] = {{"abcdef", 3, "abc"}, {"ab", 3, "ab"}, {"", 3, ""}, {"abc", 0, ""}, {"abc", 3, "abc"}};
    for (const auto& c : cases) {
        char buf[8];
        std::memset(buf, 'X', sizeof buf);
        EXPECT_STREQ(ncpy(buf, c.src, c.len), c.want) << c.src << " " << c.len;
        EXPECT_EQ(buf[c.len], '\0');
        EXPECT_EQ(buf[c.len + 1], 'X') << "wrote past dst[len]";
    }
    char buf[4];
    EXPECT_STREQ(ncpy(buf, nullptr, 3), "");
}

TEST(Strings, GetRest) {
    const char* text = " \t hello world \r\nnext";
    const char* cur = text;
    EXPECT_EQ(get_rest(&cur), "hello world ");
    EXPECT_EQ(*cur, '\r');
    const char* end = "  \t";
    cur = end;
    EXPECT_EQ(get_rest(&cur), "");
    EXPECT_EQ(*cur, '\0');
    std::string lng = std::string(5000, 'z');
    cur = lng.c_str();
    EXPECT_EQ(get_rest(&cur).size(), 4095u);
    EXPECT_EQ(cur, lng.c_str() + 4095);
}

TEST(Strings, CaseFoldingIsAsciiOnly) {
    char a[] = "Hello, W\xc3\xa9rld 9";
    EXPECT_STREQ(strupr(a), "HELLO, W\xc3\xa9RLD 9");
    EXPECT_STREQ(strlwr(a), "hello, w\xc3\xa9rld 9");
    EXPECT_EQ(strupr(nullptr), nullptr);
}

TEST(Strings, CompareWithoutCase) {
    EXPECT_EQ(strcmpnc("Hello", "hELLO"), 0);
    EXPECT_EQ(strcmpnc("", ""), 0);
    EXPECT_LT(strcmpnc("abc", "ABD"), 0);
    EXPECT_GT(strcmpnc("abd", "ABC"), 0);
    EXPECT_EQ(strcmpnc("ab", "abc"), -'c');
    EXPECT_EQ(strcmpnc("[", "{"), '[' - '{');   // only letters fold
    EXPECT_GT(strcmpnc("\xe9", "a"), 0);          // bytes compare unsigned
    EXPECT_EQ(strncmpnc("HELLOxyz", "helloabc", 5), 0);
    EXPECT_NE(strncmpnc("HELLOxyz", "helloabc", 6), 0);
    EXPECT_EQ(strncmpnc("ab", "AB", 10), 0);
    EXPECT_EQ(strncmpnc("x", "y", 0), 0);
    EXPECT_EQ(imin(3, -2), -2);
}

TEST(Process, LasterrorSavesErrno) {
    errno = ECONNREFUSED;
    tcp_lasterror();
    EXPECT_EQ(werrno, ECONNREFUSED);
}

// The test process forks a child that detaches; the detached grandchild
// reports its session and standard descriptors through a pipe.
TEST(Process, DetachMakesANewSessionOnDevNull) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        pid_t before = getpid();
        if (lib_detach() != 0) _exit(3);
        struct stat null_st;
        stat("/dev/null", &null_st);
        char msg[128];
        int ok = 1;
        for (int fd = 0; fd <= 2; fd++) {
            struct stat st;
            if (fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev || !S_ISCHR(st.st_mode)) ok = 0;
            int fl = fcntl(fd, F_GETFL);
            if ((fl & O_ACCMODE) != O_RDWR) ok = 0;
        }
        int n = snprintf(msg, sizeof msg, "%d %d %d\n", ok, getsid(0) == getpid() ? 1 : 0,
                         getpid() != before ? 1 : 0);
        if (write(fds[1], msg, static_cast<size_t>(n)) < 0) _exit(4);
        _exit(0);
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the parent exits with status 0";
    std::string got;
    char buf[128];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(got, "1 1 1\n") << "fds on /dev/null, own session, forked";
}

}  // namespace
