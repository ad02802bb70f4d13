// pop3_bg - the POP3 server's background work and scheduled commands
//
// Everything here runs between loop passes in short steps.  Configuration
// rereads requested by SIGHUP or by a refused address happen here, never in a
// signal handler.  Scheduled commands are handed to the manager command set
// (pop3_xtra) through a hook; until one is installed they are logged and
// skipped.
#include "keskel/pop3_bg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <list>
#include <sstream>

#include "common/dotlock.h"
#include "common/libhooks.h"
#include "common/wildrep.h"
#include "keskel/pop3_auth.h"
#include "keskel/pop3_config.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_log.h"
#include "keskel/pop3_login.h"
#include "keskel/pop3_slave.h"
#include "keskel/pop3_tcp.h"
#include "keskel/pop3_usercmd.h"
#include "keskel/pop3_users.h"
#include "keskel/store_auth.h"
#include "keskel/store_bull.h"
#include "keskel/store_conf.h"
#include "keskel/store_log.h"

namespace keskel {

namespace {

// The two time fields stay as pattern text and are matched again at each minute step, so nothing
// about the next run time is stored.
struct RegularNode {
    std::string command, hours, minutes;
};

std::list<RegularNode> g_regular;  // head first: the reverse of the file's order
int w_reload = 0;
// Kept apart from w_reload: this one asks for the file to be read again, while w_reload drives the
// stepwise combine in tcp_background.
volatile int g_reload_wanted = 0;
// All but lastsec hold the time of the last run of a slower job. Zero means the job has not run
// yet, and each job treats that in its own way.
time_t lastsec = 0, lmin = 0, last = 0, last_exp = 0, xmin = 0;
long lday = 0;
// Counts loop passes down to the minute step; starting at 1 lets the very first pass reach it.
int freq = 1;
void (*g_manager)(int, const char*) = nullptr;
void (*g_status)(int) = nullptr;       // the status report (pop3_xtra)
void (*g_combined)(int) = nullptr;     // the end of a reload after the combine
void (*g_signals)() = nullptr;

std::string g_good_conf;  // text of the last configuration file read without error
bool g_have_good = false;

void do_reload_now() {
    // Cleared before the work starts, so a request that arrives during the reread stays set and is
    // served by a later pass.
    g_reload_wanted = 0;
    std::string path = keskel_ini_path();
    imsg("Rereading configuration %s", path.c_str());
    bg_reread_config(path.c_str());
    bull_init();
    bull_find();
    users_set_drop_flags();
    regular_init();
}

}  // namespace

int bg_reread_config(const char* path) {
    int r = ini_readp(path);
    // Results 0 and 2 both count as a good read, and only then does the text replace the
    // remembered copy.
    if (r == 0 || r == 2) {
        bg_remember_config();
        return 1;
    }
    // a broken file must not leave the server on built-in defaults
    // (other drop and bin paths): go back to the last good text
    emsg("Rereading %s failed, keeping the previous settings: %s", path, vkc_serrors());
    if (g_have_good) {
        std::string tmp = keskel_ini_path() + "_lastgood";
        // O_EXCL refuses an existing name, so a leftover from an interrupted run has to go first.
        // Mode 0600 keeps the copied settings readable by the owner only.
        unlink(tmp.c_str());
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            bool ok = write(fd, g_good_conf.data(), g_good_conf.size()) == static_cast<ssize_t>(g_good_conf.size());
            close(fd);
            // After a short write the copy is not loaded, since half a file would give half the
            // settings. The function still returns 0 when the old text was restored.
            if (ok) ini_readp(tmp.c_str());
            unlink(tmp.c_str());
        }
    }
    return 0;
}

void bg_remember_config() {
    std::ifstream in(keskel_ini_path(), std::ios::binary);
    // When the file cannot be opened, the text remembered earlier stays in place.
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    g_good_conf = ss.str();
    g_have_good = true;
}

void wreload(int flag) { w_reload = flag; }
void request_reload() { g_reload_wanted = 1; }
void bg_set_manager_hook(void (*fn)(int, const char*)) { g_manager = fn; }
void bg_set_status_hook(void (*fn)(int)) { g_status = fn; }
void bg_set_combined_hook(void (*fn)(int)) { g_combined = fn; }
void bg_set_signal_hook(void (*fn)()) { g_signals = fn; }

void bg_reset() {
    lastsec = lmin = last = last_exp = xmin = 0;
    lday = 0;
    freq = 1;
}

// Returns 1 as soon as one comma item fits; an empty or null pattern matches nothing. Only the
// first 100 characters of the pattern count.
int time_match(int value, const char* pattern) {
    std::string p = std::string(pattern ? pattern : "").substr(0, 100);
    if (p.empty()) return 0;
    std::string v = std::to_string(value);
    std::stringstream ss(p);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (item.empty()) continue;
        size_t dash = item.find('-');
        if (dash != std::string::npos && dash > 0) {
            int a = atoi(item.substr(0, dash).c_str());
            int b = atoi(item.substr(dash + 1).c_str());
            // A range whose start is above its end wraps around. With "22-3", 23 fits because it
            // is at least 22, 2 fits because it is at most 3, and 12 fits neither and moves on to
            // the next item.
            if (a < b) {
                if (value >= a && value <= b) return 1;
            } else if (a == b) {
                // a range of one number is that number, not every hour
                if (value == a) return 1;
            } else if (value >= a || value <= b) {
                return 1;
            }
            continue;
        }
        if (match_wild(item.c_str(), v.c_str())) return 1;
    }
    return 0;
}

int conf_isat(const char* minutes, const char* hours) {
    time_t t = lib_timesec();
    struct tm tm;
    localtime_r(&t, &tm);
    return time_match(tm.tm_min, minutes) && time_match(tm.tm_hour, hours);
}

