// evloop_backend - what the channel-loop core asks of a polling backend
//
// The loop names every descriptor it polls by a small number ("who": a
// channel number, or a listener's number above the channels) and keeps one
// entry per name: add() and del() around the descriptor's life (del before
// the descriptor is closed), set() for a change of the poll(2) events
// wanted.  wait() waits up to timeout_ms and hands back (who, revents) of
// every entry that showed events, in poll(2)'s bits; descriptors given in
// extra are polled for that pass only and get their revents written back.
// Its result is the number of descriptors with events, 0 for none, -1 with
// errno for a failure.  Two backends: evloop_poll (poll(2), everywhere) and
// evloop_epoll (Linux).
#pragma once

#include <poll.h>

#include <utility>
#include <vector>

enum class EvBackendKind {
    best,   // epoll where the system has it, else poll
    poll,   // poll(2) over a kept set
    epoll,  // Linux epoll; falls back to poll where there is none
};

class EvBackend {
public:
    virtual ~EvBackend() = default;
    virtual void add(int who, int fd, short events, bool pinned) = 0;  // pinned: a listener
    virtual void set(int who, short events) = 0;
    virtual void del(int who) = 0;
    virtual int wait(int timeout_ms, std::vector<pollfd>* extra, std::vector<std::pair<int, short>>& ready) = 0;
    virtual int size() const = 0;  // entries held
    virtual void clear() = 0;      // every entry dropped (the descriptors stay open)
    virtual EvBackendKind kind() const = 0;
};
