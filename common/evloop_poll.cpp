// evloop_poll - poll(2) backend of the channel-loop core (see evloop_poll.h)
#include "common/evloop_poll.h"

#include <cerrno>

int EvPoll::slot_of(int who) const {
    return who >= 0 && static_cast<size_t>(who) < pos_.size() ? pos_[static_cast<size_t>(who)] : -1;
}

void EvPoll::swap_slots(int a, int b) {
    if (a == b) return;
    size_t x = static_cast<size_t>(a), y = static_cast<size_t>(b);
    std::swap(fds_[x], fds_[y]);
    std::swap(who_[x], who_[y]);
    std::swap(quiet_[x], quiet_[y]);
    std::swap(pinned_[x], pinned_[y]);
    pos_[static_cast<size_t>(who_[x])] = a;
    pos_[static_cast<size_t>(who_[y])] = b;
}

void EvPoll::add(int who, int fd, short events, bool pinned) {
    if (who < 0 || slot_of(who) >= 0) return;
    if (static_cast<size_t>(who) >= pos_.size()) pos_.resize(static_cast<size_t>(who) + 1, -1);
    fds_.push_back({fd, events, 0});
    who_.push_back(who);
    quiet_.push_back(0);
    pinned_.push_back(pinned ? 1 : 0);
    int s = size() - 1;
    pos_[static_cast<size_t>(who)] = s;
    swap_slots(s, hot_);  // a new entry starts in the front part
    hot_++;
}

void EvPoll::set(int who, short events) {
    int s = slot_of(who);
    if (s < 0 || fds_[static_cast<size_t>(s)].events == events) return;
    fds_[static_cast<size_t>(s)].events = events;
    quiet_[static_cast<size_t>(s)] = 0;
    if (s >= hot_) swap_slots(s, hot_++);
}

void EvPoll::del(int who) {
    int s = slot_of(who);
    if (s < 0) return;
    if (s < hot_) swap_slots(s, --hot_);  // out of the front part first
    s = slot_of(who);
    swap_slots(s, size() - 1);
    pos_[static_cast<size_t>(who)] = -1;
    fds_.pop_back();
    who_.pop_back();
    quiet_.pop_back();
    pinned_.pop_back();
}

// polled - poll the first n entries and the extra ones; revents back in place
int EvPoll::polled(int n, int timeout_ms, std::vector<pollfd>* extra) {
    scratch_.assign(fds_.begin(), fds_.begin() + n);
    if (extra) scratch_.insert(scratch_.end(), extra->begin(), extra->end());
    int r = ::poll(scratch_.data(), scratch_.size(), timeout_ms);
    int e = errno;
    for (int i = 0; i < n; i++) fds_[static_cast<size_t>(i)].revents = r > 0 ? scratch_[static_cast<size_t>(i)].revents : 0;
    if (extra)
        for (size_t i = 0; i < extra->size(); i++)
            (*extra)[i].revents = r > 0 ? scratch_[static_cast<size_t>(n) + i].revents : 0;
    errno = e;
    return r;
}

int EvPoll::wait(int timeout_ms, std::vector<pollfd>* extra, std::vector<std::pair<int, short>>& ready) {
    ready.clear();
    pass_++;
    bool all = !busy_ || hot_ == size() || pass_ % kFullEvery == 0;
    int n = all ? size() : hot_;
    int r = polled(n, all ? timeout_ms : 0, extra);
    if (r == 0 && !all) {
        // Nothing in the front part: this pass would wait, so it hears everyone.
        all = true;
        n = size();
        r = polled(n, timeout_ms, extra);
    }
    busy_ = r > 0;
    if (r < 0) return r;
    for (int i = 0; i < n; i++) {
        size_t s = static_cast<size_t>(i);
        if (fds_[s].revents) {
            ready.push_back({who_[s], fds_[s].revents});
            quiet_[s] = 0;
        } else if (quiet_[s] < kQuietPolls) {
            quiet_[s]++;
        }
    }
    // Entries in the back part that spoke come to the front; on a full poll
    // the front part's quiet entries go to the back.
    for (int i = hot_; i < n; i++)
        if (fds_[static_cast<size_t>(i)].revents) swap_slots(i, hot_++);
    if (all)
        for (int i = hot_ - 1; i >= 0; i--) {
            size_t s = static_cast<size_t>(i);
            if (!pinned_[s] && quiet_[s] >= kQuietPolls && !(fds_[s].events & POLLOUT)) swap_slots(i, --hot_);
        }
    return r;
}

void EvPoll::clear() {
    fds_.clear();
    who_.clear();
    quiet_.clear();
    pinned_.clear();
    pos_.clear();
    hot_ = 0;
    busy_ = false;
}
