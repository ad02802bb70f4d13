// virusscan - virus-scanner processes (placeholder entry point)
#pragma once

namespace tolmar {

void virus_init();

}  // namespace tolmar
