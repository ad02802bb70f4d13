// The queue log: what a crash took from the pairs comes back from it, what
// was removed stays removed, reading stops where the log was never synced,
// and full logs go once their pairs have gone or been synced in place.  Also
// the spare files that new queue and work files are made from.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tolmar_lib_fixture.h"
#include "common/fileio.h"
#include "common/libhooks.h"
#include "tolmar/delivery/qfile.h"
#include "tolmar/delivery/qlog.h"

using namespace tolmar;
using tolmar_test::file_exists;
using tolmar_test::read_file;

namespace {

constexpr long kNow = 1700000000;

class QlogTest : public tolmar_test::SupportTest {
protected:
    std::vector<Fwddata*> nodes;

    void SetUp() override {
        SupportTest::SetUp();
        lib_clock_fake(true, kNow);
        qfile_set_hooks(qfile_hooks());
        fresh();
    }
    void TearDown() override {
        for (auto* n : nodes) delete n;
        qlog_reset();
        SupportTest::TearDown();
    }
    // fresh - no pair, no log, numbers from 1
    void fresh() {
        qlog_reset();
        tolmar_test::remove_queue_logs(dir);
        for (int n = 1; n < 6; ++n) gone(n);
        que_next_reset();
        conf("host_domain example.org\n");
    }
    static void gone(int n) {
        unlink(file_qitm(n).c_str());
        unlink(file_qidx(n).c_str());
    }
    // add - queue a message for one remote recipient; its number
    int add(const std::string& body, const std::string& rcpt = "<bob@remote.test>") {
        std::string tmp = dir + "m_1.tmp";
        std::ofstream(tmp, std::ios::binary) << body;
        auto* f = new Fwddata;
        f->path = rcpt;
        f->uinfo = "None";
        nodes.push_back(f);
        EXPECT_EQ(que_add(tmp.c_str(), "client.test", "<a@example.org>", f, 0, 0, "", "id@x"), 1);
        int n = 0;
        std::string first_line = body.substr(0, body.find('\n') + 1);
        for (int k = 1; k < 6; ++k)
            if (file_exists(file_qidx(k)) && read_file(file_qitm(k)).find(first_line) != std::string::npos) n = k;
        return n;
    }
    bool any_log() {
        for (int g = 1; g < 20; ++g)
            if (file_exists(dir + "qlog." + std::to_string(g))) return true;
        return false;
    }
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
};

// After a crash every pair whose record is in a log gets back what it lost;
// a pair removed (or whose number was taken again) comes back as it last was.
TEST_F(QlogTest, PairsComeBackFromTheirRecords) {
    struct Case {
        const char* what;
        std::function<void(int n)> harm;
        bool back;  // the pair is there afterwards, as first written
    };
    const Case cases[] = {
        {"message file lost", [](int n) { unlink(file_qitm(n).c_str()); }, true},
        {"message file cut short", [](int n) { truncate(file_qitm(n).c_str(), 5); }, true},
        {"both files lost", [](int n) { gone(n); }, true},
        {"index lost", [](int n) { unlink(file_qidx(n).c_str()); }, true},
        {"index unreadable", [](int n) { write(file_qidx(n), "comment: x\n"); }, true},
        {"nothing lost", [](int) {}, true},
        {"pair removed", [](int n) {
             gone(n);
             qlog_removed(n);
         }, false},
    };
    for (const Case& k : cases) {
        fresh();
        int n = add("Subject: one\n\nthe first message\n");
        ASSERT_EQ(n, 1) << k.what;
        EXPECT_TRUE(any_log()) << k.what;
        std::string itm = read_file(file_qitm(n)), idx = read_file(file_qidx(n));
        k.harm(n);
        qlog_recover();
        EXPECT_EQ(file_exists(file_qitm(n)), k.back) << k.what;
        EXPECT_EQ(file_exists(file_qidx(n)), k.back) << k.what;
        if (k.back) {
            EXPECT_EQ(read_file(file_qitm(n)), itm) << k.what;
            EXPECT_EQ(read_file(file_qidx(n)), idx) << k.what;
        }
        EXPECT_FALSE(any_log()) << k.what << ": the logs are retired";
        EXPECT_EQ(qlog_logged(), 0u) << k.what;
    }
}

TEST_F(QlogTest, AnIndexWrittenSinceIsKeptAndATakenNumberComesBackAsItsNewMessage) {
    int n = add("Subject: one\n\nfirst\n");
    ASSERT_EQ(n, 1);
    std::string itm = read_file(file_qitm(n));
    Fwddata kept;
    kept.path = "<bob@remote.test>";
    kept.rty = 3;
    kept.uinfo = "451 later";
    ASSERT_EQ(qfile_rewrite_idx(file_qidx(n).c_str(), n, 0, &kept), 0);
    std::string rewritten = read_file(file_qidx(n));
    unlink(file_qitm(n).c_str());
    // Number 2 is sent and taken again by another message.
    ASSERT_EQ(add("Subject: two\n\nsecond\n"), 2);
    gone(2);
    qlog_removed(2);
    que_next_reset();
    ASSERT_EQ(add("Subject: three\n\nthird\n"), 2);
    std::string third = read_file(file_qitm(2)), third_idx = read_file(file_qidx(2));
    gone(2);
    qlog_recover();
    EXPECT_EQ(read_file(file_qitm(1)), itm);
    EXPECT_EQ(read_file(file_qidx(1)), rewritten);
    EXPECT_EQ(read_file(file_qitm(2)), third);
    EXPECT_EQ(read_file(file_qidx(2)), third_idx);
}

// A record counts only when it is whole and its checksum matches; reading
// stops at the first that is not, since nothing after it was synced.
TEST_F(QlogTest, ReadingStopsWhereTheLogWasNeverSynced) {
    struct Case {
        const char* what;
        std::function<void(std::string& log)> harm;
        std::vector<bool> back;  // pairs 1, 2, 3
    };
    auto record = [](const std::string& log, int k) { return log.find("P 1 " + std::to_string(k) + "\n"); };
    const Case cases[] = {
        {"whole", [](std::string&) {}, {true, true, true}},
        {"the last record cut", [](std::string& log) { log.resize(log.size() - 7); }, {true, true, false}},
        {"a byte of the second changed",
         [&](std::string& log) { log[record(log, 2) + 20] ^= 0x20; }, {true, false, false}},
        {"zeros from the second on",
         [&](std::string& log) {
             size_t at = record(log, 2);
             log.replace(at, std::string::npos, log.size() - at, '\0');
         },
         {true, false, false}},
        {"a removal cut short",
         [](std::string& log) { log += "R 1"; }, {true, true, true}},
    };
    for (const Case& k : cases) {
        fresh();
        for (int i = 1; i <= 3; ++i) ASSERT_EQ(add("Subject: m" + std::to_string(i) + "\n\nbody\n"), i);
        std::string path = dir + "qlog.1";
        std::string log = read_file(path);
        ASSERT_NE(record(log, 3), std::string::npos) << log;
        k.harm(log);
        write(path, log);
        for (int i = 1; i <= 3; ++i) gone(i);
        qlog_recover();
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(file_exists(file_qidx(i)), k.back[i - 1]) << k.what << " " << i;
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(file_exists(file_qitm(i)), k.back[i - 1]) << k.what << " " << i;
    }
}

// The checksum is the common CRC-32 at every length and alignment, so the
// logs of earlier runs still read.
TEST(QlogCrc, IsTheCommonCrc32) {
    EXPECT_EQ(qlog_crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(qlog_crc32(""), 0u);
    auto bytewise = [](std::string_view s) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char ch : s) {
            c ^= ch;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
    };
    std::string text;
    for (int i = 0; i < 300; ++i) text += static_cast<char>((i * 131 + 7) & 0xFF);
    for (size_t from : {0, 1, 3, 7})
        for (size_t len : {0, 1, 7, 8, 9, 64, 250})
            EXPECT_EQ(qlog_crc32(std::string_view(text).substr(from, len)), bytewise(text.substr(from, len)))
                << from << " " << len;
}

// A full log goes as soon as its pairs have gone; one whose pairs stay is
// kept 30 s, then they are synced where they lie and the log goes.
TEST_F(QlogTest, FullLogsGoOnceTheirPairsAreGoneOrSyncedInPlace) {
    qlog_set_limit(1);
    int a = add("Subject: a\n\nfirst\n");
    int b = add("Subject: b\n\nsecond\n");  // the first log is full: a second one takes it
    EXPECT_TRUE(file_exists(dir + "qlog.1"));
    EXPECT_TRUE(file_exists(dir + "qlog.2"));
    gone(a);
    qlog_removed(a);
    EXPECT_FALSE(file_exists(dir + "qlog.1"));
    add("Subject: c\n\nthird\n");  // the second is full now, and b is still there
    qlog_tick();
    EXPECT_TRUE(file_exists(dir + "qlog.2"));
    lib_clock_fake(true, kNow + 31);
    qlog_tick();
    EXPECT_FALSE(file_exists(dir + "qlog.2"));
    EXPECT_TRUE(file_exists(file_qidx(b)));
    EXPECT_TRUE(file_exists(file_qitm(b)));
    EXPECT_EQ(qlog_logged(), 1u);  // only the third's record is left
    // An orderly exit syncs that one in place too and leaves no log.
    qlog_close();
    EXPECT_FALSE(any_log());
    EXPECT_EQ(qlog_logged(), 0u);
}

TEST_F(QlogTest, ALargeMessageIsSyncedInPlace) {
    std::string big = "Subject: big\n\n" + std::string(QLOG_MAX_RECORD, 'x') + "\n";
    int n = add(big);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(qlog_logged(), 0u);
    struct stat st;
    EXPECT_TRUE(stat((dir + "qlog.1").c_str(), &st) != 0 || st.st_size == 0);
    EXPECT_GT(read_file(file_qitm(n)).size(), QLOG_MAX_RECORD);
}

}  // namespace

