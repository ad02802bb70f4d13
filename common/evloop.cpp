// evloop - channel table, line assembly and pass logic of the loop core
// (see evloop.h); the polling itself is in evloop_poll.cpp.
#include "common/evloop.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/evloop_poll.h"
#ifdef __linux__
#include "common/evloop_epoll.h"
#endif
#include "common/libhooks.h"

namespace {

std::string g_none;  // what input()/output() give for a channel out of range

// POLLERR, POLLHUP and POLLNVAL are reported by poll(2) without being asked for, so EV_ERROR has
// no bit here. A channel that wants nothing can still show up as ready with an error or a hang-up.
short to_poll(int ev) {
    short p = 0;
    if (ev & EV_READ) p |= POLLIN;
    if (ev & EV_WRITE) p |= POLLOUT;
    if (ev & EV_HUP) p |= POLLRDHUP;
    return p;
}

int from_poll(short r) {
    int ev = 0;
    if (r & POLLIN) ev |= EV_READ;
    if (r & POLLOUT) ev |= EV_WRITE;
    if (r & (POLLERR | POLLNVAL)) ev |= EV_ERROR;
    if (r & (POLLHUP | POLLRDHUP)) ev |= EV_HUP;
    return ev;
}

// EINTR counts as would-block: the caller gets 0 and tries again when the next pass finds the
// descriptor ready, so no retry loop is needed here.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Accept failures that only say the process or system is short of room.
bool starving(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// Sockets made by accept4() or connect_socket() already carry O_NONBLOCK, so for those the second
// call is skipped.
void nonblock_cloexec(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

std::unique_ptr<EvBackend> make_backend(EvBackendKind kind) {
#ifdef __linux__
    if (kind != EvBackendKind::poll) return std::make_unique<EvEpoll>();
#endif
    (void)kind;
    return std::make_unique<EvPoll>();
}

}  // namespace

// A negative size gives an empty table, in which valid() refuses every channel number.
EvLoop::EvLoop(int size, const EvLines& rules, EvBackendKind backend)
    : rules_(rules), chans_(static_cast<size_t>(size > 0 ? size : 0)), poll_(make_backend(backend)) {}

EvBackendKind EvLoop::backend() const { return poll_->kind(); }

EvLoop::~EvLoop() { reset(true); }

// Only channel descriptors are closed here; listening sockets are forgotten and stay open, as with
// unlisten(). With close_fds false the channel descriptors stay open too, and the program must
// hold their numbers elsewhere.
void EvLoop::reset(bool close_fds) {
    for (auto& ch : chans_) {
        if (close_fds && ch.fd >= 0) ::close(ch.fd);
        ch = Chan();
    }
    listeners_.clear();
    poll_->clear();
    ready_.clear();
    later_.clear();
    starved_ = false;
}

// ---- listeners ----------------------------------------------------------------

bool EvLoop::listen(int fd, EvAcceptFn fn, int per_pass, void* arg) {
    if (fd < 0 || !fn) return false;
    Listener l;
    l.fd = fd;
    l.fn = fn;
    l.arg = arg;
    l.per_pass = per_pass > 0 ? per_pass : 1;
    // Listener numbers start above the channels and are not reused: with 200 channels the first
    // listener is 200, the next 201, even if 200 has been dropped meanwhile. poll() relies on this
    // to tell the two kinds apart by number.
    l.id = size() + next_listener_++;
    // A listener added during a pause joins it with no events wanted; starve(false) arms it
    // together with the others.
    poll_->add(l.id, fd, starved_ ? 0 : POLLIN, true);
    listeners_.push_back(l);
    return true;
}

bool EvLoop::unlisten(int fd) {
    for (size_t i = 0; i < listeners_.size(); i++) {
        if (listeners_[i].fd != fd) continue;
        poll_->del(listeners_[i].id);
        listeners_.erase(listeners_.begin() + static_cast<long>(i));
        return true;
    }
    return false;
}

bool EvLoop::accept_paused() const { return starved_; }

// Stops or restarts polling of all listeners at once. The early return keeps starved_at_ at the
// start of the pause, from which poll() measures the second after which accepting is tried again.
void EvLoop::starve(bool on) {
    if (starved_ == on) return;
    starved_ = on;
    if (on) starved_at_ = lib_timesec();
    for (auto& l : listeners_) poll_->set(l.id, on ? 0 : POLLIN);
}

// Accepts until the queue is empty, the per-pass limit is reached or descriptors run out.
// Connections that died in the queue count towards the limit as well, so one pass makes at most
// per_pass accept calls on a listener.
void EvLoop::accept_on(Listener& l) {
    int fd = l.fd;
    for (int n = 0; n < l.per_pass && !starved_; n++) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int s = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s >= 0) {
            l.fn(*this, fd, s, peer, 0, l.arg);
            continue;
        }
        int e = errno;
        if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        // The queue is empty: whatever shortage there was is over.
        if (e == EAGAIN || e == EWOULDBLOCK) told_ = false;
        if (starving(e)) {
            starve(true);
            // told_ outlives the pause itself. If accepting resumes after a second and meets
            // EMFILE again, the listeners stop once more but the callback is not called; only an
            // empty queue re-arms the message.
            if (!told_) {
                told_ = true;
                l.fn(*this, fd, -1, peer, e, l.arg);
            }
        }
        break;  // empty queue, or an error the next pass meets again
    }
}

