// cmd_user - user lookups of local recipients and their drop paths
//
// user_lookup starts a lookup by the configured method (internal, the
// password files, or the external authentication processes); every method
// answers with one line to cmd_user_lookup, which builds the delivery
// descriptor "%s*%s*%s*%d/%d" (account, drop, forward file, uid/gid),
// applies the answer's quota and fwd options, reads the forward file and
// gives the RCPT reply.  The channel stays paused until every lookup of
// the RCPT has answered.
#pragma once

#include <string>

namespace tolmar {

using UserLookupFn = void (*)(int c, std::string& userinfo);

void user_lookup(const std::string& xuser, UserLookupFn fn, int c, int dolower);
// cmd_user_lookup - handle one answer line; the descriptor of a found user
// is written back into userinfo
void cmd_user_lookup(int c, std::string& userinfo, int trylower);
void cmd_user_lookup_norm(int c, std::string& userinfo);  // trylower 1
void cmd_user_lookup_lwr(int c, std::string& userinfo);   // trylower 0
void user_addprefix(std::string& user, const std::string& dom);
void get_altdrop(std::string& drop, const std::string& dom);
void get_vdomdrop(std::string& drop, const std::string& dom, std::string& pref);

}  // namespace tolmar
