// Local delivery to mbox drops: the record layout read back by Python's
// mailbox module and byte for byte, the header rules, drop_max and quota
// with the info file, locks, links and write failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tolmar_lib_fixture.h"
#include "common/dotlock.h"
#include "common/lang.h"
#include "common/libhooks.h"
#include "tolmar/delivery/freespace.h"
#include "tolmar/util/dates.h"
#include "tolmar/delivery/deliver.h"

using namespace tolmar;
using tolmar_test::file_exists;
using tolmar_test::read_file;

namespace {

// The free space that the hook reports. SetUp makes it huge, so only a test that lowers it runs
// out of room.
long g_free_kb = -1;
long fake_free(const char*) { return g_free_kb; }

class TolmarDeliverTest : public tolmar_test::SupportTest {
protected:
    std::string drops;  // drop_path

    void SetUp() override {
        SupportTest::SetUp();
        // With the clock frozen, a from_date() or rcvd_date() called after the delivery gives the
        // same text that was written into the drop.
        lib_clock_fake(true, 1700000000);
        g_free_kb = 1L << 30;
        cmd_freespace_hook(fake_free);
        lang_init();
        drops = dir + "mail/";
        ASSERT_EQ(mkdir(drops.c_str(), 0755), 0);
        setup();
    }
    void TearDown() override {
        // The hook is process-wide, so it is taken out before the next test can inherit the
        // made-up figure.
        cmd_freespace_hook(nullptr);
        SupportTest::TearDown();
    }
    // May be called again within a test. The extra lines follow the basic settings, so a second
    // host_domain line adds to the first instead of taking its place.
    void setup(const std::string& extra = "") {
        start_log("host_domain example.org\ndrop_path " + drops + "\n" + extra);
        tolmar::verbose = 1;
    }

    // deliver - message text (work-file form) to the descriptor; the result
    int deliver(const std::string& text, const std::string& uinfo, const std::string& rev = "<alice@example.org>",
                const std::string& env = "<bob@example.org>", long quota = 0, std::string* failure = nullptr) {
        // Results seen in these tests are 0 for delivered, 1 for failed for now, 2 for a drop
        // above drop_max and 3 for a quota exceeded.
        std::string w = dir + "m_5.tmp";
        std::ofstream(w, std::ios::binary) << text;
        deliver_msg m;
        m.chan = 5;
        m.workfile = w;
        m.revpath = rev;
        Fwddata e;
        e.path = "<bob@example.org>";
        e.uinfo = uinfo;
        e.env = env;
        e.quota = quota;
        int r = deliver_entry(m, &e);
        // The uinfo field works both ways: the descriptor goes in, and after a failure the reply
        // text has taken its place. An entry that failed can't be passed in again without setting
        // uinfo anew.
        if (failure) *failure = e.uinfo;
        return r;
    }
    // Four fields split by stars: address, drop, forward file and uid/gid. The relative drop name
    // is looked up under drop_path, and the process's own ids let the tests run without root.
    std::string bob() { return "bob*bob*.forward*" + std::to_string(getuid()) + "/" + std::to_string(getgid()); }
    std::string bobdrop() { return drops + "bob"; }
};

TEST_F(TolmarDeliverTest, RecordsReadBackByPythonMailbox) {
    // Each line that starts with a dot loses one dot, so a lone dot becomes an empty line and two
    // dots become one. Lines starting with From, or with > and then From, gain one more >.
    std::string msg1 = "Subject: one\n\n..leading dot\nFrom here\n>From there\n.\n..\nend\n";
    std::string msg2 = "Subject: two\nMessage-ID: <m2@x>\n\nsecond body\n";
    ASSERT_EQ(deliver(msg1, bob()), 0);
    // An empty return path leaves the sender out of the envelope line, which then has just the two
    // spaces before the date.
    ASSERT_EQ(deliver(msg2, bob(), "<>"), 0);
    std::string code = R"(
import mailbox, sys
box = mailbox.mbox(sys.argv[1], create=False)
for m in box:
    print(repr(m.get_from()))
    print(repr(m['Subject']), repr(m['Return-Path']), repr(m['X-Rcpt-To']), m['Message-ID'] is not None, m['Date'] is not None)
    print(repr(m.get_payload()))
)";
    std::string out = python(code, bobdrop());
    std::string date = from_date();
    // from_date() ends in a newline, which get_from() does not return.
    date.pop_back();
    std::string expect = "'alice@example.org  " + date + "'\n" +
                         "'one' '<alice@example.org>' '<bob@example.org>' True True\n" +
                         "'.leading dot\\n>From here\\n>>From there\\n\\n.\\nend\\n'\n" +
                         "'  " + date + "'\n" + "'two' '<>' '<bob@example.org>' True True\n" +
                         "'second body\\n'\n";
    EXPECT_EQ(out, expect);
}

