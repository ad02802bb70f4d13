// pop3_mgr - the manager's list of disabled users and the online switch
//
// disable/enable keep names barred from logging in (in memory only, newest
// first).  While a slave expires a user's mail the pool marks that user with
// single_disable and clears the mark with single_enable when that slave
// answers or is stopped; several expiries may run at once, each with its own
// mark.  disabled() answers for both, unless no_disable is set.  The online
// switch refuses new logins while the server is offline; its reason text is
// shown to users (pop3_login) and in the status report.
#pragma once

#include <string>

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
// expiring - 1 while an expiry of the name runs (whatever no_disable says)
int expiring(const char* user);
// disabled_count - names on the manager's list
int disabled_count();
// listdisabled - "+OK %d disabled users:", a line per name, "."
void listdisabled(int c);
// disabled_clear - empty the list and the marks (tests)
void disabled_clear();

void online();
// offline - refuse logins; reason becomes "Offline: (reason)"
void offline(const char* reason);
int test_online();
// offline_msg - "" while online
const std::string& offline_msg();

}  // namespace keskel
