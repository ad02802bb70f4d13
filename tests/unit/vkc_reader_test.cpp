// Tests of the configuration file reader: syntax, includes, domain blocks,
// the post-read passes, the collected errors, printall and vkc_combine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/libhooks.h"
#include "vk_conf/vk_conf.h"

namespace {

// The message hooks are plain function pointers that take only the text, so what they receive has
// to be kept at file scope. Each hook appends to its own string, which lets a test check which of
// the three channels a message went through as well as its wording.
std::string g_err, g_info, g_dbg;
void cap_err(const char* t) { g_err += t; }
void cap_info(const char* t) { g_info += t; }
void cap_dbg(const char* t) { g_dbg += t; }

// The configuration, its collected errors and the current domain are process-wide, so a test could
// inherit what an earlier one left behind. SetUp therefore empties them along with the captured
// texts, and gives each test a directory of its own to build include trees in. Echoing switched on
// by printall is outlived by none of this, which is why the test using it comes last.
class Reader : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vkc_reader_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        vkc_clear();
        g_err.clear();
        g_info.clear();
        g_dbg.clear();
        vkc_emsg(cap_err, cap_info, cap_dbg);
    }
    void TearDown() override
    {
        vkc_emsg(nullptr, nullptr, nullptr);
        vkc_clear();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // The unnamed stream is destroyed at the end of its statement, so the text is flushed and
    // closed before the path is handed back. Binary mode keeps NULs and line ends as given. An
    // existing file of the same name is replaced, which lets read() reuse main.conf within one
    // test.
    std::string file(const std::string& name, const std::string& text)
    {
        std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    int read(const std::string& text) { return vkc_read(file("main.conf", text).c_str()); }
    std::string errors() const { return vkc_serrors(); }
};

// Every key's values in every domain, as one text: two configurations that
// dump alike are equivalent to every program.
std::string dump_all()
{
    std::ostringstream out;
    // The current domain is shared state that the loop below changes. It is put back at the end so
    // that the caller's next vkc_get still answers for the domain it had chosen.
    int saved = vkc_get_did();
    // Domain 0 holds the global settings, and blocks are numbered from 1 in file order.
    for (int d = 0; d < vkc_get_nvdid(); d++) {
        vkc_set_did(d);
        for (int k = 0; k < C_LAST; k++) {
            out << d << ' ' << k << ':';
            // One index past the count is printed on purpose: a key with no values still shows
            // what a lookup yields, and a key with three values prints four brackets. vkc_sgetn is
            // needed here because vkc_getn can return a null pointer past the last value, which
            // must not be streamed.
            for (int i = 0; i < vkc_n(k) + 1; i++) out << '[' << vkc_sgetn(k, i) << ']';
            out << '\n';
        }
    }
    vkc_set_did(saved);
    return out.str();
}

TEST_F(Reader, TableSelfTestAndNames)
{
    EXPECT_EQ(vkc_test(), 0);
    // Two spellings may share an id, as both log level names give 6. An unknown name gives -1 but
    // the empty name gives 0, so a test for "not found" has to compare with -1.
    struct { const char* name; int id; } cases[] = {
        {"loglvl", 6}, {"log_lvl", 6}, {"retry_time", 237}, {"max_rcpt_ssn", 220}, {"no_such_key", -1}, {"", 0},
        {"halvane_account", C_HALVANE_ACCOUNT}, {"manager_default_password", C_MAN_DEFAULT_PSWD},
    };
    for (const auto& c : cases) EXPECT_EQ(vkc_find(c.name), c.id) << c.name;
    // Ids run from 0 to 313. This number and the literal ids above must be changed together with
    // the key table.
    EXPECT_EQ(C_LAST, 314);
}

TEST_F(Reader, DomainBlocksEndWithEitherWordInAnyCase)
{
    for (const char* end : {"end_domain", "DOMAIN_END", "End_Domain"}) {
        vkc_clear();
        ASSERT_EQ(read(std::string("tcp_max 10\n"
                                   "domain one.example\nprefix one\ndrop_path /d/one\ntcp_max 11\nsuffix .one\n") +
                       end + "\ntcp_timeout 77\n"),
                  0)
            << errors();
        // The count includes the global domain, so a single block makes 2.
        EXPECT_EQ(vkc_get_nvdid(), 2) << end;
        vkc_set_did(1);
        EXPECT_STREQ(vkc_get(M_TCPMAX), "11");
        EXPECT_STREQ(vkc_get(M_DROPDIR), "/d/one/");
        EXPECT_STREQ(vkc_get(M_TCPTIMEOUT), "77");  // from the global settings
        // vkc_get falls back to the global value, so it returns 77 wherever the line was stored.
        // The null here proves that the end word closed the block and domain 1 got no value of its
        // own.
        EXPECT_EQ(vkc_get_nodefault(M_TCPTIMEOUT), nullptr) << end;
        vkc_set_did(0);
        EXPECT_STREQ(vkc_get(M_TCPMAX), "10");
        EXPECT_STREQ(vkc_get(M_TCPTIMEOUT), "77");
        EXPECT_EQ(vkc_find_did(D_DOMAIN, "one.example"), 1);
    }
}

TEST_F(Reader, IncludesNestTenLevelsBelowTheMainFile)
{
    // level k includes level k+1; the file at level 10 tries an 11th level
    for (int k = 1; k <= 11; k++)
        file("inc" + std::to_string(k),
             "max_others " + std::to_string(k) + "\n" + (k == 1 ? "#INCLUDE " : "#include ") + dir + "/inc" +
                 std::to_string(k + 1) + "\n");
    // The main file is level 0 and incN is level N, so inc10 is opened and its request for inc11
    // is refused. A bare #include and a missing file are passed over too, and the result stays 0
    // with log_days still read.
    ASSERT_EQ(read("#Include " + dir + "/inc1\n#include\n#include " + dir + "/missing\nlog_days 3\n"), 0) << errors();
    EXPECT_EQ(vkc_n(M_MAXOTHER), 1);
    // Each file sets max_others before it includes the next, so the value 1 from inc1 arrives
    // first and is the one kept.
    EXPECT_STREQ(vkc_get(M_MAXOTHER), "1");  // single-valued: later levels are duplicates
    EXPECT_NE(errors().find("Include level too deep 10 ignoring include file " + dir + "/inc11\n"), std::string::npos)
        << errors();
    EXPECT_NE(errors().find("vkc_readn: Can't open varnok.conf include file " + dir + "/missing\n"),
              std::string::npos);
    EXPECT_NE(errors().find("Duplicate lines for non  multi setting 0 {max_others=10} ignored\n"), std::string::npos);
    // inc11 exists and names inc12. No mention of inc12 shows that inc11 was not read at all.
    EXPECT_EQ(errors().find("inc12"), std::string::npos);
    EXPECT_NE(g_info.find("Opening lvl 10 include file " + dir + "/inc10\n"), std::string::npos);
    EXPECT_NE(g_info.find("Include file lvl 10 finished\n"), std::string::npos);
    EXPECT_STREQ(vkc_get(M_LOGDAYS), "3");
}

TEST_F(Reader, DomainLimitCountsLinesBelowItInTheSameFile)
{
    // The blocks carry no end word: the next domain line closes the one before it. Each has a
    // prefix, a suffix and a drop_path, so that the domain limit is the only thing that can make
    // the read fail.
    auto blocks = [](int n) {
        std::string s;
        for (int i = 0; i < n; i++) {
            std::string d = "d" + std::to_string(i);
            s += "domain " + d + "\nprefix " + d + "\nsuffix ." + d + "\ndrop_path /m/" + d + "\n";
        }
        return s;
    };
    const std::string first = "Too many virtual domains.  Try increasing the max_vdomain setting.  The current setting "
                              "is 2, but more virtual domains than that are specified in the conf file.";
    // Exactly as many blocks as the limit is allowed; it takes one more to fail.
    EXPECT_EQ(read(blocks(2) + "end_domain\nmax_vdomain 2\n"), 0) << errors();

    vkc_clear();
    EXPECT_EQ(read("max_vdomain 2\n" + blocks(3) + "end_domain\ntcp_max 5\n"), -1);
    // With a max_vdomain line already read, the message ends here. The note about placing that
    // line above the domains appears only in the case below, where no limit was set.
    EXPECT_EQ(errors(), first + "\n");
    EXPECT_STRNE(vkc_get(M_TCPMAX), "5");  // reading stopped at the third block

    vkc_clear();
    EXPECT_EQ(read(blocks(2049)), -1);
    EXPECT_NE(errors().find("The current setting is 2048, but more virtual domains than that are specified in the conf "
                            "file.  Note that if you have specified a max_vdomain line, this needs to appear in your "
                            "conf file before your vdomain lines, not below them.\n"),
              std::string::npos);
    // The 2048 accepted blocks plus the global domain make 2049; the last block, d2048, was
    // refused.
    EXPECT_EQ(vkc_get_nvdid(), 2049);
}

TEST_F(Reader, DomainLimitInAnIncludeStopsOnlyThatFile)
{
    // A limit of 0 makes the very first vdomain line one too many, so tcp_max below it is not
    // reached. The main file is still read to its end, yet the failure is kept and returned as -1.
    file("inc", "max_vdomain 0\nvdomain p .s dom /d\ntcp_max 5\n");
    EXPECT_EQ(read("#include " + dir + "/inc\nlog_days 9\n"), -1);
    EXPECT_STREQ(vkc_get(M_LOGDAYS), "9");
    EXPECT_STRNE(vkc_get(M_TCPMAX), "5");
}

TEST_F(Reader, StoresByFlags)
{
    // How a line is stored depends on its key. smtp_port splits at commas, gateway gains one value
    // per line with its blanks intact, and max_others keeps its first value and reports the
    // second.
    ASSERT_EQ(read("smtp_port 25 , 26,27\n"
                   "gateway a.example 10.0.0.1\ngateway b.example 10.0.0.2\n"
                   "forward_from_ip 10.0.0.1,10.0.0.2,\n"
                   "max_others 5\nmax_others 6\n"
                   "log_level\n"
                   "forward_from_ip 10.*.0.1-10.*.0.9\n"
                   "bulletin_from   The   Admin\t\n"),
              0)
        << errors();
    EXPECT_EQ(vkc_n(M_SMTP_PORT), 3);
    EXPECT_STREQ(vkc_get_list(M_SMTP_PORT), "25,26,27");
    EXPECT_EQ(vkc_n(M_GATEWAY), 2);
    EXPECT_STREQ(vkc_sgetn(M_GATEWAY, 1), "b.example 10.0.0.2");
    // The list gives two addresses and an empty value. The later line with stars inside a range is
    // rejected whole and adds nothing.
    EXPECT_EQ(vkc_n(M_FORWARDIP), 3);  // a trailing comma adds an empty value
    EXPECT_STREQ(vkc_getn(M_FORWARDIP, 2), "");
    EXPECT_STREQ(vkc_get(M_MAXOTHER), "5");
    EXPECT_STREQ(vkc_get(M_LOGLEVEL), "error");  // a key without value is ignored
    // Blanks before the value and the tab after it are dropped, while runs of blanks inside it
    // survive.
    EXPECT_STREQ(vkc_get(C_BULL_FROM), "The   Admin");
    EXPECT_EQ(errors(),
              "Duplicate lines for non  multi setting 0 {max_others=6} ignored\n"
              "Invalid forward_from_ip line forward_from_ip\n");
}

TEST_F(Reader, CommaSeparatedValuesLoseOneBlankEachSideOfAComma)
{
    // The number of values is the number of commas plus one, empty ones included: "," gives two
    // and ", ," gives three. In the latter, the single blank between the commas is removed and
    // leaves an empty middle value.
    struct Case {
        const char* value;
        std::vector<std::string> values;
    } cases[] = {
        {"25 , 26,27", {"25", "26", "27"}},
        {"a,  b", {"a", " b"}},   // only one blank after the comma goes
        {"a  ,b", {"a ", "b"}},   // only one before it
        {"a,,b", {"a", "", "b"}},
        {"a,b,", {"a", "b", ""}},  // a closing comma adds an empty last value
        {",", {"", ""}},
        {", ,", {"", "", ""}},
        {"a\t,b", {"a ", "b"}},  // a tab is no blank here; vkc_putn collapses it
    };
    for (const auto& c : cases) {
        vkc_clear();
        ASSERT_EQ(read(std::string("dns_host ") + c.value + "\n"), 0) << errors();
        std::vector<std::string> got;
        for (int i = 0; i < vkc_n(M_DNSHOST); i++) got.push_back(vkc_sgetn(M_DNSHOST, i));
        EXPECT_EQ(got, c.values) << c.value;
    }
}

TEST_F(Reader, ForeignKeysPassQuietlyOthersAreReportedButDoNotFail)
{
    // Keys that begin with another program's prefix are skipped without a message, whatever their
    // case. Only foo_bar is reported, and even that leaves the result 0.
    EXPECT_EQ(read("BRUSK_loglvl debug\nWembled_port 143\nbrusk_rotate 70000\nvksvr_port 7110\nTOLMAR_PORT 2525\n"
                   "drommel_temp /tmp\nfoo_bar 1\n"),
              0);
    EXPECT_EQ(errors(), "Unknown ini file setting {foo_bar} ignored\n");
    // The same text goes to the error hook and to the collected errors.
    EXPECT_EQ(g_err, errors());
    EXPECT_STREQ(vkc_get(I_BRUSK_ROTATE), "70000");  // a list-server key the table knows is kept
}

TEST_F(Reader, LongLinesAndAMissingFinalNewline)
{
    std::string longval(2500, 'a');
    ASSERT_EQ(read("sysadmin " + longval + "\nlog_days 3\ntcp_max 9"), 0);
    // the first piece holds 1996 bytes, its last one given up for the newline
    EXPECT_EQ(std::string(vkc_get(M_SYSADMIN)), std::string(1995 - 9, 'a'));
    // The remaining 513 letters are read as a line of their own, whose key is unknown. 1986 + 513
    // is 2499: the one letter missing from 2500 is the byte given up for the newline.
    std::string rest(2500 - (1996 - 9), 'a');
    EXPECT_NE(errors().find("vkc_read: ini line truncated {sysadmin aaa"), std::string::npos);
    EXPECT_EQ(rest.size(), 513u);
    EXPECT_NE(errors().find("Unknown ini file setting {" + rest.substr(0, 400)), std::string::npos);
    EXPECT_STREQ(vkc_get(M_LOGDAYS), "3");
    EXPECT_STREQ(vkc_get(M_TCPMAX), "9");
    // Equality, not a search, shows that the cut line sends nothing to the debug hook; only the
    // unterminated last line does.
    EXPECT_EQ(g_dbg, "vkc_read: missing \\n added to ini line {tcp_max 9}\n");
}

TEST_F(Reader, FallbacksAndSubstitutions)
{
    // Few keys are set here, and the passes after reading fill in the rest. Directories gain a
    // closing slash first, so file names can simply be appended: /opt/keskel becomes /opt/keskel/
    // and then /opt/keskel/tanvik. Of the two host_domain lines the first supplies the host names.
    ASSERT_EQ(read("work_path /var/vk/work/\nkeskel_path /opt/keskel\nhost_domain mail.example\n"
                   "host_domain other.example\ndrop_path /var/mail/\n"),
              0)
        << errors();
    EXPECT_STREQ(vkc_get(M_LOGPATH), "/var/vk/work/");
    EXPECT_STREQ(vkc_get(M_BOMBDIR), "/var/vk/work/");
    EXPECT_STREQ(vkc_get(M_MRPATH), "/opt/keskel/");
    EXPECT_STREQ(vkc_get(C_KESKEL_HOST), "mail.example");
    EXPECT_STREQ(vkc_get(I_BRUSK_DOMAIN), "mail.example");
    EXPECT_STREQ(vkc_get(M_RETRIES), "24");  // max_retrytime's default
    EXPECT_STREQ(vkc_get(C_STATS_PATH), "/var/vk/work/");
    EXPECT_STREQ(vkc_get(C_USERS_FILE), "/var/vk/work/users.idx");
    EXPECT_STREQ(vkc_get(C_BULL_PATH), "/var/vk/work/bulletins/");
    EXPECT_STREQ(vkc_get(C_SLV_PROCESS), "/opt/keskel/tanvik");
    EXPECT_STREQ(vkc_get(C_BIN_PATH), "/var/mail/");
    EXPECT_EQ(vkc_true(C_USE_DROP_DIR), 1);
    // only lines of the file count as set
    EXPECT_EQ(vkc_isset(M_WORK), 1);
    EXPECT_EQ(vkc_isset(M_LOGPATH), 0);
    EXPECT_EQ(vkc_isset(C_KESKEL_HOST), 0);
    EXPECT_EQ(vkc_isset(C_USERS_FILE), 0);
}

TEST_F(Reader, DefaultsWithoutAnyLines)
{
    ASSERT_EQ(read("# nothing\n"), 0);
    // The log path follows the work path even when neither is set. Its own default, ./log/, shows
    // only when the passes have not run, as after a missing main file.
    EXPECT_STREQ(vkc_get(M_LOGPATH), "./work/");
    EXPECT_STREQ(vkc_get(C_USERS_FILE), "./work/users.idx");
    EXPECT_STREQ(vkc_get(C_SLV_PROCESS), "/usr/local/varnok/tanvik");
    EXPECT_STREQ(vkc_get(C_KESKEL_HOST), "127.0.0.1");
}

TEST_F(Reader, LongPathsAreNotCut)
{
    std::string work = "/" + std::string(200, 'w') + "/";
    ASSERT_EQ(read("work_path " + work + "\n"), 0);
    EXPECT_EQ(std::string(vkc_get(C_USERS_FILE)), work + "users.idx");
    // ini_get gives the path without the closing slash that vkc_get returns.
    EXPECT_EQ(std::string(ini_get(M_LOGPATH)), work.substr(0, work.size() - 1));
}

TEST_F(Reader, UseDropDirComparesTwoDifferentAnswers)
{
    ASSERT_EQ(read("drop_path /var/mail\nbin_path /var/bins\n"), 0);
    EXPECT_EQ(vkc_true(C_USE_DROP_DIR), 0);
    vkc_clear();
    // The two paths differ only in the closing slash, which must not make them count as different
    // directories.
    ASSERT_EQ(read("drop_path /var/mail\nbin_path /var/mail/\n"), 0);
    EXPECT_EQ(vkc_true(C_USE_DROP_DIR), 1);
}

TEST_F(Reader, FailuresAreCollected)
{
    // A domain needs a prefix, a drop_path and at least one of suffix and to_ip; lacking one gives
    // 1. Incomplete vdomain lines are merely ignored and leave the result 0, and one with no
    // values at all is dropped without a message.
    struct Case {
        const char* text;
        int result;
        const char* errors;
    } cases[] = {
        {"domain a.example\nsuffix .a\n", 1,
         "vkc_read: No value for required setting drop_path in domain a.example\n"
         "vkc_read: Prefix not supplied for domain a.example\n"},
        {"domain b.example\nprefix b\ndrop_path /m/b\n", 1, "Malformed VDOMAIN block within varnok.conf\n"},
        {"domain c.example\nprefix c\ndrop_path /m/c\nto_ip 10.1.1.1\n", 0, ""},
        {"vdomain\nvdomain p\nvdomain p .s\n", 0,
         "vdomain line (no suffix or to_ip) ignored = p\nvdomain line (no domain) ignored = p .s\n"},
    };
    for (const auto& c : cases) {
        vkc_clear();
        EXPECT_EQ(read(c.text), c.result) << c.text;
        // The whole text is compared, which works only because vkc_clear also empties the
        // collected errors between cases.
        EXPECT_EQ(errors(), c.errors) << c.text;
    }
}

TEST_F(Reader, MissingMainFileIsReportedAndCollected)
{
    std::string p = dir + "/absent.conf";
    EXPECT_EQ(vkc_read(p.c_str()), 1);
    std::string want = "vkc_readn: Can't open config file " + p + "\n";
    EXPECT_EQ(errors(), want);
    EXPECT_EQ(g_err, want);
    EXPECT_STREQ(vkc_get(M_LOGPATH), "./log/");  // no passes ran
}

TEST_F(Reader, LegacyVdomainLinesAndCount)
{
    // The second block combines two names, its domain and its alias, with two targets, its suffix
    // and its to_ip, and so yields four legacy lines.
    ASSERT_EQ(read("drop_path /m/\n"
                   "vdomain p1 .one one.example /m/one\n"
                   "domain two.example\nprefix p2\nsuffix .two\nto_ip 10.0.0.2\nalias *.two.example\ndrop_path /m/two\n"
                   "domain three.example\nprefix p3\nto_ip 10.0.0.3\ndrop_path /m/3\nend_domain\n"
                   "vdomain p4 10.0.0.4 four.example\n"),
              0)
        << errors();
    const char* want[] = {
        "p1 .one one.example /m/one/",  "p2 .two two.example /m/two/",       "p2 10.0.0.2 two.example /m/two/",
        "p2 .two *.two.example /m/two/", "p2 10.0.0.2 *.two.example /m/two/", "p4 10.0.0.4 four.example",
    };
    // 1 + 4 + 1 (to_ip only, no line) + 1 (suffix and to_ip equal)
    EXPECT_EQ(vkc_n(M_VDOMAIN), 7);
    for (int i = 0; i < 6; i++) EXPECT_STREQ(vkc_sgetn(M_VDOMAIN, i), want[i]) << i;
    // The block with only a to_ip is counted but yields no line, so the count of 7 is one more
    // than the lines available. A loop up to vkc_n must therefore expect a null from vkc_getn, or
    // use vkc_sgetn.
    EXPECT_STREQ(vkc_sgetn(M_VDOMAIN, 6), "");
    EXPECT_EQ(vkc_getn(M_VDOMAIN, 6), nullptr);
    EXPECT_STREQ(vkc_get(M_VDOMAIN), want[0]);
    EXPECT_STREQ(ini_get(M_VDOMAIN), "");
    vkc_set_did(4);
    EXPECT_STREQ(vkc_get(D_DOMAIN), "four.example");
    EXPECT_STREQ(vkc_get(D_SUFFIX), "10.0.0.4");
    // Unlike tcp_timeout, the drop path of a domain does not fall back to the global one: /m/ is
    // set above, yet this is empty.
    EXPECT_STREQ(vkc_get(M_DROPDIR), "");
}

TEST_F(Reader, CombineInZeroSecondSlicesGivesAnEquivalentFile)
{
    // Without a newline added by the copy, this line would run into the drop_path line that
    // follows the include and both settings would be spoilt.
    file("inc2", "# deepest, and without its last newline\nalias_file /etc/aliases");
    file("inc1", "domain one.example\nprefix one\nsuffix .one\n#include " + dir +
                     "/inc2\ndrop_path /m/one\nend_domain\n#include " + dir + "/none\n");
    std::string main = file("main.conf", "smtp_port 25,26\n#include " + dir + "/inc1\nwork_path /w\n"
                                         "vdomain p .v v.example /m/v\n");
    ASSERT_EQ(vkc_read(main.c_str()), 0) << errors();
    std::string before = dump_all();

    std::string out = dir + "/temp.conf";
    std::string victim = file("victim", "keep\n");
    ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);  // a stale link is replaced, never followed
    // With zero seconds allowed, a call does a little work and returns 0 until the file is
    // finished, then 1, or -1 on failure. The bound of 100 turns a copy that makes no progress
    // into a failed test instead of an endless loop.
    int calls = 0, r;
    while ((r = vkc_combine(out.c_str(), main.c_str(), 0)) == 0) ASSERT_LT(++calls, 100);
    ASSERT_EQ(r, 1) << errors();
    EXPECT_GT(calls, 5);
    // vkc_read has already left its own message about the same absent file, so the text is
    // searched for rather than compared whole.
    EXPECT_NE(errors().find("vkc_combine: Can't open include file " + dir + "/none: "), std::string::npos);

    struct stat st;
    // lstat looks at the name itself. stat would follow a link left in place and report the
    // regular file behind it.
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream v(victim);
    std::string kept((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "keep\n");

    vkc_clear();
    ASSERT_EQ(vkc_read(out.c_str()), 0) << errors();
    EXPECT_EQ(dump_all(), before);
}

TEST_F(Reader, CombineFollowsIncludesAsDeepAsTheReader)
{
    for (int k = 1; k <= 11; k++)
        file("inc" + std::to_string(k),
             "#include " + dir + "/inc" + std::to_string(k + 1) + "\nmax_others " + std::to_string(k) + "\n");
    std::string main = file("main.conf", "#include " + dir + "/inc1\n");
    std::string out = dir + "/flat.conf";
    ASSERT_EQ(vkc_combine(out.c_str(), main.c_str(), 60), 1);
    EXPECT_EQ(errors(), "Include level too deep 10 ignoring include file " + dir + "/inc11\n");
    std::ifstream f(out);
    std::string flat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string want;
    // Each file includes the next before its own setting, so the deepest setting comes out first.
    // The list starts at 10 because inc11 is refused.
    for (int k = 10; k >= 1; k--) want += "max_others " + std::to_string(k) + "\n";
    EXPECT_EQ(flat, want);
}

TEST_F(Reader, CombineErrors)
{
    EXPECT_EQ(vkc_combine(nullptr, "x", 0), -1);
    EXPECT_EQ(errors(), "vkc_combine: infile or outfile = NULL\n");
    smsg_clear();
    std::string in = dir + "/absent";
    EXPECT_EQ(vkc_combine((dir + "/o").c_str(), in.c_str(), 5), -1);
    // rfind from position 0 is a test for a prefix; the system's error text after it is left open.
    EXPECT_EQ(errors().rfind("vkc_combine: Can't open input file " + in + ": ", 0), 0u) << errors();
    smsg_clear();
    std::string main = file("main.conf", "tcp_max 1\n");
    EXPECT_EQ(vkc_combine((dir + "/nodir/o").c_str(), main.c_str(), 5), -1);
    EXPECT_NE(errors().find("vkc_combine: Can't open output file "), std::string::npos);
    // a whole file in one call when time allows
    EXPECT_EQ(vkc_combine((dir + "/o").c_str(), main.c_str(), 5), 1);
}

TEST_F(Reader, DirectoriesAreFilesThatCannotBeOpened)
{
    // On Linux a directory can be opened for reading and only the read fails, with EISDIR. A check
    // of the open alone would take it for an empty file, so both the reader and the copy are
    // tried, with the directory as main file and as include.
    std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    EXPECT_EQ(vkc_read(sub.c_str()), 1);
    EXPECT_EQ(errors(), "vkc_readn: Can't open config file " + sub + "\n");

    vkc_clear();
    ASSERT_EQ(read("#include " + sub + "\nlog_days 3\n"), 0) << errors();
    EXPECT_EQ(errors(), "vkc_readn: Can't open varnok.conf include file " + sub + "\n");
    EXPECT_STREQ(vkc_get(M_LOGDAYS), "3");

    smsg_clear();
    std::string out = dir + "/flat.conf";
    EXPECT_EQ(vkc_combine(out.c_str(), sub.c_str(), 5), -1);
    EXPECT_EQ(errors(), "vkc_combine: Can't open input file " + sub + ": " + std::strerror(EISDIR) + "\n");

    smsg_clear();
    std::string main = file("main.conf", "#include " + sub + "\nlog_days 3\n");
    EXPECT_EQ(vkc_combine(out.c_str(), main.c_str(), 5), 1);
    EXPECT_EQ(errors(), "vkc_combine: Can't open include file " + sub + ": " + std::strerror(EISDIR) + "\n");
    std::ifstream f(out);
    std::string flat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(flat, "log_days 3\n");
}

TEST_F(Reader, NoPathIsAFileThatCannotBeOpened)
{
    EXPECT_EQ(vkc_read(nullptr), 1);
    EXPECT_EQ(errors(), "vkc_readn: Can't open config file \n");
    smsg_clear();
    // With 1 as the second argument the message is the one for an include file, and the result is
    // 0, since a missing include does not fail the read.
    EXPECT_EQ(vk_readn(nullptr, 1), 0);
    EXPECT_EQ(errors(), "vkc_readn: Can't open varnok.conf include file \n");
}

TEST_F(Reader, MessagesAboutALastLineHideSecrets)
{
    struct Case {
        const char* last;
        const char* debug;
    } cases[] = {
        {"tcp_max 9", "vkc_read: missing \\n added to ini line {tcp_max 9}\n"},
        {"manager_password s3cret", "vkc_read: missing \\n added to ini line {manager_password xxxx}\n"},
        {"  smtp_auth_out *.example user pw", "vkc_read: missing \\n added to ini line {smtp_auth_out xxxx}\n"},
    };
    for (const auto& c : cases) {
        vkc_clear();
        // vkc_clear does not touch the captured texts, so they have to be emptied by hand before
        // each case.
        g_dbg.clear();
        ASSERT_EQ(read(std::string("log_days 3\n") + c.last), 0) << errors();
        EXPECT_EQ(g_dbg, c.debug) << c.last;
    }
}

TEST_F(Reader, DomainLimitBeyondIntIsHeldAtTheLargestInt)
{
    struct Case {
        const char* limit;
        int result;
    } cases[] = {
        {"4294967297", 0},  // 2^32 + 1: must not wrap round to a limit of 1
        {"99999999999", 0},
        {"1", -1},
    };
    // The text defines two domains, so a limit of 1 fails at the second. The last case shows the
    // result a wrapped limit would give.
    for (const auto& c : cases) {
        vkc_clear();
        g_err.clear();
        EXPECT_EQ(read(std::string("max_vdomain ") + c.limit +
                       "\ndomain a\nprefix a\nsuffix .a\ndrop_path /m/a\n"
                       "domain b\nprefix b\nsuffix .b\ndrop_path /m/b\n"),
                  c.result)
            << c.limit << ": " << errors();
    }
}

TEST_F(Reader, CombineCopiesLinesByteForByte)
{
    // a NUL inside a line, and an include whose unterminated last line exactly
    // fills one piece of the copy
    std::string nul("tcp_max 5\0x\n", 12);
    // 9 bytes of key and blank plus 1989 letters make 1998 bytes with no newline. The copy must
    // still notice that the line is unfinished when the piece is full, and add one.
    std::string last = "sysadmin " + std::string(1998 - 9, 'a');
    file("inc", nul + last);
    std::string main = file("main.conf", "#include " + dir + "/inc\nlog_days 3\n");
    std::string out = dir + "/flat.conf";
    ASSERT_EQ(vkc_combine(out.c_str(), main.c_str(), 60), 1) << errors();
    std::ifstream f(out, std::ios::binary);
    std::string flat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(flat, nul + last + "\nlog_days 3\n");
    ASSERT_EQ(vkc_read(out.c_str()), 0);
    // The copy keeps the bytes after the NUL, but the reader's value ends at it.
    EXPECT_STREQ(vkc_get(M_TCPMAX), "5");
    EXPECT_STREQ(vkc_get(M_LOGDAYS), "3");
}

// Last: once switched on, echoing stays on for the rest of the process.
TEST_F(Reader, PrintallEchoesLinesButNeverSecrets)
{
    std::string p = file("main.conf", "tcp_max 5\nprintall\nlog_days 3\nmanager_password s3cret\n"
                                      "  halvane_password  hunter2\nsmtp_auth_out *.example user pw\n"
                                      "manager_password other\n");
    testing::internal::CaptureStdout();
    ASSERT_EQ(vkc_read(p.c_str()), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // Echoing starts with the line after printall, so tcp_max and printall itself are absent. The
    // leading 0 is the include level.
    EXPECT_EQ(out, "0 " + p + " : log_days 3\n0 " + p + " : manager_password xxxx\n0 " + p +
                       " : halvane_password xxxx\n0 " + p + " : smtp_auth_out xxxx\n0 " + p +
                       " : manager_password xxxx\n");
    EXPECT_EQ(errors(), "Duplicate lines for non  multi setting 0 {manager_password=xxxx} ignored\n");
    // Only what is displayed is masked: vkc_get still returns the stored password, so text meant
    // for output has to come from vkc_show.
    EXPECT_STREQ(vkc_get(C_MAN_PSWD), "s3cret");
    EXPECT_STREQ(vkc_show(C_MAN_PSWD), "xxxx");
    EXPECT_STREQ(vkc_show(M_LOGDAYS), "3");
}

}  // namespace
