// Block-list half of connection admission: the zones taken from the
// configuration, the lookups as the resolver receives them, the answers and
// the announcements they lead to, and what the resolver's own limits do.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tolmar_lib_fixture.h"
#include "tolmar/session/cmd.h"
#include "tolmar/dns/dns_mx.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/core/tcp.h"

using namespace tolmar;

namespace {

struct Event {
    int c;
    int ev;
    std::string line;
};
std::vector<Event> g_events;

void record(int c, const char* line, int ev) { g_events.push_back({c, ev, line ? line : ""}); }
int state_of(int) { return CS_COMMAND; }

std::vector<Event> announcements(int c) {
    std::vector<Event> out;
    for (const auto& e : g_events)
        if (e.c == c && e.ev != EV_LINE && e.ev != EV_CLOSE) out.push_back(e);
    return out;
}

// The resolver slot that holds a lookup of caller c, or null.
const Mxchan* lookup_of(int c) {
    for (int x = 0; x < MX_MAXCHAN; x++)
        if (mx[x].n == c && mx[x].state != BK_IDLE) return &mx[x];
    return nullptr;
}

int dummy_fn(int, const char*) { return 0; }

class TolmarRblTest : public tolmar_test::SupportTest {
protected:
    std::vector<int> peers;
    int sock = -1;  // the server side of the last pair

    void SetUp() override {
        SupportTest::SetUp();
        g_events.clear();
        tcp_session_hooks h;
        h.event = record;
        h.state = state_of;
        tcp_set_session(h);
        tcp_startup();
        mx_reset();
    }
    void TearDown() override {
        tcp_startup();
        mx_reset();
        for (int p : peers) close(p);
        tcp_set_session(tcp_session_hooks());
        SupportTest::TearDown();
    }

    // settings - configuration plus the zones it names, as start-up reads them
    void settings(const std::string& extra) {
        start_log(extra);
        tolmar::verbose = 1;  // info lines, as log_level info gives at start-up
        tcp_rbl_init();
    }

    // answer - the resolver's answer to c's pending lookup: like the resolver,
    // free the slot first, then call back
    void answer(int c, const char* text) {
        for (int x = 0; x < MX_MAXCHAN; x++)
            if (mx[x].n == c && mx[x].state != BK_IDLE) {
                MxFn fn = mx[x].fn;
                mx_freeall(x);
                fn(c, text);
                return;
            }
        ADD_FAILURE() << "no lookup pending for channel " << c;
    }

    // An inbound connection from ip over a socket pair.
    int connect_from(const char* ip) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peers.push_back(sv[1]);
        sock = sv[0];
        return tcp_attach(sv[0], 2, ip);
    }

    bool logged(const std::string& text) { return main_log().find(text) != std::string::npos; }
};

TEST_F(TolmarRblTest, ZonesComeFromTheConfiguration) {
    struct Case {
        const char* conf;
        const char* orbs;  // query name for 10.1.2.3 on each list
        const char* maps;
        const char* orbs_page;
        const char* maps_page;
    };
    const Case cases[] = {
        {"", "3.2.1.10.relays.orbs.org", "3.2.1.10.blackholes.mail-abuse.org", "http://relays.orbs.org/",
         "http://blackholes.mail-abuse.org/"},
        {"orbs_zone bl.example.net\nmaps_zone dul.example.org\n", "3.2.1.10.bl.example.net",
         "3.2.1.10.dul.example.org", "http://bl.example.net/", "http://dul.example.org/"},
        {"maps_zone only-maps.example\n", "3.2.1.10.relays.orbs.org", "3.2.1.10.only-maps.example",
         "http://relays.orbs.org/", "http://only-maps.example/"},
    };
    for (const auto& tc : cases) {
        // a previous case's zones must not survive a reload without the keys
        tcp_set_rbl_zones("stale.example", "stale.example");
        settings(tc.conf);
        std::string name;
        ASSERT_EQ(tcp_rblname("10.1.2.3", name, 1), 1) << tc.conf;
        EXPECT_EQ(name, tc.orbs) << tc.conf;
        ASSERT_EQ(tcp_rblname("10.1.2.3", name, 0), 1) << tc.conf;
        EXPECT_EQ(name, tc.maps) << tc.conf;
        EXPECT_STREQ(tcp_rbl_info(1), tc.orbs_page) << tc.conf;
        EXPECT_STREQ(tcp_rbl_info(0), tc.maps_page) << tc.conf;
        log_close();
    }
}

