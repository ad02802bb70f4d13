// Recipient chain and resolution tests: nodes and their descriptors, the
// loop guards, forward and include files (with their ownership checks), the
// configuration rules, and the one reply every RCPT gets.  Sessions run over
// socket pairs behind the real channel table, with the internal lookup
// method so that every local name is a user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/unit/tolmar_session_fixture.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_fwd.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/hash.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/core/tcp.h"

using namespace tolmar;

namespace {

const char* const kDom = "mail.test.example";

// The tests work in two ways: say runs a whole RCPT through the session, while as_rcpt prepares
// the channel so that a single resolution function can be called directly. Either way the result
// is read from the chain, whose newest node comes first.
class FwdTest : public tolmar_test::SessionTest {
protected:
    // These are globals that outlive a session. One test sets usrfwdlvl to 5, and a later test in
    // the same process would then have its forward files refused.
    void TearDown() override {
        alias_init(0);
        donealiases_clear();
        usrfwdlvl = 0;
        SessionTest::TearDown();
    }

    // setup - configuration, tables and one session after MAIL FROM; the
    // global alias file starts empty
    void setup(const std::string& extra = "") {
        // Table-driven tests call setup once for each row, so alias files of the row before are
        // removed first; otherwise their names would still expand. alias_init follows configure,
        // which names the alias file.
        for (const auto& f : sources) unlink(f.c_str());
        sources.clear();
        configure(std::string("host_domain ") + kDom + "\nsysadmin boss1@" + kDom +
                      "\nlog_level debug\nauthent_method halvane\ndrop_path " + dir + "drops/\nalias_file " +
                      alias_src("") + "\n" + extra,
                  1);
        lookup_xinit();
        alias_init(0);
        attach("10.1.2.3");
        say("HELO client.example");
        ASSERT_EQ(say("MAIL FROM:<sender@client.example>"), "250 Command MAIL OK\r\n");
    }

    // as_rcpt - the channel as a RCPT for rcpt would leave it before the
    // resolution starts
    void as_rcpt(const std::string& rcpt) {
        // Drops the old chain and the memory of aliases already expanded, so that one test can
        // play several RCPTs. It zeroes the flags but leaves orcpt and fallback alone, so tests
        // set flags, orcpt or fallback after this call.
        Chan* ch = chans[c];
        ch->nusers = ch->upto = ch->goodusers = 0;
        ch->e_rcpt.crcpt = rcpt;
        ch->e_rcpt.orig = 1;
        ch->e_rcpt.flags = 0;
        donealiases_clear();
        cmd_clearuserfwds(c);
    }

    // Holds one entry for each alias_define call, so a file can be listed more than once; the
    // extra unlink merely fails.
    std::vector<std::string> sources;  // alias files written by alias_define

    // alias_src - the global alias file, or the one for domain pattern dom
    std::string alias_src(const std::string& dom) { return dir + (dom.empty() ? "aliases" : "aliases." + dom); }

    // alias_define - the record name:targets appended to the global alias
    // file (dom "") or to the file of domain pattern dom, compiled at once
    void alias_define(const std::string& name, const std::string& targets, const std::string& dom) {
        // Call it after setup, which deletes the listed files. The append keeps earlier records,
        // and the temporary stream closes before alias_init reads the file. A domain file also
        // needs its alias_file_domain line in the configuration.
        std::string f = alias_src(dom);
        std::ofstream(f, std::ios::app) << name << ":" << targets << "\n";
        sources.push_back(f);
        alias_init(0);
    }

    std::vector<std::string> paths() {
        std::vector<std::string> v;
        for (Fwddata* f : chain()) v.push_back(f->path);
        return v;
    }
    // Counts nodes whose path contains part, each node once. Callers add the "@" or the brackets
    // where a bare name could match too much.
    int count_with(const std::string& part) {
        int n = 0;
        for (Fwddata* f : chain())
            if (f->path.find(part) != std::string::npos) ++n;
        return n;
    }

    // The chmod sets the mode exactly. Creation alone is subject to the umask, which could strip
    // the group or other write bit that the ownership tests depend on.
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) {
        std::string p = dir + name;
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
        return p;
    }
};

