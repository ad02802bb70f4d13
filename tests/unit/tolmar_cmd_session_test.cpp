// Session module tests: the real cmd_event behind the real channel table,
// driven over socket pairs from chosen peer addresses, with the fake clock
// for the tarpit and the free-space reminder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/unit/tolmar_session_fixture.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_dispatch.h"
#include "tolmar/session/cmd_helo.h"
#include "tolmar/session/cmd_mail.h"
#include "tolmar/delivery/freespace.h"
#include "tolmar/core/fromip.h"
#include "tolmar/delivery/que.h"
#include "tolmar/session/cmd_rcpt.h"
#include "tolmar/util/domain.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/core/tcp.h"

using namespace tolmar;

namespace {

// Each test talks to cmd_event through the members attach fills in, c, peer and greeting, and
// reads the server's record of the session in chans[c].
class CmdSessionTest : public tolmar_test::SessionTest {
protected:
    void TearDown() override {
        // The hook outlives a test, so it is cleared here; otherwise fake_free would go on
        // answering space checks in whichever test runs next.
        cmd_freespace_hook(nullptr);
        SessionTest::TearDown();
    }

    // extra is pasted behind the common settings as it stands, so each setting in it must end with
    // its own newline.
    void setup(const std::string& extra = "") {
        configure("host_domain mail.test.example\nsysadmin postmaster@mail.test.example\nlog_level info\n"
                  "authent_method halvane\n" + extra);
        // The lookup layer comes up after configure, so that it starts with the authent_method
        // just written.
        lookup_init();
    }

    // open - a greeted session from ip; the channel, its peer in *p
    int open(int* p, const char* ip) {
        // attach overwrites c and peer on each call, so a test that holds two sessions must keep
        // its own copies: the returned channel and *p.
        attach(ip);
        *p = peer;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns int.
        EXPECT_EQ(greeting.substr(0, 4), "220 ");
        return c;
    }
};

TEST(CmdSplit, VerbAndParameters) {
    // The verb comes back in lower case, a blank after "FROM:" is closed up, and a blank inside
    // angle brackets does not split the parameter.
    struct Case {
        const char* line;
        const char* verb;
        // The fourth slot takes whatever is left of the line: "a b c d e" after the address gives
        // "a", "b" and "c d e". Unused slots come back empty.
        const char* p[4];
    } cases[] = {
        {"MAIL FROM: <a@b> SIZE=10", "mail", {"FROM:<a@b>", "SIZE=10", "", ""}},
        {"MAIL FROM:<a@b> SIZE=10", "mail", {"FROM:<a@b>", "SIZE=10", "", ""}},
        {"RcPt TO:<x y@z> a b c d e", "rcpt", {"TO:<x y@z>", "a", "b", "c d e"}},
        {"HELO", "helo", {"", "", "", ""}},
        {"VRFY x:", "vrfy", {"x:", "", "", ""}},
    };
    for (const auto& tc : cases) {
        std::string verb, p[4];
        ASSERT_EQ(cmd_split_command(tc.line, verb, p), 1) << tc.line;
        EXPECT_EQ(verb, tc.verb) << tc.line;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], tc.p[i]) << tc.line << " p" << i + 1;
    }
    std::string verb, p[4];
    // A line of blanks has no verb, which the return value 0 tells apart from a command without
    // parameters, such as "HELO" above.
    EXPECT_EQ(cmd_split_command("   ", verb, p), 0);
}

TEST(CmdAddress, DomainsAndLocalParts) {
    // An address literal needs four parts, its closing bracket and no overlong part. A name may
    // hold no empty label, so "a..b" and ".a" fail, and no second "@", blank or quote.
    struct { const char* text; int ok; } domains[] = {
        {"remote.example", 1}, {"a-b.c_d.example", 1}, {"[10.1.2.3]", 1}, {"", 0}, {"a..b", 0},
        {".a", 0}, {"victim.example@x.example", 0}, {"[1.2.3]", 0}, {"[1.2.3.4", 0}, {"[1.2.3.4444]", 0},
        {"a b", 0}, {"x\"y", 0},
    };
    for (const auto& d : domains) EXPECT_EQ(cmd_domain_ok(d.text), d.ok) << d.text;
    // A dot is fine inside a name but not in front, so "bob.smith" passes while ".", ".." and
    // ".profile" fail. Slashes, routing characters and control characters are refused wherever
    // they stand.
    struct { const char* text; int ok; } users[] = {
        {"bob", 1}, {"bob.smith", 1}, {"b+tag", 1}, {".", 0}, {"..", 0}, {".profile", 0}, {"a/b", 0},
        {"a\\b", 0}, {"a%b", 0}, {"host!a", 0}, {"a@b", 0}, {"a\tb", 0}, {"a\x7f", 0}, {"", 0},
    };
    for (const auto& u : users) EXPECT_EQ(cmd_localpart_ok(u.text), u.ok) << u.text;
}

