// qfile - the queue file pairs (see qfile.h)
//
// Writer and reader must agree line by line.  The writer makes every message
// file (created exclusively) and every index under a temporary name; only
// when all of them are flushed to disk are the indexes renamed into place,
// so the queue scan, which looks for index files, never sees a pair whose
// message is incomplete.  The flushing and renaming is one sync job: done
// at once by que_add, on the sync workers by que_add_then.  A message that
// fits a queue log record (qlog.h) goes there instead: the log's sync is the
// job, and the indexes are written once it is done.  A session's work file
// whose text goes to the queue unchanged becomes the first message file
// itself, by a link (no copy); the session then only removes its own name.
// The new pair's entries go to the queue in memory from the index text
// just written, not read back from the file.
#include "tolmar/delivery/qfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/fileio.h"
#include "common/libhooks.h"
#include "tolmar/util/dates.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/qlog.h"
#include "tolmar/core/qsync.h"
#include "tolmar/util/stats.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_QUE
#define VK_LM_BASE 20000

namespace tolmar {

namespace {

qfile_hooks g_hooks;
int g_lastnum = 0;

const char* const kBitBucket = "250 Message successfully delivered to bit-bucket";

std::string work_path() {
    conf_global g;
    return vkc_get(M_WORK);
}

int default_in_use(int n) {
    struct stat st;
    return lstat(file_qidx(n).c_str(), &st) == 0 || lstat(file_qitm(n).c_str(), &st) == 0;
}

int num_in_use(int n) { return g_hooks.in_use ? g_hooks.in_use(n) : default_in_use(n); }

// The lines of an index held in memory.
struct line_reader {
    std::string_view text;
    size_t pos = 0;
    explicit line_reader(std::string_view t) : text(t) {}
    // entry - the next index line "key value" without its line end; lines
    // without a blank are passed over
    bool entry(std::string& key, std::string& val) {
        while (pos < text.size()) {
            size_t lf = text.find('\n', pos);
            std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
            pos = lf == std::string_view::npos ? text.size() : lf + 1;
            size_t sp = line.find(' ');
            if (sp == std::string_view::npos) continue;
            key.assign(line.substr(0, sp));
            val.assign(line.substr(sp + 1));
            return true;
        }
        return false;
    }
};

bool is_bitbucket(const std::string& path) {
    size_t at = path.find('@');
    return at != std::string::npos && path.compare(at + 1, std::string::npos, "null>") == 0;
}

// status text fit for one line of the index
std::string one_line(const std::string& s) {
    std::string r = s.substr(0, s.find_first_of("\r\n"));
    return r.empty() ? std::string("None") : r;
}

long retry_tolerance() {
    long r;
    {
        conf_global g;
        const char* v = vkc_xget(M_RETRYTIME);
        r = v ? atol(v) * 60 : 7200;
    }
    if (r < 120) r = 120;
    if (r > 43200) r = 43200;
    return r + 300;
}

// One message file under construction.
struct itm_out {
    int num = 0;
    std::string path;
    int fd = -1;          // -1 for a linked file until a sync needs one
    bool linked = false;  // a second name of the work file, not a copy
    bool deferred = false;  // not made yet: the sync job makes both files
};

void close_remove(std::vector<itm_out>& outs) {
    for (auto& o : outs) {
        if (o.fd >= 0) closemonitor("qfile", VK_LM_BASE + __LINE__, o.fd);
        o.fd = -1;
        if (o.deferred) continue;  // whatever is under its names is not this pair's
        unlink(o.path.c_str());
        unlink(file_qidx(o.num).c_str());
    }
}

}  // namespace

namespace {

// qfile_name - "q_<n>.<ext>" in the work directory, under its "nn/"
// subdirectory when the queue is hashed
std::string qfile_name(int n, const char* ext) {
    std::string w = work_path();
    conf_global g;
    if (vkc_true(M_HASHQ)) {
        if (n < 0) {  // not a queue number; named as ever
            char buf[64];
            snprintf(buf, sizeof buf, "%02d/q_%d.%s", n % 100, n, ext);
            return w + buf;
        }
        const char sub[] = {static_cast<char>('0' + n % 100 / 10), static_cast<char>('0' + n % 10), '/', '\0'};
        w += sub;
    }
    // Asked several times for every message: no formatting call.
    w += "q_";
    w += std::to_string(n);
    w += '.';
    w += ext;
    return w;
}

}  // namespace

std::string file_qitm(int n) { return qfile_name(n, "itm"); }
std::string file_qidx(int n) { return qfile_name(n, "idx"); }

namespace {

std::vector<std::string> g_spares;  // ready to be used
size_t g_promised = 0;              // names given out, not yet done
uint64_t g_sparenum = 0;

// The index texts of pairs this process has just made, until the sender
// first reads them (or the pair changes or goes); the oldest go first
// past QFILE_FRESH.
constexpr size_t QFILE_FRESH = 1024;
std::unordered_map<int, std::string> g_fresh;
std::deque<int> g_fresh_order;

void fresh_put(int n, const std::string& text) {
    if (g_fresh.count(n) == 0) g_fresh_order.push_back(n);
    g_fresh[n] = text;
    while (g_fresh.size() > QFILE_FRESH && !g_fresh_order.empty()) {
        g_fresh.erase(g_fresh_order.front());
        g_fresh_order.pop_front();
    }
    if (g_fresh_order.size() > 2 * QFILE_FRESH) {  // numbers taken or dropped since
        std::deque<int> keep;
        for (int k : g_fresh_order)
            if (g_fresh.count(k)) keep.push_back(k);
        g_fresh_order.swap(keep);
    }
}

// place_spare - a spare put at path as qfile_spare_open does: 1, -1 with
// errno when path could not be made so, -2 when no spare could be used
int place_spare(const std::string& path, bool replace) {
    qfile_spares_fill();
    while (!g_spares.empty()) {
        std::string s = std::move(g_spares.back());
        g_spares.pop_back();
        if (replace) {
            if (rename(s.c_str(), path.c_str()) != 0) continue;
        } else if (!rename_new(s, path)) {
            if (errno != EEXIST) continue;  // that spare is gone: try the next
            g_spares.push_back(std::move(s));
            return -1;
        }
        return 1;
    }
    return -2;
}

// spare_take - a spare's name, out of the list, for a worker to rename (""
// when there is none)
std::string spare_take() {
    qfile_spares_fill();
    if (g_spares.empty()) return "";
    std::string s = std::move(g_spares.back());
    g_spares.pop_back();
    return s;
}

}  // namespace

int qfile_spare_open(const std::string& path, bool replace) {
    int r = place_spare(path, replace);
    // Emptied already: no truncation here, which would make the file
    // system write the new text out at its close.
    return r == 1 ? open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC) : r;
}

