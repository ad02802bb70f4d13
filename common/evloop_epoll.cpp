// evloop_epoll - epoll backend of the channel-loop core (see evloop_epoll.h)
#ifdef __linux__
#include "common/evloop_epoll.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace {

// Forks of this process: a child shares its parent's epoll set and must
// not change it.
std::atomic<unsigned> g_forks{0};

// Runs in the child only. The child inherits the count and raises it, so it no longer equals the
// forks_ value stored when the set was made, while the parent's still does.
void count_fork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// The handler is registered on the first call. apply() calls this before it creates the epoll set,
// so the handler is in place before there is a set to share.
unsigned forks_now() {
    static const bool registered = pthread_atfork(nullptr, nullptr, count_fork) == 0;
    (void)registered;
    return g_forks.load(std::memory_order_relaxed);
}

uint32_t to_epoll(short ev) {
    uint32_t e = 0;
    if (ev & POLLIN) e |= EPOLLIN;
    if (ev & POLLPRI) e |= EPOLLPRI;
    if (ev & POLLOUT) e |= EPOLLOUT;
    if (ev & POLLRDHUP) e |= EPOLLRDHUP;
    return e;
}

short from_epoll(uint32_t e) {
    short r = 0;
    if (e & EPOLLIN) r |= POLLIN;
    if (e & EPOLLPRI) r |= POLLPRI;
    if (e & EPOLLOUT) r |= POLLOUT;
    if (e & EPOLLRDHUP) r |= POLLRDHUP;
    if (e & EPOLLERR) r |= POLLERR;
    if (e & EPOLLHUP) r |= POLLHUP;
    return r;
}

// Packs generation and number into the kernel's 64-bit user data: number 5 in generation 3 becomes
// 0x0000000300000005. wait() takes both halves apart again to recognise events of an earlier
// holder of the number.
uint64_t key(int who, uint32_t gen) { return static_cast<uint64_t>(gen) << 32 | static_cast<uint32_t>(who); }

}  // namespace

EvEpoll::~EvEpoll() {
    if (ep_ >= 0) ::close(ep_);
}

// The pointer is valid only until add() enlarges the table.
EvEpoll::Entry* EvEpoll::entry(int who) {
    if (who < 0 || static_cast<size_t>(who) >= ents_.size()) return nullptr;
    Entry& e = ents_[static_cast<size_t>(who)];
    return e.fd >= 0 ? &e : nullptr;
}

void EvEpoll::mark(int who, Entry& e) {
    if (e.dirty) return;
    e.dirty = true;
    dirty_.push_back(who);
}

void EvEpoll::add(int who, int fd, short events, bool) {
    if (who < 0 || fd < 0 || entry(who)) return;
    if (static_cast<size_t>(who) >= ents_.size()) ents_.resize(static_cast<size_t>(who) + 1);
    Entry& e = ents_[static_cast<size_t>(who)];
    e = Entry();
    e.fd = fd;
    e.want = events;
    e.gen = ++next_gen_;
    count_++;
    mark(who, e);  // into the kernel at the next wait
}

// Only notes the wish. A change from POLLIN to 0 and back between two waits leaves want equal to
// put, and apply() then makes no system call. Side entries need no mark, as wait() reads their
// want afresh.
void EvEpoll::set(int who, short events) {
    Entry* e = entry(who);
    if (!e || e->want == events) return;
    e->want = events;
    if (!e->side) mark(who, *e);
}

void EvEpoll::del(int who) {
    Entry* e = entry(who);
    if (!e) return;
    // In a forked child the set is still the parent's, and removing the entry there would silence
    // the parent's descriptor. The child leaves it alone, and apply() later gives up the whole
    // set.
    if (e->in && forks_ == forks_now()) {
        epoll_event none{};
        epoll_ctl(ep_, EPOLL_CTL_DEL, e->fd, &none);
        calls_++;
    }
    if (e->side) off_side(who);
    *e = Entry();  // a dirty_ mark left behind finds no entry
    count_--;
}

void EvEpoll::to_side(int who, Entry& e) {
    e.in = false;
    e.side = true;
    side_.push_back(who);
}

void EvEpoll::off_side(int who) {
    auto it = std::find(side_.begin(), side_.end(), who);
    if (it != side_.end()) side_.erase(it);
}

// Changes or adds the entry in the kernel's set. If there is no set or the kernel refuses the
// descriptor, as it does for regular files, the entry moves to the side list and is polled with
// poll(2) from then on.
void EvEpoll::ctl(int who, Entry& e) {
    epoll_event ev{};
    ev.events = to_epoll(e.want);
    ev.data.u64 = key(who, e.gen);
    calls_++;
    if (e.in) {
        if (epoll_ctl(ep_, EPOLL_CTL_MOD, e.fd, &ev) == 0) {
            e.put = e.want;
            return;
        }
        // Gone from the set behind our back (closed and opened again):
        // add it afresh.
        e.in = false;
        calls_++;
    }
    if (ep_ >= 0 && epoll_ctl(ep_, EPOLL_CTL_ADD, e.fd, &ev) == 0) {
        e.in = true;
        e.put = e.want;
        return;
    }
    to_side(who, e);
}

