// lookup - the authentication-process pool (placeholder entry points)
//
// Until the pool exists, lookup_idle only drives the resolver, as the real
// pool does in the normal loop mode: without that call no DNS answer (and
// no block-list answer) ever arrives.
#pragma once

#include <poll.h>
#include <vector>

namespace tolmar {

void lookup_cacheinit();
void lookup_init();
// lookup_killall - stop every authentication process; must stay
// async-signal-safe (kill(2) only), the crash handler calls it
void lookup_killall();
void lookup_setfd(std::vector<pollfd>& fds);  // add the read pipes of live processes
void lookup_idle();                           // one pass; also drives the resolver
void lookup_idle_qx();
void lookup_background_qx();
void lookup_cacheclear();
// mygetpwnam - with a null name only prepares the password-entry buffers
void mygetpwnam(const char* name);

}  // namespace tolmar
