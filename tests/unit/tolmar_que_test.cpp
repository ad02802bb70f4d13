// The queue in memory: numbers in use, loading index files, choosing the
// next message, ETRN forcing, retry-all, pruning and the listing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "common/libhooks.h"
#include "tests/unit/tolmar_lib_fixture.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/delivery/qfile.h"
#include "tolmar/core/qsync.h"
#include "tolmar/delivery/que.h"
#include "tolmar/delivery/spool.h"

#include <dirent.h>
#include <sys/stat.h>

using namespace tolmar;

namespace {

constexpr long kNow = 2000000;

class QueTest : public tolmar_test::SupportTest {
protected:
    void SetUp() override {
        SupportTest::SetUp();
        lib_clock_fake(true, kNow);
    }
    void TearDown() override {
        que_init();
        SupportTest::TearDown();
    }
    void setup(const std::string& extra = "") {
        start_log("host_domain here.test\n" + extra);
        que_init();
    }
    // pair - an index file of number q with one line per (path, rty, time)
    void pair(int q, std::vector<std::tuple<std::string, int, long>> rcpts) {
        std::ofstream idx(file_qidx(q));
        idx << "comment: TOLMAR v2.9x5 que entry\nformat: 1.0\narchive: 0\nitmsize: 4096\nmsgid: <m@x>\n"
               "domain: here.test\nlastdate: 1\nlasttime: x\narrived: 1\nrevpath: <s@here.test>\nflags: 0\n"
               "envid: ?\n";
        for (const auto& [p, rty, t] : rcpts) idx << "fwd: " << p << " " << rty << " " << t << " ? 0 None\n";
        std::ofstream(file_qitm(q)) << "hi\n";
        que_remember(q);
    }
};

TEST_F(QueTest, NumbersRememberedOnce) {
    setup();
    que_remember(5);
    que_remember(5);
    que_forget(7);
    EXPECT_EQ(que_filecount(), 1);
    EXPECT_EQ(que_query(5), 1);
    EXPECT_EQ(que_query(0), 0);
    EXPECT_EQ(que_query(100000), 0);
    log_flush();
    EXPECT_NE(main_log().find("*** Warning *** Storing existing qfile number 5"), std::string::npos);
    EXPECT_NE(main_log().find("*** Warning *** Erasing non-existing qfile number 7"), std::string::npos);
}

struct IntervalCase { const char* conf; int r; };
TEST_F(QueTest, RetryIntervalClamped) {
    const IntervalCase cases[] = {{"", 7200}, {"retry_interval 1\n", 120}, {"retry_interval 2000\n", 43200},
                                  {"retry_interval 30\n", 1800}};
    for (const auto& c : cases) {
        setup(c.conf);
        EXPECT_EQ(que_interval(), c.r) << c.conf;
        log_close();
    }
}

TEST_F(QueTest, NextTakesFewestAttemptsThenLowestBucket) {
    setup();
    pair(3, {{"<a@three.test>", 3, 0}});
    pair(9, {{"<a@nine.test>", 0, 0}});
    pair(8, {{"<a@eight.test>", 0, 0}});
    pair(4, {{"<a@four.test>", 1, kNow - 100}});  // attempted 100 s ago: not due
    EXPECT_EQ(que_scandom(nullptr), 4);
    std::string dst;
    EXPECT_EQ(que_next(dst), 8);
    EXPECT_EQ(dst, "eight.test");
    que_removenum(8);
    EXPECT_EQ(que_busy(8), 2);
    EXPECT_EQ(que_next(dst), 9);
    que_removenum(9);
    EXPECT_EQ(que_next(dst), 3);
    que_removenum(3);
    EXPECT_EQ(que_next(dst), -1);
    EXPECT_EQ(que_tryall(), 4);
    EXPECT_EQ(que_next(dst), 4);  // due now, one attempt taken off
    EXPECT_EQ(que_busy(77), 0);
}

TEST_F(QueTest, NextdomFindsAnotherMessageForTheConnection) {
    setup();
    pair(1, {{"<a@far.test>", 0, 0}});
    pair(2, {{"<b@far.test>", 250, 0}});
    pair(3, {{"<c@Far.test>", 2, kNow - 10}});  // not due, but the connection is open
    pair(4, {{"<d@other.test>", 0, 0}});
    que_scandom(nullptr);
    EXPECT_EQ(que_nextdom("far.test", 1), 3);
    EXPECT_EQ(que_nextdom("far.test", 3), 1);
    EXPECT_EQ(que_nextdom("nowhere.test", 1), -1);
}

// The choice stops early at a message never attempted, unless an index
// loaded for ETRN said fewer attempts than none: that one still goes first.
TEST_F(QueTest, FewestAttemptsStillWinsOverAnEarlierMessageWithNone) {
    setup();
    pair(1, {{"<a@far.test>", 0, 0}});
    pair(2, {{"<b@far.test>", -1, 0}});
    EXPECT_EQ(que_forcedom("far.test"), 2);
    std::string dst;
    EXPECT_EQ(que_next(dst), 2);
    EXPECT_EQ(que_nextdom("far.test", 7), 2);
}

TEST_F(QueTest, ScanSkipsNegativeAttemptsAndSuspendedDomains) {
    setup("suspend_domain held.test\n");
    pair(1, {{"<a@far.test>", -1, 0}, {"<b@far.test>", 0, 0}});
    pair(2, {{"<a@held.test>", 0, 0}});
    EXPECT_EQ(que_scandom(nullptr), 1);
    EXPECT_EQ(que_numint(), 1);
    EXPECT_EQ(que_forcedom("ab"), -1);
    EXPECT_EQ(que_forcedom("*"), -1);
    EXPECT_EQ(que_forcedom("held.test"), 1);  // loaded and forced for ETRN
    std::string dst;
    que_removenum(1);
    EXPECT_EQ(que_next(dst), 2);
}

TEST_F(QueTest, ScanRunsOncePerMinute) {
    setup();
    pair(1, {{"<a@far.test>", 0, 0}});
    EXPECT_EQ(que_scandom(nullptr), 1);
    pair(2, {{"<a@far.test>", 0, 0}});
    EXPECT_EQ(que_scandom(nullptr), 0);
    lib_clock_fake(true, kNow + 61);
    EXPECT_EQ(que_scandom(nullptr), 2);
}

// A scan that stopped at max_queue comes back as soon as the index has
// drained below a quarter of it, not a minute later; otherwise the minute
// holds.
TEST_F(QueTest, BacklogLoadedAgainOnceDrained) {
    setup("max_queue 100\n");
    for (int q = 1; q <= 250; ++q) pair(q, {{"<a@far.test>", 0, 0}});
    EXPECT_EQ(que_scandom(nullptr), 100);
    EXPECT_EQ(que_scandom(nullptr), 0);  // 100 entries still in memory
    for (int q = 1; q <= 70; ++q) que_remove(q);
    EXPECT_EQ(que_scandom(nullptr), 0);  // 30 left: above a quarter, the minute holds
    for (int q = 71; q <= 76; ++q) que_remove(q);
    EXPECT_EQ(que_scandom(nullptr), 100);  // 24 left: 101 .. 176 load at once
    for (int q = 77; q <= 176; ++q) que_remove(q);
    EXPECT_EQ(que_scandom(nullptr), 74);  // the rest, 177 .. 250
    for (int q = 177; q <= 250; ++q) que_remove(q);
    pair(300, {{"<b@far.test>", 0, 0}});
    EXPECT_EQ(que_scandom(nullptr), 0);  // that scan was not cut short: a minute again
    lib_clock_fake(true, kNow + 61);
    EXPECT_EQ(que_scandom(nullptr), 1);
}

TEST_F(QueTest, LargeIndexPrunedNotLoaded) {
    setup("max_queue 1000\n");
    // 1600 entries: 900 tried a minute ago (next attempt far away), 700 due now
    std::vector<std::tuple<std::string, int, long>> late, due;
    for (int i = 0; i < 900; ++i) late.emplace_back("<u" + std::to_string(i) + "@far.test>", 1, kNow - 60);
    for (int i = 0; i < 700; ++i) due.emplace_back("<v" + std::to_string(i) + "@far.test>", 0, 0);
    pair(1, late);
    pair(2, due);
    EXPECT_EQ(que_readin(1, que_interval() + 300, nullptr) + que_readin(2, que_interval() + 300, nullptr), 1600);
    pair(3, {{"<w@far.test>", 0, 0}});
    EXPECT_EQ(que_scandom(nullptr), 0);
    EXPECT_EQ(que_numint(), 750);
    EXPECT_EQ(que_havegot(3), 0);
    EXPECT_EQ(que_havegot(2), 1);  // due entries are never pruned
}

TEST_F(QueTest, RemoveAndDead) {
    setup();
    pair(1, {{"<a@far.test>", 0, 0}});
    pair(2, {{"<a@far.test>", 0, 0}});
    que_scandom(nullptr);
    que_remove(1);
    EXPECT_FALSE(tolmar_test::file_exists(file_qidx(1)));
    EXPECT_FALSE(tolmar_test::file_exists(file_qitm(1)));
    EXPECT_EQ(que_query(1), 0);
    que_dead(2);
    EXPECT_TRUE(tolmar_test::file_exists(file_qidx(2) + ".ded"));
    EXPECT_TRUE(tolmar_test::file_exists(file_qitm(2) + ".ded"));
    EXPECT_EQ(que_numint(), 0);
    EXPECT_EQ(que_filecount(), 0);
}

// With the sync workers on, a finished pair's files are deleted by a worker:
// meanwhile its number stays taken (a new pair cannot get a name still being
// deleted) and no scan loads it again; a delete that fails is logged.
TEST_F(QueTest, RemovalOnTheWorkersHoldsTheNumberUntilTheFilesAreGone) {
    setup("log_level debug\n");
    tolmar::verbose = tolmar::debose = 1;
    pair(1, {{"<a@far.test>", 0, 0}});
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    qsync_set_hook([&](SyncStep s, int, const std::string&) {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return open; });
        return s == SyncStep::unlink ? 0 : EIO;
    });
    qsync_enable(2);
    unlink(file_qitm(1).c_str());  // its message file is gone already
    que_remove(1);
    EXPECT_EQ(que_query(1), 1);
    lib_clock_fake(true, kNow + 61);
    EXPECT_EQ(que_scandom(nullptr), 0);
    EXPECT_EQ(que_havegot(1), 0);
    {
        std::lock_guard<std::mutex> lk(mu);
        open = true;
    }
    cv.notify_all();
    qsync_shutdown();
    qsync_enable(0);
    qsync_set_hook(nullptr);
    EXPECT_EQ(que_query(1), 0);
    EXPECT_FALSE(tolmar_test::file_exists(file_qidx(1)));
    log_flush();
    EXPECT_NE(main_log().find("Cannot find itm file 1 to delete"), std::string::npos) << main_log();
    EXPECT_EQ(main_log().find("idx file 1"), std::string::npos);
}

