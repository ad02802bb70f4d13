// Hand-off to outside checkers through the real session: the control file,
// the answer-file table, a stale answer of an earlier message, and the
// scanner command's argument vector.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/unit/tolmar_session_fixture.h"
#include "common/lang.h"
#include "common/libhooks.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_data.h"
#include "tolmar/delivery/extern.h"
#include "tolmar/util/lib.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/core/tcp.h"
#include "tolmar/varnok.h"
#include "tolmar/delivery/virusscan.h"

using namespace tolmar;
using tolmar_test::file_exists;
using tolmar_test::read_file;

namespace {

// Plays both sides of a hand-off: the client sends a message through the session, then the test
// writes the .rdy file and the next poll turns it into the client's reply. setup() has to come
// before message(), and message() before poll(), on a faked clock that spares the wait. The
// scanner tests need no session: one splits commands, the other starts real processes and reaps
// them by polling.
class ExternTest : public tolmar_test::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        data_set_hooks(data_hooks());
        extern_reset();
        lang_init();
        lib_clock_fake(true, 1700000000);
        ontime = 1700000000 - 100;
    }
    void TearDown() override {
        extern_reset();
        SessionTest::TearDown();
    }

    void setup(const std::string& extra = "") {
        configure("host_domain mail.test.example\nsysadmin postmaster@mail.test.example\nlog_level info\n"
                  "authent_method halvane\ndrop_path " + dir + "mail/\n" + extra);
        lookup_init();
        attach("10.1.2.3");
        ASSERT_EQ(greeting.substr(0, 4), "220 ");
        feed("HELO client.example\r\n");
    }

    // message - one message to bob; what the client was told at its end
    std::string message(const std::string& subject) {
        feed("MAIL FROM:<a@b.example>\r\n");
        EXPECT_EQ(feed("RCPT TO:<bob@mail.test.example>\r\n").substr(0, 4), "250 ");
        EXPECT_EQ(feed("DATA\r\n").substr(0, 4), "354 ");
        // The end of the data is in this feed, so the return value is the final reply, or empty
        // while that reply is held back.
        return feed("Subject: " + subject + "\r\n\r\nbody\r\n.\r\n");
    }
    // poll - the checks' poll two seconds later; what the client was told
    std::string poll() {
        // The extra 100 ms put the fake clock clearly past the two seconds; calling
        // cmd_externcheck directly replaces the server's timer.
        lib_clock_advance_ms(2100);
        cmd_externcheck();
        return replies();
    }
};

TEST_F(ExternTest, AnswerFileDecidesTheReply) {
    // The answer's first line decides. A leading 550 or 451 goes out as written, XXX turns into
    // 250 with its text kept, and a line with no code or an empty one gives the ordinary DATA
    // reply.
    struct Case {
        const char* answer;
        const char* reply;
    } cases[] = {
        {"550 5.7.1 Not wanted here\r\nsecond line ignored\n", "550 5.7.1 Not wanted here\r\n"},
        {"451 Try later\n", "451 Try later\r\n"},
        {"XXX Gone quietly\n", "250 Gone quietly\r\n"},
        {"fine\n", "250 Command DATA Processed mail data Ok\r\n"},
        {"\n", "250 Command DATA Processed mail data Ok\r\n"},
    };
    setup("external_processor true\n");
    for (const auto& k : cases) {
        EXPECT_EQ(message(k.answer), "") << k.answer;  // the reply waits for the daemon
        EXPECT_EQ(extern_pending(c), 1);
        // 29 is 7 characters for "USERS:" and its newline plus 22 for the address and the blank
        // after it.
        EXPECT_EQ(read_file(extern_path(c, ".dmn")).substr(0, 29), "USERS:\nbob@mail.test.example ");
        EXPECT_EQ(poll(), "") << "no answer yet";
        // The unnamed stream is destroyed at the end of this statement, so the answer is closed
        // and on disk before poll() looks for it.
        std::ofstream(extern_path(c, ".rdy")) << k.answer;
        EXPECT_EQ(poll(), k.reply) << k.answer;
        EXPECT_EQ(extern_pending(c), 0);
        // The paths depend on the channel alone, so a leftover file would be met again by the next
        // case.
        for (const char* ext : {".dmn", ".rdy", ".tmp"}) EXPECT_FALSE(file_exists(extern_path(c, ext))) << ext;
        EXPECT_EQ(feed("NOOP\r\n"), "250 Command NOOP OK\r\n") << "the channel reads commands again";
    }
    // The 550, 451 and XXX cases count as rejections, XXX even though its client was told 250.
    EXPECT_EQ(totrej, 3);
}

