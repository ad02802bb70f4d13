// Queue file pairs: the writer's exact formats, splitting, the bit bucket,
// the reader's rules and the rewrite after a transaction.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tolmar_lib_fixture.h"
#include "common/libhooks.h"
#include "tolmar/util/dates.h"
#include "tolmar/delivery/qfile.h"
#include "tolmar/delivery/qlog.h"

using namespace tolmar;
using tolmar_test::file_exists;
using tolmar_test::read_file;

namespace {

// Drives the queue writer, reader and rewriter on real files. A test builds a recipient chain with
// chain() and a work file with message(), passes both to que_add or que_add_then, and compares the
// resulting .idx and .itm files, often byte for byte. Numbering, hooks and the clock are
// process-wide, so they are reset around each test; that is why expected files can be named by
// number, starting at 1. Ownership is split: the fixture frees the chains it makes, while a test
// frees those that que_read_idx returns.
class TolmarQfileTest : public tolmar_test::SupportTest {
protected:
    // Owns the nodes handed out by chain(). The queue functions may change a node but must not
    // free it, since TearDown deletes them all.
    std::vector<Fwddata*> nodes;

    void SetUp() override {
        SupportTest::SetUp();
        que_next_reset();
        qfile_set_hooks(qfile_hooks());
        // A fixed time lets the tests write out the dates they expect in an index.
        lib_clock_fake(true, 1700000000);
    }
    void TearDown() override {
        for (auto* n : nodes) delete n;
        // Hooks set by a test refer to that test's own static data, so the defaults go back in
        // before the next test runs.
        qfile_set_hooks(qfile_hooks());
        SupportTest::TearDown();
    }

    // chain - nodes for the paths, in the order given (the head first)
    Fwddata* chain(const std::vector<std::string>& paths) {
        Fwddata* head = nullptr;
        // Walking the paths from the back and putting each new node in front leaves the first path
        // at the head.
        for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
            auto* n = new Fwddata;
            n->path = *it;
            n->uinfo = "None";
            n->next = head;
            head = n;
            nodes.push_back(n);
        }
        return head;
    }

