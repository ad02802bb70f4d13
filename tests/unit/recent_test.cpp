// The recent-login list: the window, the write rules of the POP side, the
// hourly rewrite and its marker, and the SMTP side's incremental reader.

#include "common/recent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/libhooks.h"

namespace {

std::vector<std::string> g_log;
void capture(const char* text) { g_log.emplace_back(text); }

int count_logged(const std::string& part) {
    int n = 0;
    for (const auto& l : g_log)
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

constexpr time_t T0 = 1700000000;

class Recent : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/recent_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/access.now";
        marker = file + "_changed";
        umask(022);
        lib_clock_fake(true, T0);
        lib_set_msg_hooks(capture, capture, capture);
        g_log.clear();
    }
    void TearDown() override {
        recent_init("", 600, nullptr);
        lib_clock_fake(false);
        std::filesystem::remove_all(dir);
    }
    void at(time_t t) { lib_clock_fake(true, t); }
    std::string contents() {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    int lines() {
        std::string s = contents();
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    }
    void append(const std::string& text) { std::ofstream(file, std::ios::app | std::ios::binary) << text; }
    std::string line(time_t t, const char* ip, const char* user) {
        return std::to_string(t) + " " + ip + " " + user + "\n";
    }
    std::string dir, file, marker;
};

TEST_F(Recent, LoginCountsForTheWindowOnly) {
    recent_init(file.c_str(), 600, capture);
    EXPECT_EQ(count_logged("recent: init called (" + file + ")"), 1);
    ASSERT_EQ(recent_add_one(T0, "10.0.0.1", "bob", 1), 1);
    EXPECT_EQ(contents(), line(T0, "10.0.0.1", "bob"));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    struct Step { time_t t; const char* ip; int ok; };
    const Step steps[] = {
        {T0, "10.0.0.1", 1}, {T0 + 600, "10.0.0.1", 1}, {T0 + 600, "10.0.0.2", 0},
        {T0 + 601, "10.0.0.1", 0},  // still in memory: "too old"
        {T0 + 700, "10.0.0.1", 0},  // trimmed by now
    };
    for (const auto& s : steps) {
        at(s.t);
        EXPECT_EQ(recent_ok(s.ip), s.ok) << s.ip << " at +" << s.t - T0;
    }
    EXPECT_EQ(count_logged("recent: Entry found but too old 601>600 seconds"), 1);
    EXPECT_EQ(recent_count(), 0);
}

TEST_F(Recent, WritesAgainOnlyAfterHalfTheWindow) {
    recent_init(file.c_str(), 600, capture);
    struct Step { time_t dt; int lines; };
    const Step steps[] = {{0, 1}, {100, 1}, {300, 1}, {301, 2}, {500, 2}, {602, 3}};
    for (const auto& s : steps) {
        at(T0 + s.dt);
        EXPECT_EQ(recent_add_one(T0 + s.dt, "10.0.0.1", "bob", 1), 1);
        EXPECT_EQ(lines(), s.lines) << "login at +" << s.dt;
    }
    at(T0 + 500 + 600);  // a login that was not written still extends the window
    EXPECT_EQ(recent_ok("10.0.0.1"), 1);
    EXPECT_EQ(recent_count(), 1);

    EXPECT_EQ(recent_add_one(T0, "", "bob", 1), 0);
    EXPECT_EQ(recent_add_one(T0, "10.0.0.3", "", 1), 0);
    EXPECT_EQ(recent_add_one(T0, nullptr, "bob", 1), 0);
}

TEST_F(Recent, HourlyRewriteMarksTheFileForReaders) {
    recent_init(file.c_str(), 600, capture);
    recent_add_one(T0, "10.0.0.1", "bob", 1);
    recent_add_one(T0, "10.0.0.2", "ann", 1);
    at(T0 + 500);
    recent_add_one(T0 + 500, "10.0.0.3", "cy", 1);
    EXPECT_EQ(recent_idle(1), 1);  // the first call rewrites
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(lines(), 3);
    std::filesystem::remove(marker);

    at(T0 + 1800);
    recent_add_one(T0 + 1800, "10.0.0.4", "dee", 1);
    recent_idle(1);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "at most once an hour";
    EXPECT_EQ(lines(), 4);

    at(T0 + 500 + 3600);
    recent_add_one(T0 + 500 + 3600, "10.0.0.5", "eve", 1);
    recent_idle(1);
    ASSERT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(contents(), line(T0 + 4100, "10.0.0.5", "eve"));  // the file shrank to the window
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // a reader started earlier rereads from the start and removes the marker
    g_log.clear();
    recent_readmore();
    EXPECT_EQ(count_logged("recent: File (" + marker + ") found so rereading access file"), 1);
    EXPECT_EQ(count_logged("recent: Read in 1 recent records"), 1);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(recent_idle(0), 1);
    EXPECT_EQ(recent_ok("10.0.0.5"), 1);
}

TEST_F(Recent, ReaderTakesOnlyCompleteRecords) {
    append(line(T0, "10.0.0.1", "bob") + std::to_string(T0) + " 10.0.0.9\n" + "garbage\n" +
           std::to_string(T0) + " 10.0.0.2 al\r\n");
    recent_init(file.c_str(), 600, capture);
    EXPECT_EQ(count_logged("recent: Read in 2 recent records"), 1);
    EXPECT_EQ(recent_ok("10.0.0.1"), 1);
    EXPECT_EQ(recent_ok("10.0.0.2"), 1);
    EXPECT_EQ(recent_ok("10.0.0.9"), 0);  // time and address only

    // a line half appended is read once it is complete
    append(std::to_string(T0) + " 10.0.0.");
    EXPECT_EQ(recent_ok("10.0.0.3"), 0);
    append("3 cy\n");
    EXPECT_EQ(recent_ok("10.0.0.3"), 1);
    EXPECT_EQ(recent_count(), 3);

    // a file replaced without a marker is read from its start
    std::string other = dir + "/new";
    std::ofstream(other) << line(T0, "10.0.0.7", "gus");
    std::filesystem::rename(other, file);
    EXPECT_EQ(recent_ok("10.0.0.7"), 1);
}

// Fields are parted by blanks (carriage returns and line feeds tolerated),
// not by tabs: a tab stays inside its field.
TEST_F(Recent, OnlyBlanksPartTheFields) {
    struct Case { std::string text; const char* ip; int ok; };
    const Case cases[] = {
        {std::to_string(T0) + " 10.0.0.1 bob\n", "10.0.0.1", 1},
        {std::to_string(T0) + "  10.0.0.2   bob \r\n", "10.0.0.2", 1},
        {std::to_string(T0) + "\t10.0.0.3 bob\n", "10.0.0.3", 0},  // two fields only
        {std::to_string(T0) + " 10.0.0.4\tbob\n", "10.0.0.4\tbob", 0},  // no user
        {std::to_string(T0) + " 10.0.0.5 bob\tx\n", "10.0.0.5", 1},
    };
    for (const auto& c : cases) append(c.text);
    recent_init(file.c_str(), 600, capture);
    for (const auto& c : cases) EXPECT_EQ(recent_ok(c.ip), c.ok) << c.text;
    EXPECT_EQ(recent_count(), 3);  // the user "bob\tx" counts as one field
    EXPECT_EQ(recent_ok("10.0.0.4"), 0);
}

// The rewrite goes bucket by bucket; a bucket sums the characters as signed
// bytes times 8 times their position, modulo 1000, made non-negative.
TEST_F(Recent, RewriteOrdersByBucketOfSignedBytes) {
    recent_init(file.c_str(), 600, capture);
    // buckets: "aq" 904, "aK" 600, "q\xf0" -128 -> 872 (unsigned bytes would give 920)
    const char* ips[] = {"aq", "q\xf0", "aK"};
    for (const char* ip : ips) ASSERT_EQ(recent_add_one(T0, ip, "u", 0), 1);
    ASSERT_EQ(recent_write(), 1);
    EXPECT_EQ(contents(), line(T0, "aK", "u") + line(T0, "q\xf0", "u") + line(T0, "aq", "u"));
}

TEST_F(Recent, ReaderSeesWhatPythonAppends) {
    if (system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
    recent_init(file.c_str(), 120, capture);
    EXPECT_EQ(count_logged("recent: Could not read file (" + file + ")"), 1);
    std::string cmd = "python3 -c \"import sys\nwith open(sys.argv[1], 'a') as f:\n"
                      "  for i in range(50): f.write('%d 192.0.2.%d user%d\\n' % (" +
                      std::to_string(T0 - 60) + ", i, i))\" " + file;
    ASSERT_EQ(system(cmd.c_str()), 0);
    chmod(file.c_str(), 0640);
    at(T0);
    EXPECT_EQ(recent_ok("192.0.2.49"), 1);
    EXPECT_EQ(recent_count(), 50);
    at(T0 + 61);
    EXPECT_EQ(recent_ok("192.0.2.0"), 0);

    // python rewrites the file and leaves the marker, as the POP side does
    cmd = "python3 -c \"import sys\nopen(sys.argv[1] + '.t', 'w').write('" + std::to_string(T0 + 61) +
          " 198.51.100.1 zed\\n')\nimport os\nos.rename(sys.argv[1] + '.t', sys.argv[1])\n"
          "open(sys.argv[1] + '_changed', 'w').close()\" " + file;
    ASSERT_EQ(system(cmd.c_str()), 0);
    chmod(file.c_str(), 0640);
    EXPECT_EQ(recent_ok("198.51.100.1"), 1);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(Recent, FileOthersMayWriteGivesNoRelay) {
    append(line(T0, "10.0.0.1", "bob"));
    for (mode_t mode : {0620, 0602, 0666}) {
        chmod(file.c_str(), mode);
        g_log.clear();
        recent_init(file.c_str(), 600, capture);
        EXPECT_EQ(recent_ok("10.0.0.1"), 0) << std::oct << mode;
        EXPECT_EQ(count_logged("may be written by group or others"), 1) << "said once";
    }
    chmod(file.c_str(), 0644);
    EXPECT_EQ(recent_ok("10.0.0.1"), 1);
}

TEST_F(Recent, WriterFollowsNoLinks) {
    std::string target = dir + "/target";
    std::ofstream(target) << "keep\n";
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    recent_init(file.c_str(), 600, capture);
    EXPECT_EQ(recent_add_one(T0, "10.0.0.1", "bob", 1), 0);
    // the next login tries to write again
    EXPECT_EQ(recent_add_one(T0 + 1, "10.0.0.1", "bob", 1), 0);
    std::ifstream in(target);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "keep\n");

    // the rewrite replaces the link itself
    EXPECT_EQ(recent_write(), 1);
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(contents(), line(T0 + 1, "10.0.0.1", "bob"));

    recent_init((dir + "/no/such/access.now").c_str(), 600, nullptr);
    EXPECT_EQ(recent_add_one(T0, "10.0.0.1", "bob", 1), 0);
    EXPECT_EQ(recent_write(), 0);
}

}  // namespace
