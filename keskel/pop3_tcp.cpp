// pop3_tcp - the POP3 server's listening socket, channel table and loop
//
// Sockets, their buffers and the descriptor set live in the common loop core
// (common/evloop.h) under the same channel numbers; channel states decide
// which events are asked for, exactly as the read/write/exception sets of a
// select loop would.  Input is assembled per channel in a 2000-byte buffer
// and handed out one line per pass; output that the socket does not take at
// once is kept (up to 9999 bytes) and flushed when the socket is writable.
#include "keskel/pop3_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/evloop.h"
#include "common/lang.h"
#include "common/libhooks.h"
#include "common/names.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_log.h"
#include "keskel/pop3_reply.h"
#include "keskel/pop3_tally.h"
#include "keskel/store_bull.h"
#include "keskel/store_conf.h"
#include "keskel/store_log.h"
#include "keskel/store_util.h"

namespace keskel {

namespace {

struct Chan {
    int state = T_CLOSED;
    sockaddr_in sin{};
    std::string ipnum, ipname;
    time_t timeout = 0;
    time_t wakeup = 0;
    int abort = 0;
};

std::vector<Chan> g_chan(MAXCHAN);
// Input: at most 2000 bytes, a NUL hides the rest, an over-long line is
// dropped; output: at most 9999 bytes.
EvLoop g_loop(MAXCHAN, EvLines{TCP_INBUF, 0, false, true, true, TCP_OUTBUF});
std::vector<int> g_events(MAXCHAN, 0);  // events of each channel in this pass
// The descriptor count channels may use: poll(2) has no set size, so the
// old 256 ceiling of select sets is lifted.
constexpr int kFdCeiling = 4096;
// Connections taken in one pass at most.
constexpr int kAcceptPerPass = 200;
int g_work = 0;          // things done in this pass (reads, writes, lines, accepts)
bool g_spun = false;     // the last pass's poll came back at once with nothing done
int g_listen = -1;
int g_nchan = 0;
int g_max_nchan = 0;
int g_maxchans = 100;
int g_pop_timeout = 600;
time_t g_shutdown = 0;
int g_noerrors = 0;
int g_werrno = 0;
std::string g_port_text;
void (*g_exit_hook)() = nullptr;
// The layers above, registered by their modules as the program starts.
// Plain pointers, set before main: constant-initialised, so a registration
// from another file's static initialiser always finds them ready.
void (*g_line_hook)(int, const std::string&) = nullptr;
void (*g_more_hook)(int) = nullptr;
void (*g_background_hook)() = nullptr;
void (*g_reload_hook)() = nullptr;
struct Worker {
    int (*fd)();
    int (*poll)();
};
Worker g_workers[TW_COUNT] = {};
void (*g_watch_hook)(std::vector<pollfd>&) = nullptr;
int g_passes = 0;
time_t g_last_sec = 0;

void check_chan(int chan) {
    if (chan < 0 || chan >= MAXCHAN) {
        emsg("Invalid channel number %d", chan);
        exit(1);
    }
}

void tcp_perror(const char* text) { emsg("tcp_perror: %s %s\n", text, strerror(g_werrno)); }

void setnonblock(int fd) {
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) != 0) emsg("setblock failed\n");
}

void set_cloexec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

int fd_of(int c) { return g_loop.fd(c); }

void shrink_nchan(int c) {
    if (c == g_nchan - 1) g_nchan--;
}

void chan_close_now(int c) {
    pchan_close(c);
    tcp_doclose(c);
}

void on_accept(EvLoop&, int, int fd, const sockaddr_in& sin, int err, void*);
void admit(int fd, const sockaddr_in& sin);

// goodbye - refuse an accepted connection with one line
void goodbye(int c, const char* why) {
    std::string line;
    line.resize(600);
    int n = snprintf(line.data(), line.size(), reply_fmt("-ERR %s, Goodbye\r\n").c_str(), why);
    line.resize(n > 0 ? static_cast<size_t>(n) : 0);
    tcp_write(c, line.data(), static_cast<int>(line.size()));
    tcp_close(c);
}

}  // namespace

