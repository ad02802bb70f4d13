// Tests of the store files: byte layout (checked with Python's struct), the
// commit steps with compaction, rebuilds of a damaged bin index, and the
// copy back of a damaged store into the drop.

#include <sys/socket.h>  // the store records must live beside the socket API

#include "store_testutil.h"

#include <cstring>

#include "common/libhooks.h"
#include "keskel/store_files.h"
#include "keskel/store_conf.h"
#include "keskel/store_log.h"
#include "keskel/store_maildir.h"

using storetest::exists;
using storetest::fsize;
using storetest::python;
using storetest::slurp;
using storetest::spit;

namespace {

// Fixture for tests that burst a generated drop into a store and then change the tables in p by
// hand. Messages are recognised afterwards by their subjects, m0, m1 and so on, which survive
// renumbering and moves between bins.
class FilesTest : public storetest::StoreTest {
protected:
    // n messages, each with its own subject and a body of body_len bytes
    void make_store(int n, int body_len = 10) {
        std::string d;
        // A blank line goes before each "From " line except the first, as mbox format wants. Body
        // letters run from a to z and start again, so neighbouring messages differ in content as
        // well as in subject.
        for (int i = 0; i < n; i++) {
            d += std::string(i ? "\n" : "") + "From a@x  Mon Dec 21 02:54:43 2026\nSubject: m" + std::to_string(i) +
                 "\n\n" + std::string(static_cast<size_t>(body_len), static_cast<char>('a' + i % 26)) + "\n";
        }
        spit(drop(), d);
        // A failed ASSERT leaves this helper but not the test that called it, so later failures in
        // a test may only follow from one reported here.
        ASSERT_EQ(burst(), 1);
        ASSERT_EQ(p.nmsgs, n);
    }
    // Stored text starts at the first header, without the "From " line, so the subject begins
    // after the 9 characters of "Subject: ": for "Subject: m0" the result is "m0".
    std::string subject(int i) {
        std::string t = text(i);
        return t.substr(9, t.find('\n') - 9);
    }
};

TEST(StoreLayout, RecordSizesAndFrame) {
    // The number is right-aligned in 8 columns after "<< ", and the newline makes 12 bytes. The
    // length must stay fixed because readers step back exactly 12 bytes from a message's offset to
    // find its frame line.
    EXPECT_EQ(frame_line(5), "<<        5\n");
    EXPECT_EQ(frame_line(-1), "<<       -1\n");
    EXPECT_EQ(frame_line(5).size(), 12u);
    // Index 0 is the inbox and has a name of its own; other folders carry their number in three
    // digits.
    EXPECT_EQ(idx_name(0), "msg.idx");
    EXPECT_EQ(idx_name(7), "fldr007.idx");
}

TEST_F(FilesTest, IndexBytesAsPythonStructReadsThem) {
    make_store(3);
    // The '<' formats read little-endian integers without padding, so a change of field order,
    // width or alignment in the C++ records fails here. Three messages give 16 + 3 * 44 = 148
    // bytes of message index, and one bin gives 12 + 12 = 24 bytes of bin index. The uidl field is
    // an offset from the start of the message to the id itself, just past "X-UIDL: ". A message
    // takes its size plus 16 bytes in the bin, 12 of them the frame line before it.
    const char* script = R"PY(
import struct, sys, os
d = sys.argv[1]
m = open(os.path.join(d, 'msg.idx'), 'rb').read()
ver, n, hna = struct.unpack('<8sii', m[:16])
assert ver.rstrip(b'\0') == b'1.0', ver
assert n == 3 and len(m) == 16 + 44 * 3, (n, len(m))
b = open(os.path.join(d, 'bin00000.dat'), 'rb').read()
for i in range(n):
    off, uidl, size, nl, hl, rd, dl, srd, sdl, hs, bn = struct.unpack('<11i', m[16 + 44 * i:60 + 44 * i])
    assert b[off - 12:off] == b'<< %8d\n' % size, (i, b[off - 12:off])
    assert b[off + uidl - 8:off + uidl] == b'X-UIDL: '
    assert bn == 0 and hs == 0 and dl == 0
    assert b[off:off + 11] == b'Subject: m%d' % i
bi = open(os.path.join(d, 'bin.idx'), 'rb').read()
ver, nb = struct.unpack('<8si', bi[:12])
assert ver.rstrip(b'\0') == b'1.0' and nb == 1 and len(bi) == 24
nm, fs, used = struct.unpack('<3i', bi[12:24])
total = sum(struct.unpack('<11i', m[16 + 44 * i:60 + 44 * i])[2] + 16 for i in range(n))
# the blank lines before the second and third "From " stay in the bin, uncounted
assert nm == 3 and fs == used == total == len(b) - 2, (nm, fs, used, total, len(b))
print('ok')
)PY";
    std::string out;
    // A failed assert in the script ends Python with a nonzero status, and its output is shown to
    // tell which check failed.
    EXPECT_EQ(python(root, script, bindir(), &out), 0) << out;
}

