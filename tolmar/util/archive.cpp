// archive - outgoing copies, day-file names and culling (see archive.h)
#include "tolmar/util/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/calendar.h"
#include "common/lang.h"
#include "common/libhooks.h"
#include "tolmar/util/dates.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "vk_conf/vk_conf.h"

// Appends a copy of an outgoing queue message to a day file and keeps the archive directories
// bounded. archive_out turns a queue number into a path for archive_out_path, which writes the
// mbox record. check_archive hands over to archive_dobatch when a batch name is set, and otherwise
// runs archive_rotate on each configured directory, which drops the expired day before cull looks
// at the total size. Writing and removal both take their file names from archive_dayfile, so they
// agree on them.
#define VK_LM_FILE ::tolmar::LM_MAILLIB
#define VK_LM_BASE 30000

namespace tolmar {

namespace {

// An empty directory stays empty instead of turning into "/", and a path that already ends in a
// slash is unchanged, so applying this twice does no harm.
std::string with_slash(const char* dir) {
    std::string d = dir ? dir : "";
    if (!d.empty() && d.back() != '/') d += '/';
    return d;
}

// The value is copied while g is in scope, so callers hold no pointer into the settings; an absent
// value reads as "".
std::string setting(int key) {
    conf_global g;
    const char* v = vkc_xget(key);
    return v ? v : "";
}

// The message file of queue entry qn, laid out as the queue writes it.
std::string queue_msgfile(int qn) {
    conf_global g;
    std::string work = vkc_get(M_WORK);
    char buf[64];
    // With hashing on, entry 1234 is 34/q_1234.itm, otherwise plain q_1234.itm. The name is joined
    // to the work directory as it stands, so that setting must end in a slash.
    if (vkc_true(M_HASHQ))
        snprintf(buf, sizeof buf, "%02d/q_%d.itm", qn % 100, qn);
    else
        snprintf(buf, sizeof buf, "q_%d.itm", qn);
    return work + buf;
}

// Adds up file sizes from yesterday backwards and removes what lies beyond the point where the sum
// reaches limit. Today's file, day 0, is neither counted nor removed. With days 4, limit 100 and
// sizes 60, 50 and 30, the sum is 110 at day 2, so only day 3 goes.
void cull(const std::string& d, int days, double limit, const char* ext, const char* what, const char* cap) {
    long sum = 0;
    int i = 1;
    for (; i < days; i++) {
        std::string f = archive_dayfile(d.c_str(), i, ext);
        FILE* fp = fopenmonitor("archive.c", __LINE__, f.c_str(), "r");
        if (!fp) {
            LOG_ERR("** Couldn't open %s archive %s: %s", what, f.c_str(), strerror(errno));
            continue;
        }
        sum += file_length(fp);
        fclosemonitor("archive.c", __LINE__, fp);
        if (sum >= limit) {
            // The file that reaches the limit is kept; removal starts with the next older one.
            i++;
            break;
        }
    }
    // True when the limit was not reached, or was reached only by the oldest file.
    if (i >= days) return;
    int n = days - i;
    LOG_ERR("** %s message archive is too big. Culling %d old file%s", cap, n, n == 1 ? "" : "s");
    for (; i < days; i++) {
        std::string f = archive_dayfile(d.c_str(), i, ext);
        LOG_ERR("   Removing %s archive %s", what, f.c_str());
        dupremove(f.c_str());
    }
}

}  // namespace

std::string archive_dayfile(const char* dir, int daysago, const char* ext) {
    time_t t = lib_timesec() - static_cast<time_t>(daysago) * 86400;
    struct tm tm{};
    localtime_r(&t, &tm);
    return with_slash(dir) + day_stamp(tm) + ext;
}

void archive_out(int qn) { archive_out_path(queue_msgfile(qn).c_str()); }

void archive_out_path(const char* path) {
    std::string outdir = setting(M_ARCOUTDIR);
    if (outdir.empty()) return;
    long limit;
    {
        conf_global g;
        const char* v = vkc_xget(M_ARCMSGSIZE);
        int kb = v ? atoi(v) : 0;
        limit = kb != 0 ? static_cast<long>(kb) * 1024 : 8192;
    }
    // The message is opened before the day file, so an unreadable message does not create an empty
    // archive.
    monfile in("archive.c", __LINE__, path, "r");
    if (!in) {
        LOG_ERR("*** Error *** Cannot open file %s to archive: %s", path, strerror(errno));
        return;
    }
    std::string day = archive_dayfile(outdir.c_str(), 0, ".out");
    monfile out("archive.c", __LINE__, day.c_str(), "a");
    if (!out) {
        LOG_ERR("*** Error *** Cannot open file %s to archive out to: %s", day.c_str(), strerror(errno));
        return;
    }
    FILE* o = out.get();
    // A blank line parts this record from the one before; the first record of the day needs none.
    if (file_length(o) > 0) fputc('\n', o);
    fputs("From mail archiver  ", o);
    fputs(from_date().c_str(), o);
    // Whole lines, so the quoting and the dot rule only ever look at the
    // start of a real line.
    long total = 0;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, in.get())) > 0) {
        const char* p = line;
        size_t len = static_cast<size_t>(n);
        size_t k = 0;
        while (k < len && p[k] == '>') k++;
        // Lines already quoted gain one more ">", so ">From x" becomes ">>From x" and a reader can
        // undo it by removing one.
        bool from = len - k >= 5 && memcmp(p + k, "From ", 5) == 0;
        if (p[0] == '.') {
            p++;
            len--;
        }
        if (from) {
            fputc('>', o);
            total++;
        }
        fwrite(p, 1, len, o);
        total += static_cast<long>(len);
        // Checked after the write, so lines are never split: 8190 bytes plus a 10-byte line ends
        // at 8200, the figure reported. Any translation must keep the string, integer, string
        // argument order.
        if (total > limit) {
            const char* fmt = lang_get("%sCopy of message truncated at %d bytes%s\n");
            fprintf(o, fmt, "--------------", static_cast<int>(total), "--------------");
            break;
        }
    }
    free(line);
}