int lport() {
    if (!g_port_text.empty()) return atoi(g_port_text.c_str());
    int p = pint("pop_port");
    return p > 0 ? p : 110;
}
void tcp_set_port_text(const std::string& port) { g_port_text = port.substr(0, 19); }
void tcp_set_shutdown(time_t when) { g_shutdown = when; }
time_t tcp_get_shutdown() { return g_shutdown; }
void tcp_set_exit_hook(void (*fn)()) { g_exit_hook = fn; }
void tcp_set_line_hook(void (*fn)(int, const std::string&)) { g_line_hook = fn; }
void tcp_set_more_hook(void (*fn)(int)) { g_more_hook = fn; }
void tcp_set_background_hook(void (*fn)()) { g_background_hook = fn; }
void tcp_set_reload_hook(void (*fn)()) { g_reload_hook = fn; }
void tcp_set_worker(int slot, int (*fd)(), int (*poll)()) {
    if (slot >= 0 && slot < TW_COUNT) g_workers[slot] = {fd, poll};
}
void tcp_set_watch_hook(void (*fn)(std::vector<pollfd>&)) { g_watch_hook = fn; }
void tcp_write_noerrors(int flag) { g_noerrors = flag; }

std::string reply_fmt(const char* english) {
    std::string t = my_lang_get(english);
    // a translation is used as a format only when it takes the same values
    if (t != english && !lang_formats_match(english, t.c_str())) return english;
    return t;
}

void tcp_startup() {
    // The slots forget their descriptors without closing them.
    g_loop.reset(false);
    for (auto& c : g_chan) c.state = T_CLOSED;
}

int mygetdtablesize() {
    static int size = 0;
    if (size) return size;
    int k = pint("dtablesize");
    if (k > 0) {
        size = k > MAXCHAN ? MAXCHAN : k;
        return size;
    }
    rlimit rl{};
    int lim = kFdCeiling;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        long hard = rl.rlim_max == RLIM_INFINITY ? kFdCeiling : static_cast<long>(rl.rlim_max);
        if (hard > kFdCeiling) hard = kFdCeiling;
        lim = static_cast<int>(hard);
        rl.rlim_cur = static_cast<rlim_t>(lim);
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) emsg("Set rlimit failed\n");
    }
    dmsg("tcp: FD_SETSIZE %d, rlim %d\n", kFdCeiling, lim);
    size = lim;
    return size;
}

int tcp_getaddr(const char* name, sockaddr_in& addr) {
    if (!name) {
        emsg("tcp_getaddr: Can't lookup NULL string\n");
        return 0;
    }
    if (!*name) {
        emsg("tcp_getaddr: Can't lookup empty string\n");
        return 0;
    }
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    if (isdigit(static_cast<unsigned char>(name[0]))) {
        if (inet_pton(AF_INET, name, &addr.sin_addr) == 1) {
            dns_add(name, addr, 1);
            return 1;
        }
    }
    int i = dns_find_name(name);
    if (i >= 0 && dns_ageok(i, 0)) {
        const dns_entry* e = dns_get(i);
        if (e) {
            addr.sin_addr = e->sin.sin_addr;
            return e->ok;
        }
    }
    dmsg("tcp: Doing forward DNS lookup\n");
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    int ok = getaddrinfo(name, nullptr, &hints, &res) == 0 && res;
    if (ok) addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    if (res) freeaddrinfo(res);
    dmsg("tcp: forward DNS completed\n");
    dns_add(name, addr, ok);
    if (!ok) emsg("tcp_getaddr() failed for name {%s} \n", name);
    return ok;
}

int tcp_getname(std::string& name, const sockaddr_in& addr) {
    if (!ptrue("lookup_names")) return 0;
    int i = dns_find_addr(addr);
    if (i >= 0 && dns_ageok(i, 1)) {
        const dns_entry* e = dns_get(i);
        if (e) {
            name = std::string(e->name).substr(0, 99);
            return e->ok;
        }
    }
    dmsg("tcp: Doing reverse DNS lookup\n");
    char host[NI_MAXHOST];
    int ok = getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host,
                         nullptr, 0, NI_NAMEREQD) == 0;
    dmsg("tcp: Reverse DNS completed\n");
    dns_add(ok ? host : "", addr, ok);
    if (ok) name = std::string(host).substr(0, 99);
    return ok;
}

