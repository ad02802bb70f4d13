// qsync - the loop's side of the sync workers (common/syncpool.h)
//
// Files that must be on disk before a reply is sent are handed to a few
// worker threads, so that one session's fsync stalls no other session and
// the syncs of sessions waiting at the same moment go to the disk together.
// The loop polls the pool's descriptor (qsync_setfd) and runs the completion
// of every finished job in its own pass (qsync_collect); completions are the
// only place where a job's outcome touches protocol state.  A job may name
// the inbound channel that waits for it: when that channel closes before the
// job finishes (qsync_chan_closed, from the session's close event) the
// completion hears that its asker has gone, so it never answers or touches
// whatever session holds the channel number by then.
//
// Until qsync_enable the jobs run at once in the caller and their completion
// before qsync_submit returns: helpers, tools and unit tests stay as they
// were.  qsync_shutdown (orderly exit) waits for every job in flight and runs
// the completions, so nothing is answered without its sync.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/syncpool.h"

namespace tolmar {

// A completion: the finished job (err 0: every step done) and whether the
// channel it named is still the session that submitted it (true when it
// named none).
using qsync_done = std::function<void(const SyncJob& job, bool asker)>;

// qsync_enable - jobs go to threads worker threads from now on (started at
// the first job, so after the server has detached); 0 back to running at once
void qsync_enable(int threads);
// qsync_submit - make job durable; done runs in the loop when it has finished.
// chan: the inbound channel waiting for it, -1 none.  The job's id (0: it ran
// at once and done has run)
uint64_t qsync_submit(SyncJob job, int chan, qsync_done done);
// qsync_setfd - add the pool's descriptor to a pass's poll set while jobs are out
void qsync_setfd(std::vector<pollfd>& extra);
// qsync_collect - run the completions of the jobs finished so far
void qsync_collect();
// qsync_hold, qsync_release - the loop's pass: jobs submitted between the
// two wake the workers once, at the release
void qsync_hold();
void qsync_release();
// qsync_settle - wait for job id and run its completion now (a delivery that
// needs what that job holds); nothing when it has already been completed
void qsync_settle(uint64_t id);
// qsync_chan_closed - the session on chan has ended
void qsync_chan_closed(int chan);
// qsync_waiting - job id was submitted and its completion has not run
bool qsync_waiting(uint64_t id);
// qsync_pending - jobs submitted whose completion has not run
size_t qsync_pending();
// qsync_shutdown - wait for every job, run the completions, stop the workers
void qsync_shutdown();
// qsync_set_hook - the pool's test hook (syncpool.h) for the workers to come
void qsync_set_hook(SyncPool::Hook hook);

}  // namespace tolmar
