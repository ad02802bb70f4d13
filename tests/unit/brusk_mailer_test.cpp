// The list server's mail client: the dialogue with a small SMTP peer, the
// per-recipient header line, dot-stuffing, footers, refused recipients, the
// command processing log mail, and the base64 encoder.
#include <csignal>
#include <cstdio>
#include <string>

#include "brusk/footer.h"
#include "brusk/mailer.h"
#include "brusk/msgstate.h"
#include "brusk_fixture.h"
#include "brusk_smtp_fake.h"

using namespace brusk;

namespace {

// Checks the small helpers with tables of inputs and outputs, and the mail client as a whole
// against a FakeSmtp peer. The Mailer fixture puts the peer's port into the settings and clears
// the state that outlives a test. A test then writes a mail to a temporary file, hands it with a
// member list to the client, and compares what the peer recorded, by session or by mail, with the
// expected text. Refused members are read back through dudusers and log lines through logtext.
std::string encode(const std::string& in) {
    FILE* i = tmpfile();
    FILE* o = tmpfile();
    fwrite(in.data(), 1, in.size(), i);
    // The stream was just written, so it must be repositioned before it is read; this also makes
    // the encoder start at the first byte.
    rewind(i);
    EXPECT_EQ(base64_encode(i, o), 1);
    rewind(o);
    std::string out;
    // An int, so that a byte 0xff stays distinct from EOF.
    int c;
    while ((c = fgetc(o)) != EOF) out.push_back(static_cast<char>(c));
    fclose(i);
    fclose(o);
    return out;
}

// The file comes back open and positioned at its start; the caller closes it, which also removes
// it.
FILE* text_file(const std::string& text) {
    FILE* f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    return f;
}

// Fills in the address alone; the other fields of a User stay empty or zero.
Users members(std::initializer_list<const char*> names) {
    Users u;
    for (const char* n : names) u.push_back(User{n, "", "", 0, 0, 0});
    return u;
}

class Mailer : public BruskDir {
protected:
    FakeSmtp smtp;
    void SetUp() override {
        BruskDir::SetUp();
        // Some tests have the peer drop the connection. Writing to such a socket raises SIGPIPE,
        // which by default would end the whole test program instead of giving a write error.
        signal(SIGPIPE, SIG_IGN);
        settings("brusk_smtp_host 127.0.0.1:" + std::to_string(smtp.port()) + "\n");
        // This name appears in the brackets of the X-listMember line that the tests expect in the
        // mails.
        serving_set("juggle-request");
        tpl_var_free();
        cache_init();
        // The removal list outlives a single test, so addresses refused in an earlier one would
        // otherwise show up here.
        dudusers().clear();
    }
    // The same address as in the settings, for email_message, which takes the host as an argument;
    // email_file takes none and depends on the setting.
    std::string host() { return "127.0.0.1:" + std::to_string(smtp.port()); }
};

}  // namespace