int tcp_init(int listen_fd) {
    imsg("tcp: DTableSize = %d \n", mygetdtablesize());
    tcp_startup();
    if (listen_fd >= 0) {
        g_listen = listen_fd;
        g_loop.listen(g_listen, on_accept, kAcceptPerPass);
        return 1;
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        g_werrno = errno;
        tcp_perror("tcp: Can't open socket");
        return 0;
    }
    servent* se = getservbyname("pop3", "tcp");
    if (!se) imsg("tcp: Can't get pop3 service by name using port number (%d) instead", lport());
    int on = 1;
    imsg("Setting reuseaddr");
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    set_cloexec(s);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    const char* bind_in = pget("bind_in");
    if (*bind_in) {
        sockaddr_in a{};
        if (tcp_getaddr(bind_in, a)) {
            sin.sin_addr = a.sin_addr;
            imsg("Bind_in to address (%s)", bind_in);
        } else {
            emsg("Host lookup failed for (%s) use a number. Accepting any.", bind_in);
        }
    }
    int port = lport();
    if (port == 0) port = se ? ntohs(static_cast<uint16_t>(se->s_port)) : 110;
    dmsg("tcp: port selected %d", port);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        g_werrno = errno;
        emsg("tcp: Can't bind \n");
        tcp_perror("tcptcpserver: bind");
        close(s);
        return 0;
    }
    setnonblock(s);
    // A burst of handshakes waits here until the loop takes it; a short
    // queue would drop the rest, whose clients then wait for a greeting.
    if (listen(s, SOMAXCONN) != 0) {
        g_werrno = errno;
        emsg("tcp: Can't set listen \n");
        tcp_perror("tcptcpserver: listen");
        close(s);
        return 0;
    }
    g_listen = s;
    g_loop.listen(g_listen, on_accept, kAcceptPerPass);
    return 1;
}

int tcp_listen_fd() { return g_listen; }

int tcp_stop_listen() {
    if (g_listen < 0) return 0;
    g_loop.unlisten(g_listen);
    int r = close(g_listen);
    if (r == 0) g_listen = -1;
    return r;
}

int tcp_getchan() {
    int c = 0;
    for (; c < g_nchan; c++)
        if (!g_loop.isopen(c) && !g_chan[c].abort && g_chan[c].state == T_CLOSED) break;
    if (c >= MAXCHAN) return -1;
    if (c == g_nchan) {
        g_nchan++;
        if (g_nchan > g_max_nchan) g_max_nchan = g_nchan - 1;
        if (g_nchan + 4 > MAXCHAN) emsg("Channels exhausted, panic %d \n", g_nchan);
    }
    init_pchan(c);
    tcp_chan_init(c);
    return c;
}

void tcp_chan_init(int c) {
    check_chan(c);
    Chan& ch = g_chan[c];
    g_loop.input(c).clear();
    g_loop.drop_output(c);
    ch.abort = 0;
    ch.state = T_WAITCMD;
    ch.timeout = lib_timesec() + g_pop_timeout;
}

int tcp_attach(int fd, const sockaddr_in& peer) {
    int c = tcp_getchan();
    if (c < 0) return -1;
    Chan& ch = g_chan[c];
    g_loop.attach(c, fd);
    ch.sin = peer;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    ch.ipnum = ip;
    ch.ipname = ip;
    logging_off(c);
    cmd_init_pchan(pchan_get(c));
    return c;
}

void tcp_newchan() {
    if (g_listen < 0) return;
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    int fd = accept4(g_listen, reinterpret_cast<sockaddr*>(&sin), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) admit(fd, sin);
    else if (errno != EAGAIN && errno != EWOULDBLOCK) on_accept(g_loop, g_listen, -1, sin, errno, nullptr);
}

