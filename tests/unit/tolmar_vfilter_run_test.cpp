// The rule filter's runtime: rule files x messages x recipient chains give
// a verdict, the recipients' marks and the reason; the analysis of content
// properties; the rewrite of the message file; the management test's trace.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/unit/tolmar_lib_fixture.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/delivery/vfilter.h"
#include "tolmar/delivery/vfilter_fn.h"
#include "tolmar/delivery/vfilter_run.h"

using namespace tolmar;

namespace {

std::string g_sent;  // what the management test wrote to its connection

// The trace arrives in several calls, so each text is appended; a test clears g_sent before the
// run it wants to look at.
int capture_chan(int, const char* text) {
    g_sent += text;
    return 0;
}

// Owns a recipient list linked the way mfilter_reject walks it. The filter gets only the raw head
// pointer and writes its marks and redirections into the nodes, where the test reads them back.
struct Chain {
    std::vector<Fwddata*> nodes;  // in chain order (newest first)
    explicit Chain(const std::vector<std::string>& rcpts) {
        for (const auto& r : rcpts) {
            auto* f = new Fwddata();
            f->path = "<" + r + ">";
            f->env = "<" + r + ">/<sender@example.org>";
            f->uinfo = r + "*/drop*/fwd*1/1";
            // Each new node points to the former first one: for a@ then b@ the chain is b@ -> a@,
            // and nodes[0] is b@.
            if (!nodes.empty()) f->next = nodes.front();
            nodes.insert(nodes.begin(), f);
        }
    }
    ~Chain() {
        for (auto* f : nodes) delete f;
    }
    Fwddata* head() { return nodes.empty() ? nullptr : nodes.front(); }
    // marks - the refusal text of each refused node, "" for the others
    std::vector<std::string> marks() const {
        std::vector<std::string> m;
        // cur tells whether uinfo holds a refusal; in a node that was not refused it still holds
        // the recipient's own data, which would look like a mark.
        for (auto* f : nodes) m.push_back(f->cur == 1 ? f->uinfo : "");
        return m;
    }
};

// Runs whole rule files through mfilter_reject or mfilter_test. The compiled rules outlive a
// single call, so they are forgotten before and after each test and whenever rules() writes a new
// file.
class RunTest : public tolmar_test::SupportTest {
protected:
    void SetUp() override {
        SupportTest::SetUp();
        start_log("host_domain mail.test.example\nlog_level info\n");
        verbose = 1;
        mfilter_forget();
    }
    void TearDown() override {
        mfilter_forget();
        // The writer is global too; without this reset later tests would go on filling g_sent.
        vf_set_chan_writer(nullptr);
        SupportTest::TearDown();
    }
    void rules(const std::string& text) {
        std::ofstream(dir + "mfilter.rul", std::ios::trunc) << text;
        // Without this the next run could still use the program compiled from the previous text.
        mfilter_forget();
    }
    std::string msgfile(const std::string& text) {
        std::string p = dir + "m_1.tmp";
        // Binary mode keeps CRLF and a missing last line end as given, which the line count and
        // the file comparisons depend on. Each call overwrites the same file.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        return p;
    }
};

const char* kPlain =
    "Received: from client\n"
    "Return-Path: <rp@example.org>\n"
    "From: Sender <sender@example.org>\n"
    "Subject: cheap pills\n"
    "\n"
    "buy now\n";

}  // namespace

