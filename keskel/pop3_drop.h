// pop3_drop - copy a user's bins back into the mbox drop file
//
// cmd_drop appends every message of the loaded table to the drop in mbox
// form ("From KESKEL <date>" separators, an optional Status line, ">From"
// stuffing) under the drop's flock and dot lock, syncs it, and only then
// removes the indexes and the bins.  Any failure cuts the drop back to the
// length it had before, so it neither loses its earlier mail nor keeps half a
// copy, and the bins stay where they were.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct pop3chan;

namespace keskel {

// cmd_drop - 1 copied back, 0 failed (nothing lost); with check set the copy
// is refused while the user has a session.  In the server's loop (a drop
// lock wait of 0, store_set_drop_lock_wait) the drop's locks are tried once:
// a busy drop fails the copy and puts the user on the waiting list.
int cmd_drop(pop3chan* p, int check);
// drop_waiting - the users whose copy-back waits for a busy drop, each with
// that drop, for drop_retry (pop3_usercmd) to take up again; drop_later -
// one more; drop_settled - one done with; drop_locked - another writer's
// dot lock is on the drop now (a try would fail: not worth the loop's time)
std::vector<std::pair<std::string, std::string>> drop_waiting();
void drop_later(const std::string& user, const std::string& drop);
void drop_settled(const std::string& user);
bool drop_locked(const std::string& drop);

}  // namespace keskel