namespace {

// on_accept - the loop's accept callback: a connection to admit, or the
// start of a rest for want of descriptors (logged once; the listener is not
// polled again until a channel closes)
void on_accept(EvLoop&, int, int fd, const sockaddr_in& sin, int err, void*) {
    g_work++;
    if (fd >= 0) {
        admit(fd, sin);
        return;
    }
    g_werrno = err;
    tcp_perror("Socket newchan accept() call failed");
}

// admit - an accepted connection into a slot, admitted or refused
void admit(int fd, const sockaddr_in& sin) {
    int c = tcp_getchan();
    if (c < 0) {
        // no slot at all: the connection is closed at once
        close(fd);
        emsg("Channels exhausted, refusing connection");
        return;
    }
    int max_sessions = pint("max_sessions");
    dmsg("tcp: Newchan step 1 [%d]\n", c);
    if (fd > mygetdtablesize()) emsg("FATAL, channel is > than dtablesize %d %d\n", fd, mygetdtablesize());
    Chan& ch = g_chan[c];
    g_loop.attach(c, fd);
    ch.sin = sin;
    // Every write here is a whole reply or a transfer chunk of kilobytes.
    // With the Nagle delay on, the chunk behind a status line waits for the
    // client's delayed acknowledgement: about 40 ms for every RETR.
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) dmsg("tcp: TCP_NODELAY not set");
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip);
    ch.ipnum = ip;
    time_t t0 = lib_timesec();
    std::string name;
    int found = tcp_getname(name, sin);
    long took = static_cast<long>(lib_timesec() - t0);
    if (took > 10)
        emsg("Reverse Name lookup took %ld seconds, disable lookups if possible \n", took);
    else if (took > 2)
        dmsg("Reverse Name lookup took %ld seconds \n", took);
    if (found && !name.empty()) {
        ch.ipname = name;
    } else {
        ch.ipname = ip;
        if (ptrue("lookup_names")) imsg("Reverse Name lookup failed for {%s}\n", ip);
    }
    dmsg("tcp: Connection [%d:%d] From %s %s", c, fd, ch.ipname.c_str(), ch.ipnum.c_str());

    bool can_talk = list_match(plist("user_ip_address"), ch.ipnum.c_str()) ||
                    (ptrue("lookup_names") && list_match(plist("user_ip_name"), ch.ipname.c_str()));
    if (!can_talk) {
        inc_bcons();
        emsg("Refusing connection from {%s} - %s", ch.ipname.c_str(), "You have no permission to talk");
        goodbye(c, "You have no permission to talk");
        // a changed address list applies to the next attempt without a reload
        if (g_reload_hook) g_reload_hook();
        return;
    }
    if (max_sessions > 0 && tcp_busy_chans() > max_sessions) {
        inc_bcons();
        imsg("Refusing connection from {%s} %s\n", ch.ipname.c_str(), "max_sessions exceeded");
        goodbye(c, "max_sessions exceeded");
        return;
    }
    if (c >= g_maxchans) {
        inc_bcons();
        char buf[300];
        snprintf(buf, sizeof buf, reply_fmt("-ERR Sorry only %d channels available, try later\r\n").c_str(),
                 g_maxchans);
        tcp_write(c, buf, static_cast<int>(strlen(buf)));
        tcp_close(c);
        imsg("Refusing connection max_chans exceeded");
        return;
    }
    logging_off(c);
    pop3chan* p = pchan_get(c);
    cmd_init_pchan(p);
    int want = pint("tcp_send_size");
    if (want <= 0) want = 65000;
    int have = 0;
    socklen_t hl = sizeof have;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &have, &hl) == 0 && have != want) {
        dmsg("send buffer was %d", have);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want) != 0) {
            g_werrno = errno;
            tcp_perror("set buff size:");
        }
        hl = sizeof have;
        if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &have, &hl) == 0) dmsg("send buffer is now %d", have);
    }
    char stamp[200];
    snprintf(stamp, sizeof stamp, "%d.%ld@%s", static_cast<int>(getpid()) + c,
             static_cast<long>(lib_timesec()), pget("keskel_host"));
    p->apop_stamp = stamp;
    std::string tmpl = pget("pop_welcome");
    if (tmpl.empty()) tmpl = "KESKEL Version number supressed.";
    if (ptrue("apop_enable")) tmpl += " <" + p->apop_stamp + ">";
    std::string line = fmt_welcome(tmpl.c_str(), c);
    if (line.size() > 511) line = line.substr(0, 509) + "\r\n";
    tcp_write(c, line.data(), static_cast<int>(line.size()));
}

}  // namespace

// tcp_newchan_all - the loop takes pending connections itself (EvLoop's
// accept, up to kAcceptPerPass a pass); this is the same outside the loop.
void tcp_newchan_all() {
    if (g_listen < 0) return;
    int n = 0;
    for (;;) {
        tcp_newchan();
        n++;
        pollfd pf{g_listen, POLLIN, 0};
        int r = poll(&pf, 1, 0);
        if (r < 0) {
            emsg("newchanw: Select call failed");
            break;  // the next pass tries again
        }
        if (r == 0 || !(pf.revents & POLLIN)) break;
        if (n >= kAcceptPerPass) break;
    }
    if (n > 20) emsg("Processed %d pending new channel requests, maybe something is blocking\n", n);
}

std::string fmt_welcome(const char* tmpl, int c) {
    if (c < 0 || c >= MAXCHAN) {
        emsg("invalid channel for welcome message generation: {%d}", c);
        return "";
    }
    std::string t = std::string(tmpl).substr(0, 511);
    std::string out = "+OK ";
    struct Rep {
        const char* word;
        std::string val;
        bool keep;
    };
    std::string admin = vkc_sgetn(pkey("sysadmin"), 0);
    std::string host = vkc_sgetn(pkey("host_domain"), 0);
    Rep reps[] = {{"$DATE", rcvd_date(), false},
                  {"$HOST", host, false},
                  {"$ADMIN", admin, admin.empty()},
                  {"$VERSION", "2.9x5", false},
                  {"$WHOIP", g_chan[c].ipnum, false},
                  {"$WHONAME", g_chan[c].ipname, false}};
    for (size_t i = 0; i < t.size();) {
        bool done = false;
        if (t[i] == '$') {
            for (auto& r : reps) {
                size_t n = strlen(r.word);
                if (t.compare(i, n, r.word) == 0) {
                    out += r.keep ? std::string(r.word) : r.val;
                    i += n;
                    done = true;
                    break;
                }
            }
        }
        if (!done) out += t[i++];
    }
    out += "\r\n";
    return out;
}