// ---- channels -------------------------------------------------------------------

bool EvLoop::attach(int c, int fd, long tag) {
    if (!valid(c) || fd < 0 || chans_[static_cast<size_t>(c)].fd >= 0) return false;
    Chan& ch = chans_[static_cast<size_t>(c)];
    nonblock_cloexec(fd);
    ch.fd = fd;
    ch.tag = tag;
    ch.want = 0;
    ch.put = 0;
    ch.paused = false;
    ch.in.clear();
    ch.out.clear();
    ch.last = lib_timesec();
    poll_->add(c, fd, 0, false);
    return true;
}

// The backend entry goes first, while the descriptor is still open, as the backend requires;
// close() depends on this order. The tag and the activity time stay readable afterwards, until
// attach() sets them anew.
int EvLoop::detach(int c) {
    if (!valid(c) || chans_[static_cast<size_t>(c)].fd < 0) return -1;
    Chan& ch = chans_[static_cast<size_t>(c)];
    int fd = ch.fd;
    poll_->del(c);
    ch.fd = -1;
    ch.want = 0;
    ch.paused = false;
    ch.in.clear();
    ch.out.clear();
    // A descriptor came free: listeners that waited for one try again.
    starve(false);
    return fd;
}

int EvLoop::close(int c) {
    int fd = detach(c);
    return fd < 0 ? -1 : ::close(fd);
}

bool EvLoop::isopen(int c) const { return valid(c) && chans_[static_cast<size_t>(c)].fd >= 0; }
int EvLoop::fd(int c) const { return valid(c) ? chans_[static_cast<size_t>(c)].fd : -1; }
long EvLoop::tag(int c) const { return valid(c) ? chans_[static_cast<size_t>(c)].tag : 0; }
void EvLoop::set_tag(int c, long tag) {
    if (valid(c)) chans_[static_cast<size_t>(c)].tag = tag;
}

// Works out the events from three sources: what the program wants, less reading while paused, plus
// writing while output is held. A paused channel that wants EV_READ and has queued output is thus
// polled for POLLOUT alone. The wish itself is kept, so ending the pause restores reading.
void EvLoop::update(int c) {
    Chan& ch = chans_[static_cast<size_t>(c)];
    if (ch.fd < 0) return;
    int ev = ch.want;
    if (ch.paused) ev &= ~EV_READ;
    if (!ch.out.empty()) ev |= EV_WRITE;
    // A program that says what it wants on every pass costs the backend
    // nothing where nothing changed.
    short p = to_poll(ev);
    if (p == ch.put) return;
    ch.put = p;
    poll_->set(c, p);
}

void EvLoop::want(int c, int events) {
    if (!valid(c)) return;
    chans_[static_cast<size_t>(c)].want = events;
    update(c);
}

void EvLoop::pause(int c, bool on) {
    if (!valid(c)) return;
    chans_[static_cast<size_t>(c)].paused = on;
    update(c);
}

bool EvLoop::paused(int c) const { return valid(c) && chans_[static_cast<size_t>(c)].paused; }

void EvLoop::touch(int c) { set_last(c, lib_timesec()); }
void EvLoop::set_last(int c, time_t t) {
    if (valid(c)) chans_[static_cast<size_t>(c)].last = t;
}
time_t EvLoop::last(int c) const { return valid(c) ? chans_[static_cast<size_t>(c)].last : 0; }

// The limit itself is still allowed: last active at 100 with a limit of 60, a channel is not
// expired at 160 but is at 161. A time of 0 means never active and does not expire.
bool EvLoop::expired(int c, time_t now, long limit) const {
    time_t t = last(c);
    return t > 0 && now - t > limit;
}

// ---- the pass -----------------------------------------------------------------------