TEST_F(QueTest, Listing) {
    setup();
    que_show(3);
    EXPECT_NE(tolmar_test::chan_text(3).find("None"), std::string::npos);
    pair(12, {{"<a@far.test>", 2, kNow - 200}});
    que_scandom(nullptr);
    tolmar_test::chan_out().clear();
    que_show(3);
    EXPECT_NE(tolmar_test::chan_text(3).find("00012        2       7000 Waiting        4 far.test"), std::string::npos)
        << tolmar_test::chan_text(3);
}

// Pairs left by an earlier run are registered at start, moved into the
// layout hash_qfiles asks for, and sent like any other.
TEST_F(QueTest, StartFindsEarlierPairs) {
    setup();
    pair(7, {{"<a@far.test>", 0, 0}});
    pair(123, {{"<b@far.test>", 0, 0}});
    que_init();
    EXPECT_EQ(que_fudge(), 2);
    EXPECT_EQ(que_query(7), 1);
    EXPECT_EQ(que_scandom(nullptr), 2);
    log_close();
    start_log("host_domain here.test\nhash_qfiles true\n");
    for (int i = 0; i < 100; ++i) {
        char sub[8];
        snprintf(sub, sizeof sub, "%02d", i);
        mkdir((dir + sub).c_str(), 0755);
    }
    que_init();
    EXPECT_EQ(que_fudge(), 2);
    EXPECT_TRUE(tolmar_test::file_exists(dir + "07/q_7.idx"));
    EXPECT_TRUE(tolmar_test::file_exists(dir + "23/q_123.itm"));
    EXPECT_FALSE(tolmar_test::file_exists(dir + "q_7.idx"));
    log_close();
    start_log("host_domain here.test\n");
    que_init();
    EXPECT_EQ(que_fudge(), 2);
    EXPECT_TRUE(tolmar_test::file_exists(dir + "q_123.idx"));
    EXPECT_FALSE(tolmar_test::file_exists(dir + "23"));
}

