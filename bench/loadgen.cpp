// loadgen - load generator for the SMTP and POP3 servers
//
// One process, many non-blocking connections on one epoll loop.  Modes:
//   smtp   N parallel sessions hand M messages of S bytes to the given
//          recipients; each message's time runs from connect (first message
//          of a connection) or from MAIL (later messages of a reused
//          connection) to the 250 after the final dot.  With --per-message 1
//          every message has a connection of its own and all N connections
//          are opened at once (a burst of N, kept up while messages remain)
//   sink   a minimal SMTP server that accepts everything and counts messages
//   pop3   one session per user: log in, STAT, RETR and DELE every message
//          (or RETR only the first few), QUIT
//   idle   open C connections, read the greeting and hold them until told
//          to stop or the duration is over
// Results go to stdout as one JSON object; sink and idle also keep a small
// status file up to date (written to a temporary name and renamed), so a
// script can wait for "ready" and read the running count.  Every mode has a
// time limit and ends by itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The handler does nothing but set this flag, which is all a signal handler can do portably. The
// event loops of the four modes test it on each turn and end normally, so the result line is still
// printed after SIGTERM or SIGINT.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// The steady clock never jumps when the system time is set, so differences stay valid for limits
// and latencies.
double secs_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Options as "--name value" pairs; flags without a value get "1".
struct Opts {
    // A repeated option keeps all its values in command-line order. get() looks at the last one,
    // all() returns the whole list, which idle mode uses to take several --server options.
    std::map<std::string, std::vector<std::string>> v;
    // The last value wins: "--size 10 --size 20" gives "20". The default applies when the option
    // was not given; a value given as an empty string comes back empty.
    std::string get(const std::string& k, const std::string& def = "") const {
        auto it = v.find(k);
        return it == v.end() || it->second.empty() ? def : it->second.back();
    }
    // An absent or empty value gives def, but text that does not start with a number gives 0, as
    // strtol does. Callers clamp with std::max where 0 or a negative number would not work.
    long num(const std::string& k, long def) const {
        std::string s = get(k);
        return s.empty() ? def : std::strtol(s.c_str(), nullptr, 10);
    }
    double real(const std::string& k, double def) const {
        std::string s = get(k);
        return s.empty() ? def : std::strtod(s.c_str(), nullptr);
    }
    std::vector<std::string> all(const std::string& k) const {
        auto it = v.find(k);
        return it == v.end() ? std::vector<std::string>{} : it->second;
    }
};

// Starts at index 2 because argv[1] is the mode. Names are not checked against a list, so an
// option that the mode does not read has no effect.
bool parse_opts(int argc, char** argv, Opts& o) {
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            std::fprintf(stderr, "loadgen: unexpected argument %s\n", a.c_str());
            return false;
        }
        a = a.substr(2);
        // The next argument counts as a value unless it starts with two dashes. A negative number
        // has one dash, so "--retr -1" stores "-1", while "--reuse --size 10" stores "1" for
        // reuse.
        if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
            o.v[a].push_back(argv[++i]);
        } else {
            o.v[a].push_back("1");
        }
    }
    return true;
}

// Empty pieces are dropped: "a,,b," gives "a" and "b", and an empty string gives an empty vector.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p <= s.size()) {
        size_t q = s.find(sep, p);
        if (q == std::string::npos) q = s.size();
        if (q > p) out.push_back(s.substr(p, q - p));
        // When no separator is left, q is the length of s, so p becomes one more than that and the
        // loop ends.
        p = q + 1;
    }
    return out;
}

// Takes a numeric IPv4 address, a colon and a port. inet_pton does not resolve host names, so
// "localhost:25" returns false.
bool parse_addr(const std::string& hp, sockaddr_in& sa) {
    size_t c = hp.rfind(':');
    if (c == std::string::npos) return false;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(hp.c_str() + c + 1)));
    return inet_pton(AF_INET, hp.substr(0, c).c_str(), &sa.sin_addr) == 1;
}

// Each connection costs a descriptor, so the soft limit is raised to the hard limit, which needs
// no privilege. If it fails the run goes on with the old limit, and opening sockets fails later
// when that is reached.
void raise_nofile() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

struct Stats {
    std::vector<double> lat;  // milliseconds
    // Nearest-rank percentile: the smallest sample with at least the share p of all samples at or
    // below it. With 10 samples, p = 0.5 gives rank 5 (index 4) and p = 0.99 gives ceil(9.9) = 10
    // (index 9). Sorting happens in place, so the order of arrival is lost. Without samples the
    // result is 0.
    double pct(double p) {
        if (lat.empty()) return 0;
        std::sort(lat.begin(), lat.end());
        size_t k = static_cast<size_t>(std::ceil(p * static_cast<double>(lat.size())));
        if (k == 0) k = 1;
        return lat[std::min(k, lat.size()) - 1];
    }
};

// Does nothing without a path, which is how the status file is turned off. A file that cannot be
// opened is skipped silently, so the run itself does not depend on it.
void write_status(const std::string& path, const std::string& text) {
    if (path.empty()) return;
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
    // rename() replaces the old file in one step, so a reader gets either the old text or the new
    // one, never half of it. The temporary file lies in the same directory because a rename cannot
    // cross file systems.
    std::rename(tmp.c_str(), path.c_str());
}

// One connection: buffered input split into lines, pending output.
struct Conn {
    // Owned by this object: the destructor closes it, so nobody else may close a descriptor once
    // it has been handed to Loop::add.
    int fd = -1;
    std::string in;
    // Input before this offset has been consumed. next_line() and the sink's data scan move it
    // forward; compact() removes the consumed part.
    size_t inpos = 0;
    std::string out;
    // Output before this offset has been taken by the socket; the rest waits for the next flush.
    size_t outpos = 0;
    bool connecting = false;
    // Mirrors whether EPOLLOUT is registered for fd. flush() compares against it to avoid needless
    // epoll_ctl calls, so the two must change together.
    bool want_out = false;
    // Holds a value of the running mode's own enum, or in idle mode 0, 1 or 2. Each of the client
    // enums starts with its "connecting" state, which matches the initial 0.
    int state = 0;
    // Start of the connection, set by smtp and pop3 mode. Loop::unanswered measures the wait for
    // the greeting from here.
    Clock::time_point t0;
    // mode-specific
    int msgs_here = 0;
    long cur = -1;  // message index (smtp) or user index (pop3)
    // In pop3 mode n is the message count from STAT and i the number of the message being fetched,
    // starting from 1. In smtp mode i is the index of the recipient within the current message,
    // starting from 0.
    long n = 0, i = 0;
    std::string reply;  // reply lines collected so far
    bool multiline = false;
    // Size so far of the message the sink is receiving; added to the total when the message is
    // complete.
    size_t bytes = 0;
    // Start of the step being timed: the message in smtp mode, the STAT, UIDL or RETR command in
    // pop3 mode.
    Clock::time_point tmsg;
    unsigned dot = 0;  // sink: progress through CR LF . CR LF