// The envelope is the RCPT address, a slash and the sender. With allowdup true, the same mailbox
// under <a@x>/<s@y> and <b@x>/<s@y> gives two nodes, but the same envelope twice gives one.
TEST_F(FwdTest, DuplicatesDependOnAllowdupAndTheEnvelope) {
    struct Case {
        const char* allowdup;
        const char* env2;
        size_t nodes;
    } cases[] = {
        {"true", "<b@x>/<s@y>", 2},   // reached through another RCPT
        {"true", "<a@x>/<s@y>", 1},   // the same RCPT again
        {"false", "<b@x>/<s@y>", 1},
    };
    for (const auto& tc : cases) {
        setup(std::string("allowdup ") + tc.allowdup + "\n");
        as_rcpt("<a@x>");
        add_fwd_u(c, "ann1@x", "ann1*d*d.fwd*0/0", "<a@x>/<s@y>", 0, 0);
        add_fwd_u(c, "ann1@x", "ann1*d*d.fwd*0/0", tc.env2, 0, 0);
        EXPECT_EQ(chain().size(), tc.nodes) << tc.allowdup << " " << tc.env2;
        // A remote address is kept once whatever allowdup says, so both calls must leave a single
        // node in every row.
        add_fwd(c, "<r@remote.example>");
        add_fwd(c, "<r@remote.example>");
        EXPECT_EQ(count_with("<r@remote.example>"), 1);
        tcp_doclose(c);
    }
}

// One address matches each filter option and the third matches neither, so the chain as a whole
// sets all three bits of filterusrs. The archive mark follows the RCPT address arch@x, not the
// address of the node.
TEST_F(FwdTest, NodesCarryDsnDataArchiveAndFilterMarks) {
    setup("filter_skip skip@*\nfilter_skip_onlyif only@*\narchive_incoming_to arch@*\nlog_chain true\n");
    as_rcpt("<arch@x>");
    // The flags are set after as_rcpt, which zeroes them. Among the local nodes the first takes
    // 0x30 and the second has 0.
    chans[c]->e_rcpt.flags = 0x30;
    chans[c]->e_rcpt.orcpt = "rfc822;arch@x";
    add_fwd_u(c, "<skip@x>", "u", "e", 5, 0);
    add_fwd_u(c, "<only@x>", "u", "e", 0, 0);
    // The last argument marks a node to be tried again: it comes back with cur and rty both 1,
    // while the nodes added with 0 have neither set.
    add_fwd_u(c, "<refused@x>", "501 Unknown recipient", "e", 0, 1);
    std::vector<Fwddata*> v = chain();  // newest first
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[2]->flags, 0x30);
    EXPECT_EQ(v[2]->archive, 1);
    EXPECT_EQ(v[2]->quota, 5);
    EXPECT_EQ(v[2]->orcpt, "rfc822;arch@x");
    EXPECT_EQ(v[1]->flags, 0);
    EXPECT_EQ(v[1]->archive, 0);
    EXPECT_EQ(v[0]->cur, 1);
    EXPECT_EQ(v[0]->rty, 1);
    EXPECT_EQ(v[2]->cur + v[2]->rty, 0);
    EXPECT_EQ(chans[c]->filterusrs, 1 | 2 | 4);
    EXPECT_NE(main_log().find("Adding <skip@x> to rcpt chain (env=e, uinfo=u)"), std::string::npos);

    as_rcpt("<other@x>");
    // Remote nodes differ from local ones: both carry the flags of the RCPT, and they have no
    // envelope.
    chans[c]->e_rcpt.flags = 0x10;
    add_fwd(c, "<r1@remote.example>");
    add_fwd(c, "<r2@remote.example>");
    v = chain();
    EXPECT_EQ(v[0]->flags, 0x10);
    EXPECT_EQ(v[1]->flags, 0x10);
    EXPECT_TRUE(v[0]->env.empty());
}

