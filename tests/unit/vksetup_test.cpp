// Tests of the setup wizard: the question functions and the log, the parts
// a distribution holds, the generated configuration block and templates,
// reading an existing configuration, and the texts of the installed files
// and system-file edits.  Answers come on standard input (a temporary file).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "capture_out.h"
#include "keskel/vksetup/keskel_setup.h"
#include "keskel/vksetup/newconf.h"
#include "mailid/mailid.h"

using namespace vksetup;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next call reads it.
void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Fixture for the wizard, whose answers live in the global st. Each test gets a directory of its
// own for the log and the answers file, screen text goes to out, and setup_reset and mailid_reset
// bring the shared state back to its start. Questions read standard input, so a test calls feed
// before it asks.
class Wizard : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the template has to be a writable array.
        char tmpl[] = "/tmp/vksetup_test.XXXXXX";
        dir = mkdtemp(tmpl);
        log = dir + "/vksetup.log";
        setup_set_log(log);
        setup_set_output(out.f);
        setup_reset();
        mailid_reset();
    }
    void TearDown() override {
        // The output goes back to stdout while out still exists; the members are destroyed after
        // TearDown.
        setup_set_output(stdout);
        setup_set_log(SETUP_LOG);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
    }
    // feed - the answers the next questions read
    void feed(const std::string& text) {
        std::string path = dir + "/answers";
        put(path, text);
        // Reopening stdin starts at the first line of the new text and discards answers left over
        // from an earlier feed.
        ASSERT_NE(freopen(path.c_str(), "r", stdin), nullptr);
    }
    // prompts - how many times the text was printed
    int prompts(const std::string& text) {
        // out keeps the text of the whole test, so a caller that wants the prompts of one question
        // takes the count before it and subtracts.
        std::string o = out.text();
        int n = 0;
        for (size_t p = o.find(text); p != std::string::npos; p = o.find(text, p + 1)) n++;
        return n;
    }
    Capture out;
    std::string dir, log;
};

TEST_F(Wizard, YesNoQuestionReadsAnyYAsYes) {
    struct Case {
        const char* answer;
        int deflt;
        int want;
    };
    // A "y" anywhere makes yes, so "okay" and "maybe" count while "sure" does not. An empty line
    // takes the default, and "NoDefault" gives NODEFAULT even though the default offered is 1.
    const Case cases[] = {
        {"Y", 0, 1},    {"yes", 0, 1}, {"okay", 0, 1}, {"maybe", 0, 1},     {"n", 1, 0},
        {"no", 1, 0},   {"sure", 1, 0}, {"", 1, 1},    {"", 0, 0},          {"NoDefault", 1, NODEFAULT},
        {"", NODEFAULT, NODEFAULT},
    };
    for (const auto& c : cases) {
        feed(std::string(c.answer) + "\n");
        EXPECT_EQ(user_ok("Go on", c.deflt), c.want) << "'" << c.answer << "' default " << c.deflt;
    }
    EXPECT_EQ(prompts("Go on [nodefault] ? "), 1);
    EXPECT_NE(slurp(log).find("Asked (Go on) answer (okay)\n"), std::string::npos);
    EXPECT_NE(slurp(log).find("Asked (Go on) answer (no)\n"), std::string::npos);  // empty answer, default no
}

TEST_F(Wizard, TextQuestionRefusesYesNoWords) {
    struct Case {
        const char* input;
        const char* deflt;
        const char* want;
        int asked;
    };
    // A whole answer of y, n, yes or no in any case is asked again: "yes please" passes, and "n",
    // "NO" and "YES" cost three extra prompts before "abc". The line end goes, a carriage return
    // included, but the blank before it stays.
    const Case cases[] = {
        {"y\nyes please\n", "d", "yes please", 2},
        {"\n", "the default", "the default", 1},
        {"n\nNO\nYES\nabc\n", "", "abc", 4},
        {"two words \r\n", "", "two words ", 1},
    };
    for (const auto& c : cases) {
        feed(c.input);
        int before = prompts("Name [");
        std::string answer;
        EXPECT_EQ(user_ask("Name", c.deflt, answer), 1);
        EXPECT_EQ(answer, c.want) << c.input;
        EXPECT_EQ(prompts("Name [") - before, c.asked) << c.input;
    }
    EXPECT_NE(out.text().find("Name [the default] ? "), std::string::npos);
    EXPECT_NE(slurp(log).find("Asked (Name) answer (yes please)\n"), std::string::npos);
}

