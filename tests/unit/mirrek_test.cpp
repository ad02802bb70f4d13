// Unit tests of the watchdog: its settings reader, watch files, pid files,
// the watch loop on the fake clock, the alert text and its dates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/libhooks.h"
#include "tolmar/mirrek/minion.h"
#include "tolmar/mirrek/mrconf.h"
#include "tolmar/mirrek/mrlog.h"
#include "tolmar/mirrek/mrmail.h"

using namespace mirrek;

namespace {

void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Gives the number of a process that has surely ended. The child leaves through _exit, so it runs
// no exit handlers of the test program, and waitpid reaps it, as an unreaped child still counts as
// an existing process.
int dead_pid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

struct Alert { std::string who, process; int last; };
std::vector<Alert> g_alerts;
void record_alert(const std::string& who, const std::string&, const std::string& process, int last) {
    g_alerts.push_back({who, process, last});
}
// The fake probe hands this out whatever the port, so a test sets the answer of the network
// without opening a socket.
std::string g_probe_reply;
std::string fake_probe(int) { return g_probe_reply; }
void no_sleep(int) {}

// A watchdog home in a fresh directory, its log there, the fake clock on.
class Watchdog : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirrek_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Settings, service list, alerts and exit flag are shared by the whole process, so each
        // test starts by clearing them.
        mr_conf() = MrConf{};
        mr_conf().home = dir + "/";
        mr_conf().log_path = dir;
        minion_list().clear();
        g_alerts.clear();
        g_probe_reply.clear();
        g_exit_flag = 0;
        minion_set_hooks(no_sleep, record_alert, fake_probe);
        // The fake clock starts at the real time, because the file system stamps watch files with
        // real times and their age decides whether they are read again.
        lib_clock_fake(true, time(nullptr));
    }
    void TearDown() override {
        lib_clock_fake(false);
        minion_list().clear();
        minion_set_hooks(nullptr, nullptr, nullptr);
        int rc = system(("rm -rf " + dir).c_str());
        (void)rc;
    }
    std::string logtext() { return get(dir + "/mirrek.log"); }
    // A service whose start command writes pid into its pid file.
    Mlist& service(const std::string& name, int pid_on_start, int rest = 5) {
        Mlist m;
        m.pidf = dir + "/" + name + ".pid";
        m.watf = dir + "/" + name + ".wat";
        // The command is run by a shell, so the redirection stands in for a server that writes its
        // own pid file. Tests pass getpid() to have a restarted service that is surely alive.
        m.dfile = "echo " + std::to_string(pid_on_start) + " > " + m.pidf;
        m.lfile = dir + "/" + name + ".log";
        m.sysad = "admin@localhost";
        m.rest = rest;
        // With an interval of 0 the service is due on every pass, so tests can call minion_pass
        // again without moving the clock.
        m.time = 0;
        put(m.lfile, "last words\n");
        // New services go to the front, so the last one added is front() and the first one back().
        minion_list().insert(minion_list().begin(), m);
        return minion_list().front();
    }
    std::string dir;
};

}  // namespace

TEST(MirrekConf, KeysByPrefix) {
    MrConf c = parse_conf(
        "mirrek_path /a/b\n"
        "mirrek_path   /srv/mr\r\n"
        "brusk_path /br extra\n"
        "log_path\t/logs\n"
        "work_path /w\n"
        "vksvr_port 7200\n"
        "smtp_port 2525\n"
        "timezone +1000\r\n"
        "timezone -0500\n"
        "manager_ip_address 127.0.0.1,10.*\t192.0.2.1\n"
        "manager_ip_address_extra  172.16.*\n");
    // Of the two mirrek_path lines the last counts, without its line end and with a closing slash
    // added. For timezone it is the first that stays.
    EXPECT_EQ(c.home, "/srv/mr/");
    EXPECT_EQ(c.brusk_path, "/br");
    EXPECT_EQ(c.log_path, "/logs");
    EXPECT_EQ(c.work_path, "/w");
    EXPECT_EQ(c.mrport, 7200);
    EXPECT_EQ(c.port_smtp, 2525);
    EXPECT_EQ(c.mr_timezone, "+1000");
    // The key is a prefix: a longer key on the line still counts.
    EXPECT_EQ(c.managers, "127.0.0.1 10.* 192.0.2.1 _extra 172.16.*");
    MrConf d = parse_conf("");
    EXPECT_EQ(d.mrport, 7110);
    EXPECT_EQ(d.port_smtp, 25);
    EXPECT_TRUE(d.home.empty());
}

