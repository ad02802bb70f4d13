// cmd_user - user lookups of local recipients and their drop paths
//
// user_lookup starts a lookup by the configured method (internal, the
// password files, or the external authentication processes); every method
// answers with one line to cmd_user_lookup, which builds the delivery
// descriptor "%s*%s*%s*%d/%d" (account, drop, forward file, uid/gid),
// applies the answer's quota and fwd options, reads the forward file and
// gives the RCPT reply.  The channel stays paused until every lookup of
// the RCPT has answered.
//
// Answer lines: "+OK <address> <drop> <uid>[/<gid>] [options]", where drop
// is a path or "config[name]" (built from drop_path, alt_drop_path, the
// vdomain lines, maildir_home ...) and options may hold quota="5M" and
// fwd="a@b,$user"; "-ERR ..." is an unknown user, "-DEAD ..." a lookup that
// could not be made (answered 450).
#pragma once

#include <string>

#include "tolmar/lookups/lookup.h"

namespace tolmar {

using UserLookupFn = LookupFn;

// user_lookup - look up xuser ("local@domain"); dolower 1 lowercases the name
// asked for (external request, password walk)
void user_lookup(const std::string& xuser, UserLookupFn fn, int c, int dolower);
// cmd_user_lookup - handle one answer line; the descriptor of a found user
// is written back into userinfo
void cmd_user_lookup(int c, std::string& userinfo, int trylower);
// lost_target - a target of an RCPT that was answered already (an alias or
// a forward file named it) resolves to no mailbox: it joins the chain as a
// node that only the delivery report to the sender names
void lost_target(int c, const std::string& target, const char* why);
void cmd_user_lookup_norm(int c, std::string& userinfo);  // trylower 1
void cmd_user_lookup_lwr(int c, std::string& userinfo);   // trylower 0
// lookup_request_name - the name a "lookup" request carries for a local part
// (prefixed: with the virtual domain's prefix) in domain dom, by
// authent_domain, preserve_domain and authent_domain_legacy; the RCPT
// lookup and the VRFY check ask alike
std::string lookup_request_name(const std::string& local, const std::string& prefixed, const std::string& dom);
// user_addprefix - prefix and separator of the first vdomain line matching dom
void user_addprefix(std::string& user, const std::string& dom);
// get_altdrop - the directory of the last alt_drop_path line matching dom
void get_altdrop(std::string& drop, const std::string& dom);
// get_vdomdrop - for the first vdomain line matching dom: drop = its drop
// directory (when it names one), pref = its prefix and the separator
void get_vdomdrop(std::string& drop, const std::string& dom, std::string& pref);
// user_name_ok - 0 for a local part that must never reach a path: "", ".",
// "..", a leading dot, '/', '\', a blank or a control character
int user_name_ok(const std::string& local);

}  // namespace tolmar