TEST(Base64, LinesOfSixtyAndPadding) {
    struct Case {
        std::string in, out;
    };
    // The lengths cover the three remainders of a division by 3: "f" needs two padding signs, "fo"
    // one, "foo" none. Empty input gives no line at all. The last case holds a zero byte, so its
    // length is given explicitly.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg==\n"},
        {"fo", "Zm8=\n"},
        {"foo", "Zm9v\n"},
        {"abcd", "YWJjZA==\n"},
        {"foobar", "Zm9vYmFy\n"},
        {std::string("\xff\x00\x80", 3), "/wCA\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.in;

    // 45 bytes are 15 groups of 3, which make 60 characters: exactly one full line and its
    // newline, 61 in all.
    std::string b45(45, 'x');
    std::string e45 = encode(b45);
    EXPECT_EQ(e45.size(), 61u);
    EXPECT_EQ(e45.find('\n'), 60u);
    // The 46th byte opens a second line of its own, "eQ==".
    std::string e46 = encode(b45 + "y");
    EXPECT_EQ(e46, e45 + "eQ==\n");
    // Input that ends on a full line gets no additional empty line after it.
    std::string e90 = encode(std::string(90, 'x'));
    EXPECT_EQ(e90, e45 + e45);
}

TEST(ResponseCode, FirstDigitAfterBlanks) {
    struct Case {
        const char* reply;
        int code;
    };
    // The result is the first digit, not the whole code: "250 ok" gives 2. Text without a leading
    // digit gives 0, which no valid reply code starts with.
    const Case cases[] = {{"250 ok", 2}, {" 250 ok", 2}, {"\t 354 go", 3}, {"550 no", 5}, {"ok", 0}, {"", 0}, {"  ", 0}};
    for (const Case& c : cases) EXPECT_EQ(response_code(c.reply), c.code) << "'" << c.reply << "'";
}

TEST(SmtpHost, HostAndPort) {
    struct Case {
        const char* text;
        const char* host;
        int port;
    };
    // A missing host or port is filled in separately: ":2626" keeps its port and gets the local
    // host, "h:" keeps its host and gets port 25.
    const Case cases[] = {{"", "127.0.0.1", 25},
                          {"mail.example", "mail.example", 25},
                          {"127.0.0.2:2525", "127.0.0.2", 2525},
                          {":2626", "127.0.0.1", 2626},
                          {"h:", "h", 25}};
    for (const Case& c : cases) {
        std::string h;
        int p;
        smtp_split(c.text, h, p);
        EXPECT_EQ(h, c.host) << c.text;
        EXPECT_EQ(p, c.port) << c.text;
    }
}

// Uses BruskDir and not Mailer, whose SetUp already sets brusk_smtp_host and would hide the
// default. The configured text comes back whole, with its port; smtp_split takes it apart.
TEST_F(BruskDir, SmtpHostDefaultsToTheLocalServer) {
    EXPECT_EQ(smtp_host(), "127.0.0.1");
    settings("brusk_smtp_host 10.0.0.1:2525\n");
    EXPECT_EQ(smtp_host(), "10.0.0.1:2525");
}

TEST(AddressOk, RefusesControlsAndBrackets) {
    EXPECT_TRUE(address_ok("bob@example.com"));
    // The address goes between angle brackets on a command line, so a bracket, blank or control
    // character in it would change how that line is read. The empty address is refused too.
    for (const char* bad : {"", "bob @x", "bob\r@x", "bob\x7f@x", "<bob@x>", "bob>@x", "a\tb@x"})
        EXPECT_FALSE(address_ok(bad)) << bad;
}

TEST_F(Mailer, OneConnectionOneTransactionPerMemberWithRsetBetween) {
    // Three body lines begin with a dot. On the wire each needs one dot more, because a line with
    // a single dot ends the text.
    FILE* f = text_file("From: a@b\nSubject: hi\n\nline one\n.\n.hidden\n..two\nlast\n");
    EXPECT_EQ(email_message(f, members({"m1@x", "m2@x", "m3@x"}), "juggle-bounce@x", host(), nullptr), 0);
    fclose(f);

    auto sessions = smtp.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const auto& s = sessions[0];
    ASSERT_GE(s.size(), 1u);
    // The name after HELO is not compared; the commands after it are compared exactly.
    EXPECT_EQ(s[0].rfind("HELO ", 0), 0u);
    std::vector<std::string> commands;
    for (size_t i = 1; i < s.size(); i++) commands.push_back(s[i]);
    // RSET stands between transactions and not after the last one: three members give two RSETs
    // and then QUIT.
    std::vector<std::string> want = {
        "MAIL FROM:<juggle-bounce@x>", "RCPT TO:<m1@x>", "DATA", "RSET",
        "MAIL FROM:<juggle-bounce@x>", "RCPT TO:<m2@x>", "DATA", "RSET",
        "MAIL FROM:<juggle-bounce@x>", "RCPT TO:<m3@x>", "DATA", "QUIT",
    };
    EXPECT_EQ(commands, want);

    auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 3u);
    for (const auto& m : mails) {
        // The member line is added as the last header, before the empty line. The peer's record
        // keeps the doubled dots, so "..two" appears with three. An empty line closes the text.
        EXPECT_EQ(m.data, "From: a@b\r\nSubject: hi\r\nX-listMember: " + m.rcpt +
                              " [juggle-request]\r\n\r\nline one\r\n..\r\n..hidden\r\n...two\r\nlast\r\n\r\n");
    }
}

