// brusk - start-up, main loop, signals and pid file (see brusk.h)
#include "brusk/brusk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "brusk/dup.h"
#include "brusk/footer.h"
#include "brusk/ini.h"
#include "brusk/intake.h"
#include "brusk/lib.h"
#include "brusk/list.h"
#include "brusk/log.h"
#include "brusk/msgstate.h"
#include "brusk/stop.h"
#include "brusk/svr.h"
#include "common/dotlock.h"
#include "common/flock.h"
#include "common/lang.h"
#include "common/tcplib/tcplib.h"
#include "common/wildrep.h"

namespace brusk {

namespace {

// Runs the list server process from start to stop. brusk_main loads the settings and lists, lets
// options handle a test run, or else detaches, takes the admin port and repeats one_turn until the
// shutdown flag is up. The signal handlers leave their news in got_hup and got_exit, which
// sig_poll reads from the loop. check_config and check_lists compare a file's time with the last
// one seen and reload on a difference. settings_applied has to follow a read of the configuration,
// because it renews copies of settings kept elsewhere.
constexpr const char* kPlatform = "BSDI";
constexpr const char* kBuildDate = "Sep 24 2001";
constexpr int kRounds = 10;

volatile sig_atomic_t got_hup = 0;
volatile sig_atomic_t got_exit = 0;  // the last stop signal, 0 for none
bool nodetach = false;
// Both times start at 0 and brusk_main does not set them after its own load, so the first turn
// reads both files again.
time_t lastmod_lists = 0;
time_t lastmod_config = 0;
char crash_log[1024] = "";  // where a crashing process leaves its last line

void on_hup(int) { got_hup = 1; }
void on_exit_signal(int sig) {
    got_exit = sig;
    set_shutdown();
}

// on_crash - only async-signal-safe calls: a fixed line, then a core image
void on_crash(int sig) {
    static const char text[] = "brusk: fatal signal, aborting\n";
    ssize_t ignored = write(2, text, sizeof text - 1);
    if (crash_log[0] != '\0') {
        // No O_CREAT: the line goes into a log that already exists or is dropped, and a symbolic
        // link is refused.
        int fd = open(crash_log, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            ignored = write(fd, text, sizeof text - 1);
            close(fd);
        }
    }
    (void)ignored;
    signal(sig, SIG_DFL);
    abort();
}

void settings_applied() {
    tcplib::tcp_set_logdata(ini_true(I_LOG_DATA));
    std::string path = log_name(0);
    // Worked out ahead of time, because a crash handler may not build strings or ask for the log
    // name.
    ncpy(crash_log, path.c_str(), sizeof crash_log - 1);
}

// test_file - the options -testlist, -testrequest, -testbounce
int test_file(const char* file, int mode) {
    if (file == nullptr) return 0;
    List* juggle = list_find_name("juggle");
    if (juggle == nullptr) {
        emsg("List juggle does not exist");
        std::printf("List juggle does not exist\n");
        return 0;
    }
    serving_set(l_nameonly(juggle) + "-request");
    process_file(juggle, file, mode);
    return 0;
}

// test_dup - the option -dup: count senders read from standard input
int test_dup() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "stop") break;
        if (line == "hour") {
            hourly_subtract();
            continue;
        }
        imsg("number of emails =%d", dup_count(line));
        table_del();
    }
    return 0;
}

struct TestOption {
    const char* name;
    int mode;
};
const TestOption kTestOptions[] = {
    {"-testlist", M_LIST}, {"-testrequest", M_REQUEST}, {"-testbounce", M_BOUNCE},
};

// options - -1 to go on with the start-up, else the exit status of a test mode
int options(int argc, char** argv) {
    // Arguments are taken in order and a test option returns at once, so what follows it and its
    // file name is not looked at. Unknown arguments are passed over.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-nodetach") nodetach = true;
        if (a == "-dup") return test_dup();
        for (const TestOption& t : kTestOptions) {
            if (a == t.name) return test_file(i + 1 < argc ? argv[i + 1] : nullptr, t.mode);
        }
    }
    return -1;
}

// one_turn - a turn of the main loop
void one_turn() {
    check_newmail();
    dmsg("Check config ");
    check_config();
    dmsg("Check lists ");
    check_lists();
    dmsg("Sleep 10 seconds");
    // The wait is cut into one-second rounds with the flag tested before each, so a stop request
    // waits for about one round, not ten.
    for (int round = 0; round < kRounds && !shutting_down(); round++) {
        vksvr_sleep(1);
        sig_poll();
        if (exit_file_seen()) {
            set_shutdown();
            imsg("Found brusk.exit, shutting down");
        }
    }
    dmsg("Wake up");
    hourly_subtract();
    ini_checks();
}

}  // namespace

