// pop3_drop - copy a user's bins back into the mbox drop file
//
// cmd_drop appends every message of the loaded table to the drop in mbox
// form ("From KESKEL <date>" separators, an optional Status line, ">From"
// stuffing) under the drop's flock and dot lock, syncs it, and only then
// removes the indexes and the bins.  Any failure cuts the drop back to the
// length it had before, so it neither loses its earlier mail nor keeps half a
// copy, and the bins stay where they were.
#pragma once

struct pop3chan;

namespace keskel {

// cmd_drop - 1 copied back, 0 failed (nothing lost); with check set the copy
// is refused while the user has a session
int cmd_drop(pop3chan* p, int check);

}  // namespace keskel
