// dns_bk - name servers, the TCP exchange with them, and the DNS message parser
//
// One non-blocking TCP connection per running lookup, reused for its
// follow-up queries; queries carry the id slot*100 + counter, so an answer
// names its slot and its query.  An answer is taken only from the socket of
// its own slot, only for the query in progress and only when its question is
// the one asked: a late or foreign answer never reaches a restarted or reused
// slot.  Time-outs fail a lookup and switch servers after a run of them;
// socket errors and bad answers move to the next server and restart the
// lookup, which fails once it has gone round the servers.

#include "tolmar/dns/dns_bk.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "common/evloop.h"
#include "common/libhooks.h"
#include "tolmar/dns/dns_cache.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE LM_DNS
#define VK_LM_BASE 2000

namespace tolmar {
namespace {

std::vector<std::string> bkhosts;  // at most BK_MAXNS server texts
// An index into bkhosts. Since it is shared, a failure seen by one slot moves the next connection
// of all slots to another server.
int bkns = 0;                      // server in use, one for all lookups
std::string current_dns;           // server last connected to
int bktimeout = 90;
std::array<int, MX_MAXCHAN> bksk = [] {  // -1: no socket (0 is a valid descriptor)
    std::array<int, MX_MAXCHAN> a;
    a.fill(-1);
    return a;
}();
std::array<std::string, MX_MAXCHAN> bksk_name;
// Last query counter of each slot, the low two decimal digits of the query id.
std::array<int, MX_MAXCHAN> reqid{};
std::array<bool, MX_MAXCHAN> answered{};  // the slot's connection has delivered an answer
int nopen = 0;
// One answer buffer, with bklen and bkupto, serves all slots. That works because bk_read and
// bk_reading take an answer whole, or give it up, before they return.
std::vector<uint8_t> bkans(BK_ANSMAX);
int bklen = 0;
int bkupto = 0;
// Time-outs counted towards a server switch, over all slots.
int dns_fails = 0;
time_t last_timeout = 0;
time_t last_waitlog = 0;
std::string resolv_path = "/etc/resolv.conf";

// Errors that mean "try again later" on a non-blocking socket, including a connect still under
// way.
bool is_busy(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS || e == EALREADY || e == EINTR;
}

// The TCP layer's socket warning line, with the saved error number.
void wsock_warn(const char* text, int err) {
    LOG_ERR("*** Warning *** sock: (%s) socket error %d", text, err);
}

bool dotted_quad(const std::string& s, in_addr* out) {
    in_addr a;
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
    if (out) *out = a;
    return true;
}

// get_string ends names with a dot while the name asked for may lack it, so one trailing dot is
// ignored on both sides. The sizes are compared too, because strcasecmp stops at a NUL byte inside
// a label.
bool name_eq(const std::string& a, const std::string& b) {
    auto strip = [](const std::string& s) {
        return (!s.empty() && s.back() == '.') ? s.substr(0, s.size() - 1) : s;
    };
    std::string x = strip(a), y = strip(b);
    return x.size() == y.size() && strcasecmp(x.c_str(), y.c_str()) == 0;
}

void load_resolv_conf() {
    FILE* f = fopenmonitor("dns", VK_LM_BASE + __LINE__, resolv_path.c_str(), "r");
    if (!f) return;
    char line[99];
    bool at_start = true;
    while (fgets(line, sizeof line, f) && bkhosts.size() < BK_MAXNS) {
        bool start = at_start;
        // fgets hands out a line of more than 98 characters in pieces. A piece that does not begin
        // a line is skipped, so "nameserver" in the middle of a long line is not taken for a
        // directive. This must be worked out before strtok_r writes into the buffer.
        at_start = strchr(line, '\n') != nullptr;
        if (!start) continue;
        char* save = nullptr;
        char* w = strtok_r(line, " \t\r\n", &save);
        if (!w || strcmp(w, "nameserver") != 0) continue;
        char* ns = strtok_r(nullptr, " \t\r\n", &save);
        if (ns && *ns) bkhosts.push_back(std::string(ns).substr(0, 99));
    }
    fclosemonitor("dns", VK_LM_BASE + __LINE__, f);
}

}  // namespace

// A server may close a connection once it has answered on it; the query in
// progress then goes out again on a new connection to the server in use
// instead of counting as a server failure.
static bool bk_reconnect(int x) {
    // bk_close clears the flag, so a new connection that closes before answering gives false here
    // and counts as a server failure. That keeps a server which hangs up at once from being
    // redialled without end.
    if (!answered[x]) return false;
    LOG_INFO("** DNS server %s closed the connection, sending (%s) again", bksk_name[x].c_str(),
             mx[x].name.c_str());
    bk_close(x);
    // Goes through bk_send rather than bk_start: the query gets a new id, but nask still counts it
    // once. If it cannot go out yet, the state stays BK_SEND and bk_tick tries again.
    bk_send(x);
    return true;
}

int bk_nsindex() { return bkns; }

int bk_nservers() { return static_cast<int>(bkhosts.size()); }
const std::string& bk_current_dns() { return current_dns; }
int bk_nopen() { return nopen; }
int bk_reqid(int x) { return (x >= 0 && x < MX_MAXCHAN) ? reqid[x] : 0; }
int bk_socket(int x) {
    return (x >= 0 && x < MX_MAXCHAN) ? bksk[x] : -1;
}
int bk_timeout_secs() { return bktimeout; }
void bk_reset_fails() { dns_fails = 0; }
int bk_fails() { return dns_fails; }
void bk_set_resolv_path(const char* path) { resolv_path = path ? path : "/etc/resolv.conf"; }

// Empty texts are skipped and those beyond BK_MAXNS dropped. The index returns to 0 so that it
// cannot point past a shorter list; open connections are left alone.
void bk_set_servers(const std::vector<std::string>& hosts) {
    bkhosts.clear();
    for (const auto& h : hosts)
        if (!h.empty() && bkhosts.size() < BK_MAXNS) bkhosts.push_back(h.substr(0, 99));
    bkns = 0;
    dns_fails = 0;
    last_timeout = 0;
}

// The slot takes over fd and closes it in bk_close. The lookup state is not touched, so the caller
// has to set it for bk_tick to read from the socket.
void bk_adopt_socket(int x, int fd) {
    if (x < 0 || x >= MX_MAXCHAN) return;
    if (bksk[x] >= 0) bk_close(x);
    bksk[x] = socketopenmonitor("dns", VK_LM_BASE + __LINE__, fd);
    bksk_name[x] = "adopted";
    nopen++;
}

// Takes the servers from the configuration and turns to resolv.conf only when that names none.
// Returns 0 when no server is known at all.
int bk_init() {
    conf_global g;
    mx_start = lib_timesec();
    bkhosts.clear();
    bkns = 0;
    dns_fails = 0;
    last_timeout = 0;
    bktimeout = vkc_isset(M_DNSTIMEOUT) ? atoi(vkc_get(M_DNSTIMEOUT)) : 90;
    // A text that is no number reads as 0 and so ends up at 35 as well.
    if (bktimeout < 35) {
        LOG_INFO("DNS: Adjusting timeout to %d seconds, as %d is too low", 35, bktimeout);
        bktimeout = 35;
    }
    dns_disk_init();
    for (int i = 0; bkhosts.size() < BK_MAXNS; i++) {
        const char* h = vkc_getn(M_DNSHOST, i);
        // A null ends the list, while an empty entry is just passed over.
        if (!h) break;
        if (*h) bkhosts.push_back(std::string(h).substr(0, 99));
    }
    if (bkhosts.empty()) load_resolv_conf();
    return bkhosts.empty() ? 0 : 1;
}

int bk_lookup(int x, const char* name) {
    std::string n = name ? name : "";
    if (!n.empty() && n.back() == '\n') n.pop_back();
    return bk_start(x, n, QT_MX, 1);
}

// Starts one query of a lookup, the first or a follow-up; x must be a valid slot. A result of 0
// does not mean failure: the query may just be waiting for its connection, with bk_tick sending it
// later.
int bk_start(int x, const std::string& name, int type, int isnew) {
    Mxchan& m = mx[x];
    LOG_DEBUG("**  mx start(%d,%s,%d,%d)", x, name.c_str(), type, isnew);
    // Taken back by bk_process when the matching answer arrives.
    m.nask++;
    m.name = name;
    m.at = lib_timesec();
    m.state = BK_SEND;
    // A reverse lookup stays one whatever type the caller passes.
    if (m.type_want == QT_PTR) type = QT_PTR;
    m.last_type = type;
    m.type = type;
    return bk_send(x);
}

// May be called again on a closed slot: the name and the answered flag are cleared each time, but
// nopen drops only if there was a socket.
void bk_close(int x) {
    if (x < 0 || x >= MX_MAXCHAN) return;
    bksk_name[x].clear();
    answered[x] = false;
    if (bksk[x] >= 0) {
        socketclosemonitor("dns", VK_LM_BASE + __LINE__, bksk[x]);
        bksk[x] = -1;
        nopen--;
        mxnew = 1;  // a lookup waiting for a free socket may start now
    }
}

// 1 means a socket exists, not that it is connected. The slot's open socket is used as it is, even
// when bkns has moved on, so changing servers needs bk_close first.
int bk_open(int x) {
    if (bksk[x] >= 0) return 1;
    if (bkhosts.empty() || bkns >= static_cast<int>(bkhosts.size())) return 0;
    const std::string& host = bkhosts[bkns];
    LOG_INFO("DNS: ** DNS Connect to (%s)", host.c_str());
    current_dns = host;
    bksk_name[x] = host;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    // A numeric server address skips the resolver. For a name, getaddrinfo does not return until
    // it has a result or has failed.
    if (!dotted_quad(host, &sin.sin_addr)) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
            LOG_ERR("** DNS host lookup of dns server (%s) failed", host.c_str());
            return 0;
        }
        // The hints ask for AF_INET, which makes the cast to sockaddr_in valid.
        sin.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    // the loop core makes the socket non-blocking and starts the connect
    int err = 0;
    int fd = EvLoop::connect_socket(sin, nullptr, false, &err);
    if (fd < 0) {
        LOG_ERR("*** Error *** DNS Can't open socket to {%s} ", host.c_str());
        return 0;
    }
    // Registered and counted before err is looked at, so that bk_close below balances both on a
    // failed connect.
    bksk[x] = socketopenmonitor("dns", VK_LM_BASE + __LINE__, fd);
    nopen++;
    if (err == 0 || is_busy(err)) return 1;
    wsock_warn("connect", err);
    LOG_ERR("*** Error *** DNS Can't connect to (%s)", host.c_str());
    bk_close(x);
    // This can restart the lookup in slot x from within bk_open, which is why bk_send compares the
    // serial afterwards.
    bk_nextns(x, "connect");
    return 0;
}

