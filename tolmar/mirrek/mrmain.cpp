// mrmain - the watchdog's start-up, signal flags and shutdown
//
// TERM and QUIT end the watchdog at the next check of the flags without
// touching the services or their pid files; crash signals write a fixed
// line and end with a failure status; HUP is only logged.
#include "mrmain.h"

#include <dirent.h>
#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/libhooks.h"
#include "common/wildrep.h"
#include "minion.h"
#include "mrconf.h"
#include "mrlog.h"
#include "mrmail.h"
#include "vksvr.h"

namespace mirrek {

namespace {

// A handler may only write an object of this type. The value is the signal number, and 0 means
// that none has arrived.
volatile sig_atomic_t g_hup = 0;
volatile sig_atomic_t g_exit_sig = 0;

void on_hup(int) { g_hup = 1; }
void on_exit_sig(int sig) { g_exit_sig = sig; }
// Calls only write and _exit, which a signal handler may use; log would allocate memory and use
// stdio, which the interrupted code may hold half changed.
void on_crash(int sig) {
    char msg[] = "Got exit signal 00\n";
    // Offsets 16 and 17 are the two zeros of the text: signal 11 prints as "11" and ends with
    // status 139.
    msg[16] = static_cast<char>('0' + (sig / 10) % 10);
    msg[17] = static_cast<char>('0' + sig % 10);
    ssize_t ignored = write(2, msg, sizeof msg - 1);
    (void)ignored;
    _exit(128 + sig);
}

// SA_RESETHAND is set after the first three handlers are in place, so only the crash signals fall
// back to the default action once caught. With SIGPIPE ignored, writing to a closed connection
// returns an error instead of ending the watchdog.
void install_signals() {
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_hup;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = on_exit_sig;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    sa.sa_handler = on_crash;
    sa.sa_flags = SA_RESETHAND;
    for (int s : {SIGTRAP, SIGBUS, SIGSEGV, SIGFPE}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// The watch-file names of mirrek_path, at most 1000 of at most 63 characters.
std::vector<std::string> watch_names(const std::string& dir) {
    // Stays empty when the directory cannot be opened, which mirrek_run then treats as nothing to
    // do.
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (fnmatch("*.wat", e->d_name, 0) != 0) continue;
        if (strlen(e->d_name) > 63 || names.size() >= 1000) {
            log("*** Warning *** skipping watch file %s", printable(e->d_name).c_str());
            continue;
        }
        names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

// vksvr_sleep returns 0 at once when the admin port is not open; mr_wait then supplies the pause,
// so the watch loop does not spin.
void port_sleep(int seconds) {
    if (!vksvr_sleep(seconds)) mr_wait(seconds);
}

}  // namespace

void mr_signals_poll() {
    if (g_hup) {
        // Cleared before logging, so that a HUP arriving during the log call is kept for the next
        // poll.
        g_hup = 0;
        log("Got HUP signal");
    }
    if (g_exit_sig) {
        log("Got exit signal %d", static_cast<int>(g_exit_sig));
        exit(0);
    }
}

void mr_wait(int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
        mr_signals_poll();
        lib_sleep_ms(100);
    }
    // Catches a signal that came during the last 100 ms, and gives one poll even for 0 seconds.
    mr_signals_poll();
}

int mirrek_run(const char* conf_path) {
    MrConf& conf = mr_conf();
    if (!gethome(conf_path)) {
        if (!conf.found) log("*** FATAL *** No config file found.");
        printf("*** FATAL *** No mirrek_path entry in config file\n");
        return 1;
    }
    mr_log_reset();
    install_signals();
    log("** Checking for another mirrek");
    // Must come before vksvr_init, or the probe would meet our own port. A refusal text also
    // counts as a running watchdog, since it does not begin with ERR.
    std::string reply = testport(conf.mrport ? conf.mrport : 7110);
    if (!reply.empty() && reply.compare(0, 3, "ERR") != 0) {
        printf("mirrek is already active!!\n");
        return 1;
    }
    log("** OK, no other mirrek found");
    log("********** mirrek v%s commencing on %s", MIRREK_VERSION, log_date().c_str());
    lib_detach();
    putpid();
    std::string nostart = conf.home + "nostart.dat";
    // Read before the unlink below, so the file affects one start only.
    int dontstart = access(nostart.c_str(), R_OK) == 0 ? 1 : 0;
    log(dontstart ? "*** Found %s" : "*** Didn't find %s", nostart.c_str());
    unlink(nostart.c_str());
    int count = 0;
    for (const std::string& name : watch_names(conf.home)) {
        int r = crunchfile(name, dontstart);
        if (r > 0 || r < -9) count++;
    }
    if (count == 0) {
        log("*** FATAL *** Nothing to do");
        return 1;
    }
    log("** Found %d processes to watch", count);
    mr_wait(5);
    // The result is not needed: without the port, port_sleep waits by itself.
    vksvr_init(conf.mrport);
    unlink((conf.home + "mirrek.exit").c_str());
    minion_set_hooks(port_sleep, mrmail, testport);
    minion_watch();
    log("*** Warning *** mirrek closing down");
    minion_scrub();
    log("Finished");
    return 0;
}

}  // namespace mirrek

namespace mirrek {
// Called by vksvr_sleep in each round, so signals are acted on while the port is served.
void vksvr_idle() { mr_signals_poll(); }
}  // namespace mirrek
