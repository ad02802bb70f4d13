// Log, dump and statistics files: their modes, narrowed when found wider,
// and no link or odd file ever written through.
#include "common/logfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class LogFile : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/logfile_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
    static mode_t mode_of(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    static std::string slurp(const std::string& p) {
        std::ifstream f(p);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

TEST_F(LogFile, ModesForNewAndWiderFiles) {
    struct Case {
        const char* what;
        logfile_readers who;
        mode_t before;  // 0: no file yet
        mode_t after;
    };
    const Case cases[] = {
        {"new log", logfile_readers::owner, 0, 0600},
        {"new day log", logfile_readers::group, 0, 0640},
        {"old log open to all", logfile_readers::owner, 0644, 0600},
        {"old day log open to all", logfile_readers::group, 0666, 0640},
        {"narrower stays", logfile_readers::group, 0600, 0600},
    };
    mode_t old = umask(0);
    for (const auto& c : cases) {
        std::string p = dir + "/f";
        unlink(p.c_str());
        if (c.before) {
            std::ofstream(p) << "old\n";
            ASSERT_EQ(chmod(p.c_str(), c.before), 0);
        }
        FILE* f = logfile_fopen(p, c.who);
        ASSERT_NE(f, nullptr) << c.what;
        fputs("line\n", f);
        fclose(f);
        EXPECT_EQ(mode_of(p), c.after) << c.what;
        EXPECT_EQ(slurp(p), c.before ? "old\nline\n" : "line\n") << c.what << ": appended";
    }
    umask(old);
    std::string p = dir + "/f";
    FILE* f = logfile_fopen(p, logfile_readers::owner, -1, true);
    ASSERT_NE(f, nullptr);
    fputs("fresh\n", f);
    fclose(f);
    EXPECT_EQ(slurp(p), "fresh\n") << "truncate empties the file";
    EXPECT_EQ(logfile_group(""), -1);
    EXPECT_EQ(logfile_group("no-such-group-here"), -1);
}

TEST_F(LogFile, LinksAndOddFilesAreRefused) {
    std::string victim = dir + "/victim";
    std::ofstream(victim) << "precious\n";
    std::string link = dir + "/tolmar.log";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_EQ(logfile_open(link, logfile_readers::owner), -1);
    EXPECT_EQ(slurp(victim), "precious\n");
    std::string fifo = dir + "/keskel.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(logfile_open(fifo, logfile_readers::owner), -1) << "never blocks on a pipe";
}

}  // namespace
