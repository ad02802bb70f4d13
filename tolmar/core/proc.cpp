// proc - process-wide flags and the fatal exit (see proc.h)
#include "tolmar/core/proc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "tolmar/util/maillib.h"

namespace tolmar {

int realexit = 0;
int schizo = 0;
int logdata = 0;
int logmime = 0;
int suspend = 0, offline = 0, rasmode = 0;
int gotdns = 0;
time_t ontime = 0;
int confuid = 0, confgid = 0;

namespace {
proc_hooks g_hooks;  // constant-initialised, ready for the start-up module's registration
}  // namespace

proc_hooks& proc_hooked() { return g_hooks; }

void do_die() {
    log_close();
    realexit = 1;
    exit(1);
}

void vk_print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fflush(stdout);
}

}  // namespace tolmar