int EvLoop::poll(int timeout_ms, std::vector<pollfd>* extra) {
    ready_.clear();
    if (starved_ && lib_timesec() - starved_at_ >= 1) starve(false);
    // Channels that queued output since the last pass get their write interest now. Where flush()
    // has already emptied the buffer, update() finds nothing changed and makes no backend call.
    for (int c : later_) {
        chans_[static_cast<size_t>(c)].later = false;
        update(c);
    }
    later_.clear();
    int r = poll_->wait(timeout_ms, extra, polled_);
    // The raw result is kept because poll() answers 0 for a time-out and a failure alike;
    // last_poll() tells them apart. It also counts the extra descriptors, which do not enter the
    // ready list.
    last_poll_ = r;
    if (r <= 0) return 0;
    int e = errno;
    // The ready list first; then the accepts, whose connections are served
    // from the next pass.
    std::vector<int> readable;
    for (const auto& [who, rev] : polled_) {
        if (who < size())
            ready_.push_back({who, from_poll(rev), chans_[static_cast<size_t>(who)].fd});
        else if (rev & POLLIN)
            for (const auto& l : listeners_)
                if (l.id == who) readable.push_back(l.fd);
    }
    for (int lfd : readable)
        for (auto& l : listeners_)
            if (l.fd == lfd) accept_on(l);
    // Slot order, as the programs serve their channels.
    std::sort(ready_.begin(), ready_.end(), [](const EvReady& a, const EvReady& b) { return a.chan < b.chan; });
    errno = e;
    return static_cast<int>(ready_.size());
}

// An index out of range gives channel -1 with no events.
EvReady EvLoop::ready(int i) const {
    if (i < 0 || i >= static_cast<int>(ready_.size())) return {-1, 0, -1};
    return ready_[static_cast<size_t>(i)];
}

// ---- input ----------------------------------------------------------------------------

