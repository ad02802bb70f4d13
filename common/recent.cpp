// recent - the recent-login list access.now (relay after a POP login)
//
// See recent.h.  Both sides keep a hash table of 1000 buckets keyed by the
// address text.  The reader keeps a byte offset into the file and advances
// it only past the last complete line, so a line the POP3 server is still
// appending is read whole on the next look.  The file's device and inode are
// remembered as well: a file replaced by the hourly rewrite is read from the
// start even if the reader looks before the "_changed" marker appears.
// The writer creates the file and the marker mode 0640 without following
// symbolic links, and rewrites it durably (common/fileio); the
// reader refuses a file that group or others may write, since every address
// in it may relay.

#include "common/recent.h"

#include "common/fileio.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBuckets = 1000;
constexpr size_t kMaxLine = 998;
constexpr size_t kMaxIp = 100;
constexpr size_t kMaxUser = 200;
constexpr time_t kTrimEvery = 60;
constexpr time_t kRewriteEvery = 3600;

struct Recent {
    time_t t;          // latest login time known for the address
    time_t wt;         // login time last written to the file for it
    std::string ip;
    std::string user;  // user of the first login recorded
};

std::vector<std::list<Recent>> table(kBuckets);  // new records at the head
std::string rfname;
time_t tlimit = 0;
off_t fupto = 0;            // bytes of the file consumed so far
dev_t fdev = 0;             // identity of the file the offset belongs to
ino_t fino = 0;
lib_msg_hook dmsg = nullptr;
time_t last_trim = 0;
time_t last_rewrite = 0;
bool unsafe_reported = false;

void msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void msg(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (dmsg) dmsg(buf);
    else lib_dmsg("%s", buf);
}

// bucket_of - characters count as signed bytes, so a byte above 127 pulls the
// sum down; the rewrite writes the buckets in order, so this decides the file's
int bucket_of(const char* ip) {
    long long sum = 0;
    for (long long pos = 0; ip[pos]; ++pos) sum += static_cast<signed char>(ip[pos]) * 8 * pos;
    int b = static_cast<int>(sum % kBuckets);
    return b < 0 ? b + kBuckets : b;
}

Recent* find(const char* ip) {
    for (auto& r : table[bucket_of(ip)])
        if (r.ip == ip) return &r;
    return nullptr;
}

std::string record_line(time_t t, const std::string& ip, const std::string& user) {
    return std::to_string(static_cast<long long>(t)) + " " + ip + " " + user + "\n";
}

