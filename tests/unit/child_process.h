// child_process - a forked helper process for tests that need a second process
//
// The child runs a function with a pipe each way and exits with its result;
// the parent talks to it one byte at a time.  Lock tests use it to contend
// with a real second process.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_child {

// A child process with a pipe each way: it reports through `from`, obeys `to`.
struct Child {
    pid_t pid = -1;
    int to = -1, from = -1;

    // say - send one byte
    void say(char c) const { ASSERT_EQ(write(to, &c, 1), 1); }
    // hear - the next byte, or 0 when none comes within ms
    char hear(int ms) const {
        pollfd p{from, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return 0;
        char c = 0;
        return read(from, &c, 1) == 1 ? c : 0;
    }
    int finish() {
        if (to >= 0) close(to);
        if (from >= 0) close(from);
        to = from = -1;
        int st = 0;
        if (pid > 0) waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ~Child() { finish(); }
};

// start_child - fork; the child runs fn(read end, write end) and exits with its result
template <class Fn>
void start_child(Child& ch, Fn fn) {
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    ch.pid = fork();
    ASSERT_GE(ch.pid, 0);
    if (ch.pid == 0) {
        close(a[1]);
        close(b[0]);
        _exit(fn(a[0], b[1]));
    }
    close(a[0]);
    close(b[1]);
    ch.to = a[1];
    ch.from = b[0];
}

}  // namespace test_child
