// etrn - ETRN, ETRNX and the relaying of ETRN to the etrn_relay hosts
//
// ETRN makes the queue entries of a domain due at once and, unless the
// session said ETRNX first (a relaying server does), passes the request on
// to every etrn_relay host: an outbound connection to its port 25 plays the
// four-line "command packet" EHLO, ETRNX, ETRN, QUIT, one line per reply of
// the relay host.  A packet lives until the reply to QUIT or until its
// connection closes; its number (0..255) is then free again.
#pragma once

namespace tolmar {

constexpr int ETRN_MAXPACKETS = 256;

void cmd_etrn(int c, const char* domain);
void cmd_etrnx(int c);
// cmd_addehlo_relay - start one relay connection to host for domain
void cmd_addehlo_relay(const char* host, const char* domain);
// packet_send - the relay connections' channel callback: one line of the host
void packet_send(int id, char* line);
// packet_ini - start (0): empty the list; reload (1): close and free every packet
void packet_ini(int reload);
int packet_count();  // packets in progress

}  // namespace tolmar
