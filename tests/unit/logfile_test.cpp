// Log, dump and statistics files: their modes, narrowed when found wider,
// and no link or odd file ever written through.
#include "common/logfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each test works in a directory of its own, so files, links and modes left by one test cannot
// reach the next. The helpers report a missing file as mode 0 or empty text, which the
// expectations then show as a mismatch.
class LogFile : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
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
    // Modes asked for at creation are cut by the umask: under 077 the new 0640 day log would come
    // out 0600. With 0 the modes seen are those logfile_fopen itself sets.
    mode_t old = umask(0);
    for (const auto& c : cases) {
        std::string p = dir + "/f";
        unlink(p.c_str());
        if (c.before) {
            // The unnamed stream is closed at the end of this statement, so the text is on disk
            // before the mode is set and the file opened again.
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
    // The last case left two lines in this file, so finding only the fresh one proves that the
    // final argument emptied it.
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
    // Nobody reads this pipe, so a plain open for writing would wait for a reader and hang the
    // test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(logfile_open(fifo, logfile_readers::owner), -1) << "never blocks on a pipe";
}

// Generations as text: "g=c" for a file g holding c, "g/" for an empty
// directory, "g/+" for one with something in it, blank apart, from 0 up.
struct Generations {
    std::string dir;
    std::string name(int g) const { return dir + "/gen" + std::to_string(g); }
    void make(const std::string& spec) const {
        std::stringstream in(spec);
        for (std::string item; in >> item;) {
            // stoi stops at the first character that is no digit: "2/+" gives generation 2 and
            // leaves "/+" as rest, "0=a" gives 0 and "=a", whose first character is dropped on
            // writing.
            int g = std::stoi(item);
            std::string rest = item.substr(item.find_first_not_of("0123456789"));
            if (rest[0] == '/') {
                ASSERT_EQ(mkdir(name(g).c_str(), 0700), 0);
                if (rest == "/+") std::ofstream(name(g) + "/x") << "x";
            } else {
                std::ofstream(name(g)) << rest.substr(1);
            }
        }
    }
    std::string seen(int upto) const {
        std::string out;
        for (int g = 0; g <= upto; ++g) {
            struct stat st;
            if (lstat(name(g).c_str(), &st) != 0) continue;
            if (!out.empty()) out += ' ';
            if (S_ISDIR(st.st_mode)) {
                // rmdir succeeds only on an empty directory, which tells "/" from "/+". It also
                // takes the empty one away, so a second call would no longer list it.
                out += std::to_string(g) + (rmdir(name(g).c_str()) == 0 ? "/" : "/+");
            } else {
                std::ifstream f(name(g));
                std::stringstream b;
                b << f.rdbuf();
                out += std::to_string(g) + "=" + b.str();
            }
        }
        return out;
    }
};

TEST_F(LogFile, RotationMovesEachGenerationUpAndLetsTheOldestGo) {
    struct Case {
        const char* before;
        // The highest generation number kept. With 4, e in generation 4 gives way to d; with 1,
        // generation 5 lies beyond the range and stays. A gap moves up as a gap and is no failure.
        int keep;
        logfile_clear clear;
        const char* after;
        // In the last case generation 1 cannot replace the full directory 2 and is reported, but 0
        // still moves onto 1, so b is lost.
        std::vector<int> failed;  // the generations whose rename was reported
    };
    const Case cases[] = {
        {"0=a 1=b 2=c 3=d 4=e", 4, logfile_clear::oldest, "1=a 2=b 3=c 4=d", {}},
        {"0=a 1=b 2=c 3=d 4=e", 4, logfile_clear::each, "1=a 2=b 3=c 4=d", {}},
        {"0=a 2=c 4=e", 4, logfile_clear::oldest, "1=a 3=c", {}},
        {"0=a 2=c 4=e", 4, logfile_clear::each, "1=a 3=c", {}},
        {"1=b 2=c", 2, logfile_clear::oldest, "2=b", {}},
        {"0=a 1=b 5=f", 1, logfile_clear::each, "1=a 5=f", {}},
        {"", 3, logfile_clear::oldest, "", {}},
        // A generation's place taken by a directory: an empty one goes with
        // remove(3) before each rename, else the rename fails and is told.
        {"0=a 1/", 1, logfile_clear::oldest, "0=a 1/", {0}},
        {"0=a 1/", 1, logfile_clear::each, "1=a", {}},
        {"0=a 1=b 2/+", 2, logfile_clear::each, "1=a 2/+", {1}},
    };
    int n = 0;
    for (const auto& c : cases) {
        Generations g{dir + "/" + std::to_string(n++)};
        ASSERT_EQ(mkdir(g.dir.c_str(), 0700), 0);
        g.make(c.before);
        std::vector<int> failed;
        int r = logfile_rotate([&](int k) { return g.name(k); }, c.keep, c.clear,
                               [&](int k, const std::string& from, const std::string& to, int err) {
                                   failed.push_back(k);
                                   EXPECT_EQ(from, g.name(k));
                                   EXPECT_EQ(to, g.name(k + 1));
                                   EXPECT_NE(err, 0);
                               });
        // Looking up to 6, beyond the largest keep, also catches a file pushed one place too far.
        EXPECT_EQ(g.seen(6), c.after) << c.before << " keeping " << c.keep;
        EXPECT_EQ(failed, c.failed) << c.before << " keeping " << c.keep;
        EXPECT_EQ(r, static_cast<int>(c.failed.size())) << c.before;
    }
}

}  // namespace
