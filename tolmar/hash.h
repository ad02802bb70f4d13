// hash - the alias table
//
// get_alias answers the targets of a local name, globally or for a domain.
// The alias files are not compiled yet: the records are "Postmaster" (the
// sysadmin) and those registered with alias_define; alias_init forgets the
// registered ones.
#pragma once

#include <ctime>
#include <string>

namespace tolmar {

void alias_init(int first);
// alias_reload - rebuild the alias index when its sources changed since
// last (force: rebuild anyway)
void alias_reload(time_t last, int force);

// get_alias - the joined targets of local for domain (nullptr: global
// records only, "nocare": every record) in out; 1 found, 0 none
int get_alias(const std::string& local, std::string& out, const char* domain);
// alias_define - one record: name, its targets, and a domain pattern
// (empty: global)
void alias_define(const std::string& name, const std::string& targets, const std::string& dompat);
// strip_spaces - remove blanks and tabs outside double quotes, and the
// quotes that open and close a quoted part
void strip_spaces(std::string& text);

}  // namespace tolmar
