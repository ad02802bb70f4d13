// brusk - the list server's start-up, main loop, signals and pid file
//
// brusk_main runs the program: settings, log, lists, the test options, the
// lock style, detaching, the admin port and the pid file, then turns of the
// main loop (the list files are reloaded when they change, the admin port is
// served in ten one-second rounds) until the exit file brusk.exit appears in
// mirrek_path, a stop signal arrives or the admin port says "shutdown".
// Signal handlers only set flags; the loop logs and acts on them.
#pragma once

#include <string>

#include "brusk/stop.h"

namespace brusk {

// brusk_main - the whole program; the exit status
int brusk_main(int argc, char** argv);
void sig_init();
// sig_poll - log and act on the signals caught since the last call
void sig_poll();
// check_config - reload lists.dat when its modification time changed
void check_config();
// check_lists - reload the configuration file when its modification time changed
void check_lists();
int write_pidf();
int remove_pidf();

}  // namespace brusk