// The free space in kilobytes that fake_free reports for every path; a test changes it between
// calls.
long g_free_kb;
long fake_free(const char*) { return g_free_kb; }

TEST_F(CmdSessionTest, FreeSpaceNagsInTheBandAndRefusesBelowIt) {
    // min_space counts megabytes and the hook kilobytes, so 10 here means 10240. From there down
    // to 8192 the check still passes but nags; below that it fails.
    setup("min_space 10\nremind_timeout 100\n");
    lib_clock_fake(true, 1000000);
    cmd_freespace_hook(fake_free);
    g_free_kb = 9000;  // below 10240 but above four fifths (8192)
    EXPECT_EQ(cmd_checkfreespace("/x"), 1);
    // The second call in the band passes like the first, but falls within remind_timeout and must
    // add no log line.
    EXPECT_EQ(cmd_checkfreespace("/x"), 1);
    // One kilobyte below four fifths of the minimum is already a refusal.
    g_free_kb = 8191;
    EXPECT_EQ(cmd_checkfreespace("/x"), 0);
    // 101 seconds is just past the 100 of remind_timeout, so the next low reading may be logged
    // again. The reading of 20000 in between is above the minimum and logs no reminder.
    lib_clock_advance_ms(101 * 1000);
    g_free_kb = 20000;
    EXPECT_EQ(cmd_checkfreespace("/x"), 1);
    g_free_kb = 9000;
    EXPECT_EQ(cmd_checkfreespace("/x"), 1);
    std::string log = main_log();
    size_t n = 0;
    for (size_t p = log.find("is less the the minimum setting"); p != std::string::npos;
         p = log.find("is less the the minimum setting", p + 1))
        ++n;
    EXPECT_EQ(n, 2u);  // once, and again only after remind_timeout
    EXPECT_NE(log.find("Available disk space critically low"), std::string::npos);

    int peer;
    int c = open(&peer, "10.1.2.3");
    say(c, peer, "HELO x");
    // The session was greeted while space was only in the nagging band; the refusal comes when a
    // transaction starts, at MAIL.
    g_free_kb = 100;
    EXPECT_EQ(say(c, peer, "MAIL FROM:<a@b.example>"), "432 space critically low, refusing all transactions for now\r\n");
}

// want is the RCPT reply without its line end. Its first digit also tells whether a recipient must
// have been added to the channel.
struct RelayCase {
    const char* conf;
    const char* ip;
    const char* sender;
    const char* want;
};

TEST_F(CmdSessionTest, RelayRulesFromOutsideAddresses) {
    const RelayCase cases[] = {
        {"", "10.1.2.3", "<a@b.example>", "551 Command RCPT User not local and relaying not permitted from you (10.1.2.3)"},
        {"forward_from_ip 10.1.*.*\n", "10.1.2.3", "<a@b.example>", "250 Command RCPT OK"},
        {"forward_from_ip 10.1.*.*\n", "10.2.2.3", "<a@b.example>", "551 Command RCPT User not local and relaying not permitted from you (10.2.2.3)"},
        {"forward_from_ip 10.1-3.0-9.0-255\n", "10.3.2.3", "<a@b.example>", "250 Command RCPT OK"},
        {"forward_from_and_ip inside.example 10.1.2.1-5\n", "10.1.2.3", "<a@inside.example>", "250 Command RCPT (non-local) OK"},
        {"forward_from_and_ip inside.example 10.1.2.1-5\n", "10.1.2.6", "<a@inside.example>", "551 Command RCPT User not local and relaying not permitted from you (10.1.2.6)"},
        {"forward_from_and_ip inside.example 10.1.2.1-5\n", "10.1.2.3", "<>", "551 Command RCPT User not local and relaying not permitted from you (10.1.2.3)"},
        {"forward_from inside.example\n", "10.1.2.3", "<>", "551 Command RCPT User not local and relaying not permitted from you (10.1.2.3)"},
        {"relay_to remote.example\n", "10.1.2.3", "<>", "250 Command RCPT (remote) OK"},
    };
    for (const auto& tc : cases) {
        setup(tc.conf);
        int peer;
        int c = open(&peer, tc.ip);
        // Every row claims inside.example in HELO, so the refused rows with the sender "<>" also
        // show that the HELO name does not stand in for the sender's domain.
        say(c, peer, "HELO inside.example");
        EXPECT_EQ(say(c, peer, std::string("MAIL FROM:") + tc.sender), "250 Command MAIL OK\r\n");
        EXPECT_EQ(say(c, peer, "RCPT TO:<x@remote.example>"), std::string(tc.want) + "\r\n") << tc.conf << tc.ip;
        Chan* ch = chans[c];
        // The reply and the record must agree: a refused recipient leaves nothing on the chain.
        EXPECT_EQ(ch->fwdfirst != nullptr, tc.want[0] == '2') << tc.conf << tc.ip;
        tcp_doclose(c);
    }
}

