// workqueue - the job queue behind a pool of worker threads that serve a loop
//
// The loop submits jobs and goes on serving; workers take them, one at a
// time or each a fair share of what waits (so that jobs queued together can
// share work such as one directory sync), and run the owner's work on them
// outside the queue's lock.  Finished jobs wait in a list; the loop polls
// fd(), which turns readable when they do, and collects them with take().
// Workers own no protocol state: a job goes out and comes back whole, with
// the id the queue gave it.  The password pool and the sync pool are each
// such a queue with their own job type and work.
//
// Shutdown: stop() (and the destructor) let the workers finish every job
// already submitted, then join them; a job submitted after stop() is run at
// once in the caller.  Ids are never 0 and never reused within a queue.  A
// child forked without exec has none of the workers (see poolthreads.h):
// there the destructor leaves everything alone.
//
// Job needs a field "uint64_t id"; Hook is the owner's test hook, handed to
// the work as it was when the job was taken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "common/poolthreads.h"

// How much of what waits a worker takes when it wakes.
enum class WorkShare {
    one,   // a single job: jobs that arrive together run side by side
    fair,  // its share of all that waits: (queued + threads - 1) / threads
};

template <class Job, class Hook>
class WorkQueue {
public:
    // Run - the owner's work on a batch, outside the lock; in_caller: run by
    // submit() after stop(), with no worker left
    using Run = std::function<void(std::vector<Job>& batch, const Hook& hook, bool in_caller)>;

    WorkQueue(int threads, WorkShare share, Run run) : run_(std::move(run)), share_(share) {
        if (threads < 1) threads = 1;
        nthreads_ = static_cast<size_t>(threads);
        workers_.start(threads, [this] { work(); });
    }
    ~WorkQueue() {
        if (workers_.forked()) return;
        stop();
    }
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // submit - queue the job; its id
    uint64_t submit(Job job) {
        std::unique_lock<std::mutex> lk(mu_);
        job.id = ++next_id_;
        uint64_t id = job.id;
        if (stopping_) {
            // No worker is left: the caller does the work and finds it in take().
            std::vector<Job> one;
            one.push_back(std::move(job));
            ++busy_;
            Hook h = hook_;
            lk.unlock();
            run_(one, h, true);
            finish(lk, one);
            return id;
        }
        queue_.push_back(std::move(job));
        // Held, the first few jobs of a pass still start at once, so that the
        // work of a quiet pass overlaps the rest of it; that of a busy pass
        // beyond them waits for the release and goes together.
        if (held_ && ++held_jobs_ > kStartAtOnce) {
            ++unwoken_;
            return id;
        }
        lk.unlock();
        wake_.notify_one();
        return id;
    }

    // hold - past the first kStartAtOnce, a job submitted from now on wakes
    // no worker until release()
    static constexpr size_t kStartAtOnce = 4;
    void hold() {
        std::lock_guard<std::mutex> lk(mu_);
        held_ = true;
        held_jobs_ = 0;
    }
    // release - wake the workers for what was queued while held
    void release() {
        std::unique_lock<std::mutex> lk(mu_);
        held_ = false;
        size_t n = unwoken_;
        unwoken_ = 0;
        lk.unlock();
        if (n == 1)
            wake_.notify_one();
        else if (n > 1)
            wake_.notify_all();
    }

    // fd - readable while finished jobs wait for take() (-1 when no pipe
    // could be made: then take() must be called every pass)
    int fd() const { return workers_.fd(); }
    // take - the finished jobs, in the order they finished; empties fd()
    std::vector<Job> take() {
        // The pipe is drained before the list is read, so a byte written
        // after that always leads to another look.
        workers_.drain();
        std::vector<Job> out;
        std::lock_guard<std::mutex> lk(mu_);
        out.swap(done_);
        return out;
    }
    // take_one - job id once it has finished (waiting for it), taken out of
    // what take() gives; false when no such job was submitted or it was taken
    bool take_one(uint64_t id, Job& job) {
        std::unique_lock<std::mutex> lk(mu_);
        wake_unwoken();
        auto queued = [&] {
            for (const auto& j : queue_)
                if (j.id == id) return true;
            return false;
        };
        for (;;) {
            for (auto it = done_.begin(); it != done_.end(); ++it)
                if (it->id == id) {
                    job = std::move(*it);
                    done_.erase(it);
                    return true;
                }
            if (id == 0 || id > next_id_ || (busy_ == 0 && !queued())) return false;
            idle_.wait(lk);
        }
    }
    // pending - submitted and not yet taken
    size_t pending() const {
        std::lock_guard<std::mutex> lk(mu_);
        return queue_.size() + busy_ + done_.size();
    }
    // wait_idle - block until no job is queued or being worked on
    void wait_idle() {
        std::unique_lock<std::mutex> lk(mu_);
        wake_unwoken();
        idle_.wait(lk, [this] { return queue_.empty() && busy_ == 0; });
    }
    // stop - finish every submitted job and join the workers
    void stop() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (stopping_ && workers_.joined()) return;
            stopping_ = true;
        }
        wake_.notify_all();
        workers_.join();
    }
    void set_hook(Hook hook) {
        std::lock_guard<std::mutex> lk(mu_);
        hook_ = std::move(hook);
    }
    // forked - true in a child forked from the process that made the queue
    bool forked() const { return workers_.forked(); }

private:
    void work() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            wake_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and nothing left to do
            size_t share = share_ == WorkShare::one ? 1 : (queue_.size() + nthreads_ - 1) / nthreads_;
            std::vector<Job> batch;
            batch.reserve(share);
            while (!queue_.empty() && batch.size() < share) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            busy_ += batch.size();
            Hook h = hook_;
            lk.unlock();
            run_(batch, h, false);
            finish(lk, batch);
            lk.lock();
        }
    }
    // finish - (lock not held) a batch done: into the list, the loop woken
    void finish(std::unique_lock<std::mutex>& lk, std::vector<Job>& batch) {
        lk.lock();
        busy_ -= batch.size();
        for (auto& j : batch) done_.push_back(std::move(j));
        lk.unlock();
        workers_.notify();
        idle_.notify_all();
    }
    // wake_unwoken - under mu_: the workers woken for the jobs queued while held
    void wake_unwoken() {
        // Waiting for a job that no worker was woken for would never end.
        if (unwoken_ == 0) return;
        unwoken_ = 0;
        wake_.notify_all();
    }

    Run run_;
    WorkShare share_;
    size_t nthreads_ = 1;
    mutable std::mutex mu_;
    std::condition_variable wake_;  // a job was queued, or stop
    std::condition_variable idle_;  // a batch finished
    std::deque<Job> queue_;
    std::vector<Job> done_;
    size_t busy_ = 0;               // jobs taken by workers and not finished
    bool stopping_ = false;
    bool held_ = false;             // submits wake no worker
    size_t unwoken_ = 0;            // jobs queued while held, no worker woken
    size_t held_jobs_ = 0;          // jobs submitted since hold()
    uint64_t next_id_ = 0;
    Hook hook_;
    PoolThreads workers_;  // last: started when everything above is made
};