TEST_F(FwdTest, TargetsBecomeSpecialOrRemoteNodes) {
    // A special node's uinfo reads "special uid/gid target|domain", and a domain that the target
    // already carries is not added again. writetofile_default_user replaces the user for file
    // targets only: 12 gives 12/12, -5 gives 0/0 and -1 drops the file, while a pipe keeps 3/3.
    struct Case {
        const char* conf;
        const char* text;
        int uid;
        const char* reply;
        const char* path;   // "" no node
        const char* uinfo;
    } cases[] = {
        {"", "|/usr/bin/robot -x", 7, "250 Command RCPT  OK\r\n", "<|/usr/bin/robot -x>",
         "special 7/7 |/usr/bin/robot -x|mail.test.example"},
        {"", "\"|/usr/bin/robot\"", 0, "250 Command RCPT  OK\r\n", "<|/usr/bin/robot>",
         "special 0/0 |/usr/bin/robot|mail.test.example"},
        {"", "|/usr/bin/robot|mail.test.example", 0, "250 Command RCPT  OK\r\n", "<|/usr/bin/robot|mail.test.example>",
         "special 0/0 |/usr/bin/robot|mail.test.example"},
        {"", "/var/box", 3, "250 Command RCPT  OK\r\n", "</var/box>", "special 3/3 /var/box|mail.test.example"},
        {"writetofile_default_user 12\n", "/var/box", 3, "250 Command RCPT  OK\r\n", "</var/box>",
         "special 12/12 /var/box|mail.test.example"},
        {"writetofile_default_user 12\n", "/var/box|mail.test.example", 3, "250 Command RCPT  OK\r\n",
         "</var/box|mail.test.example>", "special 12/12 /var/box|mail.test.example"},
        {"writetofile_default_user -5\n", "/var/box", 3, "250 Command RCPT  OK\r\n", "</var/box>",
         "special 0/0 /var/box|mail.test.example"},
        {"writetofile_default_user -1\n", "/var/box", 3, "250 Command RCPT  OK\r\n", "", ""},
        {"writetofile_default_user -1\n", "|/usr/bin/robot", 3, "250 Command RCPT  OK\r\n", "<|/usr/bin/robot>",
         "special 3/3 |/usr/bin/robot|mail.test.example"},
        {"", "  away@remote.example  ", 0, "250 Command RCPT User OK\r\n", "<away@remote.example>", ""},
        {"", "\"\"", 0, "", "", ""},
        {"", "   ", 0, "", "", ""},
    };
    for (const auto& tc : cases) {
        setup(tc.conf);
        // The mixed case shows that the domain in uinfo is lowered, while the envelope keeps the
        // recipient as it was written.
        as_rcpt(std::string("<Rcpt@") + "Mail.Test.Example>");
        process_address(tc.text, c, tc.uid, tc.uid);
        EXPECT_EQ(replies(), tc.reply) << tc.conf << tc.text;
        std::vector<Fwddata*> v = chain();
        if (!*tc.path) {
            EXPECT_TRUE(v.empty()) << tc.conf << tc.text;
            // A blank target leaves neither node nor reply. A file target dropped by -1 is still
            // answered with 250, so the log is the only trace of it.
            if (tc.reply[0]) {
                EXPECT_NE(main_log().find("File target /var/box dropped"), std::string::npos) << tc.conf << tc.text;
            }
        } else {
            ASSERT_EQ(v.size(), 1u) << tc.text;
            EXPECT_EQ(v[0]->path, tc.path) << tc.text;
            EXPECT_EQ(v[0]->uinfo, tc.uinfo) << tc.text;
            EXPECT_EQ(v[0]->env, v[0]->uinfo.empty() ? "" : "<Rcpt@Mail.Test.Example>/<sender@client.example>");
        }
        tcp_doclose(c);
    }
}