namespace {
// The message hooks receive a plain C string, so the text is copied into std::string and can be
// examined after the burst has ended.
std::vector<std::string> g_info_lines, g_debug_lines;
void keep_info(const char* t) { g_info_lines.push_back(t); }
void keep_debug(const char* t) { g_debug_lines.push_back(t); }
int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    // rfind with position 0 can match at the start of the line alone, so a prefix further along
    // does not count.
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
}
}  // namespace

// Loading the tables after a burst notes each allocation: at debug level,
// and at info level once the message table passes 100000 bytes (44-byte
// records: 2272 messages fit, 2273 do not).
TEST_F(FilesTest, LargeIndexLoadsShowInTheLog) {
    // The sizes sit on both sides of the limit: 2272 * 44 = 99968 bytes stays at debug level, 2273
    // * 44 = 100012 bytes moves up to info level.
    const struct { int msgs; int info; } cases[] = {{3, 0}, {2272, 0}, {2273, 1}};
    for (const auto& c : cases) {
        // A user of its own for each case keeps the message counts exact, since a store left by
        // the previous case would add to them.
        new_session(("u" + std::to_string(c.msgs)).c_str());
        set_loglvl(LOG_DEBUG);
        g_info_lines.clear();
        g_debug_lines.clear();
        lib_set_msg_hooks(nullptr, keep_info, keep_debug);
        make_store(c.msgs, 1);
        // The hooks are taken out before the checks, so the vectors hold the lines of this burst
        // and nothing logged later.
        lib_set_msg_hooks(nullptr, nullptr, nullptr);
        set_loglvl(LOG_ERROR);
        std::string big = "mdrop_malloc: " + std::to_string(44 * c.msgs) + " bytes from store_files.cpp ";
        EXPECT_EQ(count_prefix(g_info_lines, big), c.info) << c.msgs;
        // The note goes to one level or the other, so the debug count is the complement of the
        // info count.
        EXPECT_EQ(count_prefix(g_debug_lines, big), 1 - c.info) << c.msgs;
        EXPECT_EQ(count_prefix(g_info_lines, "mdrop_malloc: 12 bytes"), 0) << "one bin record is small";
        EXPECT_EQ(count_prefix(g_debug_lines, "mdrop_malloc: 12 bytes from store_files.cpp "), 1) << c.msgs;
    }
}

TEST_F(FilesTest, DeleteCommitAndReloadKeepTheRest) {
    make_store(5);
    (*p.msgs)[1].deleted = 1;
    (*p.msgs)[3].deleted = 1;
    // The deletion flags were set directly in the table, so the test clears p.clean itself before
    // it commits; the other tests that edit p by hand do the same.
    p.clean = 0;
    commit();
    reload();
    ASSERT_EQ(p.nmsgs, 3);
    EXPECT_EQ(subject(0), "m0");
    EXPECT_EQ(subject(1), "m2");
    EXPECT_EQ(subject(2), "m4");
    for (int i = 0; i < 3; i++) EXPECT_TRUE(frame_ok(i)) << i;
}

