// Durable replacement of a file: the old file survives every failed step,
// the new one gets exactly the mode and owner asked for, and a symbolic link
// at the temporary name is never followed.

#include "common/fileio.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Exercises replace_file and its helpers on real files in a scratch directory made afresh for each
// test. The usual course is to plant an old file, run a replacement, then compare the returned
// step, the file's bytes and the full list of names in the directory, so a leftover temporary
// shows up as an extra name. Failures are provoked through process-wide state (resource limits, a
// signal disposition, the umask), which has to be put back before the checks that follow.
std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is a temporary, so the text is flushed and the file closed by the end of the
// statement; callers can read or replace it at once.
void put_file(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Sorted because directory iteration has no defined order. Dot files are listed too, so a hidden
// leftover would also be seen.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
}

class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/fileio_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/data";
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
    }
    std::string dir, file;
};

TEST_F(FileIo, ReplacesTheWholeFile) {
    // The old text is the longer one so that overwriting in place without truncation would leave a
    // visible tail.
    put_file(file, "an old text that is longer than the new one\n");
    ASSERT_EQ(replace_file(file, "new\n"), ReplaceStep::done);
    EXPECT_EQ(read_file(file), "new\n");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"data"});
    ASSERT_EQ(replace_file(dir + "/fresh", ""), ReplaceStep::done);  // no old file, empty text
    EXPECT_EQ(read_file(dir + "/fresh"), "");
}

// Each case breaks one step; the old file must stay whole and no temporary
// may be left behind.
struct FailCase {
    const char* name;
    ReplaceStep step;
    // Null selects the replace_file overload that takes the text itself.
    bool (*writer)(int fd);
    void (*breakit)(const std::string& dir, const std::string& file);
    void (*mend)(const std::string& dir);
};

// Leaves four bytes written before reporting failure, so the case covers a partly filled new file
// and not just an empty one.
bool half_then_fail(int fd) {
    write_all(fd, "half", 4);
    errno = EIO;
    return false;
}
// 64 KiB against the 4096-byte limit set by small_fsize: the file can grow to 4096 bytes at most,
// then write_all has to report the failure.
bool too_big(int fd) {
    std::string big(64 * 1024, 'x');
    return write_all(fd, big);
}
void no_break(const std::string&, const std::string&) {}
void no_mend(const std::string&) {}
void small_fsize(const std::string&, const std::string&) {
    // Exceeding the limit raises SIGXFSZ, which by default kills the process; ignored, the write
    // fails with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    rlimit r{4096, RLIM_INFINITY};
    getrlimit(RLIMIT_FSIZE, &r);
    // Only the soft limit is lowered; an unprivileged process could not raise the hard one again.
    r.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &r);
}
void big_fsize(const std::string&) {
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_FSIZE, &r);
    signal(SIGXFSZ, SIG_DFL);
}
rlim_t g_nofile = 0;
void no_descriptors(const std::string&, const std::string&) {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    g_nofile = r.rlim_cur;
    // New descriptors must be numbered below the limit, so with 0, 1 and 2 open the next open
    // fails with EMFILE. Descriptors already open keep working.
    r.rlim_cur = 3;
    setrlimit(RLIMIT_NOFILE, &r);
}
void descriptors_back(const std::string&) {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = g_nofile;
    setrlimit(RLIMIT_NOFILE, &r);
}

const FailCase kFailCases[] = {
    {"writer gives up half way", ReplaceStep::write, half_then_fail, no_break, no_mend},
    {"file size limit reached", ReplaceStep::write, too_big, small_fsize, big_fsize},
    {"no descriptor left", ReplaceStep::create, nullptr, no_descriptors, descriptors_back},
};

TEST_F(FileIo, OldFileStaysWholeWhenAStepFails) {
    const std::string old = "the old text\n";
    for (const auto& c : kFailCases) {
        put_file(file, old);
        c.breakit(dir, file);
        ReplaceStep got = c.writer ? replace_file(file, c.writer) : replace_file(file, "new\n");
        // Must come before the checks: read_file and names_in need descriptors themselves.
        c.mend(dir);
        EXPECT_EQ(got, c.step) << c.name;
        EXPECT_EQ(read_file(file), old) << c.name;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"data"}) << c.name;
    }
}

// A regular file cannot be renamed onto a directory, so the earlier steps succeed and only the
// last fails, when a complete temporary already exists and has to be removed.
TEST_F(FileIo, RenameOntoADirectoryFailsAndCleansUp) {
    std::string target = dir + "/sub";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    put_file(target + "/keep", "x");
    EXPECT_EQ(replace_file(target, "new\n"), ReplaceStep::rename);
    EXPECT_EQ(read_file(target + "/keep"), "x");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"sub"});
}