int bk_send(int x) {
    Mxchan& m = mx[x];
    // Remembered to notice that bk_open failed over and restarted this slot. Going on then would
    // send the old query for a lookup that has already moved on.
    unsigned serial = m.serial;
    m.state = BK_SEND;
    // After 99 the counter goes on at 2, which keeps it within two digits. Slot 7 with counter 12
    // gives id 712, and bk_process gets 7 back by 712 / 100 and 12 by 712 % 100. The id has 16
    // bits, so slots up to 654 fit with any counter.
    reqid[x] = reqid[x] >= 99 ? 2 : reqid[x] + 1;
    // The first two bytes hold the length that DNS over TCP puts before each message; sending both
    // in one call keeps them together.
    uint8_t buf[8192 + 2];
    int len = bk_mkquery(x * 100 + reqid[x], 0, m.name.c_str(), 1, m.type, buf + 2, 8192);
    if (len < 0) {
        mx_failed(x, "mkquery failed");
        return 0;
    }
    if (!bk_open(x) || m.serial != serial || m.state != BK_SEND) return 0;
    bk_putshort(static_cast<unsigned>(len), buf);
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a signal that would
    // end the process.
    ssize_t n = send(bksk[x], buf, static_cast<size_t>(len) + 2, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == len + 2) {
        // The time-out for the answer runs from here, not from the start of the connect.
        m.at = lib_timesec();
        m.state = BK_READ;
        return 1;
    }
    if (n < 0) {
        int err = errno;
        // The state remains BK_SEND and m.at is not renewed, so bk_tick keeps trying until
        // bk_timeout ends the wait.
        if (is_busy(err)) {
            time_t now = lib_timesec();
            if (now - last_waitlog >= 5) {
                last_waitlog = now;
                LOG_DEBUG("** DNS Waiting to send lookup [%d] %s to %s", x, m.name.c_str(),
                          bksk_name[x].c_str());
            }
            return 0;
        }
        // The connect has not completed yet; handled like a busy socket.
        if (err == ENOTCONN) return 0;
        if ((err == EPIPE || err == ECONNRESET) && bk_reconnect(x)) return 0;
        wsock_warn("send", err);
        LOG_ERR("*** Error *** DNS socket_write failed %d", err);
        bk_nextns(x, "socket_write");
        return 0;
    }
    // How much went out is not recorded, so the rest cannot be sent later. The half query is given
    // up together with its connection.
    LOG_ERR("** Partial socket write to DNS failure");
    bk_nextns(x, "socket_write");
    return 0;
}

