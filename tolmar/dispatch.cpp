// dispatch - deliver or queue an accepted message (see dispatch.h)
//
// Local deliveries happen first, in chain order; the queue pair is written
// afterwards with every remote recipient and every local one that failed
// only for now, and it is on disk before the caller may answer 250.
#include "tolmar/dispatch.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "tolmar/cmd.h"
#include "tolmar/dates.h"
#include "tolmar/deliver.h"
#include "tolmar/domain.h"
#include "tolmar/lib.h"
#include "tolmar/maillib.h"
#include "tolmar/notice.h"
#include "tolmar/qfile.h"
#include "tolmar/tcp.h"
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

int dispatch_run(dispatch_msg& m) {
    int c = m.chan, result = 0;
    int queued = 0, delivered = 0, failed = 0, entries = 0;
    bool oneline = vkc_true(M_ONELINESTAT);
    Fwddata* qlist = nullptr;
    auto enqueue = [&](const Fwddata* e, const std::string& path) {
        auto* q = new Fwddata;
        q->path = path;
        q->orcpt = e->orcpt;
        q->flags = e->flags;
        q->uinfo = "None";
        q->next = qlist;
        qlist = q;
        queued++;
    };
    deliver_msg dm;
    dm.chan = c;
    dm.workfile = m.workfile;
    dm.revpath = m.revpath.empty() ? "<>" : m.revpath;

    for (Fwddata* e = m.chain; e; e = e->next) entries++;
    std::vector<Fwddata*> retry;
    for (Fwddata* e = m.chain; e; e = e->next) {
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
            enqueue(e, e->path);
            continue;
        }
        int r = deliver_entry(dm, e);
        if (r > 0) {
            e->rty = 1;
            result = r;
            failed++;
            // A failure for now of one of several recipients goes to the
            // queue, which hands it back to this server later; answered 250,
            // it must not be dropped.
            if (r == DLV_TEMP && entries > 1 && !requeue_address(*e).empty()) retry.push_back(e);
        } else {
            e->rty = 0;
            if (oneline)
                LOG_DAY("%s", dispatch_dayline("deliver ", m.revpath, e->path, m.msgsize, m.msgid, m.ip).c_str());
            else
                LOG_DAY(" in=%02d: Local delivery from %s to %s", c, m.revpath.c_str(), e->path.c_str());
            delivered++;
        }
    }
    for (Fwddata* e : retry) {
        LOG_ERR(" in=%02d: Local delivery to %s failed for now, queued for another attempt", c, e->path.c_str());
        e->rty = RTY_QUEUED;
        enqueue(e, requeue_address(*e));
        failed--;
    }
    if (!retry.empty() && failed == 0) result = 0;

    bool qfail = false;
    if (qlist) {
        int q = que_add(m.workfile.c_str(), m.domain.c_str(), m.revpath.empty() ? "<>" : m.revpath.c_str(), qlist,
                        0, m.bitflags, m.envid.c_str(), m.msgid.empty() ? nullptr : m.msgid.c_str());
        if (q == -1) qfail = true;
        LOG_DEBUG(" in=%02d: Removing file %s", c, m.workfile.c_str());
    }
    // The report goes out only when the DATA reply does not already tell the
    // client (a single recipient hears of its failure in the reply), and
    // never for a message the client is told to send again.
    if (!qfail && m.orbsstate != 2 && m.mapsstate != 2 && m.chain && entries > 1) {
        dsn_input in;
        in.chan = c;
        in.workfile = m.workfile;
        in.envid = m.envid;
        in.bitflags = m.bitflags;
        cmd_dsn_msg(in, m.revpath, m.chain);
    }
    if (queued > 0 && delivered > 0) totdbl++;
    if (delivered > 0) totdlv++;
    else if (failed > 0) totfail++;
    unlink(m.workfile.c_str());
    free_list(qlist);
    return qfail ? DISPATCH_QFAIL : result;
}

int cmd_process(int c) {
    if (!cmd_chan_ok(c) || !chans[c]) return 0;
    Chan* ch = chans[c];
    dispatch_msg m;
    m.chan = c;
    m.workfile = file_tmp(c);
    m.revpath = ch->revpath;
    m.domain = ch->domain;
    m.envid = ch->envid;
    m.msgid = ch->msgid;
    const char* ip = tcp_chan_ipnum(c);
    m.ip = ip ? ip : "";
    m.bitflags = ch->bitflags;
    m.msgsize = ch->msgsize;
    m.orbsstate = ch->orbsstate;
    m.mapsstate = ch->mapsstate;
    m.chain = ch->fwdfirst;
    return dispatch_run(m);
}

std::string cmd_process_reply(const Fwddata* chain, int r) {
    if (r == DISPATCH_QFAIL) return "450 Command DATA Delivery failed. Please try again\r\n";
    if (!chain || r <= 0 || chain->next) return "250 Command DATA Processed mail data Ok\r\n";
    if (r == 1) return "450 Command DATA Delivery failed. Please try again\r\n";
    return "550 Command DATA Delivery failed: User's quota exceeded. Please try again\r\n";
}

}  // namespace tolmar