// Keys are matched by prefix here too: executable counts as exec, timer as time and restart as
// rest. exec takes the rest of its line with blanks, paths get forward slashes, and what a text
// leaves out shows the defaults of 60 and 5.
TEST(MirrekWatch, FileKeysAndDefaults) {
    struct Case { const char* text; const char* exec; const char* pidf; int time, rest; bool disable, has_pid; };
    const Case cases[] = {
        {"exec /x/keskel_start.sh\n", "/x/keskel_start.sh", "", 60, 5, false, false},
        {"exec /x/run.sh\r\npidfile C:\\srv\\tolmar.pid\r\ntime 0\r\nrest 2\r\n", "/x/run.sh", "C:/srv/tolmar.pid", 0, 2,
         false, true},
        {"executable a b\ndisable true\ntimer 7\nrestart 1\nnoblank\n", "a b", "", 7, 1, true, false},
        {"port 99\nsysadmin root@x\n", "", "", 60, 5, false, false},
        {"disable truely\nexec y\n", "y", "", 60, 5, true, false},
        {"disable false\nexec y\n", "y", "", 60, 5, false, false},
    };
    for (const Case& c : cases) {
        WatchFile w = parse_watch(c.text);
        EXPECT_EQ(w.exec, c.exec) << c.text;
        EXPECT_EQ(w.pidf, c.pidf) << c.text;
        EXPECT_EQ(w.time, c.time) << c.text;
        EXPECT_EQ(w.rest, c.rest) << c.text;
        EXPECT_EQ(w.disable, c.disable) << c.text;
        EXPECT_EQ(w.has_pid, c.has_pid) << c.text;
    }
    WatchFile w = parse_watch("port 99\nsysadmin root@x\r\nlogfile a\\b.log\n");
    EXPECT_EQ(w.port, 99);
    EXPECT_EQ(w.sysad, "root@x");
    EXPECT_EQ(w.lfile, "a/b.log");
}

// service_name cuts at the first dot, so brusk.x.pid gives brusk. exit_name keeps the directory
// and puts .exit in place of .pid, or behind a name without that ending.
TEST(MirrekWatch, NamesFromPaths) {
    EXPECT_EQ(default_pidf("/usr/local/x/keskel_start.sh"), "keskel_start");
    EXPECT_EQ(default_pidf("tolmar"), "tolmar");
    EXPECT_EQ(service_name("/var/run/keskel.pid"), "keskel");
    EXPECT_EQ(service_name("brusk.x.pid"), "brusk");
    EXPECT_EQ(exit_name("/m/keskel.pid"), "/m/keskel.exit");
    EXPECT_EQ(exit_name("/m/odd"), "/m/odd.exit");
}

TEST(MirrekWatch, DeathOrdinals) {
    struct Case { int n; const char* suffix; };
    const Case cases[] = {{1, "st"}, {2, "nd"}, {3, "rd"}, {4, "th"}, {10, "th"},
                          {11, "st"}, {12, "nd"}, {13, "rd"}, {21, "st"}, {100, "th"}};
    for (const Case& c : cases) EXPECT_STREQ(death_suffix(c.n), c.suffix) << c.n;
}

// A missing file (-1) differs from one without a usable number (0): the first sets a service
// aside, the second counts as a death. Lines after the first are ignored.
TEST_F(Watchdog, PidFileStates) {
    std::string p = dir + "/s.pid";
    EXPECT_EQ(minion_getpid(p), -1);
    struct Case { const char* text; int pid; };
    const Case cases[] = {{"0\n", 0}, {"garbage\n", 0}, {"9999\n", 9999}, {"1234\nmore\n", 1234}, {"", 0}};
    for (const Case& c : cases) {
        put(p, c.text);
        EXPECT_EQ(minion_getpid(p), c.pid) << c.text;
    }
    EXPECT_EQ(minion_isalive(getpid()), 1);
    EXPECT_EQ(minion_isalive(dead_pid()), 0);
    EXPECT_EQ(minion_isalive(0), 0);   // would ask about ourselves
    EXPECT_EQ(minion_isalive(-20), 0);
}