    ~Conn() {
        if (fd >= 0) ::close(fd);
    }
    // next_line - a whole line without its CR LF, if one is buffered
    bool next_line(std::string_view& line) {
        // The view handed out points into the buffer, so it is valid only until the input changes
        // or the connection is dropped. Copy the text before either. An incomplete line stays
        // buffered and false is returned until its line feed arrives.
        size_t e = in.find('\n', inpos);
        if (e == std::string::npos) {
            if (inpos > 0 && inpos == in.size()) {
                in.clear();
                inpos = 0;
            }
            return false;
        }
        size_t len = e - inpos;
        // A bare line feed ends a line too; the carriage return is removed only if it is there.
        if (len > 0 && in[e - 1] == '\r') len--;
        line = std::string_view(in).substr(inpos, len);
        inpos = e + 1;
        return true;
    }
    void compact() {
        // Erasing moves the unread rest to the front, so it is done only when that costs nothing
        // (all was read) or when more than 64 KiB of consumed input has piled up.
        if (inpos > 65536 || inpos == in.size()) {
            in.erase(0, inpos);
            inpos = 0;
        }
    }
};

class Loop {
public:
    Loop() { ep_ = epoll_create1(EPOLL_CLOEXEC); }
    ~Loop() {
        // Destroying the connections closes their sockets first, while the epoll descriptor is
        // still open.
        conns_.clear();
        if (ep_ >= 0) ::close(ep_);
    }
    int ep() const { return ep_; }

    // Takes ownership of fd and registers it. The pointer returned stays valid until drop(), even
    // if the table grows, because the table holds pointers and the Conn itself does not move.
    Conn* add(int fd, bool connecting) {
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->connecting = connecting;
        // Must match the event mask below: a connecting socket is registered with EPOLLOUT, since
        // becoming writable is how the end of a non-blocking connect is reported.
        c->want_out = connecting;
        epoll_event ev{};
        ev.events = EPOLLIN | (connecting ? uint32_t{EPOLLOUT} : 0u);
        ev.data.fd = fd;
        epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
        Conn* p = c.get();
        // The table is indexed by descriptor number. The kernel hands out the lowest free number,
        // so it stays about as long as the highest number of descriptors open at once.
        if (static_cast<size_t>(fd) >= conns_.size()) conns_.resize(fd + 1);
        conns_[fd] = std::move(c);
        return p;
    }
    // Deletes the Conn and thereby closes the socket. The caller's pointer and any line view taken
    // from it are dead afterwards, which is why the event loops set a "gone" flag.
    void drop(Conn* c) {
        // The number is copied first because it is still needed while the Conn that holds it is
        // being destroyed.
        int fd = c->fd;
        epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        conns_[fd].reset();
    }
    // Returns nullptr for a number beyond the table or a slot that drop() has emptied.
    Conn* get(int fd) { return static_cast<size_t>(fd) < conns_.size() ? conns_[fd].get() : nullptr; }
    // unanswered - connections still waiting for their greeting after secs seconds
    std::vector<Conn*> unanswered(int greet_state, double secs) {
        // The result is a separate list, so the caller can drop the connections while walking it.
        // Connections still in the connect phase count as well, since their state has not reached
        // greet_state yet.
        std::vector<Conn*> out;
        for (auto& c : conns_)
            if (c && (c->connecting || c->state == greet_state) && secs_since(c->t0) > secs) out.push_back(c.get());
        return out;
    }

    // send - queue text and write what the socket takes now
    void send(Conn* c, std::string_view s) {
        // The buffer is reset only when everything in it has gone out. Otherwise the new text is
        // appended behind the unsent rest, which keeps the bytes in order.
        if (c->outpos == c->out.size()) {
            c->out.clear();
            c->outpos = 0;
        }
        c->out.append(s);
        // The result is not passed on and nothing is dropped here, so c is still valid after
        // send(). What the socket does not take now goes out on a later EPOLLOUT.
        flush(c);
    }
    // flush - false when the connection broke
    bool flush(Conn* c) {
        while (c->outpos < c->out.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE.
            ssize_t w = ::send(c->fd, c->out.data() + c->outpos, c->out.size() - c->outpos, MSG_NOSIGNAL);
            if (w > 0) {
                c->outpos += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
            return false;
        }
        // EPOLLOUT is requested only while output is waiting. Epoll is level-triggered here, so
        // leaving it on for an idle socket, which is nearly always writable, would make every
        // epoll_wait return at once.
        bool want = c->outpos < c->out.size();
        if (want != c->want_out) {
            epoll_event ev{};
            ev.events = EPOLLIN | (want ? uint32_t{EPOLLOUT} : 0u);
            ev.data.fd = c->fd;
            epoll_ctl(ep_, EPOLL_CTL_MOD, c->fd, &ev);
            c->want_out = want;
        }
        return true;
    }
    // fill - read what is there; false on end of file or error
    bool fill(Conn* c) {
        char buf[65536];
        for (;;) {
            ssize_t r = ::recv(c->fd, buf, sizeof buf, 0);
            if (r > 0) {
                c->in.append(buf, static_cast<size_t>(r));
                // A read shorter than the buffer has most likely emptied the socket, so the extra
                // recv is saved. If more arrives, or the end of file follows, level-triggered
                // epoll reports the socket again.
                if (static_cast<size_t>(r) < sizeof buf) return true;
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) return true;
            // Data read before the end of file stays in the input buffer. Callers therefore work
            // through the buffered lines first and act on the false result afterwards.
            return false;
        }
    }

private:
    int ep_ = -1;
    std::vector<std::unique_ptr<Conn>> conns_;
};

// Returns a non-blocking socket, usually with the connect still in progress, or -1. The caller
// owns it and learns the outcome through connect_done(). With src null the kernel picks the local
// address.
int connect_to(const sockaddr_in& sa, const sockaddr_in* src) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Turns off Nagle's algorithm, which could hold back a short command until earlier data is
    // acknowledged and so add to the measured times.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (src && ::bind(fd, reinterpret_cast<const sockaddr*>(src), sizeof *src) != 0) {
        ::close(fd);
        return -1;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Call it once epoll reports the socket writable or in error; SO_ERROR then holds the result of
// the connect. The connecting flag is cleared on failure as well, but the state is still the
// connecting one, so close_conn still takes the connection off the greeting count.
bool connect_done(Conn* c) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    c->connecting = false;
    return err == 0;
}

