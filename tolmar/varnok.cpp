// varnok - start-up, reload and exit of the SMTP server (see varnok.h)
//
// The order of the start-up steps matters: the configuration first, then the
// tables and directories that depend on it, the logs, the listeners (so a
// taken port fails before the process detaches), the pid file once the
// process id is final, and the remaining modules just before the loop.
#include "tolmar/varnok.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/dotlock.h"
#include "common/flock.h"
#include "common/lang.h"
#include "common/libhooks.h"
#include "common/prof.h"
#include "common/wildrep.h"
#include "mailid/mailid.h"
#include "tolmar/util/archive.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_footer.h"
#include "tolmar/core/crash.h"
#include "tolmar/util/dates.h"
#include "tolmar/dns/dns_bk.h"
#include "tolmar/dns/dns_cache.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/delivery/bomb.h"
#include "tolmar/core/fromip.h"
#include "tolmar/util/hash.h"
#include "tolmar/util/lib.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/misc.h"
#include "tolmar/core/qsync.h"
#include "tolmar/delivery/que.h"
#include "tolmar/lookups/robot.h"
#include "tolmar/delivery/robot_dlv.h"
#include "tolmar/delivery/send.h"
#include "tolmar/core/smtp_reply.h"
#include "tolmar/delivery/spamfilter.h"
#include "tolmar/util/stats.h"
#include "tolmar/core/tcp.h"
#include "tolmar/util/virtuser.h"
#include "tolmar/delivery/virusscan.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_VARNOK
#define VK_LM_BASE 0

namespace tolmar {


namespace {

std::string g_cfile = "/etc/varnok.conf";
bool g_atexit = false;
// Threads that sync queue pairs: enough for the syncs of concurrent sessions
// to overlap, few enough to cost nothing when idle.
constexpr int kSyncWorkers = 8;

// Returns a copy, since the getters hand out pointers into the store and a reload clears that
// store. A key with neither a value nor a default gives an empty string, so callers never have to
// test for null.
std::string gval(int key) {
    conf_global g;
    const char* v = vkc_xget(key);
    return v ? v : "";
}

// Stricter than gval: a line of the file must give the key and its value must not be empty. A
// default alone counts as unset, so the check lambda in lib_checkdirs passes over a directory
// known only by its default.
bool gset(int key) {
    conf_global g;
    const char* v = vkc_xget(key);
    return vkc_isset(key) && v && *v;
}

void set_logdata() {
    conf_global g;
    // Reset first, so a reload whose file no longer has the key turns the logging off. Otherwise
    // "true" gives 2, "some" gives 1 and other text gives 0, in any letter case.
    logdata = 0;
    if (vkc_isset(M_LOGDATA)) {
        const char* v = vkc_get(M_LOGDATA);
        logdata = strcasecmp(v, "true") == 0 ? 2 : strcasecmp(v, "some") == 0 ? 1 : 0;
    }
    logmime = strcasecmp(vkc_get(M_LOGMIME), "true") == 0 ? 1 : 0;
}

void set_noprintf() {
    conf_global g;
    // Quiet is the normal state: only the exact lower-case text "false" gives 0, so an empty value
    // or "False" still sets noprintf to 1.
    noprintf = strcmp(vkc_get(M_QUIET), "false") == 0 ? 0 : 1;
}

int chan_writer(int c, const char* text) { return smtp_reply_unlogged(c, text); }

void install_hooks() {
    log_install_lib_hooks();
    log_hooks h;
    h.chan_write = chan_writer;
    h.chan_isclosing = tcp_isclosing;
    h.write_stats = write_stats;
    h.check_archive = check_archive;
    h.trace_clear = trace_clear;
    log_set_hooks(h);
    lib_set_chan_hook(chan_writer);
    lib_set_hostname_hook(tcp_hostname);
    // The lambda captures nothing and reads the counters when it is called, so the statistics code
    // gets the totals of that moment and not those at installation.
    stats_set_totals_hook([](stats_totals& t) {
        t.totrcv = totrcv;
        t.totdlv = totdlv;
        t.totsend = totsend;
        t.tottrash = tottrash;
        t.totque = totque;
        t.totread = totread;
        t.totwrite = totwrite;
        t.ontime = ontime;
    });
}

// Descriptors 0 to 2 must be real before anything is opened: otherwise the
// first socket or file lands on them and a stray write to standard output
// corrupts it.
void ensure_std_fds() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // open returns the lowest free number and the loop runs upwards, so n normally equals fd
        // already, and closing it then would undo the repair. The copy is needed only when another
        // number came back.
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
}

void fatal_dirs() {
    vk_print("*** FATAL *** Problems with directory access\n");
    do_die();
}

void fatal_settings() {
    vk_print("*** FATAL *** Invalid config setting(s)\n");
    do_die();
}

void set_loglevel(bool announce) {
    std::string lvl;
    {
        conf_global g;
        lvl = vkc_get(M_LOGLEVEL);
    }
    // Both flags start from 0, so an unknown level behaves like the error level; the comparison is
    // case-sensitive. Start-up passes announce as true, while a reload sets the flags without a
    // log line.
    verbose = debose = 0;
    if (lvl == "info") {
        verbose = 1;
        if (announce) LOG_ERR("** loglevel info");
    } else if (lvl == "debug") {
        verbose = debose = 1;
        if (announce) LOG_ERR("** loglevel debug");
    } else if (announce) {
        LOG_ERR("** loglevel error");
    }
}

}  // namespace