TEST_F(Watchdog, DeathRestartsCopiesAndAlerts) {
    Mlist& m = service("svc", getpid());
    // The recorded pid is dead, so one pass does it all: it counts the death, saves the log, runs
    // the start command, takes up the new pid and alerts.
    put(m.pidf, std::to_string(dead_pid()) + "\n");
    minion_pass();
    EXPECT_NE(logtext().find("died for the 1st time"), std::string::npos) << logtext();
    // The copy's name holds the death count and the service name: d_, 1, svc.
    EXPECT_EQ(get(dir + "/d_1svc.ded"), "last words\n");
    EXPECT_EQ(minion_getpid(m.pidf), getpid());
    EXPECT_EQ(m.mespawn, getpid());
    EXPECT_EQ(m.cdie, 1);
    ASSERT_EQ(g_alerts.size(), 1u);
    EXPECT_EQ(g_alerts[0].last, 0);
    EXPECT_EQ(g_alerts[0].who, "admin@localhost");
    // Alive now: nothing more happens.
    minion_pass();
    EXPECT_EQ(g_alerts.size(), 1u);
    EXPECT_EQ(m.cdie, 1);
}

TEST_F(Watchdog, OutcomesOfADeath) {
    struct Case {
        // The word dead is replaced below by the pid of an ended process; other texts go into the
        // pid file as they are. 9999 announces a planned restart, which starts the service again
        // without an alert.
        const char* what; const char* pid_text; int rest; bool start_fails;
        size_t alerts; int last; bool pidfile_stays; int ignore; const char* line;
    };
    const Case cases[] = {
        // also when a live process has the number 9999
        {"planned restart", "9999\n", 5, false, 0, 0, true, 0, "died for the 1st time"},
        {"pid 0", "0\n", 5, false, 1, 0, true, 0, "died for the 1st time"},
        {"limit 1", "dead", 1, false, 1, 1, false, 1, "has died too many times (1)"},
        {"limit 0", "dead", 0, false, 1, 1, false, 1, "has died too many times (1)"},
        {"start fails", "dead", 5, true, 1, 1, false, 1, "could not resurrect"},
    };
    for (const Case& c : cases) {
        minion_list().clear();
        g_alerts.clear();
        unlink((dir + "/mirrek.log").c_str());
        // A first death makes the count 1. A limit of 5 leaves room for a restart, while limits of
        // 1 and 0 are both reached, so the service is given up, its pid file removed and ignore
        // set.
        Mlist& m = service("svc", getpid(), c.rest);
        // The shell's false exits with a failure, and one failed start is enough to give the
        // service up.
        if (c.start_fails) m.dfile = "false";
        put(m.pidf, std::string(c.pid_text) == "dead" ? std::to_string(dead_pid()) + "\n" : c.pid_text);
        minion_pass();
        EXPECT_EQ(g_alerts.size(), c.alerts) << c.what;
        if (!g_alerts.empty()) {
            EXPECT_EQ(g_alerts[0].last, c.last) << c.what;
        }
        EXPECT_EQ(exists(m.pidf), c.pidfile_stays) << c.what;
        EXPECT_EQ(m.ignore, c.ignore) << c.what;
        EXPECT_NE(logtext().find(c.line), std::string::npos) << c.what << "\n" << logtext();
    }
}

TEST_F(Watchdog, MissingPidFileSetsAsideUntilItReturns) {
    Mlist& m = service("svc", getpid());
    m.cdie = 3;
    minion_pass();
    minion_pass();
    std::string text = logtext();
    size_t first = text.find("missing: giving up watching");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("missing: giving up watching", first + 1), std::string::npos) << "said once";
    EXPECT_EQ(m.ignore, 1);
    EXPECT_EQ(m.cdie, 0);
    EXPECT_FALSE(exists(m.pidf)) << "not restarted";
    put(m.pidf, std::to_string(getpid()) + "\n");
    minion_pass();
    EXPECT_NE(logtext().find("is back from the dead"), std::string::npos);
    EXPECT_EQ(m.ignore, 0);
    EXPECT_TRUE(g_alerts.empty());
}