// Start-up removes what interrupted acceptances and rewrites left, and
// nothing of a pair that has its index.
TEST_F(QueTest, StartRemovesLeftoversButNoCompletePair) {
    setup();
    pair(7, {{"<a@far.test>", 0, 0}});
    ASSERT_EQ(mkdir((dir + "05").c_str(), 0755), 0);
    struct Case {
        const char* name;
        bool kept;
    };
    const Case cases[] = {
        {"q_7.idx", true},       {"q_7.itm", true},        {"q_7.idx.tmp", false}, {"q_8.itm", false},
        {"q_9.idx.tmp", false},  {"q_4321.rbt", false},    {"q_0.rbt", false},     {"m_3.tmp", false},
        {"m_3.vir", false},      {"05/q_105.itm", false},  {"q_x.itm", true},      {"keep.txt", true},
        {"q_7.itm.bak", true},
    };
    for (const auto& c : cases)
        if (!tolmar_test::file_exists(dir + c.name)) std::ofstream(dir + c.name) << "x\n";
    que_init();
    EXPECT_EQ(que_fudge(), 1);
    cmd_scrubtempfiles();
    for (const auto& c : cases) EXPECT_EQ(tolmar_test::file_exists(dir + c.name), c.kept) << c.name;
}

// ---- spool import --------------------------------------------------------

