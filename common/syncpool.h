// syncpool - a few worker threads that make files durable away from the loop
//
// A job names descriptors to fsync (and files to fsync by name), then renames
// to make, then logs and directories to sync, in that order: a rename is made
// only when every file of its job is on disk, and a directory is synced only
// after its job's renames.  A log is an append-only file that many jobs
// share: like a directory, one fdatasync of it covers every job that had
// appended to it before the sync began.
// A job may also name files to write once its logs and directories are
// synced (texts a synced log already holds, so they need no sync of their
// own), to delete (after its renames), or to recycle:
// deletes need no sync, but on a busy file system each can wait
// milliseconds for the journal, which the loop should not.  A
// worker takes its share of the jobs waiting when it looks (all of them with
// one worker), so jobs queued at the same moment share one sync of each
// directory they name, and a worker that needs
// a directory another is syncing waits for the next sync, which covers all
// that waited.  Workers own no state
// but the jobs they hold; they neither close descriptors nor log.  The loop
// polls fd(), which turns readable when finished jobs wait, and collects them
// with take(), where it closes the descriptors and acts on the results.
//
// Use:
//   SyncPool pool(4);
//   SyncJob j;  j.fds = {itm, idx};  j.renames = {{tmp, idx_path}};  j.dirs = {dir};
//   uint64_t id = pool.submit(std::move(j));
//   ... poll pool.fd() with the loop's descriptors ...
//   for (SyncJob& done : pool.take()) if (done.err) ...
//
// Shutdown: stop() (and the destructor) let the workers finish every job
// already submitted, then join them; a job submitted after stop() runs at
// once in the caller.  Ids are never 0 and never reused within a process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/workqueue.h"

// The step of a job: the one that failed, or the one a test hook is asked about.
enum class SyncStep { none, fsync, rename, dir, unlink, log, put };

// A file a job writes after its syncs: text into to, which is made from the
// file from by a rename (whatever to was goes) when from is set and can be
// renamed, else made or emptied in place (mode 0600, no link followed).
// An exclusive put never replaces a file already at to: it fails with
// EEXIST instead.
struct SyncPut {
    std::string from, to, text;
    bool exclusive = false;
};

struct SyncJob {
    std::vector<int> fds;                                     // fsync'ed first; left open
    std::vector<std::string> files;                           // fsync'ed by name; a missing one is passed over
    std::vector<std::pair<std::string, std::string>> renames;  // from, to: once every fd is synced
    std::vector<int> logs;                                    // fdatasync'ed after the renames, shared; left open
    std::vector<std::string> dirs;                            // synced last, once per batch
    std::vector<std::string> unlinks;                         // deleted after the renames
    // Renamed (from, to) and emptied after the deletes, each on its own: files
    // kept to be used again instead of deleted.  With from and to the same,
    // the file is only emptied, and made (mode 0600) when it is not there.
    std::vector<std::pair<std::string, std::string>> recycles;
    // Written, closed and not synced after the logs and directories, in
    // order, by a job whose every step succeeded; the first put that fails
    // ends them (the later ones are not made) but does not fail the job.
    std::vector<SyncPut> puts;
    long owner = 0;                                           // the caller's tag, untouched
    // Set by the pool.
    uint64_t id = 0;
    int err = 0;                        // 0 done, else the errno of the failed step
    SyncStep failed = SyncStep::none;   // which step failed
    size_t renamed = 0;                 // renames made (all of them when err is 0)
    std::vector<int> unlinked;          // per delete: 0 done, else its errno (never fails the job)
    std::vector<int> recycled;          // per recycle: 0 kept empty under its new name, -1 deleted
                                        // (it could not be emptied), else the rename's errno
    std::vector<int> put;               // per put made or tried: 0 written, else its errno
};

class SyncPool {
public:
    // A test hook, called in the worker before each step with the step, its
    // descriptor (fsync, log) or path (fsync by name, rename: the target,
    // dir: the directory):
    // 0 goes on with the real call, an errno fails the step with it.  It may
    // block to hold a job in flight.
    using Hook = std::function<int(SyncStep step, int fd, const std::string& path)>;

    explicit SyncPool(int threads);
    ~SyncPool();
    SyncPool(const SyncPool&) = delete;
    SyncPool& operator=(const SyncPool&) = delete;

    // submit - queue the job; its id
    uint64_t submit(SyncJob job);
    // hold - past the first kStartAtOnce, a job submitted from now on wakes
    // no worker until release(): a loop holds during a pass, so that a busy
    // pass's jobs cost one wake and are shared between the workers as one
    // batch, while those of a quiet pass start at once
    static constexpr size_t kStartAtOnce = WorkQueue<SyncJob, Hook>::kStartAtOnce;
    void hold() { q_.hold(); }
    // release - wake the workers for what was queued while held
    void release() { q_.release(); }
    // fd - readable while finished jobs wait for take() (-1 when no pipe could be made:
    // then take() must be called every pass)
    int fd() const { return q_.fd(); }
    // take - the finished jobs (any order); empties fd()
    std::vector<SyncJob> take() { return q_.take(); }
    // take_one - job id once it has finished (waiting for it), taken out of
    // what take() gives; false when no such job was submitted or it was taken
    bool take_one(uint64_t id, SyncJob& job) { return q_.take_one(id, job); }
    // pending - submitted and not yet taken
    size_t pending() const { return q_.pending(); }
    // wait_idle - block until no job is queued or being worked on
    void wait_idle() { q_.wait_idle(); }
    // stop - finish every submitted job and join the workers
    void stop() { q_.stop(); }
    void set_hook(Hook hook) { q_.set_hook(std::move(hook)); }

private:
    // The syncs of one directory or log: asked counts the workers that wanted one,
    // a sync started when asked was n covers 1..n.
    struct DirSyncs {
        uint64_t asked = 0, done = 0;
        bool busy = false;               // a worker is syncing it
        std::map<uint64_t, int> results; // the last ask a sync covered -> its errno
        std::multiset<uint64_t> waiting; // asks still waiting for their result
    };

    void run_batch(std::vector<SyncJob>& batch, const Hook& h);
    // shared_sync - sync (once) what key names for every asker so far
    int shared_sync(const std::string& key, const std::function<int()>& sync);

    std::mutex dir_mu_;                 // guards dirs_
    std::condition_variable dir_done_;  // a directory sync finished
    std::map<std::string, DirSyncs> dirs_;
    WorkQueue<SyncJob, Hook> q_;        // last: its workers start when everything above is made
};

// sync_dir_of - the directory holding path (with its '/', "./" for a bare
// name) added to a job's dirs unless they name it already
void sync_dir_of(std::vector<std::string>& dirs, const std::string& path);

// sync_now - run the steps of one job in the caller (no pool, no hook)
void sync_now(SyncJob& job);
