// hash - the alias table (placeholder entry points)
#pragma once

#include <ctime>

namespace tolmar {

void alias_init(int first);
// alias_reload - rebuild the alias index when its sources changed since
// last (force: rebuild anyway)
void alias_reload(time_t last, int force);

}  // namespace tolmar