TEST_F(FilesTest, SparseBinIsCompactedAndStaysFramed) {
    // Four of six equal messages are deleted, which leaves about a third of the bin in use, below
    // the half at which compaction starts.
    make_store(6, 200);
    for (int i : {0, 1, 2, 4}) (*p.msgs)[i].deleted = 1;
    p.clean = 0;
    long before = fsize(bin_fname(&p, 0));
    // The order matters: close1_midx takes the deleted records out of the table, compact_bins then
    // rewrites the bin around those that remain, and the bin index and message index are written
    // last with the new sizes and offsets.
    close1_midx(&p);
    EXPECT_EQ(compact_bins(&p), 1);
    ASSERT_EQ(close_bidx(&p), 1);
    ASSERT_EQ(close2_midx(&p), 1);
    EXPECT_FALSE(exists(bindir() + "/bin00000.new"));
    EXPECT_FALSE(exists(bindir() + "/bin00000.tmp"));
    reload();
    ASSERT_EQ(p.nmsgs, 2);
    EXPECT_EQ(subject(0), "m3");
    EXPECT_EQ(subject(1), "m5");
    long total = 0;
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(frame_ok(i));
        total += (*p.msgs)[i].size + 16;
    }
    EXPECT_LT(fsize(bin_fname(&p, 0)), before);
    // The new file holds the kept frames and nothing else, so its length equals the sum of size +
    // 16. The blank lines that lay between messages in the first burst are gone too.
    EXPECT_EQ(fsize(bin_fname(&p, 0)), total);
    EXPECT_EQ((*p.bins)[0].fsize, total);
    EXPECT_EQ((*p.bins)[0].used, total);
}

TEST_F(FilesTest, HalfFullBinIsNotCompactedBelowHalfIs) {
    // Compaction depends only on the bin record: exactly half stays, below half goes.
    make_store(2, 100);
    p.clean = 0;
    (*p.bins)[0].fsize = 1000;
    (*p.bins)[0].used = 500;
    // 500 of 1000 bytes is exactly half and is left alone; 499 is below half and is rewritten. The
    // numbers are set in the record and need not match the real file.
    EXPECT_EQ(compact_bins(&p), 0);
    (*p.bins)[0].used = 499;
    EXPECT_EQ(compact_bins(&p), 1);
}

TEST_F(FilesTest, EmptiedLastBinShrinksTheTableAndAMiddleOneKeepsItsRecord) {
    make_store(3);
    // Spread the three messages over three bins by hand, as a long-lived store has them.
    ASSERT_EQ(close2_midx(&p), 1);
    // The other bins are full copies of bin 0, so the offsets in the message records stay valid
    // when just the bin number is changed.
    std::string b0 = slurp(bin_fname(&p, 0));
    for (int b : {1, 2}) spit(bin_fname(&p, b), b0);
    (*p.msgs)[1].bin = 1;
    (*p.msgs)[2].bin = 2;
    p.bins = std::vector<binrec>{{1, static_cast<int>(b0.size()), 0}, {1, static_cast<int>(b0.size()), 0},
                                 {1, static_cast<int>(b0.size()), 0}};
    // Each record counts one live message while its file holds the bytes of three; used must cover
    // that one frame, its size plus 16, for the deletions below to bring it to nothing.
    for (int b = 0; b < 3; b++) (*p.bins)[b].used = (*p.msgs)[b].size + 16;
    p.nbins = 3;
    (*p.msgs)[1].deleted = 1;
    (*p.msgs)[2].deleted = 1;
    p.clean = 0;
    close1_midx(&p);
    compact_bins(&p);
    // Bins 1 and 2 are both emptied, yet the table shrinks by one record only. Bin 1 loses its
    // file and keeps a record with a count of 0, although it is now the last one.
    EXPECT_EQ(p.nbins, 2) << "the emptied last bin leaves the table";
    EXPECT_FALSE(exists(bin_fname(&p, 1)));
    EXPECT_FALSE(exists(bin_fname(&p, 2)));
    EXPECT_EQ((*p.bins)[1].nmsgs, 0);
    ASSERT_EQ(close_bidx(&p), 1);
    ASSERT_EQ(close2_midx(&p), 1);
    // The middle bin's file is gone but its record stays: a rebuild must still work.
    unlink((bindir() + "/bin.idx").c_str());
    // With bin.idx gone, the bin table has to be built again from the message index and the files
    // present, and the file of bin 1 is not among them.
    reload();
    ASSERT_EQ(p.nmsgs, 1);
    EXPECT_EQ(subject(0), "m0");
}

