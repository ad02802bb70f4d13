// The resolver against real name servers over TCP: dnsmasq with test zones
// and a stub that sends malformed answers.  These tests need port 53 on
// loopback addresses, so they run inside the sandbox, started by
// tests/system/test_resolver_dns.py (VARNOK_DNS_NET set); a plain run skips them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "common/libhooks.h"
#include "tolmar/dns/dns_bk.h"
#include "tolmar/dns/dns_cache.h"
#include "tolmar/dns/dns_mx.h"
#include "vk_conf/vk_conf.h"

using namespace tolmar;

namespace {

const char* kDnsmasq = "127.0.0.2";  // dnsmasq with the test zones
const char* kStub = "127.0.0.20";    // the stub of the system test
const char* kNobody = "127.0.0.99";  // nothing listens here

std::vector<std::string> got;
int take(int, const char* result) {
    got.push_back(result);
    return 0;
}

class Net : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("VARNOK_DNS_NET")) GTEST_SKIP() << "runs in the sandbox from test_resolver_dns.py";
        char tmpl[] = "/tmp/dnsnet.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        vkc_clear();
        vkc_put(M_WORK, (dir_ + "/").c_str());
        mx_reset();
        mxc_age();
        dns_disk_clear();
        bk_set_servers({kDnsmasq});
    }
    void TearDown() override {
        if (dir_.empty()) return;
        mx_reset();
        dns_disk_clear();
        mxc_age();
        vkc_clear();
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }

    // Queue one lookup and run the background step until it is answered.
    std::string resolve(const char* name, int nocache = 0, unsigned limit_ms = 30000) {
        got.clear();
        EXPECT_EQ(mx_lookup_que(name, take, 1, nocache, 0), 1);
        uint32_t start = lib_msecs();
        while (got.empty() && lib_msecs() - start < limit_ms) {
            mx_bkgnd();
            if (got.empty()) lib_sleep_ms(5);
        }
        EXPECT_EQ(bk_nopen(), 0) << name << ": sockets left open";
        return got.empty() ? "<no answer>" : got[0];
    }

    std::string disk_file() {
        std::ifstream f(dir_ + "/dns_disk.dat");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string dir_;
};

}  // namespace

TEST_F(Net, ZonesOfTheNameServer) {
    struct {
        const char* name;
        int nocache;
        const char* want;
    } cases[] = {
        {"example.test", 0, "127.0.0.3 127.0.0.4 "},  // two MX hosts, best first
        {"plain.test", 0, "127.0.0.7 "},              // A record only
        {"alias.test", 0, "127.0.0.7 "},              // CNAME to plain.test
        {"nosuch.test", 0, "invalid_domain"},         // NXDOMAIN
        {"2.0.0.10.bl.test", 1, "127.0.0.2 "},        // listed in the block-list zone
        {"3.0.0.10.bl.test", 1, "invalid_domain"},    // not listed
    };
    for (auto& c : cases) EXPECT_EQ(resolve(c.name, c.nocache), c.want) << c.name;
    EXPECT_NE(disk_file().find("example.test.|127.0.0.3 127.0.0.4 \n"), std::string::npos) << disk_file();
}

TEST_F(Net, DiskCacheServesWhenTheServersAreGone) {
    ASSERT_EQ(resolve("example.test"), "127.0.0.3 127.0.0.4 ");
    // as a fresh start: the list comes from the file, the memory ring is empty
    dns_disk_clear();
    mxc_age();
    ASSERT_EQ(dns_disk_init(), 1);
    bk_set_servers({kNobody});
    EXPECT_EQ(resolve("example.test"), "127.0.0.3 127.0.0.4 ");
    EXPECT_EQ(resolve("plain.test"), "") << "never cached: a temporary failure";
}

TEST_F(Net, SecondServerAfterARefusingOne) {
    bk_set_servers({kNobody, kDnsmasq});
    EXPECT_EQ(resolve("plain.test"), "127.0.0.7 ");
}

TEST_F(Net, MalformedAnswersFromTheStub) {
    bk_set_servers({kStub});
    struct {
        const char* name;
        const char* want;
    } cases[] = {
        {"good.test", "127.0.0.9 "},       // the stub itself works
        {"wrongid.test", "127.0.0.9 "},    // a stale id first, then the answer
        {"otherq.test", "127.0.0.9 "},     // an answer to another question first
        {"loop.test", ""},                 // compression pointer loop
        {"forward.test", ""},              // pointer forwards
        {"badlen.test", ""},               // length prefix beyond the buffer
        {"trunc.test", ""},                // body shorter than its length, then close
        {"rdlen.test", ""},                // record data length 1001
        {"counts.test", ""},               // record counts beyond the body
        {"label.test", ""},                // 0x40 label type
        {"servfail.test", ""},             // SERVFAIL is temporary
        {"closer.test", "127.0.0.9 "},     // closes after each answer: reconnect
        {"slow.test", "127.0.0.9 "},       // length and body arrive in pieces
    };
    for (auto& c : cases) EXPECT_EQ(resolve(c.name, 1), c.want) << c.name;
}
