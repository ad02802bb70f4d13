// pop3_auth - the pool of external authentication processes (see pop3_auth.h)

#include "keskel/pop3_auth.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "common/libhooks.h"
#include "common/newhash.h"
#include "common/sha256.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_reply.h"
#include "keskel/pop3_spawn.h"
#include "keskel/pop3_tally.h"
#include "keskel/pop3_tcp.h"
#include "keskel/store_auth.h"
#include "keskel/store_conf.h"
#include "keskel/store_log.h"
#include "keskel/store_util.h"
#include "keskel/store_vdom.h"

// Checks POP3 logins through a pool of helper processes that answer one-line requests over pipes.
// achan_que puts a waiting channel in g_queue, achan_spawn writes the oldest one to an idle or new
// process, and achan_poll collects answers for on_answer, which refuses the client or ends the
// login through the hook. achan_init has to size g_a before processes can start. The acache
// functions keep digests of good logins so that a repeat can be answered from memory. achan_lookup
// waits for its answer in place, and achan_extra uses a process outside the pool.
extern char** environ;

namespace keskel {

namespace {

std::vector<ProcChan> g_a;
// g_max limits the starting of new processes. g_n is one past the highest entry ever started and
// does not go down, so loops up to g_n meet killed entries and must check the status.
int g_max = 0, g_n = 0;
std::deque<int> g_queue;
int g_timeout = 10;
bool g_first_done = false;

struct AuthRec {
    bool filled = false;
    time_t entime = 0;
    int uid = -1;
    std::string name;
    Sha256Digest digest{};
    std::string drop;
};
std::vector<AuthRec> g_cache;
bool g_caching = false;
// g_inpcache is the slot to write next, g_ncache the number of slots written since the last reset.
// With 3 slots the writes go to 0, 1, 2 and 0 again, while g_ncache stays at 3.
size_t g_inpcache = 0, g_ncache = 0;
double g_hits = 0, g_tries = 0;
int g_cache_inits = 0;
std::string g_key;  // per-process key of the password digests

// The cache stores this keyed digest in place of the password. The key is made on first use and
// then kept; replacing it would turn the stored digests into mismatches.
Sha256Digest pass_digest(const char* password) {
    if (g_key.empty()) {
        char k[32];
        if (getrandom(k, sizeof k, 0) != static_cast<ssize_t>(sizeof k))
            for (size_t i = 0; i < sizeof k; i++) k[i] = static_cast<char>(lib_msecs() * 31 + i);
        g_key.assign(k, sizeof k);
    }
    return hmac_sha256(g_key, password);
}

bool external() {
    std::string m = pget("authent_method");
    return get_auth_id(m) == AUTH_External;
}

// Entry i must exist and be A_INVALID, and fail_fmt has to take the entry number and then the
// error text. A failure leaves the status alone, so the entry can be tried again.
int start_proc(int i, const char* fail_fmt) {
    std::string err;
    ProcChan& e = g_a[static_cast<size_t>(i)];
    e.pid = lib_spawn(pget("authent_process"), allenv(), &e.pin, &e.pout, err);
    if (!e.pid) {
        emsg(fail_fmt, i, err.c_str());
        e.pin = e.pout = -1;
        return 0;
    }
    e.status = A_IDLE;
    e.abuf.clear();
    if (i + 1 > g_n) g_n = i + 1;
    return 1;
}

// The request is words set apart by spaces in a fixed order, with the APOP stamp last and only
// when enabled. A blank inside the password would move the words after it.
std::string check_line(int c, const pop3chan* p) {
    std::string line = "check " + get_vdn_name(p->user.c_str()) + " " + p->pswd + " " + tcp_ip_num(c);
    if (ptrue("apop_enable")) line += " " + p->apop_stamp;
    return line + "\n";
}

// send_check - write the oldest queued check to entry i; 1 sent
int send_check(int i, int c, pop3chan* p, const std::string& line, bool fresh) {
    ProcChan& e = g_a[static_cast<size_t>(i)];
    e.chan = c;
    e.abuf.clear();
    // Leftover output is drained before the request is written; otherwise it would be read as this
    // request's answer.
    std::string u = spawn_drain(e, AUTH_LINE_MAX);
    if (!u.empty()) emsg("Unsolicited output from authent {%s}", u.c_str());
    std::string name = get_vdn_name(p->user.c_str());
    // The log gets a fixed word where the request has the password; printing line here would put
    // passwords in the log.
    if (fresh)
        dmsg("Auth request: check2 %s password %s %s\n", name.c_str(), tcp_ip_num(c), p->apop_stamp.c_str());
    else
        dmsg("Auth request: check %s xxxx %s %s\n", name.c_str(), tcp_ip_num(c), p->apop_stamp.c_str());
    if (lib_sp_write(e.pin, line) < 0) {
        emsg("achan_spawn: Error writing to pipe for authent process achan=%d", i);
        achan_kill(i);
        return 0;
    }
    e.status = A_CHECK;
    e.req_time = lib_timesec();
    e.user = name;
    p->authchan = i;
    // The channel leaves the queue only after a successful write. After a failed one it stays in
    // front, so achan_spawn can offer the same request to the next entry.
    g_queue.pop_front();
    return 1;
}

// take_uid - the uid of an answer's uid word; false for an unknown account
bool take_uid(const std::string& word, int* uid) {
    if (word.empty() || xisnumber(word.c_str())) {
        *uid = atoi(word.c_str());
        return true;
    }
    const PwEntry* e = vgetpwnam(word.c_str());
    if (!e) {
        *uid = -1;
        return false;
    }
    *uid = e->uid;
    dmsg("uid %s -> %d", word.c_str(), *uid);
    return true;
}

// the login's end for a good answer (pop3_login)
bool (*g_login_end)(int, const std::string&, int*) = nullptr;

void refuse(int c, pop3chan* p, const std::string& text) {
    tcp_write_str(c, text);
    p->isapop = 0;
    tcp_set_state(c, T_NEXTCMD);
    inc_bcons();
}

void on_answer(int i, const std::string& line) {
    ProcChan& e = g_a[static_cast<size_t>(i)];
    // The entry is freed before the answer is judged, so an early return leaves it ready for the
    // next request, unless achan_kill is called on the way.
    e.status = A_IDLE;
    int c = e.chan;
    e.chan = -1;
    pop3chan* p = c >= 0 ? pchan_get(c) : nullptr;
    // The client may have left while the process worked, and its channel number may serve another
    // login by now. Comparing the name with the one sent keeps the answer from reaching a
    // different user.
    if (!p || !tcp_isopen(c) || tcp_state(c) != T_INAUTH || get_vdn_name(p->user.c_str()) != e.user) {
        emsg("achan_poll: tcp chan we were working for has gone");
        return;
    }
    p->state = S_AUTH2;
    AnswerWords w = answer_split(line);
    if (w.first.empty()) {
        // the client would otherwise wait for its idle time-out
        emsg("blank line from authent achan=%d - ignoring", i);
        refuse(c, p, my_lang_get("-ERR password check failed"));
        return;
    }
    // Passed on as a busy server; unlike the refusal below, it is not counted by pass_fail_add.
    if (w.first == "-DEAD") {
        refuse(c, p, "-ERR Busy: " + w.rest);
        imsg("Dead response for  %s, authent said %s", vdm(p->user.c_str()).c_str(), w.rest.c_str());
        return;
    }
    if (w.first != "+OK") {
        refuse(c, p, "-ERR " + w.rest);
        imsg("Rejected %s, authent said %s", p->user.c_str(), w.rest.c_str());
        pass_fail_add(tcp_ip_num(c), p->user.c_str());
        return;
    }
    dmsg("+OK received from auth process\n");
    size_t pos = 0;
    std::string who = next_word(w.rest, pos);
    // An answer for another name means that requests and replies are out of step. Later answers
    // would be shifted too, so the process is stopped.
    if (who != e.user) {
        emsg("achan_poll: Rejected %s synch lost on achan=%d got user %s", who.c_str(), i, p->user.c_str());
        refuse(c, p, my_lang_get("-ERR Sync lost. Please try connecting again"));
        achan_kill(i);
        return;
    }
    // The words after the name are drop, uid and attributes: "bob /mail/bob 501" sets drop to
    // /mail/bob and uid to 501 and leaves attr empty.
    std::string drop = next_word(w.rest, pos);
    std::string uidw = next_word(w.rest, pos);
    int uid;
    if (!take_uid(uidw, &uid)) {
        emsg("achan_poll: user %s alpha uid %s not in pwd file\n", p->user.c_str(), uidw.c_str());
        char buf[300];
        snprintf(buf, sizeof buf, reply_fmt("-ERR external authenticator returned invalid uid=%s").c_str(),
                 uidw.substr(0, 100).c_str());
        tcp_write_str(c, buf);
        tcp_set_state(c, T_NEXTCMD);
        return;
    }
    std::string attr = next_word(w.rest, pos);
    for (auto& ch : attr) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if (attr.find("popdisabled=\"true\"") != std::string::npos) {
        emsg("User is disabled in authentication database.");
        refuse(c, p, my_lang_get("-ERR Your account has been disabled"));
        achan_kill(i);
        return;
    }
    p->uid = uid;
    int r = 0;
    // True from the hook means that nothing more is done here, so the hook must have settled the
    // channel's state. Without a hook r stays 0 and nothing is cached.
    if (g_login_end && g_login_end(c, drop, &r)) return;
    // APOP logins are kept out, since their proof is bound to the stamp of one connection and
    // would not match at the next.
    if (r == 1 && !p->isapop) acache_add(p->user.c_str(), p->pswd.c_str(), p->drop_dir, uid);
    tcp_set_state(c, T_NEXTCMD);
}

// idle_or_new - an idle entry, else a freshly started one; -1 none
int idle_or_new(const char* fail_fmt) {
    for (int i = 0; i < g_n; i++)
        if (g_a[static_cast<size_t>(i)].status == A_IDLE) return i;
    for (int i = 0; i < g_max && i < static_cast<int>(g_a.size()); i++) {
        if (g_a[static_cast<size_t>(i)].status != A_INVALID) continue;
        dmsg("Spawning an authent request");
        if (start_proc(i, fail_fmt)) return i;
    }
    return -1;
}

}  // namespace

char** allenv() {
    static bool done = false;
    if (!done) {
        done = true;
        setenv("KESKEL_VERSION", "2.9x5", 1);
    }
    return environ;
}

int auth_password_ok(const std::string& pw) {
    if (pw.empty()) return 0;  // the words of the line would shift
    // As a signed char, a byte from 0x80 up would be negative and be turned down as a control
    // character.
    for (unsigned char ch : pw)
        if (ch <= ' ' || ch == 0x7f) return 0;
    return 1;
}

// Grows the table but does not shrink it, so running processes outlive a lowered limit; they stay
// in use, while new ones start below g_max.
int achan_init(int) {
    g_max = max_auth();
    if (g_max <= 0) return 1;
    if (static_cast<int>(g_a.size()) < g_max) g_a.resize(static_cast<size_t>(g_max));
    return 1;
}

void acache_init() {
    g_timeout = *pget("authent_timeout") ? pint("authent_timeout") : 10;
    int cap = pint("authent_cache");
    g_caching = external() && cap >= 1;
    if (!g_caching) return;
    if (static_cast<int>(g_cache.size()) != cap) {
        if (!g_cache.empty()) dmsg("Freeing authent cache");
        dmsg("Malloc for authent cache of %d bytes", cap * 240 + 4);
        g_cache.assign(static_cast<size_t>(cap), AuthRec{});
    } else {
        for (auto& r : g_cache) r = AuthRec{};
    }
    g_inpcache = g_ncache = 0;
    if (++g_cache_inits > 1) dmsg("Cacheing upto %d drop_dir lookups", cap);
}

int acache_check(const char* name, const char* password, std::string& drop, int* uid) {
    if (!g_caching || !name || !*name) return 0;
    g_tries++;
    for (size_t i = 0; i < g_ncache && i < g_cache.size(); i++) {
        AuthRec& r = g_cache[i];
        if (!r.filled || r.name != name) continue;
        dmsg("Found cache entry %d for %s", static_cast<int>(i), name);
        // A different password drops the record and reports a miss, so an old password stops
        // matching once a new one has been tried. The next good login has to fill the cache again.
        if (strlen(password) == 0 || strlen(password) > ACACHE_PASS_MAX || r.digest != pass_digest(password)) {
            r = AuthRec{};
            return 0;
        }
        r.entime = lib_timesec();
        drop = r.drop.substr(0, 127);
        *uid = r.uid;
        g_hits++;
        return 1;
    }
    return 0;
}

void acache_add(const char* name, const char* password, const std::string& drop, int uid) {
    if (!g_caching || g_cache.empty() || strlen(password) > ACACHE_PASS_MAX) return;
    AuthRec& r = g_cache[g_inpcache];
    r.filled = true;
    r.name = std::string(name).substr(0, 79);
    r.digest = pass_digest(password);
    r.drop = drop.substr(0, 127);
    r.uid = uid;
    r.entime = lib_timesec();
    dmsg("added cache entry %d for %s", static_cast<int>(g_inpcache), name);
    if (++g_inpcache >= g_cache.size()) g_inpcache = 0;
    if (g_ncache < g_cache.size()) g_ncache++;
}

// The hit rate in percent, rounded down: 3 hits in 8 tries give 37.
int acache_status() { return g_tries > 0 ? static_cast<int>(g_hits * 100 / g_tries) : 0; }

void achan_set_login_hook(bool (*fn)(int c, const std::string& drop, int* r)) { g_login_end = fn; }

// Starts entry 0 ahead of the first login. g_first_done is set before the attempt, so a failed
// start is not repeated here but left to achan_spawn.
int achan_first() {
    if (!external() || g_first_done || g_n != 0) return 1;
    g_first_done = true;
    if (g_a.empty()) achan_init(0);
    if (g_a.empty()) return 1;
    if (g_a[0].status != A_INVALID) {
        emsg("achan_first: a[0] status no good");
        return 0;
    }
    imsg("Spawning first authent sub-process %s", pget("authent_process"));
    if (!start_proc(0, "achan_spawn: Error creating authent subprocess on achan %d error:%s")) return 0;
    std::string u = spawn_drain(g_a[0], AUTH_LINE_MAX);
    if (!u.empty()) emsg("Unsolicited output from authent {%s}", u.c_str());
    g_n = 1;
    return 1;
}

// 0 means that the queue is full and the channel was not taken. A channel must be in T_INAUTH when
// its answer comes, or on_answer drops the answer.
int achan_que(int c) {
    if (static_cast<int>(g_queue.size()) >= AUTH_QUEUE_MAX) return 0;
    g_queue.push_back(c);
    return 1;
}

// Runs when a channel closes. A process already working for it stays A_CHECK, because its answer
// still has to be read off the pipe; with chan at -1, on_answer throws that answer away.
void achan_forget(int c) {
    g_queue.erase(std::remove(g_queue.begin(), g_queue.end(), c), g_queue.end());
    for (auto& e : g_a)
        if (e.status == A_CHECK && e.chan == c) e.chan = -1;
}

int achan_test() { return static_cast<int>(g_queue.size()); }

// Sends at most one request per call. 1 means sent or nothing to send; 0 leaves the request at the
// front of the queue.
int achan_spawn() {
    if (g_queue.empty()) return 1;
    int c = g_queue.front();
    pop3chan* p = pchan_get(c);
    if (!p) {
        g_queue.pop_front();
        return 1;
    }
    std::string line = check_line(c, p);
    if (static_cast<int>(line.size()) > AUTH_LINE_MAX) {
        emsg("Unable to pass %d bytes to authent module (%s)", static_cast<int>(line.size()), p->user.c_str());
        return 0;
    }
    for (int i = 0; i < g_n; i++)
        if (g_a[static_cast<size_t>(i)].status == A_IDLE && send_check(i, c, p, line, false)) return 1;
    // An entry whose write failed in the loop above was killed and is A_INVALID now, so it can be
    // started afresh here.
    for (int i = 0; i < g_max && i < static_cast<int>(g_a.size()); i++) {
        if (g_a[static_cast<size_t>(i)].status != A_INVALID) continue;
        dmsg("Spawning an authent request");
        if (!start_proc(i, "achan_spawn: Error creating authent subprocess on achan %d error:%s")) continue;
        if (send_check(i, c, p, line, true)) return 1;
    }
    return 0;
}

int achan_poll() {
    spawn_reap();
    int handled = 0;
    time_t now = lib_timesec();
    for (int i = 0; i < g_n; i++) {
        ProcChan& e = g_a[static_cast<size_t>(i)];
        if (e.status != A_CHECK) continue;
        int r = lib_sp_bread(e.pout, e.abuf, AUTH_LINE_MAX);
        if (r == 1) {
            std::string line = e.abuf.substr(0, e.abuf.find('\n') + 1);
            e.abuf.clear();
            on_answer(i, line);
            handled = 1;
            continue;
        }
        // An unfinished answer waits for a later poll. With a time-out of 10 the process still has
        // its chance at 10 seconds and is given up at 11.
        if (r == 0 && now - e.req_time <= g_timeout) continue;
        // no answer in time, or the process ended without one
        int c = e.chan;
        pop3chan* p = c >= 0 ? pchan_get(c) : nullptr;
        emsg("auth_poll: Timeout error for %s achan %d", p ? p->user.c_str() : "", i);
        if (p && tcp_isopen(c) && tcp_state(c) == T_INAUTH) {
            tcp_write_str(c, my_lang_get("-ERR password check failed (authentication (external) timed out)"));
            tcp_set_state(c, T_NEXTCMD);
        }
        // Stopped even if the client has gone, because a late answer would otherwise be read as
        // the reply to the next request.
        achan_kill(i);
    }
    return handled;
}

int achan_lookup(std::string& out, const char* user, int* uid) {
    std::string name = get_vdn_name(user);
    std::string line = "lookup " + name + " \n";
    int i = -1;
    for (;;) {
        i = idle_or_new("achan_lookup: Error creating authent subprocess on achan %d error:%s");
        if (i < 0) return 0;
        ProcChan& e = g_a[static_cast<size_t>(i)];
        e.abuf.clear();
        std::string u = spawn_drain(e, AUTH_LINE_MAX);
        if (!u.empty()) emsg("achan_lookup: Unsolicited output from authent {%s}", u.c_str());
        dmsg("Auth request: lookup %s\n", name.c_str());
        if (lib_sp_write(e.pin, line) >= 0) break;
        emsg("achan_lookup: Error writing to pipe for authent process achan=%d", i);
        achan_kill(i);
    }
    ProcChan& e = g_a[static_cast<size_t>(i)];
    // A_LOOKUP keeps achan_poll off this pipe and the entry out of the idle search while the read
    // below waits.
    e.status = A_LOOKUP;
    std::string ans;
    do {
        if (lib_sp_read(e.pout, ans, AUTH_LINE_MAX) <= 0) {
            ans = "-ERR Authent process not talking";
            break;
        }
    } while (ans == "\n" || ans == "\r\n");
    e.status = A_IDLE;
    AnswerWords w = answer_split(ans);
    if (w.first != "+OK") {
        imsg("Rejected %s, authent said %s", user, w.rest.c_str());
        return 0;
    }
    size_t pos = 0;
    std::string who = next_word(w.rest, pos);
    if (who != name) {
        emsg("achan_lookup: Rejected %s synch lost on achan=%d got user %s", who.c_str(), i, user);
        achan_kill(i);
        return 0;
    }
    out = next_word(w.rest, pos);
    std::string uidw = next_word(w.rest, pos);
    if (!take_uid(uidw, uid)) {
        emsg("achan_lookup: user %s alpha uid %s not in pwd file\n", user, uidw.c_str());
        return 0;
    }
    return 1;
}

// Relays a reply of several lines from a process of its own, up to a line starting with +ok, -err
// or -dead in either case. A failed read is turned into such an -ERR line, which ends the loop
// too.
int achan_extra(int c, const char* text) {
    ProcChan e;
    std::string err;
    e.pid = lib_spawn(pget("authent_process"), allenv(), &e.pin, &e.pout, err);
    if (!e.pid) {
        emsg("-> '-ERR Failed to spawn authentication process' (%s)", err.c_str());
        tcp_write_str(c, my_lang_get("-ERR Failed to spawn authentication process"));
        return 0;
    }
    lib_sp_write(e.pin, std::string(text) + "\n");
    for (;;) {
        std::string l;
        if (lib_sp_read(e.pout, l, 502) <= 0) l = "-ERR authent process not responding";
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (!l.empty()) tcp_write_str(c, l);
        std::string low = l.substr(0, 5);
        for (auto& ch : low) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (low.rfind("+ok", 0) == 0 || low.rfind("-err", 0) == 0 || low.rfind("-dead", 0) == 0) break;
    }
    lib_sp_write(e.pin, "exit\n");
    std::string last;
    lib_sp_read(e.pout, last, 502);
    spawn_stop(e, "killing process %d");
    return 1;
}

// Stops the process and opens its entry for a new start. The client is not told, so a caller that
// ends a login answers it first.
void achan_kill(int i) {
    if (i < 0 || i >= static_cast<int>(g_a.size())) return;
    ProcChan& e = g_a[static_cast<size_t>(i)];
    if (e.status != A_INVALID && e.pin >= 0) {
        lib_sp_write(e.pin, "exit\n");
        imsg("Exit sent to external authentication process");
    }
    imsg("closing pipe");
    e.user.clear();
    spawn_stop(e, "killing process %d");
    e.status = A_INVALID;
}

int achan_exit_all() {
    // exit goes to the whole pool first, so the processes finish side by side while the second
    // loop waits on them in turn.
    for (int i = 0; i < g_n; i++) {
        ProcChan& e = g_a[static_cast<size_t>(i)];
        if (e.status != A_INVALID && e.pin >= 0) lib_sp_write(e.pin, "exit\n");
    }
    // a process busy with a request gets about half a second in all to answer
    uint32_t until = lib_msecs() + 500;
    for (int i = 0; i < g_n; i++) {
        ProcChan& e = g_a[static_cast<size_t>(i)];
        if (e.status == A_INVALID) continue;
        std::string got;
        if (e.status == A_CHECK || e.status == A_LOOKUP) {
            got = lib_sp_read_until(e.pout, until, true);
            imsg("Read pending reply from authchan %d got  (%s) \n", i, got.c_str());
        }
        got.clear();
        lib_sp_bread(e.pout, got, 502);
        imsg("Read closing reply from authchan %d  got (%s) \n", i, got.c_str());
        imsg("closing pipe");
        spawn_stop(e, "killing process %d");
        e.status = A_INVALID;
    }
    spawn_reap();
    return 1;
}

// The result is g_n, killed entries included: three started and one killed still give 3, while
// avail counts the idle ones. Either pointer may be null.
int achan_stats(int* max, int* avail) {
    int idle = 0;
    for (int i = 0; i < g_n; i++)
        if (g_a[static_cast<size_t>(i)].status == A_IDLE) idle++;
    if (max) *max = g_max;
    if (avail) *avail = idle;
    return g_n;
}

int achan_pid(int i) { return i >= 0 && i < static_cast<int>(g_a.size()) ? g_a[static_cast<size_t>(i)].pid : 0; }

namespace {
// Its constructor registers achan_forget before main runs, so start-up code need not do it.
struct CloseWiring {
    CloseWiring() { pchan_add_close_hook(achan_forget); }
} g_close_wiring;
}  // namespace

}  // namespace keskel
