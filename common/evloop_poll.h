// evloop_poll - the polling backend of the channel-loop core (evloop.h)
//
// A pollfd set kept between passes, each entry under the loop's name for it
// ("who": a channel number, or a listener's number above the channels).
// add(), set() and del() change the set in place.  Entries that showed no
// event for a while are kept behind the others ("cold"): while the server is
// busy (the last poll found events) most passes poll only the active front
// of the set, and every kFullEvery-th pass, and every pass that would wait,
// polls all of it, so a quiet connection is heard within a few passes and
// a thousand idle ones cost a busy loop little.  Descriptors polled for one
// pass only (extra) are polled behind the set and get their events back.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/evloop_backend.h"

class EvPoll final : public EvBackend {
public:
    static constexpr unsigned kFullEvery = 8;   // a busy loop polls everything this often
    static constexpr uint32_t kQuietPolls = 1024;  // polls without an event before an entry goes cold

    void add(int who, int fd, short events, bool pinned = false) override;  // pinned: never cold
    void set(int who, short events) override;  // a change of events brings the entry to the front
    void del(int who) override;
    // wait - poll(2); ready gets (who, revents) of every entry that showed
    // events; the result is poll's (0 when nothing, -1 with errno)
    int wait(int timeout_ms, std::vector<pollfd>* extra, std::vector<std::pair<int, short>>& ready) override;
    int size() const override { return static_cast<int>(fds_.size()); }
    int active() const { return hot_; }  // entries in the front part
    void clear() override;
    EvBackendKind kind() const override { return EvBackendKind::poll; }

private:
    void swap_slots(int a, int b);
    int slot_of(int who) const;
    int polled(int n, int timeout_ms, std::vector<pollfd>* extra);

    std::vector<pollfd> fds_;
    std::vector<int> who_;
    std::vector<uint32_t> quiet_;  // polls since the entry last showed an event
    std::vector<char> pinned_;
    std::vector<int> pos_;         // slot of each who, -1 when absent
    std::vector<pollfd> scratch_;  // what one poll(2) call is given
    int hot_ = 0;                  // slots [0, hot_) are the front part
    unsigned pass_ = 0;
    bool busy_ = false;            // the last poll found events
};