TEST_F(RunTest, VerdictsMarksAndReasons) {
    // In the recipient loop a reject marks just the current recipient, and the message passes
    // while another one is left. Once both are refused, the last verdict replaces both marks: b@
    // is walked first, so "reject b@, drop a@" ends as a drop and "reject a@, drop b@" as a
    // bounce. An accept inside the loop does not keep the reject after it from refusing everybody.
    struct {
        const char* rules;
        std::vector<std::string> rcpts;  // RCPT order
        bool refuse;
        const char* reason;
        // A message refused as a whole gives every node the same text; a reject for one recipient
        // names the address instead of "Bounced".
        std::vector<std::string> marks;  // chain order: newest first
    } cases[] = {
        {"reject bad\n", {"a@x.org"}, true, "line 1: bad", {"570 Bounced line 1: bad"}},
        {"# x\ndrop junk\n", {"a@x.org", "b@x.org"}, true, "999 Drop line 2: junk",
         {"999 Drop line 2: junk", "999 Drop line 2: junk"}},
        {"accept fine\nreject never\n", {"a@x.org"}, false, "line 1: fine", {""}},
        {"print hello\n", {"a@x.org"}, false, "No Rule Applied", {""}},
        // the loop walks the chain, newest first
        {"recipients\nif ( isin ( recipient , b@ ) ) reject no\nend recipients\n",
         {"a@x.org", "b@x.org"}, false, "line 2: no", {"570 b@x.org line 2: no", ""}},
        {"recipients\nif ( isin ( recipient , b@ ) ) reject no\nif ( isin ( recipient , a@ ) ) drop gone\n"
         "end recipients\n",
         {"a@x.org", "b@x.org"}, true, "999 Drop line 3: gone", {"999 Drop line 3: gone", "999 Drop line 3: gone"}},
        {"recipients\nif ( isin ( recipient , a@ ) ) reject no\nif ( isin ( recipient , b@ ) ) drop gone\n"
         "end recipients\n",
         {"a@x.org", "b@x.org"}, true, "line 2: no", {"570 Bounced line 2: no", "570 Bounced line 2: no"}},
        {"recipients\naccept fine\nend recipients\nreject after\n", {"a@x.org", "b@x.org"}, true, "line 4: after",
         {"570 Bounced line 4: after", "570 Bounced line 4: after"}},
        // blocks, else, flags and comparisons
        {"if ( size ( ) > 10 ) then\n if ( lines ( ) < 2 ) then\n  reject short\n else\n  setflag ( big )\n end\n"
         "else\n reject small\nend\nif ( isflag ( big ) ) reject big\n",
         {"a@x.org"}, true, "line 10: big", {"570 Bounced line 10: big"}},
        {"set ( n , 5 )\nadd ( n , 3 )\nsub ( n , 1 )\nif ( get ( n ) = 7 ) and ( ! isflag ( n ) = 0 ) reject seven\n",
         {"a@x.org"}, true, "line 4: seven", {"570 Bounced line 4: seven"}},
        {"setflag ( f )\nclearflag ( f )\nscore_one ( f )\nif ( isflag ( f ) ) reject set\n", {"a@x.org"}, false,
         "No Rule Applied", {""}},
        // pseudo-headers
        {"if ( strcmp ( return-path , \"<rp@example.org>\" ) ) reject rp\n", {"a@x.org"}, true, "line 1: rp",
         {"570 Bounced line 1: rp"}},
        {"if ( strcmp ( sender-ip , 192.0.2.9 ) ) and ( isin ( head , cheap ) ) and ( isin ( body , buy ) ) reject ip\n",
         {"a@x.org"}, true, "line 1: ip", {"570 Bounced line 1: ip"}},
        {"if ( exists ( recipient ) ) and ( head_len ( recipient ) = 0 ) reject outside\n", {"a@x.org"}, true,
         "line 1: outside", {"570 Bounced line 1: outside"}},
        // a rule file whose action is unknown only evaluates
        {"if ( size ( ) > 0 ) explode\n", {"a@x.org"}, false, "No Rule Applied", {""}},
    };
    for (const auto& c : cases) {
        rules(c.rules);
        // A fresh chain for each case, because the run overwrites uinfo and cur in the nodes.
        Chain chain(c.rcpts);
        std::string reason;
        int r = mfilter_reject(-1, msgfile(kPlain), chain.head(), reason, "192.0.2.9", "<env@example.org>");
        EXPECT_EQ(r != 0, c.refuse) << c.rules;
        EXPECT_EQ(reason, c.reason) << c.rules;
        EXPECT_EQ(chain.marks(), c.marks) << c.rules;
    }
}

TEST_F(RunTest, ForwardRedirectsOnlyTheCurrentRecipient) {
    rules("recipients\nif ( isin ( recipient , b@ ) ) forward \"<elsewhere@y.org>\"\nend recipients\n");
    Chain chain({"a@x.org", "b@x.org"});
    std::string reason;
    EXPECT_EQ(mfilter_reject(-1, msgfile(kPlain), chain.head(), reason, "", ""), 0);
    EXPECT_EQ(reason, "line 2: forward <elsewhere@y.org>");
    // nodes[0] is b@, the newest. Its uinfo and env are emptied along with the new path, as they
    // described the old recipient; a@ keeps all its data.
    EXPECT_EQ(chain.nodes[0]->path, "<elsewhere@y.org>");
    EXPECT_EQ(chain.nodes[0]->uinfo, "");
    EXPECT_EQ(chain.nodes[0]->env, "");
    EXPECT_EQ(chain.nodes[1]->path, "<a@x.org>");
    EXPECT_EQ(chain.nodes[1]->uinfo, "a@x.org*/drop*/fwd*1/1");
}