// Takes the two length bytes and leaves the body to bk_reading. With nothing there yet it returns
// at once, and the next bk_tick looks again.
int bk_read(int x) {
    if (bksk[x] < 0) return 0;  // no connection any more: the time-out ends the lookup
    uint8_t hdr[2];
    ssize_t n = recv(bksk[x], hdr, 2, MSG_DONTWAIT);
    if (n < 0 && is_busy(errno)) return 0;
    // A close or reset here may just be the end of a connection that has served an earlier query,
    // so resending is tried before the server is blamed.
    if ((n == 0 || (n < 0 && errno == ECONNRESET)) && bk_reconnect(x)) return 0;
    if (n <= 0) {
        wsock_warn("*** Error *** DNS socket_read failed ", n < 0 ? errno : 0);
        LOG_ERR("** Socket read got only %d of %d bytes wanted ", n < 0 ? 0 : static_cast<int>(n), 2);
        bk_nextns(x, "bk_read");
        return 0;
    }
    bkupto = 0;
    // -1 says the length is not complete. If just one byte came, it waits in bkans[0] and
    // bk_reading fetches the second.
    bklen = -1;
    bkans[0] = hdr[0];
    if (n == 2) {
        // High byte first: 1 and 44 give 300. The length must stay below BK_ANSMAX, the size of
        // bkans.
        bklen = (hdr[0] << 8) | hdr[1];
        if (bklen >= BK_ANSMAX) {
            LOG_ERR("** DNS Lookup got packet length %d %d", bklen, BK_ANSMAX);
            wsock_warn("Received bad packet length", 0);
            bk_nextns(x, "packet size");
            return 0;
        }
    }
    return bk_reading(x);
}