TEST_F(Wizard, PasswordAnswerNeverReachesTheLog) {
    feed("s3cretpass\n");
    std::string pass;
    user_ask("Password for manager control of KESKEL", "123", pass, true);
    EXPECT_EQ(pass, "s3cretpass");
    std::string l = slurp(log);
    EXPECT_NE(l.find("Asked (Password for manager control of KESKEL)\n"), std::string::npos);
    // The search uses the first part of the password so that a cut-off copy would be found too.
    EXPECT_EQ(l.find("s3cret"), std::string::npos);

    // An old password offered as the default is named, not shown.
    feed("\n");
    // The fifth argument replaces the default inside the brackets. An empty answer still returns
    // the real default, "oldpw".
    user_ask("New manager password", "oldpw", pass, true, "the old manager_password");
    EXPECT_EQ(pass, "oldpw");
    EXPECT_NE(out.text().find("New manager password [the old manager_password] ? "), std::string::npos);
    EXPECT_EQ(out.text().find("oldpw"), std::string::npos);
    EXPECT_EQ(slurp(log).find("oldpw"), std::string::npos);
}

TEST_F(Wizard, PathQuestionRefusesBlanksAndUnsafeCharacters) {
    struct Case {
        const char* input;
        const char* want;
        int refused;
    };
    // Each refused line costs one "Please enter" and the next line is read. Outer blanks are
    // trimmed, an inner blank or a relative path is refused, and so are ";", "$(" and backquotes,
    // while "-", ".", "_", "+" and a final "/" pass. An empty line returns the default.
    const Case cases[] = {
        {"/usr/local/va rnok\n  /usr/local/varnok  \n", "/usr/local/varnok", 1},
        {"relative/dir\n/ok\n", "/ok", 1},
        {"/opt/x;rm\n/opt/$(id)\n/opt/a`b`\n/opt/v-1.2_x+y/\n", "/opt/v-1.2_x+y/", 3},
        {"\n", "/given/default", 0},
    };
    for (const auto& c : cases) {
        feed(c.input);
        std::string answer;
        int before = prompts("Please enter");
        user_path_ask("Where", "/given/default", answer);
        EXPECT_EQ(answer, c.want) << c.input;
        EXPECT_EQ(prompts("Please enter") - before, c.refused) << c.input;
    }
    EXPECT_EQ(prompts("Sorry we do not support paths with spaces in them.\n"), 1);
}