TEST_F(FilesTest, HnaFallsBackAndFollows) {
    make_store(5);
    for (int i = 0; i < 5; i++) (*p.msgs)[i].read = 1;
    (*p.msgs)[1].read = 0;
    // hna counts messages from 1, so 4 means msgs[3]. Going back, message 3 is deleted and message
    // 2 is kept but unread, so it lands on 1.
    p.hna = 4;  // message 4 deleted: back to the nearest earlier kept, read one
    (*p.msgs)[3].deleted = 1;
    (*p.msgs)[2].deleted = 1;
    EXPECT_EQ(close1_midx(&p), 1);
    EXPECT_EQ(p.hna, 1);
    EXPECT_EQ(p.nmsgs, 3);

    new_session("carol");
    make_store(4);
    p.hna = 4;  // a kept hna follows its message to its new number
    (*p.msgs)[0].deleted = 1;
    EXPECT_EQ(close1_midx(&p), 1);
    // One message before it is deleted, so number 4 becomes number 3. The message itself is kept,
    // so its read flag plays no part here.
    EXPECT_EQ(p.hna, 3);
}

TEST_F(FilesTest, BinCountedEmptyButStillIndexedIsKept) {
    make_store(2);
    (*p.bins)[0].nmsgs = 0;  // a stale count
    p.clean = 0;
    // A count of 0 is not enough to remove a bin file: both message records still point into bin
    // 0, and unlinking it would lose their text.
    compact_bins(&p);
    EXPECT_TRUE(exists(bin_fname(&p, 0)));
    EXPECT_EQ(text(1).substr(0, 11), "Subject: m1");
}

TEST_F(FilesTest, MovedMessageKeepsItsSparseBinUncompacted) {
    make_store(4, 300);
    (*p.msgs)[0].deleted = 1;
    (*p.msgs)[1].deleted = 1;
    (*p.msgs)[2].deleted = -1;  // moved to a folder: stays in its bin
    p.clean = 0;
    std::string before = slurp(bin_fname(&p, 0));
    close1_midx(&p);
    // Rewriting the bin would shift the bytes of the moved message, whose offset is then held by a
    // folder's index and would no longer fit. The byte comparison below shows that the file was
    // not touched.
    EXPECT_EQ(compact_bins(&p), 0);
    EXPECT_EQ(slurp(bin_fname(&p, 0)), before);
}

TEST_F(FilesTest, MissingBinIndexIsRebuiltFromTheMessageIndex) {
    make_store(2);
    std::string b0 = slurp(bin_fname(&p, 0));
    // Bin numbers 0 and 2 are used and 1 is skipped, so the rebuilt table needs three records,
    // with an empty one for the gap.
    spit(bin_fname(&p, 2), b0);
    (*p.msgs)[1].bin = 2;
    ASSERT_EQ(close2_midx(&p), 1);
    unlink((bindir() + "/bin.idx").c_str());
    reload();
    EXPECT_EQ(p.nbins, 3);
    // The rebuilt fsize comes from the length of the file on disk, while nmsgs is counted from the
    // message records.
    EXPECT_EQ((*p.bins)[0].fsize, static_cast<int>(b0.size()));
    EXPECT_EQ((*p.bins)[1].nmsgs, 0);
    EXPECT_EQ((*p.bins)[2].nmsgs, 1);
    // A bin that should hold a message but has no file cannot be rebuilt.
    unlink((bindir() + "/bin.idx").c_str());
    unlink(bin_fname(&p, 2).c_str());
    // Message 1 is still indexed in bin 2, whose file is now gone, so the burst has to fail rather
    // than open a store with a message it cannot read.
    new_session("bob");
    ASSERT_EQ(mdrop_check(&p), 0);
    EXPECT_EQ(mdrop_burst(&p, nullptr), 0);
}

TEST_F(FilesTest, BadBinIndexHeadersAreRepaired) {
    make_store(2);
    // Three kinds of bad header: a file shorter than the 12 header bytes, a full header with
    // version 2.0, and a good version with a count of -1. The lengths are given because the
    // strings contain zero bytes.
    for (const std::string& junk : {std::string("short"), std::string("2.0\0\0\0\0\0\1\0\0\0", 12),
                                    std::string("1.0\0\0\0\0\0\xff\xff\xff\xff", 12)}) {
        spit(bindir() + "/bin.idx", junk);
        reload();
        EXPECT_EQ(p.nbins, 1);
        EXPECT_EQ((*p.bins)[0].nmsgs, 2);
    }
}