// bk_reading - the rest of one answer: waits actively, 10 ms a try, because
// the length and the body of an answer are taken in one step.
int bk_reading(int x) {
    int tries = 0;
    int total = 0;
    // Bounds the wait at about ten seconds of sleep. A read that brings data uses up a try as
    // well, but without sleeping.
    for (tries = 1; tries <= 1001; tries++) {
        if (bksk[x] < 0) break;
        ssize_t n;
        if (bklen < 0) {
            uint8_t b;
            n = recv(bksk[x], &b, 1, MSG_DONTWAIT);
            if (n == 1) {
                // The saved high byte is no longer needed after this; the body is stored from
                // bkans[0] on.
                bklen = (bkans[0] << 8) | b;
                if (bklen >= BK_ANSMAX) {
                    LOG_ERR("** DNS Lookup got packet length %d %d", bklen, BK_ANSMAX);
                    wsock_warn("Received bad packet length", 0);
                    bk_nextns(x, "packet size");
                    return 0;
                }
                continue;
            }
        } else {
            // Ends the loop for a length of 0 too; bk_process then rejects the empty answer and
            // moves to the next server.
            if (bkupto >= bklen) break;
            n = recv(bksk[x], bkans.data() + bkupto, static_cast<size_t>(bklen - bkupto), MSG_DONTWAIT);
            if (n > 0) {
                bkupto += static_cast<int>(n);
                total += static_cast<int>(n);
                if (bkupto >= bklen) break;
                continue;
            }
        }
        if (n < 0 && is_busy(errno)) {
            lib_sleep_ms(10);
            continue;
        }
        int err = n < 0 ? errno : 0;
        wsock_warn("*** Error *** DNS socket_read error ", err);
        // Copied for the log line because bk_nextns restarts lookups, and bklen and bkupto are
        // shared between slots.
        int last = static_cast<int>(n), missing = bklen - bkupto, upto = bkupto, len = bklen;
        bk_nextns(x, "socket_read");
        LOG_ERR("** Socket read failed, trying next name server %d/%d %d/%d", last, missing, upto, len);
        return 0;
    }
    if (bklen >= 0 && bkupto >= bklen) {
        if (tries > 1) LOG_ERR("** DNS waited %d/100ths of a second for the packet to arrive", tries);
        return bk_process(bkans.data(), static_cast<size_t>(bklen), x);
    }
    // Here the tries ran out, or the socket was gone, before the answer was complete.
    int missing = bklen - bkupto, upto = bkupto, len = bklen;
    bk_nextns(x, "got_rubish_from_dns_timeout");
    LOG_ERR("** Socket read dns returned garbage, trying next name server %d/%d %d/%d", total, missing,
            upto, len);
    return 0;
}

