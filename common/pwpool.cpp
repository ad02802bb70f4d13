// pwpool - password checks on worker threads (see pwpool.h)
//
// One queue under one mutex; each worker takes one job at a time, so that
// logins arriving together are checked side by side.  The pipe carries one
// byte per finished job; take() drains it before it looks at the list, so a
// byte written after that always leads to another look.
#include "common/pwpool.h"

#include "common/pwcheck.h"

void pw_wipe(std::string& s) {
    volatile char* b = s.data();
    for (size_t i = 0; i < s.size(); i++) b[i] = 0;
    s.clear();
}

namespace {

void check(PwJob& j, const PwPool::Hook& hook) {
    if (hook) hook(j);
    j.ok = pw_crypt_ok(j.pass.c_str(), j.stored.c_str());
    pw_wipe(j.pass);
}

}  // namespace

PwPool::PwPool(int threads) {
    if (threads < 1) threads = 1;
    workers_.start(threads, [this] { work(); });
}

PwPool::~PwPool() {
    // A child forked without exec has none of the workers (see poolthreads.h).
    if (workers_.forked()) return;
    stop();
    for (PwJob& j : done_) pw_wipe(j.pass);
}

uint64_t PwPool::submit(PwJob job) {
    std::unique_lock<std::mutex> lk(mu_);
    job.id = ++next_id_;
    job.ok = 0;
    uint64_t id = job.id;
    if (stopping_) {
        Hook h = hook_;
        ++busy_;
        lk.unlock();
        check(job, h);
        lk.lock();
        --busy_;
        done_.push_back(std::move(job));
        lk.unlock();
        workers_.notify();
        return id;
    }
    queue_.push_back(std::move(job));
    lk.unlock();
    wake_.notify_one();
    return id;
}

std::vector<PwJob> PwPool::take() {
    workers_.drain();
    std::vector<PwJob> out;
    std::lock_guard<std::mutex> lk(mu_);
    out.swap(done_);
    return out;
}

size_t PwPool::pending() const {
    std::lock_guard<std::mutex> lk(mu_);
    return queue_.size() + busy_ + done_.size();
}

void PwPool::stop() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopping_ && workers_.joined()) return;
        stopping_ = true;
    }
    wake_.notify_all();
    workers_.join();
}

void PwPool::set_hook(Hook hook) {
    std::lock_guard<std::mutex> lk(mu_);
    hook_ = std::move(hook);
}

void PwPool::work() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        wake_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left to do
        PwJob j = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        Hook h = hook_;
        lk.unlock();
        check(j, h);
        lk.lock();
        --busy_;
        done_.push_back(std::move(j));
        lk.unlock();
        workers_.notify();
        lk.lock();
    }
}
