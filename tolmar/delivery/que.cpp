// que - the outbound queue in memory and its scans (see que.h)
//
// Entries are cheap copies of what the index files say about each recipient
// (destination, attempts, last attempt); a pair's files stay the truth, so
// any entry may be dropped at any time and comes back with a later scan.
// Numbers in use are a bit set; the queue-file writer asks it through its
// hooks, which que_init installs.
#include "tolmar/delivery/que.h"

#include <cerrno>
#include <dirent.h>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <set>
#include <unistd.h>
#include <vector>

#include "common/libhooks.h"
#include "tolmar/util/archive.h"
#include "tolmar/util/counters.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/qfile.h"
#include "tolmar/delivery/qlog.h"
#include "tolmar/core/qsync.h"
#include "tolmar/delivery/send.h"
#include "tolmar/util/stats.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_QUE
#define VK_LM_BASE 0

namespace tolmar {

namespace {

struct QEntry {
    int qfile = 0;
    std::string qdst;  // next hop of the recipient, lower case, at most 255
    int qrty = 0;
    int busy = 0;
    int itmsize = 0;
    long time = 0;     // last attempt; 0 due now
};

std::vector<uint16_t> g_bitmap(QUE_BUCKETS, 0);
int g_count = 0;
std::vector<std::vector<QEntry>> g_buckets(QUE_BUCKETS);  // each chain newest first
int g_entries = 0;
int g_lastscan = 0;
time_t g_lastscantime = 0;
bool g_scancapped = false;  // the last scan stopped at max_queue: more files wait
// Pairs whose files a sync worker is deleting: their numbers stay marked (a
// new pair must not take a name still being deleted) and scans skip them.
std::set<int> g_going;

// Buckets that may hold entries, in bucket order: the choice of the next
// message walks these instead of all 10000 (every bucket with an entry is
// here; one emptied by a prune may linger until the next walk drops it).
std::set<int> g_filled;
// An entry was loaded with fewer than no attempts (an index can say so):
// until the queue is cleared, no choice may stop at the first entry with none.
bool g_below_zero = false;

std::vector<QEntry>& bucket(int q) { return g_buckets[static_cast<size_t>(q % QUE_BUCKETS)]; }

// filled_buckets - the buckets with entries, dropping the empty ones found;
// the walk ends early once visit returns true
template <class F>
void filled_buckets(F visit) {
    for (auto it = g_filled.begin(); it != g_filled.end();) {
        const auto& b = g_buckets[static_cast<size_t>(*it)];
        if (b.empty()) {
            it = g_filled.erase(it);
            continue;
        }
        if (visit(b)) return;
        ++it;
    }
}

// fewest_found - a choice of the entry with the fewest attempts (the first
// found on a tie) can stop at the first one with none: none can come
// before it any more
bool fewest_found(const QEntry* best) { return best && best->qrty == 0 && !g_below_zero; }

void add_entry(const std::string& dst, int q, int rty, long t, int size) {
    QEntry e;
    e.qfile = q;
    e.qdst = dst.substr(0, 255);
    for (char& c : e.qdst) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    e.qrty = rty;
    if (rty < 0) g_below_zero = true;
    e.time = t;
    e.itmsize = size;
    auto& b = bucket(q);
    b.insert(b.begin(), std::move(e));
    g_filled.insert(q % QUE_BUCKETS);
    ++g_entries;
}

void drop_entries(int q) {
    auto& b = bucket(q);
    for (size_t i = 0; i < b.size();) {
        if (b[i].qfile == q) {
            b.erase(b.begin() + static_cast<long>(i));
            if (g_entries > 0) --g_entries;
        } else {
            ++i;
        }
    }
}

int shouldgo(const QEntry& e) {
    for (const auto& o : bucket(e.qfile))
        if (o.qfile == e.qfile && o.qrty < e.qrty) return 0;
    return 1;
}

// unlink_logged - the outcome of deleting one file of pair q (e: 0 or errno)
void unlink_logged(int e, int q, const char* kind) {
    if (e == 0) return;
    if (e == ENOENT)
        LOG_INFO("*** Warning *** Cannot find %s file %d to delete", kind, q);
    else if (e == EACCES || e == EPERM)
        LOG_INFO("*** Warning *** Do not have permission to delete %s file %d", kind, q);
    else
        LOG_INFO("*** Warning *** Couldn't delete %s file %d: %s", kind, q, strerror(e));
}

// A pair just made (idx: the text its index was written with): its due
// entries go out without waiting for the next second's start of sends.
void hook_readin(int n, const std::string& idx, long tolerance) {
    if (que_readin_text(n, idx, tolerance, nullptr) > 0) send_arrived();
}
void hook_totque(int count) { totque += count; }

}  // namespace

int que_interval() {
    const char* v = vkc_xget(M_RETRYTIME);
    if (!v || !*v) return 7200;
    long r = atol(v) * 60;
    if (r < 120) r = 120;
    if (r > 43200) r = 43200;
    return static_cast<int>(r);
}

void que_init() {
    for (auto& b : g_buckets) b.clear();
    g_filled.clear();
    g_below_zero = false;
    std::fill(g_bitmap.begin(), g_bitmap.end(), 0);
    g_count = g_entries = 0;
    g_lastscan = 0;
    g_lastscantime = 0;
    g_scancapped = false;
    g_going.clear();
    que_next_reset();
    qfile_hooks h;
    h.in_use = que_query;
    h.remember = que_remember;
    h.readin = hook_readin;
    h.totque_add = hook_totque;
    qfile_set_hooks(h);
}

int que_query(int n) {
    if (n <= 0 || n >= 100000) return 0;
    return (g_bitmap[static_cast<size_t>(n / 16)] >> (n % 16)) & 1;
}

void que_remember(int n) {
    if (n <= 0 || n >= 100000) return;
    if (que_query(n)) {
        LOG_ERR("*** Warning *** Storing existing qfile number %d", n);
        return;
    }
    g_bitmap[static_cast<size_t>(n / 16)] |= static_cast<uint16_t>(1u << (n % 16));
    ++g_count;
}

void que_forget(int n) {
    if (n <= 0 || n > QUE_MAXNUM) return;
    if (!que_query(n)) {
        LOG_ERR("*** Warning *** Erasing non-existing qfile number %d", n);
        return;
    }
    g_bitmap[static_cast<size_t>(n / 16)] &= static_cast<uint16_t>(~(1u << (n % 16)));
    --g_count;
}

int que_filecount() { return g_count; }
int que_numint() { return g_entries; }

int que_suspended(const char* domain) {
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_DOMSUSPEND, i);
        if (!v) return 0;
        if (*v && match_wild_s(v, domain ? domain : "")) return 1;
    }
}

