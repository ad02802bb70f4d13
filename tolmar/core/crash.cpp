// crash - crash dump, trace ring, index check and signal set-up (see crash.h)
//
// Everything the dump touches is fixed storage filled in advance: the two
// paths, the time stamp of the last loop pass and the trace ring, whose
// module names are string literals.  Numbers are formatted by hand because
// printf is not async-signal-safe.
#include "tolmar/core/crash.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/libhooks.h"
#include "tolmar/util/dates.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/core/proc.h"
#include "tolmar/core/tcp.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_VARNOK
#define VK_LM_BASE 20000

namespace tolmar {

namespace {

crash_kill_hooks g_kills;  // constant-initialised, ready for the registrations

// The loop checks for a waiting fault once a pass and notes its trace point.
[[maybe_unused]] const bool g_on_loop = [] {
    tcp_pass().check_fault = panic_check;
    tcp_pass().trace = trace_add;
    return true;
}();

constexpr int kTrace = 32;
constexpr size_t kPath = 4096;

int tracelines[kTrace];
long tracetimes[kTrace];
const char* tracefiles[kTrace];
volatile sig_atomic_t tracecount = 0;

char g_tracepath[kPath];
char g_logpath[kPath];
char g_stamp[40];
FILE* g_spare[4];
volatile sig_atomic_t g_dumped = 0;
volatile sig_atomic_t g_pending = 0;  // SIGTERM/SIGQUIT waiting for the loop

const int kFaults[] = {SIGTERM, SIGFPE, SIGABRT, SIGILL, SIGSEGV, SIGTRAP, SIGBUS, SIGQUIT};
const int kReset[] = {SIGTERM, SIGFPE, SIGABRT, SIGILL, SIGSEGV, SIGPIPE, SIGHUP, SIGTRAP, SIGBUS, SIGQUIT};

// A small append-only text buffer for the handler.
struct sbuf {
    char b[512];
    size_t n = 0;
    void s(const char* t) {
        while (t && *t && n < sizeof b - 1) b[n++] = *t++;
    }
    void d(long v) {
        char tmp[24];
        int k = 0;
        bool neg = v < 0;
        unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            tmp[k++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u && k < 22);
        if (neg) tmp[k++] = '-';
        while (k > 0 && n < sizeof b - 1) b[n++] = tmp[--k];
    }
    void x2(unsigned v) {
        const char* h = "0123456789ABCDEF";
        if (n + 2 < sizeof b) {
            b[n++] = h[(v >> 4) & 15];
            b[n++] = h[v & 15];
        }
    }
    void put(int fd) const {
        size_t off = 0;
        while (fd >= 0 && off < n) {
            ssize_t w = ::write(fd, b + off, n - off);
            if (w <= 0) {
                if (w < 0 && errno == EINTR) continue;
                break;
            }
            off += static_cast<size_t>(w);
        }
    }
};

void copy_path(char* dst, const std::string& src) {
    size_t n = src.size() < kPath - 1 ? src.size() : kPath - 1;
    memcpy(dst, src.data(), n);
    dst[n] = 0;
}

// One log line written straight to the main log (and standard output while
// not quiet), as the logger would frame it.
void raw_log(int fd, const sbuf& text) {
    sbuf line;
    line.s(g_stamp);
    line.s(" ");
    for (size_t i = 0; i < text.n && line.n < sizeof line.b - 2; i++) line.b[line.n++] = text.b[i];
    line.s("\n");
    line.put(fd);
    if (!noprintf) line.put(1);
}

void handler(int sig) {
    if (sig == SIGTERM || sig == SIGQUIT) {
        g_pending = sig;
        return;
    }
    sig_dump(sig);
}

}  // namespace

void crash_prepare() {
    {
        conf_global g;
        copy_path(g_tracepath, std::string(vkc_get(M_WORK)) + "trace.log");
    }
    copy_path(g_logpath, log_main_path());
    std::string st = log_date();
    size_t n = st.size() < sizeof g_stamp - 1 ? st.size() : sizeof g_stamp - 1;
    memcpy(g_stamp, st.data(), n);
    g_stamp[n] = 0;
}

void sig_init() {
    for (auto& f : g_spare) {
        // In the working directory, which others may be able to write: never
        // follow a planted link.
        int fd = open("sigfile1.raw", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        f = fd >= 0 ? fdopenmonitor("crash.c", __LINE__, fd, "w") : nullptr;
    }
    crash_prepare();
    bool core;
    {
        conf_global g;
        core = vkc_true(M_SIGNAL_CORE) != 0;
    }
    if (!core) {
        struct sigaction sa{};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        for (int s : kFaults) sigaction(s, &sa, nullptr);
    }
    signal(SIGVTALRM, SIG_IGN);
    signal(SIGPROF, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
}

void sig_dump(int sig) { sig_dumpx(sig, TOLMAR_VERSION); }

void sig_dumpx(int sig, const char* version) {
    if (g_dumped) return;
    g_dumped = 1;
    log_crash_flush();  // the lines of the pass it died in come before its report
    for (int s : kReset) signal(s, SIG_DFL);
    if (schizo) {
        raise(sig);
        _exit(128 + sig);
    }
    for (auto& f : g_spare) {
        if (f) ::close(fileno(f));
        f = nullptr;
    }
    int logfd = ::open(g_logpath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    sbuf fatal;
    fatal.s("*** FATAL *** TOLMAR crashed and burned at ");
    fatal.d(static_cast<long>(lib_timesec()));
    fatal.s(" :( signal=");
    fatal.d(sig);
    raw_log(logfd, fatal);
    (void)version;
    trace_dump();

    if (g_kills.lookups) g_kills.lookups();
    if (g_kills.robots) g_kills.robots();

    if (logfd >= 0) {
        sbuf h;
        h.s("***** Panic logdump *****\n");
        h.put(logfd);
        int loc = panicloc;
        if (loc < 0 || loc >= PANIC_LINES) loc = 0;
        for (int k = 1; k < PANIC_LINES; k++) {
            const char* l = panicbf[(loc + k) % PANIC_LINES];
            if (!l[0]) continue;
            sbuf ln;
            size_t len = strnlen(l, PANIC_WIDTH - 1);
            memcpy(ln.b, l, len);
            ln.n = len;
            ln.s("\n");
            ln.put(logfd);
        }
        sbuf e;
        e.s("***** Panic logdump done *****\n");
        e.put(logfd);
        ::close(logfd);
    }
    abort();
}

void trace_add(int line, const char* module) {
    int i = tracecount;
    if (i < 0 || i >= kTrace) i = 0;
    int prev = (i + kTrace - 1) % kTrace;
    if (tracelines[prev] == line && tracefiles[prev] && module && strcmp(tracefiles[prev], module) == 0) {
        tracetimes[prev] = static_cast<long>(lib_timesec());
        return;
    }
    tracelines[i] = line;
    tracetimes[i] = static_cast<long>(lib_timesec());
    tracefiles[i] = module;
    tracecount = (i + 1) % kTrace;
}

void trace_clear() {
    for (int i = 0; i < kTrace; i++) {
        tracelines[i] = 0;
        tracetimes[i] = 0;
        tracefiles[i] = "none";
    }
    tracecount = 0;
}

void trace_dump() {
    int start = tracecount;
    if (start < 0 || start >= kTrace) start = 0;
    int fd = ::open(g_tracepath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    long now = static_cast<long>(lib_timesec());
    if (fd >= 0) {
        sbuf h;
        h.s("Tracelog for tolmar v");
        h.s(TOLMAR_VERSION);
        h.s("\n------------------------------\n");
        h.put(fd);
        for (int k = 0; k < kTrace; k++) {
            int i = (start + k) % kTrace;
            sbuf l;
            l.d(tracetimes[i]);
            l.s(" : ");
            l.s(tracefiles[i] ? tracefiles[i] : "none");
            l.s(" ");
            l.d(tracelines[i]);
            l.s("\n");
            l.put(fd);
        }
        sbuf t;
        t.s("------------------------------\n");
        t.d(now);
        t.s("\n");
        t.put(fd);
        ::close(fd);
    }
    int logfd = ::open(g_logpath, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    for (int k = 0; k < kTrace; k++) {
        int i = (start + k) % kTrace;
        sbuf l;
        l.s("** Trace ");
        l.d(tracetimes[i]);
        l.s(" : ");
        l.s(tracefiles[i] ? tracefiles[i] : "none");
        l.s(" ");
        l.d(tracelines[i]);
        raw_log(logfd, l);
    }
    sbuf t;
    t.s("** Trace ");
    t.d(now);
    raw_log(logfd, t);
    if (logfd >= 0) ::close(logfd);
}

crash_kill_hooks& crash_kills() { return g_kills; }

void panic_check() {
    if (g_pending) {
        // A stop signal: the dump runs here, outside the handler, after what
        // the logger still holds in its buffers.
        int sig = g_pending;
        g_pending = 0;
        log_flush();
        crash_prepare();
        sig_dump(sig);
    }
    std::string st = log_date();
    size_t n = st.size() < sizeof g_stamp - 1 ? st.size() : sizeof g_stamp - 1;
    memcpy(g_stamp, st.data(), n);
    g_stamp[n] = 0;

    int bad = panicloc;
    if (bad >= 0 && bad < PANIC_LINES) return;  // slots 0..199
    panicloc = 0;
    LOG_ERR("*** FATAL *** A Very Bad Thing has happened");
    // The bytes of the index and of the ring right behind it: the region a
    // stray write most likely hit (reading outside our own objects would be
    // a fault of its own).
    unsigned char mem[32];
    memcpy(mem, &bad, sizeof bad);
    memcpy(mem + sizeof bad, &panicbf[0][0], sizeof mem - sizeof bad);
    int fd = ::open("badthing.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    sbuf head;
    head.s("The Very Bad Thing looks like this:\npanicloc=");
    head.d(bad);
    head.s("\n");
    head.put(fd);
    LOG_ERR("The Very Bad Thing looks like this:");
    LOG_ERR("panicloc=%d", bad);
    for (int row = 0; row < 4; row++) {
        sbuf l;
        std::string shown;
        for (int k = 0; k < 8; k++) {
            unsigned v = mem[row * 8 + k];
            l.x2(v);
            l.s(" ");
            char hx[4];
            snprintf(hx, sizeof hx, "%02X", v);
            if (k) shown += ' ';
            shown += hx;
        }
        l.s("\n");
        l.put(fd);
        LOG_ERR("%s", shown.c_str());
    }
    sbuf end;
    end.s("\n");
    end.put(fd);
    if (fd >= 0) ::close(fd);
    exit(1);
}

}  // namespace tolmar
