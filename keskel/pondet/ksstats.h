// ksstats - the per-user session summary "keskel.sum"
//
// Reads the POP3 server's session stats files that match a wildcard (one
// line per session: login time, close time, user, client address, messages,
// bytes) and prints one line per user in name order and the run's totals,
// on the console stream and into "keskel.sum" in the wildcard's directory
// (the current directory without one).  The per-user records are kept in
// memory in a map ordered by name; counters are 64-bit and the run totals
// double precision.  The summary is written whole to a temporary name and
// renamed.  Nothing the POP3 server reads is changed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace pondet {

inline constexpr size_t STATS_NAME_MAX = 41;

struct stats_rec {
    int64_t last = 0;      // login time of the latest session read
    double delta = 0;      // sum of the gaps between consecutive logins
    int64_t cons = 0;      // sessions
    int64_t nmsgs = 0;     // messages sent to the user
    int64_t con_time = 0;  // connected seconds
    int64_t nbytes = 0;    // bytes sent to the user
    std::string from_ip;   // address of the latest session
};

// keskel_stats - the report for wcard; results go to con (and keskel.sum)
void keskel_stats(const std::string& wcard, FILE* con = stdout);

}  // namespace pondet
