// virtuser - virtual-user tables
//
// virt_search rewrites an address by the pre or post tables; virt_apply is
// the substitution rule that the tables, the configuration forwards, the
// fallback addresses and the forward options of lookup answers share.
// The tables are read at start-up and at every configuration reload; until
// table files are read no entry applies.
#pragma once

#include <string>

namespace tolmar {

void virt_init();
void virt_reread();  // at every configuration reload

// virt_search - 1 with the rewritten address in out (in angle brackets when
// addrin had them), 0 when no entry applies (out untouched); ispre 1 for
// the pre tables, 0 for the post tables
int virt_search(const std::string& addrin, std::string& out, int ispre);
// virt_apply - the replacement of addrin by rule: "%1@dom" keeps the local
// part, a rule without "@" takes addrin's domain (addrin's primary domain
// when it has none)
void virt_apply(const std::string& addrin, std::string& out, const std::string& rule);

}  // namespace tolmar
