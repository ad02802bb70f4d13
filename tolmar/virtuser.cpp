// virtuser - virtual-user tables: empty until the session work lands.
#include "tolmar/virtuser.h"

namespace tolmar {

void virt_init() {}
void virt_reread() {}

}  // namespace tolmar
