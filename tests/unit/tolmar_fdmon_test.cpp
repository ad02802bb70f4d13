// Tests of the descriptor monitor and the failure counters.
#include "tolmar/util/fdmon.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/unit/tolmar_lib_fixture.h"

using namespace tolmar;
using tolmar_test::SupportTest;

// Checks the record kept for each descriptor number, with its kind and who opened or closed it,
// and the table of counted failure texts. Callers identify themselves by a module name and a
// number, shown in the log as que:7. Complaints go to the main log, so tests that read it call
// start_log() first and compare whole messages as well as return values. The listings are read
// from the captured channel output instead.
class TolmarFdmon : public SupportTest {};

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(TolmarFdmon, FileOpenOnARecordedSocketIsRefused) {
    start_log();
    std::string p = dir + "data";
    std::ofstream(p) << "x";

    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(socketopenmonitor("tcp", 42, s), s);
    close(s);  // behind the monitor's back: the record still says open

    // The system hands out the lowest free number, so this open gets s again while the record
    // still names tcp:42.
    FILE* f = fopenmonitor("que", 7, p.c_str(), "r");
    EXPECT_EQ(f, nullptr);  // the new stream got the same number and was refused
    std::string want = "***FDERROR*** fd " + std::to_string(s) +
                       " (file wanted by que:7) is already open (socket for tcp:42)";
    EXPECT_TRUE(has(main_log(), want)) << main_log();
    // and the refused stream was not left open: the same number comes back
    int again = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(again, s);
    // The record of tcp:42 was never cleared, so this close matches it and finally marks the
    // number closed.
    EXPECT_EQ(socketclosemonitor("tcp", 50, again), 0);
    EXPECT_EQ(fd_isopen(s), 0);
}

