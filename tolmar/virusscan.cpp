// virusscan - virus-scanner processes: empty until the delivery work lands.
#include "tolmar/virusscan.h"

namespace tolmar {

void virus_init() {}

}  // namespace tolmar