TEST_F(Wizard, BlankCheckAllowsOuterBlanksOnly) {
    struct Case {
        const char* text;
        bool spaces;
    };
    // The check stops at the end of the line: "/a/b \r\nx y" is accepted although a blank follows
    // in the second line.
    const Case cases[] = {{"/a/b", false}, {"  /a/b\t ", false}, {"/a b", true},
                          {"/a\tb", true}, {"/a/b \r\nx y", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(has_spaces(c.text), c.spaces) << "'" << c.text << "'";
}

TEST_F(Wizard, NumberQuestionHasAMaximumAndAnOptionalMinimum) {
    struct Case {
        const char* input;
        int deflt, max, min;
        int want;
        int asked;
    };
    // The smallest int stands for no minimum. It is written as a subtraction because 2147483648
    // does not fit an int before the minus sign is applied.
    const int none = -2147483647 - 1;
    // Above the maximum or below the minimum the question comes again: with a range of 0 to 2,
    // "-1" and "3" are refused and "1" answers the third prompt. Text that is no number counts as
    // 0, and a number followed by words is read up to the words. A bare "yes" is refused as in
    // user_ask.
    const Case cases[] = {
        {"5\n3\n", 1, 4, none, 3, 2},  {"0\n", 1, 4, none, 0, 1},  {"-7\n", 1, 4, none, -7, 1},
        {"\n", 2, 4, none, 2, 1},      {"abc\n", 1, 4, none, 0, 1}, {"yes\n2 please\n", 1, 4, none, 2, 2},
        {"-1\n3\n1\n", 2, 2, 0, 1, 3},
    };
    for (const auto& c : cases) {
        feed(c.input);
        int before = prompts("Pick [");
        EXPECT_EQ(user_int_ask("Pick", c.deflt, c.max, c.min), c.want) << c.input;
        EXPECT_EQ(prompts("Pick [") - before, c.asked) << c.input;
    }
    EXPECT_NE(slurp(log).find("Asked (Pick) answer (-7)\n"), std::string::npos);
}

TEST_F(Wizard, EndOfInputStopsTheWizard) {
    feed("");
    std::string answer;
    // The wizard ends the process at the end of input, so the call runs in a child process and its
    // exit code 1 is checked there.
    EXPECT_EXIT(user_ask("Name", "x", answer), ::testing::ExitedWithCode(1), "");
}

TEST_F(Wizard, MessagesGoToTheLogAndTheScreen) {
    xpmsg("shown %d\n", 1);
    xmsg("logged %s\n", "only");
    pmsg("printed only\n");
    EXPECT_EQ(out.text(), "shown 1\nprinted only\n");
    EXPECT_EQ(slurp(log), "shown 1\nlogged only\n");
    setup_set_log(dir + "/no/such/dir/vksetup.log");
    xpmsg("still printed\n");  // the log line is lost, the message is not
    EXPECT_NE(out.text().find("still printed\n"), std::string::npos);
}

TEST_F(Wizard, PartsFollowTheDistributionFiles) {
    struct Case {
        std::vector<const char*> files;
        const char* dapps;
        const char* dent;
        // True where mirrek_path is expected to equal tolmar_path, which happens without
        // vk_conf.tpl; with it the path gets a mirrek directory of its own below.
        bool mirrek_is_tolmar;
        const char* keskel_path;
    };
    const Case cases[] = {
        {{}, "KESKEL", "POP3", true, ""},
        {{"vk_conf.tpl"}, "TOLMAR/KESKEL", "POP3 or SMTP", false, "/usr/local/varnok"},
        {{"vk_conf.tpl", "br_conf.tpl", "wembled"}, "TOLMAR/KESKEL/BRUSK/WEMBLE", "POP3 or SMTP or IMAP", false,
         "/usr/local/varnok"},
        {{"br_conf.tpl", "wembled.exe"}, "KESKEL/BRUSK/WEMBLE", "POP3 or IMAP", true, ""},
    };
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        std::string d = dir + "/dist" + std::to_string(i);
        mkdir(d.c_str(), 0700);
        for (const char* f : c.files) put(d + "/" + f, "");
        // detect_parts looks for the files in the current directory, and their presence is enough,
        // as they are empty. The reset that follows keeps the parts found for one row out of the
        // next.
        ASSERT_EQ(chdir(d.c_str()), 0);
        setup_reset();
        detect_parts();
        EXPECT_EQ(st.dapps, c.dapps);
        EXPECT_EQ(st.dent, c.dent);
        EXPECT_EQ(st.tolmar_path, "/usr/local/varnok");
        EXPECT_EQ(st.mirrek_path, c.mirrek_is_tolmar ? "/usr/local/varnok" : "/usr/local/varnok/mirrek");
        EXPECT_EQ(st.keskel_path, c.keskel_path);
    }
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(Wizard, ManagerAnswerBecomesNamesOrAddresses) {
    struct Case {
        const char* answer;
        const char* names;
        const char* addrs;
        const char* lookup;
    };
    // Entries made of digits, dots and stars are addresses, and the blank after a comma is
    // dropped. A name such as "my.domain.*.*" goes to the other list and turns lookup_names on.
    const Case cases[] = {
        {"*", "", "*", "false"},
        {"161.29.4.3, 161.*.5.4", "", "161.29.4.3,161.*.5.4", "false"},
        {"my.domain.*.*", "my.domain.*.*", "", "true"},
    };
    for (const auto& c : cases) {
        st.lookup_names = "false";
        split_manager_list(c.answer);
        EXPECT_EQ(st.manager_ip_name, c.names) << c.answer;
        EXPECT_EQ(st.manager_ip_address, c.addrs) << c.answer;
        EXPECT_EQ(st.lookup_names, c.lookup) << c.answer;
    }
    EXPECT_EQ(relay_default_of("10.1.2.3"), "127.0.0.1,10.1.2.*");
    EXPECT_EQ(relay_default_of("localhost"), "localhost");
    std::string p = random_password();
    EXPECT_FALSE(p.empty());
    EXPECT_EQ(p.find_first_not_of("0123456789"), std::string::npos) << p;
    EXPECT_NE(p, random_password());
}

// conf_state - the answers of a POP3-only install
void pop_only_state() {
    // No reset happens here, so the has_ flags must still be false from setup_reset when this is
    // to describe a POP3-only install. The full case in AnswersDecideTheSettingLines builds on it
    // by turning them on.
    st.keskel_path = "/usr/local/keskel";
    st.work_path = "/var/varnok";
    st.log_path = "/var/varnok";
    st.drop_path = "/var/spool/mail";
    st.bin_path = "drop_path";
    st.authent_method = "unix_user";
    st.hash_spool = 2;
}

TEST_F(Wizard, PopOnlyBlockHasNoSmtpLines) {
    pop_only_state();
    st.manager_ip_address = "*";
    const std::string want =
        "\n# -------- VKSETUP generated settings -----------\n"
        "# Path for KESKEL installation\nkeskel_path /usr/local/keskel\n\n"
        "# Path for work files\nwork_path /var/varnok\n\n"
        "# Path for log files\nlog_path /var/varnok\n"
        "# Logging level, one of debug,info or error\nlog_level info\n\n"
        "# Path for drop files\ndrop_path /var/spool/mail\n\n"
        "# Path for bin directories\nbin_path drop_path\n\n"
        "# Number of Slave processes for handling burst to bin files asynchronously\nslave_number 4\n\n"
        "# Slave process should be used for bursting drop files larger than this (in bytes)\n"
        "slave_burst_size 500000\n\n"
        "# Username/password authentication method \nauthent_method unix_user\n\n"
        "# All drop file names get lowercased  \n"
        "# DO NOT CHANGE this setting unless you know what you are doing!.\n"
        "# This should only be changed when using with a case sensitive authent module\n"
        "# It MUST be on if using hvauth.\n"
        "# If in doubt ask " + mailid_get(MID_SUPPORT_EMAIL) + " before changing it.\n"
        "lowercase_dropfile true\n"
        "# All passwords get lowercased before POP login \n"
        "# (uncomment this setting if you want users to be able to supply their  \n"
        "# password in any case, but be aware that the POP server will only ever   \n"
        "#  provide lowercase passwords to the auth module. ) \n"
        "#lowercase_password true\n\n"
        "# Valid ip addresses for manager connections\nmanager_ip_address 127.0.0.1,*\n\n"
        "# Method of hashing drop file directories or none\nhash_spool 2\n\n"
        "# ----------- End of VKSETUP generated settings\n\n";
    EXPECT_EQ(conf_block(), want);
}

// lines_of - the setting lines (not comments, not empty) of a text
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    for (const auto& l : split_lines(text))
        if (!l.empty() && l[0] != '#') v.push_back(l);
    return v;
}

TEST_F(Wizard, AnswersDecideTheSettingLines) {
    struct Case {
        const char* name;
        void (*answers)();
        std::vector<std::string> want;  // setting lines after slave_burst_size, in order
    };
    const Case cases[] = {
        {"full install, gateway, limits, manager names, external",
         [] {
             pop_only_state();
             st.has_smtp = st.has_brusk = st.has_mirrek = true;
             st.keskel_path = st.tolmar_path = "/usr/local/varnok";
             st.mirrek_path = "/usr/local/varnok/mirrek";
             st.brusk_path = "/usr/local/varnok/brusk";
             st.bin_path = "/var/bins";
             st.isexternal = true;
             st.authent_method = "External";
             st.authent_process = "/usr/local/varnok/hvauth";
             st.limit_access = true;
             st.valid_users = "*";
             st.user_ip_name = "";
             st.user_ip_address = "10.*";
             split_manager_list("admin.example.*");
             st.check_gid = true;
             st.hash_spool = 1;
             st.sysadmin = "admin@mail.test.example";
             st.myname = "mail.test.example";
             st.domains = {"other.example", "*.third.example", ""};
             st.add_gateway = true;
             st.gateways = {"10.0.0.1", "relay.example 25"};
             st.forward_from_ip = "127.0.0.1,10.1.2.*";
         },
         {"mirrek_path /usr/local/varnok/mirrek", "lookup_names true", "authent_method External",
          "authent_process /usr/local/varnok/hvauth", "authent_domain true", "lowercase_dropfile true",
          "valid_users *", "user_ip_name ", "user_ip_address 127.0.0.1,10.*",
          "manager_ip_name admin.example.*", "hash_spool 1", "check_gid mail",
          "tolmar_path /usr/local/varnok", "sysadmin admin@mail.test.example",
          "host_domain mail.test.example", "host_domain other.example", "host_domain *.third.example",
          "gateway * 10.0.0.1", "gateway relay.example 25", "forward_from_ip 127.0.0.1,10.1.2.*",
          "auth_allow relay", "brusk_path /usr/local/varnok/brusk"}},
        {"SMTP part, no gateway answered, gateways read from the configuration",
         [] {
             pop_only_state();
             st.has_smtp = true;
             st.tolmar_path = "";
             st.myname = "m.example";
             st.gateways = {"a.example", "b.example"};
             st.forward_from_ip = "*";
             st.manager_ip_address = "1.2.3.*";
         },
         {"authent_method unix_user", "lowercase_dropfile true", "manager_ip_address 127.0.0.1,1.2.3.*",
          "hash_spool 2", "sysadmin ", "host_domain m.example", "gateway a.example", "gateway b.example",
          "forward_from_ip *"}},
    };
    for (const auto& c : cases) {
        setup_reset();
        c.answers();
        std::vector<std::string> got = lines_of(conf_block());
        // The assertion guards the begin() + 8 below. The eight lines skipped are keskel_path,
        // work_path, log_path, log_level, drop_path, bin_path, slave_number and slave_burst_size.
        ASSERT_GE(got.size(), 8u) << c.name;
        EXPECT_EQ(std::vector<std::string>(got.begin() + 8, got.end()), c.want) << c.name;
    }
}

// The administrator's address gets the watchdog's alerts and postmaster's
// mail: one on a local domain that names no user is aliased to root.
TEST_F(Wizard, AdministratorWithoutAMailboxIsAliasedToRoot) {
    struct Case {
        const char* sysadmin;
        bool external;
        const char* alias;  // admin_alias after the check
    };
    // The part before "@" is lowercased, without "<", and checked when the domain is myname or one
    // of domains. root is a user and needs no alias, elsewhere.example is not local, and external
    // authentication skips the check. The rows rely on the test host having no user nosuch-adm9.
    const Case cases[] = {
        {"nosuch-adm9@mail.test.example", false, "nosuch-adm9"},
        {"<NoSuch-Adm9@Mail.Test.Example>", false, "nosuch-adm9"},
        {"nosuch-adm9@other.example", false, "nosuch-adm9"},
        {"root@mail.test.example", false, ""},
        {"nosuch-adm9@elsewhere.example", false, ""},
        {"nosuch-adm9@mail.test.example", true, ""},
    };
    for (const auto& c : cases) {
        setup_reset();
        st.has_smtp = true;
        st.tolmar_path = "/usr/local/varnok";
        st.myname = "mail.test.example";
        st.domains = {"other.example", ""};
        st.sysadmin = c.sysadmin;
        st.isexternal = c.external;
        check_sysadmin();
        EXPECT_EQ(st.admin_alias, c.alias) << c.sysadmin;
        // The newline in front makes sure the setting starts a line, so a commented-out one would
        // not count.
        bool line = conf_block().find("\nalias_file /usr/local/varnok/aliases\n") != std::string::npos;
        EXPECT_EQ(line, *c.alias != '\0') << c.sysadmin;
    }
    EXPECT_NE(out.text().find("\"nosuch-adm9: root\" of the alias file /usr/local/varnok/aliases"),
              std::string::npos)
        << out.text();
}

TEST_F(Wizard, StubIsKnownByItsVersionText) {
    const std::string stub = dir + "/drommel", other = dir + "/sendmail";
    // The literal is split after \x7f because E is a hexadecimal digit and would be taken into the
    // escape.
    put(stub, std::string("\x7f" "ELF...\ndrommel version %s\n") + STUB_MARK + "\n...");
    put(other, "#!/bin/sh\necho the system's own command\n");
    EXPECT_TRUE(is_stub(stub));
    EXPECT_FALSE(is_stub(other));
    EXPECT_FALSE(is_stub(dir + "/missing"));
}

TEST_F(Wizard, InitScriptCarriesTheBlockThatEnablesIt) {
    st.has_smtp = st.has_mirrek = true;
    st.mirrek_path = "/usr/local/varnok/mirrek";
    std::string t = init_script_text();
    EXPECT_NE(t.find("### BEGIN INIT INFO\n# Provides:          varnok\n"), std::string::npos) << t;
    EXPECT_NE(t.find("# Default-Start:     2 3 4 5\n# Default-Stop:      0 1 6\n"), std::string::npos) << t;
    size_t n = 0;
    const char* const* links = run_level_links(n);
    ASSERT_GT(n, 0u);
    // this host's own layout decides the script's path and the links
    bool initd = initd_layout();
    EXPECT_EQ(init_script_path(), initd ? "/etc/init.d/varnok" : "/etc/rc.d/init.d/varnok.init");
    // rfind with position 0 tests whether the link starts with the prefix. The expected values
    // follow initd_layout because hosts keep these directories in different places.
    EXPECT_EQ(std::string(links[0]).rfind(initd ? "/etc/rc0.d/" : "/etc/rc.d/rc0.d/", 0), 0u);
}

TEST_F(Wizard, TemplatesLoseTheKeysTheBlockOwns) {
    // Keys are matched in any case and after leading blanks, so "Work_Path" and "\tHash_Spool" go.
    // Commented-out lines stay, and a line of blanks becomes an empty one.
    const std::string tpl =
        "# comment kept\n"
        "Work_Path /elsewhere\n"
        "#work_path /commented\n"
        "   \t\n"
        "log_level debug\n"
        "manager_password oldsecret\n"
        "\tHash_Spool 3\n"
        "pop_port 110\n";
    EXPECT_EQ(template_lines(tpl, KS_DROPPED, true),
              "# comment kept\n#work_path /commented\n\nlog_level debug\npop_port 110\n");
    EXPECT_EQ(prompts("manager_password is an obsolete setting and should be removed from varnok.conf\n"), 1);
    EXPECT_EQ(template_lines("smtp 127.0.0.1\nDomain x\nlist_key 1\n", BR_DROPPED, false), "list_key 1\n");
    EXPECT_EQ(template_lines("tolmar_path /x\nsysadmin a@b\nlog_path /y\n", VK_DROPPED, false), "log_path /y\n");
}

TEST_F(Wizard, ObsoletePasswordLinesAreCommentedOutWithoutTheirValue) {
    std::string path = dir + "/varnok.conf";
    // The key is written back in lower case without its value, the line already commented stays as
    // it is, and the last line, which has no newline here, gets one.
    put(path, "work_path /w\nManager_Password  topsecret\n#manager_password old\nlog_level info");
    chmod(path.c_str(), 0640);
    EXPECT_EQ(newconf(path), 1);
    EXPECT_EQ(slurp(path), "work_path /w\n#manager_password\n#manager_password old\nlog_level info\n");
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0640u);  // the file keeps its mode
    EXPECT_EQ(prompts("Commenting out manager_password line from varnok.conf\n"), 1);
    EXPECT_EQ(newconf(path), 0);
    EXPECT_EQ(newconf(dir + "/missing.conf"), 0);
}

