// hash - the alias table: empty until the session work lands.
#include "tolmar/hash.h"

namespace tolmar {

void alias_init(int) {}
void alias_reload(time_t, int) {}

}  // namespace tolmar
