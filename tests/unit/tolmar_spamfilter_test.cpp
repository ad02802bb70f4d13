// Keyword filter rules and the MIME tracker of received lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/unit/tolmar_lib_fixture.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/delivery/spamfilter.h"

using namespace tolmar;

namespace {

// Writes filter rules to a scratch file, loads them through the configuration, then runs single
// lines or whole messages past them and compares the verdicts. Header and body rules are tried
// directly with spam_checkline. Attachment rules need feed, which passes a message line by line to
// mime_checkline, and the result is then read from the channel's mimebadattach and mimefiles.
// Rules and channel state are process globals, so a test loads its rules first and clears the
// channel after a message.
class SpamTest : public tolmar_test::SupportTest {
protected:
    // The file has to exist before ini_spam reads it, and the configuration naming it has to be in
    // force, hence the order write, start_log, ini_spam. The extra text adds further settings,
    // such as extract_mime.
    void rules(const std::string& text, const std::string& extra = "") {
        std::ofstream(dir + "filter.txt") << text;
        start_log("msg_filter " + dir + "filter.txt\n" + extra);
        ini_spam(0);
    }
    // Rules and channels outlive a test object, so they are reset here, before the base fixture
    // takes down what it set up.
    void TearDown() override {
        vkc_clear();
        ini_spam(1);
        cmd_chan_reset_all();
        SupportTest::TearDown();
    }
    // feed - a whole message through channel c's tracker, headers first
    void feed(int c, const std::string& msg) {
        chan_init(c);
        size_t p = 0;
        // The empty line that ends the headers is itself passed with inbody 0; the flag changes
        // after it, so the first body line is the first one passed with 1. Later empty lines leave
        // it at 1.
        int inbody = 0;
        while (p < msg.size()) {
            size_t e = msg.find('\n', p);
            // A last line without a newline is still fed; p then becomes size + 1, which ends the
            // loop.
            if (e == std::string::npos) e = msg.size();
            std::string l = msg.substr(p, e - p);
            mime_checkline(c, l.c_str(), inbody);
            if (l.empty()) inbody = 1;
            p = e + 1;
        }
    }
};

}  // namespace