// append_line - one whole line in one write, so readers never see it mixed
bool append_line(const std::string& line) {
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt)
        fd = ::open(rfname.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        msg("recent: Could not append to file (%s) %s\n", rfname.c_str(), strerror(errno));
        return false;
    }
    UniqueFd owner(fd);
    if (!write_all(fd, line) || owner.close() != 0) {
        msg("recent: Could not append to file (%s) %s\n", rfname.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// parse_line - record one "time address user" line; false when a field is missing
bool parse_line(std::string line) {
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    const char* seps = " \r\n";  // blanks part the fields; a tab belongs to its field
    std::vector<std::string> f;
    size_t i = 0;
    while (f.size() < 3) {
        i = line.find_first_not_of(seps, i);
        if (i == std::string::npos) break;
        size_t j = line.find_first_of(seps, i);
        if (j == std::string::npos) j = line.size();
        f.push_back(line.substr(i, j - i));
        i = j;
    }
    if (f.size() < 3) return false;
    if (f[1].size() > kMaxIp) f[1].resize(kMaxIp);
    if (f[2].size() > kMaxUser) f[2].resize(kMaxUser);
    time_t t = static_cast<time_t>(strtoll(f[0].c_str(), nullptr, 10));
    return recent_add_one(t, f[1].c_str(), f[2].c_str(), 0) == 1;
}

}  // namespace

int recent_init(const char* fname, int xlimit, lib_msg_hook xdmsg) {
    for (auto& b : table) b.clear();
    rfname = fname ? fname : "";
    tlimit = xlimit;
    dmsg = xdmsg;
    fupto = 0;
    fdev = 0;
    fino = 0;
    last_trim = 0;
    last_rewrite = 0;
    unsafe_reported = false;
    msg("recent: init called (%s)\n", rfname.c_str());
    recent_readmore();
    return 1;
}

void recent_readmore() {
    if (rfname.empty()) return;
    std::string marker = rfname + "_changed";
    struct stat st;
    if (lstat(marker.c_str(), &st) == 0) {
        fupto = 0;
        ::unlink(marker.c_str());
        msg("recent: File (%s) found so rereading access file\n", marker.c_str());
    }
    UniqueFd fd(::open(rfname.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        msg("recent: Could not read file (%s) %s\n", rfname.c_str(), strerror(errno));
        return;
    }
    if (fstat(fd.get(), &st) != 0) {
        msg("recent: Could not read file (%s) %s\n", rfname.c_str(), strerror(errno));
        return;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        if (!unsafe_reported)
            lib_emsg("recent: File (%s) may be written by group or others, ignored", rfname.c_str());
        unsafe_reported = true;
        return;
    }
    unsafe_reported = false;
    if (st.st_dev != fdev || st.st_ino != fino || st.st_size < fupto) fupto = 0;
    fdev = st.st_dev;
    fino = st.st_ino;
    if (st.st_size == fupto) return;

    std::string data;
    char buf[8192];
    off_t pos = fupto;
    for (;;) {
        ssize_t n = ::pread(fd.get(), buf, sizeof buf, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    size_t end = data.rfind('\n');
    if (end == std::string::npos) return;  // only a line still being written
    int count = 0;
    for (size_t i = 0; i <= end;) {
        size_t nl = data.find('\n', i);
        if (parse_line(data.substr(i, nl - i))) ++count;
        i = nl + 1;
    }
    fupto += static_cast<off_t>(end + 1);
    msg("recent: Read in %d recent records\n", count);
}

int recent_ok(const char* ip) {
    recent_idle(0);
    recent_readmore();
    if (!ip || !*ip) return 0;
    const Recent* r = find(ip);
    if (!r) return 0;
    time_t age = lib_timesec() - r->t;
    if (age <= tlimit) return 1;
    msg("recent: Entry found but too old %d>%d seconds\n", static_cast<int>(age), static_cast<int>(tlimit));
    return 0;
}

int recent_add_one(time_t t, const char* ip, const char* user, int todisk) {
    if (!ip || !*ip || !user || !*user) return 0;
    Recent* r = find(ip);
    if (r) {
        if (t > r->t) r->t = t;
        // a record written within half the window already covers this login
        if (2 * (t - r->wt) <= tlimit) return 1;
        if (!todisk) return 1;
    } else {
        table[bucket_of(ip)].push_front(Recent{t, t, ip, user});
        r = &table[bucket_of(ip)].front();
        if (!todisk) return 1;
        r->wt = 0;  // nothing written yet
    }
    time_t before = r->wt;
    r->wt = t;
    if (!append_line(record_line(t, ip, user))) {
        r->wt = before;  // so the next login tries to write again
        return 0;
    }
    return 1;
}

void recent_trim() {
    time_t now = lib_timesec();
    for (auto& b : table) b.remove_if([now](const Recent& r) { return now - r.t > tlimit; });
}

int recent_idle(int iskeskel) {
    time_t now = lib_timesec();
    if (now - last_trim >= kTrimEvery) {
        last_trim = now;
        recent_trim();
    }
    if (now - last_rewrite >= kRewriteEvery) {
        last_rewrite = now;
        if (iskeskel == 1) recent_write();
    }
    return 1;
}

int recent_write() {
    if (rfname.empty()) return 0;
    std::string out;
    for (auto& b : table)
        for (auto& r : b) {
            r.wt = r.t;
            out += record_line(r.t, r.ip, r.user);
        }
    if (replace_file(rfname, out, {.mode = 0640}) != ReplaceStep::done) {
        msg("recent: Could not write file (%s) %s\n", rfname.c_str(), strerror(errno));
        return 0;
    }
    std::string marker = rfname + "_changed";
    UniqueFd m(::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!m) msg("recent: Could not create marker (%s) %s\n", marker.c_str(), strerror(errno));
    return 1;
}

int recent_count() {
    int n = 0;
    for (const auto& b : table) n += static_cast<int>(b.size());
    return n;
}
