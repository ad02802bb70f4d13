// pop3_start - start-up, signals and the exit of the POP3 server
//
// The start order matters: the log is rotated only after the configuration
// named its directory, the listener is opened before the user index is
// loaded, and the umask is set last so that files of the start keep their
// own modes.
#include "keskel/pop3_start.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "common/dotlock.h"
#include "common/flock.h"
#include "common/lang.h"
#include "common/libhooks.h"
#include "common/prof.h"
#include "common/wildrep.h"
#include "keskel/pop3_auth.h"
#include "keskel/pop3_bg.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_config.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_log.h"
#include "keskel/pop3_mgr.h"
#include "keskel/pop3_paths.h"
#include "keskel/pop3_slave.h"
#include "keskel/pop3_tcp.h"
#include "keskel/pop3_users.h"
#include "keskel/pop3_xtra.h"
#include "keskel/store_bull.h"
#include "keskel/store_burst.h"
#include "keskel/store_conf.h"
#include "keskel/store_log.h"
#include "mailid/mailid.h"

namespace keskel {

namespace {

// A reference to the string behind keskel_ini_file(), so assigning g_ini in keskel_main changes
// the name that callers of that function get.
std::string& g_ini = keskel_ini_file();
// Written inside signal handlers, hence volatile sig_atomic_t. g_term holds the signal number
// itself, with 0 meaning none is waiting.
volatile sig_atomic_t g_hup = 0;
volatile sig_atomic_t g_term = 0;
volatile sig_atomic_t g_fatal = 0;
int done_exit = 0;

const char* kVersion = "2.9x5";
const char* kBuild = "Sep 24 2001";

void on_hup(int) { g_hup = 1; }
void on_term(int sig) { g_term = sig; }

// on_fatal - crash signals: let go of the dot locks and dump core
void on_fatal(int sig) {
    // A different crash signal raised while the locks are being released lands here and aborts at
    // once instead of starting the release again.
    if (g_fatal) abort();
    g_fatal = sig;
    dotlock_exit_signal();
    signal(SIGABRT, SIG_DFL);
    abort();
}

void fatal(const char* what) {
    emsg("*** FATAL *** %s", what);
    fprintf(stderr, "*** FATAL *** %s\n", what);
    close_log();
    exit(1);
}

// Must run before log_set_stdout(0) and the detach. The flush matters because text left in stdio's
// buffer could be lost or printed twice across a fork.
void log_fork() {
    printf("KESKEL %s forking...\n", kVersion);
    printf(" Log file:\t%s\n", log_path_name().c_str());
    printf(" Port:\t\t%s\n", pget("pop_port"));
    if (*pget("bind_in")) printf(" Binding to:\t%s\n", pget("bind_in"));
    fflush(stdout);
}

// tcp_pass calls this just before _exit, which runs no atexit handlers or destructors, so whatever
// has to be saved or closed must be done in here.
void loop_exit() { keskel_shutdown_files(); }

void signals_in_background() { pop3_signals(); }
}  // namespace


void keskel_exit(const char*, const char*, int) {
    if (!done_exit) done_exit = 1;
    exit(1);
}

// The log is closed last because the steps before it still write messages.
void keskel_shutdown_files() {
    dotlock_exit();
    imsg("Closing down Slave Chans\n");
    schan_exit_all();
    achan_exit_all();
    imsg("Closing stats file\n");
    close_stats();
    imsg("Save userfile\n");
    save_userf();
    imsg("Remove PIDF\n");
    remove_pidf();
    imsg("Close Logfile....\n");
    close_log();
}

void pop3_signals() {
    if (g_hup) {
        // Cleared before the reload is requested, so a SIGHUP arriving meanwhile is kept for the
        // next call. Several that arrive between two calls count as one.
        g_hup = 0;
        emsg("keskel: Signal %d SIGHUP", SIGHUP);
        request_reload();
    }
    if (g_term) {
        int sig = g_term;
        g_term = 0;
        emsg("keskel: Signal %d exiting", sig);
        dotlock_exit();
        close_stats();
        close_log();
        signal(SIGABRT, SIG_DFL);
        abort();
    }
}

// Raises the soft limit to the hard one, e.g. 1024 to 4096. It has to precede tcp_set_maxchans,
// which derives the channel limit from the soft value.
void init_limits() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    if (rl.rlim_cur == RLIM_INFINITY) {
        imsg("Good, no FILE OPEN limit on this machine\n");
        return;
    }
    imsg("Current file open limit is %d\n", static_cast<int>(rl.rlim_cur));
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) filemsg("Set rlimit failed\n");
    imsg("Current RLIMIT_NOFILE is now set to %d\n", static_cast<int>(rl.rlim_max));
}

void sig_init() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_hup;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_fatal;
    for (int s : {SIGTRAP, SIGBUS, SIGQUIT, SIGSEGV, SIGFPE}) sigaction(s, &sa, nullptr);
    // Writing to a socket whose client has gone then fails with EPIPE, which ends one channel,
    // instead of a signal that would end the server.
    signal(SIGPIPE, SIG_IGN);
}

