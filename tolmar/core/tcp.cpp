// tcp - channel table, poll loop and connection admission (see tcp.h)
//
// The table is one record per channel number, allocated once for the life of
// the process.  Sockets, their buffers, line cutting, activity times and the
// descriptor set live in the common loop core (common/evloop.h) under the
// same channel numbers; this module keeps the SMTP states, callbacks, peer
// texts and admission.  Every socket is registered with the descriptor
// monitor under the module name "tcp.c".
#include "tolmar/core/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include "common/evloop.h"
#include "common/libhooks.h"
#include "common/names.h"
#include "common/prof.h"
#include "common/wildrep.h"
#include "tolmar/dns/dns_cache.h"
#include "tolmar/dns/dns_mx.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/dns/dns_bk.h"
#include "tolmar/core/proc.h"
#include "tolmar/core/smtp_reply.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_TCP
#define VK_LM_BASE 0

namespace tolmar {

long totread = 0, totwrite = 0;

namespace {

constexpr const char* kMod = "tcp.c";
// The descriptor count the channels may use.  poll(2) has no set size, so
// the old 256 ceiling of select sets is lifted to cover the whole table.
constexpr int kFdCeiling = 4096;
// Connections taken from one listener in one pass: a burst up to the channel
// limit is greeted (or refused) within a pass or two.
constexpr int kAcceptPerPass = 256;

enum : int { RBL_NONE = 0, RBL_ORBS = 1, RBL_MAPS = 2 };

void call(void (*fn)()) {
    if (fn) fn();
}

struct Chan {
    int used = 0;  // 0 free, 1 outbound, 2 inbound
    int state = T_CLOSED;
    int oldstate = T_CLOSED;
    ChanFn fn = nullptr;
    int p1 = 0;
    ChanFn sendfn = nullptr;
    int sendp1 = 0;
    bool corked = false;  // TCP_CORK set on the socket
    bool cork_wanted = false;  // asked for while batches were gathered: set before they go
    std::string ipnum = "xx.xx.xx.xx";
    std::string ipname = "xx.xx.xx.xx";
    sockaddr_in sin{};
    bool announced = false;  // inbound: the session has been told of the connection
    int rbl = RBL_NONE;      // block-list lookup waiting for its answer
    bool hold = false;       // paused without watching for a hang-up
    bool crlf = true;        // the line handed out last ended in CR LF
    bool crlfprev = true;    // and the one before it did
};

std::vector<Chan> g_chan(TCP_MAXCHAN);
// Input: at most 4096 bytes, NUL read as a blank, 4089 bytes without LF come
// out as one line; output: at most 9999 bytes.
EvLoop g_loop(TCP_MAXCHAN, EvLines{TCP_INMAX, TCP_LONGLINE, true, true, false, TCP_OUTMAX});
// Per pass: the socket each channel had when it was polled and its events.
std::vector<int> g_polled(TCP_MAXCHAN, -1);
std::vector<int> g_events(TCP_MAXCHAN, 0);
std::vector<pollfd> g_extra;  // pipes and resolver sockets, gathered each pass
int g_gathering = -1;         // streaming channel whose batches are queued for one send (stream)
int g_streaming = -1;         // channel being given its batches by stream, and that turn's number
long g_stream_turn = 0;
time_t g_last_scan = 0;       // second of the last time-out scan
// Reads of one channel in one pass while each fills its input buffer.
constexpr int kReadsPerPass = 16;
bool g_read_full = false;     // the last tcp_doread filled the input buffer
int g_nchan = 0;
int g_listen[TCP_MAXLISTEN];
int g_num_listen = 0;
int g_dtable = 0;    // getdtablesize, once
int g_mydtable = 0;  // mygetdtablesize, once
int g_tin = 300, g_tout = 300;
time_t g_lastsec = 0;
bool g_qx_wait1s = false;
tcp_session_hooks g_session;
// The block-list zones (orbs_zone, maps_zone) and the information page each
// list's refusal names; tcp_rbl_init copies them from the configuration.
std::string g_orbs_zone = "relays.orbs.org";
std::string g_maps_zone = "blackholes.mail-abuse.org";
std::string g_orbs_info = "http://relays.orbs.org/";
std::string g_maps_info = "http://blackholes.mail-abuse.org/";

std::unordered_map<std::string, time_t> g_sleepy;
time_t g_last_scrub = 0;
bool g_scrubbed = false;

bool valid(int c) { return c >= 0 && c < TCP_MAXCHAN; }

int sock_of(int c) { return g_loop.fd(c); }

void session_event(int c, const char* line, int ev) {
    if (g_session.event) g_session.event(c, line, ev);
}

int session_state(int c) { return g_session.state ? g_session.state(c) : 0; }

int session_secret(int c, const char* line) { return g_session.secret ? g_session.secret(c, line) : 0; }

int session_recentpop(int c, const char* ip) { return g_session.recentpop ? g_session.recentpop(c, ip) : 0; }

bool setting_is(int key, const char* value) {
    conf_global g;
    return strcasecmp(vkc_get(key), value) == 0;
}

int conf_int(int key) {
    conf_global g;
    return atoi(vkc_get(key));
}

int set_nonblock(int s, bool on) {
    int fl = fcntl(s, F_GETFL, 0);
    if (fl < 0) return -1;
    return fcntl(s, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

int dupsocket(int c) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    tcp_lasterror();
    if (s >= 0) {
        socketopenmonitor(kMod, __LINE__, s);
        LOG_INFO("tcp=%02d: Opened new socket", c);
    }
    return s;
}

void close_socket(int s) {
    if (s < 0) return;
    if (socketclosemonitor(kMod, __LINE__, s) != 0) LOG_ERR("tcp: close failed: %s", strerror(errno));
}

// drop_socket - the channel's socket out of the loop and closed
void drop_socket(int c) { close_socket(g_loop.detach(c)); }

void admit(int listen, int s, const sockaddr_in& sin);

// The loop's accept callback: a connection to admit, or the start of a rest
// for want of descriptors (reported once; the listener is not polled until
// a channel closes).
void on_accept(EvLoop&, int listen, int s, const sockaddr_in& sin, int err, void*) {
    if (s >= 0) {
        admit(listen, s, sin);
        return;
    }
    fail_add("Connection refused: accept() failed");
    tcp_perror("Socket newchan accept() call failed");
    LOG_ERR("%s", strerror(err));
}

// Block-list lookups of a closing connection end here, so an answer never
// reaches a later connection on the same channel number.
void rbl_forget(int c) {
    Chan& ch = g_chan[c];
    if (ch.rbl == RBL_ORBS) mx_cancel(c, tcp_orbsreturn);
    if (ch.rbl == RBL_MAPS) mx_cancel(c, tcp_mapsreturn);
    ch.rbl = RBL_NONE;
}

void announce(int c, int ev) {
    Chan& ch = g_chan[c];
    g_loop.drop_output(c);
    ch.announced = true;
    ch.rbl = RBL_NONE;
    std::string line = ch.ipnum + " " + ch.ipname;
    session_event(c, line.c_str(), ev);
    fail_add("Connection opened:(in)");
}

// Queue a block-list query; false when it cannot be made.
bool rbl_query(int c, bool orbs) {
    std::string name;
    if (!tcp_rblname(g_chan[c].ipnum.c_str(), name, orbs ? 1 : 0)) return false;
    g_chan[c].rbl = orbs ? RBL_ORBS : RBL_MAPS;
    int r = mx_lookup_que(name.c_str(), orbs ? tcp_orbsreturn : tcp_mapsreturn, c, 1, 0);
    if (r != 1) {  // the resolver's table is full
        g_chan[c].rbl = RBL_NONE;
        return false;
    }
    return true;
}

bool has_value(int key) {
    conf_global g;
    const char* v = vkc_xget(key);
    return v && *v;
}

void admit_blocklists(int c) {
    const char* ip = g_chan[c].ipnum.c_str();
    bool exempt;
    {
        conf_global g;
        exempt = lib_matchipconf(M_FORWARDIP, ip) || session_recentpop(c, ip) ||
                 lib_matchipconf(M_RBLEXCEPT, ip);
    }
    if (!exempt) {
        conf_global g;
        if (has_value(M_ORBS) && !lib_matchipconf(M_ORBSEXCEPT, ip)) {
            if (rbl_query(c, true)) return;
        } else if (has_value(M_MAPS) && !lib_matchipconf(M_MAPSEXCEPT, ip)) {
            if (rbl_query(c, false)) return;
        }
    }
    announce(c, EV_CONNECT);
}

bool listed(const char* line) { return line && strncmp(line, "127.0.0.", 8) == 0; }

// An answer counts only while its connection still waits for it.
bool rbl_current(int c, int kind) {
    return valid(c) && g_chan[c].used == 2 && g_loop.isopen(c) && !g_chan[c].announced &&
           g_chan[c].rbl == kind;
}

std::string dotted(const sockaddr_in& sin) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf);
    return buf;
}

void set_peer_texts(Chan& ch, const std::string& ip, const std::string& name) {
    ch.ipnum = ip.substr(0, 20);
    ch.ipname = name.substr(0, 99);
}

}  // namespace

