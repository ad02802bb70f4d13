// svr - the list server's admin port (TCP 7111)
//
// Administrators' tools connect, get a challenge ("hash N") and authenticate
// with "password" or "sendlog" and the challenge hash of the manager password
// (vexpass.dat in work_path); "sendlog" also streams every log line to the
// connection ("log ..."), "shutdown" stops the server, "xtrauth" repeats the
// challenge as "token N".  Wrong answers are counted per client address and
// forgotten an hour after that address's last one; too many lock both
// commands out for that address alone, so loopback keeps its own count.
// The port is served in slices by vksvr_sleep, from the main loop and from
// the waits of the mail client; each connection has its own line buffer on a
// non-blocking socket (common/evloop.h), so a slow client holds nobody up.
// Slot 0 is the listener; 19 client slots, and a connection arriving when all
// are taken is closed at once.
#pragma once

#include <cstdio>
#include <string>

#include "brusk/lib.h"  // strstrnc and lib_length, which callers of this header use

namespace brusk {

inline constexpr int SVR_SLOTS = 20;
inline constexpr int SVR_PORT = 7111;

// vksvr_init - listen on port (0 means 7110), up to 30 attempts 5 s apart; 1 or 0
int vksvr_init(int port);
// vksvr_sleep - serve the port for a little more than seconds
void vksvr_sleep(int seconds);
// vksvr_close - close the listener and every connection
void vksvr_close();
// vksvr_set_shutdown_hook - what "shutdown" runs before the stop (the list
// server clears its template cache)
void vksvr_set_shutdown_hook(void (*fn)());
// svr_log - "log <line>" to every connection receiving the log
void svr_log(const std::string& line);

// Request handling, by slot (1 .. SVR_SLOTS - 1).
void do_request(int slot, const std::string& line);
void do_close(int slot);
void cmd_password(int slot, const std::string& answer);
void cmd_sendlog(int slot, const std::string& answer);
void cmd_xtrauth(int slot);
void cmd_shutdown(int slot);


}  // namespace brusk
