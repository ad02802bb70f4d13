// stats - performance counters of the resolver, the user lookups and the queue
//
// stats_add raises one counter (type and kind as the callers' table gives
// them); every dump_stats minutes stats_ping appends a readable report to the
// day's dump file vkDDMM.dmp in the log directory.  The message totals that
// the report also prints belong to the session and delivery modules and are
// read through a hook.
#pragma once

#include <ctime>

namespace tolmar {

// Totals owned elsewhere, read for the report.
struct stats_totals {
    long totrcv = 0;    // messages received
    long totdlv = 0;    // delivered locally
    long totsend = 0;   // sent on
    long tottrash = 0;  // given up
    long totque = 0;    // queue files pending
    long totread = 0;   // bytes read
    long totwrite = 0;  // bytes written
    time_t ontime = 0;  // start of the process
};
void stats_set_totals_hook(void (*fn)(stats_totals& out));

void stats_add(int type, int kind, int value);
int stats_timeblock(int seconds);  // 0..6: <=4, <=14, <30, <60, <300, <600, more
void stats_ping();                 // every 5 s from the background scheduler
void stats_dump();
void stats_init();                 // all counters 0, last dump now

// The counters, for tests and the management verb.
struct stats_counters {
    int dns[4];
    int auth[4];
    int totq, totqnolook, totqnodom, totqbadenv, totqdisco, totqdone;
    int totqtime[7];
    int qfirst[7];
    int totqwrite, totqkill;
    time_t lastdump;
};
const stats_counters& stats_get();

}  // namespace tolmar