TEST_F(Wizard, ExistingConfigurationFillsTheDefaults) {
    std::string conf = "keskel_path /usr/local/varnok\n"
                       "WORK_PATH /var/varnok\n"
                       "stats_path\n"  // a key without a value
                       "gateway * 10.0.0.1\tcomment\n"
                       "gateway relay.example 25\n"
                       "mirrek_path /usr/local/varnok/mirrek\n"
                       "tolmar_path /usr/local/varnok\n"
                       "sysadmin root@example.org\n"
                       "manager_password oldpw\n"
                       "brusk_path /usr/local/varnok/brusk\n";
    // With the two above this makes 27 gateways. The first 20 are kept, so the last one is g17 at
    // index 19.
    for (int i = 0; i < 25; i++) conf += "gateway g" + std::to_string(i) + "\n";
    EXPECT_EQ(find_config_text(conf), 0);
    EXPECT_EQ(st.keskel_path, "/usr/local/varnok");
    EXPECT_EQ(st.work_path, "/var/varnok");
    // The text has no log_path, so it takes the value of work_path.
    EXPECT_EQ(st.log_path, "/var/varnok");
    EXPECT_EQ(st.stats_path, "");
    ASSERT_EQ(st.gateways.size(), 20u);
    EXPECT_EQ(st.gateways[0], "* 10.0.0.1");
    EXPECT_EQ(st.gateways[1], "relay.example 25");
    EXPECT_EQ(st.gateways[19], "g17");
    EXPECT_EQ(st.sysadmin, "root@example.org");
    EXPECT_EQ(st.mpass, "oldpw");
    EXPECT_TRUE(st.conf_pass_found);

    setup_reset();
    st.work_path = "/var/varnok";
    // The result counts the refused paths: one with ";" and one that is relative. Their fields
    // stay empty, and the good log_path is still taken.
    EXPECT_EQ(find_config_text("tolmar_path /x;reboot\nkeskel_path relative/dir\nlog_path /var/log/vk\n"), 2);
    EXPECT_EQ(st.tolmar_path, "");
    EXPECT_EQ(st.keskel_path, "");
    EXPECT_EQ(st.log_path, "/var/log/vk");
}