TEST_F(ExternTest, AStaleAnswerNeverDecidesTheNextMessage) {
    setup("external_processor true\n");
    std::ofstream(extern_path(c, ".rdy")) << "550 meant for an earlier message\n";
    EXPECT_EQ(message("second"), "");
    EXPECT_FALSE(file_exists(extern_path(c, ".rdy")));
    EXPECT_EQ(poll(), "");
    // A client that leaves during a hand-off leaves no entry behind.
    cmd_event(c, nullptr, EV_CLOSE);
    EXPECT_EQ(extern_pending(c), 0);
    EXPECT_FALSE(file_exists(extern_path(c, ".dmn")));
}

TEST_F(ExternTest, ControlFileLayout) {
    setup();
    Chan* ch = chans[c];
    // uinfo stays at its default here, which the control file shows as the word null.
    auto* remote = new Fwddata;
    remote->path = "<x@remote.example>";
    auto* local = new Fwddata;
    local->path = "<bob@mail.test.example>";
    local->uinfo = "bob*/m/bob*/m/bob.fwd*0/0";
    local->next = remote;
    ch->fwdfirst = local;
    EXPECT_EQ(extern_controlfile(c),
              "USERS:\n<bob@mail.test.example> bob*/m/bob*/m/bob.fwd*0/0\n<x@remote.example> null\n\nFILES:\n");
    // Listed b before a to show that the control file keeps the vector's order and does not sort.
    ch->mimefiles = {"/x/tmp03_b.doc", "/x/tmp03_a.exe"};
    EXPECT_EQ(extern_controlfile(c).substr(extern_controlfile(c).find("FILES:")),
              "FILES:\n/x/tmp03_b.doc\n/x/tmp03_a.exe\n");
    ch->mimefiles.clear();
    EXPECT_EQ(extern_path(c, ".vir"), dir + "m_" + std::to_string(c) + ".vir");
}

TEST(VirusArgv, SplitsAndPlacesTheFile) {
    // $FILE$ is replaced only as a whole word, and without one the path is added at the end.
    // Double quotes that open a word are removed; quotes inside a word, single quotes and
    // backticks hold blanks together but stay in the argument.
    struct Case {
        const char* command;
        std::vector<std::string> argv;  // empty: refused
    } cases[] = {
        {"scan -v $FILE$ -q", {"scan", "-v", "F", "-q"}},
        {"scan -v", {"scan", "-v", "F"}},
        {"scan  -v   -q", {"scan", "-v", "-q", "F"}},
        {"\"/opt/my scanner/scan\" --file=$FILE$ $FILE$", {"/opt/my scanner/scan", "--file=$FILE$", "F"}},
        {"scan 'a b' `c d` x\"y z\"", {"scan", "'a b'", "`c d`", "x\"y z\"", "F"}},
        {"a b c d e f g h", {"a", "b", "c", "d", "e", "f", "g"}},  // the appended path is not passed
        {"scan \"unbalanced", {}},
        {"", {}},
    };
    for (const auto& k : cases) {
        std::vector<std::string> argv;
        std::string why;
        int ok = virus_argv(k.command, "F", argv, why);
        EXPECT_EQ(ok, k.argv.empty() ? 0 : 1) << k.command;
        EXPECT_EQ(argv, k.argv) << k.command;
    }
    std::vector<std::string> argv;
    std::string why;
    EXPECT_EQ(virus_argv("scan " + std::string(251, 'x'), "F", argv, why), 0);  // 256 characters
    EXPECT_EQ(why, "too long");
    // "scan " is 5 characters, so this command has 255, the longest one accepted.
    EXPECT_EQ(virus_argv("scan " + std::string(250, 'x'), "F", argv, why), 1);
    std::string words;
    // 22 words take only 44 characters, so the word count and not the length causes the refusal.
    for (int i = 0; i < 22; i++) words += "w ";
    EXPECT_EQ(virus_argv(words, "F", argv, why), 0);
    EXPECT_EQ(why, "too many words");
}

}  // namespace

