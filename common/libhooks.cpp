// libhooks - the common library's message, host-name and channel hooks, and its clock
//
// See libhooks.h.  The hooks are process-wide and set once at start by the
// program; the defaults print errors and information to standard error.

#include "common/libhooks.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace {

void default_print(const char* text) { fputs(text, stderr); }

lib_msg_hook g_err = default_print;
lib_msg_hook g_info = default_print;
lib_msg_hook g_debug = nullptr;
lib_hostname_hook g_hostname = nullptr;
lib_chan_hook g_chan = nullptr;

bool g_fake = false;
long long g_fake_usec = 0;  // fake time of day in microseconds since the epoch

void deliver(lib_msg_hook hook, std::string text) {
    if (!hook) return;
    if (!text.empty() && text.back() != '\n') text += '\n';
    hook(text.c_str());
}

long long now_usec() {
    if (g_fake) return g_fake_usec;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

std::string lib_vformat(const char* fmt, va_list ap) {
    char buf[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(buf, sizeof buf, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(n);
    return out;
}

void lib_set_msg_hooks(lib_msg_hook err, lib_msg_hook info, lib_msg_hook debug) {
    g_err = err;
    g_info = info;
    g_debug = debug;
}

#define LIB_MSG_BODY(hook)          \
    va_list ap;                     \
    va_start(ap, fmt);              \
    std::string t = lib_vformat(fmt, ap); \
    va_end(ap);                     \
    deliver(hook, std::move(t));

void lib_emsg(const char* fmt, ...) { LIB_MSG_BODY(g_err) }
void lib_imsg(const char* fmt, ...) { LIB_MSG_BODY(g_info) }
void lib_dmsg(const char* fmt, ...) { LIB_MSG_BODY(g_debug) }

void lib_filemsg(const char* fmt, ...) {
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    std::string t = lib_vformat(fmt, ap);
    va_end(ap);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    t += " - ";
    t += strerror(saved);
    deliver(g_err, std::move(t));
    errno = saved;
}

void lib_set_hostname_hook(lib_hostname_hook fn) { g_hostname = fn; }

std::string lib_hostname() {
    if (g_hostname) return g_hostname();
    char buf[256];
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    buf[sizeof buf - 1] = '\0';
    return buf;
}

void lib_set_chan_hook(lib_chan_hook fn) { g_chan = fn; }

int lib_chan_write(int chan, const char* text) { return g_chan ? g_chan(chan, text) : -1; }

time_t lib_timesec() {
    // the seconds of the same clock as now_usec, without its arithmetic:
    // asked for many times a pass
    if (g_fake) return static_cast<time_t>(g_fake_usec / 1000000);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}
time_t lib_gmtime() { return lib_timesec(); }

uint32_t lib_msecs() {
    static bool started = false;
    static long long first_sec = 0;
    long long us = now_usec();
    if (!started) {
        started = true;
        first_sec = us / 1000000;
    }
    return static_cast<uint32_t>((us / 1000000 - first_sec) * 1000 + (us % 1000000) / 1000);
}

uint32_t lib_msecs_cpu() {
    // The processor clock of the process, not the 60-tick clock count of old
    // systems: Linux counts ticks at another rate.  Reading it is a real
    // system call, and the profiler reads it at every bracket of the loop, so
    // one reading serves while the monotonic clock (a cheap read) stays in the
    // same millisecond.  The result is whole milliseconds anyway; a bracket
    // then counts the processor time between the first readings of the
    // milliseconds it starts and ends in, which over many calls averages out
    // as the truncated wall clock of the other columns does.
    thread_local long long last_tick = -1;
    thread_local uint32_t last_cpu = 0;
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
        long long tick = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
        if (tick == last_tick) return last_cpu;
        last_tick = tick;
    } else {
        last_tick = -1;
    }
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
    last_cpu = static_cast<uint32_t>(static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    return last_cpu;
}

void lib_sleep_ms(unsigned ms) {
    if (g_fake) {
        g_fake_usec += static_cast<long long>(ms) * 1000;
        return;
    }
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void lib_clock_fake(bool on, time_t sec, long usec) {
    g_fake = on;
    g_fake_usec = static_cast<long long>(sec) * 1000000 + usec;
}

void lib_clock_advance_ms(long ms) { g_fake_usec += static_cast<long long>(ms) * 1000; }
