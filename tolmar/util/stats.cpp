// stats - performance counters and the dump file (see stats.h)
//
// Counting starts at zero with the process and is never reset by a dump; only
// the header's period refers to the last dump.  Nothing reads the dump files
// but people, and a dump that cannot be written loses only that report.

#include "tolmar/util/stats.h"

#include <cstdio>
#include <cstring>

#include "common/libhooks.h"
#include "common/logfile.h"
#include "tolmar/util/dates.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "vk_conf/vk_conf.h"

// Gathers event counts in one process-wide structure and turns them into a text report. Events
// enter through stats_add, which sorts durations into blocks with stats_timeblock. stats_ping
// compares the clock with lastdump and calls stats_dump once the configured interval has passed;
// stats_dump then fetches the message totals through the hook and appends the report. stats_init
// belongs before the first ping, because a lastdump of 0 makes that ping dump at once.
#define VK_LM_FILE ::tolmar::LM_STATS
#define VK_LM_BASE 0

namespace tolmar {
namespace {

// Zero from the start, so lastdump is 0 until stats_init or a ping sets it; stats_dump words its
// header by that.
stats_counters g_c{};
void (*g_totals)(stats_totals&) = nullptr;

}  // namespace

void stats_set_totals_hook(void (*fn)(stats_totals& out)) { g_totals = fn; }

const stats_counters& stats_get() { return g_c; }

// Turns a duration into the index shared by totqtime and qfirst. The tests run upward, so the
// first limit that holds decides: 14 gives 1, 15 gives 2, 600 gives 6. A negative duration lands
// in block 0, so the result always fits the seven elements.
int stats_timeblock(int seconds) {
    if (seconds <= 4) return 0;
    if (seconds <= 14) return 1;
    if (seconds < 30) return 2;
    if (seconds < 60) return 3;
    if (seconds < 300) return 4;
    if (seconds < 600) return 5;
    return 6;
}

// The arguments change meaning with type: type 1 takes seconds in kind, type 4 with kind 6 takes
// them in value, and type 5 adds value as an amount. An unlisted type changes nothing, and the
// range checks keep kind inside the four-element arrays.
void stats_add(int type, int kind, int value) {
    switch (type) {
    case 1:
        ++g_c.qfirst[stats_timeblock(kind)];
        break;
    case 2:
        if (kind >= 0 && kind < 4) ++g_c.dns[kind];
        break;
    case 4:
        switch (kind) {
        case 0: ++g_c.totq; break;
        case 1: ++g_c.totqnolook; break;
        case 2: ++g_c.totqnodom; break;
        case 3: ++g_c.totqbadenv; break;
        case 4: ++g_c.totqdisco; break;
        case 5: ++g_c.totqdone; break;
        case 6: ++g_c.totqtime[stats_timeblock(value)]; break;
        default: break;
        }
        break;
    case 5:
        if (kind == 0) g_c.totqwrite += value;
        if (kind == 1) g_c.totqkill += value;
        break;
    case 6:
        if (kind >= 0 && kind < 4) ++g_c.auth[kind];
        break;
    default:
        break;
    }
}

// Setting lastdump to the current time puts the first periodic report one full interval after the
// start.
void stats_init() {
    g_c = stats_counters{};
    g_c.lastdump = lib_timesec();
}

void stats_ping() {
    int minutes;
    {
        conf_global g;
        minutes = vkc_bget(M_DUMPSTATS);
    }
    // The interval is held between 5 minutes and 12 hours, so a setting of 0 means 5 minutes and
    // does not turn the reports off.
    if (minutes <= 4) minutes = 5;
    if (minutes > 720) minutes = 720;
    time_t now = lib_timesec();
    if (now - g_c.lastdump < static_cast<time_t>(minutes) * 60) return;
    stats_dump();
    // Set only after the dump, whose header still needs the old value. It advances even when the
    // file could not be opened, so the next try comes a whole interval later.
    g_c.lastdump = now;
}

// Reads lastdump but leaves it alone, so a direct call does not move the schedule of stats_ping.
void stats_dump() {
    std::string path = log_dir() + "vk" + dlog_date() + ".dmp";
    int fd = logfile_open(path, logfile_readers::owner);
    FILE* f = fd >= 0 ? fdopenmonitor("stats", VK_LM_BASE + __LINE__, fd, "a") : nullptr;
    if (!f) {
        LOG_ERR("*** Eeep! Can't open stats dump file: %s", filemsg().c_str());
        return;
    }
    time_t now = lib_timesec();
    stats_totals t;
    // Without a hook the totals keep their zero defaults; the uptime below depends on the hook
    // filling in ontime.
    if (g_totals) g_totals(t);
    std::string stamp = log_date();
    if (g_c.lastdump == 0) {
        fprintf(f, "----------- Stats dump at %s (%ld seconds) ----------- (first one since tolmar was started)\n",
                stamp.c_str(), static_cast<long>(now));
    } else {
        // The period is split by division and remainder: 3725 seconds print as 01 hours, 02 mins,
        // 05 seconds.
        long since = static_cast<long>(now - g_c.lastdump);
        fprintf(f,
                "----------- Stats dump at %s (%ld seconds) ----------- for the last %02ld hours, %02ld mins, "
                "%02ld seconds\n",
                stamp.c_str(), static_cast<long>(now), since / 3600, since / 60 % 60, since % 60);
    }
    long up = static_cast<long>(now - t.ontime);
    fprintf(f, "Uptime: %ld days, %02ld hours, %02ld minutes\n\n", up / 86400, up / 3600 % 24, up / 60 % 60);
    fprintf(f, "DNS: %d lookups, %d cache hits, %d successes, %d fails\n", g_c.dns[0], g_c.dns[1], g_c.dns[2],
            g_c.dns[3]);
    fprintf(f, "Auth: %d lookups, %d lookup cache hits, %d AUTH checks, %d AUTH check cache hits\n", g_c.auth[0],
            g_c.auth[1], g_c.auth[2], g_c.auth[3]);
    // The argument order must follow the block numbers of stats_timeblock, as it must for qfirst
    // below.
    const int* q = g_c.totqtime;
    fprintf(f,
            "Process times (seconds): %d < 5, %d < 15, %d < 30, %d < 60, %d < 300, %d < 600, %d >600\n",
            q[0], q[1], q[2], q[3], q[4], q[5], q[6]);
    fprintf(f,
            "Processing: %d total, %d failed DNS lookup, %d unresponsive remote server, %d rejected envelopes, "
            "%d disconnects, %d done\n",
            g_c.totq, g_c.totqnolook, g_c.totqnodom, g_c.totqbadenv, g_c.totqdisco, g_c.totqdone);
    q = g_c.qfirst;
    fprintf(f,
            "First-time wait (seconds): %d < 5, %d < 15, %d < 30, %d < 60, %d < 300, %d < 600, %d >600\n",
            q[0], q[1], q[2], q[3], q[4], q[5], q[6]);
    fprintf(f, "Q file throughput: %d written, %d deleted\n", g_c.totqwrite, g_c.totqkill);
    fprintf(f,
            "Messages: Total in %ld, local %ld, remote %ld, failed %ld, and %ld qfiles remain. Received %ld kb, "
            "Sent %ld kb of mail\n",
            t.totrcv, t.totdlv, t.totsend, t.tottrash, t.totque, t.totread / 1024, t.totwrite / 1024);
    fputs("\n", f);
    fclosemonitor("stats", VK_LM_BASE + __LINE__, f);
}

}  // namespace tolmar
