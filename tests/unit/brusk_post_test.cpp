// Posting: the rewrite of a post's headers, the digest collection and the
// daily work at a change of the local day.
#include <sys/stat.h>

#include <csignal>
#include <ctime>

#include "brusk/msgstate.h"
#include "brusk/post.h"
#include "brusk_fixture.h"
#include "brusk_smtp_fake.h"
#include "common/libhooks.h"

using namespace brusk;

namespace {

// Runs posts through the header rewrite, the sending, the digest collection and the daily work,
// and reads the results back as files, log lines or mails. A test first defines the list juggle in
// the fixture's directory, then looks it up by name and passes it to the function under test. The
// message state, the faked clock and the day remembered by daily_work outlive a test, so TearDown
// puts them back.
class BruskPost : public BruskDir {
protected:
    void TearDown() override {
        lib_clock_fake(false);
        // Forgets the day daily_work noted; otherwise the first turn in a later test could look
        // like a change of day.
        daily_reset();
        message = MsgState{};
        BruskDir::TearDown();
    }
    // Looked up anew at each call, since a test may define the list again between two rewrites and
    // a kept pointer could belong to the earlier definition.
    List* juggle() { return list_find_name("juggle"); }
    // rewritten - the post as the members get it
    std::string rewritten(const std::string& text) {
        write("in.txt", text);
        FILE* in = std::fopen((top + "/in.txt").c_str(), "r");
        FILE* out = std::fopen((top + "/out.txt").c_str(), "w");
        post_rewrite(juggle(), in, out);
        std::fclose(in);
        // Must come before the read, because buffered output may reach the file only when the
        // stream is closed.
        std::fclose(out);
        return read("out.txt");
    }
};

// lists_extra is appended to the list's definition, post is the incoming text, and sent is the
// exact text expected after the rewrite.
struct RewriteCase {
    std::string lists_extra;
    std::string post;
    std::string sent;
};

TEST_F(BruskPost, RewritesThePostsHeadersOnce) {
    const std::string tail = "X-Mailing-List: juggle@example.org\n";
    const std::string long_body(300, 'b');
    // Without reply_to_user, or with false, the author's Reply-To gets the prefix X- and the
    // list's address takes its place; with true it stays; an address in brackets replaces it.
    // Received and Return-Path are renamed in the headers but not in the body, and the approval
    // line with its password is dropped. The subject prefix is added unless the subject already
    // contains it somewhere. A long body line and a zero byte must pass unchanged.
    const RewriteCase cases[] = {
        {"", "Reply-To: ann@example.org\nSubject: hi\n\nbody\n",
         "X-Reply-To: ann@example.org\nSubject: hi\nX-Mailing-List: juggle@example.org\n"
         "Reply-To: juggle@example.org\n\nbody\n"},
        {"reply_to_user false\n", "reply-to: ann@example.org\n\nbody\n",
         "X-reply-to: ann@example.org\nX-Mailing-List: juggle@example.org\nReply-To: juggle@example.org\n\nbody\n"},
        {"reply_to_user TRUE\n", "Reply-To: ann@example.org\n\nbody\n",
         "X-Reply-To: ann@example.org\nX-Mailing-List: juggle@example.org\n\nbody\n"},
        {"reply_to_user true\n", "Reply-To: ann@example.org\n\nbody\n",
         "Reply-To: ann@example.org\nX-Mailing-List: juggle@example.org\n\nbody\n"},
        {"reply_to_user Owner <own@example.org>\n", "Reply-To: ann@example.org\n\nbody\n",
         "X-Reply-To: ann@example.org\nX-Mailing-List: juggle@example.org\nReply-To: <own@example.org>\n\nbody\n"},
        {"reply_to_user true\n",
         "Received: from a\n\tby b\nReturn-Path: <ann@example.org>\nX-BRUSK-Approved: secret\nFrom: ann\n\n"
         "Received: in the body\n",
         "X-Received: from a\n\tby b\nX-Return-Path: <ann@example.org>\nFrom: ann\n"
         "X-Mailing-List: juggle@example.org\n\nReceived: in the body\n"},
        {"reply_to_user true\nsubject_prefix [jug]\n", "Subject: hello\n\n", "Subject: [jug] hello\n" + tail + "\n"},
        {"reply_to_user true\nsubject_prefix [jug]\n", "Subject: [jug] hello\n\n",
         "Subject: [jug] hello\n" + tail + "\n"},
        {"reply_to_user true\nsubject_prefix [jug]\n", "Subject: Re: old [jug] thread\n\n",
         "Subject: Re: old [jug] thread\n" + tail + "\n"},
        {"reply_to_user true\nsubject_prefix [jug]\n", "Subject:x\n\n", "Subject: [jug] x\n" + tail + "\n"},
        {"reply_to_user true\nsubject_prefix [jug]\n", "Subject:\n\n", "Subject: [jug] \n" + tail + "\n"},
        {"reply_to_user true\n", "Subject: s\n\n" + long_body + "\n", "Subject: s\n" + tail + "\n" + long_body + "\n"},
        {"reply_to_user true\n", std::string("S: s\n\na\0b\n", 10),
         "S: s\n" + tail + "\n" + std::string("a\0b\n", 4)},
    };
    for (const RewriteCase& c : cases) {
        // Defines the list afresh for each case, so that options of the previous case do not carry
        // over.
        define("list juggle\ndomain example.org\n" + c.lists_extra);
        EXPECT_EQ(rewritten(c.post), c.sent) << c.lists_extra << c.post;
    }
}

TEST_F(BruskPost, AnApprovedLineLeavesWithTheEmptyLinesBeforeIt) {
    define("list juggle\ndomain example.org\nreply_to_user true\n");
    // Requests the removal. The line may be indented. One empty line must remain to separate
    // headers and body, and the empty line further down in the post is kept.
    message.remove_approve = true;
    EXPECT_EQ(rewritten("From: mod\n\n\n  APPROVED secret\nthe post\n\nsecond paragraph\n"),
              "From: mod\nX-Mailing-List: juggle@example.org\n\nthe post\n\nsecond paragraph\n");
}

// The copy of a post on its way out and the log are the list server's
// alone, whatever the umask, also when an earlier run left them readable.
TEST_F(BruskPost, PostCopyAndLogAreTheServersAlone) {
    signal(SIGPIPE, SIG_IGN);
    FakeSmtp smtp;
    settings("brusk_smtp_host 127.0.0.1:" + std::to_string(smtp.port()) + "\n");
    define("list juggle\ndomain example.org\npassword Jug-Secret-4\n");
    write("juggle/users.lst", "u:ann@example.org\tf:\tp:\tt:0\n");
    // Under this mask a file created with mode 0666 would be 0644, so a result of 0600 must come
    // from the server's own code.
    mode_t old = umask(022);
    // The first pass creates both files. The second finds them with mode 0644, where a creation
    // mode has no effect, so the mode of the existing file has to be changed.
    for (bool left_readable : {false, true}) {
        if (left_readable) {
            for (const char* name : {"cur.tmp", "brusk.log"}) chmod((top + "/" + name).c_str(), 0644);
        }
        write("in.txt", "From: mod@example.org\nX-BRUSK-Approved: Jug-Secret-4\nSubject: s\n\nthe post\n");
        FILE* in = std::fopen((top + "/in.txt").c_str(), "r");
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(list_send(juggle(), in), 1);
        std::fclose(in);
        // Writes to the log after the chmod, so that the log's mode is checked after the server
        // has used it again.
        emsg("a line for the log");
        for (const char* name : {"cur.tmp", "brusk.log"}) {
            struct stat st;
            ASSERT_EQ(stat((top + "/" + name).c_str(), &st), 0) << name;
            // Masks out the file type, leaving the permission bits.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name << (left_readable ? " left readable" : "");
        }
    }
    // The mask belongs to the whole process, so later tests would inherit it.
    umask(old);
    // One member and two passes make two mails.
    EXPECT_EQ(smtp.mails().size(), 2u);
}

TEST_F(BruskPost, DigestPartsKeepTheirMainHeadersAndShortLines) {
    define("list juggle\ndomain example.org\n");
    // A continuation line shares the fate of its header: the one after X-Other is dropped, the one
    // after Subject is kept. The lower-case message-id shows that header names match in any case.
    write("post.txt",
          "From: ann@example.org\nX-Other: dropped\n\tcontinued\nSubject: a long\n subject\nmessage-id: <1@x>\n"
          "Received: x\n\n" +
              std::string(300, 'c') + "\n\nend\n");
    FILE* f = std::fopen((top + "/post.txt").c_str(), "r");
    digest_add(juggle(), f);
    // The test does not rewind between the calls, so digest_add must go back to the start of the
    // file itself; otherwise the second part would lack its text.
    digest_add(juggle(), f);
    std::fclose(f);
    std::string part = "\n--BruskMimeBoundary\n\nFrom: ann@example.org\nSubject: a long\n subject\n"
                       "message-id: <1@x>\n\n" +
                       std::string(200, 'c') + "\n\nend\n";
    EXPECT_EQ(read("juggle/digest.in"), part + part);
}

// local_noon - the time of noon, local time, of a day of December 2026 (32: 1 January 2027)
time_t local_noon(int day) {
    struct tm tm = {};
    // Years count from 1900 and months from 0, so 126 and 11 mean December 2026.
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    // Lets mktime work out whether daylight saving time applies, so the hour stays noon in any
    // time zone.
    tm.tm_isdst = -1;
    // mktime carries surplus days into the next month, so 33 gives 2 January 2027.
    return mktime(&tm);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character further on, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

TEST_F(BruskPost, DailyWorkRunsAtTheFirstTurnOfEachNewDay) {
    define("list juggle\ndomain example.org\n");
    write("juggle/digest.in", "\n--BruskMimeBoundary\n\nSubject: x\n\nbody\n");
    // A log line of the digest work; counting it shows how many times the daily work has run.
    const char* run = "Thinking about sending digests";
    lib_clock_fake(true, local_noon(30));
    daily_work();
    EXPECT_EQ(count(logtext(), run), 0u) << "the first turn only notes the day";
    // 13:00 on the same day: time has passed, but the date has not changed.
    lib_clock_fake(true, local_noon(30) + 3600);
    daily_work();
    EXPECT_EQ(count(logtext(), run), 0u);
    // Only 12 hours after the previous turn, so the change of date is what counts, not a full day
    // gone by.
    lib_clock_fake(true, local_noon(31) - 11 * 3600);  // 01:00 on the next day
    daily_work();
    EXPECT_EQ(count(logtext(), run), 1u);
    EXPECT_NE(logtext().find("No digest users found"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(top + "/juggle/digest.in")) << "kept for digest members to come";
    // A second turn at the same time must not repeat the work.
    daily_work();
    EXPECT_EQ(count(logtext(), run), 1u);
    // Both the day of the month and the day of the year become smaller here, so the check must ask
    // for a different day, not a later one.
    lib_clock_fake(true, local_noon(32));  // the new year
    daily_work();
    EXPECT_EQ(count(logtext(), run), 2u);
    lib_clock_fake(true, local_noon(33));
    daily_work();
    EXPECT_EQ(count(logtext(), run), 3u);
}

}  // namespace