TEST_F(FilesTest, EmptyMessageIndexRebuildsOneEmptyBin) {
    set_user_encoded(&p);
    // No burst runs in this test, so the directory, the index file and the open handle in p are
    // set up by hand. The index is a bare header with a count of 0.
    ASSERT_EQ(mkdir(bindir().c_str(), 0700), 0);
    keskel::msghdr h{};
    memcpy(h.ffvrsn, "1.0", 4);
    spit(bindir() + "/msg.idx", std::string(reinterpret_cast<char*>(&h), sizeof h));
    p.midxf.reset(fopen((bindir() + "/msg.idx").c_str(), "r+"));
    p.nmsgs = 0;
    binhdr bh;
    ASSERT_EQ(open_bin_idx(&p, &bh), 1);
    // A store without messages still gets one bin record and its file, so that the next burst has
    // a place to write.
    EXPECT_EQ(bh.nbins, 1);
    EXPECT_TRUE(exists(bin_fname(&p, 0)));
}

TEST_F(FilesTest, NextbinTakesTheFirstReusableBinOrAddsOne) {
    set_user_encoded(&p);
    ASSERT_EQ(mkdir(bindir().c_str(), 0700), 0);
    // Writes a bin index with the given records and points p at it, starting again from bin 0, as
    // if the store had just been opened.
    auto write_bidx = [&](std::vector<binrec> recs) {
        binhdr h{};
        memcpy(h.ffvrsn, "1.0", 4);
        h.nbins = static_cast<int>(recs.size());
        std::string img(reinterpret_cast<char*>(&h), sizeof h);
        img.append(reinterpret_cast<char*>(recs.data()), recs.size() * sizeof(binrec));
        spit(bindir() + "/bin.idx", img);
        p.bidxf.reset(fopen((bindir() + "/bin.idx").c_str(), "r+"));
        p.nbins = h.nbins;
        p.cbin = 0;
    };
    binrec br;
    // A bin can be reused below 2000000 bytes: bin 0 has reached that size and is passed over, bin
    // 1 is one byte short of it and is taken.
    write_bidx({{1, 2000000, 2000000}, {1, 1999999, 1999999}});
    ASSERT_EQ(nextbin(&p, &br), 1);
    EXPECT_EQ(p.cbin, 1);
    write_bidx({{1, 2000000, 2000000}});
    ASSERT_EQ(nextbin(&p, &br), 1);
    EXPECT_EQ(p.cbin, 1);
    EXPECT_EQ(p.nbins, 2);
    EXPECT_TRUE(exists(bin_fname(&p, 1)));
    // The added bin is written to disk at once: a 12-byte header and two records of 12 bytes make
    // 36.
    EXPECT_EQ(fsize(bindir() + "/bin.idx"), 12 + 24);
}

TEST_F(FilesTest, FolderIndexIsCreatedAndACountOfZeroReadsAsOne) {
    make_store(1);
    ASSERT_EQ(get_fidx(&p), 1);
    EXPECT_EQ(p.nfldrs, 1);
    EXPECT_STREQ((*p.fldrs)[0].name, "IN BOX");
    std::string f = slurp(bindir() + "/fldrs.idx");
    // A 12-byte header and one 68-byte folder record; the count sits in bytes 8 to 11 of the
    // header.
    ASSERT_EQ(f.size(), 12u + 68u);
    EXPECT_EQ(f.substr(0, 4), std::string("1.1\0", 4));
    f[8] = f[9] = f[10] = f[11] = 0;
    spit(bindir() + "/fldrs.idx", f);
    // The table in memory is dropped so that get_fidx has to read the changed file.
    p.fldrs.reset();
    ASSERT_EQ(get_fidx(&p), 1);
    EXPECT_EQ(p.nfldrs, 1);
}