bool qfile_spare_put(const std::string& path) { return place_spare(path, true) == 1; }

std::string qfile_spare_name() {
    if (g_spares.size() + g_promised >= QFILE_SPARES) return "";
    std::string w = work_path();
    if (w.empty()) return "";
    ++g_promised;
    return w + "qspare." + std::to_string(++g_sparenum);
}

void qfile_spare_done(const std::string& name, bool kept) {
    if (g_promised > 0) --g_promised;
    if (kept) g_spares.push_back(name);
}

void qfile_recycle(SyncJob job, std::function<void(const SyncJob& done)> then) {
    qsync_submit(std::move(job), -1, [then = std::move(then)](const SyncJob& done, bool) {
        for (size_t i = 0; i < done.recycles.size(); ++i)
            qfile_spare_done(done.recycles[i].second, i < done.recycled.size() && done.recycled[i] == 0);
        if (then) then(done);
    });
}

bool qfile_spare_keep(const std::string& path) {
    std::string spare = qfile_spare_name();
    if (spare.empty()) return false;
    if (rename(path.c_str(), spare.c_str()) != 0) {
        qfile_spare_done(spare, false);
        return false;
    }
    SyncJob j;
    j.recycles = {{spare, spare}};
    qfile_recycle(std::move(j));
    return true;
}

void qfile_spares_fill() {
    constexpr size_t kBatch = QFILE_SPARES / 4;
    SyncJob j;
    for (size_t have = g_spares.size() + g_promised; have < kBatch; ++have) {
        std::string s = qfile_spare_name();
        if (s.empty()) break;
        j.recycles.emplace_back(s, s);
    }
    if (!j.recycles.empty()) qfile_recycle(std::move(j));
}

size_t qfile_spares() { return g_spares.size(); }

