// User lookup tests: RCPT commands through the real session module over
// socket pairs, and answer lines handed straight to cmd_user_lookup, with
// drop directories and a domain's own password file under a temp dir.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/unit/tolmar_session_fixture.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_user.h"
#include "tolmar/util/domain.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/core/tcp.h"

using namespace tolmar;

namespace {

class CmdUserTest : public tolmar_test::SessionTest {
protected:
    // setup - configuration with the drop directory under the temp dir, the
    // lookup method chosen, and one greeted session with a sender
    void setup(const std::string& extra) {
        configure("host_domain mail.test.example\nsysadmin postmaster@mail.test.example\nlog_level debug\n"
                  "drop_path " + dir + "mail/\n" + extra,
                  1);
        lookup_xinit();
        attach("127.0.0.1");
        say("HELO client.example");
        ASSERT_EQ(say("MAIL FROM:<sender@remote.example>").substr(0, 3), "250");
    }

    // answer - hand one answer line to cmd_user_lookup as the only lookup of
    // a RCPT for rcpt; the reply sent
    std::string answer(const std::string& rcpt, const std::string& line, int trylower = 0) {
        Chan* ch = chans[c];
        ch->e_rcpt.crcpt = "<" + rcpt + ">";
        ch->e_rcpt.orig = 1;
        ch->nusers = 1;
        ch->upto = 0;
        ch->curruser = rcpt.substr(0, rcpt.find('@'));
        std::string info = line;
        cmd_user_lookup(c, info, trylower);
        return replies();
    }

    std::string only_uinfo() {
        auto v = chain();
        return v.size() == 1 ? v[0]->uinfo : "(" + std::to_string(v.size()) + " nodes)";
    }