// The time-out comes first: when bk_timeout returns 1 it has dealt with the slot, and its state
// may no longer be the one to act on.
void bk_tick(int x) {
    if (bk_timeout(x)) return;
    if (mx[x].state == BK_SEND) bk_send(x);
    else if (mx[x].state == BK_READ) bk_read(x);
}

// Returns 1 while the list has a further server and 0 when it wraps to the first: with three
// servers, index 2 becomes 3, is set to 0, and 0 is returned.
int bk_nextns(int x, const char* reason) {
    std::string prev = bkns < static_cast<int>(bkhosts.size()) ? bkhosts[bkns] : current_dns;
    bkns++;
    LOG_ERR("**DNS Trying next name server due to (%s) from %s", reason, prev.c_str());
    // Must precede the retry, since bk_open would otherwise find the old socket and stay with the
    // failed server.
    bk_close(x);
    int r = 1;
    if (bkns >= static_cast<int>(bkhosts.size())) {
        bkns = 0;
        r = 0;
    }
    mx_retry_all(x);
    return r;
}

// Returns 1 when the wait was over and has been handled. With a time-out of 90, that begins at 91
// seconds.
int bk_timeout(int x) {
    Mxchan& m = mx[x];
    if (m.state != BK_START && m.state != BK_SEND && m.state != BK_READ) return 0;
    time_t now = lib_timesec();
    if (now - m.at <= bktimeout) return 0;
    int secs = static_cast<int>(now - m.at);
    // Gives a lookup that survives this call a full period before it times out again.
    m.at = now;
    // If mx_gotsome reports success the time-out is not counted against the servers. Reverse
    // lookups skip this step.
    if (m.type_want != QT_PTR && mx_gotsome(x)) return 1;
    char reason[40];
    snprintf(reason, sizeof reason, "timedout %d", secs);
    // A lookup that never got a socket says nothing about the name servers.
    if (m.state == BK_START) {
        mx_failed(x, reason);
        return 1;
    }
    int limit;
    {
        conf_global g;
        limit = atoi(vkc_get(M_DNS_SWITCH_NFAILS));
    }
    // A setting of 0, or one that is no number, becomes 7. A negative one skips mx_failed, and the
    // count then exceeds it from the start.
    if (limit == 0) limit = 7;
    if (limit > 0) mx_failed(x, reason);
    // last_timeout is the time of the last switch made here, not of the last time-out. For 300
    // seconds after it, time-outs are counted but do not switch again.
    if (now - last_timeout <= 300) {
        LOG_INFO("DNS: Not switching to next server yet as did that %d seconds ago",
                 static_cast<int>(now - last_timeout));
    } else if (dns_fails > limit) {
        // With a single server, moving on means starting over with the same one, so that waits
        // until the count is above 100.
        if (bkhosts.size() > 1 || dns_fails > 100) {
            dns_fails = 0;
            last_timeout = now;
            bk_nextns(x, "timeout");
            return 1;
        }
        LOG_INFO("DNS: Not switching to next DNS server as we only have the one");
    } else {
        LOG_INFO("DNS: Not switching as only had %d/%d fails see dns_switch_nfails", dns_fails, limit);
    }
    dns_fails++;
    return 1;
}

// ---- query building ----

void bk_putshort(unsigned value, uint8_t* out) {
    out[0] = static_cast<uint8_t>((value >> 8) & 0xff);
    out[1] = static_cast<uint8_t>(value & 0xff);
}

// Writes each label after its length byte and ends with a zero: "mx.example.com" becomes 2 mx 7
// example 3 com 0, 16 bytes. Empty labels are dropped, so a trailing dot changes nothing and an
// empty name gives the single zero of the root. Returns the bytes written, or -1.
int bk_comp(const char* name, uint8_t* out, int size) {
    int len = 0;
    const char* p = name;
    while (*p) {
        const char* dot = strchr(p, '.');
        size_t l = dot ? static_cast<size_t>(dot - p) : strlen(p);
        // A length byte has six usable bits; the upper two mark compression pointers.
        if (l > 63) return -1;
        if (l > 0) {
            if (len + 1 + static_cast<int>(l) > size) return -1;
            out[len++] = static_cast<uint8_t>(l);
            memcpy(out + len, p, l);
            len += static_cast<int>(l);
        }
        if (!dot) break;
        p = dot + 1;
    }
    if (len + 1 > size) return -1;
    out[len++] = 0;
    return len;
}