TEST_F(FwdTest, AliasesExpandOnceAndLookUpTheirSelfReference) {
    setup();
    // The alias names itself as its last target. That piece is looked up as a user instead of
    // expanded again, which gives the one team@ node.
    alias_define("team", "ann1, ben1,team", "");
    alias_define("loopa", "loopb", "");
    alias_define("loopb", "loopa,far@remote.example", "");
    alias_define("robot", "\"|/usr/bin/prog arg\"", "");
    alias_define("both", ":include:" + dir + "missing, far2@remote.example", "");

    EXPECT_EQ(say("RCPT TO:<team>"), "250 Command RCPT User found OK\r\n");
    EXPECT_EQ(count_with("ann1@"), 1);
    EXPECT_EQ(count_with("ben1@"), 1);
    EXPECT_EQ(count_with("team@"), 1);
    EXPECT_EQ(chans[c]->hackchan, 1);

    EXPECT_EQ(say("RCPT TO:<loopa>"), "250 Command RCPT User found OK\r\n");
    EXPECT_EQ(count_with("far@remote.example"), 1);
    EXPECT_NE(main_log().find("process_address already done alias loopa@mail.test.example"), std::string::npos);

    EXPECT_EQ(say("RCPT TO:<robot@mail.test.example>"), "250 Command RCPT User found OK\r\n");
    ASSERT_FALSE(chain().empty());
    EXPECT_EQ(chain()[0]->uinfo, "special 0/0 |/usr/bin/prog arg|mail.test.example");

    // An include that is not the last piece is still an include, never a
    // file that receives the mail.
    EXPECT_EQ(say("RCPT TO:<both>"), "250 Command RCPT User found OK\r\n");
    EXPECT_EQ(count_with("missing"), 0);
    EXPECT_EQ(count_with("far2@remote.example"), 1);
    EXPECT_NE(main_log().find("Cannot open alias include file " + dir + "missing:"), std::string::npos);

    // Postmaster is the sysadmin, in any case.
    EXPECT_EQ(say("RCPT TO:<POSTMASTER>"), "250 Command RCPT User found OK\r\n");
    EXPECT_EQ(count_with("boss1@mail.test.example"), 1);
}

TEST_F(FwdTest, DomainAliasesAndTheFallthroughToGlobalOnes) {
    // The domain of the address is always mail.test.example. Only a file configured for that
    // domain, together with alias_fallthrough false, hides a global record; a record for
    // other.example does not apply.
    struct Case {
        const char* conf;
        const char* dom;      // domain pattern of the record, "" global
        bool expanded;
    } cases[] = {
        {"", "mail.test.example", true},
        {"", "", true},
        {"alias_file_domain mail.test.example /nonexistent\n", "", true},  // fallthrough is on by default
        {"alias_file_domain mail.test.example /nonexistent\nalias_fallthrough false\n", "", false},
        {"alias_fallthrough false\n", "", true},  // no domain file for the domain: global ones count
        {"", "other.example", false},
    };
    for (const auto& tc : cases) {
        std::string dom = tc.dom;
        setup(tc.conf + (dom.empty() ? "" : "alias_file_domain " + dom + " " + alias_src(dom) + "\n"));
        alias_define("sales", "far@remote.example", dom);
        say("RCPT TO:<sales@mail.test.example>");
        EXPECT_EQ(count_with("far@remote.example"), tc.expanded ? 1 : 0) << tc.conf << tc.dom;
        // An alias that is not expanded leaves sales to itself, and as every local name is a user
        // here, it becomes a node of its own.
        EXPECT_EQ(count_with("sales@"), tc.expanded ? 0 : 1) << tc.conf << tc.dom;
        tcp_doclose(c);
    }
}

TEST_F(FwdTest, IncludeFileLinesAreOneAddressEach) {
    setup();
    // Brackets, blanks around the @ and a carriage return are all cleaned away, while the pipe
    // line stays in one piece with its arguments. The empty line adds nothing.
    std::string inc = write("list.inc", "<far@remote.example>\n  other @ remote.example \r\n|/usr/bin/list a b\n\n", 0600);
    as_rcpt("<list@mail.test.example>");
    process_aliasfwds(c, inc);
    EXPECT_EQ(count_with("<far@remote.example>"), 1);
    EXPECT_EQ(count_with("<other@remote.example>"), 1);
    ASSERT_EQ(count_with("<|/usr/bin/list a b>"), 1);
    EXPECT_EQ(chain()[0]->uinfo, "special 0/0 |/usr/bin/list a b|mail.test.example");

    // Mode 0664 lets the group write, so the file is ignored as a whole and none of its lines is
    // resolved.
    std::string bad = write("bad.inc", "evil@remote.example\n", 0664);
    process_aliasfwds(c, bad);
    EXPECT_EQ(count_with("evil"), 0);
    EXPECT_NE(main_log().find("Ignoring alias include file " + bad + ": writable by group or others"),
              std::string::npos);
}

