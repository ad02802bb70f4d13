// lookup - the authentication-process pool: empty entry points until the
// session work lands, except that lookup_idle drives the resolver every 8 ms
// as the pool will (see lookup.h).
#include "tolmar/lookup.h"

#include "common/libhooks.h"
#include "tolmar/dns_mx.h"

namespace tolmar {

namespace {
uint32_t g_last_mx = 0;
bool g_ran = false;
}  // namespace

void lookup_cacheinit() {}
void lookup_init() {}
void lookup_killall() {}
void lookup_setfd(std::vector<pollfd>&) {}

void lookup_idle() {
    uint32_t now = lib_msecs();
    if (g_ran && now - g_last_mx < 8) return;
    g_ran = true;
    g_last_mx = now;
    mx_bkgnd();
}

void lookup_idle_qx() {}
void lookup_background_qx() {}
void lookup_cacheclear() {}
void mygetpwnam(const char*) {}

}  // namespace tolmar
