// Tests of the host-name cache shared by the SMTP and POP3 servers.
#include "common/names.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "common/libhooks.h"

namespace {

sockaddr_in addr(const char* ip) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sin.sin_addr);
    return sin;
}

class TolmarNames : public ::testing::Test {
protected:
    // Clearing the cache first makes slot numbers predictable, so the tests can refer to entries
    // as 0, 1 and 2 in the order they are added.
    void SetUp() override {
        dns_clear();
        lib_clock_fake(true, 1000000);
    }
    void TearDown() override { lib_clock_fake(false); }
};

}  // namespace

TEST_F(TolmarNames, FindsByNameAndAddress) {
    dns_add("mail.example", addr("10.0.0.1"), 1);
    dns_add("", addr("10.0.0.2"), 0);  // a failed reverse lookup
    EXPECT_EQ(dns_find_name("mail.example"), 0);
    EXPECT_EQ(dns_find_name("MAIL.example"), -1);
    // The failed lookup has no name to search for, so its address is the key, and its entry keeps
    // ok at 0.
    EXPECT_EQ(dns_find_addr(addr("10.0.0.2")), 1);
    EXPECT_EQ(dns_find_addr(addr("10.0.0.3")), -1);
    ASSERT_NE(dns_get(1), nullptr);
    EXPECT_EQ(dns_get(1)->ok, 0);
    EXPECT_EQ(dns_get(2), nullptr);

    // the same name updates its entry; an empty name updates by address
    dns_add("mail.example", addr("10.0.0.9"), 1);
    EXPECT_EQ(dns_find_addr(addr("10.0.0.9")), 0);
    dns_add("", addr("10.0.0.2"), 0);
    EXPECT_EQ(dns_get(2), nullptr);

    // a long name is found again (a cut name would send callers round forever)
    std::string longname(150, 'x');
    // Slot 2 is expected because the two updates above took no new slot.
    dns_add(longname.c_str(), addr("10.0.0.4"), 1);
    EXPECT_EQ(dns_find_name(longname.c_str()), 2);
}

TEST_F(TolmarNames, EntriesAgeByKind) {
    dns_add("ok.example", addr("10.0.0.1"), 1);
    dns_add("", addr("10.0.0.2"), 0);
    dns_add("bad.example", addr("0.0.0.0"), 0);
    // The field after counts seconds since the entries were added. Each limit is tried one second
    // before and exactly on it, and on the limit the entry is already stale: 3600 for a failed
    // forward lookup, 259200 for a failed reverse one, 604800 for a good one.
    struct { long after; int ok_fresh; int rev_fail_fresh; int fwd_fail_fresh; } steps[] = {
        {0, 1, 1, 1}, {3599, 1, 1, 1}, {3600, 1, 1, 0}, {259199, 1, 1, 0}, {259200, 1, 0, 0},
        {604799, 1, 0, 0}, {604800, 0, 0, 0},
    };
    long done = 0;
    for (const auto& s : steps) {
        // The clock moves by a relative step in milliseconds, so going from 3599 to 3600 advances
        // it by 1000.
        lib_clock_advance_ms((s.after - done) * 1000);
        done = s.after;
        EXPECT_EQ(dns_ageok(0, 1), s.ok_fresh) << s.after;
        EXPECT_EQ(dns_ageok(0, 0), s.ok_fresh) << s.after;
        EXPECT_EQ(dns_ageok(1, 1), s.rev_fail_fresh) << s.after;
        EXPECT_EQ(dns_ageok(2, 0), s.fwd_fail_fresh) << s.after;
    }
    EXPECT_EQ(dns_ageok(-1, 0), 0);
    EXPECT_EQ(dns_ageok(400, 0), 0);
}

TEST_F(TolmarNames, FullCacheOverwritesInTurn) {
    // The names share one address, yet each new name takes its own slot; the two names added after
    // that wrap round to slots 0 and 1.
    for (int i = 0; i < DNS_CACHE_SLOTS; ++i) dns_add(("h" + std::to_string(i)).c_str(), addr("10.0.0.1"), 1);
    dns_add("new1", addr("10.1.0.1"), 1);
    dns_add("new2", addr("10.1.0.2"), 1);
    EXPECT_EQ(dns_find_name("new1"), 0);
    EXPECT_EQ(dns_find_name("new2"), 1);
    EXPECT_EQ(dns_find_name("h0"), -1);
    EXPECT_EQ(dns_find_name("h2"), 2);
    EXPECT_EQ(dns_find_name("h399"), 399);
}
