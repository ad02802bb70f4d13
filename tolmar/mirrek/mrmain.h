// mrmain - the watchdog's start-up, signal flags and shutdown
//
// mirrek_run is the whole program: settings, the check for another
// watchdog, detaching, the watch files, the watch loop and the shutdown.
// Signal handlers only set flags; mr_signals_poll, called between waits,
// logs and ends for them.
#pragma once

namespace mirrek {

inline constexpr const char* MIRREK_VERSION = "2.9x5";

// mirrek_run - the program; its exit status
int mirrek_run(const char* conf_path);
// mr_signals_poll - act on signals that arrived (may end the process)
void mr_signals_poll();
// mr_wait - wait seconds, acting on signals every 100 ms
void mr_wait(int seconds);

}  // namespace mirrek
