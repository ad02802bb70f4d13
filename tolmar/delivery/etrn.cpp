// etrn - ETRN and its relay packets (see etrn.h)
//
// The channel layer calls packet_send with every line a relay host sends,
// and with "" when the connection failed.  A connection that the host ends
// or the idle time-out closes says nothing: before a new number is handed
// out, packets whose channel is no longer theirs are freed, so hosts that
// stop answering cannot use up the numbers.  The argument reaches the script without
// control bytes, so a client cannot add commands of its own to it.
#include "tolmar/delivery/etrn.h"

#include <cstring>
#include <list>
#include <string>

#include "tolmar/core/crash.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/maillib.h"
#include "tolmar/util/msgctx.h"
#include "tolmar/delivery/que.h"
#include "tolmar/core/tcp.h"
#include "tolmar/core/smtp_reply.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 16000

namespace tolmar {

namespace {

struct cmd_packet {
    std::string packet;  // script lines still to send, each ending CR LF
    bool sent = false;   // the whole script has gone out: the next reply ends it
    int chan = -1;
    int id = 0;
};

std::list<cmd_packet> top_packet;  // newest first

std::list<cmd_packet>::iterator find_packet(int id) {
    for (auto it = top_packet.begin(); it != top_packet.end(); ++it)
        if (it->id == id) return it;
    return top_packet.end();
}

// sweep - forget packets whose connection has gone
void sweep() {
    for (auto it = top_packet.begin(); it != top_packet.end();) {
        if (!tcp_chan_is(it->chan, packet_send, it->id)) {
            LOG_INFO("packet=%02d: Connection gone, freeing command packet", it->id);
            it = top_packet.erase(it);
        } else {
            ++it;
        }
    }
}

std::string printable(const char* s) {
    std::string out;
    for (; *s; s++)
        if (static_cast<unsigned char>(*s) >= 0x20 && *s != 0x7f) out += *s;
    return out;
}

}  // namespace

void cmd_etrn(int c, const char* domain) {
    TRACE_HERE("cmd");
    MsgCtx* ctx = msgctx(c);
    if (!ctx) return;
    std::string arg = domain ? domain : "";
    if (arg.size() > 250) arg.resize(250);
    std::string d = !arg.empty() && arg[0] == '@' ? arg.substr(1) : arg;
    int n = que_forcedom(d.c_str());
    if (n < 0) {
        smtp_replyf(c, "459 Command ETRN will have no effect: messages already being sent to %s\r\n", arg.c_str());
        return;
    }
    if (n > 0)
        smtp_replyf(c, "250 Command ETRN OK. Messages queued for %s\r\n", arg.c_str());
    else
        smtp_replyf(c, "251 Command ETRN OK. No messages for %s\r\n", arg.c_str());
    if (ctx->etrnrelay != 1) return;
    for (int i = 0;; i++) {
        const char* host = vkc_getn(M_ETRNRELAY, i);
        if (!host) break;
        cmd_addehlo_relay(host, arg.c_str());
    }
}

void cmd_etrnx(int c) {
    TRACE_HERE("cmd");
    if (!msgctx(c)) return;
    msgctx(c)->etrnrelay = 0;
    smtp_reply(c, "250 OK\r\n");
}

void cmd_addehlo_relay(const char* host, const char* domain) {
    std::string dom = printable(domain ? domain : "");
    std::string script = "EHLO " + lib_domainname() + "\r\nETRNX\r\nETRN " + dom + "\r\nQUIT\r\n";
    if (script.size() > 2000) return;  // never a cut script: its last line would not be QUIT
    sweep();
    int id = 0;
    for (; id < ETRN_MAXPACKETS; id++)
        if (find_packet(id) == top_packet.end()) break;
    if (id == ETRN_MAXPACKETS) {
        LOG_ERR("** Command packet queue is too full. Unable to relay EHLO %s", dom.c_str());
        return;
    }
    int ch = tcp_open(host, packet_send, id, 25);
    if (ch < 0) {
        LOG_ERR("** Couldn't open connection to relay EHLO %s", dom.c_str());
        return;
    }
    cmd_packet p;
    p.packet = script;
    p.chan = ch;
    p.id = id;
    top_packet.push_front(p);
    LOG_INFO("** Initialised command packet %d, EHLO %s", id, dom.c_str());
}

void packet_send(int id, char* line) {
    auto it = find_packet(id);
    if (it == top_packet.end()) {
        LOG_ERR("packet=%02d: Message for non-existant command packet", id);
        return;
    }
    const char* text = line ? line : "";
    if (!*text) {
        // The connection failed; a line of another connection that once had
        // this number would find its packet's own channel still open.
        if (!tcp_chan_is(it->chan, packet_send, id)) {
            LOG_INFO("packet=%02d: Connection failed, freeing command packet", id);
            top_packet.erase(it);
        }
        return;
    }
    LOG_DEBUG("packet=%02d: %s", id, text);
    if (strlen(text) >= 4 && text[3] == '-') return;
    if (!it->sent) {
        size_t end = it->packet.find("\r\n");
        std::string first = it->packet.substr(0, end + 2);
        it->packet.erase(0, end + 2);
        if (it->packet.empty()) it->sent = true;
        smtp_reply(it->chan, first.c_str());
        return;
    }
    tcp_close(it->chan);
    top_packet.erase(it);
    LOG_INFO("packet=%02d: Dispatched command packet", id);
}

void packet_ini(int reload) {
    if (reload)
        for (const cmd_packet& p : top_packet)
            if (tcp_chan_is(p.chan, packet_send, p.id)) tcp_close(p.chan);
    top_packet.clear();
}

int packet_count() { return static_cast<int>(top_packet.size()); }

}  // namespace tolmar
