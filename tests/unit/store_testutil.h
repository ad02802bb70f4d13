// store_testutil - shared fixture of the store library's unit tests
//
// A private temporary tree (mail/, bins/, work/, bulletins/), the settings a
// test store needs, a session record for one user, Python helpers (the tests
// compare with Python's own mailbox parsing), and readers of stored messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "keskel/store_burst.h"
#include "keskel/store_chan.h"
#include "keskel/store_files.h"
#include "vk_conf/vk_conf.h"

namespace storetest {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::string& path, const std::string& data, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << data;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline long fsize(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// run - run a shell command, answer its exit status and collect its output
inline int run(const std::string& cmd, std::string* out = nullptr) {
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return -1;
    std::string o;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) o.append(buf, n);
    int st = pclose(f);
    if (out) *out = o;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// python - run a Python script (written to a file in dir) with arguments
inline int python(const std::string& dir, const std::string& script, const std::string& args,
                  std::string* out = nullptr) {
    std::string path = dir + "/script.py";
    spit(path, script);
    return run("python3 " + path + " " + args + " 2>&1", out);
}

// killed_at - work run in a child process that ends with status 9 as soon
// as the store reports step to its commit hook: the child's exit status (9:
// it got there, 2: work ended without passing step), -1 when it did not exit
inline const char*& kill_step() {
    static const char* step = "";
    return step;
}
inline void exit_at_step(const char* step) {
    if (!strcmp(step, kill_step())) _exit(9);
}
inline int killed_at(const char* step, const std::function<void()>& work) {
    kill_step() = step;
    pid_t k = fork();
    if (k < 0) return -1;
    if (k == 0) {
        store_set_commit_hook(exit_at_step);
        work();
        _exit(2);
    }
    int st = 0;
    if (waitpid(k, &st, 0) != k || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

class StoreTest : public ::testing::Test {
protected:
    std::string root;
    pop3chan p;

    void SetUp() override {
        char tmpl[] = "/tmp/store_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char* d : {"/mail", "/bins", "/work", "/bulletins", "/mirrek"})
            ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
        vkc_clear();
        vkc_put(M_DROPDIR, (root + "/mail/").c_str());
        vkc_put(C_BIN_PATH, (root + "/bins").c_str());
        vkc_put(M_WORK, (root + "/work").c_str());
        vkc_put(M_MRPATH, (root + "/mirrek").c_str());
        vkc_put(C_BULL_PATH, (root + "/bulletins").c_str());
        vkc_put(C_KESKEL_HOST, "pop.example");
        new_session("bob");
    }

    void TearDown() override {
        store_release(&p);
        vkc_clear();
        store_set_frame_limit(0);
        run("rm -rf '" + root + "'");
    }

    void new_session(const char* user) {
        store_release(&p);
        cmd_init_pchan(&p);
        p.user = user;
        p.drop_dir = root + "/mail/" + user;
        p.bindir_dir = root + "/bins";
        p.uid = static_cast<int>(getuid());
        p.gid = static_cast<int>(getgid());
    }

    std::string drop() const { return p.drop_dir; }
    std::string bindir() const { return bin_dirname(&p); }

    // burst - prepare and burst the session's drop; the burst result
    int burst(std::string* reason = nullptr) {
        int c = mdrop_check(&p);
        EXPECT_EQ(c, 0);
        if (c != 0) return -100 + c;
        return mdrop_burst(&p, reason);
    }

    // burst_killed_at - the session's drop prepared and burst in a child
    // process killed at step (killed_at); 1 when its preparation failed
    int burst_killed_at(const char* step) {
        return killed_at(step, [this] {
            if (mdrop_check(&p) != 0) _exit(1);
            mdrop_burst(&p, nullptr);
        });
    }

    // text - message i (0-based) of the loaded table, read from its bin
    std::string text(int i) {
        const msgrec& m = p.msgs->at(static_cast<size_t>(i));
        std::string b = slurp(bin_fname(&p, m.bin));
        if (static_cast<size_t>(m.offset) + static_cast<size_t>(m.size) > b.size()) return "<out of bin>";
        return b.substr(static_cast<size_t>(m.offset), static_cast<size_t>(m.size));
    }

    // frame_ok - the frame line before message i and the end marker after it
    bool frame_ok(int i) {
        const msgrec& m = p.msgs->at(static_cast<size_t>(i));
        std::string b = slurp(bin_fname(&p, m.bin));
        if (m.offset < 12) return false;
        if (b.substr(static_cast<size_t>(m.offset - 12), 12) != frame_line(m.size)) return false;
        size_t end = static_cast<size_t>(m.offset + m.size);
        // A blank line that preceded the next "From " may sit before the marker.
        for (size_t skip : {0, 1, 2})
            if (b.compare(end + skip, 4, ">>\r\n") == 0) return true;
        return false;
    }

    // commit - the four commit steps of QUIT
    void commit() {
        close1_midx(&p);
        compact_bins(&p);
        ASSERT_EQ(close_bidx(&p), 1);
        ASSERT_EQ(close2_midx(&p), 1);
    }

    // reload - a new session of the same user loading the stored indexes
    void reload() {
        std::string u = p.user;
        new_session(u.c_str());
        ASSERT_EQ(mdrop_check(&p), 0);
        ASSERT_EQ(mdrop_burst(&p, nullptr), 1);
    }
};

}  // namespace storetest