namespace {

// read_result - what a read on c came to: would-block and end of stream as
// the loop reports them, passed on as tcp_read answers
int read_result(int c, int n) {
    if (n > 0) {
        g_work++;
        return n;
    }
    if (n == 0) {
        emsg("tcp: Socket [%d:%d] reported EAGAIN , trying to continue", c, fd_of(c));
        g_chan[c].state = T_EAGAIN;
        return 0;
    }
    imsg("tcp: Socket closed by remote end [%d] %d\n", c, fd_of(c));
    chan_close_now(c);
    return -1;
}

}  // namespace

int tcp_read(int c, char* buf, int size) {
    check_chan(c);
    int n = g_loop.recv(c, buf, size);
    g_werrno = errno;
    return read_result(c, n);
}

void tcp_doread(int c) {
    check_chan(c);
    int n = g_loop.read(c);  // a full buffer is emptied first: the over-long line is dropped
    g_werrno = errno;
    if (read_result(c, n) <= 0) return;
    tcp_nextcmd(c);
}

void tcp_nextcmd(int c) {
    check_chan(c);
    Chan& ch = g_chan[c];
    ch.state = T_NEXTCMD;
    // the buffer is text: a NUL hides what follows it
    std::string line;
    if (!g_loop.line(c, line)) {
        ch.state = T_WAITCMD;
        vkc_set_did(0);
        return;
    }
    g_work++;
    tcp_timeout(c);
    if (g_line_hook) g_line_hook(c, line);
}

// write_failed - a send on c failed: report it and end the channel
static void write_failed(int c) {
    g_werrno = errno;
    logging_off(c);
    pop3chan* p = pchan_get(c);
    char t[200];
    snprintf(t, sizeof t, "tcp_write: Error on channel [%d:%d] user={%s} killing chan...", c, fd_of(c),
             p ? p->user.c_str() : "");
    tcp_perror(t);
    g_chan[c].abort = 1;
    tcp_doclose(c);
}

int tcp_write(int c, const char* data, int len) {
    check_chan(c);
    if (!g_loop.isopen(c)) return -1;
    if (g_loop.outlen(c) > 0) return 0;
    if (len <= 0) return 0;
    int n = g_loop.send(c, data, static_cast<size_t>(len));
    if (n == len) return len;
    if (n >= 0) {
        // partly written, or not at all because the socket would block
        size_t rest = static_cast<size_t>(len - n);
        if (rest > TCP_OUTBUF) return n;
        g_loop.queue(c, data + n, rest);
        return len;
    }
    write_failed(c);
    return -1;
}

int tcp_send_now(int c, const char* data, int len) {
    check_chan(c);
    if (!g_loop.isopen(c) || g_loop.outlen(c) > 0) return -1;
    if (len <= 0) return 0;
    int n = g_loop.send(c, data, static_cast<size_t>(len));
    if (n >= 0) return n;
    write_failed(c);
    return -1;
}

int tcp_write_all(int c, const std::string& data, int seconds) {
    check_chan(c);
    if (!g_loop.isopen(c)) return -1;
    size_t done = 0;
    time_t end = lib_timesec() + seconds;
    while (done < data.size() || g_loop.outlen(c) > 0) {
        if (g_loop.outlen(c) > 0) {
            if (tcp_write_bf(c) < 0) return -1;
        } else {
            int n = g_loop.send(c, data.data() + done, data.size() - done);
            if (n < 0) {
                write_failed(c);
                return -1;
            }
            done += static_cast<size_t>(n);
        }
        if (done >= data.size() && g_loop.outlen(c) == 0) break;
        if (lib_timesec() > end) {
            emsg("tcp_write_all: channel [%d] took no output for %d seconds, %zu bytes not sent", c, seconds,
                 data.size() - done);
            return static_cast<int>(done);
        }
        pollfd pf{fd_of(c), POLLOUT, 0};
        poll(&pf, 1, 200);
    }
    return static_cast<int>(done);
}

int tcp_buff(int c, const char* data, int len) {
    check_chan(c);
    if (!g_loop.isopen(c)) return -1;
    if (g_loop.outlen(c) + static_cast<size_t>(len) > TCP_OUTBUF) return 0;
    g_loop.queue(c, data, static_cast<size_t>(len));
    return len;
}

int tcp_outlen(int c) {
    check_chan(c);
    return static_cast<int>(g_loop.outlen(c));
}

