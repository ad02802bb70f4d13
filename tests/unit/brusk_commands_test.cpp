// List commands by mail: the reading of a body as command lines, each
// command's replies and changes to the member file, and the mails they send.
#include <csignal>
#include <string>

#include "brusk/commands.h"
#include "brusk/intake.h"
#include "brusk/mailer.h"
#include "brusk/msgstate.h"
#include "brusk_fixture.h"
#include "brusk_smtp_fake.h"

using namespace brusk;

namespace {

bool all_digits(const std::string& s, size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789") == std::string::npos;
}

// cookie_after - the 18 characters after marker in text, "" when marker is missing
std::string cookie_after(const std::string& text, const std::string& marker) {
    // substr cuts short at the end of the text, so fewer than 18 characters can come back. The
    // tests pass the result through all_digits with 18 before they use it.
    size_t at = text.find(marker);
    return at == std::string::npos ? "" : text.substr(at + marker.size(), 18);
}

// Each test gets its own fake mail server and member file, but the requests within one test build
// on each other: mails pile up in smtp and the member file keeps its changes. Mail counts in the
// tests are therefore totals since SetUp, while the replies returned by run are those of the last
// body alone.
class Commands : public BruskDir {
protected:
    FakeSmtp smtp;
    List* list = nullptr;

    void SetUp() override {
        BruskDir::SetUp();
        // A write to a connection that the other end has closed would otherwise kill the whole
        // test program. With the signal ignored, the write fails with an error instead.
        signal(SIGPIPE, SIG_IGN);
        // The settings come before lists_dat and name the fake server's port, so that mails sent
        // by commands end up in smtp.
        settings("brusk_smtp_host 127.0.0.1:" + std::to_string(smtp.port()) + "\nhost_domain example.com\n");
        lists_dat("");
        // message and cmdflags are globals that outlive a test, so both are reset here to keep one
        // test's approval or bounce state out of the next.
        msg_clear();
        cmdflags = CmdFlags{};
        serving_set("juggle-request");
        write("join.tpl", "-Subject: welcome to %%list-name%%\n\nhello\n");
        write("leave.tpl", "-Subject: goodbye\n\nbye\n");
    }
    void TearDown() override {
        msg_clear();
        BruskDir::TearDown();
    }
    // lists_dat - the list juggle with the extra lines, and a second list
    void lists_dat(const std::string& extra) {
        // juggle is defined last so that the extra lines, appended to the text, belong to it and
        // not to other or hidden.
        define("list other\ntitle The other one\nlist hidden\ninvisible true\nlist juggle\ndomain example.com\n"
               "title Juggling\n" + extra);
        // The pointer is looked up again after each definition, so anything set by hand on the
        // list, such as upto, has to be set after this call.
        list = list_find_name("juggle");
        ASSERT_NE(list, nullptr);
    }
    // run - the body as it comes from sender to list in mode; the replies
    std::vector<std::string> run(List* l, int mode, const std::string& body, const std::string& sender = "bob@y",
                                 const std::string& subject = "") {
        // The display name in h_from is where the "Bob Smith" of the member file comes from.
        // Fields not set here, such as h_content, keep what the test gave them.
        message.h_user = sender;
        message.h_from = "Bob Smith <" + sender + ">";
        message.h_subject = subject;
        message.isapproved = message.remove_approve = message.donesub = false;  // as the intake does
        FILE* f = tmpfile();
        fwrite(body.data(), 1, body.size(), f);
        // The rewind puts the reader at the start of the body. C also requires a repositioning
        // between writing and reading on one stream.
        rewind(f);
        EXPECT_EQ(process_body(l, f, mode), 1);
        fclose(f);
        return rmsg_lines();
    }
    std::vector<std::string> request(const std::string& body, const std::string& sender = "bob@y") {
        return run(list, M_REQUEST, body, sender);
    }
    void members(const std::string& lines) { write("juggle/users.lst", lines); }
    std::string users() { return read("juggle/users.lst"); }
    // A reply must equal text as a whole, not just contain it. One reply can hold several lines,
    // so the expected text may have line feeds in it.
    static bool has(const std::vector<std::string>& lines, const std::string& text) {
        for (const std::string& l : lines) {
            if (l == text) return true;
        }
        return false;
    }
    // mails_to - the texts of the mails sent to rcpt
    std::vector<std::string> mails_to(const std::string& rcpt) {
        // The comparison respects case and the mails stay in the order the fake server lists them,
        // so tests can index the result: BOB@Y and bob@y are different recipients here.
        std::vector<std::string> out;
        for (const auto& m : smtp.mails()) {
            if (m.rcpt == rcpt) out.push_back(m.data);
        }
        return out;
    }
};

}  // namespace

