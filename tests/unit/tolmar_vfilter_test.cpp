// The rule language's compiler: statements, tokens, variables, joins, the
// action grammar and conditions, and the exact message of every fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/unit/vfilter_msgs.h"
#include "tolmar/delivery/vfilter.h"
#include "tolmar/delivery/vfilter_fn.h"

using namespace tolmar;

namespace {

using vfilter_test::capture;
using vfilter_test::g_msgs;

// Feeds small rule texts to the rule compiler and compares the program it returns, and the
// messages it prints, with exact expected values. compile() writes the text to the test's
// temporary file, empties g_msgs, runs vfilter_compile and cuts off the heading line, so a test
// sees just what its own text caused. The message hooks, the trace switch and g_msgs are global:
// SetUp prepares them and TearDown takes the hooks off again. The next compile() empties g_msgs,
// so messages must be checked before a test compiles again.
class CompileTest : public ::testing::Test {
protected:
    std::string path;
    void SetUp() override {
        // mkstemp overwrites the six X's in place, so the template has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/vfilter_compile_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
        g_msgs.clear();
        // Errors and information go to the same function, so g_msgs holds both kinds and the tests
        // compare them as one text.
        vfilter_emsg(capture);
        vfilter_imsg(capture);
        // Trace lines arrive through the same hooks and would break the exact comparisons, so
        // tracing starts off.
        vfilter_trace(0);
    }
    void TearDown() override {
        unlink(path.c_str());
        vfilter_emsg(nullptr);
        vfilter_imsg(nullptr);
    }
    // compile - the program of text; the messages (without the leading
    // "Compiling" line) are in g_msgs
    std::unique_ptr<FProg> compile(const std::string& text) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the compiler opens it. Truncating matters because one test compiles
        // several texts through the same path, and a shorter one must not keep the tail of the
        // last.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        g_msgs.clear();
        auto p = vfilter_compile(path.c_str());
        std::string head = "Compiling " + path + "\n";
        // EXPECT and not ASSERT: a fatal assertion returns without a value and does not compile in
        // a function that returns a pointer.
        EXPECT_EQ(g_msgs.substr(0, head.size()), head);
        g_msgs.erase(0, head.size());
        return p;
    }
};

// The token list is returned directly so that it can stand in a comparison; the result code of
// vf_token is passed out through n when the caller gives one.
std::vector<std::string> tokens(const std::string& s, int* n = nullptr) {
    std::vector<std::string> t;
    int r = vf_token(s, t);
    if (n) *n = r;
    return t;
}

}  // namespace

TEST(VfToken, SplitsWordsQuotesAndSingleCharacters) {
    using V = std::vector<std::string>;
    // A closing quote ends a token even with no blank after it, so "ab"cd gives two tokens, while
    // a quote inside a word stays part of it. In the escape row \r and \n become control
    // characters, but three backslashes and a t come out as two backslashes and a t, not as a tab.
    // An empty pair of quotes still counts as one empty token.
    struct {
        const char* in;
        V out;
    } cases[] = {
        {"if(size()>10)reject", {"if", "(", "size", "(", ")", ">", "10", ")", "reject"}},
        {"reject \"two words\"", {"reject", "two words"}},
        {"\"ab\"cd", {"ab", "cd"}},
        {"a\"b c", {"a\"b", "c"}},
        {"\"q\\\"x\\r\\n\\\\\\t\"", {"q\"x\r\n\\\\t"}},
        {"  a\tb\r\nc ", {"a", "b", "c"}},
        {"!a,b<c=d+e", {"!", "a", ",", "b", "<", "c", "=", "d", "+", "e"}},
        {"\"\"", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens(c.in), c.out) << c.in;
    // A quote that is still open at the end of the text is told by the result -1, not by the
    // tokens.
    int n = 0;
    tokens("reject \"open", &n);
    EXPECT_EQ(n, -1);
}

TEST_F(CompileTest, CommentsOnlyGiveNoLinesAndTheThreeFlags) {
    auto p = compile("# a comment\n\n   \n\t# another\n");
    // A file without statements is a valid program with no lines, not a failed compile.
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->lines.empty());
    EXPECT_EQ(p->flags, (std::vector<std::string>{"skip_filter", "skip_from", "skip_dup"}));
    EXPECT_EQ(g_msgs, "");
    EXPECT_EQ(vfilter_error(), "No Error");
}