int tcp_write_bf(int c) {
    check_chan(c);
    if (!g_loop.isopen(c) || g_loop.outlen(c) == 0) return 0;
    int n = g_loop.flush(c);
    if (n >= 0) {
        if (n > 0) g_work++;
        return n;
    }
    g_werrno = errno;
    pop3chan* p = pchan_get(c);
    char t[200];
    snprintf(t, sizeof t, "tcp_write_bf: Error on channel [%d:%d] user={%s} closing chan...", c, fd_of(c),
             p ? p->user.c_str() : "");
    tcp_perror(t);
    logging_off(c);
    g_chan[c].abort = 1;
    tcp_doclose(c);
    return -1;
}

void tcp_close(int c) {
    check_chan(c);
    dmsg("tcp_close: chan %d", c);
    if (g_loop.isopen(c)) {
        g_chan[c].state = T_CLOSING;
    } else if (!g_chan[c].abort) {
        // a pseudo-channel without a socket is free again at once
        pchan_close(c);
        g_chan[c].state = T_CLOSED;
    }
}

void tcp_doclose(int c) {
    check_chan(c);
    logging_off(c);
    dmsg("tcp_doclose: chan %d", c);
    Chan& ch = g_chan[c];
    if (!g_loop.isopen(c)) {
        emsg("tcp: Channel is not open, %d %d \n", c, -1);
    } else {
        free_user_lock(c);
        if (g_loop.close(c) != 0) filemsg("tcp: Channel close failed\n");
    }
    ch.state = T_CLOSED;
    g_loop.input(c).clear();
}

void tcp_except(int c) {
    pchan_close(c);
    tcp_doclose(c);
}

void tcp_sleep(int c, int seconds) {
    check_chan(c);
    g_chan[c].wakeup = lib_timesec() + seconds;
    g_chan[c].state = T_SLEEP;
    dmsg("Sleeping chan %d for %d seconds", c, seconds);
}

time_t tcp_timeout(int c) {
    check_chan(c);
    time_t now = lib_timesec();
    g_chan[c].timeout = now + g_pop_timeout;
    return now;
}

time_t tcp_get_timeout(int c) {
    check_chan(c);
    return g_chan[c].timeout;
}

void tcp_init_poptimeout() {
    int t = pint("pop_timeout");
    g_pop_timeout = t > 0 ? t : 600;
}

int tcp_state(int c) { return c >= 0 && c < MAXCHAN ? g_chan[c].state : T_CLOSED; }
void tcp_set_state(int c, int s) {
    if (c >= 0 && c < MAXCHAN) g_chan[c].state = s;
}
int tcp_isopen(int c) { return g_loop.isopen(c) ? 1 : 0; }
int tcp_valid_chan(int c) { return tcp_isopen(c); }
const char* tcp_ip_num(int c) { return c >= 0 && c < g_nchan ? g_chan[c].ipnum.c_str() : ""; }
const char* tcp_ip_name(int c) { return c >= 0 && c < g_nchan ? g_chan[c].ipname.c_str() : ""; }

std::string tcp_to(int c) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    char ip[INET_ADDRSTRLEN];
    if (!g_loop.isopen(c) || getsockname(fd_of(c), reinterpret_cast<sockaddr*>(&a), &l) != 0 ||
        !inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip)) {
        emsg("tcp_to: failed for [%d]", c);
        return "no.to.ip.num";
    }
    return ip;
}

int tcp_busy_chans() {
    int n = 0;
    for (int c = 0; c < g_nchan; c++)
        if (g_loop.isopen(c)) n++;
    return n;
}

int tcp_active_chans() {
    int n = 0;
    for (int c = 0; c < g_nchan; c++) {
        int s = g_chan[c].state;
        if (g_loop.isopen(c) &&
            (s == T_WAITCMD || s == T_SLEEP || s == T_INCMD || s == T_CLOSING || s == T_EAGAIN || s == T_QUITSYNC))
            n++;
    }
    return n;
}

int tcp_max_nchan() { return g_max_nchan + 1; }
int tcp_nchan() { return g_nchan; }
int tcp_get_maxchans() { return g_maxchans; }