class SpoolTest : public QueTest {
protected:
    std::string spool;
    void spoolsetup(const std::string& extra = "") {
        spool = dir + "spool/";
        mkdir(spool.c_str(), 0755);
        setup("spool_dir " + spool + "\n" + extra);
        spool_reset();
    }
    void drop(const std::string& name, const std::string& text) {
        std::ofstream(spool + name, std::ios::binary) << text;
    }
    // queued - the index and message of the one queued pair
    std::string queued_idx() { return tolmar_test::read_file(file_qidx(que_next_any())); }
    std::string queued_itm() { return tolmar_test::read_file(file_qitm(que_next_any())); }
    int que_next_any() {
        for (int q = 1; q < 100; ++q)
            if (que_query(q)) return q;
        return -1;
    }
};

TEST_F(SpoolTest, FileKindsAndReadyMarkers) {
    spoolsetup();
    const char* msg = "From: <s@here.test>\nTo: <b@far.test>\n\nhi\n";
    drop("a.msg", msg);
    drop("b.tmp", msg);
    drop("c.eml", msg);
    drop("1970010100.msg", msg);   // before the clock: imported
    drop("2999010100.msg", msg);   // far future: waits
    que_scanspool();
    EXPECT_EQ(que_filecount(), 3);
    EXPECT_FALSE(tolmar_test::file_exists(spool + "a.msg"));
    EXPECT_TRUE(tolmar_test::file_exists(spool + "b.tmp"));
    EXPECT_FALSE(tolmar_test::file_exists(spool + "c.eml"));
    EXPECT_TRUE(tolmar_test::file_exists(spool + "2999010100.msg"));
    drop("d.msg", msg);
    que_scanspool();  // within 300 seconds: nothing
    EXPECT_TRUE(tolmar_test::file_exists(spool + "d.msg"));
    log_close();

    spoolsetup("spool_readyfile true\n");
    drop("r.msg", msg);
    drop("r.rdy", "");
    drop("lonely.rdy", "");
    EXPECT_EQ(que_scanspooldir(spool.c_str()), 1);  // d.msg has no marker
    EXPECT_FALSE(tolmar_test::file_exists(spool + "r.msg"));
    EXPECT_TRUE(tolmar_test::file_exists(spool + "r.rdy"));
    EXPECT_TRUE(tolmar_test::file_exists(spool + "d.msg"));
}