TEST(CommandLine, WashHtml) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A "<" that is not closed takes the rest of the line with it, so "a < b" leaves "a " with its
    // blank.
    const Case cases[] = {{"<b>subscribe</b>", "subscribe"},
                          {"who<br>", "who"},
                          {"get <a href=x>faq.txt</a>", "get faq.txt"},
                          {"a < b", "a "},
                          {"<p></p>", ""},
                          {"plain", "plain"}};
    for (const Case& c : cases) EXPECT_EQ(wash_html(c.in), c.out) << c.in;
}

TEST(CommandLine, JoinCookieIsEighteenDigitsAndFresh) {
    std::string a = join_cookie(), b = join_cookie();
    EXPECT_TRUE(all_digits(a, 18)) << a;
    EXPECT_NE(a, b);
}

TEST_F(Commands, SubscribeWithoutCookie) {
    auto r = request("subscribe\n");
    EXPECT_EQ(r[0], "--BRUSK-Command--> subscribe");
    EXPECT_TRUE(has(r, "User (bob@y) successfully joined to list (juggle)"));
    // A member line holds the address in u, the name in f, the cookie in p and the flags in t.
    // With no join_cookie, p stays empty and t is 0, so the member is active at once.
    EXPECT_EQ(users(), "u:bob@y\tf:Bob Smith\tp:\tt:0\n");
    auto join = mails_to("bob@y");
    ASSERT_EQ(join.size(), 2u);  // join.tpl, then the log
    EXPECT_NE(join[0].find("Subject: welcome to juggle\r\n"), std::string::npos);
    EXPECT_NE(join[1].find("Subject: BRUSK: Command processing log\r\n"), std::string::npos);
    EXPECT_EQ(list->stats_n[S_JOINED], 1);

    // join is another word for subscribe, and a second attempt by the same address is refused.
    r = request("join\n");
    EXPECT_TRUE(has(r, "Sorry, (bob@y) is already a member of this list (juggle)"));
}

// With join_cookie the new member is stored with flag 2, disabled, and the cookie in p. Activation
// needs both the right address and the right cookie. It takes the flags from 2 to 0 and leaves the
// cookie in the file.
TEST_F(Commands, CookieThenActivateRightAndWrong) {
    lists_dat("join_cookie true\n");
    request("subscribe\n");
    std::string u = users();
    std::string cookie = cookie_after(u, "u:bob@y\tf:Bob Smith\tp:");
    ASSERT_TRUE(all_digits(cookie, 18)) << u;
    EXPECT_EQ(u, "u:bob@y\tf:Bob Smith\tp:" + cookie + "\tt:2\n");
    auto log = mails_to("bob@y");
    ASSERT_EQ(log.size(), 2u);  // join.tpl and the log with the cookie, sent once
    EXPECT_NE(log[1].find("\tactivate bob@y " + cookie + "\r\n"), std::string::npos);

    auto r = request("activate bob@y 123\n");
    EXPECT_TRUE(has(r, "Could not activate user (bob@y) , wrong cookie (123) "));
    EXPECT_NE(users().find("\tt:2\n"), std::string::npos);
    r = request("activate carol@y " + cookie + "\n");
    EXPECT_TRUE(has(r, "Could not activate as user (carol@y) doesn't exist"));
    // The leading "> " stands for a line quoted in a reply, which must still be read as a command.
    r = request("> activate bob@y " + cookie + "\n");
    EXPECT_TRUE(has(r, "Your account (bob@y) is now activated on the list (juggle@example.com) "));
    EXPECT_EQ(users(), "u:bob@y\tf:Bob Smith\tp:" + cookie + "\tt:0\n");
}

