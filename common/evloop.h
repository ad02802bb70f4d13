// evloop - the channel-loop core that the servers and small programs run on
//
// One EvLoop owns a fixed table of numbered channels (0..size-1) and the
// listening sockets.  A channel holds one non-blocking descriptor, owned by
// the loop from attach() to close(), the owner's tag, an input buffer cut
// into lines by the loop's EvLines rules, an output buffer with a cap, and
// the time of its last activity on the library clock (lib_timesec).  The
// descriptor set of the polling backend is kept between passes: attach,
// close and want() change it in place; output queued adds the write
// interest when the next pass begins, so output sent at once never does.
// The backend is epoll on Linux (evloop_epoll) and poll(2) elsewhere or
// when asked for (evloop_poll).
// The loop knows no protocol: states, replies, texts and time-out limits
// belong to the program.
//
// Use:
//   EvLoop loop(200, EvLines{4096, 4089, true, true, false, 9999});
//   loop.listen(lfd, on_accept, 64);  // on_accept(loop, lfd, fd, peer, err, arg) per connection
//   loop.attach(c, fd, tag);          // a connected socket on channel c
//   loop.want(c, EV_READ);            // what the channel waits for; WRITE is added
//                                     // by itself while output is pending
//   for (;;) {
//       int n = loop.poll(ms);        // accepts first, then n ready channels
//       for (int i = 0; i < n; i++) { EvReady r = loop.ready(i); ... }
//   }
// and per channel: read() then line() until it answers false; queue() and
// flush() (or send() for a write past the buffer); expired() against the
// program's own limits; close().  pause() keeps a channel from being read.
//
// Accepting: on a readable listener the loop accepts until the queue is
// empty or the listener's per-pass limit is reached.  When accept fails for
// want of descriptors (EMFILE, ENFILE, ENOBUFS, ENOMEM) the listener stops
// being polled until a channel closes or a second has passed, and on_accept
// hears of it once per such pause (fd -1, err the error number); the pause
// ends when the queue has been emptied again.
//
// Results: counts >= 0, -1 for a failure with errno set, bools for yes/no.
// Channel numbers out of range are refused (false, -1), never written.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/evloop_backend.h"

enum : int {
    EV_READ = 1,   // readable, or wanted readable
    EV_WRITE = 2,  // writable, or wanted writable
    EV_ERROR = 4,  // error or invalid descriptor (ready() only)
    EV_HUP = 8,    // the peer hung up (ready() only; wanted: watch for a hang-up alone)
};

// How input is cut into lines and how much is held.  A line ends at LF; a CR
// directly before the LF goes with the line end; any other CR stays in the
// line.
struct EvLines {
    size_t in_max = 4096;     // input bytes held per channel
    size_t long_line = 0;     // this many bytes without LF come out as one line (0: never)
    bool nul_blank = false;   // NUL bytes read become blanks
    bool full_clears = true;  // a full buffer without a line is emptied before the next read
    bool nul_hides = false;   // a NUL hides what follows it from the line search
    size_t out_max = 9999;    // output bytes held per channel
};

struct EvReady {
    int chan;    // channel number
    int events;  // EV_READ | EV_WRITE | EV_ERROR | EV_HUP
    int fd;      // its descriptor when polled: a callback may have replaced it since
};

struct EvLine {
    bool crlf = false;  // the line ended in CR LF
    bool cut = false;   // an over-long line handed out without its end
};

class EvLoop;
// A new connection fd on listener lfd (peer its address), or the start of a
// pause for want of descriptors (fd -1, err the error number).  The callback
// owns fd: it attaches it to a channel or closes it.
using EvAcceptFn = void (*)(EvLoop& loop, int lfd, int fd, const sockaddr_in& peer, int err, void* arg);

class EvLoop {
public:
    EvLoop(int size, const EvLines& rules, EvBackendKind backend = EvBackendKind::best);
    ~EvLoop();
    EvLoop(const EvLoop&) = delete;
    EvLoop& operator=(const EvLoop&) = delete;

    int size() const { return static_cast<int>(chans_.size()); }
    const EvLines& rules() const { return rules_; }
    EvBackendKind backend() const;     // the backend in use (never best)
    // reset - every channel and listener dropped; close_fds: their descriptors too
    void reset(bool close_fds);