TEST_F(SpamTest, RuleLinesAndVerdicts) {
    // Rule numbers count the lines that are taken as rules, so the unknown word bogus, the rule
    // without a text and the two-character text ab use up no number: "reject body abc" is rule 9,
    // not 12.
    rules("reject Subject: *win*\n"
          "accept subject: *winner*\n"
          "reject body lottery\n"
          "reject_case body JackPot\n"
          "reject X-Mailer: $BLANK\n"
          "accept_nocase From: *@GOOD.example*\n"
          "reject_nocase From: SPAM\n"
          "accept body ignored-but-numbered\n"
          "bogus Subject: skipped\n"
          "reject Subject:\n"
          "reject Subject: ab\n"
          "reject body abc\n"
          "accept_case body casefree\n"
          "reject\tSubject: nope\n");
    // Ten numbers are given out but nine rules count, since number 8, an accept on the body, is
    // numbered without being kept.
    EXPECT_EQ(dospam, 9);
    // The size of a verdict is the number of the rule that decided and 0 means that none matched.
    // "Subject: a winner" fits both reject rule 1 and accept rule 2 and yields 2, so the accept
    // wins there.
    struct {
        const char* line;
        int inbody;
        int verdict;
    } cases[] = {
        {"Subject: a winner", 0, 2},
        {"Subject: win", 0, -1},
        {"SUBJECT: you win", 0, -1},
        {"Subject: nothing here", 0, 0},
        {"Subject:win", 0, -1},
        {"Subjects: win", 0, 0},
        {"No colon win", 0, 0},
        {"X-Mailer:", 0, -5},
        {"X-Mailer:   ", 0, -5},
        {"X-Mailer: mutt", 0, 0},
        {"From: joe@good.example", 0, 6},
        {"From: a spammer", 0, -7},
        {"the LOTTERY is here", 1, -3},
        {"lottery", 1, -3},
        {"the jackpot", 1, 0},
        {"the JackPot!", 1, -4},
        {"xabc", 1, 0},     // a 3-character text never matches at the line's end
        {"abcx", 1, -9},
        {"CaseFree text", 1, -10},
        {"Subject: win body", 1, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(spam_checkline(c.line, c.inbody), c.verdict) << c.line;
}

TEST_F(SpamTest, MissingFileTurnsFilteringOff) {
    rules("reject body lottery\n");
    EXPECT_EQ(dospam, 1);
    start_log("msg_filter " + dir + "none.txt\n");
    // The rules loaded above must go when the new file cannot be opened; otherwise lottery would
    // still be rejected by the old rule.
    ini_spam(1);
    EXPECT_EQ(dospam, 0);
    EXPECT_EQ(spam_checkline("lottery", 1), 0);
    EXPECT_NE(main_log().find("*** ERROR *** Couldn't open spam filter file " + dir + "none.txt"), std::string::npos);
}

TEST_F(SpamTest, ShowFilters) {
    // The first two rules give no case word and are shown as case sensitive, while body and
    // attachment rules are shown as case insensitive, so the default depends on the kind of rule.
    rules("reject Subject: *win*\naccept subject: *winner*\nreject body lottery\nreject attachment *.exe\n");
    struct {
        const char* arg;
        std::vector<std::string> lines;
    } cases[] = {
        {"2", {"   2: accept subject: *winner* (case sensitive)"}},
        {"3", {"   3: reject body lottery (case insensitive)"}},
        {"4", {"   4: reject attachment *.exe (case insensitive)"}},
        {"9", {"There does not appear to be a rule with that number"}},
        {"win", {"Active Filters", std::string(49, '-'), "   2: accept subject: *winner* (case sensitive)",
                 "   1: reject Subject: *win* (case sensitive)", std::string(49, '-')}},
        {"*tter*", {"Active Filters", std::string(49, '-'), "   3: reject body lottery (case insensitive)",
                    std::string(49, '-')}},
    };
    int c = 3;
    for (const auto& cs : cases) {
        // Output piles up over calls, so without this a line printed for an earlier argument could
        // satisfy a later case.
        tolmar_test::chan_out().clear();
        show_filters(c, cs.arg);
        std::string want;
        for (const auto& l : cs.lines) want += l;
        // The pieces are joined before searching, so the check does not depend on how show_filters
        // splits its output or on the order of the lines.
        std::string got;
        for (const auto& o : tolmar_test::chan_out()) got += o.second;
        for (const auto& l : cs.lines) EXPECT_NE(got.find(l), std::string::npos) << cs.arg << ": " << l;
        // The message about an unknown number must appear for 9 and be absent for the other
        // arguments.
        EXPECT_EQ(got.find("rule with that number") != std::string::npos, std::string(cs.arg) == "9") << cs.arg;
    }
}

TEST_F(SpamTest, MimeAttachmentsAndDecoding) {
    std::string out = dir + "x";
    rules("reject attachment *.exe\nreject_case attachment *.Bat\n", "extract_mime " + out + "/ exe com\n");
    // The boundary stands on a continuation line, so the cases built on this text also need folded
    // headers to be joined before the boundary is looked for.
    const std::string top = "Content-Type: multipart/mixed;\n boundary=\"BB\"\n\n";
    struct {
        std::string msg;
        // The number of the attachment rule that matched, or -1 for none: Setup.EXE matches rule 1
        // whatever its case.
        int bad;
    } cases[] = {
        {top + "--BB\nContent-Type: application/octet-stream; name=\"Setup.EXE\"\n\nxx\n--BB--\n", 1},
        {top + "--BB\nContent-Type: text/plain; name=\"a.txt\"\n\nxx\n--BB--\n", -1},
        {top + "--BB\nContent-Type: text/plain; name=\"run.BAT\"\n\n--BB--\n", -1},  // case rule sees a lowercased pattern
        // nested: the part with the name sits one level down
        {top + "--BB\nContent-Type: multipart/alternative; boundary=\"CC\"\n\n--CC\nContent-Type: x/y;\n"
               " name=\"in.exe\"\n\n--CC--\n--BB--\n", 1},
        // an out-of-order boundary: the outer level goes on
        {top + "--BB\nContent-Type: multipart/alternative; boundary=\"CC\"\n\n--CC\n\n--BB\n"
               "Content-Type: a/b; name=late.exe\n\n--BB--\n", 1},
        // more than ten parts: the eleventh is not examined
        {[&] {
             std::string m = top;
             // Ten harmless parts use up the limit, so the .exe name added after the loop falls in
             // part eleven and the result stays -1.
             for (int i = 0; i < 10; i++) m += "--BB\nContent-Type: text/plain\n\nx\n";
             return m + "--BB\nContent-Type: a/b; name=eleven.exe\n\n--BB--\n";
         }(),
         -1},
        // not multipart, or a boundary of another text: nothing is tracked
        {"Content-Type: text/plain; name=x.exe\n\nbody\n", -1},
        {top + "--XX\nContent-Type: a/b; name=x.exe\n\n", -1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        feed(5, cases[i].msg);
        EXPECT_EQ(chans[5]->mimebadattach, cases[i].bad) << i;
        // Drops the tracker and the verdict, so a match in one case cannot show up in the next on
        // the same channel.
        chan_clear(5, 1);
    }

    // a base64 part named before its encoding header is decoded to a file
    // of the server's own, removed at the end of the transaction
    feed(5, top + "--BB\nContent-Type: application/octet-stream; name=\"a.exe\"\n"
                  "Content-Transfer-Encoding: base64\n\naGVsbG8g\nd29ybGQ=\n--BB--\n");
    std::string file = out + "/tmp05_a.exe";
    // The two encoded lines must come out as one text, with no line break put between them.
    EXPECT_EQ(tolmar_test::read_file(file), "hello world");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The decoded file is readable and writable by its owner alone, and the directory checked
    // below must not be writable by group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u);
    // The path is recorded on the channel, and chan_clear removes the file at the end; the last
    // check of this block confirms that it is gone.
    ASSERT_EQ(chans[5]->mimefiles.size(), 1u);
    chan_clear(5, 1);
    EXPECT_FALSE(tolmar_test::file_exists(file));

    // encoding header before the name, a hostile name, an unlisted extension
    struct {
        std::string part;
        // The name expected inside the extraction directory, empty when no file may be written.
        // Path parts are cut off, leaving evil.com, and a leading dot becomes an underscore.
        std::string file;
    } names[] = {
        {"Content-Transfer-Encoding: base64\nContent-Type: a/b; name=\"b.exe\"\n", ""},
        {"Content-Type: a/b; name=\"../../..\\\\evil.com\"\nContent-Transfer-Encoding: base64\n", "tmp05_evil.com"},
        {"Content-Type: a/b; name=\".hidden.exe\"\nContent-Transfer-Encoding: base64\n", "tmp05__hidden.exe"},
        {"Content-Type: a/b; name=\"c.zip\"\nContent-Transfer-Encoding: base64\n", ""},
    };
    for (const auto& n : names) {
        feed(5, top + "--BB\n" + n.part + "\naGk=\n--BB--\n");
        if (n.file.empty()) {
            EXPECT_TRUE(chans[5]->mimefiles.empty()) << n.part;
        } else {
            ASSERT_EQ(chans[5]->mimefiles.size(), 1u) << n.part;
            EXPECT_EQ(chans[5]->mimefiles[0], out + "/" + n.file);
            EXPECT_EQ(tolmar_test::read_file(out + "/" + n.file), "hi");
        }
        chan_clear(5, 1);
    }
    // a name already taken (a symlink planted there) is never followed
    ASSERT_EQ(symlink((dir + "target").c_str(), file.c_str()), 0);
    // The link occupies the name that a.exe would get. Writing through it would create target, so
    // the file must instead take the next free name, with _1 put before the extension.
    feed(5, top + "--BB\nContent-Type: a/b; name=a.exe\nContent-Transfer-Encoding: base64\n\naGk=\n--BB--\n");
    EXPECT_FALSE(tolmar_test::file_exists(dir + "target"));
    ASSERT_EQ(chans[5]->mimefiles.size(), 1u);
    EXPECT_EQ(chans[5]->mimefiles[0], out + "/tmp05_a_1.exe");
    chan_clear(5, 1);
}

TEST_F(SpamTest, MimeDepthIsBounded) {
    rules("reject attachment *.exe\n");
    // Part i declares boundary L(i+1) inside boundary L(i), so the loop nests 200 levels and the
    // .exe name is placed behind --L199, the innermost part but one.
    std::string m = "Content-Type: multipart/mixed; boundary=\"L0\"\n\n";
    for (int i = 0; i < 200; i++)
        m += "--L" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=\"L" + std::to_string(i + 1) + "\"\n\n";
    m += "--L199\nContent-Type: a/b; name=deep.exe\n\n";
    feed(7, m);
    // levels past the limit are ordinary text, so the deep name is never seen
    EXPECT_EQ(chans[7]->mimebadattach, -1);
    int depth = 0;
    // Follows the open child from level to level; inchild below 0 marks the innermost level still
    // open. The top level counts as 0, so the depth has to stay below MIME_MAXDEPTH.
    for (MimeInfo* p = chans[7]->mimeinfo.get(); p && p->inchild >= 0; p = p->children[p->inchild].get()) depth++;
    EXPECT_LT(depth, MIME_MAXDEPTH);
    chan_clear(7, 1);
}