    // message - a work file holding text (made anew: the last one may be a
    // queued message file too)
    std::string message(const std::string& text) {
        std::string p = dir + "m_3.tmp";
        // Opening the old file for writing would truncate it in place and change the queued
        // message that shares its inode. Removing the name first gives the new text a file of its
        // own.
        unlink(p.c_str());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    // A path that cannot be examined yields 0, so two missing files would compare as the same;
    // tests that compare inodes also check the contents.
    static ino_t inode(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // add_lent - que_add_then allowed to take the work file: its result, and
    // whether it took it
    std::pair<int, bool> add_lent(const std::string& tmp, Fwddata* fwds) {
        int result = 0;
        bool lent = false;
        // The result arrives through the callback, which writes to a local variable here. It
        // therefore has to run before que_add_then returns, or the pair below would still hold 0.
        que_add_then(tmp.c_str(), "d", "<a@b>", fwds, 0, nullptr, nullptr, -1, [&](int r, bool) { result = r; },
                     &lent);
        return {result, lent};
    }

    static std::vector<std::string> fwd_lines(const std::string& idx) {
        std::vector<std::string> out;
        size_t p = 0;
        while (p < idx.size()) {
            // For a last line without a newline, find gives npos. The substr call then takes the
            // rest of the text, and the loop is ended by moving p to the end.
            size_t e = idx.find('\n', p);
            std::string l = idx.substr(p, e - p);
            if (l.rfind("fwd: ", 0) == 0) out.push_back(l);
            p = e == std::string::npos ? idx.size() : e + 1;
        }
        return out;
    }
};

TEST_F(TolmarQfileTest, PairIsWrittenInTheExactFormat) {
    conf("host_domain example.org\n");
    // The text has no Message-ID, so the writer adds one just before the empty line. The doubled
    // dot must come through unchanged.
    std::string body = "Subject: hi\n..dot line\n\nbody\n";
    std::string tmp = message(body);
    Fwddata* c = chain({"<bob@remote.test>", "<ann@remote.test>"});
    c->orcpt = "rfc822;bob@remote.test";
    c->flags = 0x30;
    ASSERT_EQ(que_add(tmp.c_str(), "client.test", "<alice@example.org>", c, 0, 0x81, "env-1", "id-1@x"), 1);
    std::string itm = read_file(file_qitm(1));
    ASSERT_EQ(itm.rfind("Subject: hi\n..dot line\nMessage-ID: <", 0), 0u) << itm;
    // The last 8 characters are the end of the added header, the empty line and the body, which
    // proves that nothing came between them.
    EXPECT_EQ(itm.substr(itm.size() - 8), ">\n\nbody\n");
    std::string idx = read_file(file_qidx(1));
    // itmsize counts the work file as it was handed in, without the Message-ID line added to the
    // queued copy.
    std::string expect = "comment: TOLMAR v2.9x5 que entry\nformat: 1.0\narchive: 0\n"
                         "itmsize: " + std::to_string(body.size()) + "\n";
    // The id is taken from the message file, 13 characters after the start of the header, and the
    // index has to record the same one.
    std::string mid = itm.substr(itm.find("Message-ID: <") + 13);
    mid = mid.substr(0, mid.find('>'));
    // Numbers are written in decimal: 0x81 as 129 and 0x30 as 48. A recipient without an original
    // address gets a question mark, so the fields keep their positions.
    expect += "msgid: " + mid + "\ndomain: client.test\nlastdate: 1700000000\nlasttime: " + log_date() +
              "\narrived: 1700000000\nrevpath: <alice@example.org>\nflags: 129\nenvid: env-1\n"
              "fwd: <bob@remote.test> 0 0 rfc822;bob@remote.test 48 None\n"
              "fwd: <ann@remote.test> 0 0 ? 0 None\n";
    EXPECT_EQ(idx, expect);
    EXPECT_FALSE(file_exists(file_qidx(1) + ".tmp"));
}

TEST_F(TolmarQfileTest, MessageIdPresentInAnyCaseIsKept) {
    conf();
    const char* cases[] = {"message-id: <a@b>\n\nx\n", "MESSAGE-ID: <a@b>\n\nx\n"};
    int n = 0;
    for (const char* text : cases) {
        std::string tmp = message(text);
        ASSERT_EQ(que_add(tmp.c_str(), "d", "<>", chain({"<x@y.test>"}), 0, 0, nullptr, nullptr), 1);
        n++;
        EXPECT_EQ(read_file(file_qitm(n)), text);
        // The writer keeps the message's own id but does not copy it to the index. As the caller
        // passed none either, the entry says (unknown).
        EXPECT_NE(read_file(file_qidx(n)).find("msgid: (unknown)\n"), std::string::npos);
    }
    // Without an empty line no id is added at all.
    std::string tmp = message("Subject: only\n");
    // The header never ends, so there is no place to insert an id and the text is queued as it is.
    // The index still records the id the caller gave.
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<>", chain({"<x@y.test>"}), 0, 0, nullptr, "given"), 1);
    EXPECT_EQ(read_file(file_qitm(3)), "Subject: only\n");
    EXPECT_NE(read_file(file_qidx(3)).find("msgid: given\n"), std::string::npos);
}

TEST_F(TolmarQfileTest, LargeChainsSplitIntoPairs) {
    struct Case {
        const char* split;
        int rcpts;
        std::vector<size_t> sizes;
    };
    // qfile_split sets the recipients per pair but is held between 20 and 10000: a setting of 5
    // works as 20, and 50000 as 10000. An exact multiple such as 2000 at 1000 gives two pairs and
    // no empty third.
    const Case cases[] = {
        {"1000", 2500, {1000, 1000, 500}},
        {"1000", 2000, {1000, 1000}},
        {"5", 410, std::vector<size_t>(20, 20)},
        {"50000", 10001, {10000, 1}},
    };
    for (const auto& cs : cases) {
        conf(std::string("qfile_split ") + cs.split + "\n");
        // Each case counts its files from 1, so the numbering restarts and the pairs of the case
        // before are deleted.
        que_next_reset();
        ASSERT_EQ(std::system(("rm -f " + dir + "q_*").c_str()), 0);
        std::vector<std::string> paths;
        for (int i = 0; i < cs.rcpts; i++) paths.push_back("<u" + std::to_string(i) + "@r.test>");
        std::string tmp = message("S: x\n\nb\n");
        ASSERT_EQ(que_add(tmp.c_str(), "d", "<a@b>", chain(paths), 0, 0, nullptr, nullptr), 1);
        std::vector<size_t> sizes = cs.sizes;
        // 410 recipients at 20 per pair fill twenty pairs and leave 10 for one more, which is
        // added to the list here.
        if (cs.rcpts == 410) sizes.push_back(10);
        for (size_t i = 0; i < sizes.size(); i++) {
            auto lines = fwd_lines(read_file(file_qidx(static_cast<int>(i) + 1)));
            EXPECT_EQ(lines.size(), sizes[i]) << cs.split << " " << cs.rcpts << " file " << i;
            // The pairs of a split message hold identical text, including the one Message-ID added
            // for all of them.
            EXPECT_EQ(read_file(file_qitm(static_cast<int>(i) + 1)), read_file(file_qitm(1)));
        }
        EXPECT_FALSE(file_exists(file_qidx(static_cast<int>(sizes.size()) + 1)));
        // chain order is kept: the first file starts with the head
        EXPECT_EQ(fwd_lines(read_file(file_qidx(1)))[0], "fwd: <u0@r.test> 0 0 ? 0 None");
    }
}

TEST_F(TolmarQfileTest, BitBucketRecipients) {
    conf();
    std::string tmp = message("S: x\n\nb\n");
    // When the bit bucket is the sole recipient, the result is -2 instead of 1 and no files are
    // made.
    EXPECT_EQ(que_add(tmp.c_str(), "d", "<a@b>", chain({"<gone@null>"}), 0, 0, nullptr, nullptr), -2);
    EXPECT_FALSE(file_exists(file_qidx(1)));
    Fwddata* c = chain({"<gone@null>", "<kept@r.test>"});
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<a@b>", c, 0, 0, nullptr, nullptr), 1);
    auto lines = fwd_lines(read_file(file_qidx(1)));
    ASSERT_EQ(lines.size(), 2u);
    // In a mixed chain the bit-bucket recipient is still listed, already finished, with the
    // current time and a 250 reply. The other one is written as not yet tried.
    EXPECT_EQ(lines[0], "fwd: <gone@null> 1 1700000000 ? 0 250 Message successfully delivered to bit-bucket");
    EXPECT_EQ(lines[1], "fwd: <kept@r.test> 0 0 ? 0 None");
    // que_add records this outcome in the caller's node too, not just in the index.
    EXPECT_EQ(c->rty, 1);
}

TEST_F(TolmarQfileTest, ReaderRoundTripAndItsRules) {
    conf();
    std::string tmp = message("Message-ID: <m1@x>\n\nb\n");
    Fwddata* c = chain({"<a@r.test>", "<b@r.test>"});
    c->orcpt = "rfc822;a@r.test";
    c->flags = 0x20;
    // The reason is 604 characters long; the reader returns its first 511.
    c->next->uinfo = std::string("450 ") + std::string(600, 'z');
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", c, 0, 2, "E1", "M1"), 1);
    qidx_data d;
    ASSERT_EQ(que_read_idx(file_qidx(1).c_str(), d), 1);
    EXPECT_EQ(d.revpath, "<s@x>");
    EXPECT_EQ(d.envid, "E1");
    EXPECT_EQ(d.msgid, "M1");
    // The flags come back with 0x400 set beside the 2 that was passed in.
    EXPECT_EQ(d.flags, 2 | 0x400);
    // 18 characters of header, two newlines and the two bytes of the body make 22.
    EXPECT_EQ(d.size, 22);
    EXPECT_EQ(d.arrived, 1700000000);
    ASSERT_NE(d.fwds, nullptr);
    // reversed: the file's last line is the chain's head
    EXPECT_EQ(d.fwds->path, "<b@r.test>");
    EXPECT_EQ(d.fwds->uinfo.size(), 511u);
    // The question mark in the index is a placeholder and reads back as an empty string.
    EXPECT_EQ(d.fwds->orcpt, "");
    ASSERT_NE(d.fwds->next, nullptr);
    EXPECT_EQ(d.fwds->next->orcpt, "rfc822;a@r.test");
    EXPECT_EQ(d.fwds->next->flags, 0x20);
    qfile_freechain(d.fwds);

    struct Bad {
        const char* name;
        const char* text;
    };
    // Each text is a usable index except for one thing: the envid line is missing, the address has
    // no closing bracket, or the fwd line stops before its last fields.
    const Bad bad[] = {
        {"no envid", "lastdate: 1\narrived: 1\nrevpath: <a>\nflags: 0\nfwd: <x@y> 0 0 ? 0 None\n"},
        {"fwd without >", "lastdate: 1\narrived: 1\nrevpath: <a>\nflags: 0\nenvid: ?\nfwd: x@y 0 0 ? 0 None\n"},
        {"fwd short", "lastdate: 1\narrived: 1\nrevpath: <a>\nflags: 0\nenvid: ?\nfwd: <x@y> 0 0 ?\n"},
    };
    for (const auto& b : bad) {
        std::string p = dir + "bad.idx";
        std::ofstream(p) << b.text;
        qidx_data e;
        EXPECT_EQ(que_read_idx(p.c_str(), e), 0) << b.name;
        // A failed read can leave nodes it had already built, so the chain is released here as
        // well.
        qfile_freechain(e.fwds);
    }
    qidx_data e;
    EXPECT_EQ(que_read_idx((dir + "none.idx").c_str(), e), 0);
    std::string p = dir + "ok.idx";
    // Few lines are required: msgid, domain and itmsize may be missing, and has_msgid tells that
    // there was no id. An envid of ? satisfies the rule and reads as empty, and the reason after
    // the flags may be empty too.
    std::ofstream(p) << "lastdate: 1\narrived: 2\nrevpath: <>\nflags: 1\nenvid: ?\narchive: 1\nfwd: <x@y> 3 4 ? 0 \n";
    ASSERT_EQ(que_read_idx(p.c_str(), e), 1);
    EXPECT_EQ(e.envid, "");
    EXPECT_EQ(e.archive, 1);
    EXPECT_FALSE(e.has_msgid);
    EXPECT_EQ(e.fwds->rty, 3);
    EXPECT_EQ(e.fwds->time, 4);
    EXPECT_EQ(e.fwds->uinfo, "");
    qfile_freechain(e.fwds);
}

TEST_F(TolmarQfileTest, HashedLayout) {
    conf("hash_qfiles true\n");
    // The directory is the last two digits of the queue number: 7 goes to 07 and 100 to 00. With
    // hashing off, files lie directly in the work directory.
    EXPECT_EQ(file_qidx(7), dir + "07/q_7.idx");
    EXPECT_EQ(file_qitm(100), dir + "00/q_100.itm");
    conf();
    EXPECT_EQ(file_qidx(17), dir + "q_17.idx");
}

TEST_F(TolmarQfileTest, RewriteKeepsForeignLinesAndReplacesItsOwn) {
    conf();
    std::string tmp = message("S: x\n\nb\n");
    Fwddata* c = chain({"<a@r.test>", "<b@r.test>"});
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", c, 0, 0, nullptr, "M"), 1);
    std::string idx = file_qidx(1);
    std::string before = read_file(idx);
    lib_clock_fake(true, 1700000500);
    c->rty = 1;
    c->time = 1700000400;
    c->uinfo = "451 try later (from r.test:127.0.2.1)";
    // The rewrite writes a recipient when this returns true. Only the first node has an rty above
    // zero, so the second one's line disappears from the index.
    auto only_unsent = [](const Fwddata* f) { return f->rty > 0; };
    ASSERT_EQ(qfile_rewrite_idx(idx.c_str(), 4, 1, c, only_unsent), 0);
    std::string after = read_file(idx);
    // The expected text is the old index with the lines the rewrite owns cut out: archive,
    // lastdate, lasttime and fwd. The remaining lines keep their order, and fresh versions of the
    // owned ones follow at the end.
    std::string expect = before.substr(0, before.find("archive:")) + before.substr(before.find("itmsize:"));
    expect = expect.substr(0, expect.find("lastdate:")) + expect.substr(expect.find("arrived:"));
    expect = expect.substr(0, expect.find("fwd:"));
    expect += "archive: 1\nlastdate: 1700000500\nlasttime: " + log_date() + "\n";
    expect += "fwd: <a@r.test> 1 1700000400 ? 0 451 try later (from r.test:127.0.2.1)\n";
    EXPECT_EQ(after, expect);
    // The rewrite goes through the index file of the QUE_SCRATCH number, which must be gone once
    // it has succeeded.
    EXPECT_FALSE(file_exists(file_qidx(QUE_SCRATCH)));
    // An index that does not exist gives -1; the rewrite does not create one.
    EXPECT_EQ(qfile_rewrite_idx((dir + "missing.idx").c_str(), 4, 0, c), -1);
}

TEST_F(TolmarQfileTest, LeftoversOfAnInterruptedWriteAreReplaced) {
    conf();
    std::string tmp = message("S: x\n\nb\n");
    // half-written temporary files a crash left behind (the index's own
    // temporary by a process of this pid, and the rewrite's scratch)
    std::string left = file_qidx(1) + ".tmp" + std::to_string(getpid()) + "_0";
    std::ofstream(left) << "fwd: <half";
    // If the rewrite appended to this leftover, the broken line would end up in the live index.
    // The comparison at the end requires exactly one complete fwd line.
    std::ofstream(file_qidx(QUE_SCRATCH)) << "fwd: <half";
    Fwddata* c = chain({"<a@r.test>"});
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", c, 0, 0, nullptr, "M"), 1);
    EXPECT_EQ(read_file(left), "fwd: <half") << "a name already taken is passed over";
    EXPECT_EQ(fwd_lines(read_file(file_qidx(1))).size(), 1u);
    c->uinfo = "451 later";
    ASSERT_EQ(qfile_rewrite_idx(file_qidx(1).c_str(), 4, 0, c), 0);
    EXPECT_FALSE(file_exists(file_qidx(QUE_SCRATCH)));
    EXPECT_EQ(fwd_lines(read_file(file_qidx(1))), std::vector<std::string>{"fwd: <a@r.test> 0 0 ? 0 451 later"});
}

TEST_F(TolmarQfileTest, NumbersWrapAndRunOut) {
    conf();
    // Static, so the hook below can read it without a capture and the test can change it after the
    // hook is installed.
    static int taken_below = 0;
    qfile_hooks h;
    h.in_use = [](int n) { return n < taken_below ? 1 : 0; };
    qfile_set_hooks(h);
    taken_below = 5;
    EXPECT_EQ(que_next_free(), 5);
    // The search goes on after the last number given out: the hook still calls 5 free, but the
    // answer is 6.
    EXPECT_EQ(que_next_free(), 6);
    taken_below = 100000;
    // With all numbers up to 99999 in use, the search gives up with -1 instead of running on, and
    // que_add passes that result to its caller.
    EXPECT_EQ(que_next_free(), -1);
    std::string tmp = message("S: x\n\nb\n");
    EXPECT_EQ(que_add(tmp.c_str(), "d", "<a@b>", chain({"<x@y.test>"}), 0, 0, nullptr, nullptr), -1);
    // a stale message file under a free number is never overwritten
    qfile_set_hooks(qfile_hooks());
    que_next_reset();
    // The hook now calls every number free, so the message file on disk is the sole sign that a
    // number is taken.
    h.in_use = [](int) { return 0; };
    qfile_set_hooks(h);
    std::ofstream(file_qitm(1)) << "stale";
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<a@b>", chain({"<x@y.test>"}), 0, 0, nullptr, nullptr), 1);
    EXPECT_EQ(read_file(file_qitm(1)), "stale");
    // Number 1 is skipped because of its stale message file, and the whole pair is written under
    // 2.
    EXPECT_TRUE(file_exists(file_qidx(2)));
    // the same through the sync workers' job, with two stale files in a row
    std::ofstream(file_qitm(3)) << "stale";
    std::ofstream(file_qitm(4)) << "stale";
    // Both 3 and 4 are blocked, so the pair lands on 5, and no index is left under the numbers
    // that were tried. The message is small, so the work file is not taken over.
    EXPECT_EQ(add_lent(tmp, chain({"<x@y.test>"})), std::make_pair(1, false));
    EXPECT_EQ(read_file(file_qitm(3)), "stale");
    EXPECT_EQ(read_file(file_qitm(4)), "stale");
    EXPECT_FALSE(file_exists(file_qidx(3)));
    EXPECT_FALSE(file_exists(file_qidx(4)));
    EXPECT_EQ(read_file(file_qitm(5)).substr(0, 5), "S: x\n");
    EXPECT_TRUE(file_exists(file_qidx(5)));
}

TEST_F(TolmarQfileTest, HooksSeeTheFinishedPairs) {
    conf("retry_interval 1\n");
    static std::vector<std::pair<int, long>> seen;
    static int pending = 0;
    // Statics keep their values when the test is run again in the same process, so they are
    // cleared here and not just initialised.
    seen.clear();
    pending = 0;
    qfile_hooks h;
    h.readin = [](int n, const std::string& idx, long tol) {
        seen.emplace_back(n, tol);
        // Reading the index inside the hook shows that the file is complete on disk before the
        // scheduler is told about it.
        EXPECT_EQ(idx, read_file(file_qidx(n))) << "the text handed over is the index on disk";
    };
    h.totque_add = [](int k) { pending += k; };
    qfile_set_hooks(h);
    std::string tmp = message("S: x\n\nb\n");
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<a@b>", chain({"<x@y.test>"}), 0, 0, nullptr, nullptr), 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, 1);
    EXPECT_EQ(seen[0].second, 120 + 300);
    EXPECT_EQ(pending, 1);
    // A work file that cannot be read gives -1, and the readin hook must not hear of a pair that
    // was not made.
    EXPECT_EQ(que_add((dir + "nope.tmp").c_str(), "d", "<a@b>", chain({"<x@y.test>"}), 0, 0, nullptr, nullptr), -1);
    EXPECT_EQ(seen.size(), 1u);
}

// A message the queue log takes whole gets message files of its own,
// written by the sync job; a larger one's first pair's message file is
// the work file under a second name, exactly when the queue takes its text
// as it stands.  The work file itself is never changed.
TEST_F(TolmarQfileTest, WorkFileIsTheMessageFileWhenItsTextStands) {
    // stands means the text is queued without an added Message-ID. lent means the work file itself
    // becomes the message file, which needs both an unchanged text and a size above the queue
    // log's limit.
    struct Case {
        const char* name;
        std::string text;
        bool stands, lent;
    };
    // A body of QLOG_MAX_RECORD characters plus its header is certain to exceed the limit,
    // whatever its value.
    const std::string big = "Message-ID: <big@x>\n\n" + std::string(QLOG_MAX_RECORD, 'b') + "\n";
    const std::string big_none = "S: x\n\n" + std::string(QLOG_MAX_RECORD, 'b') + "\n";
    // A Message-ID in the body does not count, so one is added to the header. A header without an
    // end gets none, as there is no empty line to put it before.
    const Case cases[] = {
        {"its own Message-ID", "Message-ID: <a@b>\nS: x\n\nbody\n", true, false},
        {"none: one is added", "S: x\n\nbody\n", false, false},
        {"one in the body only", "S: x\n\nMessage-ID: <a@b>\n", false, false},
        {"a header that never ends", "S: x\nT: y", true, false},
        {"too large for the queue log (synced in place)", big, true, true},
        {"too large, none: one is added", big_none, false, false},
    };
    conf();
    int n = 0;
    for (const auto& c : cases) {
        std::string tmp = message(c.text);
        auto [result, lent] = add_lent(tmp, chain({"<x@y.test>"}));
        n++;
        ASSERT_EQ(result, 1) << c.name;
        EXPECT_EQ(lent, c.lent) << c.name;
        // An equal inode means both names lead to one file, a second name and not a copy.
        EXPECT_EQ(inode(file_qitm(n)) == inode(tmp), c.lent) << c.name;
        // Comparing inside EXPECT_TRUE keeps gtest from printing the very large texts when a check
        // fails.
        EXPECT_TRUE(read_file(tmp) == c.text) << c.name;
        std::string itm = read_file(file_qitm(n));
        if (c.stands)
            EXPECT_TRUE(itm == c.text) << c.name;
        else
            EXPECT_NE(itm.substr(0, itm.find("\n\n")).find("\nMessage-ID: <"), std::string::npos) << c.name;
        std::string idx = read_file(file_qidx(n));
        // The recorded size is that of the work file, also where a Message-ID line made the queued
        // copy longer.
        EXPECT_NE(idx.find("itmsize: " + std::to_string(c.text.size()) + "\n"), std::string::npos) << c.name;
    }
    // A split message: each pair has its own copy; past the log's limit the
    // first pair's file is the work file, the others copies.
    conf("qfile_split 20\n");
    std::vector<std::string> paths;
    // 25 recipients at 20 per pair give two pairs, of 20 and 5, so n moves on by two for each
    // text.
    for (int i = 0; i < 25; i++) paths.push_back("<u" + std::to_string(i) + "@r.test>");
    for (const std::string& text : {std::string("Message-ID: <s@x>\n\nb\n"), big}) {
        bool large = text.size() > QLOG_MAX_RECORD;
        std::string tmp = message(text);
        ASSERT_EQ(add_lent(tmp, chain(paths)), std::make_pair(1, large));
        EXPECT_EQ(inode(file_qitm(n + 1)) == inode(tmp), large);
        // The second pair must not share the work file: each pair's message file is its own, so
        // removing or changing one cannot affect the other.
        EXPECT_NE(inode(file_qitm(n + 2)), inode(tmp));
        EXPECT_TRUE(read_file(file_qitm(n + 1)) == text);
        EXPECT_TRUE(read_file(file_qitm(n + 2)) == text);
        n += 2;
    }
}

// The header is looked at line by line also where a line spans two reads
// of the work file: a Message-ID found there is kept, none found gets one
// just before the empty line.
TEST_F(TolmarQfileTest, AHeaderLongerThanOneReadIsSeenWhole) {
    conf();
    std::string pad;
    while (pad.size() < 65500) pad += "X-Pad: " + std::string(92, 'p') + "\n";  // 100 bytes a line
    // This line is 30 bytes long. A boundary at 65536 then falls six bytes into whatever comes
    // next, which is the middle of the Message-ID line in the first message.
    pad += "X-P: " + std::string(24, 'q') + "\n";                            // to 65530
    ASSERT_EQ(pad.size(), 65530u);
    std::string with = pad + "Message-ID: <late@x>\n\nbody\n";
    std::string tmp = message(with);
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<a@b>", chain({"<x@y.test>"}), 0, 0, nullptr, nullptr), 1);
    // If the split header line were missed, a second Message-ID would be added and the texts would
    // differ.
    EXPECT_TRUE(read_file(file_qitm(1)) == with);

    // Here the work file is exactly 65536 bytes long and has no id, so one must be placed between
    // the last padding line and the empty line.
    tmp = message(pad + "\nbody\n");
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<a@b>", chain({"<x@y.test>"}), 0, 0, nullptr, nullptr), 1);
    std::string idx = read_file(file_qidx(2));
    size_t at = idx.find("msgid: ");
    ASSERT_NE(at, std::string::npos);
    // The key and its space are 7 characters; what follows up to the newline is the id, which must
    // be the one inserted in the message.
    std::string id = idx.substr(at + 7, idx.find('\n', at) - at - 7);
    EXPECT_TRUE(read_file(file_qitm(2)) == pad + "Message-ID: <" + id + ">\n\nbody\n");
}

// A new pair's index text is kept for the sender's first read, once; a
// pair that changes or goes, or that was never made, has none.
TEST_F(TolmarQfileTest, ANewPairsIndexTextIsHandedOutOnce) {
    conf();
    std::string tmp = message("S: x\n\nb\n");
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<a@b>", chain({"<x@y.test>"}), 0, 0, nullptr, nullptr), 1);
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<a@b>", chain({"<z@y.test>"}), 0, 0, nullptr, nullptr), 1);
    std::string text;
    ASSERT_TRUE(qfile_fresh_take(1, text));
    EXPECT_EQ(text, read_file(file_qidx(1)));
    // Taking the text also removes it, so a second request finds nothing and the caller has to
    // read the index from disk.
    EXPECT_FALSE(qfile_fresh_take(1, text));
    // Dropping discards the kept text without handing it out; the pair on disk is a separate
    // matter.
    qfile_fresh_drop(2);
    EXPECT_FALSE(qfile_fresh_take(2, text));
    // The failed call would have used number 3, and it must leave no text behind under that
    // number.
    EXPECT_EQ(que_add((dir + "nope.tmp").c_str(), "d", "<a@b>", chain({"<x@y.test>"}), 0, 0, nullptr, nullptr), -1);
    EXPECT_FALSE(qfile_fresh_take(3, text));
}

}  // namespace