// A query is 12 header bytes, the name, then two bytes each for type and class. A name of 16 bytes
// thus makes 32. Returns that length, or -1 when the name does not fit or has a label that is too
// long.
int bk_mkquery(int id, int opcode, const char* name, int qclass, int type, uint8_t* buffer, int size) {
    if (!buffer || size < 16 || !name) return -1;
    memset(buffer, 0, 12);
    bk_putshort(static_cast<unsigned>(id), buffer);
    buffer[2] = static_cast<uint8_t>(((opcode & 0x0f) << 3) | 0x01);  // RD
    buffer[3] = 0;
    bk_putshort(1, buffer + 4);
    // The 16 held back are the header and the type and class, so the two writes below stay within
    // size.
    int n = bk_comp(name, buffer + 12, size - 16);
    if (n < 0) return -1;
    bk_putshort(static_cast<unsigned>(type), buffer + 12 + n);
    bk_putshort(static_cast<unsigned>(qclass), buffer + 14 + n);
    return n + 16;
}

// ---- answer parsing ----

int get_short(BkCursor& c) {
    if (c.pos + 2 > c.end) {
        c.bad = true;
        return -1;
    }
    int v = (c.msg[c.pos] << 8) | c.msg[c.pos + 1];
    c.pos += 2;
    return v;
}

long long get_long(BkCursor& c) {
    if (c.pos + 4 > c.end) {
        c.bad = true;
        return -1;
    }
    // The top byte is widened before the shift; as a plain int, a value of 128 or more would run
    // into the sign bit.
    long long v = (static_cast<long long>(c.msg[c.pos]) << 24) | (c.msg[c.pos + 1] << 16) |
                  (c.msg[c.pos + 2] << 8) | c.msg[c.pos + 3];
    c.pos += 4;
    return v;
}

std::string get_string(BkCursor& c) {
    std::string out;
    size_t pos = c.pos;
    size_t bound = c.end;
    size_t floor = c.pos;  // every pointer must point before the last one's target
    bool jumped = false;
    int hops = 0;
    for (;;) {
        if (pos >= bound) {
            c.bad = true;
            return std::string();
        }
        uint8_t b = c.msg[pos];
        if (b == 0) {
            pos++;
            break;
        }
        if ((b & 0xc0) == 0xc0) {
            if (pos + 1 >= bound) {
                c.bad = true;
                return std::string();
            }
            size_t off = (static_cast<size_t>(b & 0x3f) << 8) | c.msg[pos + 1];
            // The name ends at its first pointer as far as the cursor is concerned; labels read
            // after the jump must not move c.pos again.
            if (!jumped) {
                c.pos = pos + 2;
                jumped = true;
                floor = pos;
            }
            // Targets have to fall with every hop, which rules out loops: a pointer at 40 may lead
            // to 12, and the next one must then lead below 12.
            if (off >= floor || ++hops > BK_MAXHOPS) {
                c.bad = true;
                return std::string();
            }
            floor = off;
            pos = off;
            // Before the jump the name must lie within the record; afterwards it may use the whole
            // message, where the shared names are.
            bound = c.len;
            continue;
        }
        if (b & 0xc0) {  // 0x40 and 0x80 prefixes are no labels
            c.bad = true;
            return std::string();
        }
        if (pos + 1 + b > bound) {
            c.bad = true;
            return std::string();
        }
        out.append(reinterpret_cast<const char*>(c.msg + pos + 1), b);
        out += '.';
        if (out.size() > 1023) {
            c.bad = true;
            return std::string();
        }
        pos += 1 + b;
    }
    if (!jumped) c.pos = pos;
    return out;
}

