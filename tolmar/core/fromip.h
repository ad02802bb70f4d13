// fromip - the hourly limit of recipients per sending host
//
// Every sending host has a record of the recipients of the messages it
// delivered; fromip_add tests it (admission and the start of DATA, n 0) and
// charges it (end of DATA, n = recipients).  A host over fromip_max is
// refused until the hourly aging has brought its count down again.  The
// table forgets whole buckets when it grows past 5000 hosts.  Results: 1 the
// host is over the limit, 0 not.
#pragma once

#include <string>

namespace tolmar {

constexpr int FROMIP_BUCKETS = 100;
constexpr int FROMIP_PRUNE_ABOVE = 5000;  // records that start a pruning
constexpr int FROMIP_PRUNE_TO = 4000;     // pruning stops below this

void fromip_init();
// fromip_add - count n recipients for the host (name, ip); 1 over the limit
int fromip_add(const char* address, const char* ip, int n);
void fromip_age();   // every 15 minutes from the scheduler; ages once an hour
void fromip_prune();
void fromip_prune_one(int bucket);
int fromip_hash(const char* text);  // 0..99
int fromip_records();               // records in the table
int fromip_count(const char* address);  // the host's count, -1 when unknown

// fromip_peer - the name a host is counted under: its reverse name only when
// that name resolves back to the same address, else the address itself
std::string fromip_peer(const char* name, const char* ip);

}  // namespace tolmar
