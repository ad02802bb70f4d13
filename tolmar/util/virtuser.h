// virtuser - virtual-user tables
//
// virt_search rewrites an address by the pre tables (virtual_user_pre, every
// RCPT before the other local rules) or the post tables (virtual_user_post,
// a local user just before the lookup); virt_apply is the substitution rule
// that the tables, the configuration forwards, the fallback addresses and
// the forward options of lookup answers share.  Each table file holds lines
// "key<TAB>value": a key "user@domain" is one address, "@domain" and a bare
// "domain" (consulted after "@domain") every address of the domain; keys and
// addresses compare case-sensitively and the entry read last wins.  The
// tables are read at start-up and again at every configuration reload.
#pragma once

#include <string>

namespace tolmar {

void virt_init();    // empty the tables and read every file (start-up)
void virt_reread();  // free every entry and read every file again (reload)

// virt_search - 1 with the rewritten address in xaddrout (in angle brackets
// when xaddrin had them), 0 when no entry applies (xaddrout untouched);
// ispre 1 for the pre tables, 0 for the post tables
int virt_search(const std::string& xaddrin, std::string& xaddrout, int ispre);
// virt_apply - the replacement of addrin by rule: "%1@dom" keeps the local
// part, a rule without "@" takes addrin's domain (the primary domain when
// addrin has none)
void virt_apply(const std::string& addrin, std::string& addrout, const std::string& rule);

// virt_readpre, virt_readpost - read one table file into the pre or post
// tables; 0, or the system error number when it cannot be opened
int virt_readpre(const std::string& fname);
int virt_readpost(const std::string& fname);
void virt_clear();  // free every entry of the four tables, counts to 0

extern int precount, postcount;  // entries read into the pre and post tables

}  // namespace tolmar
