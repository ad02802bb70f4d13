// counters - the message counters (see counters.h)
#include "tolmar/util/counters.h"

namespace tolmar {

int totrcv, totdbl, totdlv, totsend, tottrash, totque, totunk, totinc, totrej;
int totfail, totxzintelfail;
long lastxzintelfail;

}  // namespace tolmar
