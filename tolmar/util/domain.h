// domain - local-domain tables and the address, domain and IP patterns
//
// Two tables built from the configuration decide what belongs to this
// server: the host domains (host_domain, plus own addresses and learned hosts
// added at run time) and the virtual domains (the domain field of every
// legacy vdomain line).  lib_isme classifies a name against them; the
// pattern matchers here are the one place where the keywords remote, local,
// hostdomains and vdomains and the octet ranges of IP patterns are
// understood.  The load-time checks clean the configuration in memory before
// the tables are built (start-up and every reload).
#pragma once

#include <string>

namespace tolmar {

void lib_prepdomtable(int reload);                 // (re)build both tables
void lib_isme_add(const char* host, int vdom);     // add one entry (vdom 0: host table)
// lib_isme - 0 remote, 1 primary host domain, 2 other host domain or own
// address, 3 virtual domain
int lib_isme(const char* host);
int lib_isme_fast(const char* host);
int lib_matchdom(const char* wild, const char* dom);     // 1 match
int lib_matchaddr(const char* xwild, const char* xaddr);  // 1 match
int lib_matchipconf(int setting, const char* ip);        // 1 when a value of the key matches
int match_ip_range(const char* xwild, const char* xip);  // "10.1-5.*.-" style ranges
int match_dash(const char* dash, const char* num);       // one octet of a range
// lib_gateget - gateway lines: with src empty, the host of the last line
// whose pattern matches dst goes into src; with src given, confirm it
int lib_gateget(std::string& src, const char* dst);
std::string lib_domainname();  // the primary domain
int lib_checkvarious();        // 1 acceptable, 0 invalid (the caller stops)
void lib_removehostvdom();
void lib_checkgateways();

}  // namespace tolmar
