// Tests of the call profiler on the fake clock.
#include "common/prof.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <ctime>

#include "common/libhooks.h"

namespace {

class ProfTest : public ::testing::Test {
protected:
    void SetUp() override {
        lib_clock_fake(true, 1700000000, 0);
        pf_init();
    }
    void TearDown() override { lib_clock_fake(false); }
    static void timed(int slot, long ms) {
        pf_start(slot);
        lib_clock_advance_ms(ms);
        pf_end(slot);
    }
    // the line of one slot as pf_text must print it
    static std::string line(const char* name, unsigned long long calls, double share, double avg) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "%16s %10llu %4.1f%% %8.1f", name, calls, share, avg);
        return buf;
    }
    // the first four columns of a slot's line, as they appear in text
    static std::string head(const std::string& text, const char* name, unsigned long long calls, double share,
                            double avg) {
        std::string want = line(name, calls, share, avg);
        return slot_line(text, name).substr(0, want.size()) == want ? "ok" : slot_line(text, name) + " <> " + want;
    }
    static std::string slot_line(const std::string& text, const char* name) {
        std::string key = std::string(16 - std::string(name).size(), ' ') + name + " ";
        size_t at = text.find(key);
        if (at == std::string::npos) return "";
        return text.substr(at, text.find("\r\n", at) - at);
    }
};

const char kHeader[] = "         Command      Calls Perc  Average  Ave cpu       Peak   Peak cpu\r\n";

TEST_F(ProfTest, OneFortyMillisecondCall) {
    timed(PF_DROP, 40);
    PfCounters c = pf_counters(PF_DROP);
    EXPECT_EQ(c.ncalls, 1u);
    EXPECT_EQ(c.tdelta, 40u);
    EXPECT_EQ(c.mdelta, 40u);
    std::string text = pf_text();
    ASSERT_EQ(text.rfind(kHeader, 0), 0u) << text;
    char want[256];
    std::snprintf(want, sizeof want, "%16s %10d %4.1f%% %8.1f %8.1f %10d %10llu\r\n", "drop", 1, 100.0, 40.0,
                  static_cast<double>(c.tcpu), 40, static_cast<unsigned long long>(c.mcpu));
    EXPECT_EQ(text, std::string(kHeader) + want);
}

TEST_F(ProfTest, OutOfRangeUnusedAndUnmatchedSlotsPrintNothing) {
    pf_start(8);
    pf_end(8);
    pf_start(-1);
    pf_end(-1);
    pf_start(PF_SEND);           // never ended
    lib_clock_advance_ms(5);
    pf_end(PF_QUE);              // ended without a start
    EXPECT_EQ(pf_counters(8).ncalls, 0u);
    EXPECT_FALSE(pf_counters(8).profile);
    EXPECT_EQ(pf_counters(PF_QUE).ncalls, 0u);
    EXPECT_EQ(pf_text(), kHeader);
    lib_clock_advance_ms(5);
    pf_end(PF_SEND);             // the start still counts
    EXPECT_EQ(pf_counters(PF_SEND).tdelta, 10u);
}

TEST_F(ProfTest, SharesOfWorkSlotsAreOfTheBusyTime) {
    pf_start(PF_POLL);
    timed(PF_IDLE, 600);
    timed(PF_DROP, 100);
    timed(PF_LOOKUP, 100);
    lib_clock_advance_ms(200);
    pf_end(PF_POLL);
    timed(PF_ROBOT, 0);
    // T = 1000, idle 600, busy 400
    std::string text = pf_text();
    EXPECT_EQ(head(text, "poll loop", 1, 100.0, 1000.0), "ok") << text;
    EXPECT_EQ(head(text, "idle", 1, 60.0, 600.0), "ok");
    EXPECT_EQ(head(text, "drop", 1, 25.0, 100.0), "ok");
    EXPECT_EQ(head(text, "lookup", 1, 25.0, 100.0), "ok");
    EXPECT_EQ(head(text, "robot", 1, 0.0, 0.0), "ok");
    // slots come in slot order
    EXPECT_LT(text.find("poll loop"), text.find("idle"));
    EXPECT_LT(text.find("lookup"), text.find("robot"));
}

