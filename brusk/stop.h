// stop - the list server's stop request
//
// A stop signal, the admin port's "shutdown" and the exit file all end the
// main loop at its next test; the mail client's waits and the intake check
// it too, so a stop never waits for an unreachable SMTP server.
#pragma once

namespace brusk {

// set_shutdown - the loop stops at its next test (async-signal-safe)
void set_shutdown();
bool shutting_down();
// exit_file_seen - brusk.exit exists in mirrek_path
bool exit_file_seen();

}  // namespace brusk