TEST_F(CompileTest, ContinuedStatementsTakeTheLastLineNumber) {
    auto p = compile("# head\nif ( size ( ) > 10 ) \\\n and ( lines ( ) > 2 ) \\\n reject big\naccept ok\n");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->lines.size(), 2u);
    EXPECT_EQ(p->lines[0].lineno, 4);
    EXPECT_EQ(p->lines[0].action, A_REJECT);
    EXPECT_EQ(p->lines[0].reason, "big");
    // Two comparisons of two operands each: size(), 10, lines() and 2.
    EXPECT_EQ(p->lines[0].elist.size(), 4u);
    EXPECT_EQ(p->lines[1].lineno, 5);

    // A comment line after a backslash joins the statement and ends it.
    p = compile("accept first \\\n# comment\naccept second\n");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->lines.size(), 2u);
    EXPECT_EQ(p->lines[0].reason, "first");
    EXPECT_EQ(p->lines[0].lineno, 2);
    // The source text shows the join: the backslash is gone and the comment follows as ordinary
    // text. The reason is still "first", and "accept second" is a statement of its own.
    EXPECT_EQ(p->lines[0].src, "accept first # comment");

    // End of file in a continued statement drops it.
    p = compile("accept ok\nreject x \\\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->lines.size(), 1u);
}

TEST_F(CompileTest, VariablesAndJoins) {
    auto p = compile("$s = spam + mer\nif ( isin ( subject , $s ) ) reject bad\n"
                     "reject a + \"b c\" + $s\nreject \"+\"\n");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->lines.size(), 3u);
    // The right side of the assignment is joined before it is stored, so spam + mer reaches isin
    // as the single text "spammer". The assignment itself makes no program line, which is why the
    // first line has number 2.
    EXPECT_EQ(p->lines[0].elist[0].p2, "spammer");
    EXPECT_EQ(p->lines[0].lineno, 2);
    EXPECT_EQ(p->lines[1].reason, "ab cspammer");
    EXPECT_EQ(p->lines[2].reason, "+") << "a quoted + is a text";
    EXPECT_EQ(g_msgs, "");

    // A variable never replaces the first token; isin lowers its text.
    p = compile("$v = X\n$v = Y + Z\nreject $v\nif ( isin ( to , $v ) ) accept $w\n");
    ASSERT_TRUE(p);
    // The second definition is reported as a duplicate but still takes effect: Y + Z replaces X.
    EXPECT_EQ(p->lines[0].reason, "YZ");
    EXPECT_EQ(p->lines[1].elist[0].p2, "yz");
    // An undefined variable is reported and left in place as its own name; the statement is kept.
    EXPECT_EQ(p->lines[1].reason, "$w");
    EXPECT_EQ(g_msgs, "Duplicate definition of variable ($v) line 2\n"
                      "vfilter: Undefined variable, line 4 variable $w\n");
}

