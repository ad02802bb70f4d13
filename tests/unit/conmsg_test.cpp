// Tests of the command-line tools' print-only message hooks.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "capture_out.h"
#include "common/conmsg.h"
#include "common/libhooks.h"

// Prints errors to a captured stream, each ended by a single line feed, while information and
// debug text leaves no trace.
TEST(ConsoleHooks, ErrorsPrintAndTheRestIsQuiet) {
    Capture out;
    con_install(out.f);
    lib_emsg("cannot read %s", "x.conf");
    lib_emsg("ends with its own line feed\n");
    lib_imsg("information");
    lib_dmsg("debug");
    // An argument of 300 letters comes out as 199.
    lib_emsg("%s", std::string(300, 'a').c_str());
    errno = ENOENT;
    EXPECT_EQ(con_filemsg("Cant open file %s", "/b/1.txt"), 1);
    EXPECT_EQ(out.text(), "Error: cannot read x.conf\nError: ends with its own line feed\nError: " +
                              std::string(199, 'a') + "\nError: Cant open file /b/1.txt (No such file or directory)\n");
    // out closes its stream on return, so the hooks must be pointed elsewhere first.
    con_install(stdout);
}
