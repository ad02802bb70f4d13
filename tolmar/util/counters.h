// counters - the message counters of the day statistics
//
// Totals since start, counted by the session, the queue and the outbound
// side and written by the statistics file and the management verbs.  A leaf
// header, so that counting a message pulls in no session module.
#pragma once

namespace tolmar {

extern int totrcv, totdbl, totdlv, totsend, tottrash, totque, totunk, totinc, totrej;
extern int totfail, totxzintelfail;
extern long lastxzintelfail;

}  // namespace tolmar