TEST_F(ProfTest, ZeroTimeAndZeroBusyTimeGiveZeroShares) {
    timed(PF_DROP, 0);               // T == 0
    EXPECT_EQ(head(pf_text(), "drop", 1, 0.0, 0.0), "ok");
    pf_init();
    timed(PF_IDLE, 500);             // all the time idle: busy time 0
    timed(PF_CMD, 0);
    std::string text = pf_text();
    EXPECT_EQ(head(text, "cmd", 1, 0.0, 0.0), "ok") << text;
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(text.find("inf"), std::string::npos);
    EXPECT_EQ(text.find('-'), std::string::npos);
}

TEST_F(ProfTest, SumsPastThirtyTwoBitsAndTheClockWrap) {
    for (int i = 0; i < 3; i++) timed(PF_POLL, 2000000000L);  // 6e9 ms in total
    PfCounters c = pf_counters(PF_POLL);
    EXPECT_EQ(c.ncalls, 3u);
    EXPECT_EQ(c.tdelta, 6000000000ull);
    EXPECT_EQ(c.mdelta, 2000000000ull);
    EXPECT_EQ(head(pf_text(), "poll loop", 3, 100.0, 2e9), "ok");
}

TEST_F(ProfTest, InitRestartsTheCounters) {
    timed(PF_DROP, 40);
    pf_init();
    EXPECT_EQ(pf_counters(PF_DROP).ncalls, 0u);
    EXPECT_TRUE(pf_counters(PF_DROP).profile);
    EXPECT_EQ(pf_text(), kHeader);
}

struct Captured {
    int chan = -2;
    std::string text;
};
Captured g_captured;
int capture(int chan, const char* text) {
    g_captured.chan = chan;
    g_captured.text += text;
    return 0;
}

TEST_F(ProfTest, DispWritesTheTableToTheChannel) {
    timed(PF_QUE, 7);
    g_captured = Captured();
    lib_set_chan_hook(capture);
    pf_disp(17);
    lib_set_chan_hook(nullptr);
    EXPECT_EQ(g_captured.chan, 17);
    EXPECT_EQ(g_captured.text, pf_text());
    EXPECT_NE(g_captured.text.find("que"), std::string::npos);
}

// The processor clock is read for real (the fake clock moves only the wall
// clock): a slot that burns processor time shows it, short brackets around
// it or not.
TEST_F(ProfTest, ProcessorTimeOfABusySlotIsCounted) {
    auto cpu_ns = [] {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    };
    volatile unsigned sink = 0;
    pf_start(PF_SEND);
    long long from = cpu_ns();
    while (cpu_ns() - from < 60000000) {
        for (unsigned i = 0; i < 10000; i++) sink = sink + i;
        pf_start(PF_CMD);  // many short brackets in between, as the loop makes
        pf_end(PF_CMD);
    }
    pf_end(PF_SEND);
    PfCounters c = pf_counters(PF_SEND);
    EXPECT_EQ(c.ncalls, 1u);
    EXPECT_GE(c.tcpu, 55u);
    EXPECT_LE(c.tcpu, 2000u);
    EXPECT_EQ(c.mcpu, c.tcpu);
    PfCounters s = pf_counters(PF_CMD);
    EXPECT_GT(s.ncalls, 0u);
    EXPECT_LE(s.tcpu, c.tcpu + 1);  // the short ones together never exceed the whole
}

// Selecting the POP3 table cannot be undone, so it runs in a child process.
TEST(ProfPop, ThirtySlotsWithThreeOff) {
    EXPECT_EXIT(
        {
            lib_clock_fake(true, 1700000000, 0);
            pf_init_pop();
            bool ok = pf_nslots() == 30;
            for (int i = 0; i < 30; i++) {
                bool off = i == 18 || i == 20 || i == 22;
                ok = ok && pf_counters(i).profile == !off;
                pf_start(i);
                lib_clock_advance_ms(1);
                pf_end(i);
                ok = ok && pf_counters(i).ncalls == (off ? 0u : 1u);
            }
            pf_start(30);
            pf_end(30);
            ok = ok && pf_counters(30).ncalls == 0;
            std::string text = pf_text();
            int lines = 0;
            for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) lines++;
            ok = ok && lines == 1 + 27;
            pf_init();  // a restart keeps the POP3 table and its switched-off slots
            ok = ok && pf_nslots() == 30 && !pf_counters(20).profile && pf_counters(29).profile;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
