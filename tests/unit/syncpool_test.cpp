// The sync workers: every job comes back once with the result of its first
// failed step, renames wait for their job's syncs, jobs waiting together
// share a directory sync, and stopping finishes what was submitted.

#include "common/syncpool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct SyncPoolTest : ::testing::Test {
    std::string dir;
    std::vector<int> fds;
    void SetUp() override {
        char tmpl[] = "/tmp/syncpool_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        for (int fd : fds) close(fd);
        fs::remove_all(dir);
    }
    // a file written in dir, open for the job
    int file(const std::string& name) {
        int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, "text\n", 5), 5);
        fds.push_back(fd);
        return fd;
    }
    // take until n jobs have come back, waiting on the pool's descriptor
    static std::vector<SyncJob> collect(SyncPool& pool, size_t n) {
        std::vector<SyncJob> got;
        while (got.size() < n) {
            pollfd p{pool.fd(), POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, -1), 1);
            for (auto& j : pool.take()) got.push_back(std::move(j));
        }
        return got;
    }
};

// A gate that holds workers inside the hook until it is opened.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    void pass() {
        std::unique_lock<std::mutex> lk(mu);
        ++waiting;
        cv.notify_all();
        cv.wait(lk, [this] { return open; });
    }
    void wait_for(int n) {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return waiting >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> lk(mu);
        return waiting;
    }
    void release() {
        std::lock_guard<std::mutex> lk(mu);
        open = true;
        cv.notify_all();
    }
};

TEST_F(SyncPoolTest, ASyncedJobRenamesAfterItsSyncsAndReportsThroughTheDescriptor) {
    SyncPool pool(2);
    std::mutex mu;
    std::vector<SyncStep> steps;
    pool.set_hook([&](SyncStep s, int, const std::string&) {
        std::lock_guard<std::mutex> lk(mu);
        steps.push_back(s);
        return 0;
    });
    SyncJob j;
    j.fds = {file("a.itm"), file("a.idx.tmp")};
    j.renames = {{dir + "/a.idx.tmp", dir + "/a.idx"}};
    j.dirs = {dir};
    // deletes come after the renames; one that fails is reported, and the job
    // still succeeds
    file("old.idx");
    j.unlinks = {dir + "/old.idx", dir + "/never.idx"};
    j.owner = 42;
    uint64_t id = pool.submit(std::move(j));
    EXPECT_NE(id, 0u);
    auto got = collect(pool, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, id);
    EXPECT_EQ(got[0].owner, 42);
    EXPECT_EQ(got[0].err, 0);
    EXPECT_EQ(got[0].renamed, 1u);
    EXPECT_TRUE(fs::exists(dir + "/a.idx"));
    EXPECT_FALSE(fs::exists(dir + "/a.idx.tmp"));
    EXPECT_FALSE(fs::exists(dir + "/old.idx"));
    EXPECT_EQ(got[0].unlinked, (std::vector<int>{0, ENOENT}));
    EXPECT_EQ(steps, (std::vector<SyncStep>{SyncStep::fsync, SyncStep::fsync, SyncStep::rename, SyncStep::unlink,
                                            SyncStep::unlink, SyncStep::dir}));
    EXPECT_EQ(pool.pending(), 0u);
    EXPECT_TRUE(pool.take().empty());
}

TEST_F(SyncPoolTest, TheFirstFailedStepIsReportedAndStopsTheJob) {
    struct Case {
        const char* what;
        SyncStep fail_at;  // injected through the hook; none: a real fault below
        bool bad_fd, missing_from, missing_dir;
        SyncStep failed;
        int err;
        size_t renamed;
    };
    const Case cases[] = {
        {"bad descriptor", SyncStep::none, true, false, false, SyncStep::fsync, EBADF, 0},
        {"missing temporary", SyncStep::none, false, true, false, SyncStep::rename, ENOENT, 0},
        {"missing directory", SyncStep::none, false, false, true, SyncStep::dir, ENOENT, 1},
        {"sync fails", SyncStep::fsync, false, false, false, SyncStep::fsync, EIO, 0},
        {"directory sync fails", SyncStep::dir, false, false, false, SyncStep::dir, EIO, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SyncPool pool(1);
        pool.set_hook([&](SyncStep s, int, const std::string&) { return s == c.fail_at ? EIO : 0; });
        std::string tmp = dir + "/t" + std::to_string(n), to = dir + "/f" + std::to_string(n);
        SyncJob j;
        j.fds = {c.bad_fd ? -1 : file("t" + std::to_string(n))};
        j.renames = {{c.missing_from ? tmp + ".gone" : tmp, to}};
        j.dirs = {c.missing_dir ? dir + "/nodir" : dir};
        pool.submit(std::move(j));
        auto got = collect(pool, 1);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].failed, c.failed) << c.what;
        EXPECT_EQ(got[0].err, c.err) << c.what;
        EXPECT_EQ(got[0].renamed, c.renamed) << c.what;
        EXPECT_EQ(fs::exists(to), c.renamed == 1) << c.what;
        ++n;
    }
}

