// pop3_start - start-up, signals and the exit of the POP3 server
//
// keskel_main runs the start in its fixed order (identity file, old
// configuration name, command line, configuration, detach, files, log,
// signals, listener, user index, channel limit) and enters the loop.
// Signal handlers only set flags; pop3_signals, called by the background
// work, rereads the configuration on SIGHUP and ends the server on SIGTERM.
// A failed start logs "*** FATAL *** " and exits with status 1.
#pragma once

#include <string>

namespace keskel {

int keskel_main(int argc, char** argv);
[[noreturn]] void keskel_exit(const char* reason, const char* file, int line);
// keskel_shutdown_files - what the loop's shutdown does before the exit
void keskel_shutdown_files();
// pop3_signals - act on signals noted since the last call
void pop3_signals();
void init_limits();
void sig_init();

}  // namespace keskel
