// misc - background scheduler, exit file, smart reload, day statistics (see misc.h)
#include "tolmar/delivery/misc.h"
#include "tolmar/delivery/qlog.h"
#include "tolmar/core/qsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <vector>

#include "common/dotlock.h"
#include "common/libhooks.h"
#include "common/logfile.h"
#include "common/newhash.h"
#include "tolmar/delivery/bomb.h"
#include "tolmar/util/counters.h"
#include "tolmar/util/dates.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/core/fromip.h"
#include "tolmar/util/hash.h"
#include "tolmar/util/lib.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/que.h"
#include "tolmar/lookups/robot.h"
#include "tolmar/delivery/send.h"
#include "tolmar/util/stats.h"
#include "tolmar/core/tcp.h"
#include "tolmar/core/proc.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_MISC
#define VK_LM_BASE 0

namespace tolmar {

namespace {

// These hold when a job last ran, except last_cachemtime, which is the newest modification time
// seen on the authentication file. Zero makes a job due at once.
time_t last_bomb, last_count, last_reloadtick, last_cachecheck, last_cachemtime, last_alias, last_flush,
    last_time, last_exit;

bool g_reloading = false;       // a smart reload is collating
bool g_combine_started = false; // vkc_combine has its arguments
std::string g_reload_src;

struct badname {
    std::string name;
    int count;
};
std::vector<badname> g_bad;     // oldest first, at most 10
std::vector<std::string> g_autohost;  // newest first

// The setting is read as "file seconds", split at the first space. No space or a number below 1
// gives 0, which turns the check off; 1 to 59 are raised to 60, so "f 30" yields 60 and "f 90"
// yields 90.
int cache_period() {
    conf_global g;
    const char* v = vkc_xget(M_CLEARCACHE);
    if (!v || !*v) return 0;
    const char* sp = strchr(v, ' ');
    if (!sp) return 0;
    while (*sp == ' ' || *sp == '\t') sp++;
    int n = atoi(sp);
    if (n < 1) return 0;
    return n < 60 ? 60 : n;
}

std::string cache_file() {
    conf_global g;
    const char* v = vkc_xget(M_CLEARCACHE);
    std::string f = v ? v : "";
    size_t sp = f.find(' ');
    if (sp != std::string::npos) f.resize(sp);
    return f;
}

// The smart reload could not go on: reload straight from the file in use.
void reload_direct() {
    reload_scrub();
    if (proc_hooked().reload) proc_hooked().reload(nullptr);
}

}  // namespace

// Zeroing the timers makes the periodic jobs due on the next pass. The learned hosts are dropped
// on a start and on a reload alike, while the bomb cache is kept across a reload.
void misc_init(int reload) {
    last_bomb = last_count = last_reloadtick = last_cachecheck = last_cachemtime = last_alias = last_flush =
        last_time = last_exit = 0;
    autohost_ini(reload);
    if (!reload) bomb_cacheclear();
}

// Two time gates split the work, both measured from last_time, which moves on when a full round is
// reached. With last_time 100, a pass at 101 just ticks the sessions, one at 102 can also look for
// the exit file and advance a reload, and one at 105 runs the housekeeping and the queue scans.
void misc_background() {
    int period = cache_period();
    tcp_session_tick();
    time_t now = lib_timesec();
    if (now - last_time < 2) return;
    // The exit file every two seconds: the rest of the work below runs
    // every five, and until then this point is reached on every pass.
    if (now - last_exit >= 2) {
        last_exit = now;
        check_exit();
    }
    if (now - last_reloadtick > 8) {
        last_reloadtick = now;
        reload_tick();
    }
    if (now - last_time < 5) return;

    dotlock_idle();
    stats_ping();
    if (now - last_count > 900) {
        last_count = now;
        fromip_age();
        LOG_DEBUG("** Aging fromip records");
    }
    if (period > 0 && now - last_cachecheck > period) {
        last_cachecheck = now;
        struct stat st{};
        std::string f = cache_file();
        if (!f.empty() && stat(f.c_str(), &st) == 0 && st.st_mtime > last_cachemtime) {
            last_cachemtime = st.st_mtime;
            LOG_ERR("** Authentication data file modified, clearing cache");
            lookup_cacheclear();
        }
    }
    if (now - last_bomb > 3600) {
        last_bomb = now;
        bomb_crunch();
    }
    if (now - last_flush > 10) {
        if (!flushlog) log_flush();
        last_flush = now;
    }
    if (now - last_alias > 300) {
        // alias_reload gets the time of the previous run, so last_alias must be updated after the
        // call.
        alias_reload(last_alias, 0);
        last_alias = now;
    }
    // Set from the time read at the top, before the scans, so a scan that takes long does not push
    // the next round back.
    last_time = now;
    que_scan();
    que_scanspool();
}

// The file's existence is the whole signal; its content is not read. O_NOFOLLOW makes a symbolic
// link at that path count as no file.
void check_exit() {
    std::string ef = proc_hooked().exit_file ? proc_hooked().exit_file() : std::string();
    int fd = open(ef.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    close(fd);
    // Removed before leaving, or the next start would find the file and stop again.
    unlink(ef.c_str());
    LOG_ERR("*************** TOLMAR terminating via mirrek ***************");
    orderly_exit();
}

void orderly_exit() {
    // Replies waiting for their sync are sent (or the channel is gone), and
    // nothing is left half on its way to the disk.
    qsync_shutdown();
    qlog_close();
    // Idle outbound connections say goodbye instead of just dropping.
    send_closeidle(1);
    if (proc_hooked().remove_pid) proc_hooked().remove_pid();
    dotlock_exit();
    lookup_killall();
    robot_genocide();
    write_stats(dlog_date().c_str(), 0);
    realexit = 1;
    exit(0);
}

std::string reload_tempfile() {
    conf_global g;
    return std::string(vkc_get(M_WORK)) + "temp.conf";
}

// Prepares a reload; the new collation is done slice by slice in reload_tick. With monitor set,
// earlier copies are kept as temp.conf1 (newest) to temp.conf9; otherwise the old copy is deleted.
void reload_start(int monitor) {
    // A collation still under way is finished first: the library resumes a
    // half-done one whatever it is given, and the copy is rotated below.
    if (g_reloading && g_combine_started)
        while (vkc_combine(nullptr, nullptr, 86400) == 0) {
        }
    std::string t = reload_tempfile();
    if (!monitor) {
        unlink(t.c_str());
    } else {
        unlink((t + "9").c_str());
        // Runs from high to low so that each target has already moved away: 8 becomes 9 first and
        // 1 becomes 2 last, freeing 1 for the current copy.
        for (int i = 8; i >= 1; i--) rename((t + std::to_string(i)).c_str(), (t + std::to_string(i + 1)).c_str());
        rename(t.c_str(), (t + "1").c_str());
        unlink(t.c_str());
    }
    reload_scrub();
    g_reload_src = proc_hooked().conf_path ? proc_hooked().conf_path() : "";
    g_reloading = true;
    LOG_ERR("*** Starting smart reload with %s", g_reload_src.c_str());
}

bool reload_busy() { return g_reloading; }

// Called again until vkc_combine reports an end: 0 means more to do, a negative value a failure, a
// positive one a finished copy. A failure falls back to a reload from the file in use.
void reload_tick() {
    if (!g_reloading) return;
    std::string t = reload_tempfile();
    smsg_clear();
    // The file names go in on the first call alone; null names resume the collation already begun.
    int r = g_combine_started ? vkc_combine(nullptr, nullptr, 2) : vkc_combine(t.c_str(), g_reload_src.c_str(), 2);
    g_combine_started = true;
    if (r == 0) return;  // the next tick goes on where this one stopped
    if (r < 0) {
        std::string why = vkc_serrors();
        strip_crlf(why);
        unlink(t.c_str());
        LOG_ERR("*** Error *** couldn't do smart reload. No access to temp.conf: %s", why.c_str());
        reload_direct();
        return;
    }
    int fd = open(t.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        static const char kDone[] = "# Smart reload successfully finished collating this file\n";
        ssize_t w = write(fd, kDone, sizeof kDone - 1);
        (void)w;
        close(fd);
    }
    // Cleared before the hook runs, so reload_busy is already false inside it.
    reload_scrub();
    if (proc_hooked().reload) proc_hooked().reload(t.c_str());
}

void reload_scrub() {
    g_reloading = false;
    g_combine_started = false;
}

// date begins with DDMM and picks the file: "0512" appends to vk0512.sta. A nonzero frag heads the
// block with that same date and clears the bad user names after printing; zero heads it with
// today's date and keeps them. A date shorter than four characters writes nothing.
void write_stats(const char* date, int frag) {
    if (!date || strlen(date) < 4) return;
    std::string path = log_dir() + "vk" + std::string(date, 4) + ".sta";
    std::string head = frag ? std::string(date, 4) : dlog_date();
    int fd = logfile_open(path, logfile_readers::owner);
    monfile f("misc.c", __LINE__, fd >= 0 ? fdopenmonitor("misc.c", __LINE__, fd, "a") : nullptr);
    if (!f) return;
    FILE* o = f.get();
    fprintf(o, "Message Statistics for day %c%c of month %c%c\n", head[0], head[1], head[2], head[3]);
    fprintf(o, "Messages     received: %d\n", totrcv);
    fprintf(o, "Messages local/remote: %d\n", totdbl);
    fprintf(o, "Messages    delivered: %d\n", totdlv);
    fprintf(o, "Messages      sent on: %d\n", totsend);
    fprintf(o, "Messages      gave up: %d\n", tottrash);
    fprintf(o, "Messages      pending: %d\n", totque);
    fprintf(o, "Messages   to unknown: %d\n", totunk);
    fprintf(o, "Messages   incomplete: %d\n", totinc);
    fprintf(o, "Messages     rejected: %d\n", totrej);
    fprintf(o, "\n");
    // Up to 20479 the total is printed in bytes; 20480 is the first shown as kbytes, as 20.
    if (totread > 20479)
        fprintf(o, "Total kbytes read: %ld", totread / 1024);
    else
        fprintf(o, "Total bytes read: %ld", totread);
    if (totwrite > 20479)
        fprintf(o, "   Total kbytes written %ld\n", totwrite / 1024);
    else
        fprintf(o, "   Total bytes written %ld\n", totwrite);
    lib_printfails(o, frag);
    send_printrty(o, frag);
    if (!g_bad.empty()) {
        fprintf(o, "\n");
        if (g_bad.size() == 1)
            fprintf(o, "Last bad username\n");
        else
            fprintf(o, "Last %d bad usernames\n", static_cast<int>(g_bad.size()));
        for (const auto& b : g_bad) fprintf(o, "%20s: %d times\n", b.name.c_str(), b.count);
        if (frag) g_bad.clear();
    }
    fprintf(o, "\n");
}

// Names are compared with case. A repeat raises the count without moving the entry, so when an
// eleventh name arrives the earliest added one goes, however high its count.
void baduser_add(const char* s) {
    if (!s) return;
    for (auto& b : g_bad) {
        if (b.name == s) {
            b.count++;
            return;
        }
    }
    if (g_bad.size() >= 10) g_bad.erase(g_bad.begin());
    g_bad.push_back({s, 1});
}

int baduser_count() { return static_cast<int>(g_bad.size()); }

const char* baduser_name(int i) {
    return i >= 0 && i < static_cast<int>(g_bad.size()) ? g_bad[static_cast<size_t>(i)].name.c_str() : nullptr;
}

void autohost_store(const char* dom) {
    if (dom) g_autohost.insert(g_autohost.begin(), dom);
}

int autohost_find(const char* who) {
    if (!who) return 0;
    for (const auto& d : g_autohost)
        if (strcasecmp(d.c_str(), who) == 0) return 1;
    return 0;
}

void autohost_ini(int) { g_autohost.clear(); }

// Leaves last_alias as it is, so the timed run in misc_background is not put off.
void alias_relayhook() { alias_reload(last_alias, 1); }

void add_hash(std::string& dir, std::string& xto) {
    std::string part;
    std::string invalid;
    int level;
    {
        conf_global g;
        invalid = vkc_get(M_INVALID_CHARS);
        level = atoi(vkc_get(M_HASH));
    }
    // xto is still being read here, so the encoded name goes to part and replaces xto afterwards.
    hash_new(dir, xto.c_str(), invalid.c_str(), level, 0, &part);
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    xto = part;
}

void ras_checkall() {}
int ras_hangup() { return 0; }

namespace {

// The loop runs the scheduler after its passes; the own addresses found at
// start-up are learned as local hosts.
[[maybe_unused]] const bool g_on_loop = [] {
    // Runs during static initialisation, with no call needed from elsewhere. g_autohost is defined
    // above and so is already constructed when autohost_store is handed out.
    tcp_pass().scheduler = misc_background;
    tcp_pass().local_address = autohost_store;
    return true;
}();

}  // namespace

}  // namespace tolmar