// Puts are written after the job's syncs, made from a spare where one is
// named and can be taken; an exclusive one never replaces a file already
// there.  The first put that cannot be made ends the job's puts without
// failing the job, and a job that failed writes none.
TEST_F(SyncPoolTest, PutsAreWrittenAfterTheSyncsFromASpareOrAfresh) {
    struct Case {
        const char* what;
        bool spare, spare_missing, exclusive;
        const char* before;  // what is at the target first: "" nothing, "dir", or a file's text
        bool fail_log;
        int put;             // the first put's result; -1: none tried
    };
    const Case cases[] = {
        {"from a spare", true, false, false, "", false, 0},
        {"spare gone: made afresh", true, true, false, "", false, 0},
        {"no spare: made afresh", false, false, false, "", false, 0},
        {"over an old file", true, false, false, "old text\n", false, 0},
        {"exclusive from a spare", true, false, true, "", false, 0},
        {"exclusive, spare gone", true, true, true, "", false, 0},
        {"exclusive over a file: left alone", true, false, true, "old text\n", false, EEXIST},
        {"exclusive afresh over a file: left alone", false, false, true, "old text\n", false, EEXIST},
        {"target cannot be written", true, false, false, "dir", false, EISDIR},
        {"job failed at its log: nothing written", true, false, false, "", true, -1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SyncPool pool(1);
        std::vector<SyncStep> steps;
        pool.set_hook([&](SyncStep s, int, const std::string&) {
            steps.push_back(s);
            return s == SyncStep::log && c.fail_log ? EIO : 0;
        });
        std::string k = std::to_string(n++), to = dir + "/idx" + k, spare = dir + "/spare" + k,
                    second = dir + "/second" + k;
        if (c.spare && !c.spare_missing) {
            int fd = open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        std::string before = c.before;
        if (before == "dir") {
            ASSERT_EQ(mkdir(to.c_str(), 0700), 0);
        } else if (!before.empty()) {
            std::ofstream(to) << before;
        }
        SyncJob j;
        j.logs = {file("log" + k)};
        SyncPut first{c.spare ? spare : "", to, "index text\n"};
        first.exclusive = c.exclusive;
        j.puts = {first, {"", second, "second\n"}};
        pool.submit(std::move(j));
        auto got = collect(pool, 1);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].err, c.fail_log ? EIO : 0) << c.what;
        auto read = [](const std::string& path) {
            std::ifstream in(path);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        if (c.put < 0) {
            EXPECT_TRUE(got[0].put.empty()) << c.what;
            EXPECT_FALSE(fs::exists(to)) << c.what;
            EXPECT_FALSE(fs::exists(second)) << c.what;
            continue;
        }
        const std::vector<int> want = c.put == 0 ? std::vector<int>{0, 0} : std::vector<int>{c.put};
        EXPECT_EQ(got[0].put, want) << c.what;
        EXPECT_EQ(fs::exists(second), c.put == 0) << c.what;
        if (c.put == 0) {
            EXPECT_EQ(read(to), "index text\n") << c.what;
            EXPECT_EQ(fs::status(to).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
                << c.what;
            EXPECT_FALSE(fs::exists(spare)) << c.what;  // renamed into place, or never there
        } else if (c.put == EEXIST) {
            EXPECT_EQ(read(to), before) << c.what;
            EXPECT_EQ(fs::exists(spare), c.spare) << c.what;  // still there for another use
        }
    }
}

TEST_F(SyncPoolTest, JobsWaitingTogetherShareOneDirectorySync) {
    SyncPool pool(1);
    Gate gate;
    std::mutex mu;
    std::vector<std::string> synced_dirs;
    pool.set_hook([&](SyncStep s, int, const std::string& path) {
        if (s == SyncStep::fsync && gate.count() == 0) gate.pass();
        if (s == SyncStep::dir) {
            std::lock_guard<std::mutex> lk(mu);
            synced_dirs.push_back(path);
        }
        return 0;
    });
    std::string other = dir + "/sub";
    fs::create_directory(other);
    auto job = [&](const std::string& name, std::vector<std::string> dirs) {
        SyncJob j;
        j.fds = {file(name)};
        j.dirs = std::move(dirs);
        return j;
    };
    pool.submit(job("first", {dir}));  // held in its sync while the others queue
    gate.wait_for(1);
    pool.submit(job("second", {dir}));
    pool.submit(job("third", {dir, other}));
    pool.submit(job("fourth", {other}));
    gate.release();
    auto got = collect(pool, 4);
    for (const auto& j : got) EXPECT_EQ(j.err, 0);
    std::sort(synced_dirs.begin(), synced_dirs.end());
    EXPECT_EQ(synced_dirs, (std::vector<std::string>{dir, dir, other}));
}

TEST_F(SyncPoolTest, ADirectoryThatFailsFailsOnlyTheJobsNamingIt) {
    SyncPool pool(1);
    Gate gate;
    std::string bad = dir + "/bad";
    fs::create_directory(bad);
    pool.set_hook([&](SyncStep s, int, const std::string& path) {
        if (s == SyncStep::fsync && gate.count() == 0) gate.pass();
        return s == SyncStep::dir && path == bad ? ENOSPC : 0;
    });
    SyncJob hold;
    hold.fds = {file("hold")};
    pool.submit(std::move(hold));
    gate.wait_for(1);
    SyncJob good, failing;
    good.fds = {file("good")};
    good.dirs = {dir};
    good.owner = 1;
    failing.fds = {file("failing")};
    failing.dirs = {dir, bad};
    failing.owner = 2;
    pool.submit(std::move(good));
    pool.submit(std::move(failing));
    gate.release();
    for (const auto& j : collect(pool, 3)) {
        if (j.owner == 1) {
            EXPECT_EQ(j.err, 0);
        } else if (j.owner == 2) {
            EXPECT_EQ(j.err, ENOSPC);
            EXPECT_EQ(j.failed, SyncStep::dir);
        }
    }
}

// Logs are shared like directories: jobs waiting together get one sync of
// each log they name, a failing log fails only its own jobs, and files named
// by path are synced too (a missing one is passed over).
TEST_F(SyncPoolTest, JobsWaitingTogetherShareOneSyncOfEachLog) {
    SyncPool pool(1);
    Gate gate;
    std::mutex mu;
    std::vector<int> synced_logs;
    std::vector<std::string> named;
    int a = file("log-a"), b = file("log-b");
    pool.set_hook([&](SyncStep s, int fd, const std::string& path) {
        if (s == SyncStep::fsync && gate.count() == 0) gate.pass();
        std::lock_guard<std::mutex> lk(mu);
        if (s == SyncStep::log) synced_logs.push_back(fd);
        if (s == SyncStep::fsync && fd < 0) named.push_back(path);
        return s == SyncStep::log && fd == b ? EIO : 0;
    });
    SyncJob hold;
    hold.fds = {file("hold")};
    hold.logs = {a};
    pool.submit(std::move(hold));
    gate.wait_for(1);
    std::string present = dir + "/present", missing = dir + "/missing";
    std::ofstream(present) << "x";
    auto job = [](long owner, std::vector<int> logs, std::vector<std::string> files = {}) {
        SyncJob j;
        j.owner = owner;
        j.logs = std::move(logs);
        j.files = std::move(files);
        return j;
    };
    pool.submit(job(1, {a}, {present, missing}));
    pool.submit(job(2, {a, b}));
    pool.submit(job(3, {a}));
    gate.release();
    for (const auto& j : collect(pool, 4)) {
        EXPECT_EQ(j.err, j.owner == 2 ? EIO : 0) << j.owner;
        if (j.owner == 2) {
            EXPECT_EQ(j.failed, SyncStep::log);
        }
    }
    std::sort(synced_logs.begin(), synced_logs.end());
    EXPECT_EQ(synced_logs, (std::vector<int>{a, a, b}));
    EXPECT_EQ(named, (std::vector<std::string>{present, missing}));
}

TEST_F(SyncPoolTest, ADirectorySyncCoversOnlyRenamesMadeBeforeItStarted) {
    // The first job's directory sync is held and then fails; a second job
    // that renames into the directory meanwhile is covered by a sync of its
    // own, which succeeds.
    SyncPool pool(2);
    Gate held, second_synced;
    std::mutex mu;
    int dir_calls = 0;
    pool.set_hook([&](SyncStep s, int, const std::string&) {
        if (s == SyncStep::fsync && held.count() == 1) second_synced.pass();
        if (s != SyncStep::dir) return 0;
        int n;
        {
            std::lock_guard<std::mutex> lk(mu);
            n = ++dir_calls;
        }
        if (n > 1) return 0;
        held.pass();
        return ENOSPC;
    });
    second_synced.release();  // only counts the pass
    auto job = [&](const std::string& name, long owner) {
        SyncJob j;
        j.fds = {file(name + ".tmp")};
        j.renames = {{dir + "/" + name + ".tmp", dir + "/" + name}};
        j.dirs = {dir};
        j.owner = owner;
        return j;
    };
    pool.submit(job("first", 1));
    held.wait_for(1);
    pool.submit(job("second", 2));
    second_synced.wait_for(1);
    held.release();
    for (const auto& j : collect(pool, 2)) {
        if (j.owner == 1) {
            EXPECT_EQ(j.err, ENOSPC);
        } else {
            EXPECT_EQ(j.err, 0);
        }
    }
    EXPECT_EQ(dir_calls, 2);
}

TEST_F(SyncPoolTest, OneJobCanBeWaitedForAndTakenAlone) {
    SyncPool pool(2);
    SyncJob a, b;
    a.fds = {file("a")};
    b.fds = {file("b")};
    uint64_t ida = pool.submit(std::move(a));
    uint64_t idb = pool.submit(std::move(b));
    SyncJob got;
    ASSERT_TRUE(pool.take_one(idb, got));
    EXPECT_EQ(got.id, idb);
    EXPECT_EQ(got.err, 0);
    EXPECT_FALSE(pool.take_one(idb, got));      // taken already
    EXPECT_FALSE(pool.take_one(idb + 7, got));  // never submitted
    auto rest = collect(pool, 1);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].id, ida);
}

