// The filter's regular-expression engine: syntax, quirks, limits and the
// step budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolmar/util/regex.h"

namespace vr = tolmar::vregex;

namespace {

struct Case {
    const char* pattern;
    int flags;
    std::string text;
    bool match;
};

// Returns regexec's result, 0 for a match and 1 for none. A compile error does not stop it: the
// pattern is matched as far as it was compiled, which the missing-brace test relies on. comp, when
// given, receives regcomp's own result.
int run(const char* pattern, int flags, const std::string& text, int* comp = nullptr) {
    vr::regex_t re;
    int rc = vr::regcomp(&re, pattern, flags);
    if (comp) *comp = rc;
    int r = vr::regexec(&re, text.c_str());
    vr::regfree(&re);
    return r;
}

// The engine reports through a plain function pointer that carries no context, so the texts
// collect in a global. A test clears it before each run it wants to judge.
std::vector<std::string> reports;
void hook(const char* t) { reports.emplace_back(t); }

}  // namespace

TEST(Regex, MatchTable) {
    // The second field goes to regcomp unchanged. Case folding hangs on the bit of value 2: 15
    // contains it and matches "abc" with "ABC", 13 is 8+4+1 and does not. Several rows pin
    // behaviour that differs from common engines, such as "(a|ab)c" failing on "abc": the group
    // settles for "a", the next character is "b" and not "c", and "ab" is not tried afterwards.
    const Case cases[] = {
        // case mode folds characters, never sets
        {"abc", 2, "xxABCxx", true},
        {"abc", 0, "xxABCxx", false},
        {"[a-z]+", 2, "CAPITALS", false},
        {"[a-z]+", 2, "CAPs", true},
        {"ABC", 15, "abc", true},
        {"ABC", 13, "abc", false},
        // start and end of text
        {"^abc", 0, "abcd", true},
        {"^abc", 0, "x\nabc", false},
        {"abc$", 0, "abc\nmore", true},
        {"abc$", 0, "xabc", true},
        {"abc$", 0, "abc\rx", true},
        {"abc$", 0, "abcd", false},
        // braces
        {"a{2,3}", 0, "baab", true},
        {"a{2,3}", 0, "bab", false},
        {"ba{2}c", 0, "baac", true},
        {"ba{2}c", 0, "baaac", false},
        {"a{2,}", 0, "aaaaaa", false},
        {"xa{0,}", 0, "xaaa", true},
        // a surplus ")" ends the pattern
        {"ab)cd", 0, "xab", true},
        {"ab)cd", 0, "xcd", false},
        // patterns whose first element may consume nothing
        {".*", 0, "anything", false},
        {"a*", 0, "aaa", false},
        {"^", 0, "text", false},
        {"$", 0, "text", false},
        {".*b", 0, "aaab", true},
        {".*b", 0, "b", true},
        {".*b", 0, "aaa", false},
        // word boundaries
        {"\\bfoo", 0, "foobar", true},
        {"\\bfoo", 0, "a foo", true},
        {"\\bfoo", 0, "afoo", false},
        {"foo\\b", 0, "foo", true},
        {"foo\\B", 0, "food", true},
        {"foo\\B", 0, "foo.", false},
        {"\\Bfoo", 0, "foo", false},
        // groups
        {"(ab)+c", 0, "xababc", true},
        {"(ab)+c", 0, "xabac", false},
        {"(?:ab){2}c", 0, "ababc", true},
        {"(a|b)+c", 0, "abbac", true},
        {"(a|ab)c", 0, "abc", false},  // a group is never revised
        {"(ab|a)c", 0, "abc", true},
        {"x(a*)a", 0, "xaaa", true},   // the group's first success is empty
        {"x()a", 0, "xa", false},      // an empty group never matches
        // alternatives span the whole sequence
        {"ab|cd", 0, "xcd", true},
        {"ab|cd", 0, "xab", true},
        {"ab|cd", 0, "xac", false},
        {"x(b|c)y", 0, "xcy", true},
        // negative look-ahead
        {"foo(?!bar)", 0, "foobar", false},
        {"foo(?!bar)", 0, "foobaz", true},
        // escapes and classes
        {"\\x41", 0, "xAx", true},
        {"\\x4", 0, "x4", true},       // short \x: a plain x
        {"a\\", 0, "a\\", true},       // trailing backslash: itself
        {"a\\.b", 0, "a.b", true},
        {"a\\.b", 0, "axb", false},
        {"\\d+\\s\\w", 0, "no 42 x", true},
        {"\\D\\S\\W", 0, "a-.", true},
        {"\\t\\r\\n", 0, "\t\r\n", true},
        {"[\\x30-\\x32]", 0, "2", true},
        {"[^abc]", 0, "abc", false},
        {"[^abc]", 0, "abcd", true},
        {"[a-]", 0, "-", true},
        {"[abc", 0, "c", true},        // a set without "]" runs to the end
        {".", 0, "\n", true},
        // literal suffix characters where no element precedes them
        {"*a", 0, "*a", true},
        {"+", 0, "+", true},
        {"a|*", 0, "*", true},
        {"x(?!y)*", 0, "x*", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.pattern, c.flags, c.text), c.match ? 0 : 1) << c.pattern << " on " << c.text;
}