// ---- set-up ---------------------------------------------------------------

void tcp_set_session(const tcp_session_hooks& h) { g_session = h; }

void tcp_session_tick() { session_event(0, nullptr, EV_TICK); }

// Constant-initialised, so the modules' static registrations find it ready.
tcp_pass_hooks g_pass;

tcp_pass_hooks& tcp_pass() { return g_pass; }

void tcp_startup() {
    for (int i = 0; i < TCP_MAXCHAN; i++) {
        Chan& ch = g_chan[static_cast<size_t>(i)];
        drop_socket(i);
        ch.used = 0;
        ch.state = T_CLOSED;
        ch.announced = false;
        ch.rbl = RBL_NONE;
    }
    g_loop.reset(false);
    for (int i = 0; i < TCP_MAXLISTEN; i++) {
        if (g_num_listen > i && g_listen[i] >= 0) close_socket(g_listen[i]);
        g_listen[i] = -1;
    }
    g_num_listen = 0;
    g_nchan = 0;
}

static int getdtablesize_own() {
    if (g_dtable) return g_dtable;
    rlimit rl{};
    int lim = kFdCeiling;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rlim_t want = rl.rlim_max;
        if (want == RLIM_INFINITY || want > static_cast<rlim_t>(kFdCeiling)) want = kFdCeiling;
        rlimit set = rl;
        set.rlim_cur = want;
        if (setrlimit(RLIMIT_NOFILE, &set) != 0) {
            LOG_DEBUG("*** Error *** Set rlimit failed");
            want = rl.rlim_cur;
        }
        lim = static_cast<int>(want);
    }
    LOG_DEBUG("** tcp: FD_SETSIZE %d, rlim %d", kFdCeiling, lim);
    g_dtable = lim < kFdCeiling ? lim : kFdCeiling;
    return g_dtable;
}

int mygetdtablesize() {
    if (g_mydtable) return g_mydtable;
    int d = conf_int(C_DTABLESIZE);
    g_mydtable = d > 0 ? d : getdtablesize_own();
    return g_mydtable;
}

int tcp_max_chans() { return mygetdtablesize() - 2; }

void tcp_init() {
    totread = totwrite = 0;
    LOG_ERR("** tcp: DTableSize = %d", mygetdtablesize());
    int n;
    std::vector<int> ports;
    {
        conf_global g;
        n = vkc_n(M_SMTP_PORT);
        if (n > TCP_MAXLISTEN) n = TCP_MAXLISTEN;
        for (int i = 0; i < n; i++) {
            const char* v = vkc_getn(M_SMTP_PORT, i);
            ports.push_back(v ? atoi(v) : 0);
        }
        if (!vkc_xget(M_SMTP_PORT)) ports.assign(1, 25), n = 1;
    }
    for (int port : ports) {
        if (port <= 0) continue;
        if (tcp_listen(port) != 0) {
            realexit = 1;
            exit(1);
        }
        LOG_ERR("** TOLMAR is now listening on %d ports", n);
    }
    g_sleepy.clear();
}

int tcp_listen(int port) {
    if (g_num_listen >= TCP_MAXLISTEN) return -1;
    int s = dupsocket(-1);
    LOG_ERR("** Set port %d listen socket %d to %d", port, g_num_listen, s);
    if (s < 0) {
        tcp_perror("tcp: Can't open socket");
        return -1;
    }
    int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        LOG_ERR("*** Warning *** tcp: Can't setsockopt  %d", s);
        tcp_perror("tcptcpserver: setsockopt");
        close_socket(s);
        return -1;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    {
        conf_global g;
        const char* b = vkc_xget(M_BIND_IN);
        in_addr a{};
        if (b && *b && inet_pton(AF_INET, b, &a) == 1) sin.sin_addr = a;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        LOG_ERR("%s", strerror(errno));
        tcp_perror("tcptcpserver: bind");
        vk_print("*** FATAL *** Cannot listen on port %d\n", port);
        close_socket(s);
        return -1;
    }
    fcntl(s, F_SETFD, FD_CLOEXEC);
    set_nonblock(s, true);
    // The kernel holds a burst of handshakes here until the loop takes
    // them; a short queue drops the rest, whose clients then wait for a
    // greeting that never comes.
    if (listen(s, SOMAXCONN) != 0) {
        LOG_ERR("%s", strerror(errno));
        tcp_perror("tcptcpserver: listen");
        close_socket(s);
        return -1;
    }
    LOG_ERR("** Listening on port %d", port);
    g_listen[g_num_listen++] = s;
    g_loop.listen(s, on_accept, kAcceptPerPass);
    return 0;
}

int tcp_listen_socket(int i) { return i >= 0 && i < g_num_listen ? g_listen[i] : -1; }

// ---- channels ---------------------------------------------------------------

static bool slot_free(int i) {
    const Chan& ch = g_chan[static_cast<size_t>(i)];
    return ch.used == 0 && !(g_loop.isopen(i) && ch.state == T_CLOSING);
}

int tcp_getchan(int use) {
    int max = conf_int(M_TCPMAX);
    if (max < 20) max = 20;
    int half = conf_int(M_MAXSEND) / 2;
    int reserve = half < max / 3 ? half : max / 3;
    if (use == 2 && g_nchan + reserve > max) {
        int free = max - g_nchan - 1;
        for (int i = 0; i < g_nchan; i++)
            if (slot_free(i)) free++;
        if (free < reserve) {
            LOG_ERR("*** Error *** %d Need some TCP channels for outgoing messages. Temporarily refusing connections",
                    max);
            return -1;
        }
    }
    for (int i = 0; i < g_nchan; i++) {
        if (slot_free(i)) {
            tcp_chan_init(i, use);
            return i;
        }
    }
    if (g_nchan > 1996 || g_nchan > max) {
        LOG_ERR("*** Error *** %d TCP channels used up. Temporarily refusing connections", max);
        return -1;
    }
    tcp_chan_init(g_nchan, use);
    return g_nchan++;
}

