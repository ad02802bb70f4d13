// crash - crash diagnostics and signals of the SMTP server
//
// A fault leaves three traces: the panic ring of the logger (the last 200
// lines whatever the log level) dumped into tolmar.log, the last call sites
// in trace.log, and a core file.  Fault handlers (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGABRT) write the dump at once with async-signal-safe
// calls only (open, write, close, kill, abort) into paths prepared in
// advance; SIGTERM and SIGQUIT only set a flag, and the loop writes the same
// dump on its next pass.  panic_check, run every loop pass, also watches the
// ring index for memory overwrites (badthing.log).
#pragma once

namespace tolmar {

void sig_init();
// crash_prepare - recompute the dump paths and the time stamp (start, reload,
// every loop pass)
void crash_prepare();
void sig_dump(int sig);
void sig_dumpx(int sig, const char* version);
// trace_add - note a call site in the ring; a repeat of the newest entry
// only renews its time, so an idle loop leaves the calls before it in view
void trace_add(int line, const char* module);
// TRACE_HERE - a trace point, numbered as the module's log lines are
#define TRACE_HERE(module) ::tolmar::trace_add(VK_LM_BASE + __LINE__, (module))
void trace_clear();
void trace_dump();
void panic_check();

// What a fault ends besides the process: the helper processes.  The lookup
// pool and the robots register their killers here when the program starts;
// both run inside the fault handler.
struct crash_kill_hooks {
    void (*lookups)() = nullptr;
    void (*robots)() = nullptr;
};
crash_kill_hooks& crash_kills();

}  // namespace tolmar
