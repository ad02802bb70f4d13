// File mails (content types, base64 parts, archived ranges, plain text) and
// the response templates with their "%%name%%" variables.
#include <csignal>
#include <string>

#include "brusk/intake.h"
#include "brusk/mailer.h"
#include "brusk/msgstate.h"
#include "brusk/respond.h"
#include "brusk_fixture.h"
#include "brusk_smtp_fake.h"

using namespace brusk;

namespace {

// Asks for files and response templates as a member would, and checks the mail that reaches a
// FakeSmtp peer or the lines added to the command log. SetUp defines the list juggle, keeps a
// pointer to it and sets the requesting user, and a test then writes its files and calls mime_file
// or respond_file. Mails are compared through only_mail, which first turns line ends back to LF.
// The file types and the template variables are tested directly, without a peer.
class Respond : public BruskDir {
protected:
    FakeSmtp smtp;
    List* list = nullptr;
    void SetUp() override {
        BruskDir::SetUp();
        signal(SIGPIPE, SIG_IGN);
        settings("brusk_smtp_host 127.0.0.1:" + std::to_string(smtp.port()) + "\n");
        define("list juggle\ndomain example.com\n");
        list = list_find_name("juggle");
        // A fatal failure in SetUp keeps the test body from running, so the tests can use list
        // without checking it.
        ASSERT_NE(list, nullptr);
        msg_clear();
        // The user behind %%h_user%%; the template tests mail to other addresses, so the two
        // cannot be confused.
        message.h_user = "bob@y";
        rmsg_free();
        serving_set("");
    }
    void TearDown() override {
        msg_clear();
        BruskDir::TearDown();
    }
    // body - the text of the only mail, CR LF made LF again
    std::string only_mail(std::string* from = nullptr, std::string* rcpt = nullptr) {
        auto mails = smtp.mails();
        // ASSERT_EQ returns without a value and cannot be used in a function that returns a
        // string, hence the separate check for an empty list before mails[0] is read.
        EXPECT_EQ(mails.size(), 1u);
        if (mails.empty()) return "";
        if (from != nullptr) *from = mails[0].from;
        if (rcpt != nullptr) *rcpt = mails[0].rcpt;
        std::string out;
        for (size_t i = 0; i < mails[0].data.size(); i++) {
            // At the last character compare sees just one character and finds no match, so nothing
            // is read past the end. Dots doubled for the transfer stay doubled.
            if (mails[0].data.compare(i, 2, "\r\n") == 0) {
                out.push_back('\n');
                i++;
            } else {
                out.push_back(mails[0].data[i]);
            }
        }
        return out;
    }
};

}  // namespace

TEST(MimeType, ByTheFileName) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"files/x.gif", "image/GIF"},
        {"files/x.zip", "application/x-zip-compressed"},
        {"files/x.exe", "application/octet-stream"},
        {"files/x.jpg", "image/JPEG"},
        {"files/x.jpeg", "image/JPEG"},
        {"files/x.avi", "audio/avi"},
        {"files/x.mpeg", "video/mpeg"},
        {"files/x.html", "text/html"},
        {"archive/3.msg", "message/rfc822"},
        {"files/x.gif.zip", "application/x-zip-compressed"},  // the later row wins
        {"files/x.GIF", "application/octet-stream"},           // letter case counts
        {"files/noending", "application/octet-stream"},
        {"/srv/a.gif/files/plain", "application/octet-stream"},  // the directory does not count
    };
    for (const Case& c : cases) EXPECT_STREQ(mime_type(c.path), c.type) << c.path;
    // Text is decided by the ending of the file name.
    for (const char* t : {"faq.txt", "a.info", "a.inf", "a.asc", "run.bat", "x.cmd"}) EXPECT_TRUE(mime_is_text(t)) << t;
    // A dot in a directory name does not count: the range 1-3 below lists.info has no ending of
    // its own.
    for (const char* t : {"x.gif", "/srv/lists.info/files/1-3", "readme"}) EXPECT_FALSE(mime_is_text(t)) << t;
}

