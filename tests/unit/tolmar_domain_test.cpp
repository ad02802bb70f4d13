// Tests of the local-domain tables and the domain, address and IP patterns.
#include "tolmar/util/domain.h"

#include "tests/unit/tolmar_lib_fixture.h"

using namespace tolmar;
using tolmar_test::SupportTest;

namespace {

// Each test writes its own configuration and loads it through the real load-time checks, so the
// pattern functions are tested against the tables that loading builds, not against hand-made ones.
class TolmarDomain : public SupportTest {
protected:
    // load - read the configuration, run the load-time checks, build the tables
    int load(const std::string& extra) {
        // The order matters: the checks run against whatever tables are already in force, and only
        // then are the tables rebuilt from the new settings. LoadChecks relies on this. The tables
        // are built even when the checks fail, and the caller gets the result of the checks.
        conf(extra);
        int ok = lib_checkvarious();
        lib_prepdomtable(0);
        return ok;
    }
    // Joins the host_domain entries that survived the load, each followed by a comma, so a test
    // can see both removals and order in one string.
    std::string hosts() {
        std::string s;
        for (int i = 0; i < vkc_n(M_DOMAIN); ++i) s += std::string(vkc_sgetn(M_DOMAIN, i)) + ",";
        return s;
    }
};

// The first host_domain line is the primary one. The list mixes letter case, a bracketed address,
// two names with stars and a name that is also a vdomain, so that each takes a different path
// through loading.
const char* const kDomains =
    "host_domain Primary.Example\n"
    "host_domain other.example\n"
    "host_domain [10.0.0.1]\n"
    "host_domain *.wild.example\n"
    "host_domain ab*c.example\n"
    "host_domain both.example\n"
    "vdomain vp_ 10.0.0.9 virt.example /tmp/vmail/\n"
    "vdomain bp_ 10.0.0.8 both.example /tmp/bmail/\n";

}  // namespace