TEST_F(Commands, CookieInTheSubjectActivatesOnAnyLine) {
    lists_dat("join_cookie_subject true\n");
    request("subscribe\n");
    auto log = mails_to("bob@y");
    ASSERT_EQ(log.size(), 2u);
    std::string cookie = cookie_after(log[1], "Subject:  brusk_activate bob@y ");
    ASSERT_TRUE(all_digits(cookie, 18)) << log[1];
    EXPECT_NE(log[1].find(cookie + "\r\n"), std::string::npos);
    EXPECT_NE(log[1].find("or simply preserve the subject above"), std::string::npos);
    // The body holds no command, so the activation can come only from the subject. The "Re: " in
    // front of it must not get in the way.
    auto r = run(list, M_REQUEST, "thanks!\n", "bob@y", "Re:  brusk_activate bob@y " + cookie);
    EXPECT_TRUE(has(r, "Your account (bob@y) is now activated on the list (juggle@example.com) "));
    EXPECT_NE(users().find("\tt:0\n"), std::string::npos);
}

// Subscribing someone else takes either a moderator as sender or an approved line with the list's
// password, which matches here without regard to case. Both also skip the cookie step: the flags
// are 0 although join_cookie is on.
TEST_F(Commands, SubscribingAnotherAddress) {
    lists_dat("moderator mod@y\njoin_cookie true\npassword Secret\n");
    auto r = request("subscribe carol@z\n");
    // rfind with position 0 finds the text only at the very start, so this checks how the last
    // reply begins and lets it go on after that.
    EXPECT_EQ(r.back().rfind("Sorry, only the moderator can subscribe other users (bob@y)\n", 0), 0u);
    EXPECT_EQ(users(), "");

    r = request("subscribe carol@z Carol Jones\n", "mod@y");
    EXPECT_TRUE(has(r, "User (carol@z) successfully joined to list (juggle)"));
    EXPECT_NE(users().find("u:carol@z\tf:Carol Jones\tp:"), std::string::npos);
    EXPECT_NE(users().find("\tt:0\n"), std::string::npos);  // approved: not disabled

    r = request("approved secret\nsubscribe dave@z\n", "anyone@w");
    EXPECT_TRUE(has(r, "User (dave@z) successfully joined to list (juggle)"));
    // The name field is empty because the command gave no name, and the sender's own name must not
    // be stored for another address.
    EXPECT_NE(users().find("u:dave@z\tf:\tp:"), std::string::npos);
    EXPECT_TRUE(message.isapproved);

    r = request("approved wrong\nsubscribe eve@z\n", "anyone@w");
    EXPECT_TRUE(has(r, "Incorrect password sorry"));
    // The rejection is the last reply, so the subscribe line after a wrong password is not carried
    // out.
    EXPECT_EQ(r.back(), "Invalid password sorry, command rejected");
    EXPECT_EQ(users().find("eve@z"), std::string::npos);
}

TEST_F(Commands, AddressesThatCannotBeSentToAreNotSubscribed) {
    lists_dat("moderator mod@y\n");
    // The sender is a moderator, so the refusal comes from the address and not from a missing
    // right. The escape \x7f is a control character and ends before the @, which is no hexadecimal
    // digit.
    auto r = request("subscribe bad\x7f@z\n", "mod@y");
    EXPECT_TRUE(has(r, "Sorry, (bad\x7f@z) is not an address that can be subscribed"));
    EXPECT_EQ(users(), "");
}

// The first member fills a list limited to 1, so the next address is turned away.
// no_welcome_message holds back join.tpl but not the log.
TEST_F(Commands, FullListAndNoWelcome) {
    lists_dat("max_users 1\nno_welcome_message true\n");
    request("subscribe\n");
    EXPECT_EQ(mails_to("bob@y").size(), 1u);  // the log only
    auto r = request("subscribe\n", "carol@z");
    EXPECT_TRUE(has(r, "Sorry, the list is full.  It is limited to 1 users"));
}

// The address is matched without regard to case, so BOB@Y removes bob@y, while the goodbye mail
// goes to the address as it was typed. Of the three requests only this one counts in stats_n.
TEST_F(Commands, Unsubscribe) {
    members("u:bob@y\tf:\tp:\tt:0\nu:carol@z\tf:\tp:\tt:0\n");
    auto r = request("unsubscribe carol@z\n");
    EXPECT_TRUE(has(r, "Sorry, you cannot unsubscribe another user, please contact the moderator"));
    r = request("leave BOB@Y\n");
    EXPECT_TRUE(has(r, "User (BOB@Y) unsubscribed from list (juggle)"));
    EXPECT_EQ(users(), "u:carol@z\tf:\tp:\tt:0\n");
    EXPECT_EQ(mails_to("BOB@Y").size(), 1u);  // leave.tpl
    r = request("signoff\n", "nobody@q");
    EXPECT_TRUE(has(r, "User (nobody@q) not found in list (juggle)"));
    EXPECT_EQ(list->stats_n[S_LEFT], 1);
}

