// lookup_pool - the pool of external authentication processes (see
// lookup_pool.h and lookup.h)
//
// All state lives here and is touched only from the main loop.  Each slot
// keeps the request written to its process and the lines of older requests
// that timed out ("stale"), oldest first; the stale list is emptied whenever
// the process ends, since a new process owes nothing.  Pipes are made
// non-blocking, so neither a half-written answer nor a process that stops
// reading can hold up the loop.
#include "tolmar/lookups/lookup_pool.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "common/libhooks.h"
#include "common/sha256.h"
#include "tolmar/core/crash.h"
#include "tolmar/dns/dns_mx.h"
#include "tolmar/util/domain.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/util/maillib.h"
#include "tolmar/util/msgctx.h"
#include "tolmar/lookups/robot.h"
#include "tolmar/util/stats.h"
#include "tolmar/core/tcp.h"
#include "tolmar/core/proc.h"
#include "tolmar/core/smtp_reply.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_LOOKUP
#define VK_LM_BASE 1000

namespace tolmar {

namespace {

constexpr size_t kMaxAnswer = 4095;     // bytes of one answer line
constexpr time_t kCacheLife = 3600;     // seconds a cached answer is used
constexpr size_t kCacheAnswer = 300;    // characters of a cached answer
constexpr int kConsole = -20;           // the management console's channel

// One request: queued, or written to a process.
struct Request {
    std::string text;             // the request line without its LF
    LookupFn fn = nullptr;        // answers the caller
    int chan = -1;
    unsigned long connid = 0;     // the connection the channel served when asked
    std::string dom;              // domain for chandoms
    time_t t1 = 0;                // time queued
    bool data = false;            // a management line
};

struct Slot {
    unsigned pid = 0;             // 0 no process
    int writeh = -1, readh = -1;
    time_t busy = 0;              // when the current request was written; 0 idle
    Request req;
    int timeouts = 0;             // time-outs in a row
    std::deque<std::string> stale;  // lines of older requests still owed
    std::string partial;          // an answer line not yet complete
};

struct CacheEntry {
    Sha256Digest key{};           // keyed digest of the request line
    std::string shown;            // the request as logs show it
    std::string ans;
    time_t time = 0;
};

std::string g_cmd;
std::vector<Slot> g_slots;
std::deque<Request> g_que;
time_t g_lasttime = 0;
uint32_t g_lastmilli = 0;
bool g_ran = false;
bool g_allsleep = false;
std::vector<CacheEntry> g_cache;
int g_upto = 0;
std::string g_cachekey;           // random per process

const lookup_ops* g_ops = nullptr;

// The default operations: the robot module's child starter, as an
// authentication process (no environment, no privilege change).
unsigned robot_ops_spawn(const std::string& cmd, int& w, int& r) { return robot_spawn(cmd, w, r, 0); }
void robot_ops_close(int& w, int& r) {
    robot_pipes p;
    p.robwrite = w;
    p.robread = r;
    robot_closehandles(p);
    w = r = -1;
}
const lookup_ops kRobotOps = {robot_ops_spawn, robot_isready, robot_isalive, robot_kill, robot_readln,
                              robot_ops_close};

const lookup_ops& ops() { return g_ops ? *g_ops : kRobotOps; }

unsigned long connid_of(int c) { return msgctx(c) ? msgctx(c)->connid : 0; }

// same_connection - the channel still serves the connection r was asked for
bool same_connection(const Request& r) {
    const MsgCtx* m = msgctx(r.chan);
    if (!m) return r.connid == 0;
    return m->connid == r.connid && m->state != C_CLOSED;
}

int conf_int(int key, int dflt) {
    const char* v = vkc_getn(key, 0);
    return v && *v ? atoi(v) : dflt;
}

// first_word_after - the text behind the first blank, to the next blank
// (or all of it when to_end)
std::string after_blank(const std::string& s, bool to_end) {
    size_t b = s.find(' ');
    if (b == std::string::npos) return "";
    std::string rest = s.substr(b + 1);
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    if (!to_end) rest = rest.substr(0, rest.find(' '));
    return rest;
}

bool is_check(const std::string& s) { return strncasecmp(s.c_str(), "check ", 6) == 0; }

// word - the n-th blank-separated word of s (0-based), "" when missing
std::string word(const std::string& s, int n) {
    size_t pos = 0;
    for (int i = 0;; ++i) {
        size_t b = s.find_first_not_of(' ', pos);
        if (b == std::string::npos) return "";
        size_t e = s.find(' ', b);
        if (i == n) return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (e == std::string::npos) return "";
        pos = e;
    }
}

std::string strip_eol(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// ---- the reply cache --------------------------------------------------------

Sha256Digest cache_digest(const std::string& line) {
    if (g_cachekey.empty()) {
        char k[32];
        ssize_t got;
        do got = getrandom(k, sizeof k, 0);
        while (got < 0 && errno == EINTR);
        g_cachekey.assign(k, sizeof k);
    }
    return hmac_sha256(g_cachekey, line);
}

// cache_size - the configured size; 0 when the cache is off
int cache_size(bool adding) {
    if (vkc_true(M_AUTHNOCACHE)) return 0;
    int n = conf_int(M_AUTHCACHE, adding ? 1000 : 1);
    if (n <= 0) return 0;
    if (!adding) return n;
    if (n < 25) return 25;
    return n > LOOKUP_MAXCACHE ? LOOKUP_MAXCACHE : n;
}

void cache_add(const std::string& line, const std::string& answer) {
    int size = cache_size(true);
    if (size == 0) return;
    Sha256Digest key = cache_digest(line);
    std::string ans = answer.substr(0, kCacheAnswer);
    for (size_t i = 0; i < g_cache.size(); ++i) {
        if (g_cache[i].key != key) continue;
        g_cache[i].ans = ans;
        g_cache[i].time = lib_timesec();
        LOG_DEBUG("** Authent cache replaced [%d] %s", static_cast<int>(i), strip_eol(ans).c_str());
        return;
    }
    if (g_upto >= size) g_upto = 0;
    CacheEntry e{key, lookup_request_shown(line), ans, lib_timesec()};
    if (static_cast<size_t>(g_upto) < g_cache.size())
        g_cache[g_upto] = std::move(e);
    else
        g_cache.push_back(std::move(e));
    LOG_DEBUG("** Authent cache added [%d] %s", g_upto, strip_eol(ans).c_str());
    if (++g_upto >= size) {
        g_upto = 0;
        LOG_INFO("** Authent cache index reset");
    }
}

// cache_get - a cached answer for line, or false
bool cache_get(const std::string& line, std::string& answer) {
    if (cache_size(false) == 0 || line.find(' ') == std::string::npos) return false;
    std::string name = after_blank(line, !is_check(line));
    Sha256Digest key = cache_digest(line);
    time_t now = lib_timesec();
    for (size_t i = 0; i < g_cache.size(); ++i) {
        const CacheEntry& e = g_cache[i];
        if (e.key != key || now - e.time > kCacheLife) continue;
        std::string ans = e.ans.substr(0, 400);
        LOG_DEBUG("** Cache: found [%d] (%s) ans=(%s)", static_cast<int>(i), e.shown.c_str(), strip_eol(ans).c_str());
        if (ans.find(' ') == std::string::npos) {
            LOG_ERR("** Cache: bad entry (%s)", strip_eol(ans).c_str());
            return false;
        }
        std::string second = word(strip_eol(ans), 1);
        if (second != name) {
            LOG_ERR("*** Error *** out of sync cache hit: (%s) isn't (%s)", second.c_str(), name.c_str());
            return false;
        }
        if (word(strip_eol(ans), 2).empty()) return false;
        LOG_DEBUG("** Cache: value [%d] %s", static_cast<int>(i), strip_eol(ans).c_str());
        answer = ans;
        return true;
    }
    return false;
}

// ---- answering ----------------------------------------------------------------

// deliver - hand an answer to the request's caller, unless the connection it
// was asked for has ended
void deliver(const Request& r, std::string answer) {
    TRACE_HERE("lookup");
    if (r.chan >= 0 && r.chan < LOOKUP_MAXCHAN) chandoms[r.chan] = r.dom;
    if (!r.fn) {
        LOG_INFO(" in=%02d: Got data from spawn (%s) but no FN defined", r.chan, strip_eol(answer).c_str());
        return;
    }
    if (!same_connection(r)) {
        LOG_INFO(" in=%02d: Dropping authent answer (%s) for a connection that has ended", r.chan,
                 lookup_request_shown(r.text).c_str());
        return;
    }
    answer = strip_eol(answer);
    r.fn(r.chan, answer);
}

void count_answer(const Request& r, bool cached) {
    bool lookup = strncasecmp(r.text.c_str(), "lookup ", 7) == 0;
    stats_add(6, (lookup ? 0 : 2) + (cached ? 1 : 0), 1);
}

// finish - end slot i's request with answer; the slot becomes idle
void finish(Slot& s, const std::string& answer) {
    Request r = std::move(s.req);
    s.req = Request();
    s.busy = 0;
    count_answer(r, false);
    deliver(r, answer);
}

// end_process - the slot's process is gone: close its pipes, forget it and
// the answers it owed
void end_process(Slot& s, bool kill) {
    if (kill && s.pid) ops().kill(s.pid);
    ops().closeh(s.writeh, s.readh);
    s.pid = 0;
    s.stale.clear();
    s.partial.clear();
}

bool create_spawn(Slot& s, int i) {
    TRACE_HERE("lookup");
    int w = -1, r = -1;
    unsigned pid = ops().spawn(g_cmd, w, r);
    if (!pid) {
        LOG_ERR("*** Warning *** Spawn (%s) failed (%s)", g_cmd.c_str(), filemsg().c_str());
        return false;
    }
    for (int fd : {w, r}) {
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    }
    s.pid = pid;
    s.writeh = w;
    s.readh = r;
    s.busy = 0;
    s.timeouts = 0;
    s.stale.clear();
    s.partial.clear();
    LOG_DEBUG("** spawning %s number %d", g_cmd.c_str(), i);
    return true;
}

// write_all - the whole line to the process; false when it cannot take it.
// A process that has gone gives EPIPE, never a SIGPIPE.
bool write_all(int fd, const std::string& line) {
    sigset_t pipeset, old;
    sigemptyset(&pipeset);
    sigaddset(&pipeset, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipeset, &old);
    size_t off = 0;
    bool ok = true;
    while (off < line.size()) {
        ssize_t n = ::write(fd, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    if (!ok && errno == EPIPE && !sigismember(&old, SIGPIPE)) {
        timespec zero{0, 0};
        int e = errno;
        sigtimedwait(&pipeset, nullptr, &zero);
        errno = e;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void lookup_next();

// take_answer - one complete line from slot i's process
void take_answer(int i, const std::string& raw) {
    TRACE_HERE("lookup");
    Slot& s = g_slots[i];
    std::string line = strip_eol(raw);
    int c = s.req.chan;
    time_t now = lib_timesec();
    LOG_DEBUG(" in=%02d: Spawn read [%d]:after %ds (%ds since request), query (%s) gives (%s)", c, i,
              static_cast<int>(now - s.busy), static_cast<int>(now - s.req.t1),
              lookup_request_shown(s.req.text).c_str(), line.c_str());
    s.timeouts = 0;
    if (line.empty() || (line[0] != '+' && line[0] != '-')) {
        LOG_ERR(" in=%02d: Ignoring bad line from authent process (%s)", c, line.c_str());
        return;
    }
    if (line.compare(0, 3, "+DA") == 0) {
        LOG_DEBUG(" in=%02d: Ignoring +DATA on user lookup", c);
        return;
    }
    if (!s.stale.empty()) {
        // The process still owes answers to older requests: this is the
        // oldest one's, whatever it says.
        LOG_INFO(" in=%02d: Ignoring out of sync reply, appears to be a lagged reply for (%s)", c,
                 lookup_request_shown(s.stale.front()).c_str());
        s.stale.pop_front();
        return;
    }
    std::string answer = line;
    bool cache = false;
    if (line[0] == '+') {
        if (word(line, 2).empty()) {
            answer = "-DEAD Authent process confused";
        } else {
            std::string asked = word(s.req.text, 1);
            std::string named = word(line, 1);
            if (!s.req.data && named != asked) {
                LOG_ERR(" in=%02d: Out of sync reply from external auth (%s) isn't (%s). Waiting for next reply.",
                        c, asked.c_str(), named.c_str());
                return;
            }
            cache = !s.req.data;
        }
    }
    if (cache) cache_add(s.req.text + "\n", line);
    finish(s, answer);
    lookup_next();
}

// lookup_read - read what slot i's process has sent and handle each
// complete line
void lookup_read(int i) {
    Slot& s = g_slots[i];
    char buf[kMaxAnswer + 1];
    while (s.readh >= 0 && s.busy) {
        int n = ops().readln(s.readh, buf, sizeof buf);
        if (n <= 0) return;
        s.partial.append(buf, static_cast<size_t>(n));
        char last = s.partial.back();
        if (last != '\n' && last != '\r' && s.partial.size() < kMaxAnswer) continue;
        std::string line;
        line.swap(s.partial);
        if (line == "\n" || line == "\r") continue;  // the second half of a CR LF
        take_answer(i, line);
    }
}

void timeout_slot(int i, int timeout) {
    TRACE_HERE("lookup");
    Slot& s = g_slots[i];
    s.stale.push_back(s.req.text + "\n");
    LOG_INFO(" in=%02d: Authent timeout on request (%s) after %d seconds", s.req.chan,
             lookup_request_shown(s.req.text).c_str(), timeout);
    finish(s, "-DEAD XXX AUTHENT PROCESS TIMEOUT");
    if (++s.timeouts >= 6) {
        LOG_ERR("*** Warning *** Authent process %d timed out %d times in a row, restarting it", i, s.timeouts);
        end_process(s, true);
        s.timeouts = 0;
    }
    lookup_next();
}

void death_slot(int i) {
    TRACE_HERE("lookup");
    Slot& s = g_slots[i];
    LOG_ERR(" in=%02d: Authent died on request (%s)", s.req.chan, lookup_request_shown(s.req.text).c_str());
    end_process(s, false);
    finish(s, "-DEAD XXX AUTHENT PROCESS DIED");
    lookup_next();
}

void lookup_next() {
    while (!g_que.empty()) {
        Request& r = g_que.front();
        std::string line = r.text + "\n";
        std::string cached;
        if (!r.data && cache_get(line, cached)) {
            LOG_INFO(" in=%02d: Cache lookup succeded ans=%s", r.chan, strip_eol(cached).c_str());
            Request done = std::move(r);
            g_que.pop_front();
            count_answer(done, true);
            deliver(done, cached);
            continue;
        }
        for (size_t i = 0; i < g_slots.size(); ++i)
            if (!g_slots[i].pid) create_spawn(g_slots[i], static_cast<int>(i));
        int pick = -1;
        for (size_t i = 0; i < g_slots.size() && pick < 0; ++i)
            if (g_slots[i].pid && !g_slots[i].busy) pick = static_cast<int>(i);
        if (pick < 0) {
            LOG_INFO(" in=%02d: Spare spawn needed, but not found", r.chan);
            return;
        }
        Slot& s = g_slots[pick];
        TRACE_HERE("lookup");
        if (!write_all(s.writeh, line)) {
            // The process is gone or stuck: start another for the next try.
            LOG_ERR("*** Warning *** Authent process %d does not take requests (%s), restarting it", pick,
                    filemsg().c_str());
            end_process(s, true);
            return;
        }
        LOG_INFO(" in=%02d:Doing Queued lookup function spawn=%d", r.chan, pick);
        LOG_DEBUG(" in=%02d: Spawn write [%d] h=%d (%s)", r.chan, pick, s.writeh, lookup_request_shown(r.text).c_str());
        s.req = std::move(r);
        s.busy = lib_timesec();
        g_que.pop_front();
    }
}

// check_slots - answers, time-outs and deaths of the busy slots; the number
// of slots that count as alive
int check_slots(int timeout) {
    int alive = 0;
    time_t now = lib_timesec();
    for (size_t i = 0; i < g_slots.size(); ++i) {
        Slot& s = g_slots[i];
        if (!s.busy) {
            ++alive;
            continue;
        }
        if (s.readh >= 0 && ops().isready(s.readh) > 0) {
            lookup_read(static_cast<int>(i));
            ++alive;
        } else if (now - s.busy > timeout) {
            timeout_slot(static_cast<int>(i), timeout);
        } else if (s.pid && ops().isalive(s.pid)) {
            ++alive;
        } else {
            death_slot(static_cast<int>(i));
        }
    }
    return alive;
}

}  // namespace

void lookup_set_ops(const lookup_ops* o) { g_ops = o; }

std::string lookup_request_shown(const std::string& request) {
    std::string r = strip_eol(request);
    if (is_check(r)) {
        size_t b = r.find(' ', 6);
        return b == std::string::npos ? r : r.substr(0, b);
    }
    return r;
}

void lookup_pool_reset() {
    g_slots.clear();
    g_que.clear();
    g_cache.clear();
    g_upto = 0;
    g_ran = false;
    g_allsleep = false;
    g_lasttime = 0;
    g_lastmilli = 0;
}

int lookup_pool_start(const std::string& cmd, int nspawn) {
    lookup_pool_reset();
    g_cmd = cmd;
    if (nspawn > LOOKUP_MAXSPAWN) nspawn = LOOKUP_MAXSPAWN;
    if (nspawn < 0) nspawn = 0;
    g_slots.resize(static_cast<size_t>(nspawn));
    int started = 0;
    for (int i = 0; i < nspawn; ++i)
        if (create_spawn(g_slots[i], i)) ++started;
    return started;
}

int lookup_nspawn() { return static_cast<int>(g_slots.size()); }
int lookup_queued() { return static_cast<int>(g_que.size()); }
unsigned lookup_slot_pid(int i) { return i >= 0 && i < lookup_nspawn() ? g_slots[i].pid : 0; }
int lookup_slot_busy(int i) { return i >= 0 && i < lookup_nspawn() && g_slots[i].busy ? 1 : 0; }
int lookup_slot_stale(int i) { return i >= 0 && i < lookup_nspawn() ? static_cast<int>(g_slots[i].stale.size()) : 0; }
int lookup_cache_count() { return static_cast<int>(g_cache.size()); }

int user_lookup_que(const std::string& request, LookupFn fn, int c, const std::string& domain) {
    if (g_slots.empty()) return 0;
    if (g_que.size() >= static_cast<size_t>(LOOKUP_MAXQUE)) {
        LOG_ERR(" in=%02d: *** Error *** authentication queue full, request (%s) refused", c,
                lookup_request_shown(request).c_str());
        return 0;
    }
    TRACE_HERE("lookup");
    Request r;
    r.text = request.substr(0, LOOKUP_MAXREQ);
    r.fn = fn;
    r.chan = c;
    r.connid = connid_of(c);
    r.dom = domain.empty() ? lib_domainname() : domain;
    r.t1 = lib_timesec();
    LOG_INFO(" in=%02d: Queued lookup %s for domain %s", c, lookup_request_shown(r.text).c_str(), r.dom.c_str());
    g_que.push_back(std::move(r));
    g_allsleep = false;
    return 1;
}

int user_data_que(const std::string& request, LookupFn fn, int c) {
    if (c >= 0) tcp_pause(c);
    if (g_slots.empty() || g_que.size() >= static_cast<size_t>(LOOKUP_MAXQUE)) return 0;
    Request r;
    r.text = request;
    r.fn = fn;
    r.chan = c;
    r.connid = connid_of(c);
    r.dom = lib_domainname();
    r.t1 = lib_timesec();
    r.data = true;
    TRACE_HERE("lookup");
    // Management lines may carry passwords: only the verb is logged.
    LOG_INFO(" in=%02d: Queued database action %s", c, word(request, 0).c_str());
    g_que.push_back(std::move(r));
    g_allsleep = false;
    return 1;
}

void user_data_ret(int c, std::string& line) {
    if (c == kConsole) return;
    smtp_replyf(c, "%s\r\n", line.c_str());
    if (line.compare(0, 3, "+DA") != 0) tcp_unpause(c);
}

void lookup_flush(int c) {
    for (auto it = g_que.begin(); it != g_que.end();) {
        if (it->chan == c)
            it = g_que.erase(it);
        else
            ++it;
    }
}

void lookup_setfd(std::vector<pollfd>& fds) {
    for (const Slot& s : g_slots)
        if (s.pid && s.readh >= 0) fds.push_back(pollfd{s.readh, POLLIN, 0});
}

void lookup_idle() {
    int timeout = conf_int(C_AUTH_TIMEOUT, 10);
    time_t now = lib_timesec();
    uint32_t ms = lib_msecs();
    if (g_ran) {
        if (g_allsleep && now < g_lasttime + 2) return;
        if (now == g_lasttime && ms / 8 == g_lastmilli / 8) return;
    }
    g_ran = true;
    g_lasttime = now;
    g_lastmilli = ms;
    lookup_next();
    mx_bkgnd();
    if (g_slots.empty()) return;
    int alive = check_slots(timeout);
    if (alive == 0) {
        if (!g_allsleep) LOG_ERR("*** Warning *** All authent processes appear to have failed");
        g_allsleep = true;
    } else {
        g_allsleep = false;
    }
}

void lookup_idle_qx() {
    lookup_next();
    for (size_t i = 0; i < g_slots.size(); ++i) {
        Slot& s = g_slots[i];
        if (s.busy && s.readh >= 0 && ops().isready(s.readh) > 0) lookup_read(static_cast<int>(i));
    }
}

void lookup_background_qx() {
    int timeout = conf_int(C_AUTH_TIMEOUT, 10);
    time_t now = lib_timesec();
    for (size_t i = 0; i < g_slots.size(); ++i) {
        Slot& s = g_slots[i];
        if (!s.busy || (s.readh >= 0 && ops().isready(s.readh) > 0)) continue;
        if (now - s.busy > timeout)
            timeout_slot(static_cast<int>(i), timeout);
        else if (!s.pid || !ops().isalive(s.pid))
            death_slot(static_cast<int>(i));
    }
}

void lookup_cacheinit() {
    g_cache.clear();
    g_upto = 0;
}

void lookup_cacheclear() {
    lookup_cacheinit();
    LOG_INFO("** Authentication cache cleared");
}

void lookup_killall() {
    TRACE_HERE("lookup");
    if (schizo || g_slots.empty()) return;
    LOG_ERR("** Killing all spawns");
    for (Slot& s : g_slots)
        if (s.pid && s.writeh >= 0) write_all(s.writeh, "exit\n");
    lib_sleep_ms(1000);
    for (Slot& s : g_slots) {
        if (s.pid) ops().kill(s.pid);
        ops().closeh(s.writeh, s.readh);
        s.pid = 0;
        s.busy = 0;
    }
}

void lookup_killall_quiet() {
    if (schizo) return;
    for (Slot& s : g_slots)
        if (s.pid) ::kill(static_cast<pid_t>(s.pid), SIGKILL);
}

namespace {

// The loop polls the lookup processes' pipes and gives the pool its passes;
// a fault ends the processes.
[[maybe_unused]] const bool g_on_loop = [] {
    tcp_pass_hooks& h = tcp_pass();
    h.watch_lookups = lookup_setfd;
    h.lookups = lookup_idle;
    h.lookups_qx = lookup_idle_qx;
    h.lookups_slow_qx = lookup_background_qx;
    crash_kills().lookups = lookup_killall_quiet;
    return true;
}();

}  // namespace

}  // namespace tolmar