TEST(Regex, MissingBraceIsTheOnlySyntaxError) {
    // Starts at a value regcomp does not return here, so the 1 below must have been written by
    // run.
    int comp = -1;
    EXPECT_EQ(run("ab{2", 0, "xab", &comp), 0);  // the pattern ends at the brace
    EXPECT_EQ(comp, 1);
    EXPECT_STREQ(vr::reg_error(), "ab");
    vr::regex_t re;
    EXPECT_EQ(vr::regcomp(&re, "ab{2", 0), 1);
    char buf[64];
    vr::regerror(1, &re, buf, sizeof buf);
    EXPECT_STREQ(buf, "No right brace found {2");
    // With a size of 6 only four characters arrive, one fewer than the buffer could hold beside
    // its terminator.
    vr::regerror(1, &re, buf, 6);
    EXPECT_STREQ(buf, "No r");
    EXPECT_EQ(vr::regfree(&re), 1);
    EXPECT_EQ(re.list, nullptr);
    // Open groups, surplus parentheses, an unclosed set, a lone backslash and empty alternatives
    // all compile with 0.
    for (const char* p : {"(ab", "a)b)", "[", "(", "\\", "((((", "|||", "{1,2}"}) {
        EXPECT_EQ(vr::regcomp(&re, p, 0), 0) << p;
        vr::regfree(&re);
    }
}

TEST(Regex, SearchLeavesMatchedTextOrNone) {
    EXPECT_EQ(run("wor", 0, "hello world, this is a longer text"), 0);
    // reg_error doubles as the search result: the text from the start of the match, cut after 20
    // characters, so it runs well past the three that matched.
    EXPECT_STREQ(vr::reg_error(), "world, this is a lon");
    EXPECT_EQ(run("zzz", 0, "hello"), 1);
    EXPECT_STREQ(vr::reg_error(), "None");
}

TEST(Regex, FirstCharacterTable) {
    vr::regex_t re;
    vr::regcomp(&re, "x?[bc]", 0);
    // The mask marks the characters a match can begin with. Since "x?" may consume nothing, the
    // set behind it counts too, which gives x, b and c. In case mode both forms of a letter are
    // marked.
    const auto* t = re.list->mask;
    EXPECT_TRUE(t['x'] && t['b'] && t['c']);
    EXPECT_FALSE(t['a'] || t['d'] || t[0]);
    vr::regfree(&re);
    vr::regcomp(&re, "A", 2);
    EXPECT_TRUE(re.list->mask['a'] && re.list->mask['A']);
    EXPECT_EQ(re.list->icase, 1);
    vr::regfree(&re);
}

TEST(Regex, NestingLimits) {
    reports.clear();
    vr::reg_init(hook);
    // 450 nested groups are too deep for the compiler itself; the 300 used further down get
    // through it and fail only in the matcher. Both end as "no match" plus a report, not as an
    // error code.
    std::string deep = std::string(450, '(') + "a" + std::string(450, ')');
    EXPECT_EQ(run(deep.c_str(), 0, "a"), 1);
    bool comp_overflow = false;
    for (const auto& r : reports) comp_overflow |= r == "r_comp_all stack overflow";
    EXPECT_TRUE(comp_overflow);

    reports.clear();
    std::string mid = std::string(300, '(') + "a" + std::string(300, ')');
    EXPECT_EQ(run(mid.c_str(), 0, "a"), 1);  // compiles, but matching passes 500 levels
    bool match_overflow = false;
    for (const auto& r : reports) match_overflow |= r == "Stack overflow in reg_match()\n";
    EXPECT_TRUE(match_overflow);

    reports.clear();
    EXPECT_EQ(run("(((a)))", 0, "a"), 0);
    bool end_seen = false;
    for (const auto& r : reports) end_seen |= r == "End of objects\n";
    EXPECT_TRUE(end_seen);
    // Detaches the hook, which is global to the engine, so that later tests add nothing to
    // reports.
    vr::reg_init(nullptr);
}

TEST(Regex, StepBudgetEndsPathologicalSearches) {
    // The text lacks the b, c or x each pattern ends with, so every way of sharing out the a's
    // would have to be tried. The budget ends that, and the caller sees an ordinary "no match".
    std::string as(20000, 'a');
    const char* patterns[] = {"a*a*a*a*a*b", "(a*)*b", "((a|a)*)*b", "(.*.*)*c", "a{9999}b", "\\w*\\w*\\w*\\w*x"};
    for (const char* p : patterns) {
        EXPECT_EQ(run(p, 0, as), 1) << p;
        EXPECT_STREQ(vr::reg_error(), "None") << p;
    }
    // a smaller budget ends a search that would succeed
    long saved = vr::reg_step_budget;
    // The 2000 x's before the b take more than 1000 steps. The budget is a global, so it is put
    // back before the same search is run again and succeeds.
    vr::reg_step_budget = 1000;
    EXPECT_EQ(run("x*b", 0, std::string(2000, 'x') + "b"), 1);
    vr::reg_step_budget = saved;
    EXPECT_EQ(run("x*b", 0, std::string(2000, 'x') + "b"), 0);
}
