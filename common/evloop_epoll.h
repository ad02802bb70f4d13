// evloop_epoll - the epoll backend of the channel-loop core (Linux)
//
// One epoll set, level-triggered, so a pass costs the descriptors that are
// ready, not the ones that are held: a thousand idle connections cost a
// busy loop nothing.  Changes are kept in the entry table and reach the
// kernel at the next wait(), only where the events differ from what the
// kernel holds: a reply queued and flushed within one pass costs no call.
// del() takes the descriptor out at once (it is about to be closed).
// Descriptors epoll refuses (regular files, /dev/null) and the extra ones
// of a pass are polled with poll(2) together with the epoll descriptor, and
// the set is then read without waiting.  After a fork the child builds a
// set of its own on its next pass instead of changing its parent's.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/evloop_backend.h"

class EvEpoll final : public EvBackend {
public:
    EvEpoll() = default;
    ~EvEpoll() override;
    EvEpoll(const EvEpoll&) = delete;
    EvEpoll& operator=(const EvEpoll&) = delete;

    void add(int who, int fd, short events, bool pinned = false) override;
    void set(int who, short events) override;
    void del(int who) override;
    int wait(int timeout_ms, std::vector<pollfd>* extra, std::vector<std::pair<int, short>>& ready) override;
    int size() const override { return count_; }
    void clear() override;
    EvBackendKind kind() const override { return EvBackendKind::epoll; }
    int kernel_calls() const { return calls_; }  // epoll_ctl calls made so far

private:
    struct Entry {
        int fd = -1;          // -1: no entry
        short want = 0;       // poll(2) events asked for
        short put = 0;        // what the kernel holds
        bool in = false;      // in the epoll set
        bool side = false;    // refused by epoll: polled with poll(2)
        bool dirty = false;   // want may differ from put
        uint32_t gen = 0;     // tells a stale kernel entry from this one
    };
    Entry* entry(int who);
    void mark(int who, Entry& e);
    void apply();             // the kept changes into the kernel
    void ctl(int who, Entry& e);
    void forget_kernel();     // a set of our own from the next pass (after a fork)
    void to_side(int who, Entry& e);
    void off_side(int who);

    int ep_ = -1;
    unsigned forks_ = 0;      // forks seen when ep_ was made
    std::vector<Entry> ents_;  // by who
    std::vector<int> dirty_;
    std::vector<int> side_;
    std::vector<epoll_event> evs_;
    std::vector<pollfd> scratch_;
    int count_ = 0;
    int calls_ = 0;
    uint32_t next_gen_ = 0;
};
