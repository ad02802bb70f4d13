// The filter functions: wildcard lists, each run side over an analysed
// message, the spam score and the report mail's guard against reports.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/unit/tolmar_lib_fixture.h"
#include "tests/unit/vfilter_msgs.h"
#include "tolmar/delivery/vfilter.h"
#include "tolmar/delivery/vfilter_fn.h"
#include "tolmar/delivery/vfilter_run.h"

using namespace tolmar;

namespace {

using vfilter_test::capture;
using vfilter_test::g_msgs;

// Runs one filter function at a time the way a rule would: value() writes a one-line rule file,
// compiles it, has the message analysed into the global vfi and calls the function's run side. The
// functions take their input from the globals curprog and vfi, so both are set before the run and
// cleared after each test.
class FnTest : public tolmar_test::SupportTest {
protected:
    std::unique_ptr<FProg> prog;
    void SetUp() override {
        SupportTest::SetUp();
        conf("host_domain mail.test.example\n");
        vfilter_emsg(capture);
        vfilter_imsg(capture);
        g_msgs.clear();
    }
    void TearDown() override {
        // curprog points into prog without owning it, so it is cleared before the program is
        // destroyed.
        curprog = nullptr;
        prog.reset();
        vfilter_emsg(nullptr);
        vfilter_imsg(nullptr);
        // A fresh vf_item drops the headers, spam scores and forward copies that would otherwise
        // reach the next test.
        vfi = vf_item();
        SupportTest::TearDown();
    }
    // value - the first expression of "call <exp>" run over message msg
    int value(const std::string& exp, const std::string& msg) {
        std::ofstream(dir + "t.rul") << "call " << exp << "\n";
        prog = vfilter_compile((dir + "t.rul").c_str());
        EXPECT_TRUE(prog) << exp << "\n" << g_msgs;
        // No test here expects -99, so a rule that failed to compile can't pass for a function's
        // answer.
        if (!prog) return -99;
        curprog = prog.get();
        vf_hdrs_process(msg);
        vfi.item_size = static_cast<int>(msg.size());
        // Only the name is set; a test whose function opens the message file has to write dir/msg
        // itself.
        vfi.msgfile = dir + "msg";
        if (prog->lines.empty() || prog->lines[0].elist.empty()) {
            ADD_FAILURE() << exp << " compiled to nothing: " << g_msgs;
            return -99;
        }
        Exp& e = prog->lines[0].elist[0];
        return vf_flist[e.fn].run(&e);
    }
};

const char* kMsg =
    "Received: from x\n"
    "Toxic: yes\n"
    "To: Ann <ann@example.org>, bob@example.net\n"
    "Subject: Win a PRIZE\n"
    "\tfolded on\n"
    "X-Empty: \n"
    "\n"
    "body line one\n"
    "body line two\n";

}  // namespace