TEST(TemplateVars, PercentExpansion) {
    // The variables are global, so they are cleared before and after the test.
    var_clear();
    var_set("list", "juggle@x");
    // The value itself holds a variable, which shows below that replaced text is not scanned a
    // second time.
    var_set("h_user", "%%list%%@evil");
    var_set("list", "juggle@example.com");  // replaces
    struct Case {
        const char* line;
        const char* out;
    };
    // Names match in any case, and an unknown name vanishes with its marks. A "%%" without a
    // partner stays as it is, and two variables may stand side by side.
    const Case cases[] = {
        {"Welcome to %%list%%!", "Welcome to juggle@example.com!"},
        {"%%LIST%% any case", "juggle@example.com any case"},
        {"from %%h_user%%", "from %%list%%@evil"},  // a value is never expanded again
        {"%%nosuch%%x", "x"},
        {"100%% sure", "100%% sure"},
        {"%%list%%%%list%%", "juggle@example.comjuggle@example.com"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(tpl_replace_vars(c.line), c.out) << c.line;
    std::string longline(990, 'a');
    // 990 characters and the 18 of the address would make 1008; the result is cut at 999.
    EXPECT_EQ(tpl_replace_vars(longline + "%%list%%").size(), 999u);
    var_clear();
}

TEST_F(Respond, TemplateWithHeaderLinesFromTheListDirectory) {
    // Leading lines that start with "-" become headers, without the dash, until the first empty
    // line. After it a dash is ordinary text, as the last line shows. %%list-name%% is the bare
    // name, %%list%% the full address.
    write("juggle/join.tpl", "-Subject: Welcome to %%list-name%%\n-X-Extra: 1\n\nHello %%h_user%%, see %%list%%\n"
                             "-not a header\n");
    // A master copy exists as well, but the one in the list's directory must win.
    write("join.tpl", "master\n");
    EXPECT_EQ(respond_file(list, "new@z", "join.tpl"), 1);
    std::string from, rcpt;
    // The template's own headers come first and From and To are added after them. Since it brings
    // a Subject, the default one is left out.
    EXPECT_EQ(only_mail(&from, &rcpt),
              "Subject: Welcome to juggle\nX-Extra: 1\nFrom: juggle-request@example.com\nTo: new@z\n"
              "X-listMember: new@z []\n\nHello bob@y, see juggle@example.com\n-not a header\n\n");
    EXPECT_EQ(from, "");
    EXPECT_EQ(rcpt, "new@z");
}

TEST_F(Respond, MasterTemplateWithTheDefaultHeaders) {
    // There is no copy in the list's directory and there are no header lines, so this covers both
    // the fallback to the master copy and the default subject.
    write("leave.tpl", "Bye from %%list-request%%\n");
    EXPECT_EQ(respond_file(list, "old@z", "leave.tpl"), 1);
    EXPECT_EQ(only_mail(), "Subject: BRUSK: Response\nFrom: juggle-request@example.com\nTo: old@z\n"
                           "X-listMember: old@z []\n\nBye from juggle-request@example.com\n\n");
    EXPECT_NE(logtext().find("trying master copy"), std::string::npos);
}

TEST_F(Respond, MissingTemplateSendsNothing) {
    // With neither copy present the result is 0, and the peer must get no mail at all.
    EXPECT_EQ(respond_file(list, "old@z", "leave.tpl"), 0);
    EXPECT_TRUE(smtp.mails().empty());
}

TEST_F(Respond, TextFileGoesPlainWithTheEmptySender) {
    // The lone dot comes back as two, because the peer records the text as it was transferred.
    write("juggle/files/faq.txt", "Questions\n.\n");
    // First and last post are both 0, which here goes with a single file rather than a range of
    // the archive.
    EXPECT_EQ(mime_file(list, file_files(list, "faq.txt"), "bob@y", 0, 0), 1);
    std::string from;
    EXPECT_EQ(only_mail(&from), "From: juggle-request@example.com\nSubject: BRUSK: Requested file\nTo: bob@y\n"
                                "X-listMember: bob@y []\n\nQuestions\n..\n\n");
    EXPECT_EQ(from, "");
}

TEST_F(Respond, BinaryFileAsBase64FromTheBounceAddress) {
    std::string gif = "GIF89a";
    // The products run past 255 and are narrowed to a char, which gives bytes across the whole
    // range, control characters included.
    for (int i = 0; i < 100; i++) gif.push_back(static_cast<char>(i * 7));
    write("juggle/files/x.gif", gif);
    EXPECT_EQ(mime_file(list, file_files(list, "x.gif"), "bob@y", 0, 0), 1);
    std::string from;
    std::string m = only_mail(&from);
    // A text file goes out with the empty sender, an encoded file from the list's bounce address.
    EXPECT_EQ(from, "juggle-bounce@example.com");
    EXPECT_NE(m.find("Content-Type: multipart/mixed;\n\tboundary=\"--BRUSK-BOUNDARY-"), std::string::npos);
    EXPECT_NE(m.find("Content-Type: image/GIF; name=\"x.gif\"\nContent-Transfer-Encoding: base64\n\n"),
              std::string::npos);
    // Skips the 10 characters of the search text. The boundary is read from the mail because its
    // ending is not known beforehand.
    size_t b = m.find("boundary=\"") + 10;
    std::string boundary = m.substr(b, m.find('"', b) - b);
    // The closing delimiter has two more dashes on both sides of the boundary, which itself begins
    // with two.
    EXPECT_NE(m.find("\n--" + boundary + "--\n"), std::string::npos);
    // 106 bytes: 144 characters in lines of 60, 60 and 24
    size_t body = m.find("base64\n\n") + 8;
    // The base64 alphabet has no dash, so the first line starting with "--" is the delimiter. The
    // 1 keeps the newline before it as part of the last line.
    std::string lines = m.substr(body, m.find("\n--", body) + 1 - body);
    // 106 bytes are 36 groups of up to 3, so 144 characters, and three newlines bring it to 147.
    ASSERT_EQ(lines.size(), 147u);
    EXPECT_EQ(lines[60], '\n');
    // The second newline: 60 characters, a newline and 60 more put it at index 121.
    EXPECT_EQ(lines[121], '\n');
    EXPECT_EQ(lines.back(), '\n');
}

TEST_F(Respond, ArchivedRangeOnePartPerPostClampedToTheArchive) {
    for (int n = 1; n <= 3; n++)
        write("juggle/archive/" + std::to_string(n) + ".msg", "Subject: post " + std::to_string(n) + "\n\nbody\n");
    // The number of the last archived post, set by hand to match the three files; a range is
    // clamped against it, so 0-9 becomes 1-3.
    list->upto = 3;
    EXPECT_EQ(mime_file(list, file_files(list, "0-9"), "bob@y", 0, 9), 1);
    std::string m = only_mail();
    size_t at = 0;
    for (int n = 1; n <= 3; n++) {
        std::string part = "Content-Type: message/rfc822; name=\"" + std::to_string(n) +
                           ".msg\"\nContent-Transfer-Encoding: 7bit\n\nSubject: post " + std::to_string(n) + "\n";
        size_t p = m.find(part, at);
        ASSERT_NE(p, std::string::npos) << n;
        // The next search starts here, so the parts must also appear in ascending order.
        at = p;
    }
}

TEST_F(Respond, RangeBeyondTheArchiveIsRefused) {
    list->upto = 2;
    // The range starts above the last post, so clamping would leave nothing. The result is 0, and
    // the requester learns the range that does exist.
    EXPECT_EQ(mime_file(list, file_files(list, "5-9"), "bob@y", 5, 9), 0);
    EXPECT_TRUE(smtp.mails().empty());
    ASSERT_FALSE(rmsg_lines().empty());
    EXPECT_EQ(rmsg_lines().back(), "No archived posts in 5-9, the archive holds 1-2");
}

TEST_F(Respond, LongRangeIsCutAtOneHundredPosts) {
    list->upto = 250;
    // Only post 1 has a file. One readable post is enough for the mail to be sent, so the call
    // still returns 1.
    write("juggle/archive/1.msg", "Subject: one\n\nbody\n");
    EXPECT_EQ(mime_file(list, file_files(list, "1-250"), "bob@y", 1, 250), 1);
    // posts 2 to 100 are missing: each names itself once
    int cannot = 0;
    // Adds 1 for a line that begins with the text; rfind from position 0 can match only at the
    // start.
    for (const std::string& l : rmsg_lines()) cannot += l.rfind("Cannot read ", 0) == 0;
    EXPECT_EQ(cannot, 99);
    bool named = false;
    // The posts beyond the limit are reported in one line, not as unreadable files: 100 from 1 on
    // leaves 101-250.
    for (const std::string& l : rmsg_lines()) named = named || l.find("posts 101-250 were not sent") != std::string::npos;
    EXPECT_TRUE(named);
}

TEST_F(Respond, UnreadableSingleFileIsReportedAndNotSent) {
    // Unlike a range with gaps, a single file that cannot be read leaves nothing to send, so the
    // result is 0.
    EXPECT_EQ(mime_file(list, file_files(list, "x.gif"), "bob@y", 0, 0), 0);
    EXPECT_TRUE(smtp.mails().empty());
    ASSERT_EQ(rmsg_lines().size(), 1u);
    // Only the start is compared, up to the blank after the path; the rest of the line is left
    // open.
    EXPECT_EQ(rmsg_lines()[0].rfind("Cannot read " + file_files(list, "x.gif") + " ", 0), 0u);
}
