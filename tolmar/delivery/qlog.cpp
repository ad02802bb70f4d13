// qlog - the queue log (see qlog.h)
//
// A record, all in one write:
//   "P <count> <n1> ... <nk>\n"   the pairs it makes
//   "D <len>\n" <len bytes>        the message text they share
//   "I <n> <len>\n" <len bytes>    the index of pair n, one for each
//   "E <crc32 hex>\n"              the checksum of everything from "P" on
// and a removal "R <n>\n".  The loop alone writes the logs; the sync
// workers only sync them.
#include "tolmar/delivery/qlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

#include "common/fileio.h"
#include "common/libhooks.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/qfile.h"
#include "tolmar/core/qsync.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_QUE
#define VK_LM_BASE 30000

namespace tolmar {

namespace {

constexpr size_t kLimit = 8u << 20;     // a log past this takes no more records
constexpr time_t kRetryOpen = 10;       // seconds before a failed open is tried again
constexpr time_t kFullKeep = 30;        // seconds a full log waits for its pairs to go
constexpr time_t kRetryRetire = 60;     // seconds before a failed retirement is tried again

struct logfile {
    std::string path;
    int fd = -1;             // -1: found at start-up, or closed
    size_t size = 0;
    int pending = 0;         // record jobs not yet reported
    bool named = false;      // its name is on disk (a directory sync came after the create)
    bool full = false;       // takes no more records (past the limit, or failed)
    bool retiring = false;   // its pairs are being synced in place
    bool gone = false;       // deleted: closed once nothing waits
    size_t live = 0;         // pairs whose record it holds and that are still there
    time_t full_since = 0;   // when it took its last record (0: at once, for start-up)
    time_t retry = 0;        // a failed retirement is not tried again before this
    std::vector<std::string> dirs;  // where its pairs lie (and lay)
};

std::map<uint64_t, logfile> g_logs;        // by generation: the newest last
std::unordered_map<int, uint64_t> g_live;  // pair -> generation of its record
uint64_t g_nextgen = 1;
size_t g_limit = kLimit;
time_t g_openfailed = 0;

std::string work_dir() {
    conf_global g;
    return vkc_get(M_WORK);
}

std::string log_path(uint64_t gen) { return work_dir() + "qlog." + std::to_string(gen); }

}  // namespace

// Eight bytes a step through eight tables: a byte a step took several
// percent of the loop for large messages.
uint32_t qlog_crc32(std::string_view s) {
    using Tables = std::array<std::array<uint32_t, 256>, 8>;
    static const Tables t = [] {
        Tables x{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            x[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (size_t k = 1; k < 8; ++k) x[k][i] = (x[k - 1][i] >> 8) ^ x[0][x[k - 1][i] & 0xFF];
        return x;
    }();
    uint32_t c = 0xFFFFFFFFu;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
        uint32_t hi = uint32_t{p[4]} | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 24;
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
            t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; n > 0; ++p, --n) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

namespace {

void close_if_done(uint64_t gen) {
    auto it = g_logs.find(gen);
    if (it == g_logs.end() || !it->second.gone || it->second.pending > 0) return;
    if (it->second.fd >= 0) close(it->second.fd);
    g_logs.erase(it);
}

// drop_log - delete log gen once its pairs are gone or synced in place.  The
// directories of its pairs are synced after the delete as well, so that
// their own deletes are on disk before the records that covered them go.
void drop_log(uint64_t gen) {
    logfile& L = g_logs[gen];
    L.gone = true;
    SyncJob del;
    del.unlinks = {L.path};
    del.dirs = L.dirs;
    sync_dir_of(del.dirs, L.path);
    qsync_submit(std::move(del), -1, [gen](const SyncJob& d, bool) {
        if (!d.unlinked.empty() && d.unlinked.front() != 0 && d.unlinked.front() != ENOENT)
            LOG_ERR("*** Warning *** Cannot delete the queue log %s:%s", log_path(gen).c_str(),
                    strerror(d.unlinked.front()));
        close_if_done(gen);
    });
}

// retire - a full log goes: at once when none of its pairs is left, else
// once they are synced where they lie
void retire(uint64_t gen) {
    logfile& L = g_logs[gen];
    L.retiring = true;
    if (L.live == 0) {
        drop_log(gen);
        return;
    }
    SyncJob j;
    std::vector<int> mine;
    for (const auto& [n, g] : g_live)
        if (g == gen) mine.push_back(n);
    for (int n : mine) {
        j.files.push_back(file_qitm(n));
        j.files.push_back(file_qidx(n));
        sync_dir_of(j.dirs, j.files.back());
    }
    qsync_submit(std::move(j), -1, [gen, mine](const SyncJob& done, bool) {
        auto it = g_logs.find(gen);
        if (it == g_logs.end()) return;
        logfile& L = it->second;
        if (done.err) {
            L.retiring = false;
            L.retry = lib_timesec() + kRetryRetire;
            LOG_ERR("*** Error *** Cannot sync the queue files of %s:%s; kept for the next try", L.path.c_str(),
                    strerror(done.err));
            return;
        }
        for (int n : mine) {
            auto l = g_live.find(n);
            if (l != g_live.end() && l->second == gen) g_live.erase(l);
        }
        L.live = 0;
        drop_log(gen);
    });
}

// maybe_retire - retire log gen when it is full and either empty of pairs
// or full for long enough
void maybe_retire(uint64_t gen) {
    auto it = g_logs.find(gen);
    if (it == g_logs.end()) return;
    logfile& L = it->second;
    if (!L.full || L.retiring || L.gone || L.pending > 0) return;
    time_t now = lib_timesec();
    if (L.live == 0 || (now - L.full_since >= kFullKeep && now >= L.retry)) retire(gen);
}

void set_full(uint64_t gen, logfile& L) {
    if (L.full) return;
    L.full = true;
    L.full_since = lib_timesec();
    maybe_retire(gen);
}

// current - the log that takes records, opened when there is none; null
// when none can be
logfile* current() {
    if (!g_logs.empty()) {
        auto& [gen, L] = *g_logs.rbegin();
        if (!L.full && L.fd >= 0) {
            if (L.size < g_limit) return &L;
            set_full(gen, L);
        }
    }
    time_t now = lib_timesec();
    if (g_openfailed && now - g_openfailed < kRetryOpen) return nullptr;
    for (int tries = 0; tries < 100; ++tries) {
        uint64_t gen = g_nextgen++;
        std::string path = log_path(gen);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            g_openfailed = 0;
            logfile& L = g_logs[gen];
            L.path = path;
            L.fd = fd;
            return &L;
        }
        if (errno != EEXIST) {
            LOG_ERR("*** Warning *** Cannot make the queue log %s:%s; queue files are synced one by one",
                    path.c_str(), strerror(errno));
            break;
        }
    }
    g_openfailed = now ? now : 1;
    return nullptr;
}

// append - add text to the current log; false when it could not be (the
// log is then cut back or takes no more)
bool append(logfile& L, const std::string& text) {
    if (write_all(L.fd, text)) {
        L.size += text.size();
        return true;
    }
    int e = errno;
    if (ftruncate(L.fd, static_cast<off_t>(L.size)) != 0 || lseek(L.fd, static_cast<off_t>(L.size), SEEK_SET) < 0)
        set_full(g_logs.rbegin()->first, L);
    LOG_ERR("*** Warning *** Cannot write to the queue log %s:%s", L.path.c_str(), strerror(e));
    return false;
}

// ---- reading back -------------------------------------------------------------

struct logged {
    std::string_view itm;
    std::string_view idx;
    uint64_t gen = 0;
};

// A cursor over one log's text.
struct reader {
    std::string_view t;
    size_t pos = 0;
    // line - the next line without its LF; false when there is no whole line
    bool line(std::string_view& out) {
        size_t nl = t.find('\n', pos);
        if (nl == std::string_view::npos) return false;
        out = t.substr(pos, nl - pos);
        pos = nl + 1;
        return true;
    }
    bool bytes(size_t n, std::string_view& out) {
        if (t.size() - pos < n) return false;
        out = t.substr(pos, n);
        pos += n;
        return true;
    }
};

// fields - the numbers after a one-letter tag ("P 1 2"): false unless line
// is the tag, then one blank before each of at least min plain numbers
bool fields(std::string_view line, char tag, std::vector<unsigned long>& out, size_t min, int base = 10) {
    out.clear();
    if (line.size() < 2 || line[0] != tag || line[1] != ' ') return false;
    const char* p = line.data() + 1;
    const char* end = line.data() + line.size();
    while (p < end) {
        if (*p != ' ' || p + 1 >= end || p[1] == ' ' || p[1] == '-' || p[1] == '+') return false;
        unsigned long v = 0;
        auto [q, ec] = std::from_chars(p + 1, end, v, base);
        if (ec != std::errc() || q == p + 1) return false;
        out.push_back(v);
        p = q;
    }
    return out.size() >= min;
}

// parse - the records of one log, in order, into live; where it stopped
// (the size of the text when it read it all)
size_t parse(std::string_view text, uint64_t gen, std::map<int, logged>& live) {
    reader r{text};
    std::vector<unsigned long> f;
    for (;;) {
        size_t start = r.pos;
        std::string_view line;
        if (!r.line(line)) return start;
        if (fields(line, 'R', f, 1) && f.size() == 1) {
            live.erase(static_cast<int>(f[0]));
            continue;
        }
        if (!fields(line, 'P', f, 2) || f[0] != f.size() - 1) return start;
        std::vector<int> nums(f.begin() + 1, f.end());
        for (int n : nums)
            if (n <= 0 || n >= QUE_SCRATCH) return start;
        std::string_view itm;
        if (!r.line(line) || !fields(line, 'D', f, 1) || f.size() != 1 || !r.bytes(f[0], itm)) return start;
        std::map<int, std::string_view> idx;
        for (size_t i = 0; i < nums.size(); ++i) {
            std::string_view text_i;
            if (!r.line(line) || !fields(line, 'I', f, 2) || f.size() != 2 || !r.bytes(f[1], text_i)) return start;
            int n = static_cast<int>(f[0]);
            if (std::find(nums.begin(), nums.end(), n) == nums.end()) return start;
            idx[n] = text_i;
        }
        size_t body_end = r.pos;
        if (!r.line(line) || !fields(line, 'E', f, 1, 16) || f.size() != 1 ||
            f[0] != qlog_crc32(text.substr(start, body_end - start)) || idx.size() != nums.size())
            return start;
        for (int n : nums) live[n] = logged{itm, idx[n], gen};
    }
}

bool read_whole(const std::string& path, std::string& out) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool index_whole(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    qidx_data d;
    int ok = que_read_idx(path.c_str(), d);
    qfile_freechain(d.fwds);
    return ok != 0;
}

}  // namespace

uint64_t qlog_append(const std::vector<int>& nums, std::string_view itm, const std::vector<std::string>& idx,
                     SyncJob& job) {
    if (nums.empty() || nums.size() != idx.size() || itm.size() > QLOG_MAX_RECORD) return 0;
    logfile* L = current();
    if (!L) return 0;
    std::string rec = "P " + std::to_string(nums.size());
    for (int n : nums) rec += " " + std::to_string(n);
    rec += "\nD " + std::to_string(itm.size()) + "\n";
    rec.append(itm);
    for (size_t i = 0; i < nums.size(); ++i) {
        rec += "I " + std::to_string(nums[i]) + " " + std::to_string(idx[i].size()) + "\n";
        rec += idx[i];
    }
    char tail[16];
    snprintf(tail, sizeof tail, "E %08x\n", qlog_crc32(rec));
    rec += tail;
    if (!append(*L, rec)) return 0;
    uint64_t gen = g_logs.rbegin()->first;
    L->pending++;
    job.logs.push_back(L->fd);
    if (!L->named) job.dirs.push_back(work_dir());
    for (int n : nums) {
        g_live[n] = gen;
        L->live++;
        sync_dir_of(L->dirs, file_qitm(n));
    }
    return gen;
}

void qlog_synced(uint64_t gen, int err) {
    auto it = g_logs.find(gen);
    if (it == g_logs.end()) return;
    logfile& L = it->second;
    if (L.pending > 0) L.pending--;
    if (err) {
        if (!L.full)
            LOG_ERR("*** Warning *** Cannot sync the queue log %s:%s; a new one is started", L.path.c_str(),
                    strerror(err));
        set_full(gen, L);
    } else {
        L.named = true;
    }
    maybe_retire(gen);
    close_if_done(gen);
}

void qlog_removed(int n) {
    auto it = g_live.find(n);
    if (it == g_live.end()) return;
    uint64_t gen = it->second;
    g_live.erase(it);
    if (logfile* L = current()) append(*L, "R " + std::to_string(n) + "\n");
    auto l = g_logs.find(gen);
    if (l == g_logs.end()) return;
    if (l->second.live > 0) l->second.live--;
    maybe_retire(gen);
}

void qlog_tick() {
    std::vector<uint64_t> full;
    for (const auto& [gen, L] : g_logs)
        if (L.full && !L.retiring && !L.gone) full.push_back(gen);
    for (uint64_t gen : full) maybe_retire(gen);
}

int qlog_recover() {
    qlog_reset();
    std::string dir = work_dir();
    if (dir.empty()) return 0;
    std::vector<uint64_t> gens;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const char* name = e->d_name;
            if (strncmp(name, "qlog.", 5) != 0 || !name[5]) continue;
            uint64_t gen = 0;
            auto [p, ec] = std::from_chars(name + 5, name + strlen(name), gen);
            if (ec == std::errc() && *p == 0 && gen > 0) gens.push_back(gen);
        }
        closedir(d);
    }
    std::sort(gens.begin(), gens.end());
    std::vector<std::string> texts(gens.size());
    std::map<int, logged> live;
    std::vector<uint64_t> read;
    for (size_t i = 0; i < gens.size(); ++i) {
        std::string path = log_path(gens[i]);
        g_nextgen = std::max(g_nextgen, gens[i] + 1);
        if (!read_whole(path, texts[i])) {
            // Kept for the next start; the logs after it are read all the same.
            LOG_ERR("*** Error *** Cannot read the queue log %s:%s", path.c_str(), strerror(errno));
            continue;
        }
        read.push_back(gens[i]);
        size_t end = parse(texts[i], gens[i], live);
        if (end < texts[i].size())
            LOG_ERR("** Queue log %s: %zu bytes after offset %zu were never synced, passed over", path.c_str(),
                    texts[i].size() - end, end);
        logfile& L = g_logs[gens[i]];
        L.path = path;
        L.named = L.full = true;
        sync_dir_of(L.dirs, path);
    }
    int rewritten = 0;
    std::string have;
    for (const auto& [n, rec] : live) {
        g_live[n] = rec.gen;
        logfile& L = g_logs[rec.gen];
        L.live++;
        std::string itm = file_qitm(n), idx = file_qidx(n);
        sync_dir_of(L.dirs, itm);
        bool itm_ok = read_whole(itm, have) && have == rec.itm;
        if (!itm_ok) {
            if (replace_file(itm, rec.itm, {.sync_dir = false}) != ReplaceStep::done)
                LOG_ERR("*** Error *** Cannot rewrite %s from the queue log:%s", itm.c_str(), strerror(errno));
            else
                ++rewritten;
        }
        // An index written again since, and whole, is newer than the record.
        if (!index_whole(idx)) {
            if (replace_file(idx, rec.idx, {.sync_dir = false}) != ReplaceStep::done)
                LOG_ERR("*** Error *** Cannot rewrite %s from the queue log:%s", idx.c_str(), strerror(errno));
            else
                ++rewritten;
        }
        if (!itm_ok) LOG_ERR("** Queue pair %d brought back from the queue log", n);
    }
    // Every log is retired at once: what it holds is synced in place, then it goes.
    for (uint64_t gen : read) maybe_retire(gen);
    return rewritten;
}