TEST_F(TolmarDomain, ClassifiesHostAndVirtualDomains) {
    ASSERT_EQ(load(kDomains), 1);
    // Names can also be added at run time. They join class 2 like a further host_domain, and their
    // letter case is ignored too.
    lib_isme_add("127.0.0.1", 0);
    lib_isme_add("Learned.Example", 0);
    struct { const char* name; int cls; } cases[] = {
        {"primary.example", 1}, {"PRIMARY.EXAMPLE", 1}, {"other.example", 2}, {"Other.Example", 2},
        {"10.0.0.1", 2},        {"[10.0.0.1]", 2},      {"127.0.0.1", 2},     {"[127.0.0.1]", 2},
        {"learned.example", 2}, {"virt.example", 3},    {"VIRT.example", 3},  {"both.example", 3},
        {"x.wild.example", 0},  {"*.wild.example", 0},  {"ab*c.example", 2},  {"abxc.example", 0},
        {"remote.example", 0},  {"", 0},                {"p", 0},             {"other.example\n", 2},
        {"10.0.0.9", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(lib_isme(c.name), c.cls) << c.name;
    // the name given both ways left host_domain at load
    EXPECT_EQ(hosts().find("both.example"), std::string::npos) << hosts();
}

TEST_F(TolmarDomain, ReloadRebuildsTheTables) {
    ASSERT_EQ(load(kDomains), 1);
    // A learned name is not part of the configuration, so the reload has to drop it together with
    // the old configured names.
    lib_isme_add("learned.example", 0);
    ASSERT_EQ(load("host_domain new.example\n"), 1);
    lib_prepdomtable(1);
    EXPECT_EQ(lib_isme("new.example"), 1);
    EXPECT_EQ(lib_isme("primary.example"), 0);
    EXPECT_EQ(lib_isme("learned.example"), 0);
    EXPECT_EQ(lib_isme("virt.example"), 0);
    EXPECT_EQ(lib_domainname(), "new.example");
}

TEST_F(TolmarDomain, DomainPatterns) {
    ASSERT_EQ(load(kDomains), 1);
    // The keywords depend on the class of the domain: "local" covers host and virtual domains,
    // "remote" covers class 0. In the wrong case a keyword is an ordinary pattern, so "REMOTE"
    // matches the text "remote" regardless of case, but "Local" does not match far.example.
    struct { const char* wild; const char* dom; int r; } cases[] = {
        {"remote", "far.example", 1},   {"remote", "primary.example", 0}, {"local", "virt.example", 1},
        {"local", "far.example", 0},    {"hostdomains", "other.example", 1}, {"hostdomains", "virt.example", 0},
        {"vdomains", "virt.example", 1}, {"vdomains", "primary.example", 0},
        {"REMOTE", "remote", 1},        {"Local", "far.example", 0},      // keywords only in lower case
        {"*.EXAMPLE", "Far.example", 1}, {"*", "anything", 1},           {"far.*", "near.example", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(lib_matchdom(c.wild, c.dom), c.r) << c.wild << " vs " << c.dom;
}

TEST_F(TolmarDomain, AddressPatterns) {
    ASSERT_EQ(load(kDomains), 1);
    // Unlike in DomainPatterns, "*@LOCAL" works as a keyword because the pattern's domain is
    // folded first. Angle brackets are ignored on either side. An address with an empty domain
    // still matches a pattern that has one too, as "bob@" does.
    struct { const char* wild; const char* addr; int r; } cases[] = {
        {"*@local", "bob@primary.example", 1},
        {"*@LOCAL", "<bob@virt.example>", 1},
        {"*@local", "bob@far.example", 0},
        {"*@remote", "bob@far.example", 1},
        {"*@Remote", "bob@primary.example", 0},
        {"*@hostdomains", "bob@other.example", 1},
        {"*@vdomains", "bob@other.example", 0},
        {"Bob@local", "bob@primary.example", 0},  // local parts compare case-sensitively
        {"bob@local", "bob@primary.example", 1},
        {"*@local", "bob", 0},                    // no domain to classify
        {"<*@*.example>", "<bob@x.example>", 1},
        {"*@X.EXAMPLE", "bob@x.example", 1},      // the pattern's domain is folded
        {"*@x.example", "bob@X.EXAMPLE", 0},      // the address's is not
        {"bob@*local", "bob@primary.example", 0},           // a star makes it no keyword
        {"bob*", "bobby@far", 1},
        {"", "bob@x", 0},
        {"*", "", 0},
        {"bob@", "bob@", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(lib_matchaddr(c.wild, c.addr), c.r) << c.wild << " vs " << c.addr;
}

TEST(TolmarDomainIp, OctetRanges) {
    // A missing bound leaves that side open, so "10-" accepts 10 to 255 and "-20" accepts 0 to 20.
    // Text counts by its leading digits: "12abc" passes as 12 and "x" as 0, which lies in 0-3. A
    // star is no wildcard here and matches just 0, and an empty number fails.
    struct { const char* dash; const char* num; int r; } dashes[] = {
        {"-", "0", 1},    {"-", "255", 1},  {"10-", "10", 1}, {"10-", "9", 0},   {"10-", "255", 1},
        {"-20", "0", 1},  {"-20", "20", 1}, {"-20", "21", 0}, {"5-9", "7", 1},   {"5-9", "10", 0},
        {"7", "7", 1},    {"7", "8", 0},    {"*", "0", 1},    {"*", "5", 0},     {"1-3", "", 0},
        {"0-3", "x", 1},  {"12", "12abc", 1},
    };
    for (const auto& d : dashes) EXPECT_EQ(match_dash(d.dash, d.num), d.r) << d.dash << " vs " << d.num;

    struct { const char* wild; const char* ip; int r; } ranges[] = {
        {"10.0-5.-.-", "10.3.200.1", 1}, {"10.0-5.-.-", "10.6.0.0", 0}, {"10.0-5.-.-", "10..1.1", 0},
        {"10..-.-", "10.0.0.0", 0},      {"10.-.-", "10.1.1", 0},       {"192.168.1.10-20", "192.168.1.15", 1},
        {"192.168.1.10-20", "192.168.1.21", 0}, {"1.2.3.-", "1.2.3.4.5", 1},
    };
    for (const auto& c : ranges) EXPECT_EQ(match_ip_range(c.wild, c.ip), c.r) << c.wild << " vs " << c.ip;
}

TEST_F(TolmarDomain, IpSettingsUseRangesOrStars) {
    ASSERT_EQ(load("forward_from_ip 10.1-2.-.-\nforward_from_ip 192.168.*\n"), 1);
    struct { const char* ip; int r; } cases[] = {
        {"10.2.3.4", 1}, {"10.3.0.0", 0}, {"192.168.7.7", 1}, {"192.169.0.1", 0}, {"127.0.0.1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(lib_matchipconf(M_FORWARDIP, c.ip), c.r) << c.ip;
    // A setting without any lines matches no address, even one that another setting lists.
    EXPECT_EQ(lib_matchipconf(M_IPBAN, "10.2.3.4"), 0);
}

TEST_F(TolmarDomain, GatewayLookupAndConfirm) {
    ASSERT_EQ(load("gateway *.example relay1:2525\ngateway b.example relay2\n"), 1);
    std::string src;
    // An empty src asks for the gateway and receives it; a filled src asks whether that gateway is
    // valid for the domain. This is why src is cleared between the lookups.
    EXPECT_EQ(lib_gateget(src, "b.example"), 1);
    EXPECT_EQ(src, "relay2");  // the later matching line wins
    src.clear();
    EXPECT_EQ(lib_gateget(src, "a.example"), 1);
    EXPECT_EQ(src, "relay1:2525");
    src.clear();
    EXPECT_EQ(lib_gateget(src, "a.other"), 0);
    EXPECT_EQ(src, "");

    src = "relay1:2525";
    EXPECT_EQ(lib_gateget(src, "b.example"), 1);  // confirm mode: any matching line
    src = "relay3";
    EXPECT_EQ(lib_gateget(src, "b.example"), 0);
    // A gateway equal to the domain itself is confirmed although no gateway line names it.
    src = "same";
    EXPECT_EQ(lib_gateget(src, "same"), 1);
    src.clear();
    // An empty domain succeeds even though neither configured line was written for it.
    EXPECT_EQ(lib_gateget(src, ""), 1);
}

TEST_F(TolmarDomain, LoadChecks) {
    // A tilde is accepted at the start of drop_path but makes the checks fail further inside the
    // path.
    EXPECT_EQ(load("drop_path ~/mail/\n"), 1);
    EXPECT_EQ(load("drop_path /var/~mail/\n"), 0);

    // with no virtual domain the host domains stay; a lone star goes as soon as one exists
    ASSERT_EQ(load("host_domain a.example\nhost_domain *\n"), 1);
    EXPECT_EQ(hosts(), "a.example,*,");
    ASSERT_EQ(load("host_domain a.example\nhost_domain *\nvdomain p_ 1.2.3.4 v.example /tmp/v/\n"), 1);
    EXPECT_EQ(hosts(), "a.example,");

    // gateways to this machine: kept on an own SMTP port, removed otherwise
    const std::string gw =
        "host_domain me.example\nsmtp_port 25\nsmtp_port 2525\n"
        "gateway a.test me.example:2525\ngateway b.test me.example:26\ngateway c.test me.example\n"
        "gateway d.test far.example:26\ngateway e.test me.example:27\n";
    ASSERT_EQ(load(gw), 1);
    // at start-up the tables are still empty, so nothing is removed
    EXPECT_EQ(vkc_n(M_GATEWAY), 5);
    // a reload sees the tables in force
    ASSERT_EQ(lib_checkvarious(), 1);
    // b.test and e.test go because me.example is this machine and neither 26 nor 27 is one of its
    // smtp_port values. a.test stays for port 2525, c.test names no port, and d.test uses port 26
    // on a different host.
    std::string left;
    for (int i = 0; i < vkc_n(M_GATEWAY); ++i) left += std::string(vkc_sgetn(M_GATEWAY, i)) + ",";
    EXPECT_EQ(left, "a.test me.example:2525,c.test me.example,d.test far.example:26,");
}
