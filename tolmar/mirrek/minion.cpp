// minion - the watch files and the watch loop of the watchdog
//
// The services are detached servers, not children: the watchdog learns of a
// death only through the pid file, whose number names a process that no
// longer exists.  A pid file holding 9999 marks a planned restart (no alert);
// a missing pid file sets the service aside until one appears again.  Watch
// files hold commands that run as root, so one that anyone but root (or our
// own user) could have written is refused.
#include "minion.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/libhooks.h"
#include "mrconf.h"
#include "mrlog.h"
#include "mrmail.h"

namespace mirrek {

// Ends the loop of minion_watch once it is non-zero. The flag is looked at only between rounds, so
// a pass that has begun is finished first.
volatile int g_exit_flag = 0;

namespace {

void default_sleep(int seconds) { lib_sleep_ms(static_cast<unsigned>(seconds) * 1000u); }

// Each hook may be null. Without g_sleep the watch loop runs without a pause, without g_alert no
// mail goes out, and without g_probe every port counts as silent.
SleepHook g_sleep = default_sleep;
AlertHook g_alert = mrmail;
ProbeHook g_probe = testport;

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Cuts at the first dot after the last slash, so "/var/run/tolmar.pid" gives "tolmar" and so does
// "tolmar.old.pid". Records are found by this short name.
std::string base_of(const std::string& path) {
    size_t s = path.rfind('/');
    std::string b = s == std::string::npos ? path : path.substr(s + 1);
    size_t d = b.find('.');
    return d == std::string::npos ? b : b.substr(0, d);
}

// False only when the file cannot be opened; an empty file gives true and an empty text.
bool read_text(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    return true;
}

// Each line of a watch file: key, blank, value (a trailing CR dropped).
template <class Fn>
void watch_lines(const std::string& text, Fn fn) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The cut comes before the CR test: a line that is too long loses its CR with the rest, a
        // shorter one loses it below.
        if (line.size() > 254) line.resize(254);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t sp = line.find(' ');
        // A line without a blank has no value and is skipped. Only the first blank separates, so
        // "exec /bin/x -a" keeps "/bin/x -a" whole.
        if (sp == std::string::npos) continue;
        fn(line, line.substr(sp + 1));
    }
}

// A prefix test, not a whole-word test: "pidfile x" is taken as "pid" as well.
bool starts(const std::string& line, const char* key) { return line.compare(0, strlen(key), key) == 0; }

void alert(const Mlist& m, int last) {
    if (!m.sysad.empty() && g_alert) g_alert(m.sysad, rcvd_date(), m.dfile, last);
}

// Removing the pid file is what keeps the service aside: the next check finds no file and leaves
// the record alone. A new pid file brings it back with its death count at zero.
void give_up(Mlist& m) {
    unlink(m.pidf.c_str());
    m.mespawn = -1;
    m.cdie = 0;
    m.ignore = 1;
}

// checkfor - the start probe: 1 when something answers on port
int checkfor(const char* keyword, int port, const char* name, const std::string& pidf) {
    log("** Checking %s for %s on %s:%d\n", name, keyword, lib_hostname().c_str(), port);
    std::string reply = g_probe ? g_probe(port) : "";
    log("** Got (%s) in reply", printable(reply).c_str());
    // An empty reply and one that begins with "ERR" both mean that nothing usable answers, so the
    // caller is free to start the service.
    if (reply.empty() || reply.compare(0, 3, "ERR") == 0) {
        log("** %s not found on port %d", name, port);
        return 0;
    }
    if (reply.find(keyword) != std::string::npos) {
        log("** %s is already active on this machine", name);
        return 1;
    }
    // A stranger holds the port, so the number in the pid file is not to be relied on. With the
    // file gone crunchfile reads -1 and, because 1 is returned, adds the service set aside instead
    // of starting it.
    if (!pidf.empty()) unlink(pidf.c_str());
    log("** Something else is on port %d", port);
    return 1;
}

}  // namespace

std::vector<Mlist>& minion_list() {
    static std::vector<Mlist> list;
    return list;
}