int EvLoop::recv(int c, char* buf, int size) {
    // A size of 0 is refused, since the socket would answer 0 and that would read as the end of
    // the stream.
    if (!isopen(c) || size <= 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n = ::recv(chans_[static_cast<size_t>(c)].fd, buf, static_cast<size_t>(size), 0);
    if (n > 0) {
        touch(c);
        return static_cast<int>(n);
    }
    if (n < 0 && would_block(errno)) return 0;
    // The end of the stream and an error both return -1; errno 0 marks the end.
    if (n == 0) errno = 0;
    return -1;
}

int EvLoop::read(int c, bool* dropped) {
    if (dropped) *dropped = false;
    if (!isopen(c)) {
        errno = EBADF;
        return -1;
    }
    Chan& ch = chans_[static_cast<size_t>(c)];
    // A buffer filled to in_max that line() could not cut would block the channel for good; with
    // full_clears its contents are thrown away and the caller is told through dropped. Without
    // that rule read() returns 0, just as when no data is waiting, until the program takes
    // something out.
    if (ch.in.size() >= rules_.in_max && rules_.full_clears) {
        ch.in.clear();
        if (dropped) *dropped = true;
    }
    size_t room = rules_.in_max > ch.in.size() ? rules_.in_max - ch.in.size() : 0;
    if (room == 0) return 0;
    // Into the loop's own buffer first: growing the channel's input to its
    // full room would clear every byte of it on each read.
    if (rbuf_.size() < room) rbuf_.resize(room);
    int n = recv(c, rbuf_.data(), static_cast<int>(room));
    if (n > 0) {
        size_t had = ch.in.size();
        ch.in.append(rbuf_.data(), static_cast<size_t>(n));
        // Only the newly added bytes are searched; the earlier ones went through this when they
        // arrived.
        if (rules_.nul_blank) std::replace(ch.in.begin() + static_cast<long>(had), ch.in.end(), '\0', ' ');
    }
    return n;
}

// Needs a valid channel number but no open descriptor. Bytes beyond the free room are dropped
// without notice, and the activity time is not changed.
void EvLoop::feed(int c, const char* data, size_t len) {
    if (!valid(c)) return;
    Chan& ch = chans_[static_cast<size_t>(c)];
    size_t room = rules_.in_max > ch.in.size() ? rules_.in_max - ch.in.size() : 0;
    size_t had = ch.in.size();
    ch.in.append(data, std::min(len, room));
    if (rules_.nul_blank) std::replace(ch.in.begin() + static_cast<long>(had), ch.in.end(), '\0', ' ');
}

bool EvLoop::line(int c, std::string& text, EvLine* how) {
    if (how) *how = EvLine();
    if (!valid(c)) return false;
    std::string& in = chans_[static_cast<size_t>(c)].in;
    if (in.empty()) return false;
    size_t lf = in.find('\n');
    // A NUL ahead of the first LF, or with no LF held, stops the search, and the long-line rule
    // does not apply either. With nul_blank also set, read() and feed() have turned such bytes
    // into blanks beforehand.
    if (rules_.nul_hides) {
        size_t nul = in.find('\0');
        if (nul != std::string::npos && (lf == std::string::npos || nul < lf)) return false;
    }
    if (lf == std::string::npos) {
        // The whole buffer comes out, not just long_line bytes: with a limit of 4089 and 4095
        // bytes held, the text is 4095 long and marked cut.
        if (rules_.long_line == 0 || in.size() < rules_.long_line) return false;
        text.swap(in);
        in.clear();
        if (how) how->cut = true;
        return true;
    }
    // For "ab", CR, LF, "cd" the LF is at 3 and end moves back to 2: text becomes "ab", crlf is
    // true and "cd" stays in the buffer. A lone LF gives an empty text and still answers true.
    size_t end = lf;
    if (end > 0 && in[end - 1] == '\r') end--;
    if (how) how->crlf = end < lf;
    text.assign(in, 0, end);
    in.erase(0, lf + 1);
    return true;
}

std::string& EvLoop::input(int c) {
    // The shared string is emptied on each such call, so whatever a caller wrote into it does not
    // reach the next one.
    if (!valid(c)) return g_none = std::string();
    return chans_[static_cast<size_t>(c)].in;
}

// ---- output -----------------------------------------------------------------------------

size_t EvLoop::queue(int c, const char* data, size_t len) {
    if (!isopen(c)) return 0;
    Chan& ch = chans_[static_cast<size_t>(c)];
    size_t room = rules_.out_max > ch.out.size() ? rules_.out_max - ch.out.size() : 0;
    size_t take = std::min(len, room);
    bool was_empty = ch.out.empty();
    ch.out.append(data, take);
    // Most output is flushed at once: the write interest is settled when the
    // pass begins, so a reply queued and sent costs the backend nothing.
    if (was_empty && !ch.out.empty() && !ch.later) {
        ch.later = true;
        later_.push_back(c);
    }
    return take;
}

// Makes one send call and removes what the socket accepted. While a remainder is left the write
// interest stays, so a later pass reports the channel writable; once the buffer is empty update()
// withdraws it, or every pass would wake for nothing. MSG_NOSIGNAL turns a closed peer into an
// EPIPE error instead of a SIGPIPE.
int EvLoop::flush(int c) {
    if (!isopen(c)) {
        errno = EBADF;
        return -1;
    }
    Chan& ch = chans_[static_cast<size_t>(c)];
    if (ch.out.empty()) return 0;
    ssize_t n = ::send(ch.fd, ch.out.data(), ch.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
        touch(c);
        ch.out.erase(0, static_cast<size_t>(n));
        if (ch.out.empty()) update(c);
        return static_cast<int>(n);
    }
    if (n < 0 && would_block(errno)) return 0;
    if (n == 0) return 0;
    return -1;
}

// Bytes sent here overtake anything still held in the output buffer, so order is kept only while
// outlen() is 0. A short count is possible, and the remainder is not stored.
int EvLoop::send(int c, const char* data, size_t len) {
    if (!isopen(c)) {
        errno = EBADF;
        return -1;
    }
    if (len == 0) return 0;
    ssize_t n = ::send(chans_[static_cast<size_t>(c)].fd, data, len, MSG_NOSIGNAL);
    if (n > 0) {
        touch(c);
        return static_cast<int>(n);
    }
    if (n < 0 && would_block(errno)) return 0;
    return n == 0 ? 0 : -1;
}

size_t EvLoop::outlen(int c) const { return valid(c) ? chans_[static_cast<size_t>(c)].out.size() : 0; }

std::string& EvLoop::output(int c) {
    if (!valid(c)) return g_none = std::string();
    return chans_[static_cast<size_t>(c)].out;
}

void EvLoop::drop_output(int c) {
    if (!valid(c)) return;
    chans_[static_cast<size_t>(c)].out.clear();
    update(c);
}

// ---- outbound --------------------------------------------------------------------------

int EvLoop::connect_socket(const sockaddr_in& to, const sockaddr_in* bind_to, bool nodelay, int* err,
                           bool* unbound, int* bind_err) {
    if (err) *err = 0;
    if (unbound) *unbound = false;
    if (bind_err) *bind_err = 0;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (bind_to && ::bind(s, reinterpret_cast<const sockaddr*>(bind_to), sizeof *bind_to) != 0) {
        if (bind_err) *bind_err = errno;
        if (unbound) *unbound = true;
    }
    if (nodelay) {
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    int r = ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (err) *err = r == 0 ? 0 : errno;
    return s;
}
