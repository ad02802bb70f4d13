// cmd - the SMTP session module: the loop's one entry point
//
// The loop reaches the inbound sessions only through cmd_event: a new
// connection that passed admission (greeted by cmd_chan), a client line
// (command lines go to cmd_dispatch, message lines to the DATA reader), the
// close of a channel and the scheduler's tick (tarpit releases).  The
// session record and the verbs live in the cmd_* modules; this one owns the
// event entry and the module's start-up.
#pragma once

#include "tolmar/util/counters.h"
#include "tolmar/core/tcp.h"

namespace tolmar {

// The events of cmd_event and the session states of cmd_getchanstate are
// the channel layer's (tolmar/core/tcp.h), which the session registers with.

void cmd_event(int c, const char* cmdline, int special);
void cmd_init(int reload);
int cmd_getchanstate(int c);
int cmd_recentpop(int c, const char* ip);  // 1 when ip may relay after a POP3 login
// cmd_secretline - 1 when line, the next line of channel c, is a credential:
// any line of an AUTH LOGIN dialogue, or a line that answers the prompt of
// an AUTH even though that AUTH was refused (cmd_answerline); the data log
// then shows it as "xxxx"
int cmd_secretline(int c, const char* line);

}  // namespace tolmar