bool qfile_fresh_take(int n, std::string& text) {
    auto it = g_fresh.find(n);
    if (it == g_fresh.end()) return false;
    text = std::move(it->second);
    g_fresh.erase(it);
    return true;
}

void qfile_fresh_drop(int n) { g_fresh.erase(n); }

void qfile_spares_reset() {
    g_spares.clear();
    g_promised = 0;
    g_fresh.clear();
    g_fresh_order.clear();
}

int qfile_split() {
    conf_global g;
    const char* v = vkc_xget(M_QSPLIT);
    int s = v ? atoi(v) : 1000;
    if (s > 10000) s = 10000;
    if (s < 20) s = 20;
    return s;
}

void qfile_set_hooks(const qfile_hooks& hooks) { g_hooks = hooks; }

void que_next_reset() {
    g_lastnum = 0;
    g_fresh.clear();
    g_fresh_order.clear();
}

int que_next_free() {
    // One full wrap at most: with every number taken the caller gets an error
    // instead of the loop spinning for ever.
    for (int tries = 0; tries < QUE_SCRATCH; tries++) {
        g_lastnum++;
        if (g_lastnum >= QUE_SCRATCH) g_lastnum = 1;
        if (!num_in_use(g_lastnum)) return g_lastnum;
    }
    return -1;
}

std::string qfile_fwdline(const Fwddata& f) {
    std::string path = f.path.substr(0, f.path.find('>') == std::string::npos ? std::string::npos
                                                                                : f.path.find('>') + 1);
    char nums[96];
    snprintf(nums, sizeof nums, " %d %ld ", f.rty, f.time);
    std::string r = "fwd: " + path + nums + (f.orcpt.empty() ? std::string("?") : f.orcpt);
    r += " " + std::to_string(f.flags) + " " + one_line(f.uinfo) + "\n";
    return r;
}

