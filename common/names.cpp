// names - the host-name cache (see names.h)
//
// Names are kept whole: a name cut to a buffer's width would never be found
// again, and a caller looping "look up, store, look in the cache" would never
// end.  Callers that show a name cut it to their own width.

#include "common/names.h"

#include <array>
#include <cstring>

#include "common/libhooks.h"

namespace {

std::array<dns_entry, DNS_CACHE_SLOTS> g_slots;
int g_ndns = 0;   // entries in use
int g_next = 0;   // ring position once all are in use

}  // namespace

int dns_find_name(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < g_ndns; ++i)
        if (g_slots[i].name == name) return i;
    return -1;
}

int dns_find_addr(const sockaddr_in& sin) {
    for (int i = 0; i < g_ndns; ++i)
        if (g_slots[i].sin.sin_addr.s_addr == sin.sin_addr.s_addr) return i;
    return -1;
}

int dns_ageok(int i, int isreverse) {
    if (i < 0 || i >= g_ndns) return 0;
    long age = static_cast<long>(lib_timesec()) - g_slots[i].time;
    long limit = g_slots[i].ok ? 604799 : isreverse ? 259199 : 3599;
    return age <= limit ? 1 : 0;
}

void dns_add(const char* name, const sockaddr_in& sin, int isok) {
    std::string n = name ? name : "";
    int i = n.empty() ? dns_find_addr(sin) : dns_find_name(n.c_str());
    if (i < 0) {
        if (g_ndns < DNS_CACHE_SLOTS) {
            i = g_ndns++;
        } else {
            i = g_next;
            g_next = (g_next + 1) % DNS_CACHE_SLOTS;
        }
    }
    dns_entry& e = g_slots[i];
    e.name = n;
    e.sin = sin;
    e.ok = isok ? 1 : 0;
    e.time = static_cast<long>(lib_timesec());
}

const dns_entry* dns_get(int i) {
    if (i < 0 || i >= g_ndns) return nullptr;
    return &g_slots[i];
}

void dns_clear() {
    for (auto& e : g_slots) e = dns_entry{};
    g_ndns = 0;
    g_next = 0;
}