void tcp_chan_init(int i, int use) {
    if (!valid(i)) return;
    Chan& ch = g_chan[i];
    g_loop.input(i).clear();
    ch.state = T_WAITCMD;
    ch.used = use;
    ch.fn = nullptr;
    ch.p1 = 0;
    ch.sendfn = nullptr;
    ch.sendp1 = 0;
    ch.corked = false;
    ch.cork_wanted = false;
    g_loop.set_last(i, lib_timesec());
    g_loop.drop_output(i);
    ch.announced = use != 2;
    ch.rbl = RBL_NONE;
    ch.hold = false;
    ch.crlf = ch.crlfprev = true;
}

void tcp_setaddr(const char* dst, sockaddr_in& sin) {
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    if (!dst || inet_pton(AF_INET, dst, &sin.sin_addr) != 1) sin.sin_addr.s_addr = INADDR_NONE;
}

int tcp_bind_out(sockaddr_in& sin) {
    std::string b;
    {
        conf_global g;
        const char* v = vkc_xget(M_BIND_OUT);
        if (!v || !*v) return 0;
        b = v;
    }
    if (!tcp_getaddr(b.c_str(), sin)) {
        LOG_ERR("** Host lookup failed for (%s) use a number", b.c_str());
        return 0;
    }
    sin.sin_port = 0;
    LOG_ERR("** bind_out to address (%s)", dotted(sin).c_str());
    return 1;
}

int tcp_open(const char* dst_name, ChanFn fn, int p1, int xport) {
    int c = tcp_getchan(1);
    if (c < 0) return -1;
    LOG_INFO("out=%02d: Allocated new channel %d", p1, c);
    std::string addr = dst_name ? dst_name : "";
    int port = xport;
    size_t colon = addr.find(':');
    if (colon != std::string::npos) {
        int p = atoi(addr.c_str() + colon + 1);
        if (p != 0) port = p;
        addr.resize(colon);
    }
    if (addr.size() > 4095) addr.resize(4095);
    for (char& ch : addr) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (inet_pton(AF_INET, addr.c_str(), &sin.sin_addr) != 1) {
        LOG_ERR("*** Error *** Cannot interpret address %s", addr.c_str());
        tcp_doclose(c);
        return -1;
    }
    sin.sin_port = htons(static_cast<uint16_t>(port));
    // The loop core makes the socket (non-blocking, close-on-exec), binds it
    // to bind_out and starts the connect; the lines below tell what it did.
    sockaddr_in local{};
    bool bind_out = tcp_bind_out(local) != 0;
    local.sin_family = AF_INET;
    bool nodelay = setting_is(M_TCP_NODELAY, "true");
    int err = 0, bind_err = 0;
    bool unbound = false;
    int s = EvLoop::connect_socket(sin, bind_out ? &local : nullptr, nodelay, &err, &unbound, &bind_err);
    tcp_lasterror();
    if (s < 0) {
        tcp_perror("Open Socket");
        LOG_ERR("*** Error *** Can't connect to %s", addr.c_str());
        tcp_doclose(c);
        return -1;
    }
    socketopenmonitor(kMod, __LINE__, s);
    LOG_INFO("tcp=%02d: Opened new socket", c);
    Chan& ch = g_chan[c];
    g_loop.attach(c, s);
    LOG_INFO("tcp=%02d: Assigned socket to channel %d", s, c);
    if (unbound) {
        werrno = bind_err;
        tcp_perror("bind");
        LOG_INFO("tcp=%02d: Can't bind socket to local address BIND_OUT", s);
    }
    if (nodelay) LOG_INFO("tcp=%02d: Setting TCP_NODELAY", s);
    if (err != 0) werrno = err;
    if (err == 0 || werrno == EINPROGRESS || werrno == EAGAIN || werrno == EWOULDBLOCK) {
        ch.ipnum = addr.substr(0, 20);
        ch.ipname = ch.ipnum;
        ch.sin = sin;
        ch.state = T_NEXTCMD;
        ch.fn = fn;
        ch.p1 = p1;
        g_loop.drop_output(c);
        LOG_INFO("tcp=%02d: Connection opened to %s:%d for step %d", s, addr.c_str(), port, p1);
        return c;
    }
    tcp_perror(addr.c_str());
    tcp_doclose(c);
    return -1;
}

int tcp_attach(int fd, int use, const char* ip) {
    int c = tcp_getchan(use);
    if (c < 0) {
        ::close(fd);
        return -1;
    }
    socketopenmonitor(kMod, __LINE__, fd);
    Chan& ch = g_chan[c];
    g_loop.attach(c, fd);
    set_peer_texts(ch, ip ? ip : "127.0.0.1", ip ? ip : "127.0.0.1");
    tcp_setaddr(ch.ipnum.c_str(), ch.sin);
    if (use == 2) admit_blocklists(c);
    return c;
}

void tcp_close(int c) {
    if (!g_loop.isopen(c)) return;
    g_chan[c].state = T_CLOSING;
}

void tcp_disable(int c) {
    if (!valid(c)) return;
    Chan& ch = g_chan[c];
    if (!g_loop.isopen(c)) {
        LOG_INFO("tcp=-1: Channel %d is not open, cannot disable", c);
    } else {
        LOG_INFO("tcp=%02d: Closing %d", sock_of(c), c);
        drop_socket(c);
    }
    ch.state = T_CLOSING;
    g_loop.input(c).clear();
}

void tcp_doclose(int c) {
    if (c < 0 || !valid(c)) return;
    Chan& ch = g_chan[c];
    LOG_INFO("tcp=%02d: Closing tcp channel %d", c, c);
    lib_removemon(c);
    const tcp_pass_hooks& h = tcp_pass();
    if (ch.used == 1 && h.out_step && ch.fn == h.out_step && h.out_owns(ch.p1, c)) {
        LOG_DEBUG("tcp=%02d: Close: calling user function with param=%d", c, ch.p1);
        char msg[] = "Channel closed";
        h.out_step(ch.p1, msg);
    } else if (ch.used == 2) {
        LOG_DEBUG("tcp=%02d: Freeing channel %d", c, c);
        rbl_forget(c);
        if (ch.announced) session_event(c, nullptr, EV_CLOSE);
        unlink(file_tmp(c).c_str());
    }
    ch.fn = nullptr;
    drop_socket(c);
    ch.state = T_CLOSED;
    g_loop.input(c).clear();
    ch.used = 0;
    ch.announced = false;
}

void tcp_except(int c) {
    if (!valid(c)) return;
    tcp_disable(c);
    Chan& ch = g_chan[c];
    if (ch.fn) {
        LOG_DEBUG("tcp=%02d: Exception: calling user fn with channel param=%d", c, ch.p1);
        ChanFn fn = ch.fn;
        ch.fn = nullptr;
        char empty[] = "";
        fn(ch.p1, empty);
    }
}