namespace {

// The files of one que_add between their writing and their sync: message
// files and index temporaries, open until the sync has finished.
struct pair_files {
    std::vector<itm_out> outs;
    std::vector<itm_out> idx;  // temporaries: num, temporary name, descriptor
    int nfiles = 0;
    // The index texts; for the queue log the message text (empty once it
    // outgrew a record) and gen, the log holding the record (0 none).
    std::string itm;
    bool loggable = true;
    std::vector<std::string> idxtext;
    uint64_t gen = 0;
    // The pairs' files are left to the sync job, which writes them once the
    // log holds their record; until then they have numbers only.
    bool deferred = false;
};

void close_all(std::vector<itm_out>& v, bool& ok) {
    for (auto& o : v) {
        if (o.fd >= 0 && closemonitor("qfile", VK_LM_BASE + __LINE__, o.fd) != 0) ok = false;
        o.fd = -1;
    }
}

// pair_drop - every file of the pairs removed (temporaries too)
void pair_drop(pair_files& p) {
    bool ignored = true;
    close_all(p.idx, ignored);
    for (auto& t : p.idx) unlink(t.path.c_str());
    close_remove(p.outs);
    for (auto& o : p.outs) qlog_removed(o.num);
}

// make_outs - the pairs' message files, each under a number of its own that
// no file holds yet (a number the in-memory index thinks free may still hold
// a stale file, or belong to a pair still on its way to the disk; such a
// file is never overwritten, another number is taken).  With lent the first
// is a link to tmpfile, and *lent is set at once; the others are made from
// spares or afresh, open for writing.  false (files removed, error logged)
// when one could not be made.
bool make_outs(pair_files& pf, const char* tmpfile, bool* lent) {
    std::vector<itm_out>& outs = pf.outs;
    for (int i = 0; i < pf.nfiles; i++) {
        itm_out o;
        int fd = -1;
        bool link_it = lent && i == 0;
        for (int tries = 0; tries < 100 && fd < 0 && !o.linked; tries++) {
            o.num = que_next_free();
            bool taken = false;
            for (auto& p : outs) taken = taken || p.num == o.num;
            if (o.num < 0 || taken) break;
            o.path = file_qitm(o.num);
            if (link_it) {
                if (link(tmpfile, o.path.c_str()) == 0) {
                    o.linked = *lent = true;
                    break;
                }
                if (errno == EEXIST) continue;
                link_it = false;  // copied instead
            }
            fd = qfile_spare_open(o.path, false);
            if (fd == -2) fd = open(o.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0 && !o.linked) {
            if (o.path.empty()) o.path = "(no free queue number)";
            close_remove(outs);
            LOG_ERR("*** Error *** Error opening q file %s", o.path.c_str());
            return false;
        }
        if (fd >= 0) o.fd = openmonitor("qfile", VK_LM_BASE + __LINE__, fd);
        outs.push_back(o);
    }
    return true;
}

// defer_outs - numbers for the pairs whose files the sync job is to make
// (exclusively: a stale file under a number is never overwritten); false
// (error logged) when no free number is left
bool defer_outs(pair_files& pf) {
    for (int i = 0; i < pf.nfiles; i++) {
        itm_out o;
        o.num = que_next_free();
        for (auto& p : pf.outs)
            if (p.num == o.num) o.num = -1;
        if (o.num < 0) {
            pf.outs.clear();
            LOG_ERR("*** Error *** Error opening q file %s", "(no free queue number)");
            return false;
        }
        o.path = file_qitm(o.num);
        o.deferred = true;
        pf.outs.push_back(o);
    }
    return true;
}

// undefer - the deferred pairs' message files made now, from the text,
// when the log could not take the record; false (error logged) on failure
bool undefer(pair_files& pf) {
    pf.deferred = false;
    pf.outs.clear();
    if (!make_outs(pf, nullptr, nullptr)) return false;
    for (auto& o : pf.outs)
        if (!write_all(o.fd, pf.itm)) {
            std::string p = o.path;
            close_remove(pf.outs);
            LOG_ERR("*** Error *** Cannot write to que entry %s", p.c_str());
            return false;
        }
    return true;
}

// que_write - the pairs written but not yet synced (see que_add for the results)
int que_write(const char* tmpfile, const char* domain, const char* revpath, Fwddata* fwds, int flags,
              const char* envid, const char* xmsgid, pair_files& pf, bool* lent) {
    int count = 0;
    bool any_real = false;
    for (Fwddata* f = fwds; f; f = f->next) {
        count++;
        if (!is_bitbucket(f->path)) any_real = true;
    }
    int split = qfile_split();
    int nfiles = (count + split - 1) / split;
    if (nfiles < 1) nfiles = 1;
    if (!any_real) {
        LOG_INFO("** All recipients to domain 'null'. Bit-bucketed message");
        return -2;
    }

    UniqueFd in(open(tmpfile, O_RDONLY | O_CLOEXEC));
    if (!in) {
        LOG_ERR("*** Error *** Error opening tmpfile %s", tmpfile);
        return -1;
    }
    struct stat st;
    long itmsize = fstat(in.get(), &st) == 0 ? static_cast<long>(st.st_size) : 2048;

    pf.nfiles = nfiles;
    // A message the queue log will take whole has its files written by the
    // sync job, off the loop; room is left for a Message-ID line added here.
    pf.deferred = itmsize >= 0 && static_cast<size_t>(itmsize) + 1024 <= QLOG_MAX_RECORD;
    std::string msgid = (xmsgid && *xmsgid) ? xmsgid : "(unknown)";
    bool inhdr = true, seen = false, ok = true;
    std::string chunk;  // text for the message files, not yet written
    std::string part;   // header text short of its line end
    std::vector<itm_out>& outs = pf.outs;
    // The message files are made at the first write: by then it is known
    // whether the text is the work file's byte for byte (no Message-ID line
    // added, and none can be any more), and the first file may then be
    // the work file under a second name.
    bool made = false, made_ok = true;
    auto flush = [&](bool at_end) {
        if (!made) {
            made = true;
            bool same = inhdr ? at_end : seen;
            made_ok = pf.deferred ? defer_outs(pf) : make_outs(pf, tmpfile, lent && same ? lent : nullptr);
            if (!made_ok) return;
        }
        for (auto& o : outs)
            if (!o.linked && !o.deferred && !write_all(o.fd, chunk.data(), chunk.size())) ok = false;
        if (pf.loggable && pf.itm.size() + chunk.size() <= QLOG_MAX_RECORD) {
            pf.itm += chunk;
        } else if (pf.deferred) {
            ok = false;  // the file grew while it was read: nothing is queued
        } else if (pf.loggable) {
            pf.loggable = false;
            std::string().swap(pf.itm);
        }
        chunk.clear();
    };
    // The work file is read in large pieces; only the header is looked at
    // line by line (for its Message-ID), the body goes as it stands.
    std::vector<char> buf(static_cast<size_t>(std::min<long>(65536, itmsize + 1)));
    for (bool at_end = false; !at_end;) {
        ssize_t n = read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        // A regular file read short is at its end: no further read to learn so.
        at_end = static_cast<size_t>(n) < buf.size();
        std::string_view got(buf.data(), static_cast<size_t>(n));
        if (!inhdr) {
            chunk.append(got);
        } else {
            part.append(got);
            size_t pos = 0;
            for (size_t lf; inhdr && (lf = part.find('\n', pos)) != std::string::npos; pos = lf + 1) {
                std::string_view line(part.data() + pos, lf + 1 - pos);
                if (line == "\n") {
                    inhdr = false;
                    if (!seen) {
                        msgid = get_msgid();
                        chunk += "Message-ID: <" + msgid + ">\n\n";
                        continue;
                    }
                } else if (line.size() >= 12 && strncasecmp(line.data(), "Message-ID: ", 12) == 0) {
                    seen = true;
                }
                chunk.append(line);
            }
            part.erase(0, pos);
            if (!inhdr || at_end) {  // the body, or a last header line without its end
                chunk += part;
                part.clear();
            }
        }
        if (chunk.size() >= 65536) {
            flush(false);
            if (!made_ok) return -1;
            // A linked file needs no more of the text once the log cannot take it.
            if (!pf.loggable && outs.size() == 1 && outs[0].linked) break;
        }
    }
    if (chunk.size() || !made) flush(true);
    if (!made_ok) return -1;
    in.reset();
    if (!ok) {
        std::string p = outs.front().path;
        close_remove(outs);
        LOG_ERR("*** Error *** Cannot write to que entry %s", p.c_str());
        return -1;
    }

    time_t now = lib_gmtime();
    std::string head;
    {
        char buf[160];
        head = "comment: TOLMAR v" + std::string(TOLMAR_VERSION) + " que entry\n";
        head += "format: 1.0\narchive: 0\n";
        snprintf(buf, sizeof buf, "itmsize: %ld\n", itmsize);
        head += buf;
        head += "msgid: " + msgid + "\n";
        head += "domain: " + std::string(domain ? domain : "") + "\n";
        snprintf(buf, sizeof buf, "lastdate: %ld\n", static_cast<long>(now));
        head += buf;
        head += "lasttime: " + log_date() + "\n";
        snprintf(buf, sizeof buf, "arrived: %ld\n", static_cast<long>(now));
        head += buf;
        head += "revpath: " + std::string(revpath ? revpath : "<>") + "\n";
        snprintf(buf, sizeof buf, "flags: %d\n", flags);
        head += buf;
        head += "envid: " + std::string((envid && *envid) ? envid : "?") + "\n";
    }

    Fwddata* f = fwds;
    for (size_t i = 0; i < outs.size(); i++) {
        std::string text = head;
        for (int k = 0; k < split && f; k++, f = f->next) {
            LOG_INFO("** Forwarding to %s", f->path.c_str());
            if (is_bitbucket(f->path)) {
                f->rty = 1;
                f->time = now;
                f->uinfo = kBitBucket;
            }
            text += qfile_fwdline(*f);
        }
        pf.idxtext.push_back(std::move(text));
    }
    return 1;
}

// stage_indexes - the index temporaries of the pairs, written but not
// synced; false (the pairs removed, the error logged) when one could not be
bool stage_indexes(pair_files& pf) {
    for (size_t i = 0; i < pf.outs.size(); i++) {
        std::string idx = file_qidx(pf.outs[i].num);
        const std::string& text = pf.idxtext[i];
        itm_out t;
        t.num = pf.outs[i].num;
        ReplaceStep step;
        UniqueFd fd = stage_file(idx, [&text](int d) { return write_all(d, text); }, {}, t.path, step);
        if (!fd) {
            LOG_ERR("*** Error *** Error creating %s", idx.c_str());
            pair_drop(pf);
            return false;
        }
        t.fd = openmonitor("qfile", VK_LM_BASE + __LINE__, fd.release());
        pf.idx.push_back(t);
    }
    return true;
}

// stage_puts - the indexes of logged pairs, for the job to write once the
// log's sync is done (not synced: the log holds them), each made from a
// spare where there is one
void stage_puts(const pair_files& pf, SyncJob& j) {
    for (size_t i = 0; i < pf.outs.size(); i++) {
        if (pf.deferred) {
            SyncPut itm{spare_take(), pf.outs[i].path, pf.itm};
            itm.exclusive = true;
            j.puts.push_back(std::move(itm));
        }
        j.puts.push_back({spare_take(), file_qidx(pf.outs[i].num), pf.idxtext[i]});
    }
}

// spares_back - the spares of a job's puts that were never taken (not
// tried, or refused for a taken name) are kept for the next ones
void spares_back(const SyncJob& j) {
    for (size_t k = 0; k < j.puts.size(); ++k)
        if (!j.puts[k].from.empty() && (k >= j.put.size() || j.put[k] == EEXIST)) g_spares.push_back(j.puts[k].from);
}

// A deferred pair's number held a stale message file: the pairs are given
// other numbers and written again (pair_commit's result).
constexpr int kTaken = -3;

// puts_ok - every file the job was to write is there: 1; 0 after logging
// the first that is not; kTaken when a message file's name was taken (a
// stale file, left alone).  A deferred pair whose message file the job
// made is this pair's from then on (removed with it on failure).
int puts_ok(pair_files& pf, const SyncJob& j) {
    size_t k = 0;
    for (auto& o : pf.outs) {
        if (pf.deferred) {
            int e = k < j.put.size() ? j.put[k] : EIO;
            ++k;
            if (e == EEXIST) return kTaken;
            if (e != 0) {
                LOG_ERR("*** Error *** Error opening q file %s:%s", o.path.c_str(), strerror(e));
                return 0;
            }
            o.deferred = false;
        }
        int e = k < j.put.size() ? j.put[k] : EIO;
        ++k;
        if (e != 0) {
            LOG_ERR("*** Error *** Error creating %s:%s", file_qidx(o.num).c_str(), strerror(e));
            return 0;
        }
    }
    return 1;
}

// pair_job - what makes the pairs durable, in the order a crash needs: the
// message files and the index temporaries synced, then the indexes renamed
// into place, then each directory synced once.  The file system journals
// the renames after the creates, so a crash before the directory sync may
// lose whole pairs (the client, without its reply, sends again) but never
// keeps an index whose message is missing or incomplete.  With hashed
// numbers the files of a split message lie in several directories.
// When the queue log takes the pairs' record, its sync stands for all of
// that, and the indexes are written by the job only once it is done: an
// index on disk always has its record in a synced log, where a crash finds
// whatever of the message file did not reach the disk.  false: the pairs
// could not be staged (removed, the error logged).
bool pair_job(pair_files& pf, SyncJob& j) {
    if (pf.loggable) {
        std::vector<int> nums;
        for (const auto& o : pf.outs) nums.push_back(o.num);
        pf.gen = qlog_append(nums, pf.itm, pf.idxtext, j);
        if (pf.gen) {
            stage_puts(pf, j);
            // kept for new numbers when one turns out taken
            if (!pf.deferred) std::string().swap(pf.itm);
            return true;
        }
        if (pf.deferred && !undefer(pf)) return false;
        std::string().swap(pf.itm);
    }
    // A linked message file gets a descriptor for its sync only here.
    for (auto& o : pf.outs) {
        if (o.fd >= 0) continue;
        int fd = open(o.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            LOG_ERR("*** Error *** Cannot write to que entry %s", o.path.c_str());
            pair_drop(pf);
            return false;
        }
        o.fd = openmonitor("qfile", VK_LM_BASE + __LINE__, fd);
    }
    if (!stage_indexes(pf)) return false;
    for (const auto& o : pf.outs) j.fds.push_back(o.fd);
    for (const auto& t : pf.idx) {
        j.fds.push_back(t.fd);
        j.renames.emplace_back(t.path, file_qidx(t.num));
    }
    for (const auto& o : pf.outs) sync_dir_of(j.dirs, o.path);
    return true;
}

// pair_commit - the end of a que_add once its job has run: the files
// closed, and the pairs handed to the queue in memory, or removed after a
// failure; que_add's result
int pair_commit(pair_files& pf, const SyncJob& j) {
    if (pf.gen) qlog_synced(pf.gen, j.err);
    spares_back(j);
    bool ok = j.err == 0;
    close_all(pf.outs, ok);
    close_all(pf.idx, ok);
    if (!ok) {
        if (j.failed == SyncStep::rename)
            LOG_ERR("*** Error *** Error creating %s", file_qidx(pf.idx[j.renamed].num).c_str());
        else
            LOG_ERR("*** Error *** Cannot write to que entry %s", pf.outs.front().path.c_str());
    }
    int put = ok && pf.gen ? puts_ok(pf, j) : 1;
    if (put != kTaken) std::string().swap(pf.itm);
    if (!ok || put != 1) {
        pair_drop(pf);
        return put == kTaken ? kTaken : -1;
    }
    stats_add(5, 0, pf.nfiles);
    if (g_hooks.totque_add) g_hooks.totque_add(pf.nfiles);
    long tol = retry_tolerance();
    for (size_t i = 0; i < pf.outs.size(); i++) {
        int n = pf.outs[i].num;
        if (g_hooks.readin) g_hooks.readin(n, pf.idxtext[i], tol);
        if (g_hooks.remember) g_hooks.remember(n);
        fresh_put(n, pf.idxtext[i]);
    }
    return 1;
}

// renumber - a deferred message whose number was taken, with new numbers;
// false (error logged) when it has had enough tries or none is free
bool renumber(pair_files& pf, int tries) {
    pf.outs.clear();
    pf.idx.clear();
    pf.gen = 0;
    if (tries < 100) return defer_outs(pf);
    std::string().swap(pf.itm);
    LOG_ERR("*** Error *** Error opening q file %s", "(no free queue number)");
    return false;
}

// submit_pairs - the job of the pairs on the sync workers, and again under
// new numbers while a number turns out taken; done gets que_add's result
// (asked: no earlier try lost its asker)
void submit_pairs(const std::shared_ptr<pair_files>& pf, int chan, std::function<void(int, bool)> done, int tries,
                  bool asked) {
    SyncJob j;
    if (!pair_job(*pf, j)) {
        done(-1, asked);
        return;
    }
    qsync_submit(std::move(j), asked ? chan : -1,
                 [pf, chan, done = std::move(done), tries, asked](const SyncJob& j, bool asker) mutable {
                     int r = pair_commit(*pf, j);
                     asker = asker && asked;
                     if (r == kTaken && renumber(*pf, tries + 1)) {
                         submit_pairs(pf, chan, std::move(done), tries + 1, asker);
                         return;
                     }
                     done(r == kTaken ? -1 : r, asker);
                 });
}

}  // namespace

int que_add(const char* tmpfile, const char* domain, const char* revpath, Fwddata* fwds, int /*copy*/,
            int flags, const char* envid, const char* xmsgid) {
    pair_files pf;
    int r = que_write(tmpfile, domain, revpath, fwds, flags, envid, xmsgid, pf, nullptr);
    if (r != 1) return r;
    for (int tries = 0;; ++tries) {
        SyncJob j;
        if (!pair_job(pf, j)) return -1;
        sync_now(j);
        r = pair_commit(pf, j);
        if (r != kTaken) return r;
        if (!renumber(pf, tries + 1)) return -1;
    }
}

void que_add_then(const char* tmpfile, const char* domain, const char* revpath, Fwddata* fwds, int flags,
                  const char* envid, const char* xmsgid, int chan, std::function<void(int result, bool asker)> done,
                  bool* lent) {
    auto pf = std::make_shared<pair_files>();
    int r = que_write(tmpfile, domain, revpath, fwds, flags, envid, xmsgid, *pf, lent);
    if (r != 1) {
        done(r, true);
        return;
    }
    submit_pairs(pf, chan, std::move(done), 0, true);
}

bool qfile_read(const std::string& path, std::string& text) {
    text.clear();
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        text.append(buf, static_cast<size_t>(n));
        // A regular file read short is at its end.
        if (static_cast<size_t>(n) < sizeof buf) return true;
    }
}

