// pwpool - password checks on worker threads (see pwpool.h)
//
// Each worker takes one job at a time from the queue (common/workqueue.h),
// so that logins arriving together are checked side by side.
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

PwPool::PwPool(int threads)
    : q_(threads, WorkShare::one, [](std::vector<PwJob>& batch, const Hook& hook, bool) {
          for (PwJob& j : batch) check(j, hook);
      }) {}

PwPool::~PwPool() {
    // A child forked without exec has none of the workers (see poolthreads.h).
    if (q_.forked()) return;
    stop();
    for (PwJob& j : q_.take()) pw_wipe(j.pass);
}

uint64_t PwPool::submit(PwJob job) {
    job.ok = 0;
    return q_.submit(std::move(job));
}
