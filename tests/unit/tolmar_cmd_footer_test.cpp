// Footers, truncation and the loop alert: the footer chosen for a sender
// domain, the footer's lines in the work file (stuffed, broken, ended), the
// cut-down work file with its note, the notices queued for the sender and
// the administrator, and the refusal when nothing is left to deliver.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/lang.h"
#include "tests/unit/tolmar_session_fixture.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_data.h"
#include "tolmar/session/cmd_footer.h"
#include "tolmar/util/lib.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/core/tcp.h"

using namespace tolmar;

namespace {

// Fixture for sessions that run up to or through DATA. A test configures with setup, opens a
// message with start, then feeds lines with send; work and queued read the results back from files
// under dir, so a check sees what really reached the disk.
class FooterTest : public tolmar_test::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        lang_init();
        // The data hooks are set before footer_install_hooks, so that the footer hooks are the
        // last ones put in place; TearDown makes the same call without them.
        data_set_hooks(data_hooks());
        footer_install_hooks();
    }
    void TearDown() override {
        data_set_hooks(data_hooks());
        SessionTest::TearDown();
    }

    // The lines in extra go last and must each end in a newline. With sysadmin false the
    // configuration names no administrator. The greeting check can only leave this helper, not the
    // calling test.
    void setup(const std::string& extra = "", bool sysadmin = true) {
        configure(std::string(sysadmin ? "sysadmin postmaster@mail.test.example\n" : "") +
                  "host_domain mail.test.example\nlog_level info\nauthent_method halvane\ntolmar_path " + dir +
                  "\ndrop_path " + dir + "mail/\n" + extra);
        lookup_init();
        attach("10.1.2.3");
        ASSERT_EQ(greeting.substr(0, 4), "220 ");
    }

    std::string send(const std::string& bytes) { return feed(bytes); }

    // Leaves the session inside DATA, ready for message lines. rcpts may hold several RCPT
    // commands, but only the start of the first reply is checked.
    void start(const std::string& from, const std::string& rcpts = "RCPT TO:<bob@mail.test.example>\r\n") {
        send("HELO client.example\r\nMAIL FROM:" + from + "\r\n");
        EXPECT_EQ(send(rcpts).substr(0, 4), "250 ");
        EXPECT_EQ(send("DATA\r\n").substr(0, 4), "354 ");
    }

    // work - the work file so far, without the Received line
    std::string work() {
        // Lines may still sit in the stream's buffer, and reading the file by name would miss them
        // without the flush.
        if (chans[c]->f) fflush(chans[c]->f);
        std::string w = tolmar_test::read_file(file_tmp(c));
        return w.substr(w.find('\n') + 1);
    }

    // queued - the text of every queued message file
    std::vector<std::string> queued() {
        // The order of the result is that of readdir, so callers check the size before they use
        // q[0]. A directory that cannot be opened gives an empty list.
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            std::string n = e->d_name;
            // The size test comes before the compare, because n.size() - 4 would wrap around for a
            // shorter name such as "q_".
            if (n.rfind("q_", 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".itm") == 0)
                out.push_back(tolmar_test::read_file(dir + n));
        }
        if (d) closedir(d);
        return out;
    }
};

struct ChoiceCase {
    const char* footers;  // add_footer lines
    const char* dom;
    const char* file;     // under tolmar_path unless absolute; "" none
};
// A default entry yields to a matching one even when it is listed first: mail.test.example gets
// ftr2.txt in the first row. Among defaults the first wins in any letter case, so DEFAULT picks
// c.txt over d.txt, and an entry without domains is passed over.
const ChoiceCase kChoices[] = {
    {"ftr1.txt default\nftr2.txt local\n", "mail.test.example", "ftr2.txt"},
    {"ftr1.txt default\nftr2.txt local\n", "elsewhere.example", "ftr1.txt"},
    {"ftr1.txt default\nftr2.txt local\n", "", "ftr1.txt"},
    {"ftr2.txt local\n", "elsewhere.example", ""},
    {"a.txt x.example, *.org\n/abs/b.txt\t*.net\n", "deep.y.org", "a.txt"},
    {"a.txt x.example\n/abs/b.txt *.net\n", "y.net", "/abs/b.txt"},
    {"nodomains.txt\nc.txt DEFAULT\nd.txt default\n", "any.example", "c.txt"},
    {"c.txt default *.org\n", "", "c.txt"},
};