TEST_F(RunTest, NoRulesFileLetsEverythingPass) {
    Chain chain({"a@x.org"});
    std::string reason;
    // A missing rule file is logged and the message passes; it is not treated as a refusal.
    EXPECT_EQ(mfilter_reject(-1, msgfile(kPlain), chain.head(), reason, "", ""), 0);
    EXPECT_NE(main_log().find("No vfilter file (" + dir + "mfilter.rul) No such file or directory"),
              std::string::npos);
    // nor is it compiled again before a reload
    rules("reject x\n");
    EXPECT_EQ(mfilter_reload(), 1);
    EXPECT_NE(mfilter_reject(-1, msgfile(kPlain), chain.head(), reason, "", ""), 0);
}

TEST_F(RunTest, AnalysisOfContentProperties) {
    std::string b64line(60, 'Q');
    // isbinary needs 20 base64 lines: 19 give 0 and one more gives 1. isbinaryn takes the limit as
    // its argument, so 19 lines satisfy isbinaryn ( 19 ).
    std::string long19, long20;
    for (int i = 0; i < 19; i++) long19 += b64line + "\n";
    long20 = long19 + b64line + "\n";
    std::string uu;
    // A full uuencoded line: M stands for 45 bytes, which take 60 characters.
    for (int i = 0; i < 3; i++) uu += "M" + std::string(60, '!') + "\n";
    // Pairs of cases show where a property ends: text after a blank line cancels isencodedtext,
    // <html> counts on the third body line but not on the fourth, and a .vcf attachment is not
    // reported as uuencoded. lines ( ) counts line ends, so an unfinished last line adds nothing:
    // 2, not 3.
    struct {
        std::string msg;
        const char* exp;
        int want;
    } cases[] = {
        {"Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\nQUJD\n\nmore\n", "isencodedtext ( )", 0},
        {"Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\nQUJD\n", "isencodedtext ( )", 1},
        {"Content-Transfer-Encoding: base64\nContent-Type: text/html\n\nQUJD\n", "isencodedhtml ( )", 1},
        {"Content-Transfer-Encoding: base64\n\n" + long20, "isbinary ( )", 1},
        {"Content-Transfer-Encoding: base64\n\n" + long19, "isbinary ( )", 0},
        {"Content-Transfer-Encoding: base64\n\n" + long19, "isbinaryn ( 19 )", 1},
        {"Subject: x\n\nbegin 644 photo.JPG\n" + uu + "end\n", "isuuencoded ( )", 1},
        {"Subject: x\n\nbegin 644 photo.JPG\n" + uu + "end\n", "isimage ( )", 1},
        {"Subject: x\n\nbegin 644 card.vcf\n" + uu, "isuuencoded ( )", 0},
        {"Subject: x\n\nbegin 644 link.url\n", "isencodedurl ( )", 1},
        {"Subject: x\n\nhi\n\n<html>\n", "ishtml ( )", 1},
        {"Subject: x\n\na\nb\nc\n<html>\n", "ishtml ( )", 0},
        {"Content-type: IMAGE/gif\n\nx\n", "isimage ( )", 1},
        {"Subject: x\n\n--b\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\nQUJD\n",
         "isencodedtext ( )", 1},
        {"Subject: x\n\n--b\nContent-Transfer-Encoding: base64\n\nQUJD\n", "isbase64 ( )", 1},
        {"Subject: x\n\nno line end", "lines ( )", 2},
    };
    for (const auto& c : cases) {
        // The rule rejects only if the property equals the wanted value, so a refusal is the pass
        // mark even where 0 is wanted.
        rules(std::string("if ( ") + c.exp + " = " + std::to_string(c.want) + " ) reject hit\n");
        Chain chain({"a@x.org"});
        std::string reason;
        EXPECT_NE(mfilter_reject(-1, msgfile(c.msg), chain.head(), reason, "", ""), 0) << c.exp << "\n" << c.msg;
    }
}

