// fromip - per-host recipient counts (see fromip.h)
//
// 100 buckets of records, new records at the head of their bucket; the
// bucket is the sum of the name's bytes taken as signed values.  The limit
// in force (maxip) is 100000 until the first aging pass reads fromip_max.
// Nothing here allocates for a host that is only tested.
#include "tolmar/core/fromip.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/libhooks.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/core/tcp.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_FROMIP
#define VK_LM_BASE 0

namespace tolmar {

namespace {

struct Entry {
    std::string address;  // the host's name
    int n = 0;            // recipients counted
    Entry* next = nullptr;
};

Entry* fromtable[FROMIP_BUCKETS];
int fromtot = 0;
int maxip = 100000;
time_t last_age = 0;
int prune_at = 0;  // the bucket where the last pruning stopped

void free_bucket(int b) {
    Entry* e = fromtable[b];
    while (e) {
        Entry* n = e->next;
        delete e;
        fromtot--;
        e = n;
    }
    fromtable[b] = nullptr;
}

int over(const Entry* e) {
    if (e->n > maxip) {
        LOG_INFO("** Max fromip exceeded for (%s) %d>%d \n", e->address.c_str(), e->n, maxip);
        return 1;
    }
    return 0;
}

bool exempt(const char* address) {
    for (int i = 0;; i++) {
        const char* v = vkc_getn(M_FROMIP_NOLIMIT, i);
        if (!v) return false;
        if (*v && match_wild_s(v, address)) return true;
    }
}

}  // namespace

void fromip_init() {
    for (int b = 0; b < FROMIP_BUCKETS; b++) free_bucket(b);
    fromtot = 0;
    maxip = 100000;
    last_age = 0;
    prune_at = 0;
    // The table has no neighbours in memory that a stray write could reach
    // through it, so the old guard areas around it are not kept.
}

int fromip_hash(const char* text) {
    int sum = 0;
    for (const char* p = text; *p; p++) sum += static_cast<signed char>(*p);
    int h = sum % FROMIP_BUCKETS;
    return h < 0 ? -h : h;
}

int fromip_add(const char* address, const char* ip, int n) {
    (void)ip;
    if (!address) return 0;
    if (exempt(address)) return 0;
    int b = fromip_hash(address);
    for (Entry* e = fromtable[b]; e; e = e->next) {
        if (e->address == address) {
            e->n += n;
            return over(e);
        }
    }
    if (n == 0) return 0;
    if (fromtot + 1 > FROMIP_PRUNE_ABOVE) {
        fromip_prune();
        LOG_DEBUG("** Pruning fromip table %d\n", fromtot);
        b = fromip_hash(address);
    }
    auto* e = new Entry;
    e->address = address;
    e->n = n;
    e->next = fromtable[b];
    fromtable[b] = e;
    fromtot++;
    return over(e);
}

void fromip_prune_one(int bucket) {
    if (bucket >= 0 && bucket < FROMIP_BUCKETS) free_bucket(bucket);
}

void fromip_prune() {
    for (int i = 0; i < FROMIP_BUCKETS && fromtot >= FROMIP_PRUNE_TO; i++) {
        prune_at = (prune_at + (i > 0 ? 1 : 0)) % FROMIP_BUCKETS;
        fromip_prune_one(prune_at);
    }
}

void fromip_age() {
    const char* v = vkc_getn(M_FROMIP_MAX, 0);
    maxip = v ? atoi(v) : 0;
    if (maxip == 0) maxip = 10000;
    time_t now = lib_timesec();
    if (last_age != 0 && now - last_age < 3600) return;
    last_age = now;
    LOG_DEBUG("** Aging fromip data\n");
    for (int b = 0; b < FROMIP_BUCKETS; b++)
        for (Entry* e = fromtable[b]; e; e = e->next) e->n = e->n > maxip ? e->n - maxip : 0;
}

int fromip_records() { return fromtot; }

int fromip_count(const char* address) {
    for (Entry* e = fromtable[fromip_hash(address)]; e; e = e->next)
        if (e->address == address) return e->n;
    return -1;
}

std::string fromip_peer(const char* name, const char* ip) {
    std::string addr = ip ? ip : "";
    if (!name || !*name || addr == name) return addr;
    sockaddr_in sin{};
    if (!tcp_getaddr(name, sin)) return addr;
    char back[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin.sin_addr, back, sizeof back);
    return addr == back ? std::string(name) : addr;
}

}  // namespace tolmar