// full_state - an SMTP install with the watchdog and the list server
void full_state() {
    st.has_smtp = st.has_brusk = st.has_mirrek = true;
    st.keskel_path = st.tolmar_path = "/usr/local/varnok";
    st.brusk_path = "/usr/local/varnok/brusk";
    st.mirrek_path = "/usr/local/varnok/mirrek";
    st.log_path = "/usr/local/varnok/log";
    st.sysadmin = "admin@mail.test.example";
    // Called last because the start and watch texts are made from the paths set above.
    build_start_texts();
}

TEST_F(Wizard, StartScriptsAndWatchFiles) {
    full_state();
    EXPECT_EQ(st.start_pop, "/usr/local/varnok/keskel_start.sh");
    EXPECT_EQ(st.start_mirrek, "/usr/local/varnok/mirrek/mr_start.sh");
    EXPECT_EQ(st.pid_removal, "rm -f /usr/local/varnok/mirrek/*.pid");
    EXPECT_EQ(start_script_text(st.keskel_path, "keskel"),
              "cd /usr/local/varnok\nulimit -c 20000\n/usr/local/varnok/keskel\n");
    // The name given picks both the log file and the pid file, and the latter lies in mirrek_path,
    // where the command in pid_removal deletes it before a start.
    EXPECT_EQ(watch_file_text(st.start_smtp, "tolmar"),
              "exec /usr/local/varnok/vk_start.sh\ntime 20\nrest 5\nsysadmin admin@mail.test.example\n"
              "logfile /usr/local/varnok/log/tolmar.log\npidf /usr/local/varnok/mirrek/tolmar.pid\n");
}