TEST_F(FwdTest, ForwardFileKeepsACopyForwardsAndRunsPipesAsTheUser) {
    setup();
    // The return value is the number of forwards, but 0 when "$user" asks for a copy in the drop,
    // even though other targets were added to the chain.
    std::string f = write("keep.fwd", "$user, friend@remote.example\n\"|/usr/bin/vacation -a\"\nx\n", 0600);
    as_rcpt("<ann1@mail.test.example>");
    int uid = static_cast<int>(getuid());
    EXPECT_EQ(process_userfwds(c, f, uid, 55, kDom), 0);  // "$user": the drop gets a copy too
    EXPECT_EQ(count_with("<friend@remote.example>"), 1);
    EXPECT_EQ(count_with("x@mail.test.example"), 0);  // one-character lines are skipped
    // The group 55 differs from the user id, which proves that uid and gid are passed on
    // separately. A pipe in a forward file runs under them, not as 0/0.
    ASSERT_EQ(count_with("<|/usr/bin/vacation -a|mail.test.example>"), 1);
    EXPECT_EQ(chain()[0]->uinfo,
              "special " + std::to_string(uid) + "/55 |/usr/bin/vacation -a|mail.test.example");
    EXPECT_EQ(replies(), "250 Command RCPT User OK\r\n");

    // Binary junk and a very long line are resolved as text, never a crash.
    std::string junk = std::string("\0\x01\x7f\xff \"\"\n", 8) + std::string(100000, 'j') + "@remote.example\n\"\n";
    as_rcpt("<ann1@mail.test.example>");
    // The junk literal is built with its length of 8, because it starts with a zero byte and would
    // otherwise be an empty string. The 100000-character address must survive uncut, so at least
    // one forward is counted.
    EXPECT_GE(process_userfwds(c, write("junk.fwd", junk, 0600), uid, uid, kDom), 1);
    EXPECT_EQ(count_with(std::string(100000, 'j') + "@remote.example"), 1);

    // Commas, semicolons and blanks all separate targets, but the blank within quotes does not,
    // which makes four. Mode 0644 is accepted: others may read the file, just not write it.
    std::string g = write("only.fwd", "a@remote.example;b@remote.example  c@remote.example, \"d e\"@remote.example\n", 0644);
    as_rcpt("<ben1@mail.test.example>");
    EXPECT_EQ(process_userfwds(c, g, uid, uid, kDom), 4);
    for (const char* a : {"<a@remote.example>", "<b@remote.example>", "<c@remote.example>", "<\"d e\"@remote.example>"})
        EXPECT_EQ(count_with(a), 1) << a;
    EXPECT_EQ(usrfwdlvl, 0);
}

TEST_F(FwdTest, ForwardFileOfAFoundUserIsReadOnce) {
    setup();
    // This first RCPT serves to learn from the node's uinfo where the lookup expects ann1's
    // forward file, which does not exist yet.
    ASSERT_EQ(say("RCPT TO:<ann1>"), "250 Command RCPT User found OK\r\n");
    ASSERT_EQ(chain().size(), 1u);
    // account*drop*forward file*uid/gid
    std::string uinfo = chain()[0]->uinfo;
    // a, b and e are the positions of the first three stars, so the forward file is the text
    // between the second and the third.
    size_t a = uinfo.find('*'), b = uinfo.find('*', a + 1), e = uinfo.find('*', b + 1);
    ASSERT_NE(e, std::string::npos) << uinfo;
    std::string fwd = uinfo.substr(b + 1, e - b - 1);
    ASSERT_EQ(system(("mkdir -p '" + fwd.substr(0, fwd.rfind('/')) + "'").c_str()), 0);
    std::ofstream(fwd) << "$user\nfriend@remote.example, ann1@mail.test.example\n";
    chmod(fwd.c_str(), 0600);
    // The transaction starts over, so the node from the first RCPT is gone and the new forward
    // file is met from a clean chain.
    say("RSET");
    say("MAIL FROM:<sender@client.example>");
    // One reply; the user's own address in the file meets the file again
    // and stops there.
    EXPECT_EQ(say("RCPT TO:<ann1>"), "250 Command RCPT User found OK\r\n");
    EXPECT_EQ(count_with("friend@remote.example"), 1);
    EXPECT_EQ(count_with("ann1@"), 1);
    EXPECT_FALSE(tcp_state(c) == T_PAUSED);
    // A later RCPT of the transaction reads the file again.
    EXPECT_EQ(say("RCPT TO:<ann1@mail.test.example>"), "250 Command RCPT User found OK\r\n");
    std::string log = main_log(), line = "self-referential forward file chain stopped at " + fwd;
    // Each of the two RCPTs meets the file a second time and logs one stop. Two lines therefore
    // prove that the later RCPT read the file again.
    int seen = 0;
    for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++seen;
    EXPECT_EQ(seen, 2);
    // Reading the file twice still leaves one node for ann1, since the repeated mailbox is
    // recognised as a duplicate.
    EXPECT_EQ(count_with("ann1@"), 1);
}