TEST_F(RunTest, ChangedAndAddedHeadersAreWrittenIntoTheMessage) {
    // None of these calls gives a verdict, so the message passes and its file is rewritten. The
    // scores make 30 + 20 = 50, which is medium.
    rules("call replace ( subject , \"cheap *\" , \"[spam] cheap %1\" )\n"
          "call spamdetect ( 30 , pills )\ncall spamdetect ( 20 , cheap )\n");
    std::string msg =
        "Received: from client\nSubject: cheap stuff\n\tpills\nX-Other: kept\n\nbody\nSubject: not a header\n";
    std::string path = msgfile(msg);
    Chain chain({"a@x.org"});
    std::string reason;
    EXPECT_EQ(mfilter_reject(-1, path, chain.head(), reason, "", ""), 0);
    // The added header goes after the last existing one, before the blank line. The fold of the
    // subject is kept, and the body line that looks like a subject stays as it is.
    EXPECT_EQ(tolmar_test::read_file(path),
              "Received: from client\nSubject: [spam] cheap stuff\n\tpills\nX-Other: kept\n"
              "X-SpamDetect: medium: cheap,pills\n\nbody\nSubject: not a header\n");
    // The rewrite must not leave its _new file beside the message.
    EXPECT_FALSE(tolmar_test::file_exists(path + "_new"));

    // Nothing changed: the file is not touched.
    rules("accept ok\n");
    msgfile(msg);
    EXPECT_EQ(mfilter_reject(-1, path, chain.head(), reason, "", ""), 0);
    EXPECT_EQ(tolmar_test::read_file(path), msg);
}

TEST_F(RunTest, ManagementTestTracesToItsConnection) {
    rules("if ( isin ( subject , cheap ) ) reject pills\n");
    std::string other = dir + "other.rul";
    std::ofstream(other) << "accept everything\n";
    std::string msg = "To: Ann <ann@example.org>\r\nCc: nobody\r\nSubject: cheap\r\n\r\nbody\r\n";
    std::string path = msgfile(msg);
    vf_set_chan_writer(capture_chan);

    g_sent.clear();
    // An empty rule file name selects the normal mfilter.rul. The result is 1 although the message
    // is rejected: it tells that the test ran, not what the verdict was.
    EXPECT_EQ(mfilter_test(7, path, ""), 1);
    EXPECT_NE(g_sent.find("Compiling " + dir + "mfilter.rul\r\n"), std::string::npos) << g_sent;
    // The trace shows the first 40 characters of a longer rule line and then three dots.
    EXPECT_NE(g_sent.find("drun: action=A_REJECT Line: if ( isin ( subject , cheap ) ) reject p...\r\n"),
              std::string::npos)
        << g_sent;
    // The first argument is the subject's value, already without the CR of its CRLF line end.
    EXPECT_NE(g_sent.find("drun: exp: isin(cheap,cheap)\r\n"), std::string::npos) << g_sent;
    EXPECT_NE(g_sent.find("Bounced mfilter.rul Novalidemailfound line 1: pills\r\n"), std::string::npos) << g_sent;
    EXPECT_NE(g_sent.find("REJECTED IT (line 1: pills)\r\n"), std::string::npos) << g_sent;

    g_sent.clear();
    EXPECT_EQ(mfilter_test(7, path, other), 1);
    EXPECT_NE(g_sent.find("ACCEPTED IT (line 1: everything)\r\n"), std::string::npos) << g_sent;
    // The recipient comes from the To line, as the test is given no chain.
    EXPECT_NE(g_sent.find("Recipient (<ann@example.org>) Accepted"), std::string::npos) << g_sent;

    g_sent.clear();
    // A rule file that can't be read is reported on the connection and still returns 1; just the
    // unreadable message below returns 0.
    EXPECT_EQ(mfilter_test(7, path, dir + "missing.rul"), 1);
    EXPECT_NE(g_sent.find("Compile of (" + dir + "missing.rul) failed (Can't read (" + dir +
                          "missing.rul) (No such file or directory)."),
              std::string::npos)
        << g_sent;

    g_sent.clear();
    EXPECT_EQ(mfilter_test(7, dir + "nomsg", ""), 0);
    EXPECT_EQ(g_sent, "Could not read (" + dir + "nomsg) failed (No such file or directory)\r\n");

    // After a test, normal runs write no trace and nothing to the connection.
    auto traces = [&] {
        // Flushed first, or lines still in the buffer would be missing from the count.
        log_flush();
        std::string log = main_log();
        int n = 0;
        for (size_t at = 0; (at = log.find("drun: ", at)) != std::string::npos; at++) n++;
        return n;
    };
    int before = traces();
    // With no trace in the log at all, the equal counts at the end would prove nothing.
    EXPECT_GT(before, 0);
    g_sent.clear();
    Chain chain({"a@x.org"});
    std::string reason;
    // The refusal also shows that mfilter.rul is in force for normal mail, not the accept from
    // other.rul.
    EXPECT_NE(mfilter_reject(-1, path, chain.head(), reason, "", ""), 0);
    EXPECT_EQ(g_sent, "");
    EXPECT_EQ(traces(), before);
}
