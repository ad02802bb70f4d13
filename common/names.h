// names - the host-name cache in front of the system resolver
//
// 400 entries of (name, IPv4 address, success flag, time), shared by the SMTP
// server's reverse and forward lookups and by the POP3 server (it needs no
// logger and no channel table, so it lives in the common library).  A
// successful lookup stays fresh for 7 days; a failed one for 3 days when it
// was a reverse lookup and 1 hour when it was a forward lookup.  Once all
// entries are used, new results overwrite them in turn from the first.
// Times come from the library clock.
#pragma once

#include <netinet/in.h>
#include <string>

constexpr int DNS_CACHE_SLOTS = 400;

struct dns_entry {
    std::string name;  // host name; empty for a failed reverse lookup
    sockaddr_in sin;   // the address (only sin_addr is compared)
    int ok;            // 1 lookup succeeded, 0 failed
    long time;         // when the entry was written
};

// dns_find_name - index of the entry whose name is exactly name, or -1
int dns_find_name(const char* name);
// dns_find_addr - index of the first entry with this IPv4 address, or -1
int dns_find_addr(const sockaddr_in& sin);
// dns_ageok - 1 while entry i is fresh (isreverse: it came from a reverse lookup)
int dns_ageok(int i, int isreverse);
// dns_add - store a result: the entry with this name (name not empty) or this
// address (name empty) is updated, else a new entry is used
void dns_add(const char* name, const sockaddr_in& sin, int isok);
// dns_get - entry i, or null when i is not in use
const dns_entry* dns_get(int i);
// dns_clear - forget every entry (start-up of a test)
void dns_clear();