void qlog_close() {
    SyncJob j;
    for (const auto& [n, gen] : g_live) {
        j.files.push_back(file_qitm(n));
        j.files.push_back(file_qidx(n));
        sync_dir_of(j.dirs, j.files.back());
    }
    sync_now(j);
    if (j.err) {
        LOG_ERR("*** Error *** Cannot sync the queue files:%s; the queue logs are kept", strerror(j.err));
    } else {
        std::vector<std::string> dirs;
        for (auto& [gen, L] : g_logs) {
            unlink(L.path.c_str());
            for (const std::string& d : L.dirs) sync_dir_of(dirs, d);
            sync_dir_of(dirs, L.path);
        }
        for (const std::string& d : dirs) fsync_dir(d);
        g_live.clear();
    }
    for (auto& [gen, L] : g_logs)
        if (L.fd >= 0) close(L.fd);
    g_logs.clear();
}

void qlog_set_limit(size_t bytes) { g_limit = bytes ? bytes : kLimit; }

void qlog_reset() {
    for (auto& [gen, L] : g_logs)
        if (L.fd >= 0) close(L.fd);
    g_logs.clear();
    g_live.clear();
    g_nextgen = 1;
    g_limit = kLimit;
    g_openfailed = 0;
}

size_t qlog_logged() { return g_live.size(); }

}  // namespace tolmar