TEST_F(Wizard, InitScriptStartsTheWatchdogOrTheServers) {
    full_state();
    std::string t = init_script_text();
    EXPECT_EQ(t.substr(0, 12), "#!/bin/sh\n#\n");
    // With the watchdog installed, the start branch removes old pid files first and then starts
    // the watchdog.
    EXPECT_NE(t.find("  start)\n        # start servers\n        echo -n \"Starting Varnok servers: \"\n        echo\n"
                     "        rm -f /usr/local/varnok/mirrek/*.pid\n        /usr/local/varnok/mirrek/mirrek\n        ;;\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("        pondet shutdown 10\n        cavrel shutdown\n"
                     "        cp /usr/local/varnok/mirrek/brusk.pid /usr/local/varnok/mirrek/brusk.exit\n"),
              std::string::npos)
        << t;
    const std::string tail = "        exit 1\nesac\n\nexit 0\n";
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail);

    setup_reset();
    st.keskel_path = "/usr/local/keskel";
    // Without the watchdog the branch calls the start script directly. init_script_text gets this
    // path from keskel_path itself, as build_start_texts has not been called since the reset.
    EXPECT_NE(init_script_text().find("        /usr/local/keskel/keskel_start.sh\n        ;;\n"), std::string::npos);
    EXPECT_EQ(init_script_text().find("cavrel"), std::string::npos);
}