TEST_F(FilesTest, DamagedMessageIndexTurnsTheStoreBackIntoMailWithTheSameIds) {
    make_store(3);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; i++) {
        // The unique id runs from the uidl offset to the end of its line. The ids are taken before
        // the damage, to compare them with those after the copy-back.
        std::string t = text(i).substr(static_cast<size_t>((*p.msgs)[i].uidl));
        ids.push_back(t.substr(0, t.find('\n')));
    }
    spit(bindir() + "/msg.idx", std::string("garbage", 7));
    spit(drop(), "From a@x  Mon Dec 21 02:54:43 2026\nSubject: m3\n\nnew\n");
    new_session("bob");
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 4);
    // The new mail was in ".old" first; the copied-back store follows it.
    EXPECT_EQ(subject(0), "m3");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(subject(i + 1), "m" + std::to_string(i));
        std::string t = text(i + 1).substr(static_cast<size_t>((*p.msgs)[i + 1].uidl));
        EXPECT_EQ(t.substr(0, t.find('\n')), ids[i]) << "unique ids survive the copy-back";
        // The first and the last occurrence are the same one, so a message that already had the
        // header did not get another on its second way into the store.
        EXPECT_EQ(text(i + 1).find("X-Keskel:"), text(i + 1).rfind("X-Keskel:")) << "no second X-Keskel";
    }
}

TEST_F(FilesTest, DamagedIndexWithAnEmptyDropComesBackInTheSameLogin) {
    make_store(2);
    // The version is good but the count is 2147483647 in a file of 16 bytes, so the header must be
    // checked against the file's length before a table of that size is used.
    spit(bindir() + "/msg.idx", std::string("1.0\0\0\0\0\0\xff\xff\xff\x7f\0\0\0\0", 16));
    new_session("bob");
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 2);
    EXPECT_EQ(subject(0), "m0");
    EXPECT_EQ(subject(1), "m1");
    EXPECT_LE(fsize(drop() + ".old"), 0) << "the old drop is emptied";
}

TEST_F(FilesTest, DropBinsWritesFromSeparatedMailPythonCanRead) {
    // The first body holds an escaped "From " line after a blank line, the one place where a lost
    // ">" would make a reader see a third message.
    std::string d = "From a@x  Mon Dec 21 02:54:43 2026\nSubject: one\n\n>From quoted body\nplain\n\n"
                    "From b@x  Mon Dec 21 02:54:44 2026\nSubject: two\n\nsecond\n";
    spit(drop(), d);
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 2);
    // The session's hold on the store is released first, since drop_bins then reads the bins back
    // and removes them together with both indexes.
    store_release(&p);
    ASSERT_EQ(drop_bins(&p), 1);
    std::string out = slurp(drop() + ".old");
    EXPECT_EQ(out.compare(0, 12, "From KESKEL "), 0);
    EXPECT_NE(out.find("\n>From quoted body\n"), std::string::npos) << out;
    EXPECT_FALSE(exists(bin_fname(&p, 0)));
    EXPECT_FALSE(exists(bindir() + "/msg.idx"));
    EXPECT_FALSE(exists(bindir() + "/bin.idx"));
    // Python's mbox reader splits at "From " lines, so a count of two shows independently that
    // separators and escaping are right. The ids must be present and differ.
    const char* script = R"PY(
import mailbox, sys
msgs = list(mailbox.mbox(sys.argv[1]))
assert len(msgs) == 2, len(msgs)
assert msgs[0]['Subject'] == 'one' and msgs[1]['Subject'] == 'two'
assert msgs[0]['X-UIDL'] and msgs[0]['X-UIDL'] != msgs[1]['X-UIDL']
print('ok')
)PY";
    std::string o;
    EXPECT_EQ(python(root, script, drop() + ".old", &o), 0) << o;
}

TEST_F(FilesTest, FullBinHandsOverToTheNextOne) {
    // Four messages of a little over 1000000 bytes take bin 0 past 4000000, so the fifth, msgs[4],
    // opens bin 1. After three the bin is still below the limit.
    make_store(6, 1000000);
    EXPECT_EQ(p.nbins, 2);
    EXPECT_EQ((*p.msgs)[3].bin, 0);
    EXPECT_EQ((*p.msgs)[4].bin, 1) << "a bin past 4000000 bytes takes no more";
    EXPECT_EQ((*p.msgs)[5].bin, 1);
    for (int i = 0; i < 6; i++) {
        EXPECT_TRUE(frame_ok(i)) << i;
        EXPECT_EQ(subject(i), "m" + std::to_string(i));
    }
    EXPECT_EQ((*p.bins)[0].nmsgs, 4);
    EXPECT_EQ((*p.bins)[1].nmsgs, 2);
}

