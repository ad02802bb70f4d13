// maillib - the SMTP server's logger (see maillib.h)
//
// One call of xmsg: format, cut at 1980 characters, make one printable line,
// then either queue it as a reply or hand it to the copies, the day log, the
// level filter (standard output, main log, sendlog channels, size rotation)
// and the panic ring.  Re-entry happens for the logger's own errors, for the
// "** Copying" lines and through the channel writer; each depth of re-entry
// has a text buffer of its own (kept between calls, so a line costs no
// allocation), recursionblock keeps re-entered lines off the sendlog
// channels, and a depth limit stops a loop of messages about messages.
//
// While the server's loop runs (log_batch), the lines of one pass are
// gathered and written together before the loop waits again (log_flush):
// one write a pass instead of one for each line on each stream.  A fork
// writes them first, and the child logs line by line; a crash writes what
// is gathered before its own report.

#include "tolmar/util/maillib.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "common/libhooks.h"
#include "common/logfile.h"
#include "common/wildrep.h"
#include "tolmar/util/dates.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/redir.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_MAILLIB
#define VK_LM_BASE 0

namespace tolmar {

int verbose = 0;
int debose = 0;
int noprintf = 0;
int flushlog = 0;
char panicbf[PANIC_LINES][PANIC_WIDTH];
int panicloc = 0;

namespace {

constexpr size_t kCut = 1980;       // longer texts end in "[long line]"
constexpr size_t kBuffer = 1999;    // what the 2000-byte format buffer held
constexpr int kMaxMonitors = 100;
constexpr int kMaxDepth = 6;

FILE* g_logfile = nullptr;
FILE* g_dlog = nullptr;
std::string g_clfile;  // day log of the current day; empty until the first level-5 line
int g_mfs = 0;         // no size rotation before msg_init
int g_rotate = 0;
int g_recursionblock = 0;  // -1 once msg_init has run: sendlog allowed
std::vector<int> g_monitors;
log_hooks g_hooks;
int g_depth = 0;

// Lines gathered during a pass, for each stream.
bool g_batched = false;
std::string g_pend_main, g_pend_day, g_pend_out;
long g_main_size = 0;  // the main log's length at its last write

struct depth_guard {
    depth_guard() { ++g_depth; }
    ~depth_guard() { --g_depth; }
};

// clean - one byte of a log line: line ends become spaces, the other
// control bytes but the tab '?'
void clean(char& c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = u == '\n' || u == '\r' ? ' ' : u == '\t' ? '\t' : '?';
}

// one_line - the text as one printable line.  Log lines carry text from
// peers and files: no control byte reaches a file or a terminal.  Eight
// bytes are looked at a step; a step that holds a byte below 0x20 or a
// DEL is cleaned byte by byte; the bytes past the last whole step are
// looked at as the last eight of the line.
void one_line(std::string& text) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    char* p = text.data();
    size_t n = text.size(), i = 0;
    // suspect - eight bytes from at that may hold a control byte (a clean
    // byte may be suspected too: cleaning leaves it as it is)
    auto suspect = [p](size_t at) {
        uint64_t w;
        memcpy(&w, p + at, 8);
        uint64_t del = w ^ (kOnes * 0x7f);
        return ((((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHigh) != 0;
    };
    for (; i + 8 <= n; i += 8)
        if (suspect(i))
            for (size_t j = i; j < i + 8; ++j) clean(p[j]);
    if (i < n && n >= 8 && !suspect(n - 8)) return;
    for (; i < n; ++i) clean(p[i]);
}

// The text buffer of each depth of re-entry.
std::string g_texts[kMaxDepth];

// append_line - "<stamp> <text>\n" to the end of out
void append_line(std::string& out, const std::string& stamp, const std::string& text) {
    out.append(stamp).append(1, ' ').append(text).append(1, '\n');
}

// Format into a string; the full length, or -1 for a format error.
int format_text(std::string& out, const char* fmt, va_list ap) {
    if (!fmt) {
        out.clear();
        return 0;
    }
    char buf[2048];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(buf, sizeof buf, fmt, copy);
    va_end(copy);
    if (n < 0) {
        out = fmt;
        return -1;
    }
    if (static_cast<size_t>(n) < sizeof buf) {
        out.assign(buf, n);
    } else {
        out.assign(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(out.data(), out.size(), fmt, ap);
        out.resize(n);
    }
    return n;
}

// mail_group - the id of the check_gid group (-1 none), looked up again only
// when the setting changes
int mail_group() {
    static std::string name;
    static int gid = -1;
    std::string now;
    {
        conf_global g;
        const char* v = vkc_xget(M_CHECK_GID);
        now = v ? v : "";
    }
    if (now != name) {
        name = now;
        gid = logfile_group(now.c_str());
    }
    return gid;
}

// open_log - a log file for appending ("a") or emptied ("w"); the day logs
// are read by the management client's statistics, the rest by no one else
FILE* open_log(const std::string& path, const char* mode, logfile_readers who = logfile_readers::owner) {
    int fd = logfile_open(path, who, who == logfile_readers::group ? mail_group() : -1, mode[0] == 'w');
    FILE* f = fd >= 0 ? fdopenmonitor("maillib", VK_LM_BASE + __LINE__, fd, mode) : nullptr;
    if (f) setvbuf(f, nullptr, _IOLBF, 0);  // a line on disk per call: crashes lose nothing
    return f;
}

void close_log(FILE*& f) {
    if (f) fclosemonitor("maillib", VK_LM_BASE + __LINE__, f);
    f = nullptr;
}

bool write_line(FILE* f, const std::string& line) {
    return fputs(line.c_str(), f) >= 0 && fflush(f) == 0;
}

// main_write - text to the main log; a failed write reopens it for
// appending and writes once more
void main_write(const std::string& text) {
    if (g_logfile && !write_line(g_logfile, text)) {
        close_log(g_logfile);
        g_logfile = open_log(log_main_path(), "a");
        if (g_logfile) write_line(g_logfile, text);
    }
    g_main_size = g_logfile ? file_length(g_logfile) : 0;
}

// flush_pending - the gathered lines to their streams
void flush_pending() {
    if (!g_pend_out.empty()) {
        fputs(g_pend_out.c_str(), stdout);
        fflush(stdout);
        g_pend_out.clear();
    }
    if (!g_pend_day.empty()) {
        if (g_dlog && !write_line(g_dlog, g_pend_day)) close_log(g_dlog);
        g_pend_day.clear();
    }
    if (!g_pend_main.empty()) {
        std::string text;
        text.swap(g_pend_main);
        main_write(text);
    }
}

bool batching() { return g_batched && !flushlog; }

int chan_write(int c, const char* text) {
    return g_hooks.chan_write ? g_hooks.chan_write(c, text) : lib_chan_write(c, text);
}

// log_dir_setting - the folder of the logs as the settings hold it
const char* log_dir_setting() {
    conf_global g;
    return vkc_isset(M_LOGPATH) ? vkc_get(M_LOGPATH) : vkc_get(M_WORK);
}

// day_path - the day log's path, made again only when the folder's setting
// or the date's name changed: it is asked for on every day-log line
const std::string& day_path() {
    static std::string dir, ddmm, path;
    const char* d = log_dir_setting();
    std::string day = dlog_date();
    if (path.empty() || dir != d || day != ddmm) {
        dir = d;
        ddmm = day;
        path = dir + "vk" + ddmm + ".log";
    }
    return path;
}

void day_log(const std::string& stamp, const std::string& text) {
    const std::string& today = day_path();
    if (today != g_clfile) {
        flush_pending();  // the ended day's lines go to its own file
        if (!g_clfile.empty() && g_hooks.write_stats) {
            // the ended day's DDMM: the four characters before ".log"
            std::string ddmm = g_clfile.size() >= 8 ? g_clfile.substr(g_clfile.size() - 8, 4) : "0000";
            g_hooks.write_stats(ddmm.c_str(), 1);
        }
        g_clfile = today;
        redir_macroupdate();
        if (g_hooks.check_archive) g_hooks.check_archive();
        close_log(g_dlog);
        lib_purgelogs();
    }
    bool opened_here = false;
    if (!g_dlog) {
        g_dlog = open_log(g_clfile, "a", logfile_readers::group);
        opened_here = true;
    }
    if (!g_dlog) return;  // lost; the next level-5 line tries again
    if (batching()) {
        append_line(g_pend_day, stamp, text);
        return;
    }
    std::string line;
    append_line(line, stamp, text);
    if (!write_line(g_dlog, line)) close_log(g_dlog);
    if (flushlog && opened_here) close_log(g_dlog);
}

void sendlog(const std::string& stamp, const std::string& text) {
    g_recursionblock = 0;
    std::string line = "log " + stamp + " " + text + "\r\n";
    bool datalog = text.find("<<<") != std::string::npos || text.find(">>>") != std::string::npos;
    for (size_t i = 0; i < g_monitors.size();) {
        int c = g_monitors[i];
        if (g_hooks.chan_isclosing && g_hooks.chan_isclosing(c)) {
            g_monitors.erase(g_monitors.begin() + i);
            continue;
        }
        if (!datalog) chan_write(c, line.c_str());
        ++i;
    }
    g_recursionblock = -1;
}

void rotate_main() {
    flush_pending();
    g_rotate = 0;
    printf("Logfile exceeded size of %dk...swapping...\n", g_mfs);
    close_log(g_logfile);
    lib_switchlogs(log_main_path(), nullptr);
    g_logfile = open_log(log_main_path(), "w");
    if (!g_logfile) return;
    std::string banner = std::string("*** TOLMAR v ") + TOLMAR_VERSION + " logfile commenced on " + rcvd_date() +
                         " (unix build " + TOLMAR_BUILD_DATE + ")\n";
    banner += debose ? "** loglevel debug\n" : verbose ? "** loglevel info\n" : "** loglevel error\n";
    write_line(g_logfile, banner);
    g_main_size = file_length(g_logfile);
}

void main_log(int lvl, const std::string& stamp, const std::string& text) {
    // A line logged while this one is written (by the channel writer, say)
    // uses the stream this call opened; only the opener closes it.
    bool opened_here = false;
    if (flushlog && !g_logfile) {
        g_logfile = open_log(log_main_path(), "a");
        opened_here = true;
    }
    bool out = !noprintf || lvl == LL_SHOW || lvl == LL_DAY;
    if (batching()) {
        // A watcher of a foreground server sees the lines at the end of the pass.
        if (out) append_line(g_pend_out, stamp, text);
        if (g_logfile) append_line(g_pend_main, stamp, text);
    } else {
        std::string line;
        append_line(line, stamp, text);
        if (out) {
            fputs(line.c_str(), stdout);
            fflush(stdout);  // a watcher of a foreground server sees each line as it comes
        }
        main_write(line);
    }
    if (lvl >= LL_DEBUG && g_recursionblock == -1) sendlog(stamp, text);
    if (g_logfile &&
        ((g_mfs > 0 && (g_main_size + static_cast<long>(g_pend_main.size())) / 1024 > g_mfs) || g_rotate))
        rotate_main();
    if (flushlog && opened_here) close_log(g_logfile);
}

void panic_keep(const std::string& text) {
    if (panicloc < 0 || panicloc >= PANIC_LINES) return;  // the loop's index check deals with it
    ncpy(panicbf[panicloc], text.c_str(), PANIC_WIDTH - 1);
    panicloc = (panicloc + 1) % PANIC_LINES;
}

void lib_hook(const char* text) { msgwrap("%s", text ? text : ""); }

}  // namespace

void vxmsg(int lvl, int module, int site, const char* fmt, va_list ap) {
    if (g_depth >= kMaxDepth) return;
    depth_guard guard;

    std::string& text = g_texts[g_depth - 1];
    int len = format_text(text, fmt, ap);
    if (len < 0) len = 2000;
    if (len > 4000) LOG_ERR("*** Error *** vsprintf past end of buffer");
    if (text.size() > kBuffer) text.resize(kBuffer);
    if (static_cast<size_t>(len) > kCut) {
        if (text.size() > kCut) text.resize(kCut);
        text += "[long line]\r\n";
    }
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0) text.pop_back();

    if (lvl <= 0) {
        for (char& c : text)
            if (c == '\n' || c == '\r') c = ' ';
        chan_write(-lvl, (text + "\r\n").c_str());
        return;
    }

    one_line(text);

    redir_checkline(module, site, fmt, text);
    // Most lines at the usual levels are filtered out: the time stamp is made
    // only for a line that is written.
    bool pass = lvl == LL_INFO ? verbose != 0 : lvl == LL_DEBUG ? debose != 0 : true;
    if (lvl == LL_DAY || pass) {
        std::string stamp = log_date();
        if (lvl == LL_DAY) day_log(stamp, text);
        if (pass) main_log(lvl, stamp, text);
    }
    panic_keep(text);
}

void xmsg(int lvl, int module, int site, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vxmsg(lvl, module, site, fmt, ap);
    va_end(ap);
}

int msgwrap(const char* fmt, ...) {
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    int len = format_text(text, fmt, ap);
    va_end(ap);
    if (len > 4000) LOG_ERR("*** Error *** vsprintf past end of buffer");
    if (text.size() >= 2000) {
        text.resize(1998);
        text += "\r\n";
    }
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0) text.pop_back();
    xmsg(LL_INFO, LM_NONE, 0, "%s", text.c_str());
    return 0;
}

void log_install_lib_hooks() {
    lib_set_msg_hooks(lib_hook, lib_hook, lib_hook);
    vkc_emsg(lib_hook, lib_hook, lib_hook);
}

std::string filemsg() { return strerror(errno); }

void log_set_hooks(const log_hooks& hooks) { g_hooks = hooks; }

std::string log_dir() { return log_dir_setting(); }

std::string log_main_path() { return log_dir() + "tolmar.log"; }

std::string log_day_path() { return day_path(); }

int log_open(int truncate_main) {
    flush_pending();
    close_log(g_logfile);
    close_log(g_dlog);
    g_logfile = open_log(log_main_path(), truncate_main ? "w" : "a");
    g_dlog = open_log(log_day_path(), "a", logfile_readers::group);
    g_main_size = g_logfile ? file_length(g_logfile) : 0;
    return g_logfile ? 1 : 0;
}

void log_close() {
    flush_pending();
    close_log(g_logfile);
    close_log(g_dlog);
}

void log_flush() {
    flush_pending();
    if (g_logfile) fflush(g_logfile);
    if (g_dlog) fflush(g_dlog);
    fflush(stdout);
}

void log_batch(bool on) {
    static bool registered = false;
    if (on && !registered) {
        registered = true;
        // The parent writes the gathered lines before any fork, so that the
        // child never has them to write again; the child logs line by line.
        pthread_atfork([] { flush_pending(); }, nullptr, [] {
            g_batched = false;
            g_pend_main.clear();
            g_pend_day.clear();
            g_pend_out.clear();
        });
        atexit([] { flush_pending(); });  // every exit writes them
    }
    if (!on) flush_pending();
    g_batched = on;
}

void log_crash_flush() {
    // In a fault handler: straight to the descriptors, no stream touched.
    auto put = [](FILE* f, const std::string& text) {
        if (f && !text.empty()) {
            ssize_t w = write(fileno(f), text.data(), text.size());
            (void)w;
        }
    };
    put(g_logfile, g_pend_main);
    put(g_dlog, g_pend_day);
    put(stdout, g_pend_out);
}

bool log_main_isopen() { return g_logfile != nullptr; }

int log_mfs() { return g_mfs; }

void msg_init() {
    {
        conf_global g;
        g_mfs = vkc_isset(M_MAXLOGLEN) ? vkc_kget(M_MAXLOGLEN) : 1024;
    }
    if (g_hooks.trace_clear) g_hooks.trace_clear();
    redir_clearlines();
    g_rotate = 0;
    g_monitors.clear();
    g_recursionblock = -1;
    g_clfile.clear();
    panicloc = 0;
    memset(panicbf, 0, sizeof panicbf);
    if (g_hooks.check_archive) g_hooks.check_archive();
}

int set_rotate() {
    int was = g_rotate;
    g_rotate = 1;
    return was;
}

void lib_switchlogs(const std::string& path, std::string* feedback) {
    if (feedback) feedback->clear();
    // The extension is the last '.' of the file name itself: a dot in a
    // directory name is no extension, nor is the first character of the name.
    size_t slash = path.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    std::string stem = path, ext;
    if (dot != std::string::npos && dot > base) {
        stem = path.substr(0, dot);
        ext = path.substr(dot);
    }
    int n;
    {
        conf_global g;
        n = vkc_isset(M_MAXLOGS) ? vkc_bget(M_MAXLOGS) - 1 : 2;
    }
    if (n <= 1) n = 2;
    if (n > 999) n = 999;
    auto gen = [&](int k) { return k == 0 ? path : stem + std::to_string(k) + ext; };
    auto told = [&](int, const std::string& from, const std::string& to, int err) {
        if (feedback) *feedback += "** Error renaming " + from + " to " + to + ": " + strerror(err) + "\n";
    };
    logfile_rotate(gen, n + 1, logfile_clear::oldest, told);
}

void lib_purgelogs() {
    int days;
    {
        conf_global g;
        days = vkc_isset(M_LOGDAYS) ? vkc_bget(M_LOGDAYS) + 1 : 14;
    }
    if (days > 365) days = 365;
    if (days < 1) days = 1;  // never today's files
    time_t then = lib_timesec() - static_cast<time_t>(days) * 86400;
    struct tm tm;
    if (!localtime_r(&then, &tm)) return;
    std::string dir = log_dir();
    char ddmm[16];
    snprintf(ddmm, sizeof ddmm, "%02d%02d", tm.tm_mday, tm.tm_mon + 1);
    for (const char* ext : {".log", ".sta", ".dmp"}) dupremove((dir + "vk" + ddmm + ext).c_str());
}

void lib_addmonitor(int c) {
    for (int m : g_monitors)
        if (m == c) return;
    if (static_cast<int>(g_monitors.size()) >= kMaxMonitors) return;
    g_monitors.push_back(c);
}

void lib_removemon(int c) {
    for (size_t i = 0; i < g_monitors.size();) {
        if (g_monitors[i] == c)
            g_monitors.erase(g_monitors.begin() + i);
        else
            ++i;
    }
}

int lib_ismonitor(int c) {
    for (int m : g_monitors)
        if (m == c) return 1;
    return 0;
}

void lib_monitors(int c) {
    if (g_monitors.empty()) {
        chan_write(c, "No sendlog channels open\r\n");
        return;
    }
    char line[64];
    for (int m : g_monitors) {
        snprintf(line, sizeof line, "Channel %02d receiving sendlog updates\r\n", m);
        chan_write(c, line);
    }
}

}  // namespace tolmar