void tcp_set_maxchans() {
    double fps = atof(pget("files_per_session"));
    if (fps <= 0) fps = 2;
    int auths = 0;
    std::string method = pget("authent_method");
    if (get_auth_id(method) == AUTH_External) {
        auths = max_auth();
        dmsg("set_maxchans: Ext. Auths = %d\n", auths);
    }
    int extras = 2 * auths + 32;
    int max_sessions = pint("max_sessions");
    int want = extras + static_cast<int>(max_sessions * fps);
    if (want > 256) imsg("%s setting of %d requires more than 256 file handles (%d).\n", "max_sessions",
                         max_sessions, want);
    imsg("Checking max file opens...");
    // the descriptors this process may still open, from its limit
    rlimit rl{};
    int max = 0;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        long cur = rl.rlim_cur == RLIM_INFINITY ? 256 : static_cast<long>(rl.rlim_cur);
        max = static_cast<int>(cur < want ? cur : want);
    }
    if (max == 0) {
        emsg("Setting max file handles to 100\n");
        max = 100;
    } else if (max < want) {
        emsg("Could not get file handles required for %s setting of %d (%d) got (%d)\n", "max_sessions",
             max_sessions, want, max);
    }
    g_maxchans = static_cast<int>((max - extras) / fps);
    if (g_maxchans < 1) g_maxchans = 1;
    if (mygetdtablesize() < g_maxchans) {
        emsg("Capped max_chans to getdtablesize,%d wanted %d\n", mygetdtablesize(), g_maxchans);
        g_maxchans = mygetdtablesize();
    }
    int ov = pint("max_sessions_override");
    if (ov > 0) {
        emsg("Allowing max_sessions_override setting of (%d) to override all TCPIP channel checking", ov);
        g_maxchans = ov > MAXCHAN ? MAXCHAN : ov;
    }
    imsg("Max fopens=%d setting max_chans=%d", max, g_maxchans);
}

std::string tcp_hostname() {
    char h[190];
    for (int i = 0; i < 2; i++) {
        if (gethostname(h, sizeof h) == 0) {
            h[sizeof h - 1] = 0;
            return h;
        }
    }
    emsg("tcp: Can't get host name\n");
    return "";
}