TEST_F(FwdTest, ChainOfForwardFilesStopsAtDepthSix) {
    setup();
    // u1 forwards to u2, u2 to u3, ... u7 to a remote address.
    for (int i = 1; i <= 7; ++i) {
        // Each user's RCPT is sent before that user has a forward file, so the newest node is the
        // user itself and its uinfo names the path. The file is written afterwards and takes
        // effect only in the next transaction.
        std::string u = "chain" + std::to_string(i);
        ASSERT_EQ(say("RCPT TO:<" + u + ">"), "250 Command RCPT User found OK\r\n");
        std::string uinfo = chain()[0]->uinfo;
        size_t b = uinfo.find('*', uinfo.find('*') + 1), e = uinfo.find('*', b + 1);
        ASSERT_NE(e, std::string::npos) << uinfo;
        std::string fwd = uinfo.substr(b + 1, e - b - 1);
        ASSERT_EQ(system(("mkdir -p '" + fwd.substr(0, fwd.rfind('/')) + "'").c_str()), 0);
        std::string next = i < 7 ? "chain" + std::to_string(i + 1) + "@mail.test.example" : "end@remote.example";
        std::ofstream(fwd) << next << "\n";
        chmod(fwd.c_str(), 0600);
    }
    say("RSET");
    say("MAIL FROM:<sender@client.example>");
    EXPECT_EQ(say("RCPT TO:<chain1>"), "250 Command RCPT User found OK\r\n");
    EXPECT_EQ(paths(), std::vector<std::string>{"chain6@mail.test.example"});
    EXPECT_NE(main_log().find("*ERROR* user forward files have exceed safe recusion depth at"), std::string::npos);
    // The level counter must be back at 0 once the nested calls return, or later forward files
    // would meet the limit too early.
    EXPECT_EQ(usrfwdlvl, 0);
}

TEST_F(FwdTest, ForwardFileLoopsAndDepthAreCut) {
    setup();
    std::string f = write("self.fwd", "far@remote.example\n", 0600);
    as_rcpt("<ann1@mail.test.example>");
    int uid = static_cast<int>(getuid());
    EXPECT_EQ(process_userfwds(c, f, uid, uid, kDom), 1);
    // The same file within one RCPT is refused the second time and returns 0, even though it does
    // not name itself.
    EXPECT_EQ(process_userfwds(c, f, uid, uid, kDom), 0);
    EXPECT_NE(main_log().find("*ERROR* self-referential forward file chain stopped at " + f), std::string::npos);

    std::string g = write("deep.fwd", "deep@remote.example\n", 0600);
    // Level 5 is the first value that is refused. The call must leave it at 5, for the callers
    // further up still count on it.
    usrfwdlvl = 5;
    EXPECT_EQ(process_userfwds(c, g, uid, uid, kDom), 0);
    EXPECT_EQ(usrfwdlvl, 5);
    EXPECT_EQ(count_with("deep@"), 0);
    EXPECT_NE(main_log().find("*ERROR* user forward files have exceed safe recusion depth at " + g),
              std::string::npos);
}

