// failcount - failed logins counted per client address
//
// A server records each wrong password or challenge answer with add() and
// asks locked() before it tests the next one.  Each address keeps its own
// count, so the failures of one address never lock out another (loopback
// included: it has its own count like any other address).  A count lapses
// when the address's last failure lies more than the window back; since a
// locked address is not tested, and so adds nothing, it is let in again a
// window after its last failure.  The table holds at most `cap` addresses:
// when it is full, lapsed records go first, then the one whose last failure
// is oldest.  The caller passes the time (lib_timesec) and its settings.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <unordered_map>

class FailCount {
public:
    explicit FailCount(size_t cap = 4096) : cap_(cap ? cap : 1) {}

    // count - failures of addr whose last lies at most window seconds back
    int count(const std::string& addr, time_t now, long window) const;
    // locked - 1 when addr has reached limit failures (a limit of 0 or
    // below never locks)
    bool locked(const std::string& addr, int limit, time_t now, long window) const {
        return limit > 0 && count(addr, now, window) >= limit;
    }
    // add - record one failure of addr at now; the address's new count
    int add(const std::string& addr, time_t now, long window);
    // forget - drop addr's count (a right answer, or a bar that has ended)
    void forget(const std::string& addr) { recs_.erase(addr); }
    void clear() { recs_.clear(); }
    size_t size() const { return recs_.size(); }

private:
    struct Rec {
        int n = 0;        // failures since the count last lapsed
        time_t last = 0;  // time of the last failure
    };
    void make_room(time_t now, long window);

    std::unordered_map<std::string, Rec> recs_;
    size_t cap_;
};