TEST(VfGroupMatch, WildcardListsTheLastMatchingItemDecides) {
    struct {
        const char* text;
        const char* w;
        int want;
    } cases[] = {
        {"spam@Example.COM", "*@example.com", 1},
        {"spam@example.com", "*@example.com,!spam@*", 0},
        {"spam@example.com", "!spam@*,*@example.com", 1},
        {"eve@bad.example", "*,@*bad.example", 0},
        {"eve@bad.example", "*,!@*bad.example", 0},
        {"x", "y,z", 0},
        {"", "*", 1},
        {"", "a*", 0},
        {"", "!*", 0},
        {"abc", "A*C", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(vf_group_match(c.text, c.w), c.want) << c.text << " / " << c.w;

    // An empty value or ",," holds no item that could fail, so it counts as all matched.
    struct {
        const char* value;
        int want;  // 2 all, 1 some, 0 none
    } lists[] = {
        {"", 2}, {"a@x.org", 2}, {"a@x.org,b@x.org|c@x.org", 2}, {"a@x.org, b@y.org", 1}, {"b@y.org!c@y.org", 0},
        {",,", 2},
    };
    for (const auto& l : lists) EXPECT_EQ(vf_group_match_list(l.value, "*@x.org"), l.want) << l.value;
}

TEST_F(FnTest, RunSidesOverAnAnalysedMessage) {
    // A missing header reads as empty text: "*" matches it, "x*" does not. isin and rexp ignore
    // case, rexp_case and strcmp do not. The head is 113 characters long: 142 less 28 of body and
    // 1 for the blank line.
    struct {
        const char* exp;
        int want;
    } cases[] = {
        {"constant ( 42 )", 42},
        {"rexp ( subject , \"win a prize\" )", 1},
        {"rexp_case ( subject , \"win a prize\" )", 0},
        {"rexp ( subject , \"^PRIZE\" )", 0},
        {"rexp ( body , \"line t\" )", 1},
        {"match ( subject , \"win*\" )", 1},
        {"match ( nosuch , \"*\" )", 1},
        {"match ( nosuch , \"x*\" )", 0},
        {"strcmp ( toxic , yes )", 1},
        {"strcmp ( toxic , Yes )", 0},
        {"size ( )", 142},
        {"lines ( )", 9},
        {"matchall ( nosuch , \"*@x\" )", 1},
        {"matchone ( nosuch , \"*@x\" )", 1},
        {"matchall ( to , \"*example*\" )", 1},
        {"matchall ( to , \"*example.org*\" )", 0},
        {"matchone ( to , \"*example.org*\" )", 1},
        {"matchone ( to , \"*.com\" )", 0},
        {"isin ( subject , PRIZE )", 1},
        {"isin ( subject , prize )", 1},
        {"isin ( subject , price )", 0},
        {"exists ( x-empty )", 1},
        {"exists ( cc )", 0},
        {"exists ( body )", 1},
        {"exists ( recipient )", 1},
        {"exists ( return-path )", 0},
        {"head_len ( toxic )", 3},
        {"head_len ( x-empty )", 0},
        {"head_len ( head )", 113},
        {"isflag ( skip_from )", 0},
        {"get ( nothing )", 0},
        {"allmod ( to )", 1},
        {"isbinary ( )", 0},
        {"isbinaryn ( 0 )", 0},
        {"ishtml ( )", 0},
        {"replace ( body , \"*\" , \"x\" )", 1},
    };
    std::ofstream(dir + "msg") << kMsg;
    for (const auto& c : cases) EXPECT_EQ(value(c.exp, kMsg), c.want) << c.exp;
    // A name matches every header line that begins with it; its value
    // starts two characters after the name.
    EXPECT_EQ(value("exists ( to )", "Toxic: yes\n\nbody\n"), 1);
    // "To" is the name and "xi" the two skipped characters, which leaves "c: yes".
    EXPECT_EQ(vf_hdrs_get(0), "c: yes");
}

TEST_F(FnTest, ReplaceRewritesRealHeadersOnly) {
    // %1 stands for the text * matched, here "a PRIZE" together with its folded line.
    EXPECT_EQ(value("replace ( subject , \"Win *\" , \"[spam] %1\" )", kMsg), 1);
    EXPECT_EQ(vf_hdrs_get(0), "[spam] a PRIZE\n\tfolded on");
    EXPECT_TRUE(vfi.hdrs[0].changed);
    EXPECT_EQ(value("replace ( body , \"*\" , \"gone\" )", kMsg), 1);
    // Index 0 belongs to the latest lookup, so it now gives the body and no longer the subject.
    EXPECT_EQ(vf_hdrs_get(0), "body line one\nbody line two\n");
    EXPECT_FALSE(vfi.hdrs[0].changed);
    // The result is 1 without a match too; only the changed flag tells whether a header was
    // rewritten.
    EXPECT_EQ(value("replace ( subject , \"Lose *\" , \"x\" )", kMsg), 1);
    EXPECT_FALSE(vfi.hdrs[0].changed);
}

TEST_F(FnTest, ForwardCopiesAreKeptInBrackets) {
    value("forward_cc ( copy@example.org )", kMsg);
    Exp e;
    e.p2 = "<other@example.org>";
    // Runs straight from the table on the same vfi, so this address joins the first; its brackets
    // are not doubled.
    vf_flist[vf_find_function("forward_cc")].run(&e);
    EXPECT_EQ(vfi.forward_cc, (std::vector<std::string>{"<copy@example.org>", "<other@example.org>"}));
    EXPECT_NE(g_msgs.find("mfilter: Forwarding to (<copy@example.org>)\n"), std::string::npos);
}

TEST_F(FnTest, SpamLevelsByTheSumOfTheScores) {
    // The sums mark the limits: 10 adds no header, 11 and 40 are low, 41 is medium and 81 is high.
    // A negative score counts against the others: -20 and 30 make 10. The newest reason comes
    // first.
    struct {
        std::vector<int> scores;
        const char* header;
    } cases[] = {
        {{5, 5}, nullptr},
        {{6, 5}, "X-SpamDetect: low: r2,r1"},
        {{41}, "X-SpamDetect: medium: r1"},
        {{40}, "X-SpamDetect: low: r1"},
        {{81}, "X-SpamDetect: high: r1"},
        {{-20, 30}, nullptr},
    };
    for (const auto& c : cases) {
        vfi.splist.clear();
        vfi.hdrs_add.clear();
        g_msgs.clear();
        int i = 0;
        for (int s : c.scores) vfi.splist.push_back({s, "r" + std::to_string(++i)});
        vf_spamdetect_do();
        if (c.header)
            EXPECT_EQ(vfi.hdrs_add, std::vector<std::string>{c.header});
        else
            EXPECT_TRUE(vfi.hdrs_add.empty());
        EXPECT_EQ(g_msgs.substr(0, 6), "spam: ");
    }
    // The reasons stop once the text passed 99 characters.
    vfi.splist.clear();
    vfi.hdrs_add.clear();
    // Newest first, e and d take 45 + 1 + 45 = 91 characters, so c is still added and makes 137; b
    // and a are left out. Their points still count: 50 is medium.
    for (int i = 0; i < 5; i++) vfi.splist.push_back({10, std::string(45, static_cast<char>('a' + i))});
    vf_spamdetect_do();
    ASSERT_EQ(vfi.hdrs_add.size(), 1u);
    EXPECT_EQ(vfi.hdrs_add[0], "X-SpamDetect: medium: " + std::string(45, 'e') + "," + std::string(45, 'd') + "," +
                                   std::string(45, 'c'));
}

TEST_F(FnTest, AReportAboutAReportIsNotSent) {
    // The marker header makes this message a report itself, so answering it could start a loop of
    // reports.
    std::string report = "X-MFilter-Report: This is a report generated by mfilter.rul\nSubject: s\n\nhi\n";
    std::ofstream(dir + "msg") << report;
    g_msgs.clear();
    value("report ( admin@example.org , \"Filtered\" )", report);
    EXPECT_NE(g_msgs.find("Not sending report as that message is a report!!\n"), std::string::npos);
    // The guard stops the sending, not the writing: the whole mail is in the file, with its sender
    // built from host_domain.
    std::string sent = tolmar_test::read_file(dir + "vf_send.tmp");
    EXPECT_EQ(sent, "From: postmaster@mail.test.example\nX-MFilter-Report: This is a report generated by mfilter.rul\n"
                    "Subject: Filtered\nTo: admin@example.org\n\nTop 100 lines of message attached below\n\n" +
                        report);
}