// Under access_leave moderator, members cannot even remove themselves, and a moderator has to name
// the user. Under anyone, a stranger may remove bob@y by naming him.
TEST_F(Commands, UnsubscribeByTheLeaveRule) {
    members("u:bob@y\tf:\tp:\tt:0\nu:carol@z\tf:\tp:\tt:0\n");
    lists_dat("access_leave moderator\nmoderator mod@y\n");
    auto r = request("unsubscribe\n");
    EXPECT_TRUE(has(r, "Only moderators can unsubscribe users from this list, and you must specify the user to "
                       "unsubscribe"));
    r = request("unsubscribe carol@z\n");
    EXPECT_TRUE(has(r, "Sorry, you cannot unsubscribe another user, please contact the moderator"));
    r = request("unsubscribe carol@z\n", "mod@y");
    EXPECT_TRUE(has(r, "User (carol@z) unsubscribed from list (juggle)"));
    lists_dat("access_leave anyone\n");
    r = request("unsub bob@y\n", "stranger@q");
    EXPECT_TRUE(has(r, "User (bob@y) unsubscribed from list (juggle)"));
}

TEST_F(Commands, ReadingStopsAtABlankLineAfterACommand) {
    // Blank lines before the first command are passed over. The one after help ends the reading,
    // so the signature is not taken for commands and reply_bounce stays false.
    auto r = request("\n  \nhelp\n\n-- \nBob\n");
    EXPECT_EQ(r, (std::vector<std::string>{"--BRUSK-Command--> help", "",
                                           "--BRUSK-Command--> (Blank Line, End of commands)", ""}));
    EXPECT_FALSE(cmdflags.reply_bounce);

    // The test has written no faq.txt, and after this get the blank line does not end the reading:
    // Bob is looked up as a command. An unknown word stops the processing and sets reply_bounce.
    r = request("get faq.txt\n\nBob Smith\n");
    EXPECT_EQ(r.back().rfind("Unknown list command (Bob), stopping processing\nValid commands:\n\tjoin\t\t\tJoin the "
                             "list\n",
                             0),
              0u);
    EXPECT_TRUE(cmdflags.reply_bounce);

    // end stops the reading, so who is not even echoed.
    r = request("lists\nend\nwho\n");
    EXPECT_FALSE(has(r, "--BRUSK-Command--> who"));
}

TEST_F(Commands, CommandsOfAnAlternativeMailComeFromItsFirstPart) {
    // run leaves h_content alone, so the boundary set here is still there when the body is read.
    // If the HTML part were read too, its unknown word would set reply_bounce.
    message.h_content = "multipart/alternative; boundary=\"b\"";
    auto r = request("This is a multi-part message\n--b\nContent-Type: text/plain\n\nlists\n\n--b\n"
                     "Content-Type: text/html\n\n<p>frobnicate</p>\n");
    EXPECT_EQ(r[0], "--BRUSK-Command--> lists");
    EXPECT_FALSE(cmdflags.reply_bounce);
}

TEST_F(Commands, InvalidFileNamesAreRefused) {
    // The names cover a leading dot, an absolute path, a leading backslash (the literal is one
    // backslash and an x) and a climb out through "..". Each is refused before any file is sent.
    for (const char* name : {"..secret", "/etc/passwd", "\\x", "sub/../../x", ".hidden"}) {
        auto r = request(std::string("get ") + name + "\n");
        EXPECT_EQ(r.back(), std::string("Invalid file name (") + name + ") ") << name;
    }
    EXPECT_TRUE(smtp.mails().size() == 5u);  // the logs only
}

