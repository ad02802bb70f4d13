// The worker queue under the pools: how much of what waits one worker takes
// at a time, and the work done in the caller once the workers have stopped.
#include "common/workqueue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The tests set n to tell jobs apart and compare id with what submit() returned; the batch
// callback of the second test fills in_caller and ran_on, so their defaults also describe a job
// that never ran.
struct Job {
    int n = 0;
    uint64_t id = 0;
    bool in_caller = false;
    std::thread::id ran_on;
};
using Hook = std::function<void()>;

Job job(int n) {
    Job j;
    j.n = n;
    return j;
}

// A gate the first job waits at, so that the others queue up behind it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
    void pass() {
        std::unique_lock<std::mutex> lk(mu);
        // Only the first call blocks. entered stays true, so later calls return at once, even
        // while the gate is still closed.
        if (entered) return;
        entered = true;
        cv.notify_all();
        // The predicate is checked under mu before sleeping, so a let_go() that comes first is not
        // lost.
        cv.wait(lk, [this] { return open; });
    }
    void wait_entered() {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [this] { return entered; });
    }
    void let_go() {
        std::lock_guard<std::mutex> lk(mu);
        open = true;
        cv.notify_all();
    }
};

TEST(WorkQueue, AWorkerTakesOneJobOrItsFairShareOfWhatWaits) {
    struct Case { WorkShare share; int behind; std::vector<size_t> batches; };
    // The leading 1 is job 0, held alone at the gate. With a single worker the fair share is all
    // that waits, so 3 behind give {1, 3}.
    const Case cases[] = {
        {WorkShare::one, 3, {1, 1, 1, 1}},
        {WorkShare::fair, 3, {1, 3}},
        {WorkShare::fair, 6, {1, 6}},
    };
    for (const auto& c : cases) {
        // The callback keeps references to these locals, so they are declared before q and outlive
        // it.
        Gate gate;
        std::mutex mu;
        std::vector<size_t> batches;
        std::vector<int> order;
        WorkQueue<Job, Hook> q(1, c.share, [&](std::vector<Job>& batch, const Hook&, bool) {
            gate.pass();
            std::lock_guard<std::mutex> lk(mu);
            batches.push_back(batch.size());
            for (const Job& j : batch) order.push_back(j.n);
        });
        q.submit(job(0));
        // Job 0 must be in the callback before more are submitted; otherwise a fair worker could
        // take it together with them and the batch sizes would vary.
        gate.wait_entered();
        std::vector<uint64_t> ids;
        for (int i = 1; i <= c.behind; ++i) ids.push_back(q.submit(job(i)));
        // Job 0 still counts while it is held in the callback: 3 behind make 4 pending.
        EXPECT_EQ(q.pending(), static_cast<size_t>(c.behind) + 1);
        gate.let_go();
        q.wait_idle();
        std::vector<Job> done = q.take();
        EXPECT_EQ(batches, c.batches) << "jobs behind the first: " << c.behind;
        ASSERT_EQ(done.size(), static_cast<size_t>(c.behind) + 1);
        for (size_t i = 0; i < done.size(); ++i) {
            EXPECT_EQ(done[i].n, static_cast<int>(i)) << "finished in the order taken";
            EXPECT_EQ(done[i].id, i + 1) << "ids count from 1";
        }
        EXPECT_EQ(q.pending(), 0u);
    }
}

TEST(WorkQueue, AfterStopTheCallerDoesTheWorkWithTheHook) {
    int hooked = 0;
    WorkQueue<Job, Hook> q(2, WorkShare::one, [](std::vector<Job>& batch, const Hook& hook, bool in_caller) {
        // No hook is set when the first job runs, and calling an empty std::function throws.
        if (hook) hook();
        for (Job& j : batch) {
            j.in_caller = in_caller;
            j.ran_on = std::this_thread::get_id();
        }
    });
    Job first;
    // The assertion matters because a default Job would also pass the two checks below.
    ASSERT_TRUE(q.take_one(q.submit(job(1)), first));
    EXPECT_FALSE(first.in_caller);
    EXPECT_NE(first.ran_on, std::this_thread::get_id());
    q.stop();
    // Set after stop(), so hooked counts job 2 alone and is changed on this thread, without a
    // lock.
    q.set_hook([&] { ++hooked; });
    uint64_t id = q.submit(job(2));
    EXPECT_EQ(id, 2u);
    std::vector<Job> done = q.take();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].in_caller);
    EXPECT_EQ(done[0].ran_on, std::this_thread::get_id());
    EXPECT_EQ(hooked, 1);
    Job gone;
    EXPECT_FALSE(q.take_one(id, gone)) << "a job taken is not there to take again";
}

}  // namespace