// The pointer leads into g_cfile, so it holds only until vk_setconf or varnok_main assigns the
// path again.
const char* vk_getconf() { return g_cfile.c_str(); }

namespace {

// What the scheduler and the management verbs ask of the start-up module.
[[maybe_unused]] const bool g_on_proc = [] {
    proc_hooks& h = proc_hooked();
    h.reload = ini_reload;
    h.conf_path = vk_getconf;
    h.exit_file = mirrek_exitfile;
    h.remove_pid = mirrek_unpacify;
    return true;
}();

}  // namespace
void vk_setconf(const char* path) { g_cfile = path ? path : ""; }

int varnok_main(int argc, char** argv) {
    // Recognised only as the first argument, and answered before descriptors, hooks or the
    // configuration are touched.
    if (argc > 1 && strcmp(argv[1], "-version") == 0) {
        LOG_ERR("*** TOLMAR v %s (unix build %s)", TOLMAR_VERSION, TOLMAR_BUILD_DATE);
        return 0;
    }
    ensure_std_fds();
    srand(static_cast<unsigned>(lib_timesec()));
    fd_init();
    install_hooks();

    // The path has three sources and the later one wins: this built-in default, a non-empty answer
    // from mailid_config, then "-i" on the command line.
    g_cfile = "/etc/varnok.conf";
    mailid_init();
    std::string idconf = mailid_config();
    if (!idconf.empty()) g_cfile = idconf;
    bool nofork = false;
    for (int i = 1; i < argc; i++) {
        // The word after "-i" is taken as the path whatever it looks like, so "-i -nofork" names a
        // file "-nofork" and the process still detaches. A final "-i" with nothing after it is
        // ignored, as are unknown words; of several paths the last one counts.
        if (strcmp(argv[i], "-i") == 0 && i + 1 < argc) {
            g_cfile = argv[++i];
        } else if (strcmp(argv[i], "-nofork") == 0) {
            nofork = true;
        }
    }
    schizo = verbose = debose = 0;
    confuid = confgid = 0;

    // 1
    vk_print("** Reading %s\n", g_cfile.c_str());
    // Any non-zero result is fatal here, including -1 for an exceeded domain limit. Start-up makes
    // no second attempt, unlike ini_reload.
    if (vkc_read(g_cfile.c_str()) != 0) {
        vk_print("*** FATAL *** Cannot load config file:%s\n", vkc_serrors());
        do_die();
    }
    // 2-6
    send_init();
    fromip_init();
    vk_print("** Done\n");
    if (!lib_checkvarious()) fatal_settings();
    // The 0 passed here, to cmd_init and to ini_spam belongs to start-up; ini_reload calls the
    // same three functions with 1.
    lib_prepdomtable(0);
    if (!lib_checkdirs()) fatal_dirs();
    que_init();
    cmd_init(0);
    ini_spam(0);
    spam_install_hooks();
    footer_install_hooks();
    bomb_install_hooks();
    // 7
    std::string mainlog = log_main_path();
    vk_print("** Using logfile %s\n", mainlog.c_str());
    std::string feedback;
    lib_switchlogs(mainlog, &feedback);
    if (!feedback.empty()) vk_print("%s\n", feedback.c_str());
    // 8, 9
    mirrek_removepid();
    set_logdata();
    {
        conf_global g;
        flushlog = strcasecmp(vkc_get(M_XFLUSH), "true") == 0 ? 1 : 0;
    }
    // 10
    if (flushlog) {
        vk_print("** Using flushing logfile\n");
        log_close();
    } else {
        vk_print("** Opening logfile %s\n", mainlog.c_str());
        if (!log_open(1)) {
            vk_print("*** FATAL *** Couldn't open logfile %s\n", mainlog.c_str());
            do_die();
        }
    }
    // 11-13
    set_noprintf();
    vk_print(noprintf ? "******** TOLMAR v%s is now running quietly\n" : "******** TOLMAR v%s is not running quietly\n",
             TOLMAR_VERSION);
    LOG_ERR("*** TOLMAR v %s logfile commenced on %s (unix build %s)", TOLMAR_VERSION, rcvd_date().c_str(),
            TOLMAR_BUILD_DATE);
    vk_print("*** TOLMAR started on %s\n", rcvd_date().c_str());
    set_loglevel(true);
    // 14, 15
    tcp_startup();
    // Inbound lines and connection events go to the session module.
    tcp_set_session({cmd_event, cmd_getchanstate, cmd_secretline, cmd_recentpop});
    tcp_init();
    tcp_rbl_init();
    // gval also sees a default, so this stops the server only when neither the file nor the key
    // table supplies a value.
    if (gval(M_SYSADMIN).empty()) {
        vk_print("*** FATAL *** No sysadmin\n");
        LOG_ERR("*** FATAL *** No sysadmin");
        do_die();
    }
    // 16, 17
    suspend = offline = rasmode = 0;
    ras_checkall();
    gotdns = bk_init();
    if (!gotdns) vk_print("*** ERROR *** No valid nameservers. Running on gateways...\n");
    // 18, 19
    if (!nofork) lib_detach();
    mirrek_pacify();
    // 20
    dotlock_exit();
    fail_init();
    lookup_cacheinit();
    misc_init(0);
    sig_init();
    msg_init();
    virus_init();
    virt_init();
    robot_init();
    delivery_writers_install();
    alias_init(1);
    lookup_init();
    names_init();
    dir_start_init();
    pf_init();
    // 21, 22
    std::string lockid = gval(M_LOCK_ID);
    if (!lockid.empty()) dotlock_setid(lockid.c_str());
    lang_init();
    {
        conf_global g;
        myflock_set_fcntl(vkc_true(M_LOCK_FCNTL));
    }
    LOG_ERR("Locking style is (%s)", myflock_style());
    mygetpwnam(nullptr);
    // 23
    ontime = lib_timesec();
    // From here on an exit has to set realexit to 1 or 2 first, because myexit answers the 0 set
    // here with abort. Registering the handler this late also keeps it out of the start-up
    // failures above.
    realexit = 0;
    // A handler registered twice would run twice, so g_atexit limits it to one registration even
    // if varnok_main is entered again in the same process.
    if (!g_atexit) atexit(myexit);
    g_atexit = true;
    // Queue pairs go to the disk on a few sync workers from here on.
    qsync_enable(kSyncWorkers);
    tcp_wait();
}