// reply_step - collect one line of an SMTP reply; true once the reply is whole
bool reply_step(Conn* c, std::string_view line) {
    // A dash as the fourth character means that more lines follow: "250-8BITMIME" gives false,
    // "250 SIZE 0" gives true. A bare "250" also ends the reply.
    c->reply.append(line);
    c->reply.push_back('\n');
    return !(line.size() > 3 && line[3] == '-');
}

// Reads the code from the last line of a collected reply. For "250-a" and "250 b", each followed
// by a line feed (12 characters), the search starts at index 10 to skip the final line feed, finds
// the one at index 5 and parses from 6. A single line is parsed from its start. Text without a
// number gives 0, which matches none of the expected codes.
int reply_code(const std::string& r) {
    size_t last = r.rfind('\n', r.size() >= 2 ? r.size() - 2 : 0);
    const char* p = r.c_str() + (last == std::string::npos || r.size() < 2 ? 0 : last + 1);
    return std::atoi(p);
}

// Returns the text with its quotes. Server replies end up in last_error, so quotes, backslashes
// and control characters in them must not break the JSON line. Bytes from 0x80 up are passed
// through unchanged.
std::string json_str(std::string_view s) {
    std::string o = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') {
            o.push_back('\\');
            o.push_back(ch);
        } else if (static_cast<unsigned char>(ch) < 0x20) {
            // The escape is six characters plus the terminator, so eight bytes are enough. The
            // unsigned cast in the test above keeps bytes from 0x80 up out of this branch where
            // char is signed.
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", ch);
            o += b;
        } else {
            o.push_back(ch);
        }
    }
    return o + "\"";
}

// ---------------------------------------------------------------- smtp

// make_body - S bytes of text in CR LF lines, some beginning with "." and
// "From ", returned in wire form (dot-stuffed, without the final dot)
std::string make_body(size_t size, size_t& raw_len) {
    std::string raw;
    unsigned k = 0;
    // Whole lines are added until the size is reached, so the result can be up to one line longer
    // than asked. Each line is filled to 72 characters and becomes 74 with CR LF: a size of 1
    // gives 74 bytes, a size of 724 gives ten lines or 740 bytes.
    while (raw.size() < size) {
        std::string line;
        if (k % 17 == 5) line = ".a line with a leading dot " + std::to_string(k);
        else if (k % 23 == 7) line = "From the start of a line " + std::to_string(k);
        else line = "line " + std::to_string(k) + " of the benchmark message body, plain text.";
        while (line.size() < 72) line.push_back(static_cast<char>('a' + (k + line.size()) % 26));
        raw += line + "\r\n";
        k++;
    }
    // The length before dot-stuffing, so that the payload count reflects the message and not its
    // wire form.
    raw_len = raw.size();
    std::string wire;
    // About one line in 17 gains one byte, far less than the two per cent reserved here, so larger
    // bodies are built without reallocation.
    wire.reserve(raw.size() + raw.size() / 50);
    size_t p = 0;
    while (p < raw.size()) {
        size_t e = raw.find('\n', p);
        // The receiver removes one leading dot from a line, so a line that starts with a dot gets
        // a second one. A line holding a single dot would otherwise end the message early.
        if (raw[p] == '.') wire.push_back('.');
        wire.append(raw, p, e - p + 1);
        p = e + 1;
    }
    return wire;
}

// Apart from S_CONN and S_GREET, a state names the command whose reply is awaited. A new
// connection runs from greeting to S_EHLO and S_MAIL; S_RSET comes only before a further message
// on the same connection. S_RCPT repeats once per recipient.
enum SmtpState { S_CONN, S_GREET, S_EHLO, S_RSET, S_MAIL, S_RCPT, S_DATA, S_DOT, S_QUIT };