int que_readin_text(int q, std::string_view text, long tolerance, const char* domain) {
    int R = que_interval();
    long now = lib_timesec();
    int size = 0, added = 0;
    std::string line;
    for (size_t pos = 0; pos < text.size();) {
        size_t lf = text.find('\n', pos);
        size_t end = lf == std::string_view::npos ? text.size() : lf;
        line.assign(text.substr(pos, std::min<size_t>(end - pos, 4095)));
        pos = lf == std::string_view::npos ? text.size() : lf + 1;
        if (line.compare(0, 9, "itmsize: ") == 0) {
            size = atoi(line.c_str() + 9);
            continue;
        }
        if (line.compare(0, 5, "fwd: ") != 0) continue;
        size_t gt = line.find('>');
        if (gt == std::string::npos) continue;
        std::string path = line.substr(5, gt - 4);
        int rty = 0;
        long t = 0;
        if (sscanf(line.c_str() + gt + 1, " %d %ld", &rty, &t) < 1) continue;
        std::string dst = path_next(path.c_str());
        if (dst.size() > 255) dst.resize(255);
        std::string ldst = dst;
        for (char& c : ldst) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (!domain) {
            if (now - t < R - tolerance || rty < 0 || que_suspended(ldst.c_str())) continue;
        } else if (!match_wild_s(domain, ldst.c_str())) {
            continue;
        }
        add_entry(ldst, q, rty, t, size);
        ++added;
    }
    return added;
}

int que_readin(int q, long tolerance, const char* domain) {
    std::string text;
    if (!qfile_read(file_qidx(q), text)) return 0;
    return que_readin_text(q, text, tolerance, domain);
}

void que_reread(int q, int reload) {
    drop_entries(q);
    if (reload == 1) que_readin(q, que_interval() + 300, nullptr);
}

int que_havegot(int q) {
    for (const auto& e : bucket(q))
        if (e.qfile == q) return 1;
    return 0;
}