void sig_init() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_hup;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = on_exit_signal;
    for (int s : {SIGTERM, SIGTRAP, SIGQUIT, SIGFPE}) sigaction(s, &sa, nullptr);
    sa.sa_handler = on_crash;
    for (int s : {SIGBUS, SIGSEGV}) sigaction(s, &sa, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
    // server.
    signal(SIGPIPE, SIG_IGN);
}

void sig_poll() {
    if (got_hup) {
        // Cleared before logging, so a HUP that arrives meanwhile is kept for the next call. The
        // signal is just logged; reloads go by file time.
        got_hup = 0;
        emsg("Got HUP signal");
    }
    if (got_exit) {
        emsg("Got exit signal %d", static_cast<int>(got_exit));
        got_exit = 0;
        set_shutdown();
    }
}

void check_config() {
    std::string path = file_list("lists.dat");
    time_t t = lib_file_mod(path);
    // Tests for a difference, not for a later time, so putting back an older file also causes a
    // reload.
    if (t == lastmod_lists) return;
    list_reload(path);
    // Stores the time read before the reload, so a file saved during it with a newer time is
    // loaded on the next turn.
    lastmod_lists = t;
}

void check_lists() {
    std::string path = varnok_conf();
    time_t t = lib_file_mod(path);
    if (t == lastmod_config) return;
    ini_reload(path);
    settings_applied();
    lastmod_config = t;
}

int write_pidf() {
    std::string path = file_mirrek("brusk.pid");
    // brusk_main has set umask 077 by now, so mode 0644 ends as 0600.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        emsg("write_pidf: Cant open pid file %.200s", path.c_str());
        return 0;
    }
    std::string text = std::to_string(getpid()) + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first in the test so that the descriptor is released even after a short write.
    ok = close(fd) == 0 && ok;
    if (!ok) emsg("write_pidf: Cant open pid file %.200s", path.c_str());
    return ok ? 1 : 0;
}

int remove_pidf() {
    std::string path = file_mirrek("brusk.pid");
    if (unlink(path.c_str()) != 0) {
        emsg("remove_pidf: Cant remove pid file %.200s", path.c_str());
        return 0;
    }
    return 1;
}

int brusk_main(int argc, char** argv) {
    // What the list server writes holds list mail, member addresses or the
    // list password: its files are its own (pid file and log included)
    umask(077);
    lang_set_style(LangStyle::list_server);
    lang_init();
    sig_init();
    log_install();
    cache_init();

    std::string conf = varnok_conf();
    if (!ini_read(conf)) {
        std::printf("FATAL, config file could not be read\n");
        return 0;
    }
    settings_applied();
    std::printf("BRUSK V%.200s %.200s starting, logging to %.200s, build date %.200s\n", BRUSK_VERSION,
                kPlatform, log_name(0).c_str(), kBuildDate);
    std::fflush(stdout);

    log_rotate();
    ini_checks();
    imsg("BRUSK V%.200s %.200s started, build date %.200s", BRUSK_VERSION, kPlatform, kBuildDate);

    if (ini_get(I_BRUSK_PATH).empty()) {
        emsg("brusk_path must be defined in %s", conf.c_str());
        std::printf("brusk_path must be defined in %s\n", conf.c_str());
        return 0;
    }
    if (!read_lists(file_list("lists.dat"))) {
        emsg("lists.dat file could not be read");
        return 0;
    }
    // Test modes run with settings and lists loaded, but before detaching and before the port is
    // taken, and they return here without a pid file.
    int rc = options(argc, argv);
    if (rc >= 0) return rc;

    myflock_set_fcntl(ini_true(I_LOCK_FCNTL));
    imsg("Locking style is (%s)\n", myflock_style());
    if (!nodetach && lib_detach() != 0) emsg("Cannot detach from the terminal");
    dotlock_setid(ini_get(I_LOCK_ID).c_str());  // after detaching: the holder text names the pid

    vksvr_set_shutdown_hook([] { cache_free(); });
    // The port also shows whether another server runs. Leaving here, before brusk.exit and the pid
    // file are touched, keeps that server's files as they are.
    if (!vksvr_init(SVR_PORT)) {
        emsg("Unable to listen on port 7111 so shutting down as their may already be a brusk running\n");
        return 0;
    }
    std::string exitf = file_mirrek("brusk.exit");
    dmsg("Removing (%.200s) ", exitf.c_str());
    // A leftover exit file would be seen in the first turn and stop the server again.
    unlink(exitf.c_str());
    write_pidf();

    while (!shutting_down()) {
        sig_poll();
        one_turn();
    }
    // A stop signal ends the loop through set_shutdown and may not have been logged yet.
    sig_poll();
    imsg("Shutdown requested, shutting down normally");
    unlink(exitf.c_str());
    remove_pidf();
    dotlock_exit();
    vksvr_close();
    return 0;
}

}  // namespace brusk
