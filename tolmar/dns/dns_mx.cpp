// dns_mx - lookup table, background step and resolution rounds of the resolver
//
// 200 slots; a slot is queued in BK_START, runs its queries through dns_bk
// (BK_SEND, BK_READ) and goes straight back to BK_IDLE when it is answered.
// Each answer is merged into a work table of mail-host records, sorted by
// preference, and either finishes the lookup or asks one follow-up query
// (an A query for a host without an address, an MX query for a CNAME target,
// an A query for a name without MX records); the sixth follow-up round ends
// it.  Only a "no such name" outcome answers "invalid_domain": server errors,
// time-outs and cached temporary failures answer "" so that mail is retried,
// never bounced, during a DNS outage.  A slot is freed before its callback
// runs, so a callback may queue or cancel lookups, including its own number.

#include "tolmar/dns/dns_mx.h"

#include <algorithm>
#include <cstdio>
#include <strings.h>

#include "common/libhooks.h"
#include "tolmar/dns/dns_bk.h"
#include "tolmar/dns/dns_cache.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/util/stats.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE LM_DNS
#define VK_LM_BASE 0

namespace tolmar {

// The array never moves, so a reference to a slot stays valid across a free, but after mx_success
// or mx_failed it may already describe a new lookup.
std::array<Mxchan, MX_MAXCHAN> mx;
// Upper bound of the slots the loops visit: the highest slot used so far plus one. Freeing a slot
// does not lower it; mx_reset sets it back to 0.
int nchan = 0;
int mxnew = 0;
int mx_nok = 0, mx_nfail = 0, mx_ncached = 0, mx_ncached_fails = 0, ngood = 0;
time_t mx_start = 0;

namespace {

std::vector<MXREC> mxrecs;  // work table of the answer being decided
constexpr size_t MX_WORKMAX = 99;
// Kept below MX_WORKMAX so that a full saved table still leaves room for two new names from the
// next answer, such as a CNAME target.
constexpr size_t MX_COPYMAX = 97;
time_t last_status = 0;
std::vector<bool> badname(MX_MAXCHAN, false);  // queued name outside the allowed characters

// Case is ignored but length counts, so "a.example." and "A.example." match while "a.example"
// without its final dot does not.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

void copy_in(const Mxchan& m) {
    mxrecs.clear();
    for (const auto& r : m.mx) {
        if (mxrecs.size() >= MX_COPYMAX) {
            LOG_INFO("Too many MX entries for host %.80s", r.name.c_str());
            continue;
        }
        mxrecs.push_back(r);
        // Saved records still carry the mark of the round that stored them. Left set, it would
        // make mx_answer ask the same A query again.
        mxrecs.back().need_a = false;
    }
}

// The sort is stable, so hosts of equal preference keep their order: 20 a, 10 b, 10 c becomes b,
// c, a.
void sort_recs(std::vector<MXREC>& v) {
    std::stable_sort(v.begin(), v.end(), [](const MXREC& a, const MXREC& b) { return a.pri < b.pri; });
}

std::string build_result(const std::vector<MXREC>& v, int type_want) {
    std::string out;
    for (const auto& r : v) {
        const std::string& item = type_want == QT_PTR ? r.name : r.addr;
        if (item.empty()) continue;
        if (out.size() + item.size() + 1 > MX_MAXRESULT) break;
        out += item;
        out += ' ';
    }
    return out;
}

// Run a callback for a lookup whose slot is already free.
void call_back(MxFn fn, int n, const std::string& result) {
    if (fn && n >= 0) fn(n, result.c_str());
}

}  // namespace

// A character test only: "192.0.2.1." passes with its final dot, and the empty string does not.
int is_digits(const std::string& s) {
    if (s.empty()) return 0;
    for (char ch : s)
        if (!(ch == '.' || (ch >= '0' && ch <= '9'))) return 0;
    return 1;
}

// Each name is held once with its lowest preference, so 20 followed by 10 leaves 10. Returns 0
// only when a new name finds the table full.
int mx_add_name(const std::string& name, int pri) {
    for (auto& r : mxrecs)
        if (same_name(r.name, name)) {
            r.pri = std::min(r.pri, pri);
            return 1;
        }
    if (mxrecs.size() >= MX_WORKMAX) {
        LOG_INFO("Too many MX entries for host %s", name.c_str());
        return 0;
    }
    MXREC r;
    r.name = name;
    r.pri = pri;
    if (is_digits(name)) r.addr = (!name.empty() && name.back() == '.') ? name.substr(0, name.size() - 1) : name;
    mxrecs.push_back(std::move(r));
    return 1;
}

// Every matching record is filled, since mx_replace can leave two with one name. A later address
// overwrites an earlier one, and an address whose owner is not in the table is dropped with a
// return of 0.
int mx_add_addr(const std::string& name, const std::string& addr) {
    int n = 0;
    for (auto& r : mxrecs)
        if (same_name(r.name, name)) {
            r.addr = addr;
            n++;
        }
    return n;
}

int mx_replace(const std::string& oldname, const std::string& newname) {
    int n = 0;
    for (auto& r : mxrecs)
        if (same_name(r.name, oldname)) {
            r.name = newname;
            n++;
        }
    return n;
}

// In mask, bit 1 stands for an A query and bit 2 for an MX query, so a name asked both ways holds
// 3.
int bk_havedone(int x, const std::string& name, int mask) {
    for (const auto& d : mx[x].done)
        if (same_name(d.s, name)) return (d.mask & mask) ? 1 : 0;
    return 0;
}

void bk_donedid(int x, const std::string& name, int mask) {
    auto& done = mx[x].done;
    for (auto& d : done)
        if (same_name(d.s, name)) {
            d.mask |= mask;
            LOG_DEBUG("** donedid %d %s mask=%d (%d)", x, name.c_str(), mask, d.mask);
            return;
        }
    done.insert(done.begin(), Done{name, mask});
    LOG_DEBUG("** donedid %d %s mask=%d (%d)", x, name.c_str(), mask, mask);
}

// Puts the slot back at its first step and wakes mx_bkgnd through mxnew. The retry count and the
// invalid and nxdomain marks are left alone, which lets mx_retry_all count restarts.
void mx_init_one(int x) {
    Mxchan& m = mx[x];
    m.state = BK_START;
    m.nask = 0;
    m.loop = 0;
    m.twice = 0;
    m.done.clear();
    m.mx.clear();
    // The clock starts when the lookup is queued, so a lookup waiting for a
    // free socket is bounded by the time-out too.
    m.at = lib_timesec();
    mxnew = 1;
}

// Returns 1 when queued and 2 when all slots are taken, in which case the callback never runs. n
// must not be negative, because a negative n is what marks a slot as free.
int mx_lookup_que(const char* name, MxFn fn, int n, int nocache, int type_want) {
    int x = 0;
    while (x < MX_MAXCHAN && mx[x].n >= 0) x++;
    if (x >= MX_MAXCHAN) {
        LOG_ERR("** Could not lookup MX records as limit exceeded");
        return 2;
    }
    // A null or empty name becomes "." here. It is still queued, and mx_bkgnd then refuses it
    // through the callback because it is shorter than two characters.
    std::string nm = name ? name : "";
    if (nm.empty() || nm.back() != '.') nm += '.';
    LOG_INFO("** mx lookup que %d: %s", x, nm.c_str());
    if (x >= nchan) nchan = x + 1;
    Mxchan& m = mx[x];
    m.n = n;
    m.name = nm;
    m.oname = nm;
    m.fn = fn;
    m.nocache = nocache;
    m.type_want = type_want;
    m.retry = 0;
    m.invalid = 0;
    m.nxdomain = 0;
    m.last_type = 0;
    m.type = 0;
    // Changes both here and in mx_freeall, so a value remembered from an earlier lookup no longer
    // matches the slot.
    m.serial++;
    badname[x] = !dns_name_ok(nm) || nm.size() < 2;
    mx_init_one(x);
    return 1;
}

void mx_freeall(int x) {
    if (x < 0 || x >= MX_MAXCHAN) return;
    Mxchan& m = mx[x];
    m.n = -1;
    m.state = BK_IDLE;
    m.fn = nullptr;
    m.done.clear();
    m.mx.clear();
    m.serial++;
    badname[x] = false;
    bk_close(x);
}

void mx_setfd(std::vector<pollfd>& fds) {
    for (int x = 0; x < nchan; x++) {
        int fd = bk_socket(x);
        if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
    }
}

// Drops the lookups of n without calling back, except those queued with nocache, which keep
// running.
int mx_freechan(int n) {
    int k = 0;
    for (int x = 0; x < nchan; x++)
        if (mx[x].n == n && mx[x].state != BK_IDLE && mx[x].nocache == 0) {
            mx_freeall(x);
            k++;
        }
    return k;
}

// Matches the callback as well as n, so lookups queued under the same number by another owner
// survive. Unlike mx_freechan it ignores nocache.
int mx_cancel(int n, MxFn fn) {
    int k = 0;
    for (int x = 0; x < nchan; x++)
        if (mx[x].n == n && mx[x].state != BK_IDLE && mx[x].fn == fn) {
            mx_freeall(x);
            k++;
        }
    return k;
}

// addcache is 1 for an answer fresh from DNS and 0 for one taken from either cache; a cached
// answer must not renew its own entry or end the run of time-outs.
void mx_success(int x, const std::string& result, int addcache) {
    Mxchan& m = mx[x];
    if (addcache) {
        ngood++;
        bk_reset_fails();
        mxc_addok(m.oname, result);
        dns_disk_add(m.oname, result, 1);
    }
    mx_nok++;
    LOG_INFO("** mx lookup success for channel %d (%s)", m.n, result.c_str());
    stats_add(2, addcache ? 2 : 1, 1);
    // Copied out first, because mx_freeall clears fn and n and the callback may refill the slot.
    MxFn fn = m.fn;
    int n = m.n;
    std::string r = result.substr(0, MX_MAXRESULT);
    mx_freeall(x);
    call_back(fn, n, r);
}

// Ends a lookup without a DNS answer. An older result on disk turns the failure into a success,
// unless the disk cache is disabled, the lookup is nocache or the name is bad.
void mx_failed(int x, const char* reason) {
    Mxchan& m = mx[x];
    mx_nfail++;
    LOG_INFO("** DNS (%s) mx lookup (%.100s) failed %s", bk_current_dns().c_str(), m.oname.c_str(), reason);
    // The exact text matters: mx_bkgnd passes this string, and a different wording would send
    // cached failures to the disk list.
    bool cached = std::string(reason) == "Cached failure";
    bool disk_disabled;
    {
        // The block destroys g before the lookup is ended, so it is not held while a callback
        // runs.
        conf_global g;
        disk_disabled = vkc_true(M_DNS_DISK_DISABLE);
    }
    if (!disk_disabled && m.nocache == 0 && !badname[x]) {
        std::string r;
        if (cached) {
            LOG_ERR("DNS cached failure");
        } else if (dns_disk_lookup(m.oname, r)) {
            LOG_ERR("DNS Using disk cache %.90s %.90s", m.oname.c_str(), r.c_str());
            mx_success(x, r, 0);
            return;
        } else {
            std::string failed = "FAILED " + m.oname;
            LOG_ERR("DNS disk cache couldn't find address (%.90s) %.90s", m.oname.c_str(), failed.c_str());
        }
    }
    // From the second failure on, mxc_find answers from this entry. A cached failure is counted
    // here too, but the entry keeps its first time, so repeats do not lengthen the window.
    if (!badname[x]) mxc_addfail(m.oname, m.invalid != 0);
    std::string result = m.invalid ? "invalid_domain" : "";
    MxFn fn = m.fn;
    int n = m.n;
    if (n < 0) LOG_ERR("** Tried to call mx_failed when 'n' was invalid");
    stats_add(2, 3, 1);
    mx_freeall(x);
    call_back(fn, n, result);
}

// Ends the lookup early with the addresses saved in m.mx by earlier rounds. Returns 0 and leaves
// the slot untouched when there are none.
int mx_gotsome(int x) {
    copy_in(mx[x]);
    sort_recs(mxrecs);
    std::string r = build_result(mxrecs, 0);
    if (r.empty()) return 0;
    LOG_DEBUG("** gotsome (%s)", r.c_str());
    mx_success(x, r, 1);
    return 1;
}

void mx_retry_all(int x) {
    Mxchan& m = mx[x];
    if (m.n < 0 || m.state == BK_IDLE) return;
    mx_init_one(x);
    m.retry++;
    // Both limits must be passed: with two servers the fourth restart fails the lookup, with five
    // servers the sixth.
    if (m.retry > bk_nservers() && m.retry > 3) mx_failed(x, "Tried all name servers");
}

std::string mx_status() {
    long secs = static_cast<long>(lib_timesec() - mx_start);
    if (secs < 1) secs = 1;
    // Cached answers, good or bad, are taken out: 8 successes and 2 failures with 5 from the ring
    // give 5 lookups.
    int nlookups = mx_nfail + mx_nok - mx_ncached;
    char buf[256];
    snprintf(buf, sizeof buf,
             "DNS nopen=%d nok=%d nlookups=%d nfailed_real=%d nfailed=%d Total speed=%4.2f DNS speed=%4.2f",
             bk_nopen(), mx_nok, nlookups, mx_nfail - mx_ncached_fails, mx_nfail,
             static_cast<double>(mx_nfail + mx_nok) / secs, static_cast<double>(nlookups) / secs);
    return buf;
}

int mx_any_busy() {
    for (int x = 0; x < nchan; x++)
        if (mx[x].state != BK_IDLE) return 1;
    return 0;
}

// A lookup queued by a callback takes the lowest free slot, which is x or below, so this pass does
// not fail it as well.
void mx_fail_all() {
    for (int x = 0; x < nchan; x++)
        if (mx[x].state != BK_IDLE) mx_failed(x, "Nameserver not responding");
}

void mx_reset() {
    for (int x = 0; x < MX_MAXCHAN; x++) {
        // Freed before being overwritten so that its socket is closed. No callback runs.
        if (mx[x].n >= 0 || mx[x].state != BK_IDLE) mx_freeall(x);
        mx[x] = Mxchan();
        badname[x] = false;
    }
    nchan = 0;
    // Cleared after the loop, since closing sockets can set it again.
    mxnew = 0;
    mx_nok = mx_nfail = mx_ncached = mx_ncached_fails = ngood = 0;
    mx_start = lib_timesec();
    last_status = 0;
}

void mx_bkgnd() {
    time_t now = lib_timesec();
    if (now - last_status > 60) {
        last_status = now;
        LOG_INFO("mx: %s", mx_status().c_str());
    }
    if (mxnew) {
        // Cleared before the scan, so that a callback queueing a lookup during it sets the flag
        // for the next call instead of losing it.
        mxnew = 0;
        for (int x = 0; x < nchan; x++) {
            Mxchan& m = mx[x];
            if (m.state != BK_START) continue;
            if (badname[x]) {
                LOG_INFO("** mx lookup refused for a name with bad characters (%.100s)", m.oname.c_str());
                m.invalid = 1;
                mx_failed(x, "Invalid name");
                continue;
            }
            int i = mxc_find(m.oname);
            if (i >= 0) {
                mx_ncached++;
                std::string res = mxc_result(i);
                if (!res.empty()) {
                    LOG_INFO("** mx got cached response ch=%d c=%d (%s)", m.n, i, res.c_str());
                    mx_success(x, res, 0);
                } else {
                    LOG_INFO("** mx got cached response OF FAILURE ch=%d c=%d (%s)", m.n, i, res.c_str());
                    mx_ncached_fails++;
                    // Carries the "no such name" verdict over. Without it the answer would be ""
                    // and mxc_addfail would clear the verdict in the ring.
                    if (mxc_notexist(i)) m.invalid = 1;
                    mx_failed(x, "Cached failure");
                }
                continue;
            }
            // Otherwise it waits: closing a socket sets mxnew again.
            if (bk_nopen() < MX_MAXOPEN) bk_lookup(x, m.oname.c_str());
        }
    }
    for (int x = 0; x < nchan; x++)
        if (mx[x].state != BK_IDLE) bk_tick(x);
}

// Takes one answer and either ends the lookup, starts one more query or leaves the slot waiting.
// The work table is shared by all slots, so each path that goes on saves it to m.mx first.
void mx_answer(int x, const std::vector<BkRR>& rrs, int qtype, int rcode, int id, int qdcount,
               const std::string& qname) {
    Mxchan& m = mx[x];
    if (rcode != 0 && rcode != 3) {
        // Server failure, refusal and the like say nothing about the name.
        LOG_INFO("** DNS server answered error %d for (%s)", rcode, m.name.c_str());
        mx_failed(x, "Nameserver error");
        return;
    }
    // Only the original name counts: a missing mail host or CNAME target does not make the queued
    // domain invalid.
    if (rcode == 3 && same_name(m.name, m.oname)) m.nxdomain = 1;
    copy_in(m);
    std::string canon;
    int added = 0;
    for (const auto& rr : rrs) {
        switch (rr.type) {
        case QT_MX:
            mx_add_name(rr.data, rr.pref);
            added++;
            break;
        case QT_A:
            // Fills hosts already in the table. This relies on record order, with MX records
            // coming ahead of the addresses sent along with them.
            mx_add_addr(rr.owner, rr.data);
            if (same_name(rr.owner, m.name)) {
                bool have = false;
                for (auto& r : mxrecs)
                    if (same_name(r.name, rr.owner)) {
                        // 120 ranks the asked name's own address as a fallback: a host at 10 stays
                        // at 10, one at 200 moves up to 120, and a name not yet listed enters at
                        // 120.
                        r.pri = std::min(r.pri, 120);
                        have = true;
                    }
                if (!have && mx_add_name(rr.owner, 120)) mx_add_addr(rr.owner, rr.data);
            }
            added++;
            break;
        case QT_CNAME:
            if (same_name(rr.owner, m.name)) {
                canon = rr.data;
                // The record keeps its preference under the new name, so an A record for the
                // target later in this answer finds it. In a chain only the link owned by the
                // asked name is followed.
                mx_replace(rr.owner, rr.data);
                added++;
            } else {
                LOG_INFO("*** Warning *** Dont match (%s) (%s) ", rr.owner.c_str(), m.name.c_str());
            }
            break;
        case QT_PTR:
            mx_add_name(rr.data, 0);
            added++;
            break;
        default:
            break;
        }
    }

    time_t now = lib_timesec();
    // An empty answer more than 20 seconds into the lookup gets the same MX query once more;
    // m.twice limits this to one repeat, which does not count as a round.
    if (qtype == QT_MX && added == 0 && now - m.at > 20) {
        LOG_INFO("** Got no mx records back from mx lookup took %d seconds", static_cast<int>(now - m.at));
        if (!m.twice) {
            LOG_INFO("** DNS Doing SECOND MX query for MX host %s", m.name.c_str());
            m.twice = 1;
            m.mx = mxrecs;
            bk_start(x, m.name, QT_MX, 0);
            return;
        }
    }

    sort_recs(mxrecs);
    std::string result = build_result(mxrecs, m.type_want);
    bool need = false;
    if (m.type_want != QT_PTR)
        for (auto& r : mxrecs)
            if (r.addr.empty() && !bk_havedone(x, r.name, 1)) {
                r.need_a = true;
                need = true;
            }
    // A partial result waits: with an address for the host at 10 but none for the one at 20, the
    // second is asked for first.
    if (!need && !result.empty()) {
        LOG_DEBUG("** bkresult and !domxagain (%s)", result.c_str());
        mx_success(x, result, 1);
        return;
    }
    // Rounds one to five may ask again. The sixth settles for the addresses found so far, or fails
    // if there are none.
    if (++m.loop >= 6) {
        if (!result.empty()) {
            LOG_INFO("** DNS mx lookup loop locked (%s), but se seem to have an answer", m.oname.c_str());
            mx_success(x, result, 1);
        } else {
            LOG_INFO("** DNS mx lookup loop locked (%s), and no answer", m.oname.c_str());
            mx_failed(x, "DNS loop");
        }
        return;
    }

    for (const auto& r : mxrecs)
        if (r.need_a) {
            std::string host = r.name;
            LOG_INFO("** DNS Doing A query for MX host %s", host.c_str());
            // Recorded before the query starts, so a host without an address is asked for only
            // once. The table is sorted, so the most preferred host goes first.
            bk_donedid(x, host, 1);
            m.mx = mxrecs;
            bk_start(x, host, QT_A, 0);
            return;
        }
    if (!canon.empty() && !bk_havedone(x, canon, 2)) {
        // Gives the target a record of its own, so that the next round asks for its address even
        // if it has no MX records.
        mx_add_name(canon, 120);
        bk_donedid(x, canon, 2);
        LOG_INFO("** DNS Doing mx query with cname %s", canon.c_str());
        m.mx = mxrecs;
        bk_start(x, canon, QT_MX, 0);
        return;
    }
    // Reached with no usable result and no host left to ask an address for. While m.nask shows a
    // query outstanding, the table is kept and its answer awaited.
    if (m.last_type == QT_A) {
        if (m.nask > 0) {
            LOG_INFO("** DNS no address found for (%s)", m.name.c_str());
            m.mx = mxrecs;
            return;
        }
        for (const auto& r : mxrecs)
            if (!bk_havedone(x, r.name, 2)) {
                std::string host = r.name;
                LOG_DEBUG("** DNS Doing MX query for MX host %s", host.c_str());
                bk_donedid(x, host, 2);
                m.mx = mxrecs;
                bk_start(x, host, QT_MX, 0);
                return;
            }
        // Out of questions: the name is invalid only when a server said it
        // does not exist; an existing name without usable hosts is retried.
        m.invalid = m.nxdomain;
        mx_failed(x, "Nothing outstanding so finished");
        return;
    }
    if (m.last_type == QT_PTR) {
        LOG_INFO("** DNS no name found for (%s)", m.name.c_str());
        m.mx = mxrecs;
        return;
    }
    LOG_INFO("** DNS Doing A query with original name %s ID was %d:%d, qdcount=%d (%s)", m.name.c_str(), x,
             id, qdcount, qname.c_str());
    m.mx = mxrecs;
    bk_start(x, m.name, QT_A, 0);
}

}  // namespace tolmar
