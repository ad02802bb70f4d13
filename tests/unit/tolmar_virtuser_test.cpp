// Virtual-user table tests: the file format, the search order and its case
// rule, brackets, the substitution rule, and the two places the tables act
// on a recipient: the pre tables at RCPT (a local address mapped to a remote
// one is queued as mapped, with no relay refusal) and the post tables just
// before the user lookup.
#include <fstream>
#include <string>
#include <vector>

#include "tests/unit/tolmar_session_fixture.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/hash.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/core/tcp.h"
#include "tolmar/util/virtuser.h"

using namespace tolmar;

namespace {

// Writes small virtual-user tables, names them in a configuration and checks what an address turns
// into, first by direct calls and then through RCPT in a real session. The order matters: the
// files are written, configure() names them, and virt_init() loads them before the first search.
// The loaded tables are global, so TearDown empties them for the next test. virt_reread() loads
// the same files again after one has changed.
class VirtTest : public tolmar_test::SessionTest {
protected:
    void TearDown() override {
        virt_clear();
        alias_init(0);
        SessionTest::TearDown();
    }

    // Replaces a file of the same name, which the reread test relies on. The stream is a temporary
    // and closes at the end of its statement, so the returned path can be loaded at once.
    std::string write(const std::string& name, const std::string& text) {
        std::string p = dir + name;
        std::ofstream(p) << text;
        return p;
    }