void check_archive() {
    if (!setting(M_ARCBATCH).empty()) {
        archive_dobatch();
        return;
    }
    std::string in = setting(M_ARCINDIR), out = setting(M_ARCOUTDIR);
    if (!in.empty()) archive_rotate(with_slash(in.c_str()).c_str());
    if (!out.empty()) archive_rotate(with_slash(out.c_str()).c_str());
}

void archive_rotate(const char* dir) {
    std::string d = with_slash(dir);
    int days = 15;
    double limit = 0;
    {
        conf_global g;
        const char* v = vkc_xget(M_ARCDAYS);
        // A setting of 30 gives 31: days 1 to 30 stay and the file of day 31 is removed. Only that
        // single day is tried, so this counts on one run per day.
        if (vkc_isset(M_ARCDAYS) && v) days = atoi(v) + 1;
        if (days > 365) days = 365;
        const char* l = vkc_xget(M_ARCLIMIT);
        if (l && *l) limit = vkc_nget(M_ARCLIMIT);
    }
    dupremove(archive_dayfile(d.c_str(), days, ".in").c_str());
    dupremove(archive_dayfile(d.c_str(), days, ".out").c_str());
    if (!(limit > 0)) return;
    // Each kind is measured against the full limit on its own.
    cull(d, days, limit, ".in", "incoming", "Incoming");
    cull(d, days, limit, ".out", "outgoing", "Outgoing");
}

void archive_dobatch() {
    std::string work, batch;
    {
        conf_global g;
        work = vkc_get(M_WORK);
        batch = vkc_get(M_ARCBATCH);
    }
    time_t t = lib_timesec();
    struct tm tm{};
    char date[32];
    if (localtime_r(&t, &tm))
        snprintf(date, sizeof date, " %04d %s %02d", tm.tm_year + 1900, month_name(tm.tm_mon), tm.tm_mday);
    else
        snprintf(date, sizeof date, " 0000 ??? 00");
    std::string line = work + batch + " " + date + "\n";
    // The working directory may be writable by others: no planted links.
    int fd = open("archive", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0770);
    if (fd < 0) return;
    FILE* f = fdopenmonitor("archive.c", __LINE__, fd, "w");
    if (!f) return;
    fputs(line.c_str(), f);
    // The umask may have narrowed the mode given to open, and an existing file keeps its old one,
    // so the mode is set again here.
    fchmod(fileno(f), 0770);
    fclosemonitor("archive.c", __LINE__, f);
}

}  // namespace tolmar