// Each connection is a small state machine: a complete reply checks the code for the current state
// and sends the next command, so there is one command in flight per connection. The exit code is 0
// only if every requested message was accepted, 1 otherwise and 2 for a bad address.
int run_smtp(const Opts& o) {
    sockaddr_in sa{};
    if (!parse_addr(o.get("server", "127.0.0.1:25"), sa)) {
        std::fprintf(stderr, "loadgen: bad --server\n");
        return 2;
    }
    const long sessions = std::max(1L, o.num("sessions", 1));
    const long total = std::max(0L, o.num("messages", 1));
    const size_t size = static_cast<size_t>(std::max(1L, o.num("size", 1024)));
    const bool per_message = o.num("per-message", 0) != 0;
    // per-message wins over reuse: with it set, a connection always quits after one message.
    const bool reuse = !per_message && o.num("reuse", 1) != 0;
    const double limit = o.real("timeout", 300);
    // Connects in flight at once stay below the server's listen backlog: a
    // connection the full queue drops looks established here and never gets
    // its greeting.  One that still gets none is given up and made again.
    const long ramp = per_message ? sessions : std::max(1L, o.num("ramp", 16));
    const double greet_wait = o.real("greeting-timeout", 10);
    std::vector<std::string> rcpts = split(o.get("rcpt", "postmaster@localhost"), ',');
    const long per_msg = std::max(1L, o.num("rcpts-per-message", 1));
    const std::string from = o.get("from", "bench@client.example");
    const std::string helo = o.get("helo", "client.example");
    size_t raw_len = 0;
    // About 300 bytes are set aside for the headers added per message. A size of 1024 asks for 724
    // bytes of body. The test matters because size is unsigned: 200 - 300 would wrap to a huge
    // number, so small sizes ask for 1 byte and get one line.
    const std::string body = make_body(size > 300 ? size - 300 : 1, raw_len);

    Loop loop;
    Stats st;
    // next is the index of the next message to hand out, and done counts those accepted with 250.
    // An index is never handed out twice, so a message lost with its connection counts as an error
    // and keeps done below total.
    long next = 0, done = 0, errors = 0, conns_made = 0, retries = 0;
    // running counts open connections, greeting those among them that have not been greeted yet.
    // The ramp limit and the end of the main loop rest on these two, so each connection must be
    // added and removed exactly once.
    long running = 0, greeting = 0;
    std::string last_error;
    size_t payload = 0;
    auto t_start = Clock::now();

    auto start_conn = [&]() -> bool {
        int fd = connect_to(sa, nullptr);
        if (fd < 0) {
            errors++;
            last_error = std::string("connect: ") + std::strerror(errno);
            return false;
        }
        Conn* c = loop.add(fd, true);
        c->state = S_CONN;
        // Taken right after the non-blocking connect was started, so the time of the first message
        // includes the handshake, the greeting and EHLO.
        c->t0 = Clock::now();
        conns_made++;
        running++;
        greeting++;
        return true;
    };
    auto close_conn = [&](Conn* c) {
        // Takes the connection off the greeting count only if it is still in it. The S_GREET case
        // below lowers the count and moves the state on before anything can close the connection,
        // so it is not subtracted twice.
        if (c->connecting || c->state == S_CONN || c->state == S_GREET) greeting--;
        loop.drop(c);
        running--;
    };
    // Counts an error and closes; c must not be used afterwards.
    auto fail = [&](Conn* c, const std::string& why) {
        errors++;
        last_error = why;
        close_conn(c);
    };
    // Gives the connection its next message, or ends the session when none are left. Called after
    // EHLO and, on a reused connection, after each accepted message.
    auto begin_message = [&](Conn* c) {
        if (next >= total) {
            c->state = S_QUIT;
            loop.send(c, "QUIT\r\n");
            return;
        }
        c->cur = next++;
        // The first message counts from the connect. For later ones the time set here is replaced
        // when the reply to RSET arrives, so RSET is not part of the figure.
        c->tmsg = c->msgs_here == 0 ? c->t0 : Clock::now();
        c->i = 0;
        if (c->msgs_here > 0) {
            c->state = S_RSET;
            loop.send(c, "RSET\r\n");
        } else {
            c->state = S_MAIL;
            loop.send(c, "MAIL FROM:<" + from + ">\r\n");
        }
    };
    // Recipients are used in rotation across messages. With three addresses and two per message,
    // message 0 goes to addresses 0 and 1, message 1 to 2 and 0, because (1 * 2 + 1) % 3 is 0.
    auto rcpt_of = [&](Conn* c) { return rcpts[static_cast<size_t>(c->cur * per_msg + c->i) % rcpts.size()]; };

    // At least one connection is opened even with --messages 0; it greets, sends EHLO and quits,
    // since begin_message finds nothing to hand out.
    for (long k = 0; k < sessions && k < std::max(1L, total) && k < ramp; k++) start_conn();
    epoll_event evs[256];
    bool timed_out = false;
    while (running > 0 && !g_stop) {
        // Such a connection has not taken a message yet, so closing it loses none and counts as a
        // retry, not an error. The loop at the end of the turn opens a replacement.
        for (Conn* c : loop.unanswered(S_GREET, greet_wait)) {
            close_conn(c);
            retries++;
        }
        if (secs_since(t_start) > limit) {
            timed_out = true;
            break;
        }
        // The 200 ms timeout makes sure the stop flag, the time limit and the greeting timeout are
        // looked at even when no socket has anything to report.
        int n = epoll_wait(loop.ep(), evs, 256, 200);
        for (int e = 0; e < n; e++) {
            Conn* c = loop.get(evs[e].data.fd);
            if (!c) continue;
            if (c->connecting) {
                // Until the socket is writable or in error the connect has no result to read.
                if (!(evs[e].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) continue;
                if (!connect_done(c)) {
                    fail(c, "connect refused");
                    continue;
                }
                c->state = S_GREET;
                // Nothing is queued at this point; the call is made for its side effect of taking
                // EPOLLOUT off the registration. A greeting that has already arrived is reported
                // by the next epoll_wait.
                loop.flush(c);
                continue;
            }
            if ((evs[e].events & EPOLLOUT) && !loop.flush(c)) {
                fail(c, "write failed");
                continue;
            }
            if (!(evs[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            bool open = loop.fill(c);
            std::string_view line;
            bool gone = false;
            // gone is tested first because c may have been deleted while handling the previous
            // line.
            while (!gone && c->next_line(line)) {
                if (!reply_step(c, line)) continue;
                int code = reply_code(c->reply);
                // A copy, because bad() closes the connection, which would take the Conn's own
                // string with it.
                std::string reply = c->reply;
                c->reply.clear();
                auto bad = [&](const char* what) {
                    fail(c, std::string(what) + ": " + reply.substr(0, reply.find('\n')));
                    gone = true;
                };
                switch (c->state) {
                case S_GREET:
                    greeting--;
                    // The state moves on before the code is checked: a refused greeting goes
                    // through close_conn, which would lower the greeting count again in S_GREET.
                    c->state = S_EHLO;
                    if (code != 220) { bad("greeting"); break; }
                    loop.send(c, "EHLO " + helo + "\r\n");
                    break;
                case S_EHLO:
                    if (code != 250) { bad("EHLO"); break; }
                    begin_message(c);
                    break;
                case S_RSET:
                    if (code != 250) { bad("RSET"); break; }
                    c->state = S_MAIL;
                    c->tmsg = Clock::now();  // a reused session's message is timed from its MAIL
                    loop.send(c, "MAIL FROM:<" + from + ">\r\n");
                    break;
                case S_MAIL:
                    if (code != 250) { bad("MAIL"); break; }
                    c->state = S_RCPT;
                    loop.send(c, "RCPT TO:<" + rcpt_of(c) + ">\r\n");
                    break;
                case S_RCPT:
                    // 251 is also a success reply in SMTP: the server accepts the recipient and
                    // will forward the mail.
                    if (code != 250 && code != 251) { bad("RCPT"); break; }
                    // i is raised before the test, so rcpt_of already picks the next address. With
                    // per_msg = 2 the first reply sends a second RCPT and the second reply sends
                    // DATA.
                    if (++c->i < per_msg) {
                        loop.send(c, "RCPT TO:<" + rcpt_of(c) + ">\r\n");
                        break;
                    }
                    c->state = S_DATA;
                    loop.send(c, "DATA\r\n");
                    break;
                case S_DATA: {
                    if (code != 354) { bad("DATA"); break; }
                    c->state = S_DOT;
                    // The header names only the first recipient, even if the envelope has several.
                    // The message index makes the Message-ID differ within a run, the process id
                    // between runs on one machine.
                    std::string head = "From: Bench <" + from + ">\r\nTo: <" + rcpts[static_cast<size_t>(c->cur * per_msg) % rcpts.size()] +
                                       ">\r\nSubject: bench message " + std::to_string(c->cur) +
                                       "\r\nMessage-ID: <bench." + std::to_string(c->cur) + "." +
                                       std::to_string(getpid()) + "@client.example>\r\n\r\n";
                    payload += head.size() + raw_len;
                    std::string msg;
                    msg.reserve(head.size() + body.size() + 3);
                    msg += head;
                    msg += body;
                    // The body ends with CR LF, so these three bytes form the line with the single
                    // dot that ends the data.
                    msg += ".\r\n";
                    // A message larger than the socket buffer stays queued in the Conn, and the
                    // EPOLLOUT branch above sends the rest bit by bit while other sessions go on.
                    loop.send(c, msg);
                    break;
                }
                case S_DOT:
                    if (code != 250) { bad("end of data"); break; }
                    st.lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c->tmsg).count());
                    done++;
                    // Must be raised before begin_message, which takes a count above 0 as the sign
                    // that RSET has to come first.
                    c->msgs_here++;
                    c->cur = -1;
                    if (reuse) {
                        begin_message(c);
                    } else {
                        c->state = S_QUIT;
                        loop.send(c, "QUIT\r\n");
                    }
                    break;
                case S_QUIT:
                    // The reply code does not matter: the messages were already acknowledged.
                    close_conn(c);
                    gone = true;
                    break;
                default:
                    break;
                }
            }
            if (gone) continue;
            if (!open) {
                // A server may close after QUIT without a reply that was seen; that is a normal
                // end here. In any other state the session was cut short.
                if (c->state == S_QUIT) {
                    close_conn(c);
                } else {
                    fail(c, "connection closed by the server");
                }
                continue;
            }
            c->compact();
        }
        // sessions lost to errors are replaced while messages remain
        while (!g_stop && running < sessions && greeting < ramp && next + greeting < total && errors < total) {
            // The condition sets aside one message for each connection still waiting for its
            // greeting, so connections are not opened for messages already spoken for. Leaving at
            // the first failure avoids hammering connect() within one turn, and since a failure
            // raises errors, the errors < total test ends the attempts over time. In per-message
            // mode this loop also opens the connection for each following message.
            if (!start_conn()) break;
        }
    }
    double secs = secs_since(t_start);
    double p50 = st.pct(0.5), p99 = st.pct(0.99);
    std::printf("{\"mode\":\"smtp\",\"sessions\":%ld,\"size\":%zu,\"count\":%ld,\"errors\":%ld,"
                "\"connections\":%ld,\"retries\":%ld,\"seconds\":%.3f,\"msgs_per_s\":%.1f,\"payload_bytes\":%zu,"
                "\"median_ms\":%.2f,\"p99_ms\":%.2f,\"timing\":\"%s\",\"timed_out\":%s,\"last_error\":%s}\n",
                sessions, size, done, errors, conns_made, retries, secs, secs > 0 ? done / secs : 0.0, payload, p50,
                p99, reuse ? "connect or MAIL to 250" : "connect to 250", timed_out ? "true" : "false",
                json_str(last_error).c_str());
    return done == total ? 0 : 1;
}

// ---------------------------------------------------------------- sink

enum SinkState { K_CMD, K_DATA };

// Serves all clients from one loop until a signal comes or the duration is over, and returns 0 in
// both cases. Messages are counted and their content is thrown away.
int run_sink(const Opts& o) {
    sockaddr_in sa{};
    if (!parse_addr(o.get("listen", "127.0.0.2:2525"), sa)) {
        std::fprintf(stderr, "loadgen: bad --listen\n");
        return 2;
    }
    const double limit = o.real("duration", 600);
    const std::string status = o.get("status");
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    // Allows a restart on the same port while connections of an earlier run are still in
    // TIME_WAIT.
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 512) != 0) {
        std::fprintf(stderr, "loadgen: sink cannot listen: %s\n", std::strerror(errno));
        return 2;
    }
    Loop loop;
    epoll_event lev{};
    lev.events = EPOLLIN;
    // The listening socket is registered directly and has no Conn; the event loop recognises it by
    // its number.
    lev.data.fd = ls;
    epoll_ctl(loop.ep(), EPOLL_CTL_ADD, ls, &lev);
    long messages = 0, sessions = 0, recipients = 0;
    size_t bytes = 0;
    auto t_start = Clock::now();
    auto t_status = Clock::now();
    auto put_status = [&]() {
        write_status(status, "ready 1\nmessages " + std::to_string(messages) + "\nrecipients " +
                                 std::to_string(recipients) + "\nbytes " + std::to_string(bytes) + "\n");
    };
    // First written after listen() has succeeded, so a script that finds the file can connect at
    // once.
    put_status();
    epoll_event evs[256];
    while (!g_stop && secs_since(t_start) < limit) {
        int n = epoll_wait(loop.ep(), evs, 256, 100);
        for (int e = 0; e < n; e++) {
            int fd = evs[e].data.fd;
            if (fd == ls) {
                // Takes all waiting connections in one go, until accept4 fails, normally because
                // the queue is empty.
                for (;;) {
                    int s = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (s < 0) break;
                    Conn* c = loop.add(s, false);
                    c->state = K_CMD;
                    sessions++;
                    loop.send(c, "220 sink.bench ESMTP ready\r\n");
                }
                continue;
            }
            Conn* c = loop.get(fd);
            if (!c) continue;
            if ((evs[e].events & EPOLLOUT) && !loop.flush(c)) {
                loop.drop(c);
                continue;
            }
            bool open = loop.fill(c);
            bool gone = false;
            // One read can hold several commands, or the end of a message followed by the next
            // command, so the loop switches between line and data handling until the buffer holds
            // nothing more to act on.
            while (!gone) {
                if (c->state == K_DATA) {
                    // Scan for CR LF . CR LF; the data starts as if behind a CR LF.
                    size_t p = c->inpos;
                    const std::string& in = c->in;
                    // The number of terminator characters matched so far, kept in the Conn between
                    // reads. If a read ends after CR LF and the dot, d is 3 and the next read
                    // needs only CR LF to finish the message.
                    unsigned d = c->dot;
                    static const char kEnd[] = "\r\n.\r\n";
                    // A mismatch goes back to 0, or to 1 if the character is itself a CR that may
                    // begin the terminator. For a stuffed line, CR LF and two dots, d reaches 3
                    // and falls to 0 at the second dot, so the message goes on. The loop stops
                    // right behind the terminator, leaving any following command in the buffer.
                    for (; p < in.size() && d < 5; p++) {
                        if (in[p] == kEnd[d]) d++;
                        else d = in[p] == '\r' ? 1 : 0;
                    }
                    // Counts wire bytes, including stuffed dots and the terminator: "a" CR LF,
                    // dot, CR LF counts as 6.
                    c->bytes += p - c->inpos;
                    c->inpos = p;
                    c->dot = d;
                    // The whole input was consumed without finding the end, so more data is
                    // needed.
                    if (d < 5) break;
                    messages++;
                    bytes += c->bytes;
                    c->state = K_CMD;
                    loop.send(c, "250 queued\r\n");
                    continue;
                }
                std::string_view line;
                if (!c->next_line(line)) break;
                // Only the first four characters are compared, without regard to case. HELO, MAIL,
                // RSET, NOOP and unknown commands all fall through to the plain 250 at the end.
                std::string up(line.substr(0, 4));
                for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                if (up == "EHLO") {
                    loop.send(c, "250-sink.bench\r\n250-8BITMIME\r\n250 SIZE 0\r\n");
                } else if (up == "DATA") {
                    c->state = K_DATA;
                    // Two characters count as already matched, so a lone dot line directly after
                    // the 354 ends an empty message.
                    c->dot = 2;
                    c->bytes = 0;
                    loop.send(c, "354 go ahead\r\n");
                } else if (up == "QUIT") {
                    loop.send(c, "221 bye\r\n");
                    // The Conn is deleted here, so the loop must end through gone without touching
                    // c again.
                    loop.drop(c);
                    gone = true;
                } else if (up == "RCPT") {
                    recipients++;
                    loop.send(c, "250 ok\r\n");
                } else {
                    loop.send(c, "250 ok\r\n");
                }
            }
            if (gone) continue;
            if (!open) {
                loop.drop(c);
                continue;
            }
            c->compact();
        }
        // The counters change with each message, but the file is rewritten at most about ten times
        // a second.
        if (secs_since(t_status) > 0.1) {
            put_status();
            t_status = Clock::now();
        }
    }
    // Writes the final counts, which the interval above may have held back.
    put_status();
    ::close(ls);
    std::printf("{\"mode\":\"sink\",\"sessions\":%ld,\"messages\":%ld,\"recipients\":%ld,\"bytes\":%zu,"
                "\"seconds\":%.3f}\n",
                sessions, messages, recipients, bytes, secs_since(t_start));
    return 0;
}

