// syncpool - worker threads for fsync and rename (see syncpool.h)
//
// A batch is a worker's share of the jobs queued when it wakes (the queue is
// common/workqueue.h).  Each job's files
// are synced and its renames made in job order; then every log and every
// directory named by a job whose earlier steps succeeded is synced once, and
// a failure there fails every job that named it.  These syncs are shared
// between the workers as well (shared_sync): one sync covers every change
// made to the log or directory before it started.
#include "common/syncpool.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <type_traits>

#include "common/fileio.h"

namespace {

// The batch-wide syncs of run_jobs: one directory made durable, one log
// made durable (0, or an errno).
struct batch_syncs {
    std::function<int(const std::string&)> dir;
    std::function<int(int)> log;
};

// Renames, deletes and the making of files change a directory under its
// lock in the kernel, where waiters spin while the holder runs: the
// workers take turns here instead, asleep while they wait (hooks are asked
// outside it).
std::mutex g_names;

// A child forked while a worker held the turn would never get it: a fork
// waits for the turn and the child starts with it free.
struct names_atfork {
    names_atfork() {
        pthread_atfork([] { g_names.lock(); }, [] { g_names.unlock(); }, [] { g_names.unlock(); });
    }
};
const names_atfork g_names_atfork;

template <class F>
int named(F f) {
    std::lock_guard<std::mutex> lk(g_names);
    return f();
}

// fsync_named - fsync the file path (0, a missing file, or an errno)
int fsync_named(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    int e = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return e;
}

// take_spare - the spare from renamed to to; with exclusive, only when
// nothing is at to (EEXIST otherwise).  0 or an errno.
int take_spare(const std::string& from, const std::string& to, bool exclusive) {
    bool ok = exclusive ? rename_new(from, to) : ::rename(from.c_str(), to.c_str()) == 0;
    return ok ? 0 : errno;
}

// write_put - one put of a job (0, or an errno)
int write_put(const SyncPut& p) {
    int fd = -1;
    if (!p.from.empty()) {
        int e = take_spare(p.from, p.to, p.exclusive);
        // A spare is empty already: truncated again, the file would be
        // written out by the file system at its close.
        if (e == 0) fd = ::open(p.to.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        else if (e == EEXIST) return e;
    }
    if (fd < 0)
        fd = ::open(p.to.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (p.exclusive ? O_EXCL : O_TRUNC), 0600);
    if (fd < 0) return errno ? errno : EIO;
    int e = write_all(fd, p.text) ? 0 : (errno ? errno : EIO);
    if (::close(fd) != 0 && e == 0) e = errno ? errno : EIO;
    return e;
}

// recycle - the file from renamed to to and emptied (see SyncJob::recycles):
// 0, -1 when it could not be emptied (deleted), else the rename's errno
int recycle(const std::string& from, const std::string& to) {
    if (from != to && ::rename(from.c_str(), to.c_str()) != 0) return errno;
    // Emptied through a descriptor that is closed at once: the file system
    // settles the truncation here, not at the close of whoever writes the
    // file next.
    int fd = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (from == to ? O_CREAT : 0), 0600);
    if (fd < 0 || ::close(fd) != 0) {
        ::unlink(to.c_str());
        return -1;
    }
    return 0;
}

// run_jobs - the steps of a batch (see the top of this file)
void run_jobs(std::vector<SyncJob>& batch, const SyncPool::Hook& hook, const batch_syncs& shared) {
    auto check = [&](SyncStep step, int fd, const std::string& path) { return hook ? hook(step, fd, path) : 0; };
    auto fail = [](SyncJob& j, SyncStep step, int e) {
        j.err = e ? e : EIO;
        j.failed = step;
    };
    for (SyncJob& j : batch) {
        for (int fd : j.fds) {
            int e = check(SyncStep::fsync, fd, "");
            if (e == 0 && ::fsync(fd) != 0) e = errno;
            if (e != 0) {
                fail(j, SyncStep::fsync, e);
                break;
            }
        }
        if (j.err) continue;
        for (const std::string& path : j.files) {
            int e = check(SyncStep::fsync, -1, path);
            if (e == 0) e = fsync_named(path);
            if (e != 0) {
                fail(j, SyncStep::fsync, e);
                break;
            }
        }
        if (j.err) continue;
        for (const auto& r : j.renames) {
            int e = check(SyncStep::rename, -1, r.second);
            if (e == 0) e = named([&r] { return ::rename(r.first.c_str(), r.second.c_str()) == 0 ? 0 : errno; });
            if (e != 0) {
                fail(j, SyncStep::rename, e);
                break;
            }
            ++j.renamed;
        }
        if (j.err) continue;
        for (const std::string& path : j.unlinks) {
            int e = check(SyncStep::unlink, -1, path);
            if (e == 0) e = named([&] { return ::unlink(path.c_str()) == 0 ? 0 : errno; });
            j.unlinked.push_back(e);
        }
        for (const auto& r : j.recycles) {
            int e = check(SyncStep::unlink, -1, r.first);
            if (e == 0) e = named([&r] { return recycle(r.first, r.second); });
            j.recycled.push_back(e);
        }
    }
    // Logs, then directories: each once for the batch, failing every job that named it.
    auto once_each = [&](auto member, SyncStep step, auto sync) {
        using T = typename std::decay_t<decltype(batch.front().*member)>::value_type;
        std::vector<T> seen;
        for (const SyncJob& j : batch)
            if (!j.err)
                for (const T& x : j.*member)
                    if (std::find(seen.begin(), seen.end(), x) == seen.end()) seen.push_back(x);
        for (const T& x : seen) {
            int e = sync(x);
            if (e == 0) continue;
            for (SyncJob& j : batch) {
                const auto& v = j.*member;
                if (!j.err && std::find(v.begin(), v.end(), x) != v.end()) fail(j, step, e);
            }
        }
    };
    once_each(&SyncJob::logs, SyncStep::log, shared.log);
    once_each(&SyncJob::dirs, SyncStep::dir, shared.dir);
    for (SyncJob& j : batch) {
        if (j.err) continue;
        for (const SyncPut& p : j.puts) {
            int e = check(SyncStep::put, -1, p.to);
            if (e == 0) e = named([&] { return write_put(p); });
            j.put.push_back(e);
            if (e != 0) break;
        }
    }
}

// direct_dir_sync, direct_log_sync - the directory or log synced by the caller itself
int direct_dir_sync(const SyncPool::Hook& hook, const std::string& d) {
    int e = hook ? hook(SyncStep::dir, -1, d) : 0;
    if (e == 0 && fsync_dir(d) != 0) e = errno ? errno : EIO;
    return e;
}

int direct_log_sync(const SyncPool::Hook& hook, int fd) {
    int e = hook ? hook(SyncStep::log, fd, "") : 0;
    if (e == 0 && ::fdatasync(fd) != 0) e = errno ? errno : EIO;
    return e;
}

batch_syncs direct_syncs(const SyncPool::Hook& hook) {
    return {[hook](const std::string& d) { return direct_dir_sync(hook, d); },
            [hook](int fd) { return direct_log_sync(hook, fd); }};
}

}  // namespace

