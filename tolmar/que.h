// que - the outbound queue in memory and its scans (placeholder entry points)
#pragma once

namespace tolmar {

void que_init();
void que_scan();       // every full scheduler pass
void que_scanspool();  // spool import, every full scheduler pass

}  // namespace tolmar