int que_busy(int q) {
    int r = 0;
    for (const auto& e : bucket(q)) {
        if (e.qfile != q) continue;
        if (e.busy) return 2;
        r = 1;
    }
    return r;
}

void que_removenum(int q) {
    for (auto& e : bucket(q))
        if (e.qfile == q) e.busy = 1;
}

int que_next(std::string& dst) {
    dst.clear();
    int R = que_interval();
    long now = lib_timesec();
    const QEntry* best = nullptr;
    filled_buckets([&](const std::vector<QEntry>& b) {
        for (const auto& e : b) {
            if (e.busy || e.qrty >= 5000) continue;
            if (e.time != 0 && now - e.time < R) continue;
            if (!best || e.qrty < best->qrty) best = &e;
            if (fewest_found(best)) return true;
        }
        return false;
    });
    if (!best) return -1;
    dst = best->qdst;
    return best->qfile;
}

int que_nextdom(const char* dst, int current) {
    if (!dst) return -1;
    const QEntry* best = nullptr;
    filled_buckets([&](const std::vector<QEntry>& b) {
        for (const auto& e : b) {
            if (e.qfile == current || e.qrty >= 200 || e.busy || e.qdst != dst || !shouldgo(e)) continue;
            if (!best || e.qrty < best->qrty) best = &e;
            if (fewest_found(best)) return true;
        }
        return false;
    });
    return best ? best->qfile : -1;
}

int que_tryall() {
    int n = 0;
    for (auto& b : g_buckets)
        for (auto& e : b) {
            if (e.qrty >= 1 && e.time != 0) --e.qrty;
            e.time = 0;
            ++n;
        }
    return n;
}

int que_forcedom(const char* domain) {
    if (!domain || strlen(domain) <= 2 || strcmp(domain, "*") == 0) return -1;
    que_scandom(domain);
    int n = 0;
    for (auto& b : g_buckets)
        for (auto& e : b)
            if (e.qdst == domain) {
                e.time = 0;
                ++n;
            }
    return n;
}

int que_prune(int count) {
    int R = que_interval();
    long now = lib_timesec();
    int window = 3600;
    for (;;) {
        for (auto& b : g_buckets) {
            for (size_t i = 0; i < b.size() && count > 0;) {
                const QEntry& e = b[i];
                if (e.time != 0 && now - e.time <= R - window) {
                    b.erase(b.begin() + static_cast<long>(i));
                    if (g_entries > 0) --g_entries;
                    --count;
                } else {
                    ++i;
                }
            }
            if (count <= 0) break;
        }
        if (count > 0 && window > 450) {
            window /= 2;
            continue;
        }
        return window;
    }
}

int que_scandom(const char* domain) {
    int M = vkc_bget(M_MAXINTQ);
    if (M < 100) M = 100;
    if (M > 99999) M = 99999;
    int total;
    if (domain) {
        total = g_entries / 2;
    } else {
        time_t now = lib_timesec();
        // Once a minute; sooner only when the last scan stopped at M with
        // files still waiting and the index has since drained below M/4, so
        // that a backlog larger than M is sent without a minute's pause
        // between every M messages.
        bool drained = g_scancapped && g_entries < M / 4;
        if (g_lastscantime && now - g_lastscantime < 60 && !drained) return 0;
        g_lastscantime = now;
        g_scancapped = false;
        total = g_entries;
        if (total > M * 3 / 2) {
            int cut = total - M * 3 / 4;
            LOG_DEBUG("*** attempting prune of %d q entries", cut);
            que_prune(cut);
        }
        if (total > M * 3 / 4) return 0;
    }
    long tol = que_interval() + 300;
    int i = 0;
    for (; i < 100000 && total < M; ++i) {
        ++g_lastscan;
        if (g_lastscan > QUE_MAXNUM) g_lastscan = 1;
        if (!que_query(g_lastscan) || que_havegot(g_lastscan) || g_going.count(g_lastscan)) continue;
        total += que_readin(g_lastscan, tol, domain);
    }
    if (!domain && total >= M && i < 100000) g_scancapped = true;
    return total;
}

void que_scan() { que_scandom(nullptr); }