TEST_F(FwdTest, UnsafeForwardFilesAreIgnored) {
    setup();
    int uid = static_cast<int>(getuid());
    // Each row breaks a single rule, so the logged reason can be tied to it. The link points to a
    // file with mode 0600, which leaves the link itself as the only objection.
    struct Case {
        const char* name;
        mode_t mode;
        bool link;
        int owner;  // -1 the test's own user
        const char* why;
    } cases[] = {
        {"group.fwd", 0620, false, -1, "writable by group or others"},
        {"other.fwd", 0602, false, -1, "writable by group or others"},
        {"link.fwd", 0600, true, -1, "it is a symbolic link"},
        {"owner.fwd", 0600, false, 4242, "owned by uid 4242"},
    };
    for (const auto& tc : cases) {
        // Only root can give a file to another owner, so that row is skipped for any other user
        // instead of failing.
        if (tc.owner >= 0 && geteuid() != 0) {
            std::cout << "skipping " << tc.name << ": changing the owner needs root\n";
            continue;
        }
        std::string target = write(std::string("real_") + tc.name, "stolen@remote.example\n", tc.link ? 0600 : tc.mode);
        std::string path = target;
        if (tc.link) {
            path = dir + tc.name;
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        }
        if (tc.owner >= 0) {
            ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(tc.owner), 0), 0);
        }
        as_rcpt("<ann1@mail.test.example>");
        // The owner case looks the file up for a user that is neither root
        // nor its owner.
        int for_uid = tc.owner >= 0 ? 4343 : uid;
        EXPECT_EQ(process_userfwds(c, path, for_uid, for_uid, kDom), 0) << tc.name;
        EXPECT_EQ(count_with("stolen"), 0) << tc.name;
        EXPECT_NE(main_log().find("Ignoring forward file " + path + ": " + tc.why), std::string::npos) << tc.name;
    }
    as_rcpt("<ann1@mail.test.example>");
    // A forward file that does not exist also returns 0, the same result as an ignored one.
    EXPECT_EQ(process_userfwds(c, dir + "none.fwd", uid, uid, kDom), 0);
}

TEST_F(FwdTest, FallbacksBecomeRemoteOrSpecialNodes) {
    struct Case {
        const char* conf;
        std::vector<const char*> uinfos;  // of the special nodes, oldest first
    } cases[] = {
        {"", {"special 0/0 /var/box", "special 0/0 |/bin/catch"}},
        {"writetofile_default_user 9\n", {"special 9/9 /var/box", "special 0/0 |/bin/catch"}},
        {"writetofile_default_user -1\n", {"special 0/0 |/bin/catch"}},
    };
    for (const auto& tc : cases) {
        setup(tc.conf);
        as_rcpt("<ann1@mail.test.example>");
        // Fallbacks are bracketed and separated by the byte 0x07. The escape ends at the "<"
        // because that is no hex digit. Their uinfo carries no domain, unlike that of targets
        // resolved through process_address.
        chans[c]->fallback = "<catch@remote.example>\x07</var/box>\x07<\"|/bin/catch\">";
        add_fallbacks(c);
        EXPECT_EQ(count_with("<catch@remote.example>"), 1) << tc.conf;
        std::vector<std::string> got;
        // The chain runs from newest to oldest, so inserting at the front restores the order in
        // which the fallbacks were listed.
        for (Fwddata* f : chain())
            if (f->uinfo.compare(0, 8, "special ") == 0) got.insert(got.begin(), f->uinfo);
        EXPECT_EQ(got, std::vector<std::string>(tc.uinfos.begin(), tc.uinfos.end())) << tc.conf;
        tcp_doclose(c);
    }
}

TEST_F(FwdTest, TargetListsSplitAtCommasOutsideQuotes) {
    setup();
    as_rcpt("<ann1@mail.test.example>");
    // The result counts the targets added. The comma within the quotes belongs to the address, so
    // there are two targets, not three.
    EXPECT_EQ(cmd_add_forward("a@remote.example, \"b,c\"@remote.example", c, 0, 0), 2);
    EXPECT_EQ(count_with("<\"b,c\"@remote.example>"), 1);
    // With the closing quote missing, the piece before it is still added and counted, and the rest
    // is dropped. The log quotes the whole rule.
    EXPECT_EQ(cmd_add_forward("d@remote.example,\"e@remote.example", c, 0, 0), 1);
    EXPECT_EQ(count_with("d@remote.example"), 1);
    EXPECT_EQ(count_with("e@remote.example"), 0);
    EXPECT_NE(main_log().find("No close-quotes for forward rule (d@remote.example,\"e@remote.example)"),
              std::string::npos);
}