TEST_F(Mailer, RefusedRecipientsAndOnly550GoesToTheRemovals) {
    smtp.refuse("gone@x", "550 no such user");
    smtp.refuse("busy@x", "450 try later");
    FILE* f = text_file("Subject: s\n\nbody\n");
    EXPECT_EQ(email_message(f, members({"gone@x", "busy@x", "ok@x"}), "", host(), nullptr), 0);
    fclose(f);
    // Both refused members are skipped, but only the permanent 550 puts an address on the removal
    // list; the 450 member stays off it.
    EXPECT_EQ(dudusers(), Words{"gone@x"});
    auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].rcpt, "ok@x");
    EXPECT_EQ(mails[0].from, "");
    EXPECT_NE(logtext().find("Invalid destination user gone@x"), std::string::npos);
}

// The sender is announced before the first member is looked at, so an empty list still yields
// HELO, MAIL FROM and QUIT, without RSET or DATA.
TEST_F(Mailer, NoRecipientsStillGreetsAndQuits) {
    FILE* f = text_file("Subject: s\n\nbody\n");
    EXPECT_EQ(email_message(f, Users{}, "juggle-bounce@x", host(), nullptr), 0);
    fclose(f);
    auto s = smtp.sessions();
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(s[0].size(), 3u);
    EXPECT_EQ(s[0][1], "MAIL FROM:<juggle-bounce@x>");
    EXPECT_EQ(s[0][2], "QUIT");
}

TEST_F(Mailer, FootersAreExpandedPerRecipientAndWrittenLikeTheText) {
    // The unknown name ||nosuch|| expands to nothing, leaving "juggle end". The lone dot checks
    // that footer lines are dot-stuffed like the body.
    write("foot.txt", "--\nsent to ||list_member|| by ||list_name|| ||nosuch||end\n.\n");
    write("foot.html", "<p>||list_address||</p>\n");
    write("lists.dat", "list juggle\ndomain example.com\nfooter " + top + "/foot.txt\nfooter_html " + top +
                           "/foot.html\n");
    ASSERT_EQ(read_lists(top + "/lists.dat"), 1);
    List* l = list_find_name("juggle");
    ASSERT_NE(l, nullptr);
    FILE* f = text_file("Subject: s\n\nbody\n");
    EXPECT_EQ(email_message(f, members({"m1@x", "m2@x"}), "", host(), l), 0);
    fclose(f);
    auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 2u);
    for (const auto& m : mails) {
        // The HTML footer comes before the plain one, although the list names them the other way
        // round; both stand before the closing empty line.
        EXPECT_EQ(m.data, "Subject: s\r\nX-listMember: " + m.rcpt + " [juggle-request]\r\n\r\nbody\r\n" +
                              "<p>juggle@example.com</p>\r\n--\r\nsent to " + m.rcpt +
                              " by juggle end\r\n..\r\n\r\n");
    }
}

TEST_F(Mailer, MissingFooterIsLoggedAndTheMailGoes) {
    write("lists.dat", "list juggle\nfooter " + top + "/nofoot.txt\n");
    ASSERT_EQ(read_lists(top + "/lists.dat"), 1);
    FILE* f = text_file("Subject: s\n\nbody\n");
    EXPECT_EQ(email_message(f, members({"m1@x"}), "", host(), list_find_name("juggle")), 0);
    fclose(f);
    ASSERT_EQ(smtp.mails().size(), 1u);
    EXPECT_NE(logtext().find("Failed to open footer file, {" + top + "/nofoot.txt}"), std::string::npos);
}

