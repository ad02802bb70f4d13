// dispatch - deliver or queue an accepted message (see dispatch.h)
//
// Local deliveries happen first, in chain order; the queue pair is written
// afterwards with every remote recipient and every local one that failed
// only for now, and it is on disk before the caller may answer 250.  On the
// sync workers (dispatch_then) a message whose next drop is still held for
// other messages' records waits, without holding up the loop, until their
// sync is settled, and then goes on from that recipient; the messages that
// waited for one drop append behind each other and share its next sync.
#include "tolmar/delivery/dispatch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "common/libhooks.h"
#include "tolmar/util/counters.h"
#include "tolmar/util/dates.h"
#include "tolmar/delivery/deliver.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/notice.h"
#include "tolmar/delivery/qfile.h"
#include "tolmar/core/qsync.h"
#include "tolmar/core/tcp.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 14000

namespace tolmar {

namespace {

dispatch_hooks g_hooks;

// An entry already answered by the rule filter carries cur 1; the chain
// record may not have the field yet.
template <class T>
int entry_cur(const T& e) {
    if constexpr (requires { e.cur; })
        return e.cur;
    else
        return 0;
}

bool bomb_exempt(const std::string& s, const std::string& r, const std::string& ip) {
    for (int i = 0;; i++) {
        const char* v = vkc_getn(M_BOMBXFROM, i);
        if (!v) break;
        if (lib_matchaddr(v, s.c_str())) return true;
    }
    for (int i = 0;; i++) {
        const char* v = vkc_getn(M_BOMBXTO, i);
        if (!v) break;
        if (lib_matchaddr(v, r.c_str())) return true;
    }
    for (int i = 0;; i++) {
        const char* v = vkc_getn(M_BOMBXIP, i);
        if (!v) break;
        if (lib_matchaddr(v, ip.c_str())) return true;
    }
    return false;
}

// requeue_address - where a local recipient that failed for now is queued:
// an address that brings it back to this server's listener and resolves to
// the same user.  Pipe and file targets have none (empty): resending the
// RCPT address would deliver again to every target it expands to.
std::string requeue_address(const Fwddata& e) {
    if (e.uinfo.compare(0, 8, "special ") == 0) return "";
    std::string p = e.path;
    strip_brackets(p);
    if (p.empty() || p[0] == '|' || p[0] == '/') return "";
    if (p.find('@') != std::string::npos) return "<" + p + ">";
    // A lookup may answer the bare account name: the RCPT address named it.
    std::string rcpt = e.env.substr(0, e.env.find('/'));
    strip_brackets(rcpt);
    if (rcpt.find('@') != std::string::npos) return "<" + rcpt + ">";
    return "<" + p + "@" + lib_domainname() + ">";
}

void free_list(Fwddata* l) {
    while (l) {
        Fwddata* n = l->next;
        delete l;
        l = n;
    }
}

}  // namespace

void dispatch_set_hooks(const dispatch_hooks& hooks) { g_hooks = hooks; }

std::string dispatch_dayline(const char* kind, const std::string& from, const std::string& to, long size,
                             const std::string& msgid, const std::string& ip, const std::string& extra) {
    char sz[32];
    snprintf(sz, sizeof sz, "%09ld", size);
    return std::string(kind) + " date " + log_date() + " from " + from + " to " + to + " size " + sz + " msgid " +
           (msgid.empty() ? std::string("(unknown)") : msgid) + " ipnum " + ip + extra;
}

namespace {

// One message between its local deliveries and the end of its queueing.
struct dispatch_state {
    dispatch_msg m;
    Fwddata* qlist = nullptr;  // what goes to the queue (owned)
    int result = 0, queued = 0, delivered = 0, failed = 0, entries = 0;
    std::vector<Fwddata*> retry;  // local recipients that failed for now, to be queued
    drop_list drops;              // local records whose sync is still to come
    // Where the local deliveries stand: they stop at a drop held for
    // another message's record and go on once it is let go.
    bool started = false;
    Fwddata* next = nullptr;      // the entry to deliver next
    bool checked = false;         // next has passed its checks already
    int attempt = 0;              // of next's delivery (deliver_try)
    bool retry_due = false;       // next failed for now: tried again after DELIVER_RETRY_MS
    int syncs = 0;                // sync jobs out for its records
    bool waiting = false;         // waits for a held drop
    bool local_done = false, finished = false;
    bool gone = false;            // its session ended: its chain is not touched again
    std::function<void(int, bool)> done;
    dispatch_state() = default;
    dispatch_state(const dispatch_state&) = delete;
    dispatch_state& operator=(const dispatch_state&) = delete;
    ~dispatch_state() { free_list(qlist); }
};

// Messages between dispatch_then and their end, by channel: a session that
// ends marks its own gone (dispatch_chan_closed).
std::vector<std::weak_ptr<dispatch_state>> g_live;

// Messages whose next local delivery is to be tried again, and when (in
// lib_msecs), oldest first.
struct retry_wait {
    uint32_t due;
    std::shared_ptr<dispatch_state> st;
};
std::vector<retry_wait> g_retries;

void enqueue(dispatch_state& st, const Fwddata* e, const std::string& path) {
    auto* q = new Fwddata;
    q->path = path;
    q->orcpt = e->orcpt;
    q->flags = e->flags;
    q->uinfo = "None";
    q->next = st.qlist;
    st.qlist = q;
    st.queued++;
}

// account - the outcome r of a local delivery to e
void account(dispatch_state& st, Fwddata* e, int r) {
    const dispatch_msg& m = st.m;
    if (r > 0) {
        e->rty = 1;
        st.result = r;
        st.failed++;
        // A failure for now of one of several recipients goes to the
        // queue, which hands it back to this server later; answered 250,
        // it must not be dropped.
        if (r == DLV_TEMP && st.entries > 1 && !requeue_address(*e).empty()) st.retry.push_back(e);
    } else {
        e->rty = 0;
        if (vkc_true(M_ONELINESTAT))
            LOG_DAY("%s", dispatch_dayline("deliver ", m.revpath, e->path, m.msgsize, m.msgid, m.ip).c_str());
        else
            LOG_DAY(" in=%02d: Local delivery from %s to %s", m.chan, m.revpath.c_str(), e->path.c_str());
        st.delivered++;
    }
}

// dispatch_local - the local deliveries, and the list of what the queue
// takes; with defer, records whose sync is left to the caller go to
// st.drops and are accounted for once settled, and the deliveries stop
// at a drop held for another message's records: that hold, else null
// (every entry done)
const drop_hold* dispatch_local(dispatch_state& st, bool defer = false) {
    dispatch_msg& m = st.m;
    int c = m.chan;
    deliver_msg dm;
    dm.chan = c;
    dm.workfile = m.workfile;
    dm.revpath = m.revpath.empty() ? "<>" : m.revpath;

    if (!st.started) {
        st.started = true;
        st.next = m.chain;
        for (Fwddata* e = m.chain; e; e = e->next) st.entries++;
    }
    const drop_hold* blocked = nullptr;
    if (defer) deliver_defer(&st.drops, &blocked);
    for (; st.next; st.next = st.next->next) {
        Fwddata* e = st.next;
        if (!st.checked) {
            if (entry_cur(*e) == 1) continue;
            e->rty = 0;
            std::string R = e->path, S = m.revpath;
            strip_brackets(R);
            strip_brackets(S);
            if (!R.empty() && R[0] != '|' && R[0] != '/' && !bomb_exempt(S, R, m.ip) && g_hooks.bomb_check &&
                g_hooks.bomb_check(c, S, R)) {
                LOG_ERR(" in=%02d: Detected possible mailbomb from %s to %s", c, S.c_str(), R.c_str());
                continue;
            }
            if (e->uinfo.empty() || e->uinfo == "None") {
                enqueue(st, e, e->path);
                continue;
            }
        }
        st.checked = false;
        size_t before = st.drops.size();
        int r;
        // Without the loop to come back to (defer off) the next attempt is
        // waited for here; on the loop it is left to dispatch_tick.
        while ((r = deliver_try(dm, e, st.attempt)) == DLV_RETRY && !defer) {
            lib_sleep_ms(DELIVER_RETRY_MS);
            st.attempt++;
        }
        if (r == DLV_HELD || r == DLV_RETRY) {
            st.checked = true;
            if (r == DLV_RETRY) {
                st.attempt++;
                st.retry_due = true;
            }
            break;
        }
        st.attempt = 0;
        if (st.drops.size() == before) account(st, e, r);
    }
    if (defer) deliver_defer(nullptr);
    return st.next ? blocked : nullptr;
}

// settled - the outcome of a deferred record once its sync has run; a
// message whose session has ended only lets it go
void settled(dispatch_state& st, drop_pending& p) {
    if (st.gone) return;
    if (p.result == DLV_TEMP) p.entry->uinfo = p.failtext;
    account(st, p.entry, p.result);
}

// requeue - the local recipients that failed for now join the queue's list
void requeue(dispatch_state& st) {
    if (st.gone) st.retry.clear();
    for (Fwddata* e : st.retry) {
        LOG_ERR(" in=%02d: Local delivery to %s failed for now, queued for another attempt", st.m.chan,
                e->path.c_str());
        e->rty = RTY_QUEUED;
        enqueue(st, e, requeue_address(*e));
        st.failed--;
    }
    if (!st.retry.empty() && st.failed == 0) st.result = 0;
    st.retry.clear();
}

// dispatch_end - what follows the queueing: the report, the counters and the
// work file; the result of the dispatch.  Without its asker (the session
// ended while the pair went to the disk) the chain and the work file name
// belong to nobody any more: neither is touched, and no report goes out for
// a message its client was never told of.
int dispatch_end(dispatch_state& st, bool qfail, bool asker) {
    dispatch_msg& m = st.m;
    // The report goes out only when the DATA reply does not already tell the
    // client (a single recipient hears of its failure in the reply), and
    // never for a message the client is told to send again.  A single
    // entry that only a report names (a target that reached no mailbox,
    // a refusal kept for later) was answered 250: its report goes out.
    // Without its asker the chain is not read at all: it may be gone.
    bool report_only = asker && m.chain && !m.chain->next && entry_cur(*m.chain) == 1;
    if (asker && !qfail && m.orbsstate != 2 && m.mapsstate != 2 && m.chain && (st.entries > 1 || report_only)) {
        dsn_input in;
        in.chan = m.chan;
        in.workfile = m.workfile;
        in.envid = m.envid;
        in.bitflags = m.bitflags;
        cmd_dsn_msg(in, m.revpath, m.chain);
    }
    if (st.queued > 0 && st.delivered > 0) totdbl++;
    if (st.delivered > 0) totdlv++;
    else if (st.failed > 0) totfail++;
    if (asker && !m.chan_file) unlink(m.workfile.c_str());
    return qfail ? DISPATCH_QFAIL : st.result;
}

const char* revpath_of(const dispatch_msg& m) { return m.revpath.empty() ? "<>" : m.revpath.c_str(); }
const char* msgid_of(const dispatch_msg& m) { return m.msgid.empty() ? nullptr : m.msgid.c_str(); }

}  // namespace

int dispatch_run(dispatch_msg& m) {
    dispatch_state st;
    st.m = m;
    dispatch_local(st);
    requeue(st);
    bool qfail = false;
    if (st.qlist) {
        int q = que_add(m.workfile.c_str(), m.domain.c_str(), revpath_of(m), st.qlist, 0, m.bitflags,
                        m.envid.c_str(), msgid_of(m));
        if (q == -1) qfail = true;
        LOG_DEBUG(" in=%02d: Removing file %s", m.chan, m.workfile.c_str());
    }
    int r = dispatch_end(st, qfail, true);
    // Messages whose drops were let go while this one waited for a sync
    // take their turn now.
    deliver_run_released();
    return r;
}

namespace {

// dispatch_queue - the queueing step of dispatch_then and its end
void dispatch_queue(const std::shared_ptr<dispatch_state>& st, std::function<void(int, bool)> done) {
    if (!st->qlist) {
        done(dispatch_end(*st, false, true), true);
        return;
    }
    const dispatch_msg& sm = st->m;
    // The channel's own work file, which no outside program holds, may be
    // the queued message file itself (the queue marks the channel before
    // anything could empty it); any other is copied.
    bool* lent = sm.chan_file ? sm.lent : nullptr;
    que_add_then(sm.workfile.c_str(), sm.domain.c_str(), revpath_of(sm), st->qlist, sm.bitflags, sm.envid.c_str(),
                 msgid_of(sm), sm.chan,
                 [st, done = std::move(done)](int q, bool asker) {
                     LOG_DEBUG(" in=%02d: Removing file %s", st->m.chan, st->m.workfile.c_str());
                     done(dispatch_end(*st, q == -1, asker), asker);
                 },
                 lent);
}

// dispatch_finish - once every local delivery is done and synced: the queue
void dispatch_finish(const std::shared_ptr<dispatch_state>& st) {
    if (!st->local_done || st->waiting || st->syncs > 0 || st->finished) return;
    st->finished = true;
    requeue(*st);
    auto done = std::move(st->done);
    if (st->gone) {
        // The session's work file is gone with it: nothing more is
        // queued for a message its client was never answered for.
        done(dispatch_end(*st, false, false), false);
        return;
    }
    dispatch_queue(st, std::move(done));
}

// dispatch_go - the local deliveries from where they stopped; what they
// appended goes to the disk with whatever else was appended to the same
// drops before their syncs are out, and a drop held for another message's
// records is waited for without holding up the loop
void dispatch_go(const std::shared_ptr<dispatch_state>& st) {
    const drop_hold* blocked = st->gone ? nullptr : dispatch_local(*st, true);
    drop_list mine;
    mine.swap(st->drops);
    for (const auto& p : mine) {
        if (p->settled) {  // a later recipient of the same drop needed it synced
            settled(*st, *p);
            continue;
        }
        st->syncs++;
        p->on_settled = [st](drop_pending& q) {
            st->syncs--;
            settled(*st, q);
            dispatch_finish(st);
        };
    }
    bool again = st->retry_due;
    st->retry_due = false;
    if (blocked) {
        st->waiting = true;
        deliver_when_released(blocked, [st]() {
            st->waiting = false;
            dispatch_go(st);
        });
    } else if (again) {
        // The other sessions are served meanwhile; dispatch_tick comes back.
        st->waiting = true;
        g_retries.push_back({lib_msecs() + DELIVER_RETRY_MS, st});
    } else {
        st->local_done = true;
    }
    deliver_flush();
    if (!blocked && !again) dispatch_finish(st);
}

}  // namespace

void dispatch_then(const dispatch_msg& m, std::function<void(int result, bool asker)> done) {
    auto st = std::make_shared<dispatch_state>();
    st->m = m;
    st->done = std::move(done);
    g_live.erase(std::remove_if(g_live.begin(), g_live.end(),
                                [](const std::weak_ptr<dispatch_state>& w) { return w.expired(); }),
                 g_live.end());
    g_live.push_back(st);
    dispatch_go(st);
}

void dispatch_tick() {
    if (g_retries.empty()) return;
    uint32_t now = lib_msecs();
    std::vector<std::shared_ptr<dispatch_state>> due;
    auto it = g_retries.begin();
    for (; it != g_retries.end() && static_cast<int32_t>(now - it->due) >= 0; ++it) due.push_back(it->st);
    g_retries.erase(g_retries.begin(), it);
    for (const auto& st : due) {
        st->waiting = false;
        dispatch_go(st);
    }
}

void dispatch_chan_closed(int c) {
    for (const auto& w : g_live)
        if (auto st = w.lock())
            if (st->m.chan == c) st->gone = true;
}

std::string cmd_process_reply(const Fwddata* chain, int r) {
    if (r == DISPATCH_QFAIL) return "450 Command DATA Delivery failed. Please try again\r\n";
    if (!chain || r <= 0 || chain->next) return "250 Command DATA Processed mail data Ok\r\n";
    if (r == 1) return "450 Command DATA Delivery failed. Please try again\r\n";
    return "550 Command DATA Delivery failed: User's quota exceeded. Please try again\r\n";
}

}  // namespace tolmar