void minion_set_hooks(SleepHook sleep, AlertHook alert_fn, ProbeHook probe) {
    g_sleep = sleep;
    g_alert = alert_fn;
    g_probe = probe;
}

std::string default_pidf(const std::string& exec) { return base_of(exec); }
std::string service_name(const std::string& pidf) { return base_of(pidf); }

// "/run/tolmar.pid" becomes "/run/tolmar.exit". A name without ".pid" just gets ".exit" added.
std::string exit_name(const std::string& pidf) {
    size_t p = pidf.find(".pid");
    return (p == std::string::npos ? pidf : pidf.substr(0, p)) + ".exit";
}

const char* death_suffix(int n) {
    switch (n % 10) {
        case 1: return "st";
        case 2: return "nd";
        case 3: return "rd";
        default: return "th";
    }
}

// Keys may come in any order, and a repeated key keeps its last value. Keys that are absent leave
// the defaults of WatchFile, and has_pid tells crunchfile whether it must guess the pid file name.
WatchFile parse_watch(const std::string& text) {
    WatchFile w;
    watch_lines(text, [&w](const std::string& line, const std::string& value) {
        if (starts(line, "exec")) w.exec = value;
        else if (starts(line, "port")) w.port = atoi(value.c_str());
        else if (starts(line, "time")) w.time = atoi(value.c_str());
        else if (starts(line, "rest")) w.rest = atoi(value.c_str());
        else if (starts(line, "sysa")) w.sysad = value;
        else if (starts(line, "logf")) w.lfile = slashes(value);
        else if (starts(line, "pid")) {
            w.pidf = slashes(value);
            w.has_pid = true;
        } else if (starts(line, "disable true")) w.disable = true;
    });
    return w;
}

int safe_watch_path(const std::string& path) {
    // On refusal errno is set to EPERM because crunchfile prints strerror(errno); when stat fails,
    // its own errno is left for that message.
    auto ok = [](const char* p) {
        struct stat st;
        if (stat(p, &st) != 0) return false;
        if (st.st_uid != 0 && st.st_uid != geteuid()) {
            errno = EPERM;
            return false;
        }
        if (st.st_mode & (S_IWGRP | S_IWOTH)) {
            errno = EPERM;
            return false;
        }
        return true;
    };
    // The directory is tested too, since whoever can write there could replace the file itself.
    // "a.wat" is tested with ".", "/a.wat" with "/".
    size_t s = path.rfind('/');
    std::string dir = s == std::string::npos ? "." : (s == 0 ? "/" : path.substr(0, s));
    return ok(dir.c_str()) && ok(path.c_str()) ? 1 : 0;
}

int minion_getpid(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char buf[256] = "";
    if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
    fclose(f);
    return atoi(buf);
}

int minion_isalive(int pid) {
    if (pid <= 0) return 0;
    // getpriority may return -1 as a valid priority, so only errno tells success from failure, and
    // it has to be cleared before the call.
    errno = 0;
    getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    return errno == 0 ? 1 : 0;
}

int minion_spawn(const std::string& cmd) {
    // The command shares our standard output, so our buffered lines are pushed out first to keep
    // the order.
    fflush(stdout);
    FILE* p = popen(cmd.c_str(), "w");
    if (!p) {
        perror("popen");
        return -1;
    }
    // Waits until the shell command ends, so a server must detach itself or the watchdog stands
    // still here. The -2 only says that the command exited with 0; callers read the new pid from
    // the pid file afterwards.
    int st = pclose(p);
    if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
    log("** Created process %s:%d", cmd.c_str(), -2);
    return -2;
}

void minion_copylog(const std::string& path, int n) {
    if (path.empty()) return;
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    log("** copying logfile %s", path.c_str());
    // Death 3 of a service logging to "/var/log/tolmar.log" gives "d_3tolmar.ded" in the home
    // directory. The number is the current death count, so after a reset older copies are
    // replaced.
    std::string target = mr_conf().home + "d_" + std::to_string(n) + base_of(path) + ".ded";
    // O_EXCL below fails on any existing name, so the previous copy must go first. Together with
    // O_NOFOLLOW it makes sure that the log goes into a new file and never through a link.
    unlink(target.c_str());
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        log("** Couldn't open %s: %s\n", target.c_str(), strerror(errno));
        close(in);
        return;
    }
    char buf[999];
    ssize_t got;
    bool ok = true;
    while ((got = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, static_cast<size_t>(got)) != got) ok = false;
    if (got < 0) ok = false;
    close(in);
    if (close(out) != 0) ok = false;
    if (ok) log("** Copied %s to %s\n", path.c_str(), target.c_str());
    else log("** Couldn't open %s: %s\n", path.c_str(), strerror(errno));
}