TEST_F(CompileTest, StatementKindsAndTheActionGrammar) {
    auto p = compile("accept a1\nreject r1 ignored\nbounce b1\ndrop d1\nforward \"<x@y>\"\nprint hello\nthen\n"
                     "recipients\nsetflag ( Seen )\nclearflag ( seen )\nscore_one ( s1 )\nscore_all ( s2 )\n"
                     "set ( n , 42 )\nadd ( n , -3 )\nsub ( n , 7 )\nelse whatever\nend\nend if\n"
                     "end recipients\ncall spamdetect ( 5 , why ) = 1\naccept\nsetflag\n");
    ASSERT_TRUE(p);
    // One row for each source line, in order. Different words can give one action: bounce compiles
    // to A_REJECT, and "end if" to the same as "end". call leaves A_NULL because it has an
    // expression but no action, and a bare accept gets the text put in for a missing token as its
    // reason.
    struct {
        int action;
        const char* reason;
    } want[] = {{A_ACCEPT, "a1"},   {A_REJECT, "r1"},      {A_REJECT, "b1"},       {A_DROP, "d1"},
                {A_FORWARD, "<x@y>"}, {A_PRINT, "hello"},  {A_THEN, ""},           {A_RECIPIENTS, ""},
                {A_SETFLAG, ""},    {A_CLEARFLAG, ""},     {A_SCORE_ONE, ""},      {A_SCORE_ALL, ""},
                {A_SET, ""},        {A_ADD, ""},           {A_SUB, ""},            {A_ELSE, ""},
                {A_END, ""},        {A_END, ""},           {A_RECIPIENTS_END, ""}, {A_NULL, ""},
                {A_ACCEPT, "(NULL_TOKEN)"}, {A_SETFLAG, ""}};
    // Fatal, because the loop below indexes both lists by the same i.
    ASSERT_EQ(p->lines.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        EXPECT_EQ(p->lines[i].action, want[i].action) << "line " << i + 1;
        EXPECT_EQ(p->lines[i].reason, want[i].reason) << "line " << i + 1;
        EXPECT_EQ(p->lines[i].lineno, static_cast<int>(i + 1));
    }
    // Flag numbers: rule flags in order of first use, then the three fixed ones.
    EXPECT_EQ(p->flags, (std::vector<std::string>{"seen", "s1", "s2", "n", "(null_token)", "skip_filter",
                                                  "skip_from", "skip_dup"}));
    // Flag names are lowered first, so Seen and seen share number 0. s1 and s2 take 1 and 2, which
    // makes n number 3 in the set, add and sub lines.
    EXPECT_EQ(p->lines[8].p1, 0);
    EXPECT_EQ(p->lines[9].p1, 0);
    EXPECT_EQ(p->lines[12].p1, 3);
    EXPECT_EQ(p->lines[12].p2, 42);
    EXPECT_EQ(p->lines[13].p2, -3);
    // The bare setflag uses the lowered text for a missing token as its flag name, the fifth new
    // name and so number 4.
    EXPECT_EQ(p->lines[21].p1, 4);
    const auto& call = p->lines[19].elist;
    ASSERT_EQ(call.size(), 2u);
    // The operator is stored with its left operand: the call carries the equals sign and its
    // arguments in p2 and p3, and the constant follows as the next entry.
    EXPECT_EQ(call[0].binop, O_EQUALS);
    EXPECT_EQ(call[0].p2, "5");
    EXPECT_EQ(call[0].p3, "why");
    EXPECT_EQ(call[1].fn, F_CONSTANT);
    // A constant keeps its value in the header field, which for header functions holds a header
    // number.
    EXPECT_EQ(call[1].header, 1);
}

TEST_F(CompileTest, ConditionsJoinGroupsIntoOneList) {
    auto p = compile("if ( ! exists ( X-Mailer ) ) and ( size ( ) > 100 ) and ( 5 = -5 ) then\n"
                     "if ( rexp ( Subject: , \"^win\" ) ) and ( rexp_case ( subject , Win ) ) accept y\n");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->lines.size(), 2u);
    const auto& e = p->lines[0].elist;
    // The three groups lie flat in one list: exists, size, 100, 5 and -5. The brackets leave no
    // entry of their own.
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(p->lines[0].action, A_THEN);
    EXPECT_EQ(e[0].isnot, 1);
    EXPECT_EQ(e[0].fn, vf_find_function("exists"));
    EXPECT_EQ(e[1].fn, F_SIZE);
    EXPECT_EQ(e[1].binop, O_GREATERTHAN);
    EXPECT_EQ(e[2].header, 100);
    EXPECT_EQ(e[3].binop, O_EQUALS);
    EXPECT_EQ(e[4].header, -5);
    const auto& r = p->lines[1].elist;
    EXPECT_EQ(r[0].header, r[1].header) << "Subject: and subject are one header";
    // Header names are stored lowered and without the colon, in order of first use, so both forms
    // of subject need one entry.
    EXPECT_EQ(p->headers, (std::vector<std::string>{"x-mailer", "subject"}));
    EXPECT_NE(r[0].reg.list, nullptr);
    // rexp ignores case and rexp_case does not; the difference is a flag on the compiled
    // expression.
    EXPECT_EQ(r[0].reg.list->icase, 1);
    EXPECT_EQ(r[1].reg.list->icase, 0);
}

