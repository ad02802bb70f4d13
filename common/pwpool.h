// pwpool - password checks (crypt_r) on a few worker threads, away from the loop
//
// A crypt(3) of a modern hash costs milliseconds of CPU: a single-threaded
// server that runs it in its loop holds every other session up for that
// long per login.  The loop submits a job (the password and the stored crypt
// form), goes on serving, polls fd(), which turns readable when finished
// jobs wait, and collects them with take().  Workers own no protocol state:
// a job comes back with its owner tag, its id and the answer of pw_crypt_ok,
// and the caller decides what it means.  The password of a job is wiped as
// soon as it has been checked.
//
// Use:
//   PwPool pool(4);
//   PwJob j;  j.pass = pw;  j.stored = hash;  j.owner = chan;
//   uint64_t id = pool.submit(std::move(j));
//   ... poll pool.fd() with the loop's descriptors ...
//   for (PwJob& done : pool.take()) ... done.id, done.owner, done.ok ...
//
// Threads start with the pool; stop() (and the destructor) finish every
// submitted job and join them.  A job submitted after stop() is checked at
// once in the caller.  Ids are never 0 and never reused within a process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/workqueue.h"

struct PwJob {
    std::string pass;    // the password given (wiped once checked)
    std::string stored;  // the crypt form it is checked against
    long owner = 0;      // the caller's tag, untouched
    // Set by the pool.
    uint64_t id = 0;
    int ok = 0;          // pw_crypt_ok's answer: 1 the password matches
};

class PwPool {
public:
    // A test hook, called in the worker before each check; it may block to
    // hold a job in flight.
    using Hook = std::function<void(const PwJob& job)>;

    explicit PwPool(int threads);
    ~PwPool();
    PwPool(const PwPool&) = delete;
    PwPool& operator=(const PwPool&) = delete;

    // submit - queue the job; its id
    uint64_t submit(PwJob job);
    // fd - readable while finished jobs wait for take() (-1 when no pipe
    // could be made: then take() must be called every pass)
    int fd() const { return q_.fd(); }
    // take - the finished jobs, in the order they finished; empties fd()
    std::vector<PwJob> take() { return q_.take(); }
    // pending - submitted and not yet taken
    size_t pending() const { return q_.pending(); }
    // stop - finish every submitted job and join the workers
    void stop() { q_.stop(); }
    void set_hook(Hook hook) { q_.set_hook(std::move(hook)); }

private:
    WorkQueue<PwJob, Hook> q_;
};

// pw_wipe - overwrite a secret before its memory is let go
void pw_wipe(std::string& s);