TEST_F(FilesTest, CompactedOffsetsReachTheDiskEvenWithoutTheLaterSteps) {
    make_store(6, 200);
    for (int i : {0, 1, 2, 4}) (*p.msgs)[i].deleted = 1;
    p.clean = 0;
    close1_midx(&p);
    ASSERT_EQ(compact_bins(&p), 1);
    // The session ends here, before close_bidx and close2_midx.
    reload();
    ASSERT_EQ(p.nmsgs, 2);
    EXPECT_EQ(subject(0), "m3");
    EXPECT_EQ(subject(1), "m5");
    EXPECT_TRUE(frame_ok(0));
    EXPECT_TRUE(frame_ok(1));
}

// A commit killed while it compacts leaves the store of before or the store
// of after, never new bins read through old offsets or the other way round.
TEST_F(FilesTest, CompactionKilledAtAnyStepLeavesOneWholeStore) {
    struct KillCase {
        const char* step;
        bool committed;  // the deletions hold after the kill
    };
    // The two steps lie on either side of the commit point: killed at "compacting" the old store
    // must come back whole, killed at "compacted" the deletions must hold.
    const KillCase cases[] = {{"compacting", false}, {"compacted", true}};
    int u = 0;
    for (const auto& c : cases) {
        std::string user = "k" + std::to_string(u++);
        new_session(user.c_str());
        // bin 0 sparse after the deletions; bin 1 emptied by them
        make_store(6, 200);
        std::string b0 = slurp(bin_fname(&p, 0));
        spit(bin_fname(&p, 1), b0);
        (*p.msgs)[5].bin = 1;
        ASSERT_EQ(close2_midx(&p), 1);
        // Bin 0 counts five messages but its file still contains the sixth, now indexed in bin 1.
        // After the deletions two of those six frames are in use, which makes bin 0 sparse, and
        // bin 1 has none.
        p.bins = std::vector<binrec>{{5, static_cast<int>(b0.size()), 0}, {1, static_cast<int>(b0.size()), 0}};
        for (int i = 0; i < 5; i++) (*p.bins)[0].used += (*p.msgs)[i].size + 16;
        (*p.bins)[1].used = (*p.msgs)[5].size + 16;
        p.nbins = 2;
        ASSERT_EQ(close_bidx(&p), 1);
        for (int i : {0, 1, 2, 5}) (*p.msgs)[i].deleted = 1;
        p.clean = 0;
        // The result 9 is the number of SIGKILL, so the steps ended by the kill at the named point
        // and did not run to their end.
        ASSERT_EQ(storetest::killed_at(c.step,
                                       [this] {
                                           close1_midx(&p);
                                           compact_bins(&p);
                                           close_indexes(&p);
                                       }),
                  9)
            << c.step << " not reached";
        reload();
        std::vector<std::string> want = c.committed ? std::vector<std::string>{"m3", "m4"}
                                                    : std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"};
        ASSERT_EQ(p.nmsgs, static_cast<int>(want.size())) << c.step;
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_TRUE(frame_ok(static_cast<int>(i))) << c.step << " message " << i;
            EXPECT_EQ(subject(static_cast<int>(i)), want[i]) << c.step;
        }
        // The next login settles what the kill left, whichever way it goes, and the note must be
        // gone afterwards or a later login would act on it again.
        EXPECT_FALSE(exists(bindir() + "/compact.note")) << c.step;
        if (c.committed) {
            for (const char* left : {"bin00000.new", "msg.idx.next", "bin.idx.next"})
                EXPECT_FALSE(exists(bindir() + "/" + left)) << c.step << ": " << left << " left";
        }
        // The emptied bin's file goes only when the deletions hold; before that m5 is still read
        // from it.
        EXPECT_EQ(exists(bin_fname(&p, 1)), !c.committed) << c.step;
    }
}