TEST_F(CmdSessionTest, LocalRecipientGetsADropDescriptor) {
    setup("drop_path " + dir + "mail/\n");
    int peer;
    int c = open(&peer, "10.1.2.3");
    say(c, peer, "HELO x");
    say(c, peer, "MAIL FROM:<a@b.example>");
    // Mixed case goes in to show what is folded: the domain becomes lower case and the local part
    // stays "Bob", while the ORCPT value is lowered as a whole.
    EXPECT_EQ(say(c, peer, "RCPT TO:<Bob@Mail.Test.Example> NOTIFY=FAILURE ORCPT=rfc822;Bob@x"),
              "250 Command RCPT User found OK\r\n");
    Fwddata* f = chans[c]->fwdfirst;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->path, "Bob@mail.test.example");
    // The fields are parted by stars: user name, drop file, forward file, then uid/gid.
    EXPECT_EQ(f->uinfo, "Bob*" + dir + "mail/Bob*" + dir + "mail/Bob.fwd*0/0");
    EXPECT_EQ(f->flags, 0x20);
    EXPECT_EQ(f->orcpt, "rfc822;bob@x");
    EXPECT_EQ(chans[c]->rcpts, 1);
}

TEST_F(CmdSessionTest, RsetEndsTheTransactionButKeepsTheConnection) {
    setup();
    int peer;
    int c = open(&peer, "10.1.2.3");
    say(c, peer, "EHLO x");
    Chan* ch = chans[c];
    // Login state belongs to the connection and is set by hand here, without a real login, to show
    // that RSET leaves it alone.
    ch->authstate = AUTH_SUCCESS;
    ch->recentpop = 1;
    say(c, peer, "MAIL FROM:<a@b.example> ENVID=e1 BODY=8BITMIME RET=HDRS");
    say(c, peer, "RCPT TO:<bob>");
    // Set to non-zero values directly, so that the zeros expected after RSET prove a reset.
    ch->hackchan = 1;
    ch->filterusrs = 2;
    EXPECT_EQ(say(c, peer, "RSET"), "250 Command RSET OK\r\n");
    EXPECT_EQ(ch->domain, "x");
    EXPECT_EQ(ch->authstate, AUTH_SUCCESS);
    EXPECT_EQ(ch->recentpop, 1);
    EXPECT_TRUE(ch->revpath.empty());
    EXPECT_TRUE(ch->envid.empty());
    EXPECT_EQ(ch->bitflags, 0);
    EXPECT_EQ(ch->hackchan, 0);
    EXPECT_EQ(ch->filterusrs, 0);
    EXPECT_EQ(ch->fwdfirst, nullptr);
    // MAIL is accepted without a second EHLO because the greeting name survived. DATA then fails,
    // since bob belonged to the transaction that RSET ended.
    EXPECT_EQ(say(c, peer, "MAIL FROM:<a@b.example> ENVID=e2 BODY=7BIT RET=FULL"), "250 Command MAIL OK\r\n");
    EXPECT_EQ(say(c, peer, "DATA"), "503 Command DATA rejected: no valid rcpt fields\r\n");
}

