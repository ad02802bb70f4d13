// flock - whole-file advisory locks on an open descriptor, by flock or by fcntl
//
// myflock takes the flock(2) operation bits whatever the style, so callers are
// written once.  The style is chosen once at start from the key lock_fcntl
// (myflock_set_fcntl); every program sharing drop files must choose the same,
// since on Linux flock and fcntl locks do not see each other.  With the fcntl
// style the lock belongs to the process and is dropped when the process closes
// ANY descriptor of the file, and an exclusive lock needs a descriptor open for
// writing.  The whole-file lock and the dot lock (dotlock.h) are independent
// and may be held together: the drop writers take this one whenever use_flock
// is on, plus the dot lock when lock_id is set.
#pragma once

// Operation bits, the values of flock(2)'s LOCK_SH, LOCK_EX, LOCK_NB, LOCK_UN.
inline constexpr int MYFLOCK_SH = 1;  // shared
inline constexpr int MYFLOCK_EX = 2;  // exclusive
inline constexpr int MYFLOCK_NB = 4;  // do not wait
inline constexpr int MYFLOCK_UN = 8;  // unlock

// myflock - 0, or -1 with errno; a lock held elsewhere under MYFLOCK_NB gives
// EWOULDBLOCK in both styles (fcntl's EACCES is turned into it)
int myflock(int fd, int operation);
// myflock_set_fcntl - choose fcntl record locks when x is not 0, else flock; 1
int myflock_set_fcntl(int x);
// myflock_style - "flock_fcntl_enabled" or "flock_fcntl_disabled", for the start-up log
const char* myflock_style();
