// poolthreads - what a worker pool shares with its loop: the threads, and
// the pipe that turns readable when finished work waits
//
// A pool owns one PoolThreads, starts its workers through it and joins them
// through it when it stops.  The pipe carries a byte per wake-up; drain()
// empties it before the pool looks at its finished list, so a byte written
// after that always leads to another look.  A child forked without exec has
// none of the workers: there the threads are left alone (joining would wait
// for ever, destroying joinable threads ends the process) and the pipe is
// not closed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <thread>
#include <vector>

class PoolThreads {
public:
    PoolThreads();
    ~PoolThreads();
    PoolThreads(const PoolThreads&) = delete;
    PoolThreads& operator=(const PoolThreads&) = delete;

    // start - n workers (at least one), each running body
    void start(int n, const std::function<void()>& body);
    // join - wait for every worker to end (a second call does nothing)
    void join();
    bool joined() const { return threads_->empty(); }
    // forked - true in a child forked from the process that made the pool
    bool forked() const;
    // fd - the loop's end of the pipe (-1 when no pipe could be made)
    int fd() const { return pipe_[0]; }
    // notify - wake the loop (a full pipe already says so)
    void notify();
    // drain - empty the pipe
    void drain();

private:
    std::vector<std::thread>* threads_;  // left alone in a forked child
    pid_t owner_pid_;
    int pipe_[2] = {-1, -1};
};