    // Listeners.
    bool listen(int fd, EvAcceptFn fn, int per_pass, void* arg = nullptr);
    bool unlisten(int fd);         // forget a listener (the caller closes it)
    bool accept_paused() const;    // a listener waits for descriptors

    // Channels.
    bool attach(int c, int fd, long tag = 0);  // non-blocking, close-on-exec, owned
    int close(int c);                  // close's result; -1 when c had no descriptor
    int detach(int c);                 // the descriptor, no longer owned (-1 none)
    bool isopen(int c) const;
    int fd(int c) const;               // -1 when none
    long tag(int c) const;
    void set_tag(int c, long tag);
    void want(int c, int events);      // EV_READ, EV_WRITE, EV_HUP or 0
    void pause(int c, bool on);        // a paused channel is not polled for input
    bool paused(int c) const;

    // Activity and time-outs (library clock, seconds).
    void touch(int c);                 // activity now
    void set_last(int c, time_t t);
    time_t last(int c) const;          // 0 when never active
    // expired - active once and idle for more than limit seconds at now
    bool expired(int c, time_t now, long limit) const;

    // The pass.  Runs the accepts of readable listeners, then answers how
    // many channels are ready; extra descriptors (polled this pass only)
    // get their revents written back.
    int poll(int timeout_ms, std::vector<pollfd>* extra = nullptr);
    EvReady ready(int i) const;
    int last_poll() const { return last_poll_; }  // poll(2)'s result in the last pass

    // Input.
    // read - up to the free room of the buffer: bytes read, 0 would block,
    // -1 end of stream or error (errno 0 for the end).  dropped: the full
    // buffer was emptied first.
    int read(int c, bool* dropped = nullptr);
    int recv(int c, char* buf, int size);  // straight from the socket, same results
    void feed(int c, const char* data, size_t len);  // as if read (up to the room)
    // line - cut the next line into text; false while no whole line is held
    bool line(int c, std::string& text, EvLine* how = nullptr);
    std::string& input(int c);         // the buffer itself (an empty one out of range)

    // Output.
    size_t queue(int c, const char* data, size_t len);  // bytes taken (up to the cap)
    int flush(int c);                  // bytes sent now, 0 would block or none, -1 error
    int send(int c, const char* data, size_t len);      // past the buffer: sent, -1 error
    size_t outlen(int c) const;
    std::string& output(int c);
    void drop_output(int c);

    // Outbound: a non-blocking socket, optionally bound (*unbound: the bind
    // failed and the socket goes on unbound, *bind_err its error), connecting
    // to to.  The descriptor (not yet attached), -1 when no socket could be
    // made (errno set); *err the error of connect (0, EINPROGRESS, or another).
    static int connect_socket(const sockaddr_in& to, const sockaddr_in* bind_to, bool nodelay, int* err,
                              bool* unbound = nullptr, int* bind_err = nullptr);

private:
    struct Chan {
        int fd = -1;
        long tag = 0;
        int want = 0;        // what the program asked for
        short put = 0;       // the poll(2) events the backend holds for it
        bool paused = false;
        bool later = false;  // output queued since the last pass: its events wait for the next
        time_t last = 0;
        std::string in, out;
    };
    struct Listener {
        int fd = -1;
        EvAcceptFn fn = nullptr;
        void* arg = nullptr;
        int per_pass = 1;
        int id = -1;         // its name in the backend's set (above the channels)
    };
    bool valid(int c) const { return c >= 0 && c < size(); }
    void update(int c);                // the channel's events in the backend
    void accept_on(Listener& l);
    void starve(bool on);

    EvLines rules_;
    std::vector<Chan> chans_;
    std::vector<char> rbuf_;  // what one recv() brings, before it joins a channel's input
    std::vector<Listener> listeners_;
    std::unique_ptr<EvBackend> poll_;
    std::vector<EvReady> ready_;
    std::vector<std::pair<int, short>> polled_;  // what the backend found
    std::vector<int> later_;   // channels whose write interest the next pass settles
    int next_listener_ = 0;
    bool starved_ = false;     // listeners stopped for want of descriptors
    bool told_ = false;        // on_accept heard of the pause (until the queue is empty again)
    time_t starved_at_ = 0;
    int last_poll_ = 0;
};