// An IPv4 address has exactly four bytes, so a record of another length is malformed. 20
// characters hold the longest text, 255.255.255.255.
std::string rr_a(BkCursor& c, int rdlength) {
    if (rdlength != 4 || c.pos + 4 > c.end) {
        c.bad = true;
        return std::string();
    }
    char buf[20];
    snprintf(buf, sizeof buf, "%d.%d.%d.%d", c.msg[c.pos], c.msg[c.pos + 1], c.msg[c.pos + 2],
             c.msg[c.pos + 3]);
    c.pos += 4;
    return buf;
}

std::string rr_cname(BkCursor& c) { return get_string(c); }

std::string rr_mx(BkCursor& c, int& pref) {
    pref = get_short(c);
    // Without this a preference cut off by the end of the record would be followed by an attempt
    // to read a name.
    if (c.bad) return std::string();
    return get_string(c);
}

int show_q(BkCursor& c, BkAnswer& out, std::string& why) {
    BkAnswer::Question q;
    q.name = get_string(c);
    q.type = get_short(c);
    q.qclass = get_short(c);
    if (c.bad) {
        why = "** Gone past end of packet";
        return 0;
    }
    LOG_DEBUG("** DNS Question: %s, type=%x, class=%x", q.name.c_str(), q.type, q.qclass);
    // Zero bytes parse as a root name with type and class 0, so a zero-filled body is caught here.
    if (q.name.size() <= 2 && q.type == 0 && q.qclass == 0) {
        why = "** show_q Bad data, discarding packet";
        return 0;
    }
    out.questions.push_back(std::move(q));
    return 1;
}

// Reads one record and leaves c behind it. Types other than A, CNAME, PTR and MX are stepped over
// without being stored.
int show_rr(BkCursor& c, BkAnswer& out, std::string& why) {
    std::string owner = get_string(c);
    int type = get_short(c);
    int cls = get_short(c);
    long long ttl = get_long(c);
    int rdlen = get_short(c);
    if (c.bad) {
        why = "** Gone past end of packet";
        return 0;
    }
    if (rdlen > 1000) {
        why = "** show_rr Bad data, discarding packet";
        return 0;
    }
    size_t start = c.pos;
    if (start + static_cast<size_t>(rdlen) > c.end) {
        why = "** Gone past end of packet";
        return 0;
    }
    // A second cursor confined to the record's data, so a bad field cannot read into the next
    // record. It keeps the full message length because names in the data may point back outside
    // it.
    BkCursor d{c.msg, c.len, start, start + static_cast<size_t>(rdlen)};
    BkRR rr;
    rr.type = type;
    rr.owner = owner;
    switch (type) {
    case QT_A:
        rr.data = rr_a(d, rdlen);
        if (!d.bad) LOG_DEBUG("** Got QT_A address %s %s", owner.c_str(), rr.data.c_str());
        break;
    case QT_CNAME:
        rr.data = rr_cname(d);
        if (!d.bad) {
            LOG_DEBUG("** DNS GOT CNAME (%s) ", rr.data.c_str());
            LOG_DEBUG("** DNS %s t=%x c=%d ttl=%lld len=%d  CNAME %s", owner.c_str(), type, cls, ttl, rdlen,
                      rr.data.c_str());
        }
        break;
    case QT_PTR:
        rr.data = rr_cname(d);
        if (!d.bad) LOG_DEBUG("** DNS got PTR (%s)", rr.data.c_str());
        break;
    case QT_MX:
        rr.data = rr_mx(d, rr.pref);
        break;
    default:
        rr.type = 0;  // skipped
        break;
    }
    if (d.bad) {
        why = "** show_rr Bad data, discarding packet";
        return 0;
    }
    if (rr.type) out.rrs.push_back(std::move(rr));
    // Advances by the stated length, not by what the type's reader used, so the next record is
    // found after a skipped type as well.
    c.pos = start + static_cast<size_t>(rdlen);
    return 1;
}

// Codes outside the table give "Unknown", so the result can be printed without a null check.
const char* type_name(int type) {
    switch (type) {
    case 1: return "A";
    case 2: return "NS";
    case 3: return "MD";
    case 4: return "MF";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 7: return "MB";
    case 8: return "MG";
    case 9: return "MR";
    case 10: return "NULL";
    case 11: return "WKS";
    case 12: return "PTR";
    case 13: return "HINFO";
    case 14: return "MINFO";
    case 15: return "MX";
    case 16: return "TXT";
    case 17: return "RP";
    case 18: return "AFSDB";
    case 19: return "X25";
    case 20: return "ISDN";
    case 21: return "RT";
    case 22: return "NSAP";
    case 23: return "NSAP_PTR";
    case 24: return "SIG";
    case 25: return "KEY";
    case 26: return "PX";
    case 27: return "GPOS";
    case 28: return "AAAA";
    case 29: return "LOC";
    case 252: return "AXFR";
    case 253: return "MAILB";
    case 254: return "MAILA";
    case 255: return "ANY";
    default: return "Unknown";
    }
}

