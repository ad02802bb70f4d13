// qsync - sync jobs and their completions in the loop (see qsync.h)
#include "tolmar/core/qsync.h"
#include "tolmar/core/tcp.h"

#include <memory>
#include <unordered_map>
#include <utility>

namespace tolmar {

namespace {

struct waiting {
    int chan = -1;
    bool asker = true;  // false once chan closed
    qsync_done done;
};

int g_threads = 0;
SyncPool::Hook g_hook;
std::unique_ptr<SyncPool> g_pool;
std::unordered_map<uint64_t, waiting> g_waiting;

void complete(std::vector<SyncJob>& jobs) {
    for (SyncJob& j : jobs) {
        auto it = g_waiting.find(j.id);
        if (it == g_waiting.end()) continue;
        waiting w = std::move(it->second);
        g_waiting.erase(it);
        w.done(j, w.asker);
    }
}

}  // namespace

void qsync_enable(int threads) { g_threads = threads; }

uint64_t qsync_submit(SyncJob job, int chan, qsync_done done) {
    if (g_threads <= 0) {
        sync_now(job);
        done(job, true);
        return 0;
    }
    if (!g_pool) {
        g_pool = std::make_unique<SyncPool>(g_threads);
        if (g_hook) g_pool->set_hook(g_hook);
    }
    uint64_t id = g_pool->submit(std::move(job));
    g_waiting[id] = waiting{chan, true, std::move(done)};
    return id;
}

void qsync_setfd(std::vector<pollfd>& extra) {
    if (g_pool && !g_waiting.empty() && g_pool->fd() >= 0) extra.push_back({g_pool->fd(), POLLIN, 0});
}

void qsync_collect() {
    if (!g_pool || g_waiting.empty()) return;
    std::vector<SyncJob> jobs = g_pool->take();
    complete(jobs);
}

void qsync_hold() {
    if (g_pool) g_pool->hold();
}

void qsync_release() {
    if (g_pool) g_pool->release();
}

void qsync_settle(uint64_t id) {
    if (!g_pool || g_waiting.find(id) == g_waiting.end()) return;
    std::vector<SyncJob> one(1);
    if (!g_pool->take_one(id, one.front())) return;
    complete(one);
}

void qsync_chan_closed(int chan) {
    for (auto& [id, w] : g_waiting)
        if (w.chan == chan) w.asker = false;
}

bool qsync_waiting(uint64_t id) { return g_waiting.count(id) != 0; }

size_t qsync_pending() { return g_waiting.size(); }

void qsync_shutdown() {
    if (!g_pool) return;
    g_pool->stop();
    // A completion may submit again: with the workers gone that runs at once.
    while (!g_waiting.empty()) {
        std::vector<SyncJob> jobs = g_pool->take();
        if (jobs.empty()) break;
        complete(jobs);
    }
    g_pool.reset();
}

void qsync_set_hook(SyncPool::Hook hook) {
    g_hook = hook;
    if (g_pool) g_pool->set_hook(std::move(hook));
}

namespace {

// The loop polls the workers' pipe, lets each pass's jobs go in one wake and
// answers the finished ones before it serves the channels.
[[maybe_unused]] const bool g_on_loop = [] {
    tcp_pass_hooks& h = tcp_pass();
    h.watch_syncs = qsync_setfd;
    h.syncs_release = qsync_release;
    h.syncs_hold = qsync_hold;
    h.syncs_collect = qsync_collect;
    return true;
}();

}  // namespace

}  // namespace tolmar
