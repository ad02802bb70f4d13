// Taking a drop through DropLock: the release undoes the locks newest
// first on every way out, a lock not had is never let go, the repair cuts an
// unfinished append back, and one append leaves a whole record or none.
#include "common/mbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/dotlock.h"
#include "common/flock.h"
#include "common/libhooks.h"

namespace {

std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// What the dot lock's release found of the whole-file lock: the hook hears
// "really freeing" while the release runs.
std::string g_drop;
int g_probe = -1;  // a second open file of the drop, to try the whole-file lock with
// Stays -1 when the hook never hears the release, which equals neither true nor false, so a silent
// release fails the test too.
int g_flock_free_at_undot = -1;

// Tries the lock through g_probe without waiting and lets it go at once, so that asking changes
// nothing. The lock counts per open file: g_probe is refused while fd holds it, though both belong
// to this process. Not for use while g_probe itself holds the lock, as the unlock would drop it.
bool flock_free() {
    if (myflock(g_probe, MYFLOCK_EX | MYFLOCK_NB) != 0) return false;
    myflock(g_probe, MYFLOCK_UN);
    return true;
}

// Recognises the moment by the wording of the dot lock's message, which is why SetUp turns the dot
// lock's log on.
void hook(const char* text) {
    if (std::string(text).find("really freeing lock") != std::string::npos) g_flock_free_at_undot = flock_free();
}

class Mbox : public ::testing::Test {
protected:
    std::string dir;
    int fd = -1;
    void SetUp() override {
        char tmpl[] = "/tmp/mbox_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        g_drop = dir + "/bob";
        // The drop must exist before the opens below, as neither passes O_CREAT. This first record
        // is 39 bytes long.
        std::ofstream(g_drop, std::ios::binary) << "From a  Mon Jan  1 00:00:00 2024\n\nbody\n";
        fd = open(g_drop.c_str(), O_RDWR | O_APPEND);
        g_probe = open(g_drop.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_GE(g_probe, 0);
        g_flock_free_at_undot = -1;
        lib_set_msg_hooks(hook, hook, hook);
        dotlock_set_log(1);
        dotlock_setid("t");
    }
    void TearDown() override {
        dotlock_exit();
        dotlock_setid("");
        lib_set_msg_hooks(nullptr, nullptr, nullptr);
        close(fd);
        close(g_probe);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string link() const { return g_drop + ".lock"; }
    long size() const {
        struct stat st;
        return fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }
    bool note_idle() const {
        // The different start values keep a failed parse from looking idle. A note of "append 39
        // 39" is idle, "append 39 139" tells of an append under way.
        long long from = -1, to = -2;
        return sscanf(slurp(dropmark_name(g_drop)).c_str(), "append %lld %lld", &from, &to) == 2 && from == to;
    }
};

TEST_F(Mbox, ReleaseUndoesTheLocksNewestFirst) {
    struct Case {
        bool dot_first;
        bool flock_free_at_undot;  // the whole-file lock was already let go
    } cases[] = {{true, true}, {false, false}};
    for (const auto& c : cases) {
        g_flock_free_at_undot = -1;
        {
            // The inner block ends before the checks, so what they see is the work of the
            // destructor. With the dot lock taken first, the whole-file lock goes first and is
            // free when the dot lock's message comes; taken the other way round, it is still held.
            DropLock lk(g_drop, DotFree::at_once);
            if (c.dot_first) {
                ASSERT_TRUE(lk.dot(1, DotWait::as_given));
            }
            ASSERT_TRUE(lk.flock(fd));
            if (!c.dot_first) {
                ASSERT_TRUE(lk.dot(1, DotWait::as_given));
            }
            EXPECT_TRUE(exists(link()));
            EXPECT_FALSE(flock_free());
        }
        EXPECT_EQ(g_flock_free_at_undot, c.flock_free_at_undot) << "dot first " << c.dot_first;
        EXPECT_FALSE(exists(link())) << "dot first " << c.dot_first;
        EXPECT_TRUE(flock_free()) << "dot first " << c.dot_first;
    }
}

TEST_F(Mbox, MovedLockIsReleasedOnceByItsLastOwner) {
    DropLock outer(g_drop, DotFree::at_once);
    {
        DropLock lk(g_drop, DotFree::at_once);
        ASSERT_TRUE(lk.flock(fd));
        ASSERT_TRUE(lk.dot(1, DotWait::as_given));
        // From here on outer owns both locks. The end of the block destroys lk, which must let go
        // of nothing, or the whole-file lock would be free in the checks below.
        outer = std::move(lk);
    }
    EXPECT_TRUE(outer.flocked() && outer.dotted());
    EXPECT_FALSE(flock_free());
    EXPECT_TRUE(exists(link()));
    EXPECT_EQ(outer.release(), 0);
    EXPECT_TRUE(flock_free());
    EXPECT_FALSE(exists(link()));
    // Released once: nothing is let go a second time.
    EXPECT_FALSE(outer.flocked() || outer.dotted());
    EXPECT_EQ(outer.release(), 0);
}

TEST_F(Mbox, LockNotHadIsNeverLetGo) {
    ASSERT_EQ(myflock(g_probe, MYFLOCK_EX | MYFLOCK_NB), 0);  // another holder
    {
        DropLock lk(g_drop);
        EXPECT_FALSE(lk.flock(fd));
        EXPECT_EQ(errno, EWOULDBLOCK);
        EXPECT_FALSE(lk.flocked());
    }
    // The other holder still has it.
    int third = open(g_drop.c_str(), O_RDWR);
    // flock_free would ask through g_probe, the holder itself, so a third open file has to try.
    EXPECT_NE(myflock(third, MYFLOCK_EX | MYFLOCK_NB), 0);
    close(third);
    myflock(g_probe, MYFLOCK_UN);
}

TEST_F(Mbox, DotLocksOffTakeAndLeaveNoFiles) {
    dotlock_setid("");
    {
        DropLock lk(g_drop);
        EXPECT_TRUE(lk.dot(1, DotWait::at_least_20));
        EXPECT_FALSE(exists(link()));
    }
    EXPECT_FALSE(exists(link()));
}

TEST_F(Mbox, RepairCutsAnUnfinishedAppendBack) {
    long whole = size();
    // The note promises an append from 39 to 139, but only 12 bytes follow, leaving 51. The length
    // falls short of the promised end, so repair cuts back to 39 and reports that through length.
    ASSERT_EQ(dropmark_begin(g_drop, fd, whole, whole + 100), 0);
    ASSERT_EQ(write(fd, "\nFrom b  Mon", 12), 12);  // a kill stopped it here
    DropLock lk(g_drop);
    ASSERT_TRUE(lk.flock(fd));
    long length = 0;
    EXPECT_EQ(lk.repair(fd, length), 1);
    EXPECT_EQ(length, whole);
    EXPECT_EQ(size(), whole);
    EXPECT_EQ(lk.repair(fd, length), 0);  // nothing left to cut
}

TEST_F(Mbox, AppendLeavesAWholeRecordOrNone) {
    const std::string rec = "\nFrom b  Mon Jan  1 00:00:00 2024\n\nsecond\n";
    struct Case {
        const char* name;
        bool put_ok;
        bool whole;
    } cases[] = {{"written", true, true}, {"failed half-way", false, false}};
    for (const auto& c : cases) {
        long from = size();
        DropLock lk(g_drop);
        ASSERT_TRUE(lk.flock(fd));
        long length = from;
        ASSERT_EQ(lk.repair(fd, length), 0);
        // The callback does the writing, and its result decides: in the failing case 21 of the 42
        // bytes reach the file before it returns false, and mbox_append must bring the size back
        // from 102 to 81.
        bool ok = mbox_append(lk.note(), fd, from, from + static_cast<long>(rec.size()), [&]() {
            size_t n = c.put_ok ? rec.size() : rec.size() / 2;
            return write(fd, rec.data(), n) == static_cast<ssize_t>(n) && c.put_ok;
        });
        EXPECT_EQ(ok, c.whole) << c.name;
        EXPECT_EQ(size(), c.whole ? from + static_cast<long>(rec.size()) : from) << c.name;
        EXPECT_TRUE(note_idle()) << c.name;
        // The next holder finds nothing to cut.
        length = size();
        EXPECT_EQ(lk.repair(fd, length), 0) << c.name;
    }
}

// A line is quoted when it has "From " at its start, or behind a row of > signs. The blank counts,
// so a bare "From" is left alone, and so do case and the first column.
TEST(MboxQuote, LinesThatCouldPassForASeparator) {
    struct Case {
        const char* line;
        bool quote;
    } cases[] = {
        {"From someone", true}, {">From x", true}, {">>>From y", true}, {"From", false},
        {"from lower", false},  {" From x", false}, {">", false},        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mbox_needs_quote(c.line), c.quote) << '"' << c.line << '"';
}

// mbox_getline: each case's lines with what the reader met at each, to the end.
TEST(MboxLines, LinesAndWhatTheReaderMet) {
    struct Step {
        const char* line;  // nullptr: the call gives -1 (end) or 0 (read failure)
        MboxEvent event;
        bool cont;
    };
    struct Case {
        const char* name;
        std::string data;
        long fsize;  // -1: the data's length
        // Room for a line with its terminator: 8 allows seven characters with the line end.
        // "abcdef" and its end just fit, while "abcdefgh" comes as "abcdef" and "gh", each with a
        // line end.
        int nmax;
        std::vector<Step> steps;
    } cases[] = {
        {"whole lines", "ab\n\nc\n", -1, 8,
         {{"ab\n", MboxEvent::none, false}, {"\n", MboxEvent::none, false}, {"c\n", MboxEvent::none, false},
          {nullptr, MboxEvent::end, false}}},
        {"last line without its end", "ab\ncd", -1, 8,
         {{"ab\n", MboxEvent::none, false}, {"cd\n", MboxEvent::end_added, false}, {nullptr, MboxEvent::end, false}}},
        {"line end right at the limit stays", "abcdef\nx\n", -1, 8,
         {{"abcdef\n", MboxEvent::none, false}, {"x\n", MboxEvent::none, false}, {nullptr, MboxEvent::end, false}}},
        {"long line cut and continued", "abcdefgh\nx\n", -1, 8,
         {{"abcdef\n", MboxEvent::wrapped, false}, {"gh\n", MboxEvent::none, true}, {"x\n", MboxEvent::none, false},
          {nullptr, MboxEvent::end, false}}},
        {"file shorter than told", "ab\n", 10, 8,
         {{"ab\n", MboxEvent::none, false}, {nullptr, MboxEvent::read_fail, false}}},
        {"only the told length is read", "ab\nFrom x\n", 3, 8,
         {{"ab\n", MboxEvent::none, false}, {nullptr, MboxEvent::end, false}}},
        {"empty file", "", -1, 8, {{nullptr, MboxEvent::end, false}}},
    };
    for (const auto& c : cases) {
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        fwrite(c.data.data(), 1, c.data.size(), f);
        rewind(f);
        long fsize = c.fsize < 0 ? static_cast<long>(c.data.size()) : c.fsize;
        // One reader state serves all calls of a case, since cont on one line depends on the cut
        // made at the line before.
        MboxLines r;
        long upto = 0, consumed = 0;
        std::string l;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step& st = c.steps[i];
            int n = mbox_getline(fsize, &upto, l, c.nmax, f, r);
            if (st.line) {
                EXPECT_EQ(l, st.line) << c.name << " step " << i;
                EXPECT_EQ(n, static_cast<int>(l.size())) << c.name << " step " << i;
                EXPECT_EQ(r.cont, st.cont) << c.name << " step " << i;
                // A wrapped or end_added line carries one line end that is not in the file. The
                // cut line's case counts 6 + 3 + 2 = 11, the length of its data.
                consumed += static_cast<long>(l.size()) - (st.event == MboxEvent::none ? 0 : 1);
            } else {
                EXPECT_EQ(n, st.event == MboxEvent::end ? -1 : 0) << c.name << " step " << i;
            }
            EXPECT_EQ(r.event, st.event) << c.name << " step " << i;
        }
        // Counted bytes are those of the file, not the line ends added.
        EXPECT_EQ(upto, consumed) << c.name;
        if (c.steps.back().event == MboxEvent::read_fail) {
            // want holds the bytes still owed: told 10 and given 3, it is 7.
            EXPECT_EQ(r.want, static_cast<size_t>(fsize - upto)) << c.name;
        }
        fclose(f);
    }
}

}  // namespace