void qfile_freechain(Fwddata*& chain) {
    while (chain) {
        Fwddata* n = chain->next;
        delete chain;
        chain = n;
    }
}

int que_read_idx(const char* fname, qidx_data& out) {
    std::string text;
    if (!qfile_read(fname, text)) {
        out.msgid.clear();
        out.has_msgid = false;
        LOG_ERR("*** Warning *** Can't read qfile (%s):%s", fname, filemsg().c_str());
        return 0;
    }
    return que_parse_idx(text, out);
}

int que_parse_idx(std::string_view text, qidx_data& out) {
    out.msgid.clear();
    out.has_msgid = false;
    bool got_fwd = false, got_last = false, got_arr = false, got_rev = false, got_flags = false,
         got_env = false;
    int rcptflags = 0;
    std::string key, val;
    line_reader rd(text);
    while (rd.entry(key, val)) {
        if (key == "fwd:") {
            size_t gt = val.find('>');
            if (gt == std::string::npos || gt + 1 >= val.size()) continue;
            std::string path = val.substr(0, gt + 1);
            size_t p = gt + 2;
            std::string fld[4];
            bool good = true;
            for (int k = 0; k < 4; k++) {
                size_t b = val.find(' ', p);
                if (b == std::string::npos || p > val.size()) {
                    good = false;
                    break;
                }
                fld[k] = val.substr(p, b - p);
                p = b + 1;
            }
            if (!good) continue;
            auto* node = new Fwddata;
            node->path = path;
            node->rty = atoi(fld[0].c_str());
            node->time = atol(fld[1].c_str());
            node->orcpt = fld[2] == "?" ? "" : fld[2];
            node->flags = atoi(fld[3].c_str());
            node->uinfo = val.substr(p, 511);
            node->archive = 0;
            node->env.clear();
            node->next = out.fwds;
            out.fwds = node;
            if (node->flags != 0) rcptflags |= 0x400;
            got_fwd = true;
        } else if (key == "archive:") {
            if (atoi(val.c_str()) == 1) out.archive = 1;
        } else if (key == "itmsize:") {
            long v = atol(val.c_str());
            if (v > 0) out.size = v;
        } else if (key == "msgid:") {
            if (!out.has_msgid) {
                out.msgid = val;
                out.has_msgid = true;
            }
        } else if (key == "lastdate:") {
            out.lastdate = atol(val.c_str());
            got_last = true;
        } else if (key == "arrived:") {
            out.arrived = atol(val.c_str());
            got_arr = true;
        } else if (key == "revpath:") {
            out.revpath = val;
            got_rev = true;
        } else if (key == "flags:") {
            out.flags = atoi(val.c_str());
            got_flags = true;
        } else if (key == "envid:") {
            out.envid = val == "?" ? "" : val;
            got_env = true;
        }
    }
    out.flags |= rcptflags;
    return got_fwd && got_last && got_arr && got_rev && got_flags && got_env;
}