// Each part in has must match exactly one node, so a target added twice fails as well; each part
// in hasnot must match none.
struct RuleCase {
    const char* conf;
    const char* rcpt;
    const char* reply;           // the whole answer to the RCPT
    std::vector<const char*> has;  // parts of node paths
    std::vector<const char*> hasnot;
};

TEST_F(FwdTest, ConfigurationRulesForwardAndCopyWithOneReply) {
    // A forward rule replaces the recipient, so ann1 disappears from the chain, while a forward_cc
    // rule leaves ann1 beside the copy. The reply follows the target: "User OK" for a remote one,
    // "User found OK" for a local one such as ben1.
    const RuleCase cases[] = {
        {"forward ann1@mail.test.example fw@remote.example\n", "<ann1@mail.test.example>",
         "250 Command RCPT User OK\r\n", {"<fw@remote.example>"}, {"ann1"}},
        {"forward ann1@mail.test.example fw1@remote.example,fw2@remote.example\n", "<ann1>",
         "250 Command RCPT User OK\r\n", {"fw1@remote.example", "fw2@remote.example"}, {"ann1"}},
        {"forward_on_from *@client.example byfrom@remote.example\n", "<ann1>", "250 Command RCPT User OK\r\n",
         {"byfrom@remote.example"}, {"ann1"}},
        {"forward ann1@mail.test.example ben1\n", "<ann1>", "250 Command RCPT User found OK\r\n", {"ben1@"}, {"ann1"}},
        {"forward_cc ann1@mail.test.example cc@remote.example\n", "<ann1>", "250 Command RCPT User found OK\r\n",
         {"cc@remote.example", "ann1@"}, {}},
        {"forwardcc_on_from\t*@client.example\tcopy@remote.example\n", "<ann1>", "250 Command RCPT User found OK\r\n",
         {"copy@remote.example", "ann1@"}, {}},
        // A copy of a recipient that may not be relayed: one answer, the refusal.
        {"forward_cc *@remote.example cc@remote.example\n", "<x@remote.example>",
         "551 Command RCPT User not local and relaying not permitted from you (10.1.2.3)\r\n", {}, {"x@remote"}},
        // A copy to the alias that is the recipient itself: one answer, one copy.
        {"forward_cc sales@mail.test.example sales\n", "<sales>", "250 Command RCPT User found OK\r\n",
         {"far@remote.example"}, {"sales@"}},
        // A rule that resolves nothing leaves the recipient to itself.
        {"forward ann1@mail.test.example \"fw@remote.example\n", "<ann1>", "250 Command RCPT User found OK\r\n",
         {"ann1@"}, {"fw@"}},
    };
    for (const auto& tc : cases) {
        setup(tc.conf);
        alias_define("sales", "far@remote.example", "");
        // The comparison covers everything the server sent, so a second reply caused by a forward
        // or a copy would fail here.
        EXPECT_EQ(say(std::string("RCPT TO:") + tc.rcpt), tc.reply) << tc.conf;
        for (const char* h : tc.has) EXPECT_EQ(count_with(h), 1) << tc.conf << " " << h << " " << ::testing::PrintToString(paths());
        for (const char* h : tc.hasnot) EXPECT_EQ(count_with(h), 0) << tc.conf << " " << h;
        EXPECT_EQ(tcp_state(c) == T_PAUSED, false) << tc.conf;
        tcp_doclose(c);
    }
}

// The repeated RCPT for ann1 has the same envelope and adds nothing under either setting. Through
// the alias other the envelope differs, so allowdup true gives a second node and false keeps the
// one.
TEST_F(FwdTest, TwoRcptsToOneMailbox) {
    for (const char* allowdup : {"true", "false"}) {
        setup(std::string("allowdup ") + allowdup + "\n");
        alias_define("other", "ann1", "");
        EXPECT_EQ(say("RCPT TO:<ann1>"), "250 Command RCPT User found OK\r\n");
        EXPECT_EQ(say("RCPT TO:<ann1>"), "250 Command RCPT User found OK\r\n");
        EXPECT_EQ(count_with("ann1@"), 1) << allowdup;
        EXPECT_EQ(say("RCPT TO:<other>"), "250 Command RCPT User found OK\r\n");
        EXPECT_EQ(count_with("ann1@"), std::string(allowdup) == "true" ? 2 : 1) << allowdup;
        tcp_doclose(c);
    }
}

}  // namespace
