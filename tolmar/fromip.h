// fromip - per-IP limits and mail-bomb detection (placeholder entry points)
#pragma once

namespace tolmar {

void fromip_init();
void fromip_age();   // every 15 minutes from the scheduler
void bomb_crunch();  // hourly from the scheduler

}  // namespace tolmar
