// poolthreads - worker threads and the wake-up pipe of a pool (see poolthreads.h)
#include "common/poolthreads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

PoolThreads::PoolThreads() : threads_(new std::vector<std::thread>), owner_pid_(::getpid()) {
    if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
}

PoolThreads::~PoolThreads() {
    if (forked()) return;
    join();
    delete threads_;
    for (int& p : pipe_)
        if (p >= 0) ::close(p);
}

bool PoolThreads::forked() const { return ::getpid() != owner_pid_; }

void PoolThreads::start(int n, const std::function<void()>& body) {
    if (n < 1) n = 1;
    for (int i = 0; i < n; ++i) threads_->emplace_back(body);
}

void PoolThreads::join() {
    for (auto& t : *threads_)
        if (t.joinable()) t.join();
    threads_->clear();
}

void PoolThreads::notify() {
    if (pipe_[1] < 0) return;
    char b = 1;
    while (::write(pipe_[1], &b, 1) < 0 && errno == EINTR) {
    }
}

void PoolThreads::drain() {
    if (pipe_[0] < 0) return;
    char buf[256];
    // A pipe gives all it holds at once: a short read has emptied it (what is
    // written after wakes the next poll).
    for (;;) {
        ssize_t n = ::read(pipe_[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < static_cast<ssize_t>(sizeof buf)) break;
    }
}