TEST_F(Commands, GetAFileAndARange) {
    write("juggle/files/faq.txt", "answers\n");
    auto r = request("get faq.txt\n");
    EXPECT_TRUE(has(r, "Sending file (faq.txt) from list (juggle) \n"));
    auto got = mails_to("bob@y");
    // The mails alternate between the file and the log of its request. The first request gives
    // got[0] and got[1], the range gives got[2] and got[3], and both archived messages travel in
    // the one mail got[2].
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("Subject: BRUSK: Requested file\r\n"), std::string::npos);
    EXPECT_NE(got[0].find("\r\n\r\nanswers\r\n"), std::string::npos);

    lists_dat("archive true\n");
    // The archive files are written directly, so the highest message number has to be set by hand
    // for the range 1-2 to be valid.
    list->upto = 2;
    write("juggle/archive/1.msg", "From: a@b\nSubject: first\n\none\n");
    write("juggle/archive/2.msg", "From: c@d\nSubject: second\n\ntwo\n");
    request("send 1-2\n");
    got = mails_to("bob@y");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(got[2].find("name=\"1.msg\""), std::string::npos);
    EXPECT_NE(got[2].find("name=\"2.msg\""), std::string::npos);
}

TEST_F(Commands, IndexListsTheArchiveAndTheFiles) {
    lists_dat("archive true\n");
    // upto says 2 but only 1.msg is written. The heading still gives the range 1-2, and the entry
    // for the absent message is simply left out.
    list->upto = 2;
    write("juggle/archive/1.msg", "From: a@b\nSubject: first\n\none\n");
    write("juggle/files/faq.txt", "12345");
    auto r = request("index\n");
    EXPECT_EQ(r[1], "Archive of historical items from 1-2 available\nTo retrieve from archived messages send a "
                    "message like:\n\tget 1-2\n");
    EXPECT_EQ(r[2], "1 first, a@b");
    EXPECT_EQ(r[3], "");
    EXPECT_EQ(r[4], "Files available from (juggle-request@example.com)\n");
    EXPECT_EQ(r[5], "   faq.txt   5 bytes");
    EXPECT_EQ(r[6], "Total 1 files, 5 bytes");
    EXPECT_EQ(r.back(), "    get faq.txt");
}

TEST_F(Commands, WhoListsAndStatus) {
    // Flag 1 shows as Digest and flag 2 as Disabled.
    members("u:carol@z\tf:Carol\tp:\tt:1\nu:bob@y\tf:Bob\tp:\tt:2\n");
    auto r = request("who\n");
    EXPECT_EQ(r[1], "Members of the list (juggle@example.com)\n");
    EXPECT_EQ(r[2], "  bob@y\tBob\tDisabled ");  // the member file is read in reverse
    EXPECT_EQ(r[3], "  carol@z\tCarol\tDigest ");
    EXPECT_EQ(r[4], "Total of 2 users");

    r = request("lists\n");
    EXPECT_EQ(r[1], "Lists available on this BRUSK server\n");
    EXPECT_EQ(r[2], "   juggle\tJuggling\n");
    EXPECT_EQ(r[3], "   other\tThe other one\n");
    // The invisible list is left out of the lines but counted in the total: three are defined, two
    // shown.
    EXPECT_EQ(r[4], "Total of 2 lists shown, 1 are invisible");

    // One call adds 1 to the number and 1234 to the bytes of that row, and the other rows stay at
    // zero.
    stats_add(list, S_LIST, 1234);
    r = request("status\n");
    EXPECT_EQ(r[1], "Status of list juggle, 2 members");
    EXPECT_EQ(r[2], "   Number,  Bytes,  Description");
    EXPECT_EQ(r[3], "       1      1234 Recieved for list");
    EXPECT_EQ(r[4], "       0         0 Sent to list memebers");
    EXPECT_EQ(r.size(), 10u);
}

// Digest is flag 1 and holiday is flag 4, and each command changes its own bit alone: 0 becomes 1,
// then 1 + 4 = 5, and turning both off brings back 0.
TEST_F(Commands, DigestAndHolidayOfTheSender) {
    members("u:bob@y\tf:\tp:\tt:0\n");
    auto r = request("digest\n");
    EXPECT_TRUE(has(r, "You will now recieve the digest version of this list juggle-request@example.com"));
    EXPECT_EQ(users(), "u:bob@y\tf:\tp:\tt:1\n");
    request("holiday\n");
    EXPECT_EQ(users(), "u:bob@y\tf:\tp:\tt:5\n");
    r = request("digest off\nholiday no\n");
    EXPECT_TRUE(has(r, "You will now recieve the non digest version of this list juggle-request@example.com"));
    EXPECT_TRUE(has(r, "Holiday unset for list (juggle-request@example.com)\nI hope you enjoyed your vacation!"));
    EXPECT_EQ(users(), "u:bob@y\tf:\tp:\tt:0\n");
    r = request("digest\n", "stranger@q");
    EXPECT_TRUE(has(r, "User (stranger@q) not found in list (juggle)"));
}

