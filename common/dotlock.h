// dotlock - lock files shared with the POP side and the list server
//
// A lock on path P is a hard link "P.lock" to a unique file
// "P.lock_<pid>_<id>"; creating the link is the atomic step, so the locks
// work across hosts sharing one file system (each server has its own
// lock_id).  Locks freed with dotlock_free linger for about two idle seconds
// so that a burst of deliveries to one drop takes the lock once; a process
// waiting for a lock leaves "P.waiting" (P cut to 300 characters), which makes
// the holder let go at its next attempt.  Dot locks are off until dotlock_setid
// gets a non-empty id; while off every get and free answers 1 and touches
// nothing.  Every message goes to the error hook (lib_emsg of libhooks.h):
// the POP side logs lock traffic as errors, and the SMTP server sends all
// three hooks to one place anyway; silent and the logging flag decide which
// messages are given at all.
//
// This module tracks every lock the process holds, in use or lazily freed:
// taking a held lock again answers 1 at once and counts one more use; each
// dotlock_free gives one use back and the last makes the lock lazily freed.
// Only lazily freed locks are ever released by dotlock_idle.  A forced pass
// without the lock takes no use, so its dotlock_free does nothing.  Locks
// taken in a parent process are not released by a forked child.  Every drop
// writer takes the whole-file lock (flock.h) whenever use_flock is on, plus
// the dot lock when lock_id is set; the two are independent.
#pragma once

#include <sys/types.h>

// dotlock_setid - a non-empty id (cut at a line break) switches dot locks on
// with holder text "<pid>_<id>"; an empty or null id releases what is held and
// switches them off.  Locks taken under an earlier id are released by their
// own file names.
void dotlock_setid(const char* id);
// dotlock_set_silent - 1 suppresses the chatty messages
void dotlock_set_silent(int flag);
// dotlock_set_log - 0 switches off the logging of lock traffic (on at start)
void dotlock_set_log(int flag);

// dotlock_get - take the lock on path, waiting up to wait seconds (at least 20);
// lock files older than too_old seconds (clamped to 120..600) are cleared.
// 1 locked, or, with force, proceeding without the lock after the wait; else 0.
int dotlock_get(const char* path, int wait, int force, int too_old);
// dotlock_get_nowrite - dotlock_get without raising wait to 20
int dotlock_get_nowrite(const char* path, int wait, int force, int too_old);
// dotlock_get_once - one attempt, for a caller that must not wait (a server's
// loop): 1 locked, 0 held elsewhere (the holder is asked to let go, as by a
// waiter, so that a later attempt finds it free)
int dotlock_get_once(const char* path, int too_old);
// dotlock_get_wait - dotlock_get(path, 10, 1, 100)
int dotlock_get_wait(const char* path);

// dotlock_free - lazy release of one use; the files stay until dotlock_idle; 1
int dotlock_free(const char* path);
// dotlock_free_wait - the same as dotlock_free; secs has no effect; 1
int dotlock_free_wait(const char* path, int secs);
// dotlock_free_now - lazy release, then release every lazily freed lock at
// once (locks still in use elsewhere in the process stay held); 1
int dotlock_free_now(const char* path);
// dotlock_free_nowrite - release this lock at once, whatever its uses, and
// forget it; 1
int dotlock_free_nowrite(const char* path);
// dotlock_idle - really release every lazily freed lock idle for more than 2 s; 1.
// Call it from the idle tick; also refreshes the times of held lock files so
// that a lock held for long is not taken for a stale one.
int dotlock_idle();
// dotlock_exit - release every lock this process holds, in use or not, and
// forget them (at exit, and before running a child that might need them)
void dotlock_exit();
// dotlock_exit_signal - dotlock_exit for a fatal-signal handler: async-signal-safe
// (lstat and unlink on paths prepared when the locks were taken; no allocation,
// no messages).  The list is left as it is: the process is expected to end.
void dotlock_exit_signal();

// dotlock_exists - 0 no such file, 1 it exists and is at most too_old seconds
// old, 2 it is older; logging 1 reports old files and unusual lstat errors
int dotlock_exists(const char* path, int too_old, int logging);
// dotlock_size - the file's size, 0 when it cannot be examined
off_t dotlock_size(const char* path);
// dotlock_lib_exists - 1 when the file exists (a symlink counts, not followed)
int dotlock_lib_exists(const char* path);
