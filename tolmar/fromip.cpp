// fromip - per-IP limits and mail-bomb detection: empty entry points until
// the session work lands (see fromip.h).
#include "tolmar/fromip.h"

namespace tolmar {

void fromip_init() {}
void fromip_age() {}
void bomb_crunch() {}

}  // namespace tolmar