TEST_F(CmdSessionTest, TarpitReleasesOnTheTickAndNeverReplaysAClosedConnection) {
    setup("tarpit_start 5\n");
    lib_clock_fake(true, 2000000);
    int peer;
    int c = open(&peer, "10.1.2.3");
    say(c, peer, "HELO x");
    say(c, peer, "MAIL FROM:<a@b.example>");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(say(c, peer, "RCPT TO:<bob>"), "250 Command RCPT User found OK\r\n");
    EXPECT_EQ(say(c, peer, "RCPT TO:<carol>"), "");  // the 6th waits a second
    EXPECT_EQ(tcp_state(c), T_PAUSED);
    // A tick alone releases nothing: the fake clock has not moved, so the one second is not over.
    cmd_event(0, nullptr, EV_TICK);
    EXPECT_EQ(replies(peer), "");
    lib_clock_advance_ms(1000);
    cmd_event(0, nullptr, EV_TICK);
    EXPECT_EQ(replies(peer), "250 Command RCPT User found OK\r\n");
    // New recipients go to the head of the chain, so the delayed carol is found first, in front of
    // the five for bob.
    EXPECT_EQ(chans[c]->fwdfirst->path, "carol@mail.test.example");
    // Five direct recipients and the delayed one make six: holding a command back and running it
    // later counts it once.
    EXPECT_EQ(chans[c]->rcptct, 6);

    // A connection that leaves while its RCPT waits: nothing is replayed on
    // the channel, whoever uses it next.
    EXPECT_EQ(say(c, peer, "RCPT TO:<dave>"), "");
    tcp_doclose(c);
    int peer2;
    int c2 = open(&peer2, "10.9.9.9");
    // The rest proves something only if the new connection got the same channel number, hence
    // ASSERT.
    ASSERT_EQ(c2, c);
    lib_clock_advance_ms(5000);
    cmd_event(0, nullptr, EV_TICK);
    EXPECT_EQ(replies(peer2), "");
    EXPECT_EQ(chans[c2]->fwdfirst, nullptr);
    // The search starts at dave's command, because carol's earlier release has already logged the
    // same words.
    EXPECT_EQ(main_log().find("got freed from the tarpit", main_log().find("RCPT TO:<dave>")), std::string::npos);
}

TEST_F(CmdSessionTest, TarpitExceptClientsAreNeverDelayedOrLimited) {
    setup("tarpit_start 5\ntarpit_except 10.1.2.*\nmax_rcpts_session 3\n");
    int peer;
    int c = open(&peer, "10.1.2.3");
    say(c, peer, "HELO x");
    say(c, peer, "MAIL FROM:<a@b.example>");
    // Eight recipients pass both limits, the session maximum of 3 and the tarpit start at 5, and
    // each must still be answered at once.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(say(c, peer, "RCPT TO:<bob>"), "250 Command RCPT User found OK\r\n") << i;
}

TEST_F(CmdSessionTest, AdmissionRefusalsAndGreeting) {
    setup("ban_ip 10.6.*.*\nsmtp_welcome $HOST says hi to $WHONAME\\nmail for $ADMIN\n");
    // attach is used directly because open expects a 220 greeting, and this address is banned.
    attach("10.6.1.1");
    EXPECT_EQ(greeting, "551 You have no permission to connect {10.6.1.1}, Goodbye\r\n");
    // The backslash and n in the setting are two characters that cmd_welcome turns into a line
    // break. Every reply line but the last then carries "220-", as SMTP requires.
    EXPECT_EQ(cmd_welcome("10.1.1.1", "h.example"),
              "220-mail.test.example says hi to h.example\r\n220 mail for postmaster@mail.test.example\r\n");
    vkc_remove(M_SYSADMIN);
    // With no sysadmin configured, $ADMIN has no value and stays in the text as written.
    EXPECT_EQ(cmd_welcome("10.1.1.1", "h.example"),
              "220-mail.test.example says hi to h.example\r\n220 mail for $ADMIN\r\n");
}