TEST_F(TolmarDeliverTest, RecordBytesAndAddedHeaderOrder) {
    // The lower-case message-id counts as present, so no Message-ID is added. The lower-case
    // x-rcpt-to does not, and a second one follows it.
    ASSERT_EQ(deliver("Subject: s\nx-rcpt-to: <low@x>\nmessage-id: <k@x>\n\nbody\n", bob()), 0);
    std::string d = read_file(bobdrop());
    std::string expect = "From alice@example.org  " + from_date() +
                         "Subject: s\nx-rcpt-to: <low@x>\nmessage-id: <k@x>\n"
                         "Return-Path: <alice@example.org>\nDate: " + rcvd_date() + "\nX-Rcpt-To: <bob@example.org>\n"
                         "\nbody\n";
    EXPECT_EQ(d, expect);
    // the second record: exactly one empty line before its envelope line
    ASSERT_EQ(deliver("Date: Mon, 1 Jan 2001 00:00:00 +0000\nReturn-Path: <r@x>\nX-Rcpt-To: <q@x>\n\nb\n", bob()), 0);
    std::string d2 = read_file(bobdrop());
    // Appending must leave the bytes of the first record as they were.
    ASSERT_EQ(d2.substr(0, d.size()), d);
    std::string rec = d2.substr(d.size());
    EXPECT_EQ(rec.rfind("\nFrom alice@example.org  ", 0), 0u) << rec;
    std::string tail = rec.substr(rec.find("Date:"));
    // The generated Message-ID can't be predicted, so its value is copied from the record itself.
    // What is really compared is its place: directly after X-Rcpt-To and with no other header in
    // between.
    EXPECT_EQ(tail.substr(tail.find("X-Rcpt-To: <q@x>\n")), "X-Rcpt-To: <q@x>\nMessage-ID: <" +
              tail.substr(tail.find("Message-ID: <") + 13));
    EXPECT_EQ(rec.find("Return-Path: <alice"), std::string::npos);
}

TEST_F(TolmarDeliverTest, LongLinesAndEightBitBytesArriveUnchanged) {
    // From stands in the middle of a very long line here, so it must not be quoted even if the
    // line is handled in pieces. In the same way the line of 5001 dots loses exactly one, not one
    // for each piece.
    std::string longline(10000, 'x');
    longline += "From inside\n";
    std::string eight = "caf\xc3\xa9 \xff\xfe\x80 raw\n";
    std::string dotlong = "." + std::string(5000, '.') + "\n";
    ASSERT_EQ(deliver("Subject: l\n\n" + longline + eight + dotlong, bob()), 0);
    std::string d = read_file(bobdrop());
    std::string body = d.substr(d.find("\n\n") + 2);
    EXPECT_EQ(body, longline + eight + std::string(5000, '.') + "\n");
}

TEST_F(TolmarDeliverTest, HeaderRulesApplyOnlyToTheHeaderBlock) {
    setup("host_domain example.org\nhost_domain other.test\n");
    // In the header block this line is cut to 64 characters, which are the six of the name, colon
    // and space plus 58 of the 80 letters. The same line in the body keeps its full length.
    std::string longdate = "Date: " + std::string(80, 'd') + "\n";
    std::string text = longdate + "Received: from a by example.org with SMTP\n\n" + longdate +
                       "Received: from a by example.org with SMTP\n";
    // The envelope recipient is in other.test, so the host after "by" in the Received header
    // changes to that domain. The body's copy still says example.org.
    ASSERT_EQ(deliver(text, bob(), "<a@b>", "<bob@other.test>"), 0);
    std::string d = read_file(bobdrop());
    EXPECT_NE(d.find("\n" + longdate.substr(0, 64) + "\nReceived: from a by other.test with SMTP\n"), std::string::npos)
        << d;
    EXPECT_NE(d.find("\n\n" + longdate + "Received: from a by example.org with SMTP\n"), std::string::npos);
    EXPECT_EQ(d.find("\nDate: " + rcvd_date()), std::string::npos);  // a Date: was present
}

