// Failed logins per client address: each address its own count, lapsing a
// window after its last failure, and a bounded table.

#include "common/failcount.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr time_t T0 = 1700000000;
constexpr long kHour = 3600;

TEST(FailCount, EachAddressKeepsItsOwnCount) {
    // One step per row: an add (or, with add false, only a look) of addr at
    // T0+dt, then the count and lock (limit 3) of that address.
    struct Step {
        const char* addr;
        long dt;
        bool add;
        int count;
        bool locked;
    };
    const Step steps[] = {
        {"192.0.2.7", 0, true, 1, false},    {"192.0.2.7", 10, true, 2, false},
        {"192.0.2.7", 20, true, 3, true},    {"127.0.0.1", 21, false, 0, false},
        {"127.0.0.2", 22, false, 0, false},  {"127.0.0.1", 30, true, 1, false},
        {"192.0.2.7", 20 + kHour, false, 3, true},   // exactly a window after the last: still counted
        {"192.0.2.7", 21 + kHour, false, 0, false},  // lapsed
        {"192.0.2.7", 22 + kHour, true, 1, false},   // a fresh count
        {"127.0.0.1", 31, false, 1, false},
    };
    FailCount f;
    for (const auto& s : steps) {
        if (s.add) {
            EXPECT_EQ(f.add(s.addr, T0 + s.dt, kHour), s.count) << s.addr << " +" << s.dt;
        }
        EXPECT_EQ(f.count(s.addr, T0 + s.dt, kHour), s.count) << s.addr << " +" << s.dt;
        EXPECT_EQ(f.locked(s.addr, 3, T0 + s.dt, kHour), s.locked) << s.addr << " +" << s.dt;
    }
    EXPECT_FALSE(f.locked("192.0.2.7", 0, T0 + 22 + kHour, kHour)) << "a limit of 0 never locks";
}

TEST(FailCount, AFullTableDropsLapsedThenOldest) {
    FailCount f(3);
    f.add("192.0.2.1", T0, kHour);
    f.add("192.0.2.2", T0 + 100, kHour);
    f.add("192.0.2.2", T0 + 100, kHour);
    f.add("192.0.2.3", T0 + 200, kHour);
    // Full: the fourth address pushes out the oldest (192.0.2.1).
    f.add("192.0.2.4", T0 + 300, kHour);
    EXPECT_EQ(f.size(), 3u);
    EXPECT_EQ(f.count("192.0.2.1", T0 + 300, kHour), 0);
    EXPECT_EQ(f.count("192.0.2.2", T0 + 300, kHour), 2);
    // Later all but the newest have lapsed: they go, the newest stays.
    f.add("192.0.2.4", T0 + 250 + kHour, kHour);
    f.add("192.0.2.5", T0 + 260 + kHour, kHour);
    EXPECT_EQ(f.size(), 2u);
    EXPECT_EQ(f.count("192.0.2.4", T0 + 260 + kHour, kHour), 2);
    EXPECT_EQ(f.count("192.0.2.5", T0 + 260 + kHour, kHour), 1);
}

TEST(FailCount, ForgetDropsOneAddressOnly) {
    FailCount f;
    for (int i = 0; i < 20; i++) f.add("192.0.2.7", T0, kHour);
    f.add("127.0.0.1", T0, kHour);
    f.forget("192.0.2.7");
    EXPECT_EQ(f.count("192.0.2.7", T0, kHour), 0);
    EXPECT_EQ(f.count("127.0.0.1", T0, kHour), 1);
    EXPECT_EQ(f.add("192.0.2.7", T0 + 1, kHour), 1) << "a fresh count";
}

}  // namespace
