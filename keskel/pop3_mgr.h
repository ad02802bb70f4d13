// pop3_mgr - the manager's list of disabled users
//
// disable/enable keep names barred from logging in (in memory only, newest
// first).  While a slave expires a user's mail the pool marks that user with
// single_disable and clears the mark with single_enable when that slave
// answers or is stopped; several expiries may run at once, each with its own
// mark.  disabled() answers for both, unless no_disable is set.
#pragma once

namespace keskel {

// disable - 1 added, 0 already listed
int disable(const char* user);
// enable - 1 removed, 0 not listed
int enable(const char* user);
// disabled - 1 when the name may not log in now
int disabled(const char* user);
void single_disable(const char* user);
// single_enable - clear one mark of the name
void single_enable(const char* user);
// disabled_count - names on the manager's list
int disabled_count();

}  // namespace keskel