int keskel_main(int argc, char** argv) {
    mailid_init();
    g_ini = mailid_config().substr(0, 127);
    signal(SIGFPE, SIG_IGN);
    signal(SIGVTALRM, SIG_IGN);
    signal(SIGPROF, SIG_IGN);
    lang_init();

    // Options are matched in one fixed order and unmatched words are ignored: with "-port 1110 -i
    // x.ini" the port is taken but -i is not. An option lacking its value is skipped too.
    int ai = 1;
    bool foreground = false;
    std::string ini_opt;
    if (ai < argc && !strcmp(argv[ai], "-foreground")) {
        foreground = true;
        ai++;
    }
    if (ai < argc && !strcmp(argv[ai], "-version")) {
        printf("KESKEL %s.  Build date %s.\n", kVersion, kBuild);
        return 0;
    }
    if (ai + 1 < argc && !strcmp(argv[ai], "-i")) {
        ini_opt = argv[ai + 1];
        ai += 2;
    }
    std::string port;
    if (ai + 1 < argc && !strcmp(argv[ai], "-port")) {
        port = argv[ai + 1];
        ai += 2;
    }
    if (ai < argc && !strcmp(argv[ai], "-foreground")) foreground = true;

    // The old configuration name is taken over only when no file was named:
    // a test or a second server started with -i never touches /etc.
    const char* old = "/etc/keskel.conf";
    struct stat st;
    if (ini_opt.empty() && stat(old, &st) == 0) {
        // rename() would silently replace an existing target and lose its settings, so with both
        // files present the start stops and leaves the merge to the administrator.
        if (stat(g_ini.c_str(), &st) == 0) {
            printf("Error: Found both %s and %s\n", old, g_ini.c_str());
            printf("       The settings from keskel.conf must be added to %s\n", g_ini.c_str());
            printf("       then delete keskel.conf and restart keskel\n");
            return 1;
        }
        if (rename(old, g_ini.c_str()) != 0 && errno != ENOENT) {
            printf("Rename %s to %s failed\n", old, g_ini.c_str());
            printf("       The settings from keskel.conf must be added to %s\n", g_ini.c_str());
            printf("       then delete keskel.conf and restart keskel\n");
            return 1;
        }
    }
    // Only now may -i replace the name, since the takeover above needs the default one as its
    // target. An empty port leaves the choice to pop_port.
    if (!ini_opt.empty()) g_ini = ini_opt.substr(0, 127);
    tcp_set_port_text(port);

    // Hooks are registered before the first configuration read, so anything that read calls
    // through them finds them set.
    pop3_log_install();
    pchan_hooks_install();
    paths_hooks_install();
    store_prog_hooks hooks;
    hooks.tcp_init_poptimeout = tcp_init_poptimeout;
    hooks.schan_init = [](int n) { schan_init(n); };
    hooks.achan_init = [](int n) { achan_init(n); };
    hooks.acache_init = acache_init;
    hooks.nusers = users_count;
    store_set_prog_hooks(hooks);
    int r = ini_readp(g_ini.c_str());
    if (r != 0) {
        if (r == 2) fatal("no manager password is stored; set one with pondet before starting keskel");
        std::string why = std::string("Cannot read configuration ") + g_ini + ": " + vkc_serrors();
        fatal(why.c_str());
    }
    tcp_init_poptimeout();
    bg_remember_config();
    const char* lf = pget("language_file_keskel");
    // The test for an empty name comes first, so lang_read is tried only with a configured file; a
    // failed read also falls back to English.
    if (!*lf || !lang_read(lf)) lang_english();

    if (foreground) {
        imsg("Running keskel in foreground");
    } else {
        log_fork();
        log_set_stdout(0);
        // A failed detach is only logged, and the server carries on in the current process.
        if (lib_detach() != 0) emsg("keskel: detach failed");
    }
    std::string lp = ppath("log_path");
    if (!lp.empty()) {
        std::string slog = lp + "/tanvik.log";
        if (unlink(slog.c_str()) == 0)
            imsg("Removed %s", slog.c_str());
        else if (errno != ENOENT)
            emsg("Failed to remove %s - %s", slog.c_str(), strerror(errno));
    }
    unlink(file_mirrek("keskel.exit").c_str());
    // Written after the detach, because an id taken before a fork would name the parent. Later
    // start failures must therefore call remove_pidf before fatal, which does not return.
    write_pidf();
    bull_init();
    bull_find();
    inilog();
    imsg("KESKEL %s Starting", kVersion);
    // Zero means no shutdown is pending; tcp_pass treats any other value as the time by which to
    // end.
    tcp_set_shutdown(0);
    sig_init();
    init_limits();
    dmsg("Loading TCP");
    tcp_startup();
    keskel_ini();
    regular_init();
    pf_init_pop();
    // -1 asks tcp_init to open its own socket. If the port is taken, the start ends here before
    // the user index is touched. Clients connecting from now on wait in the listen queue until
    // tcp_wait runs.
    if (!tcp_init(-1)) {
        remove_pidf();
        fatal("Cannot open the POP3 listening socket");
    }
    dotlock_setid(pget("lock_id"));
    // the loop never waits long for a drop's dot lock: a busy drop is retried as a locked one
    store_set_drop_lock_wait(0);
    myflock_set_fcntl(ptrue("lock_fcntl"));
    imsg("Locking style is (%s)\n", myflock_style());
    if (!users_init()) {
        remove_pidf();
        fatal("Cannot load the user index");
    }
    srand(static_cast<unsigned>(lib_timesec()));
    online();
    mgr_install();
    if (!achan_first()) {
        remove_pidf();
        fatal("Cannot start the first authentication process");
    }
    schan_first();
    // Replaces the default of 100 channels. With max_sessions 100, two files per session and no
    // external authentication, it wants 32 + 200 = 232 descriptors and allows (232 - 32) / 2 = 100
    // channels; a limit of 128 descriptors would allow 48.
    tcp_set_maxchans();
    tcp_set_exit_hook(loop_exit);
    bg_set_signal_hook(signals_in_background);
    // Files created with mode 0666 from here on come out as 0660: no access for others and no
    // execute bits.
    umask(0117);
    // Never returns: the process ends inside the loop, through tcp_pass's _exit or the abort in
    // pop3_signals.
    tcp_wait();
}

}  // namespace keskel