void ini_reload(const char* conffile) {
    // An explicit conffile serves this reload only: g_cfile is not changed, so a later call with
    // null goes back to the former path.
    std::string path = conffile ? conffile : g_cfile;
    LOG_ERR("*** TOLMAR configfile began reloading on %s", rcvd_date().c_str());
    verbose = debose = 0;
    // The store is emptied first because vkc_read fills it, and smsg_clear keeps complaints from
    // earlier reads out of the vkc_serrors text logged below.
    vkc_clear();
    mxc_age();
    smsg_clear();
    int r = vkc_read(path.c_str());
    if (r != 0) {
        // A failed read gets one more try after two seconds, which helps if the file was only
        // briefly unreadable. The first try may have left some values and messages behind, so both
        // are cleared again. A second failure is fatal, since the old settings are already gone.
        lib_sleep_ms(2000);
        vkc_clear();
        smsg_clear();
        r = vkc_read(path.c_str());
        if (r != 0) {
            lib_sleep_ms(2000);
            vk_print("*** FATAL *** Cannot load config file:%s\n", vkc_serrors());
            LOG_ERR("*** FATAL *** Cannot load config file:%s", vkc_serrors());
            do_die();
        }
    }
    LOG_ERR("*** Reload Done *** %s", vkc_serrors());
    lang_init();
    cmd_init(1);
    ini_spam(1);
    if (!lib_checkvarious()) fatal_settings();
    lib_prepdomtable(1);
    names_init();
    tcp_rbl_init();
    virt_reread();
    if (!lib_checkdirs()) fatal_dirs();

    std::string mainlog = log_main_path();
    vk_print("** Using logfile %s\n", mainlog.c_str());
    int was = flushlog;
    {
        conf_global g;
        flushlog = strcmp(vkc_get(M_XFLUSH), "true") == 0 ? 1 : 0;
    }
    // The log is opened or closed only when the mode has changed; an ordinary reload leaves its
    // state alone.
    if (flushlog != was) {
        if (flushlog) {
            log_close();
            vk_print("** Using flushing logfile\n");
        } else {
            vk_print("** Opening logfile %s\n", mainlog.c_str());
            if (!log_open(1)) vk_print("Oops\n");
        }
    }
    alias_relayhook();
    set_noprintf();
    if (noprintf) vk_print("******** TOLMAR is now running quietly\n");
    LOG_ERR("*** TOLMAR configfile reloaded on %s", rcvd_date().c_str());
    // Both flags have been 0 since the reload began; this sets them from the new configuration.
    set_loglevel(false);
    set_logdata();
    ras_checkall();
    crash_prepare();
}