void tcp_pause(int c, bool hold) {
    if (!g_loop.isopen(c)) {
        LOG_INFO("tcp=-1: Tried to pause closed socket for channel %d", c);
        return;
    }
    Chan& ch = g_chan[c];
    if (ch.state == T_PAUSED) {
        LOG_INFO("tcp=%02d: Tried to pause a paused channel", c);
        return;
    }
    LOG_DEBUG("tcp=%02d: paused", c);
    ch.oldstate = ch.state;
    ch.state = T_PAUSED;
    ch.hold = hold;
}

void tcp_unpause(int c) {
    if (!g_loop.isopen(c)) {
        LOG_INFO("tcp=-1: Tried to unpause closed socket for channel %d", c);
        return;
    }
    Chan& ch = g_chan[c];
    if (ch.state == T_PAUSED) {
        ch.state = ch.oldstate;
        ch.hold = false;
        LOG_DEBUG("tcp=%02d: unpaused, resetting timeout value", c);
        g_loop.touch(c);
    } else {
        LOG_DEBUG("tcp=%02d: tried to unpause a non-paused channel", c);
    }
}

namespace {

// cork - TCP_CORK on or off for an outbound channel's socket (see tcp_cork)
void cork(int c, bool on) {
#ifdef TCP_CORK
    Chan& ch = g_chan[c];
    if (ch.used != 1 || ch.corked == on) return;
    int v = on ? 1 : 0;
    setsockopt(sock_of(c), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    ch.corked = on;
#else
    (void)c;
    (void)on;
#endif
}

}  // namespace

void tcp_sending(int c, ChanFn fn, int n) {
    if (!g_loop.isopen(c)) return;
    Chan& ch = g_chan[c];
    ch.state = fn ? T_INCMD : T_WAITCMD;
    ch.sendfn = fn;
    ch.sendp1 = n;
    if (!fn) {
        ch.cork_wanted = false;
        if (c != g_gathering) cork(c, false);  // else once the gathered end has gone
    }
}

long tcp_stream_turn(int c) { return c >= 0 && c == g_streaming ? g_stream_turn : 0; }

void tcp_cork(int c) {
    if (!g_loop.isopen(c)) return;
    // While batches are gathered the cork waits for their send: a message
    // that ends before it needs none.
    if (c == g_gathering)
        g_chan[c].cork_wanted = true;
    else
        cork(c, true);
}

int tcp_isopen(int c) { return g_loop.isopen(c) ? 1 : 0; }
int tcp_isclosing(int c) { return tcp_isopen(c) ? 0 : 1; }
int tcp_isblocked(int c) { return g_loop.outlen(c) > 0 ? 1 : 0; }
const char* tcp_chan_ipnum(int c) { return valid(c) ? g_chan[c].ipnum.c_str() : "xx.xx.xx.xx"; }
int tcp_chan_is(int c, ChanFn fn, int p1) {
    return valid(c) && g_loop.isopen(c) && g_chan[c].state != T_CLOSING && g_chan[c].fn == fn && g_chan[c].p1 == p1;
}

const char* tcp_chan_ipname(int c) { return valid(c) ? g_chan[c].ipname.c_str() : "xx.xx.xx.xx"; }
const char* tcp_realname(int c) { return tcp_chan_ipname(c); }
int tcp_state(int c) { return valid(c) ? g_chan[c].state : T_CLOSED; }
int tcp_outlen(int c) { return static_cast<int>(g_loop.outlen(c)); }
int tcp_nchan() { return g_nchan; }

std::string tcp_get_tcpin(int c) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (!g_loop.isopen(c) || getsockname(sock_of(c), reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        LOG_ERR(" in=%02d: get_tcpin failed", c);
        return "xx.xx.xx.xx";
    }
    return dotted(sin).substr(0, 20);
}

void tcp_chan_show(int c) {
    time_t now = lib_timesec();
    for (int i = 0; i < g_nchan; i++) {
        const Chan& ch = g_chan[i];
        int idle = static_cast<int>(now - g_loop.last(i));
        if (g_loop.isopen(i))
            smtp_replyf(c, "chan[%d] used=%d, state=%d, socket=%d, ip=%s, last active %d seconds ago %s\n", i,
                       ch.used, ch.state, sock_of(i), ch.ipnum.c_str(), idle,
                       lib_ismonitor(i) ? "(receiving loglines)" : "");
        else
            smtp_replyf(c, "chan[%d] used=%d, state=%d, socket closed, ip=%s, dead for %d seconds %s\n", i,
                       ch.used, ch.state, ch.ipnum.c_str(), idle, lib_ismonitor(i) ? "(receiving loglines)" : "");
    }
}

// ---- output -----------------------------------------------------------------

void tcp_logdata(int c, const char* data, int len) {
    if (!g_loop.isopen(c)) return;
    if (len < 0) len = 0;
    if (setting_is(M_LOGDATA, "true")) {
        std::string shown(data, static_cast<size_t>(len));
        strip_crlf(shown);
        LOG_ERR("tcp=%02d: >>> %s", sock_of(c), tcp_maskline(shown.c_str(), 0).c_str());
    }
}

namespace {

// gather_send - the batches gathered on c go out in one send, under the cork
// asked for meanwhile (the message goes on after them); a message whose end
// was among them is uncorked after the send, which pushes that end out
int gather_send(int c) {
    Chan& ch = g_chan[c];
    if (ch.cork_wanted) {
        ch.cork_wanted = false;
        cork(c, true);
    }
    int r = tcp_write_bf(c);
    if (r >= 0 && !ch.sendfn) cork(c, false);
    return r;
}

}  // namespace

int tcp_write(int c, const char* data, int len, int loud) {
    if (!g_loop.isopen(c)) return -1;
    if (len < 0) len = 0;
    if (loud) tcp_logdata(c, data, len);
    if (c == g_gathering) {
        // A gathered batch waits for the pass's one send.  One that would
        // not fit beside the others sends them first; should the socket not
        // take them all, the batch still joins them: message data is never
        // dropped, and the channel is not asked for more until it drains.
        if (g_loop.outlen(c) + static_cast<size_t>(len) > TCP_OUTMAX && gather_send(c) < 0) return -1;
        size_t took = g_loop.queue(c, data, static_cast<size_t>(len));
        if (took < static_cast<size_t>(len)) g_loop.output(c).append(data + took, static_cast<size_t>(len) - took);
        return len;
    }
    size_t took = g_loop.queue(c, data, static_cast<size_t>(len));
    if (took < static_cast<size_t>(len) && !lib_ismonitor(c))
        LOG_INFO("tcp=%02d: channel buffer overfull: discarded (%.10s)", c, data + took);
    int w = g_loop.flush(c);
    tcp_lasterror();
    if (w > 0) totwrite += w;
    if (w >= 0) return w;
    tcp_perror("Error on channel");
    const std::string& out = g_loop.output(c);
    LOG_ERR("tcp=%02d: Can't write %s (%d chars)", sock_of(c), out.c_str(), static_cast<int>(out.size()));
    tcp_disable(c);
    return -1;
}

int tcp_write_s(int c, const char* text) {
    tcp_write(c, text, static_cast<int>(strlen(text)), 1);
    return 1;
}

std::string tcp_vformat(int c, const char* fmt, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(text.data(), text.size() + 1, fmt, ap2);
    va_end(ap2);
    if (text.size() > 2000) {
        LOG_ERR("tcp=%02d: tcp_printf past end of buffer", c);
        text.resize(1998);
        text += "\r\n";
    }
    return text;
}

int tcp_printf(int c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = tcp_vformat(c, fmt, ap);
    va_end(ap);
    return tcp_write_s(c, text.c_str());
}

int tcp_write_bf(int c) {
    if (!g_loop.isopen(c)) return -1;
    int len = static_cast<int>(g_loop.outlen(c));
    int w = g_loop.flush(c);
    tcp_lasterror();
    if (w > 0) {
        totwrite += w;
        return g_loop.outlen(c) == 0 ? len : 0;
    }
    if (w == 0) return 0;
    tcp_perror("Error on channel");
    tcp_disable(c);
    return -1;
}

// ---- input ------------------------------------------------------------------

namespace {

// read_result - what a read on c came to: would-block and end of stream as
// the loop reports them, passed on as tcp_read answers
int read_result(int c, int n) {
    if (n > 0) return n;
    if (n == 0) {
        LOG_INFO("tcp=%02d: Socket reported EAGAIN , trying to continue", sock_of(c));
        g_chan[c].state = T_EAGAIN;
        return 0;
    }
    LOG_INFO("tcp=%02d: Socket closed by remote end", sock_of(c));
    fail_add("Connection closed:(in) by remote end");
    tcp_disable(c);
    return -1;
}

}  // namespace

int tcp_read(int c, char* bf, int sz) {
    int n = g_loop.recv(c, bf, sz);
    tcp_lasterror();
    if (n > 0)
        for (int i = 0; i < n; i++)
            if (bf[i] == 0) bf[i] = ' ';
    return read_result(c, n);
}

void tcp_doread(int c) {
    g_read_full = false;
    if (!g_loop.isopen(c)) return;
    bool dropped = false;
    size_t had = g_loop.input(c).size();
    int n = g_loop.read(c, &dropped);
    g_read_full = n > 0 && had + static_cast<size_t>(n) >= TCP_INMAX;
    tcp_lasterror();
    if (dropped) LOG_DEBUG("tcp=%02d: Input line buffer OVERFLOWED", sock_of(c));
    if (read_result(c, n) <= 0) return;
    totread += n;
    tcp_nextcmd(c);
}

void tcp_nextcmd(int c) {
    if (!valid(c)) return;
    Chan& ch = g_chan[c];
    ch.state = T_NEXTCMD;
    std::string line;
    EvLine how;
    if (!g_loop.line(c, line, &how)) {
        ch.state = T_WAITCMD;
        return;
    }
    int sock = sock_of(c);
    if (how.cut) LOG_DEBUG("tcp=%02d: Longline received. Truncating and processing anyway", sock);
    ch.crlfprev = ch.crlf;
    ch.crlf = how.crlf;
    if (ch.fn) {
        LOG_DEBUG("tcp=%02d: Command: calling user fn with param %d", sock, ch.p1);
        ch.fn(ch.p1, line.data());
        return;
    }
    int ld;
    {
        conf_global g;
        const char* v = vkc_get(M_LOGDATA);
        ld = strcasecmp(v, "true") == 0 ? 2 : strcasecmp(v, "some") == 0 ? 1 : 0;
    }
    if (ld) {
        bool body = ld == 1 && session_state(c) == CS_BODY;
        if (!body) {
            LOG_ERR("tcp=%02d: <<< %s", sock, tcp_maskline(line.c_str(), session_secret(c, line.c_str())).c_str());
        } else if (line == ".") {
            LOG_ERR("tcp=%02d: <<< (didn't log message body)", sock);
            LOG_ERR("tcp=%02d: <<< .", sock);
        }
    }
    session_event(c, line.c_str(), EV_LINE);
    // The rest of an over-long header line continues as a folded header line.
    if (how.cut && sock >= 0 && sock_of(c) == sock && session_state(c) == CS_HEADERS)
        g_loop.input(c).insert(0, 1, '\t');
}

int tcp_crlfline(int c) { return valid(c) && g_chan[c].crlf && g_chan[c].crlfprev; }

std::string tcp_maskline(const char* line, int secret) {
    if (secret) return "xxxx";
    std::string l = line ? line : "";
    // the list server's approval header carries the list password
    static const size_t kApproved = strlen("X-BRUSK-Approved:");
    if (strncasecmp(l.c_str(), "X-BRUSK-Approved:", kApproved) == 0) return l.substr(0, kApproved) + " xxxx";
    size_t sp = l.find(' ');
    std::string verb = l.substr(0, sp);
    if (sp == std::string::npos) return l;
    if (strcasecmp(verb.c_str(), "auth") == 0) {
        // A mechanism stays readable; whatever follows it never does.
        size_t b = l.find_first_not_of(' ', sp);
        if (b == std::string::npos) return l;
        size_t e = l.find(' ', b);
        std::string mech = l.substr(b, e == std::string::npos ? e : e - b);
        if (strcasecmp(mech.c_str(), "plain") != 0 && strcasecmp(mech.c_str(), "login") != 0)
            return l.substr(0, sp) + " xxxx";
        if (e == std::string::npos || l.find_first_not_of(' ', e) == std::string::npos) return l;
        return l.substr(0, e) + " xxxx";
    }
    if (strcasecmp(verb.c_str(), "xzintel") == 0) {
        // XZINTEL <credential> <verb> <arguments>: only the verb stays, as
        // the arguments may carry passwords too.
        size_t b = l.find_first_not_of(' ', sp);
        size_t e = b == std::string::npos ? b : l.find(' ', b);
        size_t vb = e == std::string::npos ? e : l.find_first_not_of(' ', e);
        std::string mverb = vb == std::string::npos ? "" : l.substr(vb, l.find(' ', vb) - vb);
        return verb + " xxxx" + (mverb.empty() ? "" : " " + mverb);
    }
    return l;
}

// ---- the loop -------------------------------------------------------------

int tcp_timeout_in() { return g_tin; }
int tcp_timeout_out() { return g_tout; }

void tcp_wait_setup() {
    int t, a;
    bool tin_set, tout_set;
    int tin = 0, tout = 0;
    {
        conf_global g;
        t = atoi(vkc_get(M_TCPTIMEOUT));
        tin_set = vkc_xget(M_TCPTIMEOUTIN) && *vkc_xget(M_TCPTIMEOUTIN);
        tout_set = vkc_xget(M_TCPTIMEOUTOUT) && *vkc_xget(M_TCPTIMEOUTOUT);
        if (tin_set) tin = atoi(vkc_get(M_TCPTIMEOUTIN));
        if (tout_set) tout = atoi(vkc_get(M_TCPTIMEOUTOUT));
        a = 2 * atoi(vkc_get(C_AUTH_TIMEOUT));
    }
    g_tin = tin_set ? tin : t;
    g_tout = tout_set ? tout : t;
    if (t < a) {
        g_tin = a;
        LOG_ERR("** Readjusting TCP timeout to %d, as authent timeout is %d", a, a / 2);
    }
    LOG_ERR("** tcp: Wait start");
    g_lastsec = lib_timesec();
    g_last_scan = 0;
    g_qx_wait1s = false;
    log_batch(true);
    pf_start(0);
}

namespace {

// timed_out - the idle and last-output limits of one channel at now; true
// when it was disabled
bool timed_out(int i, time_t now) {
    Chan& ch = g_chan[static_cast<size_t>(i)];
    if ((ch.state == T_WAITCMD || ch.state == T_NEXTCMD) && !lib_ismonitor(i)) {
        int limit = ch.state == T_WAITCMD ? g_tout : g_tin;
        if (g_loop.expired(i, now, limit)) {
            if (ch.state == T_WAITCMD) tcp_addsleepy(ch.ipnum.c_str());
            fail_add("Connection closed:(in) timeout");
            LOG_INFO("tcp=%02d: timeout of %d seconds (%s)", sock_of(i), limit, ch.ipnum.c_str());
            tcp_disable(i);
            return true;
        }
    }
    // A closed channel keeps its socket until the output has gone; a peer
    // that stopped reading would hold the slot for ever.
    if (ch.state == T_CLOSING && g_loop.outlen(i) > 0 && g_loop.expired(i, now, g_tout)) {
        LOG_INFO("tcp=%02d: timeout of %d seconds sending the last output (%s)", sock_of(i), g_tout,
                 ch.ipnum.c_str());
        tcp_disable(i);
        return true;
    }
    return false;
}

// How many batches a streaming channel may send in one pass while its
// socket takes them: about 64 KB of a message, so one send still never holds
// the loop for long.
constexpr int kBatchesPerPass = 16;
// A batch is about 4000 bytes; another is gathered while this much room is
// left under the output cap.
constexpr size_t kGatherRoom = 5000;

// stream - a streaming channel with nothing pending is given its next
// batches at once: a few in a pass, as long as the socket takes them.  They
// are gathered while another fits under the output cap and go out in one
// send, so a message of a few batches costs one or two sends, and one that
// ends in its first send needs no cork.
void stream(int i) {
    Chan& ch = g_chan[static_cast<size_t>(i)];
    int fd = sock_of(i);
    auto streaming = [&] { return g_loop.isopen(i) && sock_of(i) == fd && ch.state == T_INCMD && ch.sendfn; };
    if (!streaming() || g_loop.outlen(i) != 0) return;
    g_streaming = i;
    ++g_stream_turn;
    int batch = 0;
    while (batch < kBatchesPerPass && streaming() && g_loop.outlen(i) == 0) {
        g_gathering = i;
        do {
            char empty[] = "";
            ch.sendfn(ch.sendp1, empty);
            ++batch;
        } while (batch < kBatchesPerPass && streaming() && g_loop.outlen(i) + kGatherRoom <= TCP_OUTMAX);
        g_gathering = -1;
        if (!g_loop.isopen(i) || sock_of(i) != fd || gather_send(i) < 0) break;
    }
    g_streaming = -1;
}

// serve - one channel's turn in the pass, with the events its socket showed
void serve(int i, int rev) {
    Chan& ch = g_chan[static_cast<size_t>(i)];
    bool unannounced = ch.used == 2 && !ch.announced;
    if ((rev & EV_ERROR) || (unannounced && (rev & EV_HUP)) || ((rev & EV_HUP) && !(rev & EV_READ))) {
        LOG_INFO("tcp=%02d: Channel closed or didn't open", sock_of(i));
        tcp_except(i);
        return;
    }
    if (unannounced) return;
    int lines = 0;
    auto hand_out = [&] {
        while (g_loop.isopen(i) && ch.state == T_NEXTCMD && g_loop.outlen(i) == 0 && lines < 1000) {
            tcp_nextcmd(i);
            lines++;
        }
    };
    hand_out();
    if (g_loop.isopen(i) && (rev & (EV_READ | EV_HUP)) && ch.state == T_WAITCMD) tcp_doread(i);
    if (g_loop.isopen(i) && (rev & EV_WRITE)) tcp_write_bf(i);
    // Once the reply is out the channel may take its next line now:
    // otherwise a drained channel would sit out a 2 ms wait and one more
    // pass before its socket is watched again, on every command.
    hand_out();
    // A read that filled the input buffer left more in the socket, as a
    // rule a message's data: it is taken in this pass too (within a bound),
    // not one buffer a pass.
    for (int more = 0; more < kReadsPerPass - 1 && g_read_full && g_loop.isopen(i) && ch.state == T_WAITCMD; ++more) {
        tcp_doread(i);
        hand_out();
    }
    g_read_full = false;
    // A stream that a reply line of this pass started goes out now as well,
    // not a pass later on a writable signal: a message that ends within the
    // pass never changes what its socket is watched for.
    stream(i);
}

}  // namespace

void tcp_wait_pass() {
    const tcp_pass_hooks& h = tcp_pass();
    pf_end(0);
    call(h.check_fault);
    pf_start(0);
    if (h.trace) h.trace(__LINE__, "tcp");

    time_t now = lib_timesec();
    if (now != g_lastsec) {
        g_lastsec = now;
        for (int i = 0; i < g_nchan; i++)
            if (g_chan[i].state == T_EAGAIN) g_chan[i].state = T_WAITCMD;
    }

    g_extra.clear();
    if (h.watch_lookups) h.watch_lookups(g_extra);
    if (h.watch_syncs) h.watch_syncs(g_extra);

    for (int i = 0; i < g_nchan; i++) {
        if (g_chan[i].state == T_CLOSING && g_loop.outlen(i) == 0) {
            LOG_DEBUG("tcp=%02d: Closing channel, no data left", i);
            tcp_doclose(i);
        }
    }

    // What each channel waits for; the loop's set changes only where the
    // answer does.  Pending output is watched for by the loop itself.
    int nscan = g_nchan;
    bool nextcmd = false;
    for (int i = 0; i < nscan; i++) {
        const Chan& ch = g_chan[i];
        g_polled[static_cast<size_t>(i)] = sock_of(i);
        if (!g_loop.isopen(i)) continue;
        int ev = 0;
        if (ch.used == 2 && !ch.announced) {
            // Not read before the announcement: only a hang-up is watched for.
            ev = EV_HUP;
        } else if (ch.state == T_PAUSED) {
            // Not read while the session waits for an answer; a client that
            // leaves meanwhile is noticed, so its channel is freed at once
            // (held channels excepted: see tcp_pause).
            ev = ch.hold ? 0 : EV_HUP;
        } else {
            if (ch.state == T_WAITCMD) ev |= EV_READ;
            if (ch.state == T_INCMD) ev |= EV_WRITE;
        }
        if (ch.state == T_NEXTCMD) nextcmd = true;
        g_loop.want(i, ev);
    }

    bool qx;
    {
        conf_global g;
        qx = vkc_true(M_TASKOMAGIC) != 0;
    }
    int wait_ms = 200;
    if (nextcmd) {
        wait_ms = 2;
    } else if (qx) {
        if (h.watch_robots) h.watch_robots(g_extra);
        for (int x = 0; x < MX_MAXCHAN; x++) {
            int s = bk_socket(x);
            if (s >= 0) g_extra.push_back({s, POLLIN, 0});
        }
        if (g_qx_wait1s) wait_ms = 1000;
        g_qx_wait1s = true;
    }
    // The loop accepts on readable listeners inside poll (tcp_newchan's
    // admission runs from its callback), before the channels are served.
    log_flush();  // the pass's log lines, in one write for each log
    call(h.syncs_release);  // the pass's sync jobs, in one wake of the workers
    if (wait_ms != 2) pf_start(1);
    int ready = g_loop.poll(wait_ms, &g_extra);
    if (wait_ms != 2) pf_end(1);
    call(h.syncs_hold);

    if (g_loop.last_poll() < 0) {
        if (errno != EINTR) tcp_perror("Select call failed");
        for (int i = 0; i < g_nchan; i++) {
            if (!g_loop.isopen(i)) continue;
            pollfd one{sock_of(i), POLLIN, 0};
            int t = poll(&one, 1, 0);
            if (t < 0 || (one.revents & POLLNVAL)) {
                LOG_INFO("tcp=%02d: bad status %d ", sock_of(i), t);
                tcp_disable(i);
            }
        }
        return;
    }
    // Replies whose sync has finished go out before the channels are
    // served, so a channel let go here takes its next command this pass.
    call(h.syncs_collect);
    for (int k = 0; k < ready; k++) {
        EvReady r = g_loop.ready(k);
        if (r.chan < nscan && r.fd == g_polled[static_cast<size_t>(r.chan)]) g_events[static_cast<size_t>(r.chan)] = r.events;
    }

    // Idle limits count whole seconds: once per second is often enough.
    now = lib_timesec();
    bool scan = now != g_last_scan;
    g_last_scan = now;
    for (int i = 0; i < nscan; i++) {
        int rev = g_events[static_cast<size_t>(i)];
        g_events[static_cast<size_t>(i)] = 0;
        if (!g_loop.isopen(i)) continue;
        if (scan && timed_out(i, now)) continue;
        // A slot that got a socket during this pass was not polled.
        if (sock_of(i) != g_polled[static_cast<size_t>(i)]) continue;
        // Without events a channel has only a waiting line to be given:
        // an idle connection costs the pass no more than this.
        if (rev == 0 && g_chan[static_cast<size_t>(i)].state != T_NEXTCMD) continue;
        serve(i, rev);
    }

    if (qx) {
        pf_start(7);
        call(h.robots_qx);
        pf_end(7);
        mx_bkgnd();
        pf_start(6);
        call(h.lookups_qx);
        pf_end(6);
        tcp_background_qx();
    } else {
        tcp_background();
    }
    log_flush();
    call(h.syncs_release);
}

void tcp_wait() {
    tcp_wait_setup();
    for (;;) tcp_wait_pass();
}

void tcp_background() {
    const tcp_pass_hooks& h = tcp_pass();
    pf_start(3);
    call(h.scheduler);
    pf_end(3);
    pf_start(4);
    call(h.outbound);
    pf_end(4);
    pf_start(6);
    call(h.lookups);
    pf_end(6);
    pf_start(7);
    call(h.robots);
    pf_end(7);
    tcp_scrubsleepy();
}

void tcp_background_qx() {
    static uint32_t last_misc = 0;
    static time_t last_slow = 0, last_age = 0;
    static bool first = true;
    uint32_t ms = lib_msecs();
    if (!first && ms - last_misc < 100) return;
    first = false;
    last_misc = ms;
    const tcp_pass_hooks& h = tcp_pass();
    call(h.scheduler);
    time_t now = lib_timesec();
    if (now != last_slow) {
        last_slow = now;
        call(h.outbound);
        call(h.lookups_slow_qx);
        call(h.robots_slow_qx);
    }
    if (last_age == 0) last_age = now;
    if (now - last_age >= 7200) {
        last_age = now;
        mxc_age();
    }
}

// ---- error helpers ----------------------------------------------------------

void tcp_perror(const char* text) { LOG_INFO("tcp_perror: %s", text ? text : ""); }

void wsock_error(const char* text) { LOG_ERR("*** Warning *** sock: (%s) socket error %d", text, werrno); }

int tcp_errbusy() {
    if (werrno == EAGAIN || werrno == EWOULDBLOCK) return 1;
    if (werrno == EINPROGRESS) {
        LOG_INFO("*** Warning *** socket: EINPROGRESS The open is pending ");
        return 1;
    }
    return 0;
}

int tcp_setblockraw(int s, int t) {
    if (set_nonblock(s, t == 0) != 0) {
        LOG_ERR("%s", strerror(errno));
        return -1;
    }
    return 0;
}

int tcp_setblock(int c, int t) { return g_loop.isopen(c) ? tcp_setblockraw(sock_of(c), t) : -1; }

std::string tcp_hostname() {
    char buf[256] = "";
    if (gethostname(buf, sizeof buf - 1) != 0) {
        LOG_ERR("*** Error *** tcp: Can't get host name");
        return "";
    }
    std::string h = buf;
    if (h.size() > 189) h.resize(189);
    return h;
}

// ---- admission --------------------------------------------------------------

// tcp_newchan_all - the loop takes pending connections itself (EvLoop's
// accept, up to kAcceptPerPass a pass); this is the same for one listener
// outside the loop.
void tcp_newchan_all(int listen) {
    int n = 0;
    do {
        tcp_newchan(listen);
        n++;
    } while (n < kAcceptPerPass && tcp_newchan_waiting(listen));
    if (n >= 3) {
        LOG_INFO("*** Warning *** Processed %d pending new channel requests on socket %d, maybe a reader is in a loop",
                 n, listen);
    }
}

int tcp_newchan_waiting(int listen) {
    pollfd p{listen, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r < 0) {
        tcp_perror("Select call failed");
        return 1;
    }
    return r > 0 && (p.revents & POLLIN) ? 1 : 0;
}

void tcp_newchan(int listen) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    int s = accept4(listen, reinterpret_cast<sockaddr*>(&sin), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    tcp_lasterror();
    if (s >= 0) {
        admit(listen, s, sin);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        on_accept(g_loop, listen, -1, sin, errno, nullptr);
    }
}

namespace {

// admit - an accepted connection into an inbound channel, or refused
void admit(int listen, int s, const sockaddr_in& sin) {
    socketopenmonitor(kMod, __LINE__, s);
    int c = tcp_getchan(2);
    LOG_INFO("tcp=%02d: Accepted new socket", c);
    if (c < 0) {
        LOG_INFO("tcp=%02d: Connection on socket %d from %s refused: too busy", s, listen, dotted(sin).c_str());
        static const char kBusy[] = "451 Sorry connections exceeded, try later\r\n";
        ssize_t w = send(s, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)w;
        close_socket(s);
        return;
    }
    Chan& ch = g_chan[c];
    ch.ipnum = ch.ipname = "xx.xx.xx.xx";
    LOG_INFO("tcp=xx: Connection request on socket %d from %s", listen, dotted(sin).c_str());
    if (s >= mygetdtablesize()) {
        LOG_ERR("*** FATAL *** Channel is > than dtablesize %d %d", s, mygetdtablesize());
        close_socket(s);
        fail_add("Connection refused: accept() failed");
        tcp_perror("Socket newchan accept() call failed");
        LOG_ERR("%s", strerror(EMFILE));
        tcp_doclose(c);
        return;
    }
    g_loop.attach(c, s);
    ch.sin = sin;
    LOG_INFO("tcp=%02d: Assigned channel %d", s, c);

    time_t t0 = lib_timesec();
    std::string name;
    int got = tcp_getname(name, sin);
    int took = static_cast<int>(lib_timesec() - t0);
    if (took > 3) LOG_DEBUG("tcp=%02d: Reverse Name lookup took %d seconds ", s, took);
    if (took > 14) LOG_INFO("tpc=%02d: Reverse Name lookup took %d seconds, disable lookups if possible ", s, took);
    std::string ip = dotted(sin);
    set_peer_texts(ch, ip, got && !name.empty() ? name : ip);

    if (c >= tcp_max_chans()) {
        fail_add("Connection refused: too many simultaneous connections");
        smtp_replyf(c, "435 Sorry only %d simultaneous users permited, try later\r\n", tcp_max_chans());
        tcp_close(c);
        LOG_INFO("tcp=%02d: User rejected because too many users already connected", s);
        return;
    }
    LOG_INFO("tcp=%02d: Connection from %s %s", s, ch.ipname.c_str(), ch.ipnum.c_str());
    admit_blocklists(c);
}

}  // namespace

int tcp_rblname(const char* ip, std::string& rblname, int isorbs) {
    if (!ip) return 0;
    std::string s = ip;
    size_t d1 = s.find('.');
    if (d1 == std::string::npos) return 0;
    size_t d2 = s.find('.', d1 + 1);
    if (d2 == std::string::npos) return 0;
    size_t d3 = s.find('.', d2 + 1);
    if (d3 == std::string::npos) return 0;
    std::string a = s.substr(0, d1), b = s.substr(d1 + 1, d2 - d1 - 1), c = s.substr(d2 + 1, d3 - d2 - 1),
                d = s.substr(d3 + 1);
    if (a.empty() || b.empty() || c.empty() || d.empty() || a == "127") return 0;
    // An empty zone would send the bare reversed address to the name servers.
    const std::string& zone = isorbs ? g_orbs_zone : g_maps_zone;
    if (zone.empty()) return 0;
    rblname = d + "." + c + "." + b + "." + a + "." + zone;
    return 1;
}

int tcp_orbsreturn(int c, const char* line) {
    if (!rbl_current(c, RBL_ORBS)) return 0;
    g_chan[c].rbl = RBL_NONE;
    if (listed(line)) {
        LOG_INFO("tcp=%02d: Connecting ip %s is on the ORBS database", sock_of(c), g_chan[c].ipnum.c_str());
        announce(c, EV_CONNECT_ORBS);
        return 0;
    }
    if (has_value(M_MAPS) && rbl_query(c, false)) return 0;
    announce(c, EV_CONNECT);
    return 0;
}

int tcp_mapsreturn(int c, const char* line) {
    if (!rbl_current(c, RBL_MAPS)) return 0;
    g_chan[c].rbl = RBL_NONE;
    if (listed(line)) {
        LOG_INFO("tcp=%02d: Connecting ip %s is on the MAPS database", sock_of(c), g_chan[c].ipnum.c_str());
        announce(c, EV_CONNECT_MAPS);
    } else {
        announce(c, EV_CONNECT);
    }
    return 0;
}

void tcp_set_rbl_zones(const char* orbs, const char* maps) {
    // The refusal points the client at the list that named it: the page
    // follows the zone, so a changed zone never cites the old list.
    if (orbs) {
        g_orbs_zone = orbs;
        g_orbs_info = "http://" + g_orbs_zone + "/";
    }
    if (maps) {
        g_maps_zone = maps;
        g_maps_info = "http://" + g_maps_zone + "/";
    }
}

// tcp_rbl_init - take the two zones from the configuration (start-up, reload)
void tcp_rbl_init() {
    std::string orbs, maps;
    {
        conf_global g;
        orbs = vkc_get(M_ORBSZONE);
        maps = vkc_get(M_MAPSZONE);
    }
    tcp_set_rbl_zones(orbs.c_str(), maps.c_str());
}

const char* tcp_rbl_info(int isorbs) { return isorbs ? g_orbs_info.c_str() : g_maps_info.c_str(); }

int tcp_getname(std::string& name, const sockaddr_in& sin) {
    {
        conf_global g;
        if (!vkc_true(M_LOOKUP_NAMES)) return 0;
    }
    for (int attempt = 0; attempt < 19; attempt++) {
        int i = dns_find_addr(sin);
        if (i >= 0 && dns_ageok(i, 1)) {
            const dns_entry* e = dns_get(i);
            name = e->name.substr(0, 99);
            return e->ok;
        }
        LOG_INFO("** tcp: Doing reverse DNS lookup");
        char host[NI_MAXHOST] = "";
        int r = getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                            NI_NAMEREQD);
        LOG_INFO("** tcp: Reverse DNS completed");
        if (r == 0)
            dns_add(host, sin, 1);
        else
            dns_add("", sin, 0);
    }
    LOG_ERR("*** Warning *** hostname loop for %s", dotted(sin).c_str());
    name = dotted(sin);
    return 1;
}