TEST_F(Watchdog, IntervalAndReload) {
    Mlist& m = service("svc", getpid());
    m.time = 60;
    put(m.pidf, std::to_string(getpid()) + "\n");
    put(m.watf, "exec x\ntime 30\nrest 2\nsysadmin new@x\r\n");
    // The first look at a service is due whatever its interval, here 60 seconds, and brings in the
    // new interval of 30.
    minion_pass();
    EXPECT_EQ(m.time, 30) << "a fresh watch file is read again";
    EXPECT_EQ(m.rest, 2);
    EXPECT_EQ(m.sysad, "new@x");
    EXPECT_EQ(m.dfile.find("echo"), 0u) << "exec is not re-read";
    // Not due before its interval.
    put(m.watf, "exec x\ntime 30\ndisable true\n");
    // 10 seconds fall short of the interval of 30; the 25 added below make 35 and the service is
    // due.
    lib_clock_advance_ms(10000);
    minion_pass();
    EXPECT_EQ(m.disable, 0);
    lib_clock_advance_ms(25000);
    minion_pass();
    EXPECT_EQ(m.disable, 1);
    EXPECT_NE(logtext().find("re-start DISABLED"), std::string::npos);
    // An old watch file is left alone.
    struct utimbuf old = {lib_timesec() - 1000, lib_timesec() - 1000};
    put(m.watf, "exec x\ntime 5\n");
    // The old time must be set after put, as writing stamps the file anew. The clock then moves 31
    // seconds, past the interval, so only the file's age can keep time at 30.
    utime(m.watf.c_str(), &old);
    lib_clock_advance_ms(31000);
    minion_pass();
    EXPECT_EQ(m.time, 30);
    EXPECT_EQ(m.disable, 1);
}