void regular_free() {
    imsg("freeing regular pondet commands");
    g_regular.clear();
}

void regular_init() {
    if (!g_regular.empty()) regular_free();
    imsg("loading regular pondet commands");
    int k = pkey("regular");
    // A negative key skips the loop, and the first missing or empty entry ends the list. A
    // malformed entry is only logged and passed over.
    for (int i = 0; k >= 0; i++) {
        const char* v = vkc_getn(k, i);
        if (!v || !*v) break;
        std::string s = v;
        // For "0,30 8-17 cmd arg" the positions are a=0, ae=4, b=5 and be=9, and the command
        // starts at 10. A missing field gives npos, which each later step passes on, so the single
        // test of be catches it.
        size_t a = s.find_first_not_of(' ');
        size_t ae = a == std::string::npos ? a : s.find(' ', a);
        size_t b = ae == std::string::npos ? ae : s.find_first_not_of(' ', ae);
        size_t be = b == std::string::npos ? b : s.find(' ', b);
        if (be == std::string::npos || be + 1 >= s.size()) {
            emsg("found illegal regular command %s", v);
            continue;
        }
        RegularNode n;
        n.minutes = s.substr(a, ae - a).substr(0, 511);
        n.hours = s.substr(b, be - b).substr(0, 511);
        n.command = s.substr(be + 1).substr(0, 511);
        dmsg("added command {%s}", n.command.c_str());
        g_regular.push_front(n);
    }
}

int regular_count() { return static_cast<int>(g_regular.size()); }

void regular_execute() {
    if (g_regular.empty()) return;
    // One channel serves all commands due in this step. If none can be had, they are skipped and
    // not kept for later.
    int c = tcp_getchan();
    if (c < 0) return;
    for (const auto& n : g_regular) {
        if (!conf_isat(n.minutes.c_str(), n.hours.c_str())) continue;
        dmsg("executing regular pondet command {%s}", n.command.c_str());
        std::string line = ("x " + n.command).substr(0, 511);
        if (g_manager)
            g_manager(c, line.c_str());
        else
            imsg("no manager command set in this server; regular command {%s} skipped", n.command.c_str());
    }
    tcp_close(c);
}

// Must not block for long, as it runs between loop passes. The pools are polled first, so answers
// are collected before new processes are started.
void tcp_background() {
    if (g_signals) g_signals();
    achan_poll();
    schan_poll();
    if (achan_test()) achan_spawn();
    if (schan_test()) schan_spawn();
    if (g_reload_wanted) do_reload_now();
    if (w_reload) {
        // Called once per pass while the flag is set. A result of 0 leaves the flag alone and the
        // next pass goes on; any other result ends the combine and goes to the hook.
        int r = vkc_combine(nullptr, nullptr, 1);
        if (r != 0) {
            w_reload = 0;
            if (g_combined) g_combined(r);
        }
    }
    time_t now = lib_timesec();
    if (now != lastsec) {
        lastsec = now;
        if (ptrue("auth_nocache")) auth_user_cache_free();
        std::string ex = file_mirrek("keskel.exit");
        if (access(ex.c_str(), F_OK) == 0) {
            imsg("Found %s, so shutting down\n", ex.c_str());
            // Removed before the shutdown is set, or the next server start would find it and stop
            // again.
            unlink(ex.c_str());
            tcp_set_shutdown(now + 1);
        }
        if (now & 1) dotlock_idle();
        drop_retry();
    }
    // Passes are counted first, and freq is refilled even when the time test below then returns,
    // so that test is made once in 20 passes.
    if (--freq > 0) return;
    freq = 20;
    // Whole minutes: 59 seconds give 0 and return. With steps at least 60 seconds apart, a
    // scheduled command is not run twice within the same clock minute.
    if ((now - lmin) / 60 == 0) return;
    int expire_mins = pint("expire_mins");
    lmin = now;
    if (check_logfile()) emsg("found that logfile had been deleted - created new logfile");
    regular_execute();
    bull_find();
    access_rewrite();
    int log_status = *pget("log_status") ? pint("log_status") : 600;
    // The comparison is strict, so with the default of 600 the next report comes at 601 whole
    // minutes. The first minute step reports at once.
    if (last == 0 || (now - last) / 60 > log_status) {
        if (g_status) g_status(-1);
        last = now;
    }
    // Starts the interval at the first minute step, so expiry does not run right after a start. An
    // expire_mins of 0 or less turns it off.
    if (last_exp == 0) last_exp = now;
    if (expire_mins > 0 && (now - last_exp) / 60 > expire_mins) {
        int size = *pget("expire_size") ? pint("expire_size") : 1000;
        int age = *pget("expire_age") ? pint("expire_age") : 366;
        schan_expire(size, age);
        last_exp = now;
    }
    if (xmin == 0 || (now - xmin) / 60 >= 60) {
        xmin = now;
        save_userf();
    }
    // Days are counted in UTC, unlike the local time used for scheduled commands. As lday starts
    // at 0, the first minute step also clears the cache.
    long day = static_cast<long>(now / 86400);
    if (day != lday) {
        imsg("Clearing user authentication cache %ld!=%ld\n", day, lday);
        lday = day;
        auth_user_cache_free();
        dmsg("Finished clearing user auth cache\n");
    }
}

namespace {
// the loop runs the background step after every pass
struct LoopWiring {
    // Runs during static initialization, so the hooks are set without any call from the server's
    // start code.
    LoopWiring() {
        tcp_set_background_hook(tcp_background);
        tcp_set_reload_hook(request_reload);
    }
} g_loop_wiring;
}  // namespace

}  // namespace keskel
