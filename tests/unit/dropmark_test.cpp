// The append note beside a drop: what the next holder of the drop's locks
// does with the drop for every state a kill or a power failure can leave.
#include "common/dropmark.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

class DropMark : public ::testing::Test {
protected:
    std::string dir, drop;
    int fd = -1;
    void SetUp() override {
        char tmpl[] = "/tmp/dropmark_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        drop = dir + "/bob";
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void make_drop(const std::string& text) {
        std::ofstream(drop, std::ios::binary) << text;
        fd = open(drop.c_str(), O_RDWR | O_APPEND);
        ASSERT_GE(fd, 0);
    }
    void write_note(const std::string& text) { std::ofstream(dropmark_name(drop), std::ios::binary) << text; }
    std::string note_for(long from, long to) {
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        return "append " + std::to_string(from) + " " + std::to_string(to) + " " + std::to_string(st.st_dev) + " " +
               std::to_string(st.st_ino) + "\n";
    }
};

const std::string kWhole = "From a  Mon Jan  1 00:00:00 2024\nS: 1\n\nbody\n";
const std::string kRecord = "\nFrom b  Mon Jan  1 00:00:00 2024\nS: 2\n\nsecond\n";

TEST_F(DropMark, NextHolderCutsOnlyAnUnfinishedAppend) {
    const long L = static_cast<long>(kWhole.size());
    const long E = L + static_cast<long>(kRecord.size());
    struct Case {
        const char* what;
        std::string written;  // of the record, after the whole one
        long to;              // the note's end (-1 unknown)
        int result;
        bool cut;
    };
    const Case cases[] = {
        {"killed before the first byte", "", E, 0, false},
        {"killed mid-line", kRecord.substr(0, 20), E, 1, true},
        {"killed one byte short", kRecord.substr(0, kRecord.size() - 1), E, 1, true},
        {"record whole, note not yet removed", kRecord, E, 0, false},
        {"end not known", kRecord.substr(0, 9), -1, 1, true},
        {"more appended after a lost removal", kRecord + kRecord, E, 0, false},
    };
    for (const auto& c : cases) {
        make_drop(kWhole + c.written);
        write_note(note_for(L, c.to));
        long len = 12345;
        EXPECT_EQ(dropmark_repair(drop, fd, len), c.result) << c.what;
        EXPECT_EQ(slurp(drop), c.cut ? kWhole : kWhole + c.written) << c.what;
        EXPECT_EQ(len, c.cut ? L : 12345) << c.what;
        EXPECT_FALSE(exists(dropmark_name(drop))) << c.what << ": the note goes";
        close(fd);
        fd = -1;
    }
}

TEST_F(DropMark, NotesThatAreNotThisDropsNeverCutIt) {
    make_drop(kWhole + kRecord.substr(0, 10));
    std::string before = slurp(drop);
    struct Case {
        const char* what;
        std::string note;
        bool removed;
    };
    const Case cases[] = {
        {"another file of the name (inode differs)", "append 0 99999 1 1\n", true},
        {"empty note (lost in a power failure)", "", true},
        {"not a note (a user's drop of that name)", "From x  Mon Jan  1 00:00:00 2024\n\nhi\n", false},
        {"trailing garbage", note_for(0, 99999) + "x", false},
        {"negative start", "append -1 5 1 1\n", false},
    };
    for (const auto& c : cases) {
        write_note(c.note);
        long len = -7;
        EXPECT_EQ(dropmark_repair(drop, fd, len), 0) << c.what;
        EXPECT_EQ(slurp(drop), before) << c.what;
        EXPECT_EQ(len, -7) << c.what;
        EXPECT_EQ(exists(dropmark_name(drop)), !c.removed) << c.what;
        unlink(dropmark_name(drop).c_str());
    }
    // a link planted under the note's name is neither followed nor trusted
    std::string target = dir + "/target";
    std::ofstream(target) << note_for(0, 99999);
    ASSERT_EQ(symlink(target.c_str(), dropmark_name(drop).c_str()), 0);
    long len = -7;
    EXPECT_EQ(dropmark_repair(drop, fd, len), 0);
    EXPECT_EQ(slurp(drop), before);
    unlink(dropmark_name(drop).c_str());
    ASSERT_EQ(link(target.c_str(), dropmark_name(drop).c_str()), 0);
    EXPECT_EQ(dropmark_repair(drop, fd, len), 0) << "a note of two links is not trusted";
    EXPECT_EQ(slurp(drop), before);
}

TEST_F(DropMark, BeginWritesWhatRepairReadsAndEndLeavesItIdle) {
    make_drop(kWhole);
    const long L = static_cast<long>(kWhole.size());
    ASSERT_EQ(dropmark_begin(drop, fd, L, L + 40), 0);
    EXPECT_EQ(slurp(dropmark_name(drop)), note_for(L, L + 40));
    struct stat st;
    ASSERT_EQ(stat(dropmark_name(drop).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dropmark_begin(drop, fd, L, L + 40), -1) << "one note at a time";
    ASSERT_EQ(write(fd, "partial", 7), 7);
    long len = 0;
    EXPECT_EQ(dropmark_repair(drop, fd, len), 1);
    EXPECT_EQ(len, L);
    ASSERT_EQ(dropmark_begin(drop, fd, L, L + 7), 0);
    ASSERT_EQ(write(fd, "partial", 7), 7);
    dropmark_end(drop);
    // The idle note stays, cuts nothing, and is rewritten by the next append
    // in place (the same file, no new one made).
    ASSERT_EQ(stat(dropmark_name(drop).c_str(), &st), 0);
    ASSERT_EQ(ftruncate(fd, L + 3), 0);  // whatever the drop's length, nothing is cut
    EXPECT_EQ(dropmark_repair(drop, fd, len), 0);
    EXPECT_EQ(static_cast<long>(slurp(drop).size()), L + 3);
    ASSERT_EQ(dropmark_begin(drop, fd, L + 3, L + 99999), 0) << "an idle note is taken up again";
    struct stat again;
    ASSERT_EQ(stat(dropmark_name(drop).c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, st.st_ino);
    ASSERT_EQ(write(fd, "cut", 3), 3);
    EXPECT_EQ(dropmark_repair(drop, fd, len), 1) << "and guards its append";
    EXPECT_EQ(len, L + 3);
}

}  // namespace

TEST_F(DropMark, AMovedNoteGuardsTheRecordsAppendedBehindTheFirst) {
    // A record appended behind another before either is synced: the note
    // is stretched over both, so a kill in the second cuts back to where
    // the first began; a shorter text (an end not known) still reads back.
    make_drop(kWhole);
    const long L = static_cast<long>(kWhole.size());
    ASSERT_EQ(dropmark_begin(drop, fd, L, L + 10), 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    ASSERT_EQ(dropmark_move(drop, fd, L, L + 2000), 0);
    EXPECT_EQ(slurp(dropmark_name(drop)), note_for(L, L + 2000));
    ASSERT_EQ(write(fd, "cut short", 9), 9);
    long len = 0;
    EXPECT_EQ(dropmark_repair(drop, fd, len), 1);
    EXPECT_EQ(len, L);
    EXPECT_EQ(slurp(drop), kWhole);

    ASSERT_EQ(dropmark_begin(drop, fd, L, L + 2000), 0);
    ASSERT_EQ(dropmark_move(drop, fd, L, -1), 0);
    ASSERT_EQ(write(fd, "whole or not", 12), 12);
    EXPECT_EQ(dropmark_repair(drop, fd, len), 1) << "an unknown end cuts whatever follows the start";
    EXPECT_EQ(slurp(drop), kWhole);

    // A note removed meanwhile is made again.
    ASSERT_EQ(dropmark_move(drop, fd, L, L + 5), 0);
    EXPECT_EQ(slurp(dropmark_name(drop)), note_for(L, L + 5));
    dropmark_end(drop);
}

TEST_F(DropMark, OneNoteOpenedOnceServesARepairAnAppendAndItsEnd) {
    make_drop(kWhole);
    const long L = static_cast<long>(kWhole.size());
    // Made afresh by the first append, then idle: what the others read.
    {
        DropNote n(drop);
        long len = -1;
        EXPECT_EQ(n.repair(fd, len), 0);
        ASSERT_EQ(n.begin(fd, L, L + 123456789), 0);
        EXPECT_EQ(slurp(dropmark_name(drop)), note_for(L, L + 123456789));
        EXPECT_EQ(n.begin(fd, L, L + 5), -1) << "one note at a time";
        n.end();
        EXPECT_EQ(slurp(dropmark_name(drop)).rfind("append 0 0 0 0 ", 0), 0u);
    }
    struct stat st;
    ASSERT_EQ(stat(dropmark_name(drop).c_str(), &st), 0);
    // Taken up by the next: a shorter text is padded to the note's length,
    // moved over more records, and still read back by another holder.
    DropNote n(drop);
    long len = -1;
    EXPECT_EQ(n.repair(fd, len), 0);
    EXPECT_EQ(len, -1);
    ASSERT_EQ(n.begin(fd, L, L + 4), 0);
    ASSERT_EQ(write(fd, "abcd", 4), 4);
    ASSERT_EQ(n.move(fd, L, L + 9), 0);
    ASSERT_EQ(write(fd, "ef", 2), 2);
    struct stat now;
    ASSERT_EQ(stat(dropmark_name(drop).c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, st.st_ino) << "rewritten in place";
    EXPECT_EQ(now.st_size, st.st_size);
    EXPECT_EQ(dropmark_repair(drop, fd, len), 1) << "a kill here cuts both records";
    EXPECT_EQ(slurp(drop), kWhole);
    // The end of a note removed meanwhile leaves none behind.
    n.end();
    EXPECT_FALSE(exists(dropmark_name(drop)));
}
