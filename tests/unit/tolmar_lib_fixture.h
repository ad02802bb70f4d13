// Shared fixture of the SMTP server's support-module tests: a temporary
// directory that holds the configuration file, the work and log directories,
// and a logger writing there quietly, so tests can read what was logged.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/libhooks.h"
#include "common/syncpool.h"
#include "tolmar/core/crash.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/maillib.h"
#include "vk_conf/vk_conf.h"

namespace tolmar_test {

// Text queued on channels by the logger and its users, by channel.
inline std::vector<std::pair<int, std::string>>& chan_out() {
    static std::vector<std::pair<int, std::string>> out;
    return out;
}
inline int capture_chan(int c, const char* text) {
    chan_out().emplace_back(c, text);
    return 0;
}
inline std::string chan_text(int c) {
    std::string s;
    for (const auto& o : chan_out())
        if (o.first == c) s += o.second;
    return s;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool file_exists(const std::string& path) {
    std::ifstream in(path);
    return in.good();
}

// remove_queue_logs - the queue logs of work directory dir (a test that
// removes pairs by hand removes their records too)
inline void remove_queue_logs(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "qlog.", 5) == 0) unlink((dir + e->d_name).c_str());
        closedir(d);
    }
}

// trace_entries - the trace ring as trace.log in the work directory dir shows
// it after a crash, oldest first, each as "module line"; empty slots left out
inline std::vector<std::string> trace_entries(const std::string& dir) {
    tolmar::crash_prepare();
    tolmar::trace_dump();
    std::istringstream in(read_file(dir + "trace.log"));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        size_t sep = line.find(" : ");
        if (sep == std::string::npos) continue;
        std::string entry = line.substr(sep + 3);
        if (entry != "none 0") out.push_back(entry);
    }
    return out;
}

// trace_modules - the modules of entries in order, a run of one module once
inline std::vector<std::string> trace_modules(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        std::string m = e.substr(0, e.find(' '));
        if (out.empty() || out.back() != m) out.push_back(m);
    }
    return out;
}

// HeldSyncs - a sync-worker hook that holds every step until open(), then
// fails the fsync and log steps with fail (0: none fails; once: only the first)
struct HeldSyncs {
    std::mutex mu;
    std::condition_variable cv;
    bool is_open = false, failed = false;
    void open() {
        std::lock_guard<std::mutex> lk(mu);
        is_open = true;
        cv.notify_all();
    }
    SyncPool::Hook hook(int fail, bool once = false) {
        return [this, fail, once](SyncStep s, int, const std::string&) {
            std::unique_lock<std::mutex> lk(mu);
            cv.wait(lk, [this] { return is_open; });
            if ((s != SyncStep::fsync && s != SyncStep::log) || (once && failed)) return 0;
            failed = true;
            return fail;
        };
    }
};

class SupportTest : public ::testing::Test {
protected:
    std::string dir;  // ends with '/'

    void SetUp() override {
        char tmpl[] = "/tmp/tolmar_support_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = std::string(tmpl) + "/";
        vkc_clear();
        tolmar::fd_init();
        tolmar::fail_init();
        tolmar::noprintf = 1;
        tolmar::verbose = 0;
        tolmar::debose = 0;
        tolmar::flushlog = 0;
        chan_out().clear();
        tolmar::log_hooks h;
        h.chan_write = capture_chan;
        tolmar::log_set_hooks(h);
    }

    void TearDown() override {
        tolmar::log_close();
        tolmar::log_set_hooks(tolmar::log_hooks());
        lib_clock_fake(false);
        vkc_clear();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // python - run a Python snippet with arg as its command line; its output
    // (stdout and stderr)
    static std::string python(const std::string& code, const std::string& arg) {
        std::string script = "/tmp/tolmar_test_py_" + std::to_string(getpid()) + ".py";
        std::ofstream(script) << code;
        std::string cmd = "python3 " + script + " '" + arg + "' 2>&1";
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return "popen failed";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        unlink(script.c_str());
        return out;
    }

    // conf - read a configuration whose work_path is the temporary directory
    void conf(const std::string& extra = "") {
        std::string path = dir + "varnok.conf";
        std::ofstream(path) << "work_path " << dir << "\n" << extra;
        vkc_clear();
        ASSERT_EQ(vkc_read(path.c_str()), 0) << vkc_serrors();
    }

    // start_log - configuration, open logs, logger started
    void start_log(const std::string& extra = "") {
        conf(extra);
        ASSERT_EQ(tolmar::log_open(1), 1);
        tolmar::msg_init();
    }

    std::string main_log() {
        tolmar::log_flush();  // lines logged outside a pass are still gathered
        return read_file(dir + "tolmar.log");
    }
};

// UtcTest - SupportTest with the local zone set to UTC for the test, so that
// stamps and day names do not depend on the machine's zone
class UtcTest : public SupportTest {
protected:
    void SetUp() override {
        SupportTest::SetUp();
        const char* tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (tz) old_tz_ = tz;
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        SupportTest::TearDown();
    }

private:
    std::string old_tz_;
    bool had_tz_ = false;
};

}  // namespace tolmar_test
