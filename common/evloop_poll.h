// evloop_poll - the polling backend of the channel-loop core (evloop.h)
//
// A pollfd set kept between passes: add() appends a descriptor, set()
// changes what it waits for in place, del() moves the last entry into the
// freed place.  Each entry carries the loop's name for it ("who"), so the
// loop can follow an entry that del() moved.  Descriptors polled for one pass
// only are appended behind the kept set and cut off again after the wait.
#pragma once

#include <poll.h>

#include <cstddef>
#include <vector>

class EvPoll {
public:
    int add(int fd, short events, int who);  // the entry's place
    void set(int slot, short events);
    void set_who(int slot, int who);
    // del - drop the entry at slot; the who of the entry moved into slot, or -1
    int del(int slot);
    // wait - poll(2) over the kept set and the extra descriptors
    int wait(int timeout_ms, std::vector<pollfd>* extra);
    int size() const { return static_cast<int>(fds_.size()); }
    short revents(int slot) const { return fds_[static_cast<size_t>(slot)].revents; }
    int who(int slot) const { return who_[static_cast<size_t>(slot)]; }
    void clear();

private:
    std::vector<pollfd> fds_;
    std::vector<int> who_;
};