namespace {

class VirusProcTest : public tolmar_test::SupportTest {
protected:
    void SetUp() override {
        SupportTest::SetUp();
        start_log();
        virus_init();
    }
    void TearDown() override {
        // Reaps what a failed test left running, for at most 200 rounds of 20 ms (4 s), before the
        // directory goes away.
        for (int i = 0; i < 200 && virus_running() > 0; i++) {
            virus_checkall();
            usleep(20000);
        }
        virus_init();
        SupportTest::TearDown();
    }
    // until_done - reap until no scanner is watched; true when none is left
    bool until_done() {
        // Gives up after 250 rounds of 20 ms (5 s), so a hung scanner fails the test instead of
        // blocking it.
        for (int i = 0; i < 250 && virus_running() > 0; i++) {
            virus_checkall();
            usleep(20000);
        }
        return virus_running() == 0;
    }
};

TEST_F(VirusProcTest, ScannerEnvironmentDescriptorsAndOrphans) {
    // dup() clears close-on-exec on the copy, so the scanner would inherit it unless the server
    // closes it for the child.
    int leaked = dup(2);  // a descriptor of the server without close-on-exec
    ASSERT_GE(leaked, 3);
    extern_entry e;
    // The appended file path becomes $0 of sh -c, so the output lands in att.env. "open" is added
    // only if the leaked descriptor exists in the child, and the sleep keeps the channel busy for
    // the checks below.
    e.string1 = "/bin/sh -c \"echo $MAILFROM $RCPTTO >$0.env; test -e /proc/$$/fd/" + std::to_string(leaked) +
                " && echo open >>$0.env; sleep 0.3\"";
    std::string file = dir + "att";
    ASSERT_EQ(virus_start(7, &e, file.c_str(), "<a@b.example>", "bob"), 1);
    EXPECT_EQ(virus_start(7, &e, file.c_str(), "<a@b.example>", "bob"), 0);
    EXPECT_NE(main_log().find(" in=07: *** Error *** Got a virus scan request for busy channel"), std::string::npos);
    // The channel is cleared while the scanner runs: it is still reaped.
    virus_scrub(7);
    EXPECT_EQ(virus_running(), 1);
    EXPECT_TRUE(until_done());
    close(leaked);
    EXPECT_EQ(read_file(file + ".env"), "<a@b.example> bob\n");
    // A scanner that ends is reported to the hand-off once.
    e.string1 = "/bin/true";
    ASSERT_EQ(virus_start(8, &e, file.c_str(), "<>", "unknown"), 1);
    EXPECT_TRUE(until_done());
    // Channel 8 has no hand-off waiting, so this complaint is the proof that the end of the scan
    // was reported.
    EXPECT_NE(main_log().find(" in=08: Got an unexpected 'virus scan finished' message"), std::string::npos);
    e.string1 = "scan \"open";
    EXPECT_EQ(virus_start(9, &e, file.c_str(), "<>", "x"), 0);
    EXPECT_NE(main_log().find(" in=09: Unbalanced quotes in virus scanner command scan \"open"), std::string::npos);
}

}  // namespace