int tcp_getaddr(const char* name, sockaddr_in& sin) {
    if (!name) {
        LOG_INFO("*** Warning *** tcp_getaddr: Can't lookup NULL string");
        return 0;
    }
    if (!*name) {
        LOG_INFO("*** Warning *** tcp_getaddr: Can't lookup empty string");
        return 0;
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        int i = dns_find_name(name);
        if (i >= 0 && dns_ageok(i, 0)) {
            const dns_entry* e = dns_get(i);
            sin = e->sin;
            sin.sin_family = AF_INET;
            return e->ok;
        }
        sockaddr_in found{};
        found.sin_family = AF_INET;
        int ok = 0;
        if (inet_pton(AF_INET, name, &found.sin_addr) == 1) {
            ok = 1;
        } else {
            LOG_INFO("** tcp: Doing forward DNS lookup");
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* res = nullptr;
            if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
                found.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
                ok = 1;
            }
            if (res) freeaddrinfo(res);
            LOG_INFO("** tcp: forward DNS completed");
        }
        dns_add(name, found, ok);
        // A name too long for the cache would never be found there again:
        // the answer just stored is the answer.
        sin = found;
        return ok;
    }
    LOG_INFO("*** Error *** tcp_getaddr() failed for name {%s} ", name);
    return 0;
}