// The spool is taken in the order the directory lists its files (not sorted
// by name), the ".msg" files first and then the ".eml" ones.
TEST_F(SpoolTest, FilesComeInDirectoryOrder) {
    spoolsetup();
    // made out of name order, so that neither order of making lists sorted
    for (const char* kind : {".eml", ".msg"})
        for (char c : std::string("lakbjcidhegf"))
            drop(std::string(1, c) + kind, std::string("From: <s@here.test>\nTo: <") + c + kind + "@far.test>\n\nhi\n");
    std::vector<std::string> want;
    for (const char* kind : {".msg", ".eml"}) {
        DIR* d = opendir(spool.c_str());
        ASSERT_NE(d, nullptr);
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, kind) == 0) want.push_back("<" + n + "@far.test>");
        }
        closedir(d);
    }
    EXPECT_EQ(que_scanspooldir(spool.c_str()), 24);
    log_flush();
    std::string text = main_log();
    std::vector<std::string> got;
    for (size_t p = 0; (p = text.find("** inserted message from <s@here.test> to ", p)) != std::string::npos;) {
        p += strlen("** inserted message from <s@here.test> to ");
        got.push_back(text.substr(p, text.find(' ', p) - p));
    }
    EXPECT_EQ(got, want);
}

TEST_F(SpoolTest, DirectoryOthersMayWriteIsRefused) {
    spoolsetup();
    chmod(spool.c_str(), 0777);
    drop("a.msg", "From: <s@here.test>\nTo: <b@far.test>\n\nhi\n");
    EXPECT_EQ(que_scanspooldir(spool.c_str()), 0);
    EXPECT_TRUE(tolmar_test::file_exists(spool + "a.msg"));
    log_flush();
    EXPECT_NE(main_log().find("not imported"), std::string::npos);
    chmod(spool.c_str(), 0755);
    EXPECT_EQ(que_scanspooldir(spool.c_str()), 1);
}

TEST_F(SpoolTest, SenderRecipientsAndTransparency) {
    spoolsetup();
    drop("a.msg",
         "From: Sam <s@here.test>\r\nReturn-Path: <rp@here.test>\r\nFrom: <later@here.test>\r\n"
         "To: <a@far.test>, <b@far.test> <c@far.test>\r\nMessage-ID: <id1@here.test>\r\n\r\n.\r\n.dot\r\nlast");
    EXPECT_EQ(que_scanspooldir(spool.c_str()), 1);
    std::string idx = queued_idx(), itm = queued_itm();
    EXPECT_NE(idx.find("revpath: <rp@here.test>\n"), std::string::npos) << idx;
    EXPECT_NE(idx.find("msgid: <id1@here.test>\n"), std::string::npos) << idx;
    for (const char* r : {"<a@far.test>", "<b@far.test>", "<c@far.test>"})
        EXPECT_NE(idx.find(std::string("fwd: ") + r + " 0 0 ? 0 None"), std::string::npos) << r;
    EXPECT_EQ(itm.find('\r'), std::string::npos);
    EXPECT_NE(itm.find("\n..\n..dot\nlast\n"), std::string::npos) << itm;
}

TEST_F(SpoolTest, NoRecipientAndSendFile) {
    spoolsetup();
    drop("a.msg", "From: <s@here.test>\nTo: nobody in brackets\n\nhi\n");
    EXPECT_EQ(que_scanspooldir(spool.c_str()), 0);
    EXPECT_FALSE(tolmar_test::file_exists(spool + "a.msg"));  // removed, not queued
    EXPECT_EQ(que_filecount(), 0);
    drop("report", "From: <s@here.test>\nTo: <x@far.test>\n\nreport\n");
    EXPECT_EQ(tolmar_send_file((spool + "report").c_str(), "<admin@far.test>"), 1);
    std::string idx = queued_idx();
    EXPECT_NE(idx.find("fwd: <admin@far.test> "), std::string::npos);
    EXPECT_EQ(idx.find("<x@far.test>"), std::string::npos);
    EXPECT_TRUE(tolmar_test::file_exists(spool + "report"));
}

}  // namespace