// Used in a child after a fork: all entries except those on the side list are marked, so that
// apply() adds them to a new set of the child's own.
void EvEpoll::forget_kernel() {
    if (ep_ >= 0) ::close(ep_);  // the child's reference only
    ep_ = -1;
    for (size_t i = 0; i < ents_.size(); i++) {
        Entry& e = ents_[i];
        if (e.fd < 0 || e.side) continue;
        e.in = false;
        mark(static_cast<int>(i), e);
    }
}

void EvEpoll::apply() {
    if (ep_ >= 0 && forks_ != forks_now()) forget_kernel();
    if (ep_ < 0 && !dirty_.empty()) {
        forks_ = forks_now();
        ep_ = epoll_create1(EPOLL_CLOEXEC);  // none: every entry is polled with poll(2)
    }
    for (int who : dirty_) {
        Entry* e = entry(who);
        // A number deleted and added again between two waits stands in the list twice; the first
        // visit clears the mark and the second is skipped here.
        if (!e || !e->dirty) continue;
        e->dirty = false;
        if (e->side || (e->in && e->put == e->want)) continue;
        ctl(who, *e);
    }
    dirty_.clear();
}

int EvEpoll::wait(int timeout_ms, std::vector<pollfd>* extra, std::vector<std::pair<int, short>>& ready) {
    ready.clear();
    apply();
    size_t nx = extra ? extra->size() : 0;
    if (evs_.size() < static_cast<size_t>(count_) || evs_.empty()) evs_.resize(std::max<size_t>(16, static_cast<size_t>(count_)));
    int cap = static_cast<int>(evs_.size());
    int found = 0;  // descriptors with events
    int n = 0;      // epoll's events
    // With nothing but epoll entries one call is enough. Without a set, poll(2) on no descriptors
    // simply waits out the time.
    if (side_.empty() && nx == 0) {
        n = ep_ >= 0 ? epoll_wait(ep_, evs_.data(), cap, timeout_ms) : ::poll(nullptr, 0, timeout_ms);
        if (n < 0) return -1;
    } else {
        // The epoll descriptor first, then the refused entries, then the extra ones.
        scratch_.clear();
        // An epoll descriptor is itself readable when its set has events, so one poll(2) call can
        // wait for all three groups.
        if (ep_ >= 0) scratch_.push_back({ep_, POLLIN, 0});
        size_t first = scratch_.size();
        for (int who : side_) scratch_.push_back({ents_[static_cast<size_t>(who)].fd, ents_[static_cast<size_t>(who)].want, 0});
        if (extra) scratch_.insert(scratch_.end(), extra->begin(), extra->end());
        int r = ::poll(scratch_.data(), scratch_.size(), timeout_ms);
        int err = errno;
        // With the epoll descriptor and two side entries, first is 1 and base is 3, so the first
        // extra result is at index 3; without a set it is at 2.
        size_t base = first + side_.size();
        for (size_t i = 0; i < nx; i++) (*extra)[i].revents = r > 0 ? scratch_[base + i].revents : 0;
        if (r < 0) {
            errno = err;
            return -1;
        }
        for (size_t i = 0; i < side_.size(); i++)
            if (r > 0 && scratch_[first + i].revents) {
                ready.push_back({side_[i], scratch_[first + i].revents});
                found++;
            }
        for (size_t i = 0; i < nx; i++)
            if ((*extra)[i].revents) found++;
        if (r > 0 && ep_ >= 0 && scratch_[0].revents) {
            // The waiting is already done, hence the time-out of 0.
            n = epoll_wait(ep_, evs_.data(), cap, 0);
            if (n < 0) n = 0;
        }
    }
    for (int i = 0; i < n; i++) {
        const epoll_event& ev = evs_[static_cast<size_t>(i)];
        int who = static_cast<int>(static_cast<uint32_t>(ev.data.u64));
        Entry* e = entry(who);
        // an entry replaced since it was put in the set, or one the kernel
        // still holds for a descriptor duplicated elsewhere
        if (!e || e->gen != static_cast<uint32_t>(ev.data.u64 >> 32)) continue;
        ready.push_back({who, from_epoll(ev.events)});
        found++;
    }
    return found;
}

// Closing the set drops its kernel registrations without a call per entry. next_gen_ runs on, so
// entries added later do not start again at the old generations.
void EvEpoll::clear() {
    if (ep_ >= 0) ::close(ep_);
    ep_ = -1;
    ents_.clear();
    dirty_.clear();
    side_.clear();
    count_ = 0;
}
#endif  // __linux__
