// que - the outbound queue: empty entry points until the queue work lands
// (see que.h).
#include "tolmar/que.h"

namespace tolmar {

void que_init() {}
void que_scan() {}
void que_scanspool() {}

}  // namespace tolmar