// Fills out from the message, or returns 0 with the reason in why. out may then hold part of the
// records and should not be used. Bytes after the last counted record are ignored.
int bk_parse(const uint8_t* msg, size_t len, BkAnswer& out, std::string& why) {
    out = BkAnswer();
    BkCursor c{msg, len, 0, len};
    out.id = get_short(c);
    out.flags = get_short(c);
    out.qdcount = get_short(c);
    out.ancount = get_short(c);
    out.nscount = get_short(c);
    out.arcount = get_short(c);
    if (c.bad) {
        why = "** Gone past end of packet";
        return 0;
    }
    // The counts come from the message and may reach 65535 each; checking them first bounds the
    // work of the loops below.
    if (out.qdcount > 100 || out.ancount + out.nscount + out.arcount > 200) {
        why = "** show_q Bad data qdcount, discarding packet";
        return 0;
    }
    for (int i = 0; i < out.qdcount; i++)
        if (!show_q(c, out, why)) return 0;
    // Answer, authority and additional records go into one list in that order, without a mark of
    // their section.
    int nrr = out.ancount + out.nscount + out.arcount;
    for (int i = 0; i < nrr; i++)
        if (!show_rr(c, out, why)) return 0;
    return 1;
}

// Matches an answer to its lookup and hands the records to mx_answer. from_slot is the slot whose
// socket delivered it; a negative value leaves out that check. Returns 1 when the answer was used,
// 0 when it was dropped or rejected.
int bk_process(const uint8_t* answer, size_t length, int from_slot) {
    if (!answer || length < 2) {
        LOG_INFO("** Gone past end of packet");
        if (from_slot >= 0 && from_slot < MX_MAXCHAN && mx[from_slot].state == BK_READ)
            bk_nextns(from_slot, "bad data");
        return 0;
    }
    int id = (answer[0] << 8) | answer[1];
    int x = id / 100;
    // The range test stands first because x comes from the packet and indexes the arrays after it.
    // An answer that fails here is dropped without disturbing the lookup now in the slot.
    if (x >= MX_MAXCHAN || mx[x].n < 0 || mx[x].state == BK_IDLE || id % 100 != reqid[x] ||
        (from_slot >= 0 && x != from_slot)) {
        LOG_DEBUG("*** Warning *** Discarding old dns packet id=%d x=%d", id, x);
        return 0;
    }
    Mxchan& m = mx[x];
    if (m.state != BK_READ) {
        LOG_DEBUG("*** Warning *** Discarding old dns packet id=%d in state %d", id, m.state);
        return 0;
    }
    BkAnswer a;
    std::string why;
    // The id matched, so a malformed body is held against the server and the next one is tried.
    if (!bk_parse(answer, length, a, why)) {
        LOG_INFO("%s", why.c_str());
        bk_nextns(x, "bad data");
        return 0;
    }
    // The answer must be for the question asked on this query.
    bool mine = false;
    bool was_mx = false;
    std::string qname;
    for (const auto& q : a.questions) {
        if (q.type == QT_MX) was_mx = true;
        if (qname.empty()) qname = q.name.substr(0, 90);
        if (q.type == m.type && name_eq(q.name, m.name)) mine = true;
    }
    if (!mine) {
        LOG_INFO("*** Warning *** Discarding dns packet id=%d for another question (%s)", id,
                 qname.c_str());
        // The state stays BK_READ: the right answer may still arrive, and otherwise the time-out
        // ends the wait.
        return 0;
    }
    m.nask--;
    // Set before mx_answer, which may go on to a follow-up query over this connection. If the
    // server has closed it by then, bk_reconnect needs the flag to resend.
    answered[x] = true;
    LOG_DEBUG("** REQUEST ID %d:%d %s oname=%s nask=%d", x, id, m.name.c_str(), m.oname.c_str(), m.nask);
    mx_answer(x, a.rrs, was_mx ? QT_MX : m.type, a.rcode(), id, a.qdcount, qname);
    return 1;
}

}  // namespace tolmar