void tcp_addsleepy(const char* ip) {
    if (ip) g_sleepy[ip] = lib_timesec();
}

int tcp_checksleepy(const char* ip) {
    if (!ip) return 0;
    auto it = g_sleepy.find(ip);
    return it != g_sleepy.end() && lib_timesec() - it->second < 600 ? 1 : 0;
}

void tcp_scrubsleepy() {
    time_t now = lib_timesec();
    if (g_scrubbed && now - g_last_scrub < 3600) return;
    g_scrubbed = true;
    g_last_scrub = now;
    g_sleepy.clear();
}

void names_init() {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    LOG_ERR("** gethostname returns %s", host);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
        if (res) freeaddrinfo(res);
        return;
    }
    conf_global g;
    for (addrinfo* a = res; a; a = a->ai_next) {
        std::string ip = dotted(*reinterpret_cast<sockaddr_in*>(a->ai_addr));
        if (lib_isme(ip.c_str())) continue;
        if (tcp_pass().local_address) tcp_pass().local_address(ip.c_str());
        vkc_putn(M_DOMAIN, ip.c_str());
        lib_isme_add(ip.c_str(), 0);
        LOG_ERR("** Adding %s to host_domain", ip.c_str());
    }
    freeaddrinfo(res);
    vkc_putn(M_DOMAIN, "127.0.0.1");
    lib_isme_add("127.0.0.1", 0);
}

}  // namespace tolmar