// Asks for a stop by writing the exit file; no signal is sent and nothing waits for the service to
// go.
void minion_kill(const Mlist& m) {
    std::string ex = exit_name(m.pidf);
    int fd = open(ex.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, "exit", 4) != 4) log("** Eeep. can't write %s", ex.c_str());
    if (fd >= 0) close(fd);
}

// Returns 0 when the watch file is refused, unreadable or names no command, and no record is added
// then. Otherwise a record is added even if the start failed (-1), and the result is the pid read,
// or 1 for a service added set aside.
int crunchfile(const std::string& name_in, int dontstart) {
    std::string name = name_in.substr(0, name_in.find('\n'));
    printf("\nProcessing file %s\n", name.c_str());
    std::string path = mr_conf().home + name;
    std::string text;
    if (!safe_watch_path(path) || !read_text(path, text)) {
        log("*** Error *** Cannot open %s:%s", path.c_str(), strerror(errno));
        return 0;
    }
    WatchFile w = parse_watch(text);
    if (w.exec.empty()) {
        log("*** Error *** no executable specified in %s", name.c_str());
        return 0;
    }
    if (w.disable) log("*** Warning *** re-start disabled: Mirrek will not (re-)start %s", w.exec.c_str());
    if (w.sysad.empty()) log("*** Warning *** no-one to contact if %s dies", w.exec.c_str());
    if (w.lfile.empty()) log("*** Warning *** no logfile specified for %s", w.exec.c_str());
    if (!w.has_pid) {
        std::string guess = default_pidf(w.exec);
        log("*** Warning *** guessing pidfile to be:%s.pid", guess.c_str());
        w.pidf = guess + ".pid";
    }
    log("** Added %s to watch-list (%s)", w.exec.c_str(), w.pidf.c_str());
    log("** Checking for services that are already running...");
    int found = 0;
    if (!dontstart) {
        struct Probe { const char* word; const char* keyword; int port; };
        const Probe probes[] = {
            {"tolmar", "TOLMAR", mr_conf().port_smtp}, {"brusk", "hash", 7111}, {"keskel", "KESKEL", PORT_POP},
            {"wemble", "* OK", 143}, {"wembledsvc", "* OK", 143},
        };
        // The pid file's name counts too: start scripts need not name the server.
        std::string words = lower(w.exec) + " " + lower(service_name(w.pidf));
        // The words match anywhere in the command or pid file name, in any case:
        // "/opt/Tolmar/run.sh" is probed as tolmar. A service that matches no word is never probed
        // and counts as not running.
        for (const Probe& p : probes) {
            if (words.find(p.word) == std::string::npos) continue;
            int port = p.port;
            if (w.port >= 0) port = w.port;
            if (strcmp(p.word, "tolmar") == 0) {
                if (w.port >= 0) log("** Found port setting in .wat file, using %d", port);
                else log("** Couldn't find port setting in .wat file, using %d", port);
            }
            found = checkfor(p.keyword, port, p.word, w.pidf);
        }
        log("** Done checking");
    }
    int result;
    if (found || dontstart || w.disable) {
        if (w.disable && !found && !dontstart) log("*** not starting %s as DISABLED", w.exec.c_str());
        result = minion_getpid(w.pidf);
    } else {
        log("** manually starting up %s", w.exec.c_str());
        // An old pid file would otherwise be read back as the number of the new process. With it
        // gone, a service that writes none within the 4 seconds below gives -1.
        unlink(w.pidf.c_str());
        result = -1;
        if (minion_spawn(w.exec) == -2) {
            lib_sleep_ms(4000);
            result = minion_getpid(w.pidf);
        }
    }
    int passive = 0;
    // Nothing was started here and no pid is known, for example a service that answers but has no
    // pid file (-1). It is added set aside, and 1 tells the caller that this is no error.
    if ((found || dontstart || w.disable) && result >= -8 && result <= 0) {
        passive = 1;
        result = 1;
    }
    minion_add(w.time, w.rest, w.exec, w.lfile, w.sysad, w.pidf, result, path, w.disable ? 1 : 0, passive);
    return result;
}

