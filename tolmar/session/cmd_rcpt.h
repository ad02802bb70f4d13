// cmd_rcpt - RCPT TO: tarpit, limits, bans, DSN parameters and the relay rules
#pragma once

#include <string>

namespace tolmar {

void cmd_rcpt(int c, std::string fwdpath, std::string p2, std::string p3, std::string p4);
int cmd_rcpt_param(int c, const std::string& p);  // 1 accepted or ignored, 0 replied
void cmd_rcpt_checkspaces(std::string& addr);
void cmd_rcpt_getfallback(int c, const std::string& addr);
void cmd_tarpit();
// cmd_domain_ok - 1 for a domain name or an address literal "[a.b.c.d]"
int cmd_domain_ok(const std::string& dom);
// cmd_localpart_ok - 1 for a local part that may name a mailbox
int cmd_localpart_ok(const std::string& user);

}  // namespace tolmar