// With no list given to run, each command has to name its list as an argument. One that does not
// gets an error reply.
TEST_F(Commands, TheGeneralAddressNamesItsList) {
    auto r = run(nullptr, M_MAISER, "subscribe juggle\nwho nosuch\n");
    EXPECT_TRUE(has(r, "User (bob@y) successfully joined to list (juggle)"));
    EXPECT_TRUE(has(r, "Could not find any list called (nosuch)"));
    r = run(nullptr, M_MAISER, "digest\n");
    EXPECT_TRUE(has(r, "No list name specified"));
    for (const char* cmd : {"holiday", "activate bob@y 1", "test_digest", "test_removed", "who"}) {
        r = run(nullptr, M_MAISER, std::string(cmd) + "\n");
        EXPECT_EQ(r.back(), "No list name specified") << cmd;
    }
    // status without a list name answers with nothing beyond the echo of the command.
    r = run(nullptr, M_MAISER, "status\n");
    EXPECT_EQ(r.size(), 1u);
    auto logs = mails_to("bob@y");
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(logs.back().find("From: listserv@example.com\r\n"), std::string::npos);
}

// In M_LIST mode the body is a post, so a command word further down must not act: the subscribe
// after the approved line does nothing. Leading blank lines do not count as the first line, as the
// second run shows.
TEST_F(Commands, APostIsLookedAtOnItsFirstLineOnly) {
    lists_dat("password Secret\n");
    auto r = run(list, M_LIST, "approved secret\nsubscribe\n");
    EXPECT_TRUE(message.isapproved);
    EXPECT_TRUE(message.remove_approve);
    EXPECT_FALSE(message.donesub);
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(smtp.mails().empty());

    msg_clear();
    r = run(list, M_LIST, "\nsubscribe\nmore text\n");
    EXPECT_TRUE(message.donesub);
    EXPECT_NE(users().find("u:bob@y"), std::string::npos);
    EXPECT_EQ(mails_to("bob@y").size(), 1u);  // join.tpl: the log goes only when joining failed

    msg_clear();
    r = run(list, M_LIST, "approved nothing\nhello\n");
    EXPECT_FALSE(message.isapproved);
    // remove_approve is set for a wrong password as well, while isapproved stays false.
    EXPECT_TRUE(message.remove_approve);
}

// The list from SetUp has no password line, and the command gives none either. Two missing
// passwords must not count as a match.
TEST_F(Commands, AnApprovedLineWithoutAListPasswordApprovesNothing) {
    auto r = request("approved\n");
    EXPECT_FALSE(message.isapproved);
    EXPECT_EQ(r.back(), "Invalid password sorry, command rejected");
}

TEST_F(Commands, NoProcessedMessageExceptForWho) {
    lists_dat("no_processed_message true\n");
    request("lists\n");
    EXPECT_TRUE(smtp.mails().empty());
    request("who\n");
    EXPECT_EQ(smtp.mails().size(), 1u);
}

TEST_F(Commands, SubscriptionRequestGoesToTheModerator) {
    lists_dat("moderator mod@y, mod2@y\npassword Secret\n");
    // The flag is set beforehand to show that forward_subscribe clears it.
    cmdflags.reply_bounce = true;
    EXPECT_EQ(forward_subscribe(list, "bob@y"), 1);
    EXPECT_FALSE(cmdflags.reply_bounce);
    auto fwd = mails_to("mod@y");
    ASSERT_EQ(fwd.size(), 1u);
    // The top half of the mail is itself a list of commands with the password filled in, so the
    // moderator can send it back as it is. Its end line stops the reading before the cut line.
    EXPECT_EQ(fwd[0].rfind("From: juggle-bounce@example.com\r\nSubject: BRUSK: Subscribe request for juggle\r\n"
                           "To: mod@y, mod2@y\r\nX-listMember: mod@y [juggle-request]\r\n\r\napproved Secret\r\n"
                           "subscribe bob@y\r\nend\r\n\r\n-----cut here-----\r\n",
                           0),
              0u);
    EXPECT_NE(fwd[0].find("to: juggle-request@example.com\r\n"), std::string::npos);
}