Mlist& minion_add(int time, int rest, const std::string& cmd, const std::string& logfile, const std::string& sysad,
                  const std::string& pidf, int pid, const std::string& name, int disable, int passive) {
    Mlist m;
    m.time = time;
    m.rest = rest;
    m.disable = disable;
    m.dfile = cmd;
    m.lfile = slashes(logfile);
    m.sysad = sysad;
    m.pidf = slashes(pidf);
    m.watf = name;
    // No pid file, or no number in it: nothing on record.
    m.mespawn = pid >= -8 && pid <= 0 ? -1 : pid;
    if (passive) {
        m.mespawn = -1;
        m.ignore = 1;
    }
    log("** I believe %s's pid to be %d", cmd.c_str(), m.mespawn);
    // Inserting at the front moves the other records, so references to them, and any returned
    // earlier, are no longer valid after this call.
    minion_list().insert(minion_list().begin(), m);
    return minion_list().front();
}

// Takes over interval, limit, disable state, address and log file from an edited watch file.
// Changes to the command, port or pid file are not picked up here.
void minion_check(Mlist& m, long now) {
    struct stat st;
    if (stat(m.watf.c_str(), &st) != 0) return;
    // Only a recent edit is read. With time 60 and now 1000, a file last changed before 930 is
    // skipped; the extra 10 seconds allow for the pause between passes.
    if (st.st_mtime < now - m.time - 10) return;
    std::string text;
    if (!read_text(m.watf, text)) return;
    log("** Reloading %s", m.watf.c_str());
    int was = m.disable;
    // Cleared first, because taking the "disable true" line out is how a service is enabled again.
    // The other settings keep their old values when their line is gone.
    m.disable = 0;
    watch_lines(text, [&m](const std::string& line, const std::string& value) {
        if (starts(line, "time")) m.time = atoi(value.c_str());
        else if (starts(line, "rest")) m.rest = atoi(value.c_str());
        else if (starts(line, "disable true")) m.disable = 1;
        else if (starts(line, "sysa")) m.sysad = value;
        else if (starts(line, "logf")) m.lfile = slashes(value);
    });
    if (was != m.disable)
        log(m.disable ? "*** Disable status changed: re-start DISABLED" : "*** Disable status changed: re-start ENABLED");
}

void minion_pass() {
    fflush(stdout);
    // Collects at most one ended child per pass and never blocks.
    waitpid(-1, nullptr, WNOHANG);
    for (Mlist& m : minion_list()) {
        // Read anew for each record, since a restart earlier in the same pass may have taken
        // seconds.
        long now = lib_timesec();
        if (now - m.last < m.time) continue;
        minion_check(m, now);
        // Leaves before last is set, so a disabled record has its watch file looked at on every
        // pass and an edit that enables it is seen soon.
        if (m.disable) continue;
        m.last = now;
        int got = minion_getpid(m.pidf);
        qlog("** got %d from %s", got, m.pidf.c_str());
        // Only a missing file sets the service aside. A file without a number gives 0, which goes
        // on below and counts as a death.
        if (got >= -8 && got <= -1) {
            if (!m.ignore) log("** pidfile %s missing: giving up watching %s for now", m.pidf.c_str(), m.dfile.c_str());
            m.mespawn = -1;
            m.cdie = 0;
            m.ignore = 1;
            continue;
        }
        m.mespawn = minion_getpid(m.pidf);
        int was_ignored = m.ignore;
        m.ignore = 0;
        // 9999 marks a planned restart, never a live server, whatever process
        // happens to have that number now.
        if (m.mespawn != 9999 && (m.mespawn > 0 || m.mespawn < -10) && minion_isalive(m.mespawn)) {
            if (was_ignored) log("** %s is back from the dead", m.dfile.c_str());
            continue;
        }
        m.cdie++;
        log("** Process %s died for the %d%s time", m.dfile.c_str(), m.cdie, death_suffix(m.cdie));
        minion_copylog(m.lfile, m.cdie);
        // With rest 5, deaths 1 to 4 lead to a restart and the fifth to the last alert. Finding
        // the service alive does not reset cdie; a missing pid file, give_up or minion_spawnpid
        // does.
        if (m.cdie >= m.rest) {
            alert(m, 1);
            log("** Process %s has died too many times (%d)", m.dfile.c_str(), m.cdie);
            give_up(m);
            continue;
        }
        int outcome = -1;
        if (minion_spawn(m.dfile) == -2) {
            lib_sleep_ms(2000);
            outcome = minion_getpid(m.pidf);
        }
        if (outcome == -1) {
            log("*** Error *** could not resurrect %s", m.dfile.c_str());
            alert(m, 1);
            give_up(m);
            continue;
        }
        m.mespawn = outcome;
        // got still holds the number read before the restart, so a planned one (9999) sends no
        // mail here.
        if (got != 9999) alert(m, 0);
    }
}