    std::string search(const std::string& a, int ispre) {
        // The start value would show in a comparison if virt_search reported a match without
        // filling in the result. A dash stands for no match.
        std::string out = "untouched";
        return virt_search(a, out, ispre) ? out : "-";
    }
};

TEST_F(VirtTest, SearchOrderCaseAndBrackets) {
    // Seven of the ten lines count as entries. The one with blanks in place of a tab, the one
    // without a key and the one without a value are passed over.
    std::string t1 = write("t1",
                           "ann@a.example\tbob@b.example\n"
                           "@a.example\t%1@c.example\n"
                           "a.example\tnever@x.example\n"
                           "d.example\tplain\n"
                           "Cap@a.example\tcap@b.example\n"
                           "blank@a.example  only-blanks@b.example\n"
                           "\tnokey@x.example\n"
                           "novalue@a.example\t \n"
                           "dup@e.example\tfirst@b.example\r\n"
                           "@e.example\tdom-e\n");
    std::string t2 = write("t2", "dup@e.example\tsecond@b.example\n");
    std::string post = write("post", "ann@a.example\tpost@b.example\n");
    // The missing file stands between good ones, to show that it is logged and the others still
    // load.
    configure("host_domain mail.test.example\nvirtual_user_pre " + t1 + "\nvirtual_user_pre " + t2 +
                  "\nvirtual_user_pre " + dir + "missing\nvirtual_user_post " + post + "\n",
              1);
    virt_init();
    struct Case {
        const char* in;
        int ispre;
        const char* out;
    } cases[] = {
        {"ann@a.example", 1, "bob@b.example"},     // an address entry before "@domain"
        {"<ann@a.example>", 1, "<bob@b.example>"},
        {"zed@a.example", 1, "zed@c.example"},     // "%1@" keeps the local part
        {"<zed@a.example>", 1, "<zed@c.example>"},
        {"Ann@a.example", 1, "Ann@c.example"},     // keys compare case-sensitively
        {"cap@a.example", 1, "cap@c.example"},
        {"Cap@a.example", 1, "cap@b.example"},
        {"x@A.example", 1, "-"},
        {"x@d.example", 1, "plain@d.example"},     // no "@" in the value: the same domain
        {"blank@a.example", 1, "blank@c.example"},  // blanks only: no entry
        {"novalue@a.example", 1, "novalue@c.example"},
        {"dup@e.example", 1, "second@b.example"},  // the file read last wins
        {"other@e.example", 1, "dom-e@e.example"},
        {"ann@a.example", 0, "post@b.example"},
        {"zed@a.example", 0, "-"},
        {"nobody@f.example", 1, "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(search(c.in, c.ispre), c.out) << c.in << " " << c.ispre;
    // Seven entries from t1 and one from t2. The dup address is in both files and is counted
    // twice, though a search gives one answer.
    EXPECT_EQ(precount, 8);
    EXPECT_EQ(postcount, 1);
    EXPECT_NE(main_log().find("** virtual user table " + t1 + ": found 7 entries"), std::string::npos);
    EXPECT_NE(main_log().find("** Error reading " + dir + "missing: "), std::string::npos);

    // An address without a domain is one of the primary domain.
    write("t2", "solo@mail.test.example\tother\n");
    // The rewritten t2 no longer holds dup, so the entry from t1 comes into view again. Its line
    // ended in CR LF, and the CR is not part of the value.
    virt_reread();
    EXPECT_EQ(search("solo", 1), "other@mail.test.example");
    EXPECT_EQ(search("dup@e.example", 1), "first@b.example");
}

TEST_F(VirtTest, ApplyRules) {
    // virt_apply reads no table, but an address without a domain takes the primary domain from
    // here.
    configure("host_domain mail.test.example\n");
    struct Case {
        const char* in;
        const char* rule;
        const char* out;
    } cases[] = {
        {"ann@a.example", "%1@b.example", "ann@b.example"},
        {"ann@a.example", "bob", "bob@a.example"},
        {"ann@a.example", "bob@c.example", "bob@c.example"},
        {"<ann@a.example>", "bob", "bob@a.example"},
        {"ann", "bob", "bob@mail.test.example"},
        {"ann", "%1@b.example", "ann@b.example"},
        {"ann@a.example", "%1", "%1@a.example"},
    };
    // The local part is filled in for "%1" when an "@" follows it; a bare "%1" is taken as a
    // literal name. Angle brackets are dropped here, while virt_search gives them back around its
    // result.
    for (const auto& c : cases) {
        std::string out;
        virt_apply(c.in, out, c.rule);
        EXPECT_EQ(out, c.out) << c.in << " " << c.rule;
    }
}

TEST_F(VirtTest, PreTableAtRcptAndPostTableBeforeTheLookup) {
    std::string pre = write("pre", "ext@mail.test.example\tfar@remote.example\n"
                                   "moved@mail.test.example\tann1\n");
    std::string post = write("post", "old@mail.test.example\tnew1\n");
    configure("host_domain mail.test.example\nsysadmin boss@mail.test.example\nauthent_method halvane\n"
              "log_level debug\ndrop_path " + dir + "drops/\nvirtual_user_pre " + pre +
                  "\nvirtual_user_post " + post + "\n",
              1);
    lookup_xinit();
    alias_init(0);
    // After configure(), which names the table files, and before the session sends its first
    // recipient.
    virt_init();
    attach("10.1.2.3");  // no relay rights
    say("HELO client.example");
    ASSERT_EQ(say("MAIL FROM:<sender@client.example>"), "250 Command MAIL OK\r\n");
    struct Case {
        const char* rcpt;
        const char* reply;
        const char* path;  // the node the recipient became
    } cases[] = {
        {"<ext@mail.test.example>", "250 Command RCPT OK\r\n", "<far@remote.example>"},
        {"<moved@mail.test.example>", "250 Command RCPT User found OK\r\n", "ann1@mail.test.example"},
        {"<old@mail.test.example>", "250 Command RCPT User found OK\r\n", "new1@mail.test.example"},
        {"<far@remote.example>", "551 Command RCPT User not local and relaying not permitted from you (10.1.2.3)\r\n",
         nullptr},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(say(std::string("RCPT TO:") + tc.rcpt), tc.reply) << tc.rcpt;
        // The refused row has no node to look at.
        if (!tc.path) continue;
        ASSERT_FALSE(chain().empty()) << tc.rcpt;
        // The newest recipient is at the front of the chain, so index 0 is the one this row added.
        EXPECT_NE(chain()[0]->path.find(tc.path), std::string::npos) << chain()[0]->path;
    }
    // The mapped address must replace the one the client sent, not stand beside it.
    for (Fwddata* f : chain()) {
        EXPECT_EQ(f->path.find("ext@"), std::string::npos) << f->path;
        EXPECT_EQ(f->path.find("old@"), std::string::npos) << f->path;
    }
}

}  // namespace