int qfile_rewrite_idx(const char* idxpath, int seq, int archive, const Fwddata* kept,
                      bool (*keep)(const Fwddata*)) {
    std::string text;
    {
        std::string old;
        if (!qfile_read(idxpath, old)) {
            LOG_ERR("*** Error *** Can't read msg %d:%s", seq, filemsg().c_str());
            return -1;
        }
        std::string key, val;
        line_reader rd(old);
        while (rd.entry(key, val)) {
            if (key == "lasttime:" || key == "fwd:" || key == "lastdate:" || key == "archive:") continue;
            text += key + " " + val + "\n";
        }
    }
    char buf[80];
    snprintf(buf, sizeof buf, "archive: %d\nlastdate: %ld\n", archive, static_cast<long>(lib_gmtime()));
    text += buf;
    text += "lasttime: " + log_date() + "\n";
    for (const Fwddata* f = kept; f; f = f->next)
        if (!keep || keep(f)) text += qfile_fwdline(*f);

    // The scratch index is written in full and synced before it replaces the
    // old one in a single rename, so a crash leaves either index, never none.
    // The rename is not synced: an older index brought back by a crash only
    // repeats attempts already made, it loses no recipient.
    std::string scratch = file_qidx(QUE_SCRATCH);
    ReplaceStep r = replace_file(idxpath, text, {.sync_dir = false, .scratch = scratch.c_str()});
    if (r != ReplaceStep::done) {
        LOG_ERR("*** Error *** Can't write msg 99999:%s", filemsg().c_str());
        return -2;
    }
    return 0;
}

}  // namespace tolmar