TEST(DirScan, MatchesInReverseReadingOrder) {
    char tmpl[] = "/tmp/brusk_scan.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    for (const char* n : {"a.txt", "b.gif", "noext"}) std::ofstream(dir + "/" + n) << "x";
    // The pattern asks for a dot, so noext is not matched and two of the three files come back.
    auto all = dir_scan(dir + "/*.*");
    EXPECT_EQ(all.size(), 2u);
    // The search starts after the directory part, because the scratch directory's own name has a
    // dot in it and would satisfy the check for each path.
    for (const auto& p : all) EXPECT_NE(p.find('.', dir.size()), std::string::npos) << p;
    EXPECT_TRUE(dir_scan(dir + "/nosuch/*.*").empty());
    std::string from, subject;
    std::ofstream(dir + "/m") << "Subject: one\r\nFrom: x@y\r\nSubject: two\r\n\r\nSubject: body\r\n";
    // The last Subject before the blank line wins, and the Subject in the body is not looked at.
    EXPECT_EQ(get_fromsubj(dir + "/m", from, subject), 1);
    EXPECT_EQ(from, "x@y");
    EXPECT_EQ(subject, "two");
    // from and subject still hold the values of the call before, so this also checks that a failed
    // read empties them.
    EXPECT_EQ(get_fromsubj(dir + "/none", from, subject), 0);
    EXPECT_EQ(from + subject, "");
    std::filesystem::remove_all(dir);
}

// The same requests are made by a stranger and by the member bob@y, so a refusal can be put down
// to the access rule. noone shuts the join to everybody, and the reply gives the reason.
TEST_F(Commands, AccessRulesOfWhoGetAndJoin) {
    members("u:bob@y\tf:\tp:\tt:0\n");
    write("juggle/files/faq.txt", "answers\n");
    lists_dat("access_who member\naccess_get member\naccess_join noone\n");
    auto r = request("who\n", "stranger@q");
    EXPECT_EQ(r[1], "Sorry, that information is not available to you (stranger@q)");
    EXPECT_EQ(r[2], "Reason: stranger@q is not a member of the list");
    r = request("get faq.txt\n", "stranger@q");
    EXPECT_TRUE(has(r, "Sorry, access denied to that file for user (stranger@q)"));
    r = request("subscribe\n", "stranger@q");
    EXPECT_TRUE(has(r, "Sorry, you may not join this list"));
    EXPECT_TRUE(has(r, "Reason: this action is not allowed on this group by anyone"));
    auto got = mails_to("stranger@q");
    EXPECT_EQ(got.size(), 3u);  // the three logs, no file
    r = request("who\n");
    EXPECT_EQ(r[1], "Members of the list (juggle@example.com)\n");
}

// The join takes two mails: the first leaves the member file empty and is forwarded, and the
// second joins the address. The list has no password, so it is the moderator's own address that
// lets the second one through.
TEST_F(Commands, JoinsThatGoToTheModerator) {
    lists_dat("access_join moderator\nmoderator mod@y\n");
    auto r = request("subscribe\n");
    EXPECT_TRUE(has(r, "Your subscription request has been forwarded to the moderator of this list"));
    EXPECT_EQ(users(), "");
    auto fwd = mails_to("mod@y");
    ASSERT_EQ(fwd.size(), 1u);
    EXPECT_NE(fwd[0].find("\r\nsubscribe bob@y\r\nend\r\n"), std::string::npos);
    // the moderator sends the top half back
    r = request("subscribe bob@y\nend\n", "mod@y");
    EXPECT_TRUE(has(r, "User (bob@y) successfully joined to list (juggle)"));
}

TEST_F(Commands, TestDigestOnlyForAModerator) {
    // dig@y has the digest flag, so it is the address a test digest would reach. A request from
    // bob@y must leave it without mail.
    members("u:dig@y\tf:\tp:\tt:1\n");
    lists_dat("moderator mod@y\n");
    write("juggle/digest.in", "\n--BruskMimeBoundary\n\nSubject: a post\n\nbody\n");
    request("test_digest\n");
    EXPECT_TRUE(mails_to("dig@y").empty());
    request("test_digest\n", "mod@y");
    auto d = mails_to("dig@y");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_NE(d[0].find("Content-Type: multipart/digest;\r\n"), std::string::npos);
}