TEST_F(FooterTest, TheFooterFollowsTheSenderDomain) {
    for (const auto& k : kChoices) {
        std::string conf;
        // Every add_footer line in the table must end in a newline: the loop moves on only by
        // erasing up to and including it.
        for (std::string rest = k.footers; !rest.empty();) {
            size_t nl = rest.find('\n');
            conf += "add_footer " + rest.substr(0, nl) + "\n";
            rest.erase(0, nl + 1);
        }
        // Each row configures and attaches again in the same test, so the channels, the tcp layer
        // and the log of the row before are reset first.
        cmd_chan_reset_all();
        tcp_startup();
        log_close();
        setup(conf);
        std::string want = k.file;
        if (!want.empty() && want[0] != '/') want = dir + want;
        EXPECT_EQ(footer_choose(k.dom), want) << k.footers << " / " << k.dom;
        tcp_doclose(c);
    }
}

TEST_F(FooterTest, FooterLinesAreStuffedBrokenAndEnded) {
    std::string longline(3000, 'f');
    // The stream is a temporary that closes at the end of the statement, so the whole file is on
    // disk before setup runs.
    std::ofstream(dir + "ftr.txt") << ".\n.dot line\n\n" << longline << "\nlast line without end";
    setup("add_footer ftr.txt default\n");
    start("<a@b.example>");
    send("Subject: s\r\n\r\nbody\r\n");
    // Called directly while DATA is still open. The 3000 characters come out as 2047 and 953, and
    // the last line gains the newline it lacked.
    cmd_addfooter(c);
    EXPECT_EQ(work(), "Subject: s\nX-Rcpt-To: <bob@mail.test.example>\n\nbody\n..\n..dot line\n\n" +
                          std::string(2047, 'f') + "\n" + std::string(953, 'f') + "\nlast line without end\n");
}

TEST_F(FooterTest, AnOversizedMessageIsCutAndItsSenderTold) {
    // The limit counts in units of 1k, and the 40 body lines come to 3950 bytes with their line
    // ends, so the cut falls inside the body.
    setup("max_msgsize 1\n");
    start("<a@b.example>",
          "RCPT TO:<bob@mail.test.example>\r\nRCPT TO:<carol@mail.test.example> NOTIFY=NEVER\r\n"
          "RCPT TO:<dave@mail.test.example> ORCPT=rfc822;d@x.example\r\n");
    std::string body;
    for (int i = 0; i < 40; i++) body += "line " + std::to_string(i) + std::string(90, 'x') + "\r\n";
    send("Subject: big\r\n\r\n" + body);
    // No final dot has been sent yet: the cut happens while lines still arrive, and the channel
    // must hold an open work file again afterwards.
    ASSERT_TRUE(chans[c]->f);
    std::string w = work();
    // 20 lines with the Received line, the header lines and the empty line
    std::string kept = "Subject: big\nX-Rcpt-To: rfc822;d@x.example\n\n";
    for (int i = 0; i < 16; i++) kept += "line " + std::to_string(i) + std::string(90, 'x') + "\n";
    std::string dashes(64, '-');
    EXPECT_EQ(w, kept + "\n" + dashes +
                     "\nThis message has been truncated, as it exceeded the maximum size\nof 1k as specified by the "
                     "system administrator.\nThe sender of this message has been notified of the problem.\n" +
                     dashes + "\n\n");
    // The notice is already queued before the final dot. It lists dave by his ORCPT and then bob,
    // while carol is left out for her NOTIFY=NEVER.
    auto q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_NE(q[0].find("To: <a@b.example>\n"), std::string::npos) << q[0];
    EXPECT_NE(q[0].find("\nSubject: Failed delivery\n\nYour message could not be delivered to the following "
                        "addresses:\nrfc822;d@x.example\n<bob@mail.test.example>\nIt exceeded the maximum message "
                        "size of 1k as set by the system admininstrator.\n\n"),
              std::string::npos)
        << q[0];
    EXPECT_EQ(send(".\r\n"), "250 Command DATA Processed mail data Ok\r\n");
}