// Jobs submitted while the pool is held wake no worker past the first few: at
// the release they go as one batch, which syncs their directory once; a job
// waited for while held is not left waiting for a wake that never comes.
TEST_F(SyncPoolTest, JobsSubmittedWhileHeldGoTogetherAtTheRelease) {
    SyncPool pool(1);
    std::mutex mu;
    int dir_syncs = 0;
    Gate gate;
    pool.set_hook([&](SyncStep s, int, const std::string&) {
        if (s == SyncStep::fsync && gate.count() == 0) gate.pass();
        std::lock_guard<std::mutex> lk(mu);
        if (s == SyncStep::dir) ++dir_syncs;
        return 0;
    });
    pool.hold();
    SyncJob first;
    first.fds = {file("first")};
    pool.submit(std::move(first));
    gate.wait_for(1);  // started at once, and held in its sync
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
        SyncJob j;
        j.fds = {file(name)};
        j.dirs = {dir + "/"};
        pool.submit(std::move(j));
    }
    gate.release();
    pool.release();
    auto got = collect(pool, 7);
    for (const auto& j : got) EXPECT_EQ(j.err, 0);
    EXPECT_EQ(dir_syncs, 1);

    pool.hold();
    for (const char* name : {"g", "h", "i", "j"}) {
        SyncJob j;
        j.fds = {file(name)};
        pool.submit(std::move(j));
    }
    SyncJob late;  // past the ones started at once
    late.fds = {file("late")};
    uint64_t id = pool.submit(std::move(late));
    SyncJob back;
    ASSERT_TRUE(pool.take_one(id, back));
    EXPECT_EQ(back.err, 0);
    pool.release();
}

TEST_F(SyncPoolTest, StoppingFinishesJobsInFlightAndLaterJobsRunAtOnce) {
    SyncPool pool(2);
    Gate gate;
    pool.set_hook([&](SyncStep s, int, const std::string&) {
        if (s == SyncStep::fsync) gate.pass();
        return 0;
    });
    for (int i = 0; i < 5; ++i) {
        SyncJob j;
        j.fds = {file("f" + std::to_string(i))};
        j.owner = i;
        pool.submit(std::move(j));
    }
    gate.wait_for(1);
    std::thread stopper([&] { pool.stop(); });
    gate.release();
    stopper.join();
    auto got = pool.take();
    EXPECT_EQ(got.size(), 5u);
    for (const auto& j : got) EXPECT_EQ(j.err, 0);

    SyncJob late;
    late.fds = {file("late")};
    late.renames = {{dir + "/late", dir + "/late.done"}};
    pool.submit(std::move(late));
    EXPECT_TRUE(fs::exists(dir + "/late.done"));
    got = pool.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].err, 0);
}

}  // namespace