void myexit() {
    // The value 1 marks an orderly end of the server: the pid file, locks, lookups and robots are
    // cleaned up. The value 2 leaves all of these untouched, for a process that must not disturb
    // what others still use. Anything else means exit was reached unannounced, and abort makes
    // that visible as a signal.
    if (realexit == 1) {
        mirrek_unpacify();
        dotlock_exit();
        lookup_killall();
        robot_genocide();
    } else if (realexit == 2) {
        return;
    } else {
        abort();
    }
}

// ---- pid and exit files ---------------------------------------------------

std::string mirrek_dir() {
    conf_global g;
    // vkc_isset counts only lines of the file, so a mere default for M_MRPATH does not displace
    // M_PATH.
    return vkc_isset(M_MRPATH) ? vkc_get(M_MRPATH) : vkc_get(M_PATH);
}

// No separator is inserted, so the configured directory has to end in one: "/var/t/" gives
// "/var/t/tolmar.pid".
std::string mirrek_pidfile() { return mirrek_dir() + "tolmar.pid"; }

std::string mirrek_exitfile() {
    std::string p = mirrek_pidfile();
    // Dropping the four characters of ".pid" turns "/var/t/tolmar.pid" into "/var/t/tolmar.exit",
    // so both files share one directory and stem.
    return p.substr(0, p.size() - 4) + ".exit";
}

void mirrek_removepid() {
    std::string p = mirrek_pidfile();
    if (unlink(p.c_str()) == 0)
        LOG_ERR("*** Removed old pid file %s", p.c_str());
    else if (errno == ENOENT)
        LOG_ERR("*** No old pid file to remove");
    else
        LOG_ERR("*** Failed to remove pid file %s: %s", p.c_str(), strerror(errno));
    // An exit request left from an earlier run goes now, before the listeners
    // open: one written once the port answers is meant for this run and is
    // obeyed by the loop.
    unlink(mirrek_exitfile().c_str());
}