void tcp_pass() {
    setchan(-1);
    time_t now = lib_timesec();
    if (now != g_last_sec) {
        g_last_sec = now;
        for (int c = 0; c < g_nchan; c++)
            if (g_chan[c].state == T_EAGAIN) g_chan[c].state = T_WAITCMD;
    }
    for (int c = 0; c < g_nchan; c++) {
        if (g_chan[c].abort) {
            dmsg("pchan_abort set doing pchan_close");
            g_chan[c].abort = 0;
            pchan_close(c);
            shrink_nchan(c);
        }
    }
    for (int c = 0; c < g_nchan; c++) {
        if (g_loop.isopen(c) && g_chan[c].state == T_CLOSING) {
            if (g_loop.outlen(c) == 0 || now > g_chan[c].timeout + 10) {
                chan_close_now(c);
                shrink_nchan(c);
            }
        }
    }
    // What each channel waits for; the loop's set changes only where the
    // answer does.  Pending output is watched for by the loop itself.
    bool next = false;
    for (int c = 0; c < g_nchan; c++) {
        if (!g_loop.isopen(c)) continue;
        int s = g_chan[c].state;
        // A login waiting for a slave or a lock reads nothing: its client's
        // hang-up is watched for, so that the session and its lock go at
        // once.  One waiting for a slave has nothing to write either (the
        // slave's answer moves it on).
        int ps = s == T_INCMD ? pchan_get(c)->state : S_IDLE;
        bool waits = ps == S_SLVWAIT || ps == S_LCKWAIT;
        bool writes = s == T_INCMD && ps != S_SLVWAIT;
        g_loop.want(c, (s == T_WAITCMD ? EV_READ : 0) | (writes ? EV_WRITE : 0) | (waits ? EV_HUP : 0));
        if (s == T_NEXTCMD) next = true;
    }
    int tmo = 100;
    if (next) {
        tmo = 0;
    } else if (++g_passes % 20 == 0 && g_spun) {
        // Only a waiting poll that came back at once with nothing to do can
        // spin; a poll that waits cannot.
        lib_sleep_ms(5);
    }
    g_work = 0;
    // finished password checks wake the loop
    static std::vector<pollfd> extra;
    extra.clear();
    int wfd[TW_COUNT];
    for (int w = 0; w < TW_COUNT; w++) {
        wfd[w] = g_workers[w].fd ? g_workers[w].fd() : -1;
        if (wfd[w] >= 0) extra.push_back({wfd[w], POLLIN, 0});
    }
    // after the pools' descriptors, which are read back by their place
    if (g_watch_hook) g_watch_hook(extra);
    int ready = g_loop.poll(tmo, &extra);  // accepts of this pass run in here
    int r = g_loop.last_poll();
    // a pool is collected when its descriptor was readable, or when it had
    // none to wait on
    for (int w = 0, at = 0; w < TW_COUNT; w++) {
        if (!g_workers[w].poll) continue;
        bool readable = wfd[w] >= 0 && (extra[static_cast<size_t>(at++)].revents & POLLIN);
        if ((wfd[w] < 0 || readable) && g_workers[w].poll() > 0) g_work++;
    }
    if (r < 0 && errno != EINTR) {
        g_werrno = errno;
        tcp_perror("Select call failed");
        for (int c = 0; c < g_nchan; c++) {
            if (!g_loop.isopen(c)) continue;
            pollfd one{fd_of(c), POLLIN, 0};
            if (poll(&one, 1, 0) < 0 || (one.revents & POLLNVAL)) {
                emsg("tcp: which bad Status [%d] %d =%d \n", c, fd_of(c), -1);
                chan_close_now(c);
            }
        }
    }
    for (int i = 0; i < ready; i++) {
        EvReady e = g_loop.ready(i);
        int c = e.chan;
        if (c >= g_nchan || fd_of(c) != e.fd) continue;
        g_events[static_cast<size_t>(c)] = e.events;
        setchan(c);
        // a QUIT waiting for its syncs keeps its session (and the user lock)
        // until they are done; its completion then finds the channel gone
        if (g_chan[c].state == T_QUITSYNC) continue;
        if ((e.events & EV_ERROR) || ((e.events & EV_HUP) && !(e.events & EV_READ))) {
            emsg("tcp: Channel closed or didn't open [%d] %d {%s}\n", c, fd_of(c), g_chan[c].ipname.c_str());
            tcp_except(c);
            continue;
        }
        Chan& ch = g_chan[c];
        if (ch.state == T_NEXTCMD && g_loop.outlen(c) == 0) tcp_nextcmd(c);
        if (g_loop.isopen(c) && (e.events & EV_READ) && ch.state == T_WAITCMD) tcp_doread(c);
        if (g_loop.isopen(c) && (e.events & EV_WRITE)) {
            int w = tcp_write_bf(c);
            if ((w > 0 || g_loop.outlen(c) == 0) && g_loop.isopen(c) && ch.state == T_INCMD) {
                g_work++;
                if (g_more_hook) g_more_hook(c);
            }
        }
    }
    // lines already buffered are handed out even when the socket had nothing
    // new; a channel served in this pass gets its next line in the next one,
    // and waits for input at once when it holds no line (no extra pass for it)
    for (int c = 0; c < g_nchan; c++) {
        bool seen = g_events[static_cast<size_t>(c)] != 0;
        g_events[static_cast<size_t>(c)] = 0;
        if (g_loop.isopen(c) && g_chan[c].state == T_NEXTCMD && g_loop.outlen(c) == 0 &&
            (!seen || g_loop.input(c).find('\n') == std::string::npos)) {
            setchan(c);
            tcp_nextcmd(c);
        }
    }
    g_spun = tmo > 0 && r != 0 && g_work == 0;
    now = lib_timesec();
    for (int c = 0; c < g_nchan; c++)
        if (g_loop.isopen(c) && g_chan[c].state == T_SLEEP && now >= g_chan[c].wakeup)
            g_chan[c].state = T_NEXTCMD;
    for (int c = 0; c < g_nchan; c++) {
        Chan& ch = g_chan[c];
        if (!g_loop.isopen(c) || ch.state == T_CLOSED || ch.state == T_CLOSING || logging(c)) continue;
        if (now > ch.timeout) {
            char buf[300];
            snprintf(buf, sizeof buf, reply_fmt("-ERR Connection [%d:%d] timed out closing...").c_str(), c,
                     fd_of(c));
            tcp_write_str(c, buf);
            pop3chan* p = pchan_get(c);
            imsg("Chan [%d:%d] %s timed out closing", c, fd_of(c), p ? p->user.c_str() : "");
            tcp_close(c);
        }
    }
    if (g_shutdown) {
        setchan(-2);
        if (tcp_active_chans() == 0 || now > g_shutdown) {
            imsg("KESKEL closing down active chans = %d", tcp_active_chans());
            if (g_exit_hook) g_exit_hook();
            // Ended here, not through exit(): that would wait for the sync
            // workers to finish every queued QUIT, however slow the disk.
            // Those QUITs were never confirmed, so nothing relies on them.
            fflush(nullptr);
            _exit(1);
        }
        if (now >= g_shutdown) {
            for (int c = 0; c < g_nchan; c++) {
                int s = g_chan[c].state;
                if (g_loop.isopen(c) && (s == T_WAITCMD || s == T_SLEEP || s == T_NEXTCMD)) {
                    tcp_write_str(c, my_lang_get("-ERR KESKEL Shutting down"));
                    imsg("Chan %d shutdown timeout closing", c);
                    tcp_close(c);
                }
            }
        }
    }
    setchan(-3);
    if (g_background_hook) g_background_hook();
}

void tcp_wait() {
    for (;;) tcp_pass();
}

}  // namespace keskel
