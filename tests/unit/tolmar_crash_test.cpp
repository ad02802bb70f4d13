// Crash dump, trace ring and the panic index check, each run in a child
// process that dies as the server would.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "tolmar_lib_fixture.h"
#include "tolmar/core/crash.h"
#include "tolmar/util/maillib.h"

using namespace tolmar;
using tolmar_test::read_file;

namespace {

class TolmarCrashTest : public tolmar_test::SupportTest {};

TEST_F(TolmarCrashTest, DumpShowsThe199NewestLinesOldestFirstAndTheTrace) {
    start_log("log_level error\n");
    for (int i = 1; i <= 250; i++) xmsg(LL_DEBUG, LM_VARNOK, i, "line %d", i);
    for (int i = 0; i < 40; i++) trace_add(1000 + i, "tcp");
    crash_prepare();
    EXPECT_DEATH(sig_dumpx(SIGSEGV, "2.9x5"), "");
    std::string log = read_file(dir + "tolmar.log");
    size_t at = log.find("***** Panic logdump *****\n");
    ASSERT_NE(at, std::string::npos);
    std::string dump = log.substr(at);
    EXPECT_NE(log.find("*** FATAL *** TOLMAR crashed and burned at "), std::string::npos);
    EXPECT_NE(log.find(":( signal=11"), std::string::npos);
    // Debug lines were filtered from the log but kept in the ring.
    EXPECT_EQ(dump.find("line 51\n"), std::string::npos);
    size_t first = dump.find("line 52\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(first, dump.find("line 250\n"));
    EXPECT_NE(dump.find("***** Panic logdump done *****\n"), std::string::npos);

    std::string trace = read_file(dir + "trace.log");
    EXPECT_EQ(trace.rfind("Tracelog for tolmar v2.9x5\n------------------------------\n", 0), 0u);
    // 32 entries, oldest first: call sites 1008 to 1039.
    EXPECT_EQ(trace.find(" : tcp 1007\n"), std::string::npos);
    EXPECT_LT(trace.find(" : tcp 1008\n"), trace.find(" : tcp 1039\n"));
    EXPECT_NE(log.find("** Trace "), std::string::npos);
}

// A call site repeated straight after itself (the loop going round while
// nothing happens) renews its entry instead of pushing the older ones out.
TEST_F(TolmarCrashTest, RepeatedCallSiteKeepsTheEarlierOnesInView) {
    start_log();
    trace_clear();
    trace_add(1005, "cmd");
    trace_add(10010, "deliver");
    for (int i = 0; i < 100; i++) trace_add(976, "tcp");
    trace_add(1005, "cmd");
    trace_add(976, "tcp");
    EXPECT_EQ(tolmar_test::trace_entries(dir),
              (std::vector<std::string>{"cmd 1005", "deliver 10010", "tcp 976", "cmd 1005", "tcp 976"}));
}

TEST_F(TolmarCrashTest, DumpWithFewLinesShowsOnlyThose) {
    start_log();
    for (int i = 1; i <= 10; i++) xmsg(LL_ALWAYS, LM_VARNOK, i, "few %d", i);
    crash_prepare();
    EXPECT_DEATH(sig_dumpx(SIGBUS, "2.9x5"), "");
    std::string log = read_file(dir + "tolmar.log");
    std::string dump = log.substr(log.find("***** Panic logdump *****\n"));
    std::istringstream in(dump);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n++;
    // The header, the ten lines and the footer: the crash's own lines are
    // written past the logger, so the ring does not hold them.
    EXPECT_EQ(n, 12);
}

TEST_F(TolmarCrashTest, RingIndexOutOfRangeWritesBadthingAndStops) {
    start_log();
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0) _exit(9);
            panicloc = 200;
            panic_check();
        },
        ::testing::ExitedWithCode(1), "");
    std::string bad = read_file(dir + "badthing.log");
    EXPECT_EQ(bad.rfind("The Very Bad Thing looks like this:\npanicloc=200\nC8 00 00 00 ", 0), 0u);
    EXPECT_NE(read_file(dir + "tolmar.log").find("*** FATAL *** A Very Bad Thing has happened"),
              std::string::npos);
    panicloc = 0;
    panic_check();  // in range: nothing
}

}  // namespace