void mirrek_pacify() {
    std::string p = mirrek_pidfile();
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so no file
    // elsewhere is truncated through it. That failure is fatal like any other below.
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* f = fd >= 0 ? fdopenmonitor("varnok.c", __LINE__, fd, "w") : nullptr;
    if (!f) {
        // The text is copied at once, because the print and log calls that follow may change errno
        // or reuse the strerror buffer.
        std::string e = strerror(errno);
        vk_print("*** FATAL *** Cannot create watch file:%s\n", e.c_str());
        LOG_ERR("*** FATAL *** Cannot create watch file:%s", e.c_str());
        do_die();
    }
    fprintf(f, "%d\n", static_cast<int>(getpid()));
    fclosemonitor("varnok.c", __LINE__, f);
    LOG_ERR("** writing pidfile %d", static_cast<int>(getpid()));
}

void mirrek_unpacify() {
    // With schizo set the pid file stays in place, even when myexit runs its full clean-up.
    if (schizo) return;
    std::string p = mirrek_pidfile();
    LOG_ERR("** Removing %s", p.c_str());
    unlink(p.c_str());
}

// ---- directories ------------------------------------------------------------

int lib_checkdir(const char* d, int mode) {
    std::string dir = d ? d : "";
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    // Null, "" and "/" all end up empty here and count as good. This also ends the recursion and
    // guarantees that d is not null in the message below.
    if (dir.empty()) return 1;
    struct stat st{};
    if (stat(dir.c_str(), &st) == 0) {
        if (access(dir.c_str(), W_OK) == 0) return 1;
        vk_print("*** Error *** Directory %s exists, but tolmar cannot write to it\n", d);
        return 0;
    }
    size_t slash = dir.rfind('/');
    // Missing parents are made first by recursion: for "/var/q/a" with only "/var" present, "/var"
    // is checked, then "/var/q" is created, then the full path. A slash at position 0 has no
    // parent worth checking.
    if (slash != std::string::npos && slash > 0) {
        if (!lib_checkdir(dir.substr(0, slash).c_str(), mode)) return 0;
    }
    vk_print("** Creating directory %s\n", dir.c_str());
    // The process umask still applies to mode, so the directory may end up with fewer permissions
    // than asked for.
    return mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0 ? 1 : 0;
}