TEST_F(TolmarDeliverTest, DropMaxRefusesOnlyAboveTheLimit) {
    setup("drop_max 1\n");
    // drop_max counts in units of 1024 bytes, and the size is tested before the append. A drop of
    // exactly 1024 bytes still takes a message that carries it past the limit, while 1025 bytes is
    // refused.
    std::ofstream(bobdrop()) << std::string(1024, 'a');
    ASSERT_EQ(chmod(bobdrop().c_str(), 0600), 0);
    EXPECT_EQ(deliver("S: x\n\nb\n", bob()), 0);
    std::ofstream(bobdrop(), std::ios::trunc) << std::string(1025, 'a');
    std::string fail;
    EXPECT_EQ(deliver("S: x\n\nb\n", bob(), "<a@b>", "<bob@example.org>", 0, &fail), 2);
    EXPECT_EQ(fail, "500 Recipient exceeded dropfile size quota");
    // A refused message adds nothing to the drop.
    EXPECT_EQ(read_file(bobdrop()).size(), 1025u);
    EXPECT_NE(main_log().find("*** Warning *** dropfile " + bobdrop() + " (for bob@example.org) is too big (1k)"),
              std::string::npos);
}

TEST_F(TolmarDeliverTest, QuotaFromTheInfoFileWritesOneNotice) {
    setup("user_quota true\n");
    // Lines other than used and quota are passed over. The message has 207 bytes and the drop
    // doesn't exist yet, so 900 used plus the message goes above 1000.
    std::ofstream(bobdrop() + "_inf") << "used 900\nquota 1000\nother thing\nnoblank\n";
    std::string big = "S: x\n\n" + std::string(200, 'q') + "\n";
    std::string fail;
    EXPECT_EQ(deliver(big, bob(), "<alice@example.org>", "<bob@example.org>", 0, &fail), 3);
    EXPECT_EQ(fail, "500 Recipient exceeded email quota");
    std::string d = read_file(bobdrop());
    std::string expect = "From alice@example.org  " + from_date() + "From: POSTMASTER@example.org\n" +
                         "To: <bob@example.org>\nDate: " + rcvd_date() + "\nMessage-ID: <";
    // The comparison stops at the Message-ID value, which varies, and goes on after it with the
    // X-AutoResponder header.
    ASSERT_EQ(d.substr(0, expect.size()), expect);
    std::string rest = d.substr(d.find(">\nX-AutoResponder"));
    EXPECT_EQ(rest, ">\nX-AutoResponder: mailer-daemon\nSubject: Quota exceeded\n\n"
                    "<alice@example.org> attempted to send a message to you, but you had exceeded your quota\n"
                    "quota of 1 kbytes.\n\n");
    // usage (drop + info) is now above the quota: refused without a second notice
    EXPECT_EQ(deliver(big, bob()), 3);
    EXPECT_EQ(read_file(bobdrop()), d);
    // a small message still fits under a larger own quota
    std::ofstream(bobdrop() + "_inf", std::ios::trunc) << "used 10\n";
    // The info file no longer names a quota, so the one from the entry applies, and 100000 leaves
    // ample room beside the notice already in the drop.
    EXPECT_EQ(deliver("S: x\n\nb\n", bob(), "<a@b>", "<bob@example.org>", 100000), 0);
}