    // pwfile - a domain's own password file, mode 0600 unless given
    std::string pwfile(const std::string& text, mode_t mode = 0600) {
        std::string path = dir + "own.pw";
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    std::string ids() { return std::to_string(getuid()) + "/" + std::to_string(getgid()); }
};

TEST(UserName, RefusesNamesThatSteerPaths) {
    struct { const char* name; int ok; } cases[] = {
        {"bob", 1}, {"bob.smith", 1}, {"b+x", 1}, {"", 0}, {".", 0}, {"..", 0}, {".forward", 0},
        {"a/b", 0}, {"a\\b", 0}, {"a b", 0}, {"a\tb", 0}, {"a\x7f", 0}, {"a\nb", 0},
    };
    for (const auto& u : cases) EXPECT_EQ(user_name_ok(u.name), u.ok) << u.name;
}

// The internal method accepts every local name; the table is the drop path
// each configuration gives.
TEST_F(CmdUserTest, InternalMethodDropPaths) {
    struct Case {
        const char* conf;
        const char* rcpt;
        const char* drop;  // relative to the temp dir
    } cases[] = {
        {"", "qzbob@mail.test.example", "mail/qzbob"},
        {"hash_spool 1\n", "bob@mail.test.example", "mail/v/bob"},
        {"hash_spool 3\n", "bob@mail.test.example", "mail/n_t6/l1/bob"},
        {"hash_spool 2\ninvalid_chars x\n", "xbob@mail.test.example", "mail/b/o/,78bob"},
        {"vdomain ex 127.0.0.2 virt.example @vmail\n", "qzbob@virt.example", "vmail/ex_qzbob"},
        {"vdomain ex 127.0.0.2 virt.example @vmail\ndrop_prefix false\n", "qzbob@virt.example", "vmail/qzbob"},
        {"vdomain ex 127.0.0.2 virt.example\n", "qzbob@virt.example", "mail/ex_qzbob"},
        {"alt_drop_path *.example @alt\n", "qzbob@mail.test.example", "alt/qzbob"},
        {"use_maildir true\n", "qzbob@mail.test.example", "mail/qzbob.mdir"},
        {"use_maildir true\nmaildir_home @md/$user$/Maildir\n", "qzbob@mail.test.example", "md/qzbob/Maildir/"},
        {"use_maildir true\nmaildir_home @md\n", "qzbob@mail.test.example", "md/qzbob/"},
    };
    for (const auto& tc : cases) {
        std::string conf = tc.conf;
        for (size_t p; (p = conf.find('@')) != std::string::npos;) conf.replace(p, 1, dir);
        tcp_startup();
        cmd_chan_reset_all();
        setup("authent_method halvane\nno_dotforward true\n" + conf);
        EXPECT_EQ(say(std::string("RCPT TO:<") + tc.rcpt + ">"), "250 Command RCPT User found OK\r\n") << tc.conf;
        std::string drop = dir + tc.drop;
        std::string local = std::string(tc.rcpt).substr(0, std::string(tc.rcpt).find('@'));
        EXPECT_EQ(only_uinfo(), local + "*" + drop + "*" + drop + ".fwd*0/0") << tc.conf;
        EXPECT_NE(main_log().find("sending halvane lookup +OK " + std::string(tc.rcpt) + " config" + local + " 0/0"),
                  std::string::npos);
        EXPECT_NE(tcp_state(c), T_PAUSED) << tc.conf;
    }
}

// A system account named by prefix, separator and local part; "root" is on
// every host, so the prefix "ro" with the separator "o" and the name "t"
// reach it without touching /etc.
TEST_F(CmdUserTest, PasswdMethodPrefixesSystemAccounts) {
    passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    std::string home = root->pw_dir;
    struct { const char* conf; const char* drop; } cases[] = {
        {"", "vmail/root"},
        {"drop_prefix false\n", "vmail/t"},
    };
    for (const auto& tc : cases) {
        tcp_startup();
        cmd_chan_reset_all();
        setup("vdomain ro 127.0.0.2 virt.example " + dir + "vmail\nvdomain_separator o\n" + tc.conf);
        EXPECT_EQ(say("RCPT TO:<t@virt.example>"), "250 Command RCPT User found OK\r\n");
        std::string drop = dir + tc.drop;
        EXPECT_EQ(only_uinfo(), "root*" + drop + "*" + home + "/.forward*0/0") << tc.conf;
    }
}

TEST_F(CmdUserTest, OwnPasswordFile) {
    std::string pw = pwfile("carol:$6$x$y:5:5:Carol:/home/carol:/bin/sh\n"
                            "nohome:$6$x$y:7:7:No home:-1:/bin/sh\n");
    setup("vdomain ow 127.0.0.2 own.example " + dir + "owndrop\nvdomain_passwd own.example " + pw + "\n");
    struct { const char* rcpt; const char* reply; const char* uinfo; } cases[] = {
        {"carol", "250 Command RCPT User found OK\r\n", "carol*@owndrop/ow_carol*/home/carol/.forward*#"},
        {"CAROL", "250 Command RCPT User found OK\r\n", "carol*@owndrop/ow_carol*/home/carol/.forward*#"},
        {"nohome", "250 Command RCPT User found OK\r\n", "nohome*@owndrop/ow_nohome*@owndrop/ow_nohome.fwd*#"},
        {"nosuch", "550 Command RCPT User <nosuch@own.example> not OK\r\n", nullptr},
    };
    for (const auto& tc : cases) {
        chan_freechain(chans[c]);
        EXPECT_EQ(say(std::string("RCPT TO:<") + tc.rcpt + "@own.example>"), tc.reply) << tc.rcpt;
        if (!tc.uinfo) {
            EXPECT_EQ(chain().size(), 0u) << tc.rcpt;
            continue;
        }
        std::string want = tc.uinfo;
        for (size_t p; (p = want.find('@')) != std::string::npos;) want.replace(p, 1, dir);
        want.replace(want.find('#'), 1, ids());
        EXPECT_EQ(only_uinfo(), want) << tc.rcpt;
    }
    // The ids of the file's owner go to every user of the file: a file that
    // others may change must not hand them out.
    chmod(pw.c_str(), 0620);
    chan_freechain(chans[c]);
    EXPECT_EQ(say("RCPT TO:<carol@own.example>"), "550 Command RCPT User <carol@own.example> not OK\r\n");
    EXPECT_NE(main_log().find("is not a regular file closed to group and others"), std::string::npos);
}

// home_in_own - the home of a user of own.example's password file
std::string home_in_own(const char* name) {
    std::string n = name;
    lookup_passwd* e = mygetpwnam(n, "own.example");
    return e ? e->dir : std::string("(none)");
}

// The password file is read again only when it changed: users added while
// the server runs are found at the next lookup, whether appended in the same
// second, rewritten in place at the same size with the old modification time
// put back, or replaced by a new file of the same size and times.
TEST_F(CmdUserTest, PasswordFileChangesSeenAtNextLookup) {
    std::string pw = pwfile("carol:x:5:5::/home/carol:/bin/sh\n");
    setup("vdomain_passwd own.example " + pw + "\n");
    auto found = home_in_own;
    auto pause = [] {  // past the file system's timestamp tick
        timespec ts{0, 30 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    };
    EXPECT_EQ(found("carol"), "/home/carol");
    struct stat st{};
    ASSERT_EQ(stat(pw.c_str(), &st), 0);
    int reads = lookup_pwreads();
    EXPECT_EQ(found("carol"), "/home/carol");
    EXPECT_EQ(found("dave"), "(none)");
    if (st.st_mtim.tv_nsec || st.st_ctim.tv_nsec) {
        EXPECT_EQ(lookup_pwreads(), reads);  // walked from memory
    }

    std::ofstream(pw, std::ios::app) << "dave:x:6:6::/home/dave:/bin/sh\n";
    EXPECT_EQ(found("dave"), "/home/dave");

    pause();
    ASSERT_EQ(stat(pw.c_str(), &st), 0);
    {
        int fd = open(pw.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::string text = "carol:x:5:5::/home/carol:/bin/sh\nerin:x:6:6::/home/erin:/bin/sh\n";
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(futimens(fd, times), 0);
        close(fd);
    }
    struct stat now{};
    ASSERT_EQ(stat(pw.c_str(), &now), 0);
    ASSERT_EQ(now.st_size, st.st_size);
    EXPECT_EQ(found("erin"), "/home/erin");
    EXPECT_EQ(found("dave"), "(none)");

    pause();
    std::string tmp = dir + "own.pw.new";
    std::ofstream(tmp) << "carol:x:5:5::/home/carol:/bin/sh\nfran:x:6:6::/home/fran:/bin/sh\n";
    chmod(tmp.c_str(), 0600);
    timespec times[2] = {now.st_atim, now.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
    ASSERT_EQ(rename(tmp.c_str(), pw.c_str()), 0);
    struct stat repl{};
    ASSERT_EQ(stat(pw.c_str(), &repl), 0);
    ASSERT_EQ(repl.st_size, now.st_size);
    EXPECT_EQ(found("fran"), "/home/fran");
    EXPECT_EQ(found("erin"), "(none)");
}

// Within one lookup_batch the file is checked once: a change made between
// its lookups shows from the first lookup after the batch.
TEST_F(CmdUserTest, PasswordFileCheckedOncePerBatch) {
    std::string pw = pwfile("carol:x:5:5::/home/carol:/bin/sh\n");
    setup("vdomain_passwd own.example " + pw + "\n");
    auto found = home_in_own;
    {
        lookup_batch once;
        EXPECT_EQ(found("carol"), "/home/carol");
        std::ofstream(pw, std::ios::app) << "dave:x:6:6::/home/dave:/bin/sh\n";
        EXPECT_EQ(found("dave"), "(none)");
        {
            lookup_batch inner;  // nested: still the one batch
            EXPECT_EQ(found("dave"), "(none)");
        }
        EXPECT_EQ(found("dave"), "(none)");
    }
    EXPECT_EQ(found("dave"), "/home/dave");
    {
        lookup_batch next;  // a new batch checks the file again
        std::ofstream(pw, std::ios::app) << "erin:x:7:7::/home/erin:/bin/sh\n";
        EXPECT_EQ(found("erin"), "/home/erin");
    }
    // an own file that others may change is refused in a batch as outside one
    chmod(pw.c_str(), 0620);
    {
        lookup_batch once;
        EXPECT_EQ(found("carol"), "(none)");
        EXPECT_EQ(found("carol"), "(none)");
    }
}

// The walk takes a name's first line and stops at its second; what it
// passed over is logged as its misses, as a walk over every line counts
// them.  Names match without regard to case unless unix_case is set.
TEST_F(CmdUserTest, PasswordWalkTakesTheFirstOfTheNamesLines) {
    std::string pw = pwfile("# no colon here\nErin:x:5:5::/home/E1:/bin/sh\nbob:x:6:6::/home/bob:/bin/sh\n"
                            "erin:x:7:7::/home/e2:/bin/sh\nerin:x:8:8::/home/e3:/bin/sh\n");
    struct { bool exact; const char* name; const char* home; const char* walk; } cases[] = {
        {false, "erin", "/home/E1", "found 2 hits and 2 misses"},
        {false, "BOB", "/home/bob", "found 1 hits and 4 misses"},
        {false, "nobody", "(none)", "found 0 hits and 5 misses"},
        {true, "erin", "/home/e2", "found 2 hits and 3 misses"},
        {true, "Erin", "/home/E1", "found 1 hits and 4 misses"},
        {true, "ERIN", "(none)", "found 0 hits and 5 misses"},
    };
    for (bool exact : {false, true}) {
        setup("vdomain_passwd own.example " + pw + "\n" + (exact ? "unix_case true\n" : ""));
        for (const auto& tc : cases) {
            if (tc.exact != exact) continue;
            EXPECT_EQ(home_in_own(tc.name), tc.home) << tc.name << " exact " << exact;
            std::string log = main_log();
            std::string want = std::string("password walk for ") + tc.name + "@own.example " + tc.walk;
            EXPECT_NE(log.find(want), std::string::npos) << want;
        }
    }
}

TEST_F(CmdUserTest, LowerCaseRetry) {
    std::string pw = pwfile("carol:x:5:5::/home/carol:/bin/sh\n");
    struct { const char* lwr; const char* reply; } cases[] = {
        {"true", "250 Command RCPT User found OK\r\n"},
        {"false", "550 Command RCPT User <Carol@own.example> not OK\r\n"},
    };
    for (const auto& tc : cases) {
        tcp_startup();
        cmd_chan_reset_all();
        setup("unix_case true\nvdomain_passwd own.example " + pw + "\ncheck_lwrusername " + tc.lwr + "\n");
        EXPECT_EQ(answer("Carol@own.example", "-ERR Carol@own.example no such user", 1), tc.reply) << tc.lwr;
        EXPECT_NE(tcp_state(c), T_PAUSED);
    }
    // A lookup that could not be made is no unknown user: no retry.
    EXPECT_EQ(answer("Carol@own.example", "-DEAD XXX AUTHENT PROCESS TIMEOUT", 1),
              "450 Command RCPT User not OK. User database is down or broken. Try again later.\r\n");
}

// Answer lines as the authentication processes give them.
TEST_F(CmdUserTest, AnswerOptions) {
    setup("authent_method halvane\nno_dotforward true\n");
    struct { const char* opts; long quota; } quotas[] = {
        {"quota=\"5M\"", 5L * 1048576}, {"quota=\"2k\"", 2048}, {"quota=\"-7\"", 7}, {"quota=\"\"", 0}, {"", 0},
    };
    for (const auto& q : quotas) {
        chan_freechain(chans[c]);
        EXPECT_EQ(answer("bob@mail.test.example", std::string("+OK bob@mail.test.example /d/bob 5/6 ") + q.opts),
                  "250 Command RCPT User found OK\r\n");
        auto v = chain();
        ASSERT_EQ(v.size(), 1u) << q.opts;
        EXPECT_EQ(v[0]->quota, q.quota) << q.opts;
        EXPECT_EQ(v[0]->uinfo, "bob*/d/bob*/d/bob.fwd*5/6");
    }
    struct { const char* fwd; std::vector<std::string> paths; } fwds[] = {
        {"$user, a@remote.example", {"<a@remote.example>", "bob@mail.test.example"}},
        {"a@remote.example", {"<a@remote.example>"}},
        {"$USER,,$home,nowhere", {"<nowhere@mail.test.example>", "bob@mail.test.example"}},
        {"|/bin/prog", {"<|/bin/prog>"}},
    };
    for (const auto& f : fwds) {
        chan_freechain(chans[c]);
        answer("bob@mail.test.example", std::string("+OK bob@mail.test.example /d/bob 5/6 fwd=\"") + f.fwd + "\"");
        std::vector<std::string> got;  // in the order added
        for (Fwddata* n : chain()) got.insert(got.begin(), n->path);
        EXPECT_EQ(got, f.paths) << f.fwd;
    }
    EXPECT_EQ(chain()[0]->uinfo, "special 5/6 |/bin/prog|mail.test.example");
    // A uid alone takes the gid of the group "mail".
    chan_freechain(chans[c]);
    answer("bob@mail.test.example", "+OK bob@mail.test.example /d/bob 5");
    group* g = getgrnam("mail");
    EXPECT_EQ(only_uinfo(), "bob*/d/bob*/d/bob.fwd*5/" + std::to_string(g ? g->gr_gid : 0));
}

TEST_F(CmdUserTest, FailedAnswers) {
    struct {
        const char* conf;
        const char* line;
        const char* reply;
        const char* delayed;  // uinfo of the reported node
    } cases[] = {
        {"", "garbage", "450 Command RCPT User <bob@mail.test.example> not OK\r\n", nullptr},
        {"", "+OK bob@mail.test.example /d/bob", "450 Command RCPT User <bob@mail.test.example> not OK\r\n", nullptr},
        {"", "-DEAD XXX AUTHENT PROCESS DIED",
         "450 Command RCPT User not OK. User database is down or broken. Try again later.\r\n", nullptr},
        {"", "-ERR bob", "550 Command RCPT User <bob@mail.test.example> not OK\r\n", nullptr},
        {"delay_badrcpt true\n", "-DEAD XXX AUTHENT PROCESS DIED", "250 Command RCPT accepted\r\n",
         "401 The user authentication on this system is down. Please try again later"},
        {"delay_badrcpt true\n", "-ERR bob", "250 Command RCPT accepted\r\n", "501 Unknown recipient"},
        {"delay_badrcpt true\n", "bad", "250 Command RCPT accepted\r\n",
         "501 The user authentication on this system is down. Please try again later"},
        {"", "+OK ..@mail.test.example config 0/0", "550 Command RCPT User <bob@mail.test.example> not OK\r\n",
         nullptr},
    };
    for (const auto& tc : cases) {
        tcp_startup();
        cmd_chan_reset_all();
        setup(std::string("authent_method halvane\n") + tc.conf);
        tcp_pause(c);
        EXPECT_EQ(answer("bob@mail.test.example", tc.line), tc.reply) << tc.line;
        EXPECT_NE(tcp_state(c), T_PAUSED) << tc.line;
        auto v = chain();
        if (!tc.delayed) {
            EXPECT_EQ(v.size(), 0u) << tc.line;
            continue;
        }
        ASSERT_EQ(v.size(), 1u) << tc.line;
        EXPECT_EQ(v[0]->path, "<bob@mail.test.example>");
        EXPECT_EQ(v[0]->uinfo, tc.delayed);
        EXPECT_EQ(v[0]->ignore, 1);
    }
}

// An authentication process that ends at once: the lookup fails as a dead
// process, the session goes on.
TEST_F(CmdUserTest, ExternalMethodWithAProcessThatEnds) {
    setup("authent_method external\nauthent_process /bin/false\n");
    EXPECT_EQ(lookup_method(), LOOKUP_EXTERNAL);
    EXPECT_EQ(say("RCPT TO:<bob@mail.test.example>"), "");
    EXPECT_EQ(tcp_state(c), T_PAUSED);
    std::string reply;
    for (int i = 0; i < 500 && reply.empty(); ++i) {
        usleep(10000);
        lookup_idle();
        reply = replies();
    }
    EXPECT_EQ(reply, "450 Command RCPT User not OK. User database is down or broken. Try again later.\r\n");
    EXPECT_NE(tcp_state(c), T_PAUSED);
    EXPECT_EQ(say("NOOP").substr(0, 3), "250");
    lookup_killall();
}

// What the external processes would be asked: the prefixed name, or the
// name with its domain; a legacy process of a host domain gets the name.
TEST_F(CmdUserTest, ExternalRequestNames) {
    struct { const char* conf; const char* rcpt; const char* request; } cases[] = {
        {"", "bob@virt.example", "lookup vu_bob"},
        {"", "bob@mail.test.example", "lookup bob"},
        {"authent_domain true\n", "bob@virt.example", "lookup bob@virt.example"},
        {"authent_domain true\nauthent_domain_legacy true\n", "bob@virt.example", "lookup bob@virt.example"},
        {"authent_domain true\nauthent_domain_legacy true\n", "bob@mail.test.example", "lookup bob"},
        {"preserve_domain true\n", "bob@other.test.example", "lookup bob@other.test.example"},
        {"authent_domain true\n", "bob@other.test.example", "lookup bob@mail.test.example"},
    };
    for (const auto& tc : cases) {
        tcp_startup();
        cmd_chan_reset_all();
        setup(std::string("authent_method external\nauthent_process /bin/false\nhost_domain other.test.example\n"
                          "vdomain vu 127.0.0.2 virt.example\n") + tc.conf);
        say(std::string("RCPT TO:<") + tc.rcpt + ">");
        EXPECT_NE(main_log().find(std::string(" sending ") + tc.request + " to external lookup"), std::string::npos)
            << tc.conf << tc.rcpt;
    }
}

TEST_F(CmdUserTest, MethodChoice) {
    struct { const char* conf; int method; } cases[] = {
        {"", LOOKUP_PASSWD}, {"authent_method halvane\n", LOOKUP_INTERNAL},
        {"authent_method UNIX_USER\n", LOOKUP_PASSWD},
    };
    for (const auto& tc : cases) {
        conf(tc.conf);
        lookup_xinit();
        EXPECT_EQ(lookup_method(), tc.method) << tc.conf;
    }
    conf("authent_method nt_user\n");
    EXPECT_EXIT(lookup_xinit(), ::testing::ExitedWithCode(1), "");
    conf("authent_method other\n");
    EXPECT_EXIT(lookup_xinit(), ::testing::ExitedWithCode(1), "");
    conf("authent_method external\n");
    EXPECT_EXIT(lookup_xinit(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