int lib_checkdirs() {
    LOG_ERR("** Creating necessary directories");
    // A failure only clears ok and the checks go on, so one run reports every bad directory before
    // the caller gives up.
    int ok = 1;
    auto check = [&ok](int key, int mode, const char* what) {
        if (!gset(key)) return;
        std::string v = gval(key);
        if (!lib_checkdir(v.c_str(), mode)) {
            LOG_ERR("*** Error *** Cannot access %s directory %s", what, v.c_str());
            ok = 0;
        }
    };
    check(M_PATH, 0750, "tolmar_path");
    if (gset(M_DROPDIR)) {
        std::string v = gval(M_DROPDIR);
        // A value with "~" in front or "$user$" inside differs for each user, so there is no
        // single directory to create here.
        if (v[0] != '~' && v.find("$user$") == std::string::npos && !lib_checkdir(v.c_str(), 0775)) {
            LOG_ERR("*** Error *** Cannot access drop_path directory %s", v.c_str());
            ok = 0;
        }
    }
    check(M_WORK, 0750, "work_path");
    check(M_ARCINDIR, 0750, "archive_dir");
    check(M_ARCOUTDIR, 0750, "archive_dir");
    bool hashq;
    std::string work;
    {
        conf_global g;
        hashq = vkc_true(M_HASHQ) != 0;
        work = vkc_get(M_WORK);
    }
    if (hashq) {
        LOG_ERR("** Creating qfile hashing directories");
        for (int i = 0; i < 100; i++) {
            char buf[16];
            // The number is padded to two digits, giving "00/" to "99/". It is appended directly,
            // so work must already end in a separator: "/var/work/" gives "/var/work/07/".
            snprintf(buf, sizeof buf, "%02d%c", i, '/');
            std::string d = work + buf;
            if (!lib_checkdir(d.c_str(), 0750)) {
                LOG_ERR("*** Error *** Cannot access hashed qfile directory %s", d.c_str());
                ok = 0;
            }
        }
    }
    check(M_MRPATH, 0750, "mirrek_path");
    std::vector<std::string> alt, vdom;
    {
        conf_global g;
        // The values are copied into local lists, and the checks run after this scope has closed.
        // vkc_sgetn answers "" instead of null, so building the strings is well defined.
        if (vkc_xget(M_ALTDROP))
            for (int i = 0; i < vkc_n(M_ALTDROP); i++) alt.push_back(vkc_sgetn(M_ALTDROP, i));
        if (vkc_xget(M_VDOMAIN))
            for (int i = 0; i < vkc_n(M_VDOMAIN); i++) vdom.push_back(vkc_sgetn(M_VDOMAIN, i));
    }
    for (const auto& v : alt) {
        // The directory is everything after the second blank, further blanks included: "x y
        // /srv/in" gives "/srv/in". Entries with fewer blanks are skipped without an error.
        size_t b1 = v.find(' ');
        size_t b2 = b1 == std::string::npos ? b1 : v.find(' ', b1 + 1);
        if (b2 == std::string::npos) continue;
        if (!lib_checkdir(v.substr(b2 + 1).c_str(), 0775)) {
            LOG_ERR("*** Error *** Cannot access alt_drop directory %s", v.c_str());
            ok = 0;
        }
    }
    if (!vdom.empty()) {
        LOG_ERR("** Creating vdomain directories");
        for (const auto& v : vdom) {
            size_t b = std::string::npos;
            size_t from = 0;
            int n = 0;
            // Steps over three blanks and leaves from at the start of the fourth field: in "a b c
            // /srv/d/" the blanks are at 1, 3 and 5, so from is 6. Each blank counts, so a double
            // one would shift the fields.
            while (n < 3 && (b = v.find(' ', from)) != std::string::npos) {
                n++;
                from = b + 1;
            }
            if (n < 3) continue;
            std::string d = v.substr(from);
            // lib_checkdir strips only "/", so a trailing backslash has to be removed here.
            if (!d.empty() && (d.back() == '/' || d.back() == '\\')) d.pop_back();
            if (!lib_checkdir(d.c_str(), 0775)) {
                LOG_ERR("*** Error *** Cannot access vdomain directory %s", d.c_str());
                ok = 0;
            }
        }
    }
    check(M_LOGPATH, 0750, "log_path");
    LOG_ERR("** Finished creating necessary directories");
    return ok;
}

void lib_mkpath(const char* s) {
    if (!s) return;
    std::string p = s;
    if (p.size() > 4095) p.resize(4095);
    // Each separator closes a prefix that is created in turn, so "/var/q/f" makes "/var" and
    // "/var/q" but not "f". The last part is made only if a separator follows it. Starting at 2
    // skips a leading "/".
    for (size_t i = 2; i < p.size(); i++) {
        if (p[i] == '/' || p[i] == '\\') {
            p[i] = '/';
            // The result is ignored because most prefixes usually exist already; a real failure
            // shows up when the caller uses the path.
            mkdir(p.substr(0, i).c_str(), 0775);
        }
    }
}

void lib_concat(const char* src, const char* dst, const char* delim) {
    if (!src || !dst || !*src || !*dst) return;
    // The source is opened first, so a missing one does not leave an empty destination behind.
    monfile in("varnok.c", __LINE__, src, "r");
    if (!in) return;
    monfile out("varnok.c", __LINE__, dst, "a");
    if (!out) return;
    if (delim) fprintf(out.get(), "%s\n", delim);
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, in.get())) > 0) fwrite(line, 1, static_cast<size_t>(n), out.get());
    // getline allocates and grows this buffer itself, and it must be freed even when no line was
    // read.
    free(line);
}

}  // namespace tolmar