// Faults that drop or weaken one statement: the message, and what is left.
TEST_F(CompileTest, StatementFaultsAndTheirMessages) {
    std::string longval(9901, 'v');
    struct {
        // Each text runs in a fresh compile. With a missing + the assignment is lost, so the later
        // use of $a brings a second message. A faulty condition keeps its line with A_NULL in
        // place of the written action, so a broken "if" does not turn into an unconditional
        // reject.
        std::string rules;
        std::string msgs;
        size_t lines;  // lines compiled
        int action;    // of the last line, when there is one
        // Groups read before the fault stay: "( size ( ) > 1 ) and size" leaves the two operands
        // of the first group.
        size_t exps;   // expressions of the last line
    } cases[] = {
        {"reject \"open\naccept x\n", "Terminating quote missing, on line 1,  reject \"open\n", 1, A_ACCEPT, 0},
        {"foo\n", "Invalid statement foo\n", 0, 0, 0},
        {"if\n", "Invalid statement if\n", 0, 0, 0},
        {"foo bar\n", "Invalid statement (foo)\n", 0, 0, 0},
        {"x = 1\n", "Variable name must begin with $ (x) line 1\n", 0, 0, 0},
        {"$a = b c\nreject $a\n",
         "vfilter: Missing '+' in assignment\nvfilter: Undefined variable, line 2 variable $a\n", 1, A_REJECT, 0},
        {"$a = " + longval + "\n", "vfilter: Line too long in assign\n", 0, 0, 0},
        {"then x\n", "'then' must be the last statement on the line\n", 1, A_NULL, 0},
        {"if size ( ) > 10000 ) reject big\n", "If must be followed by left bracket not (size)\n", 1, A_NULL, 0},
        {"if ( size ( ) > 1 ) and size ( ) reject\n", "If must be followed by left bracket not (size)\n", 1,
         A_NULL, 2},
        {"if ( size ( ) ] reject\n", "If exp must be followed by right bracket not (])\n", 1, A_NULL, 1},
        {"if ( size ( ) )\n", "Expecting action, e.g. reject,accept,then..\nUnknown action ((NULL_TOKEN))\n", 1,
         A_NULL, 1},
        {"if ( size ( ) ) explode\n", "Unknown action (explode)\n", 1, A_NULL, 1},
        {"if ( size ( ) ) then more\n", "'then' must be the last statement on the line\nUnknown action (then)\n",
         1, A_NULL, 1},
    };
    for (const auto& c : cases) {
        auto p = compile(c.rules);
        ASSERT_TRUE(p) << c.rules;
        EXPECT_EQ(g_msgs, c.msgs) << c.rules;
        ASSERT_EQ(p->lines.size(), c.lines) << c.rules;
        // back() may not be called on an empty list, so rows that leave no line stop here.
        if (c.lines) {
            EXPECT_EQ(p->lines.back().action, c.action) << c.rules;
            EXPECT_EQ(p->lines.back().elist.size(), c.exps) << c.rules;
        }
    }
}

