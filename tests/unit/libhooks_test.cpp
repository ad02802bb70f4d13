// Tests of the library's message hooks and test clock.
#include "common/libhooks.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// Checks that messages reach the installed hooks ending in one newline, and that the fake clock
// moves by sleeps and explicit advances.
std::string g_seen;
void capture(const char* t) { g_seen += t; }
}  // namespace

TEST(LibHooks, MessagesReachTheInstalledHookWithOneNewline) {
    lib_set_msg_hooks(capture, capture, nullptr);
    g_seen.clear();
    lib_emsg("error %d", 7);
    lib_imsg("info\n");
    lib_dmsg("dropped");
    EXPECT_EQ(g_seen, "error 7\ninfo\n");
    lib_set_msg_hooks(nullptr, nullptr, nullptr);
}

TEST(LibHooks, FakeClockMovesOnlyWhenTold) {
    lib_clock_fake(true, 1000, 0);
    EXPECT_EQ(lib_timesec(), 1000);
    lib_sleep_ms(2500);
    // Milliseconds are kept: 1000 s plus 2500 ms reads 1002, and 500 ms more makes 1003.
    EXPECT_EQ(lib_timesec(), 1002);
    lib_clock_advance_ms(500);
    EXPECT_EQ(lib_timesec(), 1003);
    lib_clock_fake(false);
    EXPECT_GT(lib_timesec(), 1600000000);
}
