// pop3_tally - the login counters, the failed-guess list and the online switch
//
// gcons/bcons count good and refused connections (status report, tests).
// pass_fail_add notes a wrong password of a name from an address;
// pass_fail_recent answers 1 (logged) once ten came within a minute, unless
// guessing_allow is set.  While the online switch is off, logins are refused
// with the reason text.
#pragma once

#include <string>

namespace keskel {

unsigned gcons();
unsigned bcons();
void inc_gcons();
void inc_bcons();
int pass_fail_recent(const char* ip, const char* user);
void pass_fail_add(const char* ip, const char* user);
// pass_fail_clear - empty the failed-guess list (tests)
void pass_fail_clear();
// pop3_is_online / pop3_set_online - logins allowed; the reason text when not
int pop3_is_online();
void pop3_set_online(int on, const char* reason);
// pop3_offline_reason - the reason last given to pop3_set_online ("offline")
const std::string& pop3_offline_reason();

}  // namespace keskel
