// evloop_poll - poll(2) backend of the channel-loop core (see evloop_poll.h)
#include "common/evloop_poll.h"

#include <cerrno>

int EvPoll::add(int fd, short events, int who) {
    fds_.push_back({fd, events, 0});
    who_.push_back(who);
    return static_cast<int>(fds_.size()) - 1;
}

void EvPoll::set(int slot, short events) {
    fds_[static_cast<size_t>(slot)].events = events;
}

void EvPoll::set_who(int slot, int who) { who_[static_cast<size_t>(slot)] = who; }

int EvPoll::del(int slot) {
    size_t s = static_cast<size_t>(slot), last = fds_.size() - 1;
    int moved = -1;
    if (s != last) {
        fds_[s] = fds_[last];
        who_[s] = who_[last];
        moved = who_[s];
    }
    fds_.pop_back();
    who_.pop_back();
    return moved;
}

int EvPoll::wait(int timeout_ms, std::vector<pollfd>* extra) {
    size_t kept = fds_.size();
    if (extra && !extra->empty()) fds_.insert(fds_.end(), extra->begin(), extra->end());
    int r = ::poll(fds_.data(), fds_.size(), timeout_ms);
    int e = errno;
    if (extra && !extra->empty()) {
        for (size_t i = 0; i < extra->size(); i++) (*extra)[i].revents = r > 0 ? fds_[kept + i].revents : 0;
        fds_.resize(kept);  // keeps the capacity: no allocation next pass
    }
    errno = e;
    return r;
}

void EvPoll::clear() {
    fds_.clear();
    who_.clear();
}