int exit_check() {
    std::string ex = mr_conf().home + "mirrek.exit";
    int fd = open(ex.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    close(fd);
    // The request is used up here; if the file stayed, the next watchdog would stop right after
    // its first pass.
    unlink(ex.c_str());
    unlink((mr_conf().home + "mirrek.pid").c_str());
    log("** mirrek.exit found... exiting nicely. Thankyou.");
    g_exit_flag = 1;
    return 1;
}

void minion_watch() {
    log("** Entering watch loop");
    while (!g_exit_flag) {
        minion_pass();
        // With the default hook passes are about 10 seconds apart, so a record with time 25 is
        // checked about every 30 seconds.
        if (g_sleep) g_sleep(10);
        exit_check();
    }
}

// name is both input and output: the service name goes in and, when found, the pid file path comes
// out. An unknown name gives -100 and is left unchanged. If several records match, the last in the
// list counts.
int minion_findpid(std::string& name, int kill) {
    int result = -100;
    std::string pidf;
    for (Mlist& m : minion_list()) {
        std::string sn = service_name(m.pidf);
        if (sn != name) {
            log("** watfile for %s doesn't match %s", sn.c_str(), name.c_str());
            continue;
        }
        result = m.mespawn;
        pidf = m.pidf;
    }
    if (result == -100) return result;
    if (kill) {
        // No signal is sent here. Without its pid file the service is set aside at its next check
        // instead of being restarted, and the recorded pid is still returned.
        unlink(pidf.c_str());
    } else if (access(pidf.c_str(), R_OK) != 0) {
        log("** %s missing, assumed dead", pidf.c_str());
        result = -1;
    }
    qlog("** Found pid %d for %s", result, name.c_str());
    name = pidf;
    return result;
}

int minion_spawnpid(const std::string& name) {
    for (Mlist& m : minion_list()) {
        if (service_name(m.pidf) != name) continue;
        // A start by hand begins with a clean count and ends the set-aside state, so a service
        // that was given up gets its full number of restarts again.
        m.cdie = 0;
        m.ignore = 0;
        int outcome = -1;
        if (minion_spawn(m.dfile) == -2) {
            lib_sleep_ms(2000);
            outcome = minion_getpid(m.pidf);
        }
        m.mespawn = outcome;
        return outcome;
    }
    return -100;
}

void minion_scrub() {
    for (const Mlist& m : minion_list()) {
        // Only services with a number on record are asked to stop; those at -1 just lose their pid
        // file.
        if (m.mespawn >= 0) minion_kill(m);
        unlink(m.pidf.c_str());
    }
    minion_list().clear();
}

void putpid() {
    std::string path = mr_conf().home + "mirrek.pid";
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return;
    fprintf(f, "%d\n", static_cast<int>(getpid()));
    fclose(f);
}

}  // namespace mirrek
