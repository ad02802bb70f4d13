// failcount - failed logins counted per client address (see failcount.h)
#include "common/failcount.h"

namespace {

// Strictly greater, so a failure exactly window seconds back still counts: with last 100 and
// window 60, the record lapses at 161.
bool lapsed(time_t last, time_t now, long window) { return now - last > window; }

}  // namespace

int FailCount::count(const std::string& addr, time_t now, long window) const {
    auto it = recs_.find(addr);
    // A lapsed record reads as 0 but stays in the table until add() restarts it or make_room()
    // drops it.
    if (it == recs_.end() || lapsed(it->second.last, now, window)) return 0;
    return it->second.n;
}

int FailCount::add(const std::string& addr, time_t now, long window) {
    auto it = recs_.find(addr);
    if (it == recs_.end()) {
        // Room is made before the insert, so the new record, whose last is still 0, cannot be the
        // one dropped as oldest.
        if (recs_.size() >= cap_) make_room(now, window);
        it = recs_.emplace(addr, Rec{}).first;
    }
    Rec& r = it->second;
    if (lapsed(r.last, now, window)) r.n = 0;
    if (r.n < 1000000) ++r.n;
    r.last = now;
    return r.n;
}

// make_room - drop the lapsed records, or the oldest one when none has lapsed
void FailCount::make_room(time_t now, long window) {
    auto oldest = recs_.end();
    for (auto it = recs_.begin(); it != recs_.end();) {
        if (lapsed(it->second.last, now, window)) {
            it = recs_.erase(it);
            continue;
        }
        if (oldest == recs_.end() || it->second.last < oldest->second.last) oldest = it;
        ++it;
    }
    // Erasing other records leaves oldest valid; it goes only if dropping lapsed ones freed
    // nothing.
    if (recs_.size() >= cap_ && oldest != recs_.end()) recs_.erase(oldest);
}