TEST_F(FooterTest, NoNoticeWhenNobodyIsToBeTold) {
    setup("max_msgsize 1\n");
    std::string body;
    for (int i = 0; i < 40; i++) body += std::string(99, 'y') + "\r\n";
    const char* starts[][2] = {
        {"<a@b.example>", "RCPT TO:<bob@mail.test.example> NOTIFY=NEVER\r\n"},
        {"<>", "RCPT TO:<bob@mail.test.example>\r\n"},
    };
    // One message has a recipient who wants no notice, the other an empty sender to whom none can
    // go. Both are cut and still delivered.
    for (const auto& s : starts) {
        start(s[0], s[1]);
        EXPECT_EQ(send("Subject: s\r\n\r\n" + body + ".\r\n"), "250 Command DATA Processed mail data Ok\r\n") << s[0];
        EXPECT_TRUE(queued().empty()) << s[0];
    }
    // Both messages go to bob's drop file, so the truncation note must occur there twice, once for
    // each.
    std::string drop = tolmar_test::read_file(dir + "mail/bob");
    size_t n = 0;
    for (size_t at = 0; (at = drop.find("This message has been truncated", at)) != std::string::npos; at++) n++;
    EXPECT_EQ(n, 2u) << drop;
}

TEST_F(FooterTest, NoNewWorkFileMeansTheMessageIsRefused) {
    setup("max_msgsize 1\n");
    // A directory under that name makes the move fail, since a plain file cannot be renamed over a
    // directory.
    ASSERT_EQ(mkdir((dir + "trunc.tmp").c_str(), 0700), 0);  // the work file cannot be moved aside
    start("<a@b.example>");
    std::string body;
    for (int i = 0; i < 40; i++) body += std::string(99, 'z') + "\r\n";
    EXPECT_EQ(send("Subject: s\r\n\r\n" + body + ".\r\n"),
              "452 Command DATA Cannot write all data to (" + file_tmp(c) + ")\r\n");
    // The refused message leaves nothing behind in the work file, and the sender learns of it from
    // the 452 reply, not from a queued notice.
    EXPECT_EQ(tolmar_test::read_file(file_tmp(c)), "");
    EXPECT_TRUE(queued().empty());
}

TEST_F(FooterTest, TooManyReceivedLinesAlertTheAdministrator) {
    setup("max_rcvd 2\n");  // counts as 4, quoted as written
    start("<a@b.example>");
    std::string hops;
    // Five Received lines exceed the effective limit of 4, while the notice below quotes the
    // configured 2.
    for (int i = 0; i < 5; i++) hops += "Received: from h" + std::to_string(i) + ".example by x.example\r\n";
    EXPECT_EQ(send(hops + "Subject: s\r\n\r\nbody\r\n.\r\n"), "501 Command DATA found possible MX loop\r\n");
    auto q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_NE(q[0].find("To: <postmaster@mail.test.example>\n"), std::string::npos) << q[0];
    EXPECT_NE(q[0].find("\nSubject: Possible message loop\n\nA possible message loop has been found by tolmar.\n"),
              std::string::npos)
        << q[0];
    EXPECT_NE(q[0].find("It is currently 2.\n\nbob@mail.test.example: to = <bob@mail.test.example>, from = "
                        "<a@b.example>\n\n"),
              std::string::npos)
        << q[0];
}

TEST_F(FooterTest, WithoutASysadminALoopIsOnlyLogged) {
    setup("", false);
    start("<a@b.example>");
    // The alert is called directly, without a real loop; with no administrator configured there is
    // nobody to address, so nothing may be queued.
    cmd_alertloop(c);
    EXPECT_TRUE(queued().empty());
}

}  // namespace
