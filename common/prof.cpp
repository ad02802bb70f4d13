// prof - the built-in call profiler behind the "profile" management verbs
//
// Two fixed tables, the SMTP server's 8 slots and the POP3 server's 30; one
// is in use per process.  The millisecond clocks of the library are 32-bit
// and wrap after about 49 days, so the profiler widens both to 64 bits on
// every reading and keeps all sums in 64 bits: a server that runs for months
// still prints sound totals and shares.
#include "common/prof.h"

#include <array>
#include <cstdio>

#include "common/libhooks.h"

namespace {

constexpr int kMaxSlots = PF_POP_SLOTS;

const char* const kSmtpNames[PF_SMTP_SLOTS] = {
    "poll loop", "idle", "drop", "que", "send", "cmd", "lookup", "robot",
};

// The POP3 server's slots, named after the work its modules bracket.
const char* const kPopNames[PF_POP_SLOTS] = {
    "poll loop",  "idle",       "command",    "user",       "pass",
    "stat",       "list",       "retr",       "sort users", "chkowner",
    "umowner",    "lock drop",  "auth check", "auth cache", "drop check",
    "burst",      "burst size", "update",     "fopen",      "myfopen",
    "index",      "dele",       "seek",       "slave",      "top",
    "uidl",       "bulletin",   "manager",    "expire",     "quit",
};

struct Slot {
    bool profile = false;
    bool running = false;  // a pf_start is waiting for its pf_end
    uint64_t ncalls = 0, tdelta = 0, mdelta = 0, tcpu = 0, mcpu = 0;
    uint64_t sdelta = 0, scpu = 0;
};

// Widens a wrapping 32-bit millisecond clock; sound while it is read at
// least once per wrap, which the hot paths see to.
struct WideClock {
    uint32_t last = 0;
    uint64_t wide = 0;
    bool started = false;
    uint64_t read(uint32_t now) {
        if (!started) {
            started = true;
            last = now;
            wide = now;
        }
        wide += static_cast<uint32_t>(now - last);
        last = now;
        return wide;
    }
};

struct Profiler {
    bool pop = false;
    std::array<Slot, kMaxSlots> slots;
    uint64_t profstart = 0;
    WideClock wall, cpu;

    int nslots() const { return pop ? PF_POP_SLOTS : PF_SMTP_SLOTS; }
    const char* name(int i) const { return pop ? kPopNames[i] : kSmtpNames[i]; }
    bool valid(int pf) const { return pf >= 0 && pf < nslots(); }
    uint64_t now() { return wall.read(lib_msecs()); }
    uint64_t now_cpu() { return cpu.read(lib_msecs_cpu()); }
};

Profiler& prof() {
    static Profiler p;
    return p;
}

}  // namespace

void pf_init() {
    Profiler& p = prof();
    for (int i = 0; i < kMaxSlots; i++) {
        p.slots[static_cast<size_t>(i)] = Slot();
        p.slots[static_cast<size_t>(i)].profile = p.valid(i);
    }
    if (p.pop) {
        for (int off : {18, 20, 22}) p.slots[static_cast<size_t>(off)].profile = false;
    }
    p.profstart = p.now();
}

void pf_init_pop() {
    prof().pop = true;
    pf_init();
}

void pf_start(int pf) {
    Profiler& p = prof();
    if (!p.valid(pf)) return;
    Slot& s = p.slots[static_cast<size_t>(pf)];
    if (!s.profile) return;
    s.sdelta = p.now();
    s.scpu = p.now_cpu();
    s.running = true;
}

void pf_end(int pf) {
    Profiler& p = prof();
    if (!p.valid(pf)) return;
    Slot& s = p.slots[static_cast<size_t>(pf)];
    // an end without its start would count the time since pf_init as one call
    if (!s.profile || !s.running) return;
    s.running = false;
    uint64_t elapsed = p.now() - s.sdelta;
    uint64_t used = p.now_cpu() - s.scpu;
    s.ncalls++;
    s.tdelta += elapsed;
    if (elapsed > s.mdelta) s.mdelta = elapsed;
    s.tcpu += used;
    if (used > s.mcpu) s.mcpu = used;
}

std::string pf_text() {
    Profiler& p = prof();
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "%16s %10s %4s %8s %8s %10s %10s\r\n", "Command", "Calls", "Perc",
                  "Average", "Ave cpu", "Peak", "Peak cpu");
    out += line;
    uint64_t total = p.now() - p.profstart;
    uint64_t idle = p.slots[PF_IDLE].tdelta;
    // the idle wait is taken off for the work slots, whose shares are of the
    // busy time; a zero base prints a zero share rather than dividing by it
    uint64_t busy = idle < total ? total - idle : 0;
    for (int i = 0; i < p.nslots(); i++) {
        const Slot& s = p.slots[static_cast<size_t>(i)];
        if (!s.profile || s.ncalls == 0) continue;
        uint64_t base = i >= 2 ? busy : total;
        double share = base > 0 ? static_cast<double>(s.tdelta) * 100.0 / static_cast<double>(base) : 0.0;
        double n = static_cast<double>(s.ncalls);
        std::snprintf(line, sizeof line, "%16s %10llu %4.1f%% %8.1f %8.1f %10llu %10llu\r\n", p.name(i),
                      static_cast<unsigned long long>(s.ncalls), share, static_cast<double>(s.tdelta) / n,
                      static_cast<double>(s.tcpu) / n, static_cast<unsigned long long>(s.mdelta),
                      static_cast<unsigned long long>(s.mcpu));
        out += line;
    }
    return out;
}

void pf_disp(int c) {
    std::string text = pf_text();
    lib_chan_write(c, text.c_str());
}

PfCounters pf_counters(int pf) {
    Profiler& p = prof();
    if (!p.valid(pf)) return PfCounters{false, 0, 0, 0, 0, 0};
    const Slot& s = p.slots[static_cast<size_t>(pf)];
    return PfCounters{s.profile, s.ncalls, s.tdelta, s.mdelta, s.tcpu, s.mcpu};
}

int pf_nslots() { return prof().nslots(); }
