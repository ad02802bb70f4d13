// virtuser - virtual-user tables (placeholder entry points)
#pragma once

namespace tolmar {

void virt_init();
void virt_reread();  // at every configuration reload

}  // namespace tolmar
