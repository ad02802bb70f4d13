// prof - the built-in call profiler behind the "profile" management verbs
//
// Hot paths bracket their phases with pf_start(slot)/pf_end(slot); each slot
// sums wall-clock and processor milliseconds with call counts and peaks, and
// pf_disp writes the table to a channel through lib_chan_write.  The SMTP
// server's table has 8 slots; the POP3 server selects its own 30-slot table
// once with pf_init_pop() (slots 18, 20 and 22 start off there), after which
// pf_init() restarts whichever table is in use.
#pragma once

#include <cstdint>
#include <string>

// Slots of the SMTP server's table.
enum PfSlot {
    PF_POLL = 0,    // "poll loop": one turn of the main loop
    PF_IDLE = 1,    // "idle": the wait for events
    PF_DROP = 2,    // "drop": one local delivery
    PF_QUE = 3,     // "que": the housekeeping tick
    PF_SEND = 4,    // "send": the outbound sending step
    PF_CMD = 5,     // "cmd"
    PF_LOOKUP = 6,  // "lookup": authentication-process lookups
    PF_ROBOT = 7,   // "robot": the robot processes
};

constexpr int PF_SMTP_SLOTS = 8;
constexpr int PF_POP_SLOTS = 30;

// pf_init - every slot of the table in use on (POP: 18/20/22 off), counters zero
void pf_init();
// pf_init_pop - select the POP3 server's 30-slot table and initialise it
void pf_init_pop();
void pf_start(int pf);
void pf_end(int pf);
// pf_disp - the table, header and one line per used slot, written to channel c
void pf_disp(int c);
// pf_text - the text pf_disp writes
std::string pf_text();

// Read access for tests and diagnostics; zeros for a slot out of range.
struct PfCounters {
    bool profile;      // slot switched on
    uint64_t ncalls;   // completed calls
    uint64_t tdelta;   // total elapsed ms
    uint64_t mdelta;   // longest elapsed ms
    uint64_t tcpu;     // total processor ms
    uint64_t mcpu;     // largest processor ms
};
PfCounters pf_counters(int pf);
int pf_nslots();