void que_remove(int q) {
    LOG_DEBUG("** Removing q%d", q);
    drop_entries(q);
    qfile_fresh_drop(q);
    if (g_going.count(q)) return;
    stats_add(5, 1, 1);
    // The deletes wait on the journal of a busy file system, so they go to
    // the sync workers; the number is given up once the files are gone.
    // With room among the spare files, the two are kept as spares instead.
    SyncJob j;
    std::string idx_spare = qfile_spare_name();
    std::string itm_spare = idx_spare.empty() ? "" : qfile_spare_name();
    if (!itm_spare.empty()) {
        j.recycles = {{file_qidx(q), idx_spare}, {file_qitm(q), itm_spare}};
    } else {
        if (!idx_spare.empty()) qfile_spare_done(idx_spare, false);
        j.unlinks = {file_qidx(q), file_qitm(q)};
    }
    g_going.insert(q);
    qfile_recycle(std::move(j), [q](const SyncJob& done) {
        g_going.erase(q);
        const char* kinds[] = {"idx", "itm"};
        const std::vector<int>& res = done.recycles.empty() ? done.unlinked : done.recycled;
        for (size_t i = 0; i < 2; ++i) unlink_logged(i < res.size() && res[i] > 0 ? res[i] : 0, q, kinds[i]);
        qlog_removed(q);
        if (que_query(q)) que_forget(q);
    });
}

void que_dead(int q) {
    LOG_DEBUG("*** Warning *** Renaming q%d's faulty message files", q);
    drop_entries(q);
    qfile_fresh_drop(q);
    for (const std::string& p : {file_qidx(q), file_qitm(q)}) {
        std::string ded = p + ".ded";
        unlink(ded.c_str());
        rename(p.c_str(), ded.c_str());
    }
    qlog_removed(q);
    if (que_query(q)) que_forget(q);
}

void que_show(int c) {
    int R = que_interval();
    long now = lib_timesec();
    LOG_REPLY(c, " ");
    LOG_REPLY(c, "QFile Attempts TimeToNext Status  Size(k)  Domain");
    LOG_REPLY(c, "-------------------------------------------------");
    int any = 0;
    for (const auto& b : g_buckets)
        for (const auto& e : b) {
            long next = e.time ? e.time + R - now : 0;
            if (next < 0) next = 0;
            LOG_REPLY(c, "%05d %8d %10ld %s %8d %s", e.qfile, e.qrty, next, e.busy ? "Busy" : "Waiting",
                      e.itmsize / 1024, e.qdst.c_str());
            ++any;
        }
    if (!any) LOG_REPLY(c, "None");
    LOG_REPLY(c, "-------------------------------------------------");
    LOG_REPLY(c, " ");
}

namespace {

// idx_number - N of a name "q_N.idx" (any text between "q" and the number is
// skipped as the listing's two characters), or -1
int idx_number(const std::string& name) {
    if (name.size() < 7 || name[0] != 'q' || name.compare(name.size() - 4, 4, ".idx") != 0) return -1;
    std::string num = name.substr(2, name.size() - 6);
    if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos || num.size() > 5) return -1;
    int n = atoi(num.c_str());
    return n > 0 && n < QUE_MAXNUM ? n : -1;
}

std::vector<std::string> idx_names(const std::string& dir) {
    std::vector<std::string> v;
    DIR* d = opendir(dir.c_str());
    if (!d) return v;
    while (dirent* e = readdir(d))
        if (idx_number(e->d_name) > 0) v.emplace_back(e->d_name);
    closedir(d);
    return v;
}

void move_pair(const std::string& fromdir, int n) {
    std::string fi = fromdir + "q_" + std::to_string(n) + ".idx", fm = fromdir + "q_" + std::to_string(n) + ".itm";
    rename(fm.c_str(), file_qitm(n).c_str());  // the message first: an index never points at nothing
    rename(fi.c_str(), file_qidx(n).c_str());
}

}  // namespace