TEST_F(FilesTest, RebuildCountsTheMessagesOfOtherFolders) {
    make_store(2);
    // Message 1 lives in folder 1, in a bin of its own.
    std::string b0 = slurp(bin_fname(&p, 0));
    spit(bin_fname(&p, 1), b0);
    // The record is copied whole and just the bin number changed, which works because bin 1 is a
    // byte copy of bin 0.
    msgrec moved = (*p.msgs)[1];
    moved.bin = 1;
    keskel::msghdr fh{};
    memcpy(fh.ffvrsn, "1.0", 4);
    fh.nmsgs = 1;
    std::string img(reinterpret_cast<char*>(&fh), sizeof fh);
    img.append(reinterpret_cast<char*>(&moved), sizeof moved);
    spit(bindir() + "/fldr001.idx", img);
    fldhdr fl{};
    memcpy(fl.ffvrsn, "1.1", 4);
    fl.nfldrs = 2;
    fldrec recs[2] = {};
    strcpy(recs[0].name, "IN BOX");
    strcpy(recs[1].name, "saved");
    std::string fimg(reinterpret_cast<char*>(&fl), sizeof fl);
    fimg.append(reinterpret_cast<char*>(recs), sizeof recs);
    spit(bindir() + "/fldrs.idx", fimg);
    // The message is taken out of the inbox index, so fldr001.idx is now the one place that refers
    // to bin 1. A rebuild that read msg.idx alone would count that bin as empty.
    p.nmsgs = 1;
    p.msgs->resize(1);
    ASSERT_EQ(close2_midx(&p), 1);
    unlink((bindir() + "/bin.idx").c_str());
    reload();
    ASSERT_EQ(p.nbins, 2);
    EXPECT_EQ((*p.bins)[1].nmsgs, 1) << "the folder's message keeps its bin alive";
    p.clean = 0;
    // With a wrong count of 0 this commit would be the step that removes the bin and loses the
    // folder's message.
    commit();
    EXPECT_TRUE(exists(bin_fname(&p, 1)));
}

TEST_F(FilesTest, CopyBackWithADropExtensionIsReadAgain) {
    vkc_put(C_DROP_EXT, ".mbx");
    p.drop_dir = root + "/mail/bob";
    spit(p.drop_dir + ".mbx", "From a@x  Mon Dec 21 02:54:43 2026\nSubject: m0\n\nx\n");
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 1);
    store_release(&p);
    ASSERT_EQ(drop_bins(&p), 1);
    // The extension belongs to the live drop, bob.mbx, and not to the file prepared from it,
    // bob.old. Copied back under another name, the mail would not be found at the next login.
    EXPECT_TRUE(exists(p.drop_dir + ".old")) << "the file the next preparation reads";
    EXPECT_FALSE(exists(p.drop_dir + ".mbx.old"));
    new_session("bob");
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 1);
    EXPECT_EQ(subject(0), "m0");
}

TEST_F(FilesTest, SaveQuotaCountsBinsHoldingMessages) {
    make_store(2);
    ASSERT_EQ(save_quota(&p), 1);
    // The figure is the size of the bin file, fsize, and not the bytes in use.
    EXPECT_EQ(slurp(drop() + "_inf"), "used " + std::to_string((*p.bins)[0].fsize) + "\n");
}

TEST_F(FilesTest, GetNmsgsReadsTheHeaderCount) {
    make_store(2);
    EXPECT_EQ(get_nmsgs(&p, "msg.idx"), 2);
    // A missing index gives -1, which keeps it apart from an index with no messages.
    EXPECT_EQ(get_nmsgs(&p, "fldr001.idx"), -1);
}

TEST_F(FilesTest, QuotaUsageIsWrittenToTheInfoFile) {
    vkc_put(M_USER_QUOTA, "true");
    make_store(2);
    (*p.msgs)[0].deleted = 1;
    p.clean = 0;
    commit();
    std::string inf = slurp(drop() + "_inf");
    // fsize is read after the commit, so the comparison holds whether or not the commit compacted
    // the bin.
    EXPECT_EQ(inf, "used " + std::to_string((*p.bins)[0].fsize) + "\n");
}

}  // namespace