TEST_F(CmdSessionTest, GreetingCountsQueueFilesAndBusyHostsAreRefused) {
    setup("smtp_welcome $QFILES queued\nfromip_drop true\nfromip_max 4\n");
    // Two remembered queue files make $QFILES read 2. They are forgotten again below so that they
    // do not stay in the queue's count.
    que_remember(7);
    que_remember(9);
    EXPECT_EQ(cmd_welcome("10.1.1.1", "h.example"), "220 2 queued\r\n");
    que_forget(7);
    que_forget(9);
    fromip_init();
    fromip_age();
    fromip_add("10.6.1.2", "10.6.1.2", 5);  // a peer without a name is counted by its address
    attach("10.6.1.2");
    EXPECT_EQ(greeting, "451 Sorry {10.6.1.2}, you have sent too many messages through this server lately\r\n");
    attach("10.6.1.3");
    EXPECT_EQ(greeting.substr(0, 4), "220 ");
    fromip_init();
}

TEST_F(CmdSessionTest, DataGateAndEventsWithoutARecord) {
    setup();
    // Channel 1999 was never opened, so it has no record; the event must end in a log line instead
    // of being handled as a command.
    cmd_event(1999, "NOOP", EV_LINE);
    EXPECT_NE(main_log().find("in=1999: ***PANIC*** This channel has not been initialised, and is not expecting events"),
              std::string::npos);
    int peer;
    int c = open(&peer, "10.1.2.3");
    EXPECT_EQ(cmd_getchanstate(c), CS_COMMAND);
    say(c, peer, "HELO x");
    say(c, peer, "MAIL FROM:<a@b.example>");
    EXPECT_EQ(say(c, peer, "DATA"), "503 Command DATA rejected: no valid rcpt fields\r\n");
    say(c, peer, "RCPT TO:<bob>");
    EXPECT_EQ(say(c, peer, "DATA").substr(0, 4), "354 ");
    tcp_doclose(c);
    EXPECT_EQ(cmd_getchanstate(c), CS_CLOSED);
}

}  // namespace

namespace {

TEST_F(CmdSessionTest, VrfyModes) {
    // Only the first parameter counts, so "any thing" asks about "any". With fake_verify false, a
    // bare name is completed with the host's domain and a full address comes back as given.
    struct { const char* conf; const char* arg; const char* want; } cases[] = {
        {"", "any thing", "250 Command VRFY User any OK\r\n"},
        {"fake_verify REJECT\n", "bob", "550 Command VRFY User bob not OK\r\n"},
        {"fake_verify stonewall\n", "bob", "502 Command VRFY not implemented\r\n"},
        {"fake_verify false\n", "root", "250 <root@mail.test.example>\r\n"},
        {"fake_verify false\n", "bob@other.example", "250 <bob@other.example>\r\n"},
    };
    for (const auto& tc : cases) {
        setup(tc.conf);
        int peer;
        int c = open(&peer, "10.1.2.3");
        EXPECT_EQ(say(c, peer, std::string("VRFY ") + tc.arg), tc.want) << tc.conf;
        tcp_doclose(c);
    }
}

TEST_F(CmdSessionTest, RecentPopLoginHidesAuthAndPermitsRelay) {
    lib_clock_fake(true, 3000000);
    // Against the clock of 3000000, bob's login is 10 seconds old and carol's 10000. Ten seconds
    // would miss a window of 3, so bob's success depends on the window being raised to 120; carol
    // is outside either way.
    std::ofstream(dir + "access.now") << "2999990 10.1.2.3 bob\n2990000 10.1.2.4 carol\n";
    setup("forward_user true\nforward_window 3\nshow_ehlo auth\nauth_hide recentpop\n");
    cmd_recentpop_reset();
    int peer;
    int c = open(&peer, "10.1.2.3");
    std::string ehlo = say(c, peer, "EHLO x");
    EXPECT_EQ(ehlo.find("AUTH"), std::string::npos) << ehlo;
    EXPECT_EQ(chans[c]->recentpop, 1);  // a window of 3 counts as 120
    say(c, peer, "MAIL FROM:<a@b.example>");
    EXPECT_EQ(say(c, peer, "RCPT TO:<x@remote.example>"), "250 Command RCPT OK\r\n");
    int peer2;
    int c2 = open(&peer2, "10.1.2.4");
    EXPECT_NE(say(c2, peer2, "EHLO y").find("250-AUTH PLAIN LOGIN\r\n"), std::string::npos);
    say(c2, peer2, "MAIL FROM:<a@b.example>");
    EXPECT_EQ(say(c2, peer2, "RCPT TO:<x@remote.example>"),
              "551 Command RCPT User not local and relaying not permitted from you (10.1.2.4)\r\n");
    cmd_recentpop_reset();
}

}  // namespace