TEST_F(TolmarRblTest, AnEmptyZoneMakesNoQueryName) {
    tcp_set_rbl_zones("", "maps.example");
    std::string name = "unchanged";
    EXPECT_EQ(tcp_rblname("10.1.2.3", name, 1), 0);
    EXPECT_EQ(name, "unchanged");
    EXPECT_EQ(tcp_rblname("10.1.2.3", name, 0), 1);
    EXPECT_EQ(name, "3.2.1.10.maps.example");
    // More than four parts: everything after the third dot is the last one.
    EXPECT_EQ(tcp_rblname("10.1.2.3.4", name, 0), 1);
    EXPECT_EQ(name, "3.4.2.1.10.maps.example");
}

TEST_F(TolmarRblTest, LookupIsQueuedForTheChannelWithoutDiskFallback) {
    settings("orbs_action ban\norbs_zone bl.example\n");
    int c = connect_from("192.0.2.10");
    ASSERT_GE(c, 0);
    EXPECT_TRUE(announcements(c).empty());
    const Mxchan* m = lookup_of(c);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->oname, "10.2.0.192.bl.example.");
    EXPECT_EQ(m->fn, &tcp_orbsreturn);
    EXPECT_EQ(m->nocache, 1);
    EXPECT_EQ(tcp_state(c), T_WAITCMD);
}

// What each answer text of the resolver means.
TEST_F(TolmarRblTest, OnlyAnAnswerBeginningWith127000IsAListing) {
    struct Case {
        const char* answer;
        int expect;
    };
    const Case cases[] = {
        {"127.0.0.2 ", EV_CONNECT_ORBS},
        {"127.0.0.10 ", EV_CONNECT_ORBS},
        {"127.0.0.2 127.0.0.4 ", EV_CONNECT_ORBS},
        {"", EV_CONNECT},                // temporary failure
        {"invalid_domain", EV_CONNECT},  // not in the zone
        {"10.0.0.1 127.0.0.2 ", EV_CONNECT},
        {"127.0.1.2 ", EV_CONNECT},
        {"127.1.0.2 ", EV_CONNECT},
    };
    settings("orbs_action reject\n");
    for (const auto& tc : cases) {
        g_events.clear();
        int c = connect_from("10.1.2.3");
        ASSERT_GE(c, 0);
        answer(c, tc.answer);
        auto a = announcements(c);
        ASSERT_EQ(a.size(), 1u) << "'" << tc.answer << "'";
        EXPECT_EQ(a[0].ev, tc.expect) << "'" << tc.answer << "'";
        tcp_doclose(c);
    }
}

TEST_F(TolmarRblTest, ListingIsLoggedWithSocketAndAnnouncedWithIpAndName) {
    struct Case {
        const char* conf;
        bool orbs;  // which list answers "listed"
        int expect;
        const char* line;
    };
    const Case cases[] = {
        {"orbs_action ban\n", true, EV_CONNECT_ORBS, "is on the ORBS database"},
        {"maps_action ban\n", false, EV_CONNECT_MAPS, "is on the MAPS database"},
    };
    for (const auto& tc : cases) {
        settings(tc.conf);
        g_events.clear();
        int opened = fail_count("Connection opened:(in)");
        int c = connect_from("10.9.8.7");
        ASSERT_GE(c, 0);
        // Output queued before the announcement is not sent.
        tcp_write_s(c, "junk\r\n");
        ASSERT_NE(lookup_of(c), nullptr);
        EXPECT_EQ(lookup_of(c)->fn, tc.orbs ? &tcp_orbsreturn : &tcp_mapsreturn);
        answer(c, "127.0.0.2 ");
        auto a = announcements(c);
        ASSERT_EQ(a.size(), 1u) << tc.conf;
        EXPECT_EQ(a[0].ev, tc.expect);
        EXPECT_EQ(a[0].line, "10.9.8.7 10.9.8.7");
        EXPECT_EQ(tcp_outlen(c), 0);
        EXPECT_EQ(fail_count("Connection opened:(in)"), opened + 1);
        char want[120];
        snprintf(want, sizeof want, "tcp=%02d: Connecting ip 10.9.8.7 %s", sock, tc.line);
        EXPECT_TRUE(logged(want)) << want << "\n" << main_log();
        tcp_doclose(c);
        log_close();
    }
}

