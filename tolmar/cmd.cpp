// cmd - STAND-IN for the SMTP session module (see cmd.h): greeting, 502 for
// every command, QUIT.  Enough to drive the loop end to end; no mail is taken.
#include "tolmar/cmd.h"

#include <cstring>
#include <strings.h>
#include <vector>

#include "common/libhooks.h"
#include "tolmar/maillib.h"
#include "tolmar/tcp.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 0

namespace tolmar {

int totrcv, totdbl, totdlv, totsend, tottrash, totque, totunk, totinc, totrej;

namespace {
std::vector<int> g_state;  // CS_* per channel; CS_CLOSED when never announced
}

void cmd_init(int reload) {
    if (!reload) {
        totrcv = totdbl = totdlv = totsend = tottrash = totque = totunk = totinc = totrej = 0;
        g_state.assign(TCP_MAXCHAN, CS_CLOSED);
    }
}

int cmd_getchanstate(int c) {
    if (c < 0 || c >= static_cast<int>(g_state.size())) return CS_CLOSED;
    return g_state[c];
}

int cmd_recentpop(int, const char*) { return 0; }

int cmd_secretline(int) { return 0; }

void cmd_event(int c, const char* cmdline, int special) {
    if (g_state.empty()) g_state.assign(TCP_MAXCHAN, CS_CLOSED);
    if (c < 0 || c >= TCP_MAXCHAN) return;
    switch (special) {
    case EV_CONNECT:
    case EV_CONNECT_ORBS:
    case EV_CONNECT_MAPS:
        g_state[c] = CS_COMMAND;
        LOG_INFO(" in=%02d: connection %s", c, cmdline ? cmdline : "");
        tcp_printf(c, "220 %s ESMTP tolmar v%s (stand-in session)\r\n", tcp_hostname().c_str(),
                   TOLMAR_VERSION);
        break;
    case EV_LINE:
        if (cmdline && strncasecmp(cmdline, "quit", 4) == 0 &&
            (cmdline[4] == 0 || cmdline[4] == ' ')) {
            tcp_write_s(c, "221 closing connection\r\n");
            tcp_close(c);
        } else {
            tcp_write_s(c, "502 Command not implemented\r\n");
        }
        break;
    case EV_CLOSE:
        g_state[c] = CS_CLOSED;
        break;
    default:
        break;
    }
}

}  // namespace tolmar