TEST_F(Watchdog, ReadingWatchFiles) {
    // An ERR reply stands for a port where nobody answers, so the start goes ahead.
    g_probe_reply = "ERR host:1";
    std::string pid = dir + "/svc.pid";
    put(dir + "/a.wat", "exec echo " + std::to_string(getpid()) + " > " + pid + "\npidfile " + pid + "\n");
    put(dir + "/noexec.wat", "time 5\n");
    put(dir + "/open.wat", "exec true\n");
    // Set by chmod, as the umask would narrow the mode at creation. A watch file that all may
    // write is refused.
    chmod((dir + "/open.wat").c_str(), 0666);
    put(dir + "/guess.wat", "exec /usr/local/x/keskel_start.sh\n");
    EXPECT_EQ(crunchfile("a.wat", 0), getpid());
    EXPECT_EQ(crunchfile("noexec.wat", 0), 0);
    EXPECT_EQ(crunchfile("open.wat", 0), 0);
    EXPECT_EQ(crunchfile("missing.wat", 0), 0);
    EXPECT_EQ(crunchfile("guess.wat", 1), 1) << "no-start marker: added passively";
    std::string text = logtext();
    for (const char* line : {"** manually starting up", "no executable specified in noexec.wat",
                             "*** Error *** Cannot open " , "guessing pidfile to be:keskel_start.pid",
                             "no-one to contact if", "no logfile specified for"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("Checking keskel"), std::string::npos) << "no probe under the marker";
    ASSERT_EQ(minion_list().size(), 2u);
    EXPECT_EQ(minion_list().front().pidf, "keskel_start.pid");
    EXPECT_EQ(minion_list().front().ignore, 1);
    EXPECT_EQ(minion_list().back().mespawn, getpid());
}

// Every record keeps a pid from -8 to 0 as "none on record" (-1), started or
// not; the start and the record each leave their line in the log.
TEST_F(Watchdog, StartLinesAndStoredPids) {
    struct AddCase { int pid, passive, stored, ignore; };
    const AddCase adds[] = {{-9, 0, -9, 0}, {-8, 0, -1, 0}, {0, 0, -1, 0}, {4242, 0, 4242, 0}, {4242, 1, -1, 1}};
    for (const AddCase& c : adds) {
        Mlist& m = minion_add(60, 5, "svc_start", "", "", "svc.pid", c.pid, "svc.wat", 0, c.passive);
        EXPECT_EQ(m.mespawn, c.stored) << c.pid << " passive " << c.passive;
        EXPECT_EQ(m.ignore, c.ignore) << c.pid << " passive " << c.passive;
        EXPECT_NE(logtext().find("** I believe svc_start's pid to be " + std::to_string(c.stored) + "\n"),
                  std::string::npos) << logtext();
    }
    g_probe_reply = "ERR host:1";
    std::string pid = dir + "/svc.pid";
    struct StartCase { std::string pidtext; int mespawn; };
    // Texts that give no pid, 0 or a word, both end as -1 on record, yet the service is still
    // watched: ignore stays 0.
    const StartCase starts[] = {{std::to_string(getpid()), getpid()}, {"0", -1}, {"none", -1}};
    for (const StartCase& c : starts) {
        minion_list().clear();
        unlink((dir + "/mirrek.log").c_str());
        std::string exec = "echo " + c.pidtext + " > " + pid;
        put(dir + "/s.wat", "exec " + exec + "\npidfile " + pid + "\n");
        crunchfile("s.wat", 0);
        ASSERT_EQ(minion_list().size(), 1u);
        EXPECT_EQ(minion_list().front().mespawn, c.mespawn) << c.pidtext;
        EXPECT_EQ(minion_list().front().ignore, 0) << c.pidtext;
        std::string text = logtext();
        EXPECT_NE(text.find("** Created process " + exec + ":-2\n"), std::string::npos) << text;
        EXPECT_NE(text.find("** I believe " + exec + "'s pid to be " + std::to_string(c.mespawn) + "\n"),
                  std::string::npos) << text;
    }
}

TEST_F(Watchdog, StartProbes) {
    // Both replies show the port in use, and the record is set aside. A reply naming the expected
    // server leaves the pid file in place; one from another server has it removed.
    struct Case { const char* reply; const char* line; int result; bool pid_kept; };
    const Case cases[] = {
        {"220 x TOLMAR ESMTP Mail Server", "is already active on this machine", 1, true},
        {"+OK other POP3 ready", "Something else is on port 2525", 1, false},
    };
    for (const Case& c : cases) {
        minion_list().clear();
        unlink((dir + "/mirrek.log").c_str());
        g_probe_reply = c.reply;
        // The probe word comes from the pid file's name: the command names no server.
        put(dir + "/t.wat", "exec /opt/vk_start.sh\npidf " + dir + "/tolmar.pid\nport 2525\n");
        put(dir + "/tolmar.pid", "garbage\n");
        EXPECT_EQ(crunchfile("t.wat", 0), c.result) << c.reply;
        EXPECT_NE(logtext().find(c.line), std::string::npos) << logtext();
        EXPECT_NE(logtext().find("Found port setting in .wat file, using 2525"), std::string::npos);
        EXPECT_EQ(exists(dir + "/tolmar.pid"), c.pid_kept) << c.reply;
        EXPECT_EQ(minion_list().front().ignore, 1);
    }
}

TEST_F(Watchdog, FindStartScrub) {
    Mlist& a = service("keskel", getpid());
    a.mespawn = 4242;
    service("brusk", getpid());
    // When it finds the service, minion_findpid writes the pid file's path over the name it was
    // given, so name is set again before each call.
    std::string name = "keskel";
    put(dir + "/keskel.pid", "4242\n");
    EXPECT_EQ(minion_findpid(name, 0), 4242);
    EXPECT_EQ(name, dir + "/keskel.pid");
    name = "keskel";
    EXPECT_EQ(minion_findpid(name, 1), 4242);
    EXPECT_FALSE(exists(dir + "/keskel.pid"));
    name = "keskel";
    EXPECT_EQ(minion_findpid(name, 0), -1) << "pid file gone: assumed dead";
    name = "wemble";
    // -100 tells an unknown service from the -1 of a known one without a pid file.
    EXPECT_EQ(minion_findpid(name, 0), -100);
    EXPECT_EQ(minion_spawnpid("nosuch"), -100);
    EXPECT_EQ(minion_spawnpid("keskel"), getpid());
    // Scrub leaves an exit file only where a pid is on record: brusk with 77 gets one, keskel with
    // -1 does not.
    minion_list().back().mespawn = -1;  // keskel
    minion_list().front().mespawn = 77;  // brusk
    put(dir + "/brusk.pid", "77\n");
    minion_scrub();
    EXPECT_EQ(get(dir + "/brusk.exit"), "exit");
    EXPECT_FALSE(exists(dir + "/keskel.exit"));
    EXPECT_FALSE(exists(dir + "/brusk.pid"));
    EXPECT_TRUE(minion_list().empty());
}

TEST_F(Watchdog, ExitFileAndLogRotation) {
    EXPECT_EQ(exit_check(), 0);
    putpid();
    // The empty file is enough: its presence asks for the exit, not its text.
    put(dir + "/mirrek.exit", "");
    EXPECT_EQ(exit_check(), 1);
    EXPECT_EQ(g_exit_flag, 1);
    EXPECT_FALSE(exists(dir + "/mirrek.exit"));
    EXPECT_FALSE(exists(dir + "/mirrek.pid"));
    mr_log_reset();
    // The loop asks for 1000 bytes of room before each 900-letter entry, which leaves space for
    // what log adds to the line, so rotation is left to the entry after the loop.
    std::string big(900, 'x');
    while (mr_log_len() + 1000 <= LOG_ROTATE) log("%s", big.c_str());
    EXPECT_FALSE(exists(dir + "/mirrek.old"));
    log("%s", big.c_str());
    EXPECT_TRUE(exists(dir + "/mirrek.old"));
    // Rotation leaves no new log behind; the next entry makes it.
    EXPECT_FALSE(exists(dir + "/mirrek.log"));
    EXPECT_EQ(mr_log_len(), 0);
    log("after");
    EXPECT_NE(logtext().find("after"), std::string::npos);
}

// The log (and its older copy) is the watchdog's alone, whatever the umask,
// also when an earlier run left it readable.
TEST_F(Watchdog, LogIsTheWatchdogsAlone) {
    // An ordinary new file would come out 0644 under this umask, so 0600 shows that log sets the
    // mode itself.
    mode_t old = umask(022);
    struct stat st;
    log("first");
    ASSERT_EQ(stat((dir + "/mirrek.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    chmod((dir + "/mirrek.log").c_str(), 0644);
    log("second");
    ASSERT_EQ(stat((dir + "/mirrek.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "left readable";
    umask(old);
}

TEST(MirrekDates, LogAndMailDates) {
    setenv("TZ", "UTC", 1);
    tzset();
    // 1970 has 365 days, and 3723 is 3600 + 120 + 3 seconds.
    lib_clock_fake(true, 86400 * 365 + 3723);  // Fri 01 Jan 1971 01:02:03
    mr_conf() = MrConf{};
    EXPECT_EQ(log_date(), "01/01 01:02:03");
    EXPECT_EQ(rcvd_date(), "Fri, 01 Jan 1971 01:02:03 +0000");
    mr_conf().mr_timezone = "+1000";
    mr_conf().has_timezone = true;
    // The setting only changes the offset printed: the clock time is still 01:02:03, not moved by
    // ten hours.
    EXPECT_EQ(rcvd_date(), "Fri, 01 Jan 1971 01:02:03 +1000");
    lib_clock_fake(false);
    mr_conf() = MrConf{};
}

TEST(MirrekMail, AlertText) {
    // The command starts with a dot and opens a line of the mail, so SMTP's rule applies: the dot
    // is doubled, and the receiver takes one off again. Hence ../start.sh below.
    std::string a = alert_text("root@x", "D", "./start.sh", 0);
    EXPECT_EQ(a.find("From: mirrek\r\nSubject: Process terminated\r\nSubject: Process failed\r\nTo: root@x\r\nDate: D\r\n\r\n"
                     "../start.sh running on "), 0u) << a;
    EXPECT_NE(a.find("\r\nIt will be restarted again.\r\n"), std::string::npos);
    std::string f = alert_text("root@x", "D", "run", 1);
    EXPECT_NE(f.find("It has already been restarted the maximum number\r\nof times, and will not be restarted again.\r\n"),
              std::string::npos);
    EXPECT_EQ(f.find("It will be restarted again."), std::string::npos);
}