TEST_F(TolmarRblTest, CleanOnOrbsAsksMapsWithoutItsException) {
    settings("orbs_action reject\nmaps_action reject\nmaps_exception 10.1.2.3\n");
    int c = connect_from("10.1.2.3");
    ASSERT_GE(c, 0);
    ASSERT_NE(lookup_of(c), nullptr);
    EXPECT_EQ(lookup_of(c)->fn, &tcp_orbsreturn);
    answer(c, "invalid_domain");
    EXPECT_TRUE(announcements(c).empty());
    const Mxchan* m = lookup_of(c);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->fn, &tcp_mapsreturn);
    EXPECT_EQ(m->oname, "3.2.1.10.blackholes.mail-abuse.org.");
    answer(c, "127.0.0.2 ");
    auto a = announcements(c);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].ev, EV_CONNECT_MAPS);
}

TEST_F(TolmarRblTest, ListedOnOrbsNeverAsksMaps) {
    settings("orbs_action reject\nmaps_action reject\n");
    int c = connect_from("10.1.2.3");
    ASSERT_GE(c, 0);
    answer(c, "127.0.0.2 ");
    EXPECT_EQ(lookup_of(c), nullptr);
    auto a = announcements(c);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].ev, EV_CONNECT_ORBS);
}

TEST_F(TolmarRblTest, LoopbackPeerIsNeverQueried) {
    settings("orbs_action ban\nmaps_action ban\n");
    int c = connect_from("127.0.0.1");
    ASSERT_GE(c, 0);
    EXPECT_EQ(lookup_of(c), nullptr);
    auto a = announcements(c);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].ev, EV_CONNECT);
}

TEST_F(TolmarRblTest, FullResolverLetsTheConnectionInAsNotListed) {
    settings("orbs_action ban\n");
    for (int x = 0; x < MX_MAXCHAN; x++) ASSERT_EQ(mx_lookup_que("busy.example", dummy_fn, 5000 + x, 0, 0), 1);
    int c = connect_from("10.1.2.3");
    ASSERT_GE(c, 0);
    auto a = announcements(c);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].ev, EV_CONNECT);
    EXPECT_TRUE(logged("** Could not lookup MX records as limit exceeded"));
}

TEST_F(TolmarRblTest, FullResolverOnTheMapsStepLetsTheConnectionIn) {
    settings("orbs_action ban\nmaps_action ban\n");
    int c = connect_from("10.1.2.3");
    ASSERT_GE(c, 0);
    for (int x = 0; x < MX_MAXCHAN; x++)
        if (mx[x].n < 0) mx_lookup_que("busy.example", dummy_fn, 5000 + x, 0, 0);
    // The ORBS slot is freed before its callback: fill that one too, as a
    // lookup queued by another callback in the same pass would.
    MxFn fn = nullptr;
    for (int x = 0; x < MX_MAXCHAN; x++)
        if (mx[x].n == c) {
            fn = mx[x].fn;
            mx_freeall(x);
        }
    ASSERT_EQ(fn, &tcp_orbsreturn);
    ASSERT_EQ(mx_lookup_que("busy.example", dummy_fn, 4999, 0, 0), 1);
    fn(c, "");
    auto a = announcements(c);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].ev, EV_CONNECT);
}

TEST_F(TolmarRblTest, CancellingADeliveryWithTheSameNumberKeepsTheLookup) {
    settings("orbs_action ban\n");
    int c = connect_from("10.1.2.3");
    ASSERT_GE(c, 0);
    ASSERT_NE(lookup_of(c), nullptr);
    EXPECT_EQ(mx_freechan(c), 0);
    ASSERT_NE(lookup_of(c), nullptr);
    answer(c, "127.0.0.2 ");
    auto a = announcements(c);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].ev, EV_CONNECT_ORBS);
}

TEST_F(TolmarRblTest, ClosingTheConnectionEndsItsLookup) {
    // The resolver's slot goes with the connection: a client that connects
    // and leaves in a loop cannot fill the table and so switch the block
    // lists (and outbound lookups) off for everyone else.
    settings("orbs_action ban\n");
    int c = connect_from("10.1.2.3");
    ASSERT_GE(c, 0);
    ASSERT_NE(lookup_of(c), nullptr);
    tcp_doclose(c);
    EXPECT_EQ(lookup_of(c), nullptr);
    EXPECT_TRUE(announcements(c).empty());
    for (const auto& e : g_events) EXPECT_NE(e.ev, EV_CLOSE) << "never announced, so never closed";
}

}  // namespace