int que_fudge() {
    std::string work = vkc_sgetn(M_WORK, 0);
    if (work.empty()) return 0;
    std::vector<std::string> dirs;
    char sub[8];
    if (vkc_true(M_HASHQ)) {
        LOG_ERR("** Hashing qfiles...");
        for (const auto& name : idx_names(work)) {
            int n = idx_number(name);
            move_pair(work, n);
            LOG_ERR("** Directory hashed qfile %d", n);
        }
        LOG_ERR("** Done hashing qfiles.");
        for (int i = 0; i < 100; ++i) {
            snprintf(sub, sizeof sub, "%02d/", i);
            dirs.push_back(work + sub);
        }
    } else {
        LOG_ERR("** Un-hashing qfiles...");
        for (int i = 0; i < 100; ++i) {
            snprintf(sub, sizeof sub, "%02d/", i);
            std::string d = work + sub;
            for (const auto& name : idx_names(d)) {
                int n = idx_number(name);
                move_pair(d, n);
                LOG_ERR("** un-hashed qfile %d", n);
            }
            rmdir(d.c_str());  // only when empty
        }
        LOG_ERR("** Done un-hashing qfiles...");
        dirs.push_back(work);
    }
    // Pairs a crash cut short come back from the queue log before they are counted.
    qlog_recover();
    int count = 0;
    for (const auto& d : dirs)
        for (const auto& name : idx_names(d)) {
            que_remember(idx_number(name));
            ++count;
        }
    return count;
}

// ---- a queue pair and a send record ------------------------------------------

int send_readidx(int n) {
    if (n < 0 || n >= SEND_MAXOUT || !outs[n]) return 0;
    Out& o = *outs[n];
    o.rcpts.clear();
    o.size = 0;
    std::string path = file_qidx(o.msg);
    qidx_data d;
    // A pair this process has just made needs no read of the index it wrote.
    std::string fresh;
    int ok = qfile_fresh_take(o.msg, fresh) ? que_parse_idx(fresh, d) : que_read_idx(path.c_str(), d);
    if (!ok) {
        qfile_freechain(d.fwds);
        que_remove(o.msg);
        LOG_SHOW("*** Warning *** Removing corrupt qfile (%s)", path.c_str());
        return 0;
    }
    o.revpath = d.revpath;
    o.flags = d.flags;
    o.envid = d.envid;
    o.archive = d.archive;
    o.size = static_cast<int>(d.size);
    o.msgid = d.msgid;
    for (Fwddata* f = d.fwds; f; f = f->next) {
        OutRcpt r;
        r.path = f->path;
        r.uinfo = f->uinfo;
        r.orcpt = f->orcpt;
        r.env = f->env;
        r.flags = f->flags;
        r.rty = f->rty;
        r.time = f->time;
        o.rcpts.push_back(std::move(r));
    }
    qfile_freechain(d.fwds);
    long age = lib_timesec() - d.arrived;
    LOG_DEBUG("out=%02d: Read in %ld second old qfile", n, age);
    stats_add(1, static_cast<int>(age), 0);
    return 1;
}

int send_rewrite(int n, int skipping) {
    if (n < 0 || n >= SEND_MAXOUT || !outs[n]) return 0;
    Out& o = *outs[n];
    std::vector<const OutRcpt*> kept;
    bool unfinished = false;
    for (const auto& r : o.rcpts) {
        bool done = r.state == F_FAILED || r.state == F_SENT;
        if (r.rty == skipping && done) continue;
        kept.push_back(&r);
        if (!done) unfinished = true;
    }
    if (!unfinished) {
        LOG_DEBUG("out=%02d: Removing qfile %d, all recipients actioned", n, o.msg);
        if (o.archive) archive_out(o.msg);
        que_remove(o.msg);
        if (totque > 0) --totque;
        return 1;
    }
    // Build the kept chain in the record's order for the writer.
    std::vector<Fwddata> nodes(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        nodes[i].path = kept[i]->path;
        nodes[i].uinfo = kept[i]->uinfo;
        nodes[i].orcpt = kept[i]->orcpt;
        nodes[i].env = kept[i]->env;
        nodes[i].flags = kept[i]->flags;
        nodes[i].rty = kept[i]->rty;
        nodes[i].time = kept[i]->time;
        nodes[i].state = kept[i]->state;
        nodes[i].next = i + 1 < kept.size() ? &nodes[i + 1] : nullptr;
    }
    LOG_DEBUG("out=%02d: rewriting qfile %d, skipping %d", n, o.msg, skipping);
    qfile_fresh_drop(o.msg);
    int r = qfile_rewrite_idx(file_qidx(o.msg).c_str(), n, o.archive, nodes.empty() ? nullptr : &nodes[0]);
    // A failed rewrite was logged by the writer; the old index stays.
    (void)r;
    que_reread(o.msg, 0);
    return 0;
}

}  // namespace tolmar