TEST_F(TolmarFdmon, MonitoredFilesAreRecordedAndCloseOnExec) {
    start_log();
    std::string p = dir + "data";
    {
        // m is gone before the log is checked, so a complaint from its destructor would show up
        // below.
        monfile m("que", 9, p.c_str(), "w");
        ASSERT_TRUE(m);
        int fd = fileno(m.get());
        EXPECT_EQ(fd_isopen(fd), 1);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // A failed open, a null path and the close of a null stream are ordinary results and must
    // leave neither a warning nor an error.
    EXPECT_EQ(fopenmonitor("que", 10, (dir + "missing/x").c_str(), "r"), nullptr);
    EXPECT_EQ(fopenmonitor("que", 11, nullptr, "r"), nullptr);
    EXPECT_EQ(fclosemonitor("que", 12, nullptr), 0);
    EXPECT_FALSE(has(main_log(), "FDWARNING"));
    EXPECT_FALSE(has(main_log(), "FDERROR"));
}

TEST_F(TolmarFdmon, DoubleClosesAndMismatchedKindsAreReported) {
    start_log();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // openmonitor only records a descriptor that is already open; the pipe itself was made above.
    openmonitor("robot", 1, fds[0]);
    openmonitor("robot", 2, fds[1]);
    EXPECT_EQ(closemonitor("robot", 3, fds[0]), 0);
    EXPECT_EQ(closemonitor("robot", 4, fds[0]), -1);  // still performed, and it fails
    std::string want = "***FDERROR*** fd " + std::to_string(fds[0]) +
                       " (pipe closed by robot:4) was recorded as an already closed pipe by robot:3";
    EXPECT_TRUE(has(main_log(), want)) << main_log();

    // A close of the wrong kind is reported but still carried out, hence 0 and not -1.
    EXPECT_EQ(socketclosemonitor("tcp", 5, fds[1]), 0);
    want = "***FDERROR*** fd " + std::to_string(fds[1]) + " (pipe opened by robot:2) was closed as a socket by tcp:5";
    EXPECT_TRUE(has(main_log(), want)) << main_log();

    // A negative number is invalid and 10001 is beyond the expected range, while 9999 is within it
    // and merely has no record.
    struct { int fd; const char* text; } warnings[] = {
        {-1, "***FDWARNING*** fd -1 (socket closed by tcp:6) is invalid"},
        {10001, "***FDWARNING*** fd 10001 (socket closed by tcp:6) is unusually big"},
        {9999, "***FDWARNING*** fd 9999 (socket closed by tcp:6) has not been recorded as open"},
    };
    for (const auto& w : warnings) {
        socketclosemonitor("tcp", 6, w.fd);
        EXPECT_TRUE(has(main_log(), w.text)) << w.text;
    }
    socketopenmonitor("tcp", 7, -3);
    EXPECT_TRUE(has(main_log(), "***FDWARNING*** fd -3 (socket opened by tcp:7) is invalid"));
}

TEST_F(TolmarFdmon, SocketDoubleOpenIsReportedButKept) {
    start_log();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    socketopenmonitor("tcp", 1, s);
    // Unlike a stream from fopenmonitor, a socket that is already recorded is handed back to the
    // caller and stays open.
    EXPECT_EQ(socketopenmonitor("dns", 2, s), s);
    std::string want =
        "***FDERROR*** fd " + std::to_string(s) + " (socket wanted by dns:2) is already open (socket for tcp:1)";
    EXPECT_TRUE(has(main_log(), want));
    socketclosemonitor("tcp", 3, s);
    // the record kept its first opener, so the close matches it without complaint
    EXPECT_FALSE(has(main_log(), "was closed as"));
}

TEST_F(TolmarFdmon, ShowFilesListsOpenFiles) {
    conf();  // no logs open: they would be listed too
    show_files(5);
    const std::string dash = "-------------------------------------------------\r\n";
    EXPECT_EQ(tolmar_test::chan_text(5), dash + "None\r\n" + dash);

    // The clock is faked before the file is opened, so the record is stamped 5000 and the 3000 ms
    // added below read as "3 seconds ago".
    lib_clock_fake(true, 5000);
    std::string p = dir + "data";
    FILE* f = fopenmonitor("que", 77, p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    lib_clock_advance_ms(3000);
    // The capture buffer keeps collecting until it is cleared, and the empty listing is still in
    // it.
    tolmar_test::chan_out().clear();
    show_files(6);
    std::string text = tolmar_test::chan_text(6);
    EXPECT_TRUE(has(text, "file " + std::to_string(fileno(f)) + " opened by que:77 3 seconds ago\r\n")) << text;
    EXPECT_TRUE(has(text, "files currently open\r\n" + dash));
    fclosemonitor("que", 78, f);

    tolmar_test::chan_out().clear();
    // A negative channel has nobody to write to, so nothing may be queued.
    show_files(-20);
    EXPECT_TRUE(tolmar_test::chan_out().empty());
}

TEST_F(TolmarFdmon, FailureCountersHoldAHundredTexts) {
    start_log();
    fail_add("Connection opened:(in)");
    fail_add("Connection opened:(in)");
    fail_add("Connection refused: low diskspace");
    // These 98 texts and the two above fill the table's 100 places; the repeated first text only
    // raised its count to 2.
    for (int i = 0; i < 98; ++i) fail_add(("Command rejected: kind " + std::to_string(i)).c_str());
    EXPECT_EQ(fail_count("Connection opened:(in)"), 2);
    fail_add("Command failed: one too many");
    fail_add("Command failed: one too many");
    EXPECT_EQ(fail_count("Command failed: one too many"), 0);
    std::string log = main_log();
    size_t first = log.find("*** Error *** Too many error types (programmer's fault!)");
    ASSERT_NE(first, std::string::npos);
    // Searching on from first + 1 shows that the second refused text is logged too, not just the
    // first.
    EXPECT_NE(log.find("*** Error *** Too many error types", first + 1), std::string::npos);

    tolmar_test::chan_out().clear();
    lib_showfails(3);
    std::string shown = tolmar_test::chan_text(3);
    // rfind with position 0 tests only the start of the string.
    EXPECT_EQ(shown.rfind(" TCP channel history\r\n---", 0), 0u) << shown;
    EXPECT_TRUE(has(shown, "002 Connection opened:(in)\r\n001 Connection refused: low diskspace\r\n"));

    std::string out = dir + "sta";
    FILE* f = fopen(out.c_str(), "w");
    // With 1 as second argument the counters are emptied after printing, which the zero count at
    // the end confirms.
    lib_printfails(f, 1);
    lib_printfails(f, 1);  // empty now: prints nothing
    fclose(f);
    std::string printed = tolmar_test::read_file(out);
    EXPECT_EQ(printed.rfind("\nTCP channel history\n002 Connection opened:(in)\n001 Connection refused: low diskspace\n", 0),
              0u);
    // The one heading starts at position 1, after the newline, so a search from 5 finds only a
    // second one.
    EXPECT_EQ(printed.find("TCP channel history", 5), std::string::npos);
    EXPECT_EQ(fail_count("Connection opened:(in)"), 0);
}