namespace {

TEST_F(CmdSessionTest, CredentialsNeverReachTheCommandLog) {
    setup();
    int peer;
    int c = open(&peer, "10.1.2.3");
    say(c, peer, "AUTH PLAIN c2VjcmV0UGFzcw==");
    say(c, peer, "XZINTEL manpass authencode bob hunter2");
    say(c, peer, "HELO x");
    say(c, peer, "xzintel 123456 authdecode Ym9iOmh1bnRlcjI=");
    std::string log = main_log();
    EXPECT_NE(log.find("Command from domain 10.1.2.3: auth xxxx xxxx"), std::string::npos);
    EXPECT_NE(log.find("Command from domain 10.1.2.3: xzintel xxxx authencode"), std::string::npos);
    EXPECT_NE(log.find("Command from domain x [10.1.2.3]: xzintel xxxx authdecode"), std::string::npos);
    // The encoded strings are listed without their trailing "=", so a copy logged without the
    // padding would be caught too.
    for (const char* secret : {"c2VjcmV0UGFzcw", "manpass", "hunter2", "123456", "Ym9iOmh1bnRlcjI"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The hacker log holds the raw bytes of whatever a client sent, passwords
// included: created for the server alone, and narrowed when found wider.
TEST_F(CmdSessionTest, HackerLogIsTheServersAlone) {
    // Under this umask a file created with mode 0666 would end up 0644, so 0600 can only come from
    // the server asking for it.
    mode_t old = umask(022);
    // -1 stands for no log at the start; the other values are modes of a log that is already
    // there.
    for (int found : {-1, 0644, 0666}) {
        setup();
        std::string path = dir + "hacker.log";
        unlink(path.c_str());
        if (found >= 0) {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, static_cast<mode_t>(found));
            ASSERT_GE(fd, 0);
            // The umask cuts the mode given to open, 0666 to 0644, so the wanted mode is set again
            // on the descriptor.
            fchmod(fd, static_cast<mode_t>(found));
            close(fd);
        }
        int peer;
        int c = open(&peer, "10.1.2.3");
        // The overlong line is what makes the server write to the hacker log, and so create or
        // narrow it.
        EXPECT_EQ(say(c, peer, "AUTH PLAIN " + std::string(300, 'A')), "501 Error: Line too long\r\n");
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << found;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << found;
        EXPECT_GT(st.st_size, 0) << found;
    }
    umask(old);
}

}  // namespace

namespace {

TEST_F(CmdSessionTest, BlockListActionsAtRcptAndTheirExemptions) {
    setup("orbs_rcpt *@mail.test.example\nmaps_envelope friend@*\n");
    int peer;
    int c = open(&peer, "10.1.2.3");
    say(c, peer, "HELO x");
    Chan* ch = chans[c];
    ch->orbsstate = 2;  // vanish, as admission sets it for a listed client
    say(c, peer, "MAIL FROM:<a@b.example>");
    EXPECT_EQ(say(c, peer, "RCPT TO:<x@remote.example>"), "250 Command RCPT accepted\r\n");
    EXPECT_EQ(ch->fwdfirst, nullptr);  // swallowed, nothing added
    EXPECT_EQ(say(c, peer, "RCPT TO:<bob@mail.test.example>"), "250 Command RCPT User found OK\r\n");
    EXPECT_EQ(ch->orbsstate, 2);  // a recipient exemption holds for that recipient only
    // Cleared so that only the MAPS state acts on the next RCPT. The orbs_rcpt pattern matches
    // carol too, but it does not exempt her from MAPS.
    ch->orbsstate = 0;
    ch->mapsstate = 3;
    EXPECT_EQ(say(c, peer, "RCPT TO:<carol@mail.test.example>"),
              "520 Command RCPT rejected. MAPS rejection activated\r\n");
    say(c, peer, "RSET");
    // An exempt sender lifts the action for the rest of the connection.
    EXPECT_EQ(say(c, peer, "MAIL FROM:<friend@b.example>"), "250 Command MAIL OK\r\n");
    EXPECT_EQ(ch->mapsstate, 0);
    EXPECT_EQ(say(c, peer, "RCPT TO:<carol@mail.test.example>"), "250 Command RCPT User found OK\r\n");
}

}  // namespace
