// cmd - the SMTP session module: the loop's one entry point
//
// The loop reaches the inbound sessions only through cmd_event: a new
// connection that passed admission (greeted by cmd_chan), a client line
// (command lines go to cmd_dispatch, message lines to the DATA reader), the
// close of a channel and the scheduler's tick (tarpit releases).  The
// session record and the verbs live in the cmd_* modules; this one owns the
// event entry, the module's start-up and the message counters.
#pragma once

namespace tolmar {

// Events of cmd_event.
enum : int {
    EV_LINE = 0,          // one client line without its line end
    EV_CONNECT_ORBS = 1,  // new connection, listed by ORBS; cmdline "ip name"
    EV_CONNECT = 2,       // new connection, not listed
    EV_CLOSE = 3,         // the channel is being freed
    EV_TICK = 4,          // scheduler tick (channel 0, no line)
    EV_CONNECT_MAPS = 5,  // new connection, listed by MAPS
};

// Session states as the TCP layer sees them (cmd_getchanstate).
enum : int { CS_COMMAND = 1, CS_BODY = 2, CS_HEADERS = 3, CS_CLOSED = 4 };

void cmd_event(int c, const char* cmdline, int special);
void cmd_init(int reload);
int cmd_getchanstate(int c);
int cmd_recentpop(int c, const char* ip);  // 1 when ip may relay after a POP3 login
// cmd_secretline - 1 while the next line of channel c is a credential (an
// AUTH continuation): the data log then shows it as "xxxx"
int cmd_secretline(int c);

// Message counters of the day statistics (totals since start).
extern int totrcv, totdbl, totdlv, totsend, tottrash, totque, totunk, totinc, totrej;
extern int totfail, totxzintelfail;
extern long lastxzintelfail;

}  // namespace tolmar