SyncPool::SyncPool(int threads)
    : q_(threads, WorkShare::fair, [this](std::vector<SyncJob>& batch, const Hook& h, bool in_caller) {
          if (in_caller)
              run_jobs(batch, h, direct_syncs(h));
          else
              run_batch(batch, h);
      }) {}

SyncPool::~SyncPool() {
    // A child forked without exec has none of the workers (see poolthreads.h).
    if (q_.forked()) return;
    stop();
}

uint64_t SyncPool::submit(SyncJob job) {
    job.err = 0;
    job.failed = SyncStep::none;
    job.renamed = 0;
    job.put.clear();
    return q_.submit(std::move(job));
}

void SyncPool::run_batch(std::vector<SyncJob>& batch, const Hook& h) {
    // A log's key cannot be a path: paths hold no NUL.
    batch_syncs shared{[this, &h](const std::string& d) { return shared_sync(d, [&] { return direct_dir_sync(h, d); }); },
                       [this, &h](int fd) {
                           return shared_sync(std::string(1, '\0') + std::to_string(fd),
                                              [&] { return direct_log_sync(h, fd); });
                       }};
    run_jobs(batch, h, shared);
}

// shared_sync - a directory sync that covers every rename made in it (or a
// log sync that covers every append to it) before the sync started,
// whichever worker made it: a worker that finds a sync of its directory
// under way waits for it to end, and the next sync, made by one of the
// waiters, covers all of them.  Its result is that of the sync that covered
// this worker's changes.
int SyncPool::shared_sync(const std::string& d, const std::function<int()>& sync) {
    std::unique_lock<std::mutex> lk(dir_mu_);
    DirSyncs& s = dirs_[d];
    uint64_t me = ++s.asked;
    s.waiting.insert(me);
    int result = 0;
    for (;;) {
        if (s.done >= me) {
            result = s.results.lower_bound(me)->second;
            break;
        }
        if (!s.busy) {
            s.busy = true;
            uint64_t upto = s.asked;
            lk.unlock();
            int e = sync();
            lk.lock();
            s.busy = false;
            s.done = upto;
            s.results[upto] = e;
            dir_done_.notify_all();
            continue;
        }
        dir_done_.wait(lk);
    }
    s.waiting.erase(s.waiting.find(me));
    // Results no waiting worker can ask for any more are dropped.
    if (s.waiting.empty())
        dirs_.erase(d);
    else
        s.results.erase(s.results.begin(), s.results.lower_bound(*s.waiting.begin()));
    return result;
}

void sync_dir_of(std::vector<std::string>& dirs, const std::string& path) {
    std::string d = path.substr(0, path.rfind('/') + 1);
    if (d.empty()) d = "./";
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
}

void sync_now(SyncJob& job) {
    std::vector<SyncJob> one;
    one.push_back(std::move(job));
    run_jobs(one, nullptr, direct_syncs(nullptr));
    job = std::move(one.front());
}
