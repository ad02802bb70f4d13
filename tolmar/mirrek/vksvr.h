// vksvr - the watchdog's admin port
//
// vksvr_init opens the port; vksvr_sleep serves it for the given time
// between passes of the watch loop.  Until the port is open vksvr_sleep
// answers 0 and the caller waits by itself.
#pragma once

namespace mirrek {

// vksvr_init - open the port (0 means 7110): 1, or 0 when it cannot be opened
int vksvr_init(int port);
// vksvr_sleep - serve the port for a little more than seconds: 1, or 0 when
// no port is open
int vksvr_sleep(int seconds);
// vksvr_idle - called between the port's waits (the watchdog acts on signals
// there)
void vksvr_idle();

}  // namespace mirrek