// Faults in an expression make the whole compile fail; the error text
// still says "No Error".
TEST_F(CompileTest, ExpressionFaultsFailTheWholeFile) {
    struct {
        const char* rules;
        const char* msgs;
    } cases[] = {
        {"call\n", "No expression on line 1\n"},
        {"accept x\nif ( nosuch ( ) ) reject\n",
         "No such function (nosuch) on line 2\nInvalid expression on line 2 nosuch...\n"},
        {"if ( Size ( ) ) reject\n", "No such function (Size) on line 1\nInvalid expression on line 1 Size...\n"},
        {"call !\n", "Invalid expression on line 1 (NULL_TOKEN)...\n"},
        {"if ( size ( x ) ) reject\n", "Invalid expression braces on line 1 size...\n"},
        {"if ( isin ( subject x ) ) reject\n", "Invalid expression braces on line 1 isin...\n"},
        {"if ( inpath ( /tmp ) ) reject\n", "Cant compile expression on line 1 inpath...\n"},
        {"if ( rexp ( subject , a{2 ) ) reject\n",
         "Regular expression failed (No right brace found {2) (a{2)\nCant compile expression on line 1 rexp...\n"},
    };
    for (const auto& c : cases) {
        // One bad expression is enough: in the second row the good "accept x" before it is lost as
        // well.
        EXPECT_FALSE(compile(c.rules)) << c.rules;
        // the engine's own reports of its first-character table aside
        std::string m = g_msgs;
        // The erased text is 15 characters with its newline. Each pass shortens m, so the loop
        // ends.
        for (size_t at; (at = m.find("End of objects\n")) != std::string::npos;) m.erase(at, 15);
        EXPECT_EQ(m, c.msgs) << c.rules;
        // The error text does not change on such a fault, so a caller has to test the returned
        // pointer.
        EXPECT_EQ(vfilter_error(), "No Error");
        EXPECT_EQ(curprog, nullptr);
    }
}

TEST_F(CompileTest, UnreadableFileAndTraceLines) {
    g_msgs.clear();
    // Called directly, because compile() would first write a file. The heading is printed before
    // the file is opened, and the reason for the failure goes to vfilter_error, not to the
    // messages.
    EXPECT_FALSE(vfilter_compile("/nonexistent/mfilter.rul"));
    EXPECT_EQ(vfilter_error(), "Can't read (/nonexistent/mfilter.rul) (No such file or directory)\n");
    EXPECT_EQ(g_msgs, "Compiling /nonexistent/mfilter.rul\n");

    vfilter_trace(1);
    // With "accept " the statement has 7 + 56 = 63 characters. The trace line shows 7 + 48 = 55 of
    // them and then dots, while src keeps the full 63.
    std::string s56(56, 'x');
    auto p = compile("accept " + s56 + "\nprint hi\n");
    vfilter_trace(0);
    ASSERT_TRUE(p);
    EXPECT_EQ(g_msgs, "vfilter: Compile accept " + s56.substr(0, 48) + "...\nvfilter: Compile print hi\n");
    EXPECT_EQ(p->lines[0].src.size(), 63u);
    // Here the statement has 207 characters, and src is cut to 100.
    EXPECT_EQ(compile("reject " + std::string(200, 'y') + "\n")->lines[0].src.size(), 100u);
}

TEST_F(CompileTest, NameTablesAndStatementLimits) {
    std::string rules;
    for (int i = 0; i < 92; i++) rules += "if ( exists ( h" + std::to_string(i) + " ) ) reject\n";
    for (int i = 0; i < 292; i++) rules += "setflag ( f" + std::to_string(i) + " )\n";
    auto p = compile(rules);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->headers.size(), 91u);
    EXPECT_EQ(p->flags.size(), 291u);
    // The 92nd header no longer fits into the table of 91 and gets number 0; the statement itself
    // is kept. The last flag is treated the same way.
    EXPECT_EQ(p->lines[91].elist[0].header, 0);
    EXPECT_EQ(p->lines[92 + 291].p1, 0);
    // These messages carry no newline, so one for the headers and four for the flags run together.
    EXPECT_EQ(g_msgs, "Too many different headers in rules file"
                      "Too many different flags in rules file"
                      "Too many different flags in rules file"
                      "Too many different flags in rules file"
                      "Too many different flags in rules file");

    // Past the token limits a statement is dropped whole; a physical line
    // longer than a piece is read in pieces, each its own line.
    std::string many = "reject";
    for (int i = 0; i < 1000; i++) many += " x";
    std::string wide = "reject \"" + std::string(10005, 'w') + "\"";
    p = compile(many + "\n" + wide + "\naccept fine\n");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->lines.size(), 1u);
    EXPECT_EQ(p->lines[0].action, A_ACCEPT);
    EXPECT_EQ(p->lines[0].lineno, 4);
    EXPECT_EQ(g_msgs, "Statement too long on line 1, dropped\n"
                      "Terminating quote missing, on line 2,  reject \"wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww\n"
                      "Invalid statement wwwwwwwwwwwwwww\"\n");
}