TEST_F(Mailer, ConnectionLostAfterTheTextGoesOnWithTheNextMember) {
    // The connection breaks once the peer has taken the first text. That member counts as served
    // and gets no second copy; m2@x is sent over a new connection.
    smtp.drop_after_data(1);
    FILE* f = text_file("Subject: s\n\nbody\n");
    EXPECT_EQ(email_message(f, members({"m1@x", "m2@x"}), "", host(), nullptr), 0);
    fclose(f);
    auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].rcpt, "m1@x");
    EXPECT_EQ(mails[1].rcpt, "m2@x");
    EXPECT_EQ(smtp.sessions().size(), 2u);
}

// The first session carries m1@x and then the first try for bad@x, so the tenth lost connection is
// the tenth session. Giving up affects that member alone, and the result is still 0.
TEST_F(Mailer, AMemberWhoseTransactionKeepsLosingTheConnectionIsGivenUp) {
    smtp.hangup("bad@x");
    FILE* f = text_file("Subject: s\n\nbody\n");
    EXPECT_EQ(email_message(f, members({"m1@x", "bad@x", "m2@x"}), "", host(), nullptr), 0);
    fclose(f);
    auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].rcpt, "m1@x");
    EXPECT_EQ(mails[1].rcpt, "m2@x");
    EXPECT_EQ(smtp.sessions().size(), 11u);  // the first, nine more for bad@x, and one for m2@x
    EXPECT_NE(logtext().find("Giving up on bad@x after 10 lost connections"), std::string::npos);
}

TEST_F(Mailer, InvalidAddressesAreNeverSentTo) {
    FILE* f = text_file("Subject: s\n\nbody\n");
    EXPECT_EQ(email_message(f, members({"bad>@x", "ok@x"}), "", host(), nullptr), 0);
    fclose(f);
    auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].rcpt, "ok@x");
}

TEST_F(Mailer, EmailFileTakesTheFirstAddressOfAList) {
    write("out.txt", "Subject: s\n\nbody\n");
    // A leftover from an earlier mailing; email_file must empty the list, so that it holds
    // refusals of the current mailing only.
    dudusers().push_back("old@x");
    // A blank ends the first address here; the rest of the text is ignored.
    EXPECT_EQ(email_file(top + "/out.txt", "mod1@x mod2@x,mod3@x", "", nullptr), 0);
    EXPECT_TRUE(dudusers().empty());
    auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].rcpt, "mod1@x");
}

TEST_F(Mailer, CommandLogMailAndItsOneTimeSubject) {
    write("lists.dat", "list juggle\ndomain example.com\n");
    ASSERT_EQ(read_lists(top + "/lists.dat"), 1);
    List* l = list_find_name("juggle");
    // rmsg_send takes its recipient from this global message, not from an argument.
    message.h_user = "bob@y";
    rmsg_free();
    rmsg("first %d", 1);
    rmsg("second");
    // The text is used as given, so its leading blank leaves two blanks after "Subject:". It holds
    // for one send; the next mail has the default subject again.
    rmsg_subject(" brusk_activate bob@y 123");
    EXPECT_EQ(rmsg_send(l), 1);
    EXPECT_EQ(rmsg_send(nullptr), 1);
    auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].rcpt, "bob@y");
    EXPECT_EQ(mails[0].from, "");
    EXPECT_EQ(mails[0].data,
              "From: juggle-request@example.com\r\nSubject:  brusk_activate bob@y 123\r\n"
              "X-Mailing-List: juggle@example.com\r\nTo: bob@y\r\nX-listMember: bob@y [juggle-request]\r\n\r\n"
              "first 1\r\nsecond\r\n\r\n");
    EXPECT_NE(mails[1].data.find("Subject: BRUSK: Command processing log\r\n"), std::string::npos);
    EXPECT_EQ(mails[1].data.find("X-Mailing-List"), std::string::npos);
    // Without a list the sender is listserv@ and a host name that is not compared, so only the
    // start of the line is checked.
    EXPECT_EQ(mails[1].data.rfind("From: listserv@", 0), 0u);
    msg_clear();
}