namespace {

ino_t inode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The index of a logged pair is written after the log's sync; one that
// cannot be written fails its message alone (files and record removed) and
// leaves the log taking the next records.
TEST_F(QlogTest, AnIndexThatCannotBeWrittenFailsItsMessageAlone) {
    start_log("host_domain example.org\n");
    qfile_hooks h;
    h.in_use = [](int) { return 0; };
    qfile_set_hooks(h);
    ASSERT_EQ(mkdir(file_qidx(1).c_str(), 0700), 0);  // nothing can be written there
    std::string tmp = dir + "m_1.tmp";
    std::ofstream(tmp, std::ios::binary) << "Subject: one\n\nthe first message\n";
    Fwddata f;
    f.path = "<bob@remote.test>";
    f.uinfo = "None";
    EXPECT_EQ(que_add(tmp.c_str(), "client.test", "<a@example.org>", &f, 0, 0, "", "id@x"), -1);
    EXPECT_FALSE(file_exists(file_qitm(1)));
    EXPECT_NE(main_log().find("*** Error *** Error creating " + file_qidx(1) + ":"), std::string::npos);
    ASSERT_EQ(rmdir(file_qidx(1).c_str()), 0);
    qfile_set_hooks(qfile_hooks());
    int n = add("Subject: two\n\nthe second message\n");
    ASSERT_EQ(n, 2);
    EXPECT_EQ(qlog_logged(), 1u);  // the log took the next record
    gone(n);
    qlog_recover();  // the second comes back from the log, the first does not
    EXPECT_TRUE(file_exists(file_qidx(2)));
    EXPECT_FALSE(file_exists(file_qitm(1)));
    EXPECT_FALSE(file_exists(file_qidx(1)));
}

// A finished file kept as a spare comes back emptied as the next file made:
// made exclusively (a name already there is left alone), or over what is
// there when asked.  While few are kept, more empty ones are made (by the
// sync workers; here at once), and no more than QFILE_SPARES are kept.
TEST_F(QlogTest, SpareFilesAreEmptiedAndMadeIntoTheNextFiles) {
    qfile_spares_reset();
    std::string done = dir + "m_4.tmp", taken = dir + "taken", made = dir + "q_7.itm", over = dir + "q_7.idx";
    write(done, "a finished message\n");
    write(taken, "someone else's\n");
    write(over, "an old index\n");
    ASSERT_TRUE(qfile_spare_keep(done));
    EXPECT_FALSE(file_exists(done));
    ASSERT_EQ(qfile_spares(), 1u);
    errno = 0;
    EXPECT_EQ(qfile_spare_open(taken, false), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(taken), "someone else's\n");
    ASSERT_EQ(qfile_spares(), QFILE_SPARES / 4);  // topped up
    std::vector<ino_t> spares;
    for (size_t k = 0; k < 2 * QFILE_SPARES; ++k) {
        std::string p = dir + "qspare." + std::to_string(k);
        if (!file_exists(p)) continue;
        EXPECT_EQ(read_file(p), "") << p;
        spares.push_back(inode_of(p));
    }
    EXPECT_EQ(spares.size(), QFILE_SPARES / 4);
    int fd = qfile_spare_open(made, false);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(write_all(fd, std::string("new text\n")));
    close(fd);
    EXPECT_NE(std::find(spares.begin(), spares.end(), inode_of(made)), spares.end());
    EXPECT_EQ(read_file(made), "new text\n");
    fd = qfile_spare_open(over, true);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(read_file(over), "");
    size_t kept = qfile_spares();
    for (; kept < QFILE_SPARES; ++kept) {
        write(done, "x");
        ASSERT_TRUE(qfile_spare_keep(done)) << kept;
    }
    write(done, "x");
    EXPECT_FALSE(qfile_spare_keep(done));
    EXPECT_TRUE(file_exists(done));
    qfile_spares_reset();
}

}  // namespace
