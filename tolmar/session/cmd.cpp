// cmd - the event entry of the SMTP session module
//
// cmd_event sorts what the loop reports: announcements go to admission,
// lines to the dispatcher (or the DATA reader), a close to the full reset,
// the tick to the tarpit.  A line of 256 characters or more is never parsed:
// it is recorded in the hacker log and refused, and the session goes on.
#include "tolmar/session/cmd.h"

#include <string>

#include "tolmar/session/cmd_auth.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_data.h"
#include "tolmar/session/cmd_dispatch.h"
#include "tolmar/delivery/dispatch.h"
#include "tolmar/session/cmd_mail.h"
#include "tolmar/delivery/freespace.h"
#include "tolmar/session/cmd_rcpt.h"
#include "tolmar/delivery/etrn.h"
#include "tolmar/delivery/extern.h"
#include "tolmar/util/maillib.h"
#include "tolmar/core/qsync.h"
#include "tolmar/core/tcp.h"
#include "tolmar/delivery/vfilter.h"
#include "tolmar/core/smtp_reply.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 6000

namespace tolmar {

namespace {

void warn_forward_from() {
    if (vkc_getn(M_FORWARDF, 0))
        LOG_ERR("*** Warning *** forward_from lets any client that names such a sender domain relay; "
                "forward_from_and_ip ties it to client addresses");
}

}  // namespace

void cmd_init(int reload) {
    if (!reload) {
        totrcv = totdbl = totdlv = totsend = tottrash = totque = totunk = totinc = totrej = 0;
        totfail = totxzintelfail = 0;
        lastxzintelfail = 0;
        cmd_auth_forget();
        last_fnag = 0;
        tot_fudge();
        cmd_scrubtempfiles();
        vfilter_emsg(msgwrap);
        vfilter_imsg(msgwrap);
    }
    warn_forward_from();
    packet_ini(reload);
}

int cmd_getchanstate(int c) {
    if (!cmd_chan_ok(c)) {
        LOG_ERR(" in=%02d: ***PANIC*** This channel has not been initialised, and has no state", c);
        return CS_CLOSED;
    }
    Chan* ch = chans[c];
    switch (ch->state) {
    case C_NORM: return CS_COMMAND;
    case C_DATA: return ch->gothdr ? CS_BODY : CS_HEADERS;
    case C_CLOSED: return CS_CLOSED;
    default: return 0;
    }
}

int cmd_secretline(int c, const char* line) {
    if (!cmd_chan_ok(c)) return 0;
    const Chan* ch = chans[c];
    if (ch->authstate == AUTH_REQNAME || ch->authstate == AUTH_REQPASS) return 1;
    return ch->authanswers > 0 && cmd_answerline(line) ? 1 : 0;
}

void cmd_event(int c, const char* cmdline, int special) {
    if (special != EV_LINE && special != EV_TICK)
        LOG_DEBUG(" in=%02d: Event %d (%s)", c, special, cmdline ? cmdline : "");
    if (special == EV_CONNECT || special == EV_CONNECT_ORBS || special == EV_CONNECT_MAPS) {
        cmd_newconnection(c, cmdline, special == EV_CONNECT_ORBS, special == EV_CONNECT_MAPS);
        return;
    }
    if (special == EV_TICK) {
        cmd_externcheck();
        cmd_tarpit();
        dispatch_tick();
        cmd_authtick();
        return;
    }
    if (!cmd_chan_ok(c)) {
        LOG_ERR(" in=%02d: ***PANIC*** This channel has not been initialised, and is not expecting events", c);
        return;
    }
    if (special == EV_CLOSE) {
        qsync_chan_closed(c);
        dispatch_chan_closed(c);
        chan_clear(c, 0);
        chans[c]->state = C_CLOSED;
        return;
    }
    if (special != EV_LINE) return;
    Chan* ch = chans[c];
    std::string line = cmdline ? cmdline : "";
    switch (ch->state) {
    case C_CLOSED:
        LOG_ERR(" in=%02d: Data on closed line", c);
        break;
    case C_SYNC:
        // The channel is paused while its message goes to the disk.
        LOG_ERR(" in=%02d: ***PANIC*** Command while the message is written to disk: %.60s", c, line.c_str());
        break;
    case C_NORM:
        if (line.size() < 256) {
            cmd_do(c, line.c_str());
        } else {
            line.resize(255);
            LOG_INFO(" in=%02d: Got invalid command line. Possible hacking attempt from %s", c, tcp_chan_ipnum(c));
            cmd_loghack(c, line);
            smtp_reply(c, "501 Error: Line too long\r\n");
        }
        break;
    default:
        cmd_dodata(c, line.c_str());
        break;
    }
}

}  // namespace tolmar