// ---------------------------------------------------------------- pop3

enum PopState { P_CONN, P_GREET, P_USER, P_PASS, P_STAT, P_UIDL, P_UIDL_DATA, P_RETR, P_RETR_DATA, P_DELE, P_QUIT };

// Each user is served by one session, and a connection carries the user's index in cur. The exit
// code is 0 only without errors and within the time limit.
int run_pop3(const Opts& o) {
    sockaddr_in sa{};
    if (!parse_addr(o.get("server", "127.0.0.1:110"), sa)) {
        std::fprintf(stderr, "loadgen: bad --server\n");
        return 2;
    }
    // users as name:password, comma-separated; or --prefix P --users U --password W
    std::vector<std::pair<std::string, std::string>> users;
    for (const auto& u : split(o.get("accounts"), ',')) {
        // Splits at the first colon, so a password may contain colons but not commas. An entry
        // without a colon gets an empty password.
        size_t c = u.find(':');
        users.emplace_back(u.substr(0, c), c == std::string::npos ? "" : u.substr(c + 1));
    }
    // Numbered users are added behind those from --accounts, so both forms can be combined.
    // --prefix u --users 2 adds u0 and u1 with the same password.
    for (long k = 0, n = o.num("users", 0); k < n; k++)
        users.emplace_back(o.get("prefix", "bench") + std::to_string(k), o.get("password"));
    // By default all users may be connected at once; ramp still limits how many of them wait for a
    // greeting.
    const long parallel = std::max(1L, o.num("sessions", static_cast<long>(users.size())));
    const long retr_max = o.num("retr", -1);  // -1: every message
    const bool dele = o.num("dele", 1) != 0;
    const bool uidl = o.num("uidl", 0) != 0;  // UIDL listing after STAT
    const double limit = o.real("timeout", 300);
    const long ramp = std::max(1L, o.num("ramp", 16));  // as in smtp mode
    const double greet_wait = o.real("greeting-timeout", 10);

    Loop loop;
    // st holds the time of each RETR up to its final dot, login the time from the connect to the
    // reply to PASS.
    Stats st, login;
    long next_user = 0, running = 0, errors = 0, retrieved = 0, deleted = 0, listed = 0, greeting = 0;
    long retries = 0;
    size_t bytes = 0;
    std::string last_error;
    double stat_ms_max = 0, uidl_ms_max = 0;
    long uidl_lines = 0;
    auto t_start = Clock::now();

    std::vector<long> again;  // users whose connection got no greeting
    // Opens one connection at most, and may return without opening any. The caller sees the
    // difference by comparing running before and after.
    auto start_conn = [&]() {
        if (greeting >= ramp) return;
        long who;
        // Users to be retried go first; next_user covers those not tried yet.
        if (!again.empty()) {
            who = again.back();
            again.pop_back();
        } else if (next_user < static_cast<long>(users.size())) {
            who = next_user++;
        } else {
            return;
        }
        int fd = connect_to(sa, nullptr);
        if (fd < 0) {
            // The user has been taken off the list and is not put back, so a connect that fails at
            // once costs that user's session and counts as one error.
            errors++;
            last_error = "connect failed";
            return;
        }
        Conn* c = loop.add(fd, true);
        c->cur = who;
        c->state = P_CONN;
        c->t0 = Clock::now();
        running++;
        greeting++;
    };
    auto close_conn = [&](Conn* c) {
        if (c->connecting || c->state == P_CONN || c->state == P_GREET) greeting--;
        loop.drop(c);
        running--;
    };
    auto more = [&]() {
        while (running < parallel && greeting < ramp &&
               (!again.empty() || next_user < static_cast<long>(users.size()))) {
            long before = running;
            start_conn();
            // running did not grow, so the connect failed; trying the rest in the same turn would
            // likely fail as well.
            if (running == before) break;
        }
    };
    more();
    epoll_event evs[256];
    bool timed_out = false;
    // Users still waiting keep the loop alive even with no connection open, so a turn in which all
    // connects failed does not end the run.
    while ((running > 0 || !again.empty() || next_user < static_cast<long>(users.size())) && !g_stop) {
        if (secs_since(t_start) > limit) {
            timed_out = true;
            break;
        }
        for (Conn* c : loop.unanswered(P_GREET, greet_wait)) {
            // The index must be saved before close_conn deletes the Conn.
            again.push_back(c->cur);
            close_conn(c);
            retries++;
        }
        // Fills the places that were freed by the last batch of events or by the timeouts above.
        more();
        int n = epoll_wait(loop.ep(), evs, 256, 200);
        for (int e = 0; e < n; e++) {
            Conn* c = loop.get(evs[e].data.fd);
            if (!c) continue;
            if (c->connecting) {
                if (!(evs[e].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) continue;
                if (!connect_done(c)) {
                    errors++;
                    last_error = "connect refused";
                    close_conn(c);
                    continue;
                }
                c->state = P_GREET;
                loop.flush(c);
                continue;
            }
            if ((evs[e].events & EPOLLOUT) && !loop.flush(c)) {
                errors++;
                last_error = "write failed";
                close_conn(c);
                continue;
            }
            if (!(evs[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            bool open = loop.fill(c);
            bool gone = false;
            std::string_view line;
            // Refers to the users vector, which does not change after setup, so it outlives the
            // connection.
            const auto& user = users[static_cast<size_t>(c->cur)];
            auto bad = [&](std::string_view what, std::string_view l) {
                errors++;
                // l usually points into the connection's input buffer, so its text is copied
                // before close_conn frees that buffer.
                last_error = std::string(what) + ": " + std::string(l);
                close_conn(c);
                gone = true;
            };
            // Fetches the next message or quits. POP3 numbers messages from 1, so i is raised
            // before it is sent. With --retr 3 a mailbox of 10 gives 3 fetches and one of 2 gives
            // 2; a negative value means all. An empty mailbox goes straight to QUIT.
            auto next_retr = [&]() {
                long want = retr_max < 0 ? c->n : std::min(retr_max, c->n);
                if (c->i < want) {
                    c->i++;
                    c->state = P_RETR;
                    c->tmsg = Clock::now();
                    loop.send(c, "RETR " + std::to_string(c->i) + "\r\n");
                } else {
                    c->state = P_QUIT;
                    loop.send(c, "QUIT\r\n");
                }
            };
            while (!gone && c->next_line(line)) {
                bool ok = line.rfind("+OK", 0) == 0;
                switch (c->state) {
                case P_GREET:
                    greeting--;
                    // Set before the check for the same reason as in smtp mode: close_conn must
                    // not lower greeting a second time.
                    c->state = P_USER;
                    if (!ok) { bad("greeting", line); break; }
                    loop.send(c, "USER " + user.first + "\r\n");
                    break;
                case P_USER:
                    if (!ok) { bad("USER", line); break; }
                    c->state = P_PASS;
                    loop.send(c, "PASS " + user.second + "\r\n");
                    break;
                case P_PASS:
                    if (!ok) { bad("PASS", line); break; }
                    // Covers the connect, the greeting, USER and PASS.
                    login.lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c->t0).count());
                    c->state = P_STAT;
                    c->tmsg = Clock::now();
                    loop.send(c, "STAT\r\n");
                    break;
                case P_STAT:
                    if (!ok) { bad("STAT", line); break; }
                    stat_ms_max = std::max(
                        stat_ms_max, std::chrono::duration<double, std::milli>(Clock::now() - c->tmsg).count());
                    // The reply is "+OK count size". For "+OK 12 3456" the text behind the first
                    // three characters is " 12 3456", from which atol reads 12.
                    c->n = std::atol(std::string(line.substr(3)).c_str());
                    listed += c->n;
                    c->i = 0;
                    if (uidl) {
                        c->state = P_UIDL;
                        c->tmsg = Clock::now();
                        loop.send(c, "UIDL\r\n");
                    } else {
                        next_retr();
                    }
                    break;
                case P_UIDL:
                    if (!ok) { bad("UIDL", line); break; }
                    // UIDL and RETR answer with a status line first; the lines behind it are
                    // handled in a state of their own until the single dot. Without the separate
                    // state a content line would be checked for "+OK".
                    c->state = P_UIDL_DATA;
                    break;
                case P_UIDL_DATA:
                    if (line == ".") {
                        uidl_ms_max = std::max(
                            uidl_ms_max, std::chrono::duration<double, std::milli>(Clock::now() - c->tmsg).count());
                        next_retr();
                    } else {
                        uidl_lines++;
                    }
                    break;
                case P_RETR:
                    if (!ok) { bad("RETR", line); break; }
                    c->state = P_RETR_DATA;
                    break;
                case P_RETR_DATA:
                    // Content lines that begin with a dot arrive with a second one, so a line of
                    // exactly one dot can only be the end.
                    if (line == ".") {
                        retrieved++;
                        st.lat.push_back(
                            std::chrono::duration<double, std::milli>(Clock::now() - c->tmsg).count());
                        if (dele) {
                            c->state = P_DELE;
                            // Message numbers do not shift after DELE; they hold until the session
                            // ends. So counting i upwards stays right whether messages are deleted
                            // or not.
                            loop.send(c, "DELE " + std::to_string(c->i) + "\r\n");
                        } else {
                            next_retr();
                        }
                    } else {
                        // Adds the CR LF that next_line removed. Stuffed dots are counted as
                        // received; the status line and the final dot are not.
                        bytes += line.size() + 2;
                    }
                    break;
                case P_DELE:
                    if (!ok) { bad("DELE", line); break; }
                    deleted++;
                    next_retr();
                    break;
                case P_QUIT:
                    // Unlike in smtp mode the reply is required, because a POP3 server removes the
                    // deleted messages only at QUIT. A connection closed before this reply counts
                    // as an error below.
                    if (!ok) { bad("QUIT", line); break; }
                    close_conn(c);
                    gone = true;
                    break;
                default:
                    break;
                }
            }
            if (gone) continue;
            if (!open) {
                errors++;
                last_error = "connection closed by the server";
                close_conn(c);
                continue;
            }
            c->compact();
        }
    }
    double secs = secs_since(t_start);
    double p50 = st.pct(0.5), p99 = st.pct(0.99), l50 = login.pct(0.5), l99 = login.pct(0.99);
    std::printf("{\"mode\":\"pop3\",\"users\":%zu,\"sessions\":%ld,\"listed\":%ld,\"count\":%ld,\"deleted\":%ld,"
                "\"errors\":%ld,\"retries\":%ld,\"bytes\":%zu,\"seconds\":%.3f,\"msgs_per_s\":%.1f,\"mb_per_s\":%.2f,"
                "\"median_ms\":%.2f,\"p99_ms\":%.2f,\"login_median_ms\":%.2f,\"login_p99_ms\":%.2f,"
                "\"stat_max_ms\":%.2f,\"uidl_max_ms\":%.2f,\"uidl_lines\":%ld,\"timed_out\":%s,\"last_error\":%s}\n",
                users.size(), parallel, listed, retrieved, deleted, errors, retries, bytes, secs,
                secs > 0 ? retrieved / secs : 0.0, secs > 0 ? bytes / secs / 1e6 : 0.0, p50, p99, l50, l99,
                stat_ms_max, uidl_ms_max, uidl_lines, timed_out ? "true" : "false", json_str(last_error).c_str());
    return errors == 0 && !timed_out ? 0 : 1;
}

// ---------------------------------------------------------------- idle

int run_idle(const Opts& o) {
    std::vector<sockaddr_in> targets;
    for (const auto& t : o.all("server")) {
        sockaddr_in sa{};
        if (!parse_addr(t, sa)) {
            std::fprintf(stderr, "loadgen: bad --server %s\n", t.c_str());
            return 2;
        }
        targets.push_back(sa);
    }
    if (targets.empty()) {
        std::fprintf(stderr, "loadgen: idle needs --server\n");
        return 2;
    }
    const long count = std::max(0L, o.num("count", 10));
    // The default for idle is its own, independent of the value used by smtp and pop3 mode.
    const long ramp = std::max(1L, o.num("ramp", 20));  // connects in flight at once
    const double limit = o.real("duration", 300);
    const std::string status = o.get("status");
    Loop loop;
    // pending counts connections without a greeting. Each of them ends either as established or as
    // failed. established goes down again when the server closes a greeted connection, and closed
    // then goes up.
    long started = 0, pending = 0, established = 0, closed = 0, failed = 0;
    auto t_start = Clock::now();
    auto t_status = Clock::now();
    // Turns true once and stays so, even if connections are lost later; the open and closed counts
    // show that.
    bool ready = false;
    auto put_status = [&]() {
        write_status(status, "ready " + std::string(ready ? "1" : "0") + "\nopen " + std::to_string(established) +
                                 "\nclosed " + std::to_string(closed) + "\nfailed " + std::to_string(failed) + "\n");
    };
    put_status();
    epoll_event evs[256];
    while (!g_stop && secs_since(t_start) < limit) {
        while (started < count && pending < ramp) {
            // Targets are used in turn: with two servers, connections 0, 2 and 4 go to the first,
            // 1 and 3 to the second.
            int fd = connect_to(targets[static_cast<size_t>(started) % targets.size()], nullptr);
            started++;
            if (fd < 0) {
                failed++;
                continue;
            }
            Conn* c = loop.add(fd, true);
            // 0 waits for the greeting, 1 is a held connection, 2 one that the server greeted with
            // something else.
            c->state = 0;
            pending++;
        }
        // Failed attempts count as settled too, so "ready 1" means that no attempt is outstanding,
        // not that all connections are open. A script has to read the open and failed counts as
        // well.
        if (!ready && started == count && pending == 0) {
            ready = true;
            put_status();
        }
        int n = epoll_wait(loop.ep(), evs, 256, 100);
        for (int e = 0; e < n; e++) {
            Conn* c = loop.get(evs[e].data.fd);
            if (!c) continue;
            if (c->connecting) {
                if (!(evs[e].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) continue;
                if (!connect_done(c)) {
                    failed++;
                    pending--;
                    loop.drop(c);
                    continue;
                }
                // Nothing is queued; this removes EPOLLOUT, which would otherwise wake the loop
                // all the time for connections that are only being held.
                loop.flush(c);
                continue;
            }
            bool open = loop.fill(c);
            std::string_view line;
            // The state leaves 0 with the first line, so only that line is judged and the counters
            // change once per connection.
            while (c->state == 0 && c->next_line(line)) {
                // the greeting: 220 or +OK means the server holds the connection for us
                c->state = (line.rfind("220", 0) == 0 || line.rfind("+OK", 0) == 0) ? 1 : 2;
                pending--;
                if (c->state == 1) established++;
                else failed++;
            }
            c->in.clear();
            c->inpos = 0;
            if (!open) {
                // A connection in state 2 was counted as failed when its greeting was read, so it
                // is dropped without changing a counter.
                if (c->state == 0) {
                    pending--;
                    failed++;
                } else if (c->state == 1) {
                    established--;
                    closed++;
                }
                loop.drop(c);
            }
        }
        // Limits the rewriting of the file to about five times a second while the counts change.
        if (secs_since(t_status) > 0.2) {
            put_status();
            t_status = Clock::now();
        }
    }
    put_status();
    std::printf("{\"mode\":\"idle\",\"asked\":%ld,\"open\":%ld,\"closed\":%ld,\"failed\":%ld,\"seconds\":%.3f}\n",
                count, established, closed, failed, secs_since(t_start));
    return 0;
}

void usage() {
    std::fprintf(stderr,
                 "usage: loadgen smtp --server IP:PORT --sessions N --messages M --size BYTES --rcpt A[,B...]\n"
                 "                    [--reuse 0|1] [--per-message 0|1] [--from ADDR] [--helo NAME] [--rcpts-per-message K] [--timeout S]\n"
                 "       loadgen sink --listen IP:PORT [--status FILE] [--duration S]\n"
                 "       loadgen pop3 --server IP:PORT (--accounts U:P,... | --users U --prefix P --password W)\n"
                 "                    [--sessions N] [--retr K] [--dele 0|1] [--uidl 0|1] [--timeout S]\n"
                 "       loadgen idle --server IP:PORT [--server ...] --count C [--ramp R] [--status FILE] "
                 "[--duration S]\n");
}

}  // namespace

// Exit code 2 means wrong usage, here or from a mode; otherwise the mode's own result is returned.
// Options are parsed before the mode name is looked at.
int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    Opts o;
    if (!parse_opts(argc, argv, o)) return 2;
    // Has to come before a mode opens its sockets.
    raise_nofile();
    struct sigaction sa {};
    // A signal also interrupts epoll_wait, which returns -1. The loop over the events then does
    // nothing and the loop condition finds the flag set, so a mode ends without waiting out its
    // timeout.
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Applies to the whole process, so writing the result to a closed pipe does not kill it
    // either; the sockets already use MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argv[1];
    int rc;
    if (mode == "smtp") rc = run_smtp(o);
    else if (mode == "sink") rc = run_sink(o);
    else if (mode == "pop3") rc = run_pop3(o);
    else if (mode == "idle") rc = run_idle(o);
    else {
        usage();
        return 2;
    }
    std::fflush(stdout);
    return rc;
}
