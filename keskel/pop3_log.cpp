// pop3_log - the POP3 server's log file, log copies and session statistics
//
// The library hands finished texts to logit_level through its hooks; the
// level gate lives in store_log.  Log failures never stop the server: a line
// that cannot be written is reported on standard output and dropped.
#include "keskel/pop3_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/libhooks.h"
#include "common/logfile.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_tcp.h"
#include "keskel/store_conf.h"
#include "keskel/store_log.h"
#include "keskel/store_vdom.h"

namespace keskel {

namespace {

// Turns each message of the server into one line of the log and keeps the session statistics. The
// library hooks call logit_level, which adds the channel set by setchan and hands the line to
// logit. logit prints it, copies it to manager channels and appends it to a log file that it opens
// on demand and rotates by size. log_stats appends one line per session to a day file and adds to
// the totals that get_stats reports. All state sits in file-scope variables without a lock.
int g_chan = -1;
FILE* g_log = nullptr;
long g_logged = 0;
bool g_stdout = true;
std::vector<char> g_logchan(MAXCHAN, 0);
int g_max_logchan = -1;
bool g_in_copy = false;  // a copy to a manager channel must not log about itself

FILE* g_stats = nullptr;
std::string g_stats_name;
long g_tot_msgs = 0;
double g_tot_bytes = 0;

// The keys are read again at each call, with work_path and then the current directory as
// fallbacks, so a path is correct even before log_path is set.
std::string log_dir() {
    std::string d = ppath("log_path");
    if (d.empty()) d = ppath("work_path");
    if (d.empty()) d = ".";
    return d;
}

std::string gen_name(int n) {
    char b[32];
    snprintf(b, sizeof b, "/keskel%d.log", n);
    return log_dir() + b;
}

// date12 - "DD hh:mm:ss " from the ctime text
std::string date12() {
    // ctime_r gives "Wed Jun 30 21:49:08 1993"; 12 characters from offset 8 are "30 21:49:08 ",
    // with the space that parts the date from the line.
    time_t t = lib_timesec();
    char buf[32];
    ctime_r(&t, buf);
    return std::string(buf + 8, 12);
}

void open_log() {
    std::string p = log_path_name();
    g_log = logfile_fopen(p, logfile_readers::owner);
    if (!g_log) {
        if (g_stdout) printf("Cant open logfile %s\n", p.c_str());
        return;
    }
    // An existing file is continued, so its present size has to count towards max_log_size.
    struct stat st;
    g_logged = fstat(fileno(g_log), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

void logit(const std::string& line) {
    if (g_stdout) {
        fputs(line.c_str(), stdout);
        fflush(stdout);
    }
    // tcp_write may itself log, which leads back into logit. The flag stops that inner line from
    // being copied again, which could recurse without end, but it is still printed and written to
    // the file.
    if (!g_in_copy && g_max_logchan >= 0) {
        g_in_copy = true;
        std::string copy = "log " + date12() + line;
        tcp_write_noerrors(1);
        for (int c = 0; c <= g_max_logchan && c < MAXCHAN; c++)
            if (g_logchan[c]) tcp_write(c, copy.data(), static_cast<int>(copy.size()));
        tcp_write_noerrors(0);
        g_in_copy = false;
    }
    // An unset or negative limit means 3000000 bytes. With g_logged at 2999990, a line of 20 bytes
    // rotates first and becomes the first line of the new file. rotate_logs leaves g_log null, so
    // the open below must follow it.
    long maxsize = pint("max_log_size");
    if (maxsize <= 0) maxsize = 3000000;
    if (g_logged + static_cast<long>(line.size()) > maxsize) {
        g_logged = 0;
        rotate_logs();
    }
    if (!g_log) open_log();
    if (!g_log) return;
    std::string out = date12() + line;
    if (fputs(out.c_str(), g_log) < 0 && g_stdout) printf("Error printing to log file\n");
    if (log_flush()) fflush(g_log);
    g_logged += static_cast<long>(out.size());
}

void logit_level(const char* kind, const char* text) {
    char pre[48];
    snprintf(pre, sizeof pre, "[%d] %s: ", g_chan, kind);
    std::string line = pre;
    line += text;
    // The cut leaves room for the newline, so a line has at most 510 bytes with its prefix. A text
    // that lost its end in the cut gets a newline back here.
    if (line.size() > 509) line.resize(509);
    if (line.empty() || line.back() != '\n') line += '\n';
    logit(line);
}

void hook_err(const char* t) { logit_level("Error", t); }
void hook_info(const char* t) { logit_level("Info", t); }
void hook_debug(const char* t) { logit_level("Debug", t); }

}  // namespace

// Only the first 400 bytes are kept. Bytes from 0x80 up pass unchanged, so names in other
// character sets stay readable.
std::string printable(const std::string& text) {
    std::string out = text.substr(0, 400);
    for (auto& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return out;
}

void pop3_log_install() { lib_set_msg_hooks(hook_err, hook_info, hook_debug); }
void log_set_stdout(int on) { g_stdout = on != 0; }
void setchan(int chan) { g_chan = chan; }
int getchan() { return g_chan; }

int log_data(int kind) {
    std::string v = std::string(pget("log_data")).substr(0, 19);
    for (auto& ch : v) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    bool t = v.find("true") != std::string::npos, s = v.find("some") != std::string::npos;
    switch (kind) {
    case 1: return t || s;
    case 2: return s;
    case 3: return t;
    default: return 0;
    }
}

int logging(int chan) { return chan >= 0 && chan < MAXCHAN && g_logchan[chan]; }
void logging_on(int chan) {
    if (chan < 0 || chan >= MAXCHAN) return;
    g_logchan[chan] = 1;
    if (chan > g_max_logchan) g_max_logchan = chan;
}
void logging_off(int chan) {
    // g_max_logchan is not lowered; it is only an upper bound for the copy loop, which tests each
    // channel's flag anyway.
    if (chan >= 0 && chan < MAXCHAN) g_logchan[chan] = 0;
}

std::string log_path_name() { return log_dir() + "/keskel.log"; }

void rotate_logs() {
    // The file is closed before it is renamed, and the null pointer makes the next logit open a
    // new one.
    if (g_log) {
        fclose(g_log);
        g_log = nullptr;
    }
    logfile_rotate([](int n) { return n == 0 ? log_path_name() : gen_name(n); }, 4, logfile_clear::oldest,
                   [](int n, const std::string& from, const std::string& to, int) {
                       if (n != 0 || !g_stdout) return;  // only the live log's move is told
                       printf("rotate_logs: Cant rename %s as %s\n", from.c_str(), to.c_str());
                       printf("Maybe using emsg before rotate done \n");
                   });
}

// Leaves the log closed with a count of zero; the first line logged afterwards creates the file.
void inilog() {
    close_log();
    struct stat st;
    if (stat(log_path_name().c_str(), &st) == 0) rotate_logs();
    g_logged = 0;
}

void close_log() {
    if (g_log && fclose(g_log) != 0 && g_stdout) printf("could not close log file\n");
    g_log = nullptr;
}

// Without this check, lines would go on into a file that was deleted while open.
int check_logfile() {
    struct stat st;
    if (stat(log_path_name().c_str(), &st) == 0) return 0;
    if (g_log) fclose(g_log);
    g_log = nullptr;
    open_log();
    return g_log ? 1 : 0;
}

std::string stats_file_name(long t) {
    time_t tt = static_cast<time_t>(t);
    char buf[32];
    ctime_r(&tt, buf);
    // "Sat Jun  5 ..." gives "Jun" and " 5"; the blank becomes a zero, so the name ends in
    // "/keskelJun05.stats".
    std::string mid(buf + 4, 3);
    std::string day(buf + 8, 2);
    if (day[0] == ' ') day[0] = '0';
    std::string dir = ppath("stats_path");
    return dir + "/keskel" + mid + day + ".stats";
}

void log_stats(int chan) {
    if (!*pget("stats_path")) return;
    pop3chan* p = pchan_get(chan);
    if (!p) return;
    std::string name = stats_file_name(static_cast<long>(lib_timesec()));
    // The file changes at the first session logged after midnight, or when close_stats has closed
    // it.
    if (name != g_stats_name || !g_stats) {
        close_stats();
        imsg("Using stats file %s", name.c_str());
        // read by the management client's report: the mail group may read it
        const char* cg = pget("check_gid");
        g_stats = logfile_fopen(name, logfile_readers::group, cg && *cg ? mail_gid : -1);
        if (!g_stats) {
            emsg("log_stats: Open failed for stats file %s - %s", name.c_str(), strerror(errno));
            g_stats_name.clear();
            return;
        }
        g_stats_name = name;
    }
    fprintf(g_stats, "%d %d %s %s %d %d\n", p->pwtime, static_cast<int>(lib_timesec()),
            get_vdn_name(p->user.c_str()).c_str(), tcp_ip_num(chan), p->msgs_sent, p->bytes_sent);
    // Sessions count in the totals only once their line has been printed, so without stats_path
    // they stay at zero.
    g_tot_msgs += p->msgs_sent;
    g_tot_bytes += p->bytes_sent;
}

void close_stats() {
    if (g_stats) fclose(g_stats);
    g_stats = nullptr;
}

void flush_stats() {
    if (g_stats) fflush(g_stats);
}

void get_stats(int* msgs, int* kbytes) {
    if (msgs) *msgs = static_cast<int>(g_tot_msgs);
    // A kilobyte is 1000 bytes here, rounded down: 1999 bytes report as 1.
    if (kbytes) *kbytes = static_cast<int>(g_tot_bytes / 1000);
}

}  // namespace keskel