TEST_F(Wizard, InetdEditsCommentOutAndRestore) {
    // The installed parts decide which lines go: imap stays here because has_imap is off, and is
    // commented out further down once it is on.
    st.has_smtp = true;
    const std::string conf = "pop3\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\tipop3d\n"
                             "#pop3\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\told\n"
                             "POP-3 stream tcp nowait root /x\n"
                             "smtp stream tcp nowait root /y\n"
                             "imap stream tcp nowait root /z\n"
                             "ftp stream tcp nowait root /f\n";
    bool changed = false;
    std::string edited = inetd_comment(conf, changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(edited, "#pop3\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\tipop3d\n"
                      "#pop3\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\told\n"
                      "#POP-3 stream tcp nowait root /x\n"
                      "#smtp stream tcp nowait root /y\n"
                      "imap stream tcp nowait root /z\n"
                      "ftp stream tcp nowait root /f\n");
    EXPECT_EQ(prompts("Commenting out pop-3 or pop3 line from inetd.conf\n"), 2);
    // The restore also uncomments the line that was commented before the install.
    std::string restored = inetd_restore(edited, changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(restored, "pop3\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\tipop3d\n"
                        "pop3\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\told\n"
                        "POP-3 stream tcp nowait root /x\n"
                        "smtp stream tcp nowait root /y\n"
                        "imap stream tcp nowait root /z\n"
                        "ftp stream tcp nowait root /f\n");
    inetd_comment("ftp stream tcp nowait root /f\n", changed);
    EXPECT_FALSE(changed);

    st.has_imap = true;
    st.keskel_path = "/usr/local/varnok";
    // For imap the old line is commented out and one for wembled is added. The restore removes the
    // added line instead of commenting it out, which gives back the first text.
    edited = inetd_comment("imap stream tcp nowait root /z\n", changed);
    EXPECT_EQ(edited, "#imap stream tcp nowait root /z\n"
                      "imap\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\t/usr/local/varnok/wembled\n");
    EXPECT_EQ(inetd_restore(edited, changed), "imap stream tcp nowait root /z\n");
}

TEST_F(Wizard, StartLinesAreAppendedOnceAndCommentedOutOnce) {
    full_state();
    std::string rc = "#!/bin/sh\ntouch /var/lock/subsys/local\n";
    // startup_lines returns just what is to be appended, and the test adds it to rc itself. Given
    // a text that already holds the lines, it returns "" and prints a note.
    std::string add = startup_lines(rc);
    EXPECT_EQ(add, "#\tStartup the MIRREK process\nrm -f /usr/local/varnok/mirrek/*.pid\n"
                   "/usr/local/varnok/mirrek/mr_start.sh\n");
    rc += add;
    EXPECT_EQ(startup_lines(rc), "");
    EXPECT_EQ(prompts("MIRREK startup lines already appended\n"), 1);

    bool changed = false;
    // A line that is already commented gets no second "# ", which is why undoing twice changes
    // nothing. The heading line was a comment from the start and stays.
    std::string undone = startup_undo(rc + "# /usr/local/varnok/mirrek/mr_start.sh\n", changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(undone, "#!/bin/sh\ntouch /var/lock/subsys/local\n#\tStartup the MIRREK process\n"
                      "# rm -f /usr/local/varnok/mirrek/*.pid\n# /usr/local/varnok/mirrek/mr_start.sh\n"
                      "# /usr/local/varnok/mirrek/mr_start.sh\n");
    startup_undo(undone, changed);
    EXPECT_FALSE(changed);

    setup_reset();
    st.keskel_path = "/usr/local/keskel";
    build_start_texts();
    EXPECT_EQ(startup_lines("#!/bin/sh\n"), "#\tStartup the KESKEL mail server\n/usr/local/keskel/keskel_start.sh\n");
}

TEST_F(Wizard, CommandsRunWithoutAShellAndReadNoInput) {
    std::string marker = dir + "/ran";
    // A shell word in an argument stays a plain argument.
    EXPECT_EQ(run_cmd({"/bin/sh", "-c", "read x; echo $? > \"$1\"", "sh", marker}), 0);
    // "sh" is $0 and marker is $1 of the small script, and read ends with status 1 when it finds
    // no input.
    EXPECT_EQ(slurp(marker), "1\n");  // standard input was at its end
    // The argument is one path whose directory "a;touch " does not exist, so touch fails with 1.
    // Had a shell split it at ";", the second touch would have made b.
    EXPECT_EQ(run_cmd({"/usr/bin/touch", dir + "/a;touch " + dir + "/b"}), 1);
    EXPECT_FALSE(file_there(dir + "/b"));
    // 127 reports a program that could not be started, the number shells use for a command not
    // found.
    EXPECT_EQ(run_cmd({dir + "/no-such-program"}), 127);
    EXPECT_NE(out.text().find("Spawn (/usr/bin/touch " + dir + "/a;touch " + dir + "/b)\n"), std::string::npos);
}

TEST_F(Wizard, CopiesReplaceALinkInsteadOfWritingThroughIt) {
    // The ids of the user running the test, so that handing the copy to them needs no root rights.
    st.mail_user = getuid();
    st.mail_group = getgid();
    std::string src = dir + "/prog", dest = dir + "/dest", victim = dir + "/victim";
    mkdir(dest.c_str(), 0755);
    put(src, "program bytes");
    put(victim, "keep me");
    // The link stands where the copy will go. Opening that name for writing would follow it and
    // overwrite victim, so the copy has to replace the link itself.
    ASSERT_EQ(symlink(victim.c_str(), (dest + "/prog").c_str()), 0);
    do_execopy(src, dest);
    EXPECT_EQ(slurp(victim), "keep me");
    EXPECT_EQ(slurp(dest + "/prog"), "program bytes");
    struct stat sb;
    // lstat looks at the name itself; stat would follow a link and report its target as a regular
    // file.
    ASSERT_EQ(lstat((dest + "/prog").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0750u);
    EXPECT_EQ(sb.st_uid, geteuid());
    do_copy(src + ".missing", dest, false);
    EXPECT_NE(out.text().find("Error: " + src + ".missing ("), std::string::npos);
    EXPECT_NE(slurp(log).find("Copy " + src + " --> " + dest + "/prog\n"), std::string::npos);
}

}  // namespace