// The mode is exactly the one asked for whatever the umask; the owner is set
// when asked (another user only when running as root).
struct ModeCase {
    mode_t mode;
    mode_t umask;
    bool own_ids;   // uid and gid of the test process
    int uid, gid;   // other ids (root only), -1 none
};
// With mode 0644 and umask 077, a plain create would give 0600, so the mode must be set explicitly
// to pass.
const ModeCase kModeCases[] = {
    {0600, 022, false, -1, -1},
    {0644, 077, false, -1, -1},
    {0640, 022, true, -1, -1},
    {0700, 0, false, -1, -1},
    {0640, 022, false, 4321, 8765},
};

TEST_F(FileIo, ModeAndOwnerAreSetOnTheNewFile) {
    for (const auto& c : kModeCases) {
        if (c.uid != -1 && geteuid() != 0) {
            std::cout << "skipped (needs root): owner " << c.uid << ":" << c.gid << "\n";
            continue;
        }
        put_file(file, "old\n");
        // Gives the old file a mode that no case asks for, so a mode carried over from it would be
        // noticed.
        chmod(file.c_str(), 0666);
        ReplaceMode how;
        how.mode = c.mode;
        how.uid = c.own_ids ? static_cast<int>(getuid()) : c.uid;
        how.gid = c.own_ids ? static_cast<int>(getgid()) : c.gid;
        mode_t saved = umask(c.umask);
        ReplaceStep got = replace_file(file, "new\n", how);
        // Restored before the assertion, which may leave the test early.
        umask(saved);
        ASSERT_EQ(got, ReplaceStep::done) << std::oct << c.mode;
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // The mask drops the file type bits but keeps set-id and sticky bits, so a stray one fails
        // the comparison.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.mode << " umask " << c.umask;
        if (how.uid != -1) {
            EXPECT_EQ(static_cast<int>(st.st_uid), how.uid);
            EXPECT_EQ(static_cast<int>(st.st_gid), how.gid);
        } else {
            EXPECT_EQ(st.st_uid, geteuid());
        }
    }
}

// Symbolic links planted at the names the writer will try first, unique or
// fixed scratch: the file they point at is never written or truncated.
TEST_F(FileIo, SymbolicLinkAtTheTemporaryNameIsNeverFollowed) {
    std::string victim = dir + "/victim";
    put_file(victim, "precious\n");
    std::string stem = file + ".tmp" + std::to_string(getpid()) + "_";
    ASSERT_EQ(symlink(victim.c_str(), (stem + "0").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (stem + "1").c_str()), 0);
    ASSERT_EQ(replace_file(file, "unique\n"), ReplaceStep::done);
    EXPECT_EQ(read_file(file), "unique\n");
    EXPECT_EQ(read_file(victim), "precious\n");

    std::string scratch = dir + "/scratch";
    ASSERT_EQ(symlink(victim.c_str(), scratch.c_str()), 0);
    ReplaceMode how;
    how.scratch = scratch.c_str();
    ASSERT_EQ(replace_file(file, "scratch\n", how), ReplaceStep::done);
    EXPECT_EQ(read_file(file), "scratch\n");
    EXPECT_EQ(read_file(victim), "precious\n");
    struct stat st {};
    // lstat looks at the name itself, where stat would follow a link that was still there.
    EXPECT_NE(lstat(scratch.c_str(), &st), 0) << "the scratch name is used and renamed away";
}

TEST_F(FileIo, WriteAllAndDirectorySync) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    UniqueFd r(p[0]), w(p[1]);
    // Small enough for the pipe's buffer: nobody reads until the write is over, so a text beyond
    // its capacity would block this single thread forever.
    std::string text(3000, 'a');
    ASSERT_TRUE(write_all(w.get(), text));
    ASSERT_EQ(w.close(), 0);
    EXPECT_FALSE(w);
    std::string got(4000, 0);
    EXPECT_EQ(read(r.get(), got.data(), got.size()), 3000);
    EXPECT_FALSE(write_all(-1, "x", 1));
    EXPECT_EQ(errno, EBADF);

    EXPECT_EQ(fsync_dir(dir), 0);
    EXPECT_EQ(fsync_parent(file), 0);
    // The only slash is the leading one, so the parent is the root directory, not an empty path.
    EXPECT_EQ(fsync_parent("/etc"), 0);
    EXPECT_EQ(fsync_dir(dir + "/missing"), -1);
}

}  // namespace
