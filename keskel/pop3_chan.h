// pop3_chan - the table of POP3 session records and their end of life
//
// pchan holds one pop3chan (keskel/store_chan.h) per channel number of the
// channel table (pop3_tcp).  pchan_close ends a session's use of its record:
// tables freed, store files closed, the login lock let go and, for sessions
// that reached the transaction state, the statistics line written.  The
// per-user login lock ("<drop>.x" dot lock, "<drop>.flk" flock) is taken at
// login (pop3_login) and held until free_user_lock; the ".flk" descriptor is
// kept open here for the whole session, since closing it would drop the lock.
#pragma once

#include "keskel/store_chan.h"

namespace keskel {

inline constexpr int MAXCHAN = 1024;

// pchan_get - the record of channel chan; null outside 0..MAXCHAN-1
pop3chan* pchan_get(int chan);
void init_pchan(int chan);
void pchan_close(int chan);
void free_user_lock(int chan);
// user_flk_hold - keep fd (locked ".flk" file) for the session of chan
void user_flk_hold(int chan, int fd);
// user_xlock_held - note that the ".x" dot lock of chan's drop is held
void user_xlock_held(int chan, int held);
void pchan_nopen(int delta);
int pchan_nbinf();
int pchan_nbinf2();
int pchan_nbinf_reset();
// pchan_hooks_install - give the store the bin-handle accounting hook
void pchan_hooks_install();
// pchan_add_close_hook - run fn(chan) first when a record closes (the pools
// forget the channel's queued and pending work); at most four, each once
void pchan_add_close_hook(void (*fn)(int chan));

}  // namespace keskel