TEST_F(TolmarDeliverTest, LockedDropFailsForNowAfterThreeAttempts) {
    ASSERT_EQ(deliver("S: x\n\nfirst\n", bob()), 0);
    std::string before = read_file(bobdrop());
    // another holder of the whole-file lock (its own open file description)
    int fd = open(bobdrop().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::string fail;
    time_t t0 = lib_timesec();
    EXPECT_EQ(deliver("S: x\n\nsecond\n", bob(), "<a@b>", "<bob@example.org>", 0, &fail), 1);
    EXPECT_EQ(lib_timesec() - t0, 2);  // two pauses of a second
    EXPECT_EQ(fail, "500 Error while writing to dropfile");
    EXPECT_EQ(read_file(bobdrop()), before);
    std::string log = main_log();
    EXPECT_NE(log.find("*** Error *** Cannot flock dropfile " + bobdrop()), std::string::npos);
    EXPECT_NE(log.find(" in=05: Delivery attempt 2 to " + bobdrop()), std::string::npos);
    // Closing the only descriptor gives up the lock, and the same delivery then succeeds.
    close(fd);
    EXPECT_EQ(deliver("S: x\n\nsecond\n", bob()), 0);
}

TEST_F(TolmarDeliverTest, ForeignDotLockFailsForNow) {
    lib_clock_fake(true, time(nullptr));  // lock files carry real times
    setup("lock_id test1\n");
    dotlock_setid("test1");
    ASSERT_EQ(deliver("S: x\n\nfirst\n", bob()), 0);
    dotlock_exit();
    std::string before = read_file(bobdrop());
    // another server's lock: a link to a file of its own
    std::string other = bobdrop() + ".lock_1_other";
    std::ofstream(other) << "x";
    // link() fails when the name already exists, so the .lock name has to be free by now. The
    // first delivery and dotlock_exit() must therefore leave no lock of their own behind.
    ASSERT_EQ(link(other.c_str(), (bobdrop() + ".lock").c_str()), 0);
    EXPECT_EQ(deliver("S: x\n\nsecond\n", bob()), 1);
    EXPECT_EQ(read_file(bobdrop()), before);
    EXPECT_NE(main_log().find("*** Error *** Cannot lock dropfile " + bobdrop()), std::string::npos);
    unlink((bobdrop() + ".lock").c_str());
    EXPECT_EQ(deliver("S: x\n\nsecond\n", bob()), 0);
    dotlock_exit();
    dotlock_setid("");
}

TEST_F(TolmarDeliverTest, ParallelWritersEachMessageOnce) {
    lib_clock_fake(false);
    const int kids = 4, each = 6;
    std::vector<pid_t> pids;
    for (int k = 0; k < kids; k++) {
        // Each child has a work file of its own, so the drop is the only file they compete for.
        std::string w = dir + "w" + std::to_string(k) + ".tmp";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < each; i++) {
                std::ofstream(w, std::ios::trunc) << "Subject: k" << k << " m" << i << "\n\nFrom body " << k << "\n";
                deliver_msg m;
                m.chan = 5;
                m.workfile = w;
                m.revpath = "<a@b>";
                int r = 1;
                // a busy drop fails for now; the queue would try again later
                for (int t = 0; t < 50 && r == 1; t++) {
                    // A fresh entry for each try, because a failed one has had its descriptor
                    // overwritten.
                    Fwddata e;
                    e.uinfo = "bob*bob*.f*" + std::to_string(getuid()) + "/" + std::to_string(getgid());
                    r = deliver_entry(m, &e);
                }
                // _exit leaves the child without running the test framework's remaining code or
                // flushing buffers copied from the parent. The status tells the parent whether a
                // message was given up.
                if (r != 0) _exit(1);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t p : pids) {
        int st = 0;
        ASSERT_EQ(waitpid(p, &st, 0), p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    std::string out = python(R"(
import mailbox, sys
subs = sorted(m['Subject'] for m in mailbox.mbox(sys.argv[1], create=False))
bodies = set(m.get_payload()[:10] for m in mailbox.mbox(sys.argv[1], create=False))
print(len(subs), len(set(subs)), sorted(bodies))
)",
                             bobdrop());
    // Four writers with six messages each make 24 subjects, all different, so none was lost or
    // doubled. The first ten characters of a body end just before the writer's number, which
    // leaves one common text.
    EXPECT_EQ(out, "24 24 ['>From body']\n");
}

TEST_F(TolmarDeliverTest, LinksAndOddFilesAreRefused) {
    std::string victim = dir + "victim";
    std::ofstream(victim) << "precious\n";
    // Following the symbolic link would append mail to the victim, so its unchanged content
    // matters as much as the result.
    ASSERT_EQ(symlink(victim.c_str(), bobdrop().c_str()), 0);
    EXPECT_EQ(deliver("S: x\n\nb\n", bob()), 1);
    EXPECT_EQ(read_file(victim), "precious\n");
    unlink(bobdrop().c_str());
    // A hard link can't be told from the real file by its type. It shows only in the link count,
    // which is now 2.
    ASSERT_EQ(link(victim.c_str(), bobdrop().c_str()), 0);
    EXPECT_EQ(deliver("S: x\n\nb\n", bob()), 1);
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_NE(main_log().find("*** Error *** Destination " + bobdrop() + " has hard links"), std::string::npos);
    unlink(bobdrop().c_str());
    // Opening a pipe for writing normally waits until a reader appears. There is none here, so a
    // delivery that opened it in the plain way would hang the test.
    ASSERT_EQ(mkfifo(bobdrop().c_str(), 0600), 0);
    EXPECT_EQ(deliver("S: x\n\nb\n", bob()), 1);  // never blocks on a pipe
}

TEST_F(TolmarDeliverTest, MissingDirectoryIsCreatedAndModeSet) {
    // An absolute drop path is used as it stands, and both missing levels, h and o, are made on
    // the way.
    std::string uinfo = "bob*" + drops + "h/o/bob*.f*" + std::to_string(getuid()) + "/" + std::to_string(getgid());
    ASSERT_EQ(deliver("S: x\n\nb\n", uinfo), 0);
    struct stat st;
    ASSERT_EQ(stat((drops + "h/o/bob").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());
    // a malformed descriptor lands in error.msg
    EXPECT_EQ(deliver("S: x\n\nb\n", "no stars here"), 0);
    EXPECT_TRUE(file_exists(drops + "error.msg"));
}

TEST_F(TolmarDeliverTest, FailedWriteLeavesNoHalfRecord) {
    ASSERT_EQ(deliver("S: x\n\nfirst\n", bob()), 0);
    std::string before = read_file(bobdrop());
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process. When it is ignored, the write that meets the limit
    // returns an error instead, and that is the path under test.
    signal(SIGXFSZ, SIG_IGN);
    deliver_msg m;
    m.chan = 5;
    m.workfile = dir + "big.tmp";
    m.revpath = "<a@b>";
    Fwddata e;
    e.uinfo = bob();
    // The work file must be written before the limit is lowered, as its 100007 bytes would not fit
    // under it either.
    std::ofstream(m.workfile) << "S: x\n\n" << std::string(100000, 'z') << "\n";
    struct rlimit lim = old;
    // The limit lies 100 bytes past the end of the drop, so the append starts well and then fails
    // part-way. Only the soft limit is lowered, which lets an ordinary user raise it again.
    lim.rlim_cur = before.size() + 100;  // the log is also cut off while this holds
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    int r = deliver_entry(m, &e);
    // The limit goes back before the signal's default does. In the other order a log write in
    // between could kill the test.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(r, 1);
    // The bytes that did get written before the error have been cut off again.
    EXPECT_EQ(read_file(bobdrop()), before);
    EXPECT_EQ(e.uinfo, "500 Error while writing to dropfile");
}

// A writer killed part-way through its append leaves its note beside the
// drop; the next delivery cuts the cut record off before it appends.  The
// kill comes from the file-size limit, whose signal ends the writer exactly
// where its write stands: at the first byte, mid-line, across a block
// boundary and one byte short of the end.
TEST_F(TolmarDeliverTest, KilledAppendIsCutBackByTheNextDelivery) {
    // With Date and Message-ID given, no header of varying length is added. The return path and
    // envelope recipient are also the same in both deliveries, so the record measured in one drop
    // has the same length in the other.
    std::string big = "Subject: big\nMessage-ID: <big@x>\nDate: Mon, 1 Jan 2024 00:00:00 +0000\n\n";
    for (int i = 0; i < 3000; i++)
        big += std::string(i % 7 == 0 ? "..dot " : i % 11 == 0 ? "From x " : "line ") + std::string(60, 'a' + i % 26) + "\n";
    // the record's length without its separator, from a drop of its own
    std::string carol = "carol*carol*.f*" + std::to_string(getuid()) + "/" + std::to_string(getgid());
    ASSERT_EQ(deliver(big, carol), 0);
    // The extra byte is the empty line that goes before a record when the drop already holds one.
    const long rec = static_cast<long>(read_file(drops + "carol").size()) + 1;
    ASSERT_GT(rec, 3 * 65536L) << "a record of several blocks";
    for (long at : {0L, 30L, 65536L - 3, 65536L + 7, rec - 1}) {
        unlink(bobdrop().c_str());
        ASSERT_EQ(deliver("Subject: first\n\nfirst\n", bob()), 0);
        const long L = static_cast<long>(read_file(bobdrop()).size());
        std::string w = dir + "m_6.tmp";
        std::ofstream(w, std::ios::binary) << big;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Both limits are set, as the child never needs to raise them again. Core files are
            // turned off because the signal's default action would write one.
            struct rlimit none = {0, 0}, lim = {static_cast<rlim_t>(L + at), static_cast<rlim_t>(L + at)};
            setrlimit(RLIMIT_CORE, &none);
            tolmar::verbose = 0;  // nothing logged may meet the limit first
            setrlimit(RLIMIT_FSIZE, &lim);
            deliver_msg m;
            m.chan = 6;
            m.workfile = w;
            m.revpath = "<alice@example.org>";
            Fwddata e;
            e.uinfo = bob();
            e.env = "<bob@example.org>";
            deliver_entry(m, &e);
            // Reached only if the delivery was not killed, and the parent's check for a signal
            // then fails.
            _exit(0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGXFSZ) << "cut at " << at;
        ASSERT_EQ(static_cast<long>(read_file(bobdrop()).size()), L + at) << "the write stopped at the limit";
        long from = -1, to = -1;
        // The note gives the drop's size before the append and the size it should reach. It is
        // there even when the cut comes at the first byte, so it must be written before any of the
        // record.
        ASSERT_EQ(sscanf(read_file(bobdrop() + ".append").c_str(), "append %ld %ld", &from, &to), 2);
        EXPECT_EQ(from, L);
        EXPECT_EQ(to, L + rec) << "the note knows where the record ends";
        ASSERT_EQ(deliver("Subject: next\n\nnext\n", bob()), 0) << "cut at " << at;
        EXPECT_EQ(read_file(bobdrop() + ".append").rfind("append 0 0 0 0", 0), 0u) << "the note is left idle";
        std::string out = python(R"(
import mailbox, sys
print([(m['Subject'], m.get_payload()) for m in mailbox.mbox(sys.argv[1], create=False)])
)",
                                 bobdrop());
        // Had the cut record stayed, it would show up as a third message or swallow the next one.
        EXPECT_EQ(out, "[('first', 'first\\n'), ('next', 'next\\n')]\n") << "cut at " << at;
    }
}

TEST_F(TolmarDeliverTest, NoRoomAndUnreadableWorkFile) {
    g_free_kb = 1;
    EXPECT_EQ(deliver("S: x\n\nb\n", bob()), 1);
    EXPECT_NE(main_log().find("*** Error *** Not enough room to write to " + bobdrop()), std::string::npos);
    // With room restored, the missing work file is the only thing left that can make the delivery
    // fail.
    g_free_kb = 1L << 30;
    deliver_msg m;
    m.chan = 5;
    m.workfile = dir + "absent.tmp";
    m.revpath = "<a@b>";
    Fwddata e;
    e.uinfo = bob();
    EXPECT_EQ(deliver_entry(m, &e), 1);
}

TEST_F(TolmarDeliverTest, FileTargetsOfSpecialDescriptors) {
    std::string target = dir + "archive.mbox";
    // A special descriptor holds the ids and then a path used as it stands. The path ends at the
    // bar, so the domain after it is not part of the file name.
    std::string uinfo = "special " + std::to_string(getuid()) + "/" + std::to_string(getgid()) + " " + target +
                        "|example.org";
    // Only the part of the envelope recipient before the slash reaches X-Rcpt-To.
    ASSERT_EQ(deliver("S: x\n\nb\n", uinfo, "<a@b>", "<list@example.org>/<a@b>"), 0);
    std::string d = read_file(target);
    EXPECT_EQ(d.rfind("From a@b  ", 0), 0u);
    EXPECT_NE(d.find("X-Rcpt-To: <list@example.org>\n"), std::string::npos);
    std::string fail;
    // A target that starts with a bar is not run or written here. It fails for now, and the reply
    // starts with 450 where ordinary drops give 500.
    EXPECT_EQ(deliver("S: x\n\nb\n", "special 0/0 |/bin/true", "<a@b>", "<x@y>", 0, &fail), 1);
    EXPECT_EQ(fail, "450 Error while writing to dropfile");
}

TEST_F(TolmarDeliverTest, RootGivesDropsToTheirOwnerAndWritesTargetsAsThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: chown to another uid";
    // Uid 65534 must be able to pass through the test directory. Otherwise the later refusal could
    // come from here and not from rootonly.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(deliver("S: x\n\nb\n", "bob*bob*.f*65534/65534"), 0);
    struct stat st;
    ASSERT_EQ(stat(bobdrop().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // an existing drop whose owner or mode went astray gets both back
    ASSERT_EQ(chown(bobdrop().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(bobdrop().c_str(), 0644), 0);
    ASSERT_EQ(deliver("S: y\n\nb\n", "bob*bob*.f*65534/65534"), 0);
    ASSERT_EQ(stat(bobdrop().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // a file target in a directory only root may write is refused for uid 65534
    std::string target = dir + "rootonly/file";
    ASSERT_EQ(mkdir((dir + "rootonly").c_str(), 0755), 0);
    EXPECT_EQ(deliver("S: x\n\nb\n", "special 65534/65534 " + target), 1);
    EXPECT_FALSE(file_exists(target));
    // Writing a target takes on the user's ids, and root's must be back even after a failure, or
    // later deliveries would run as the wrong user.
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
}

// Without root the owner is left alone and no warning is logged: the drop is
// already the server's own.  As root the check runs in a child that has
// given up root.
TEST(TolmarUmowner, WithoutRootTheOwnerStays) {
    // mkdtemp writes the final name over the X's, so this has to be an array that can be changed.
    char dir[] = "/tmp/umowner.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // mkdtemp makes the directory for its owner alone, but a child that has given up root must
    // create a file in it.
    chmod(dir, 0777);
    std::string path = std::string(dir) + "/drop";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, since after setuid the process may no longer change it. Exit codes
        // 3, 4 and 5 tell a failed id change, a failed open and a wrong result apart.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0) _exit(4);
        // Owner 0/0 is asked for but can't be given. The call still returns 1 and still tightens
        // the mode from 0644 to 0600.
        int r = umowner(fd, path, 0, 0);
        struct stat st;
        fstat(fd, &st);
        close(fd);
        _exit(r == 1 && st.st_uid == geteuid() && (st.st_mode & 0777) == 0600 ? 0 : 5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(path.c_str());
    rmdir(dir);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TolmarUserDecode, Forms) {
    struct Case {
        const char* uinfo;
        int ok;
        const char *addr, *drop, *fwd;
        int uid, gid;
    };
    // A single number serves as both uid and gid, so 7 gives 7 and 7, and the forward field may be
    // empty. Too few fields or a star after the ids fail the whole text, and no part of it reaches
    // the outputs.
    const Case cases[] = {
        {"bob*bob*/home/bob/.forward*1000/100", 1, "bob", "bob", "/home/bob/.forward", 1000, 100},
        {"a@d*/var/mail/a**7", 1, "a@d", "/var/mail/a", "", 7, 7},
        {"a*b*c", 0, "error@error", "error.msg", "", 0, 0},
        {"a*b*c*1/2*", 0, "error@error", "error.msg", "", 0, 0},
    };
    for (const auto& c : cases) {
        std::string a, d, f;
        // Starting at -1 shows that a failed decode really sets both ids to 0 and does not just
        // leave them alone.
        int u = -1, g = -1;
        EXPECT_EQ(user_decode(c.uinfo, a, d, f, u, g), c.ok) << c.uinfo;
        EXPECT_EQ(a, c.addr) << c.uinfo;
        EXPECT_EQ(d, c.drop) << c.uinfo;
        EXPECT_EQ(f, c.fwd) << c.uinfo;
        EXPECT_EQ(u, c.uid) << c.uinfo;
        EXPECT_EQ(g, c.gid) << c.uinfo;
    }
}

}  // namespace
