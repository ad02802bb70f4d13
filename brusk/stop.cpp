// stop - the list server's stop request
//
// One flag, set from signal handlers as well as from the loop.
#include "brusk/stop.h"

#include <unistd.h>

#include <csignal>

#include "brusk/ini.h"

namespace brusk {

namespace {
volatile sig_atomic_t endofworld = 0;
}  // namespace

void set_shutdown() { endofworld = 1; }

bool shutting_down() { return endofworld != 0; }

bool exit_file_seen() { return access(file_mirrek("brusk.exit").c_str(), F_OK) == 0; }

}  // namespace brusk
