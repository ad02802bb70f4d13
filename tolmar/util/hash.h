// hash - the alias table
//
// All alias sources are compiled into one file, aliases.vkl in work_path:
// the sysadmin as "Postmaster", the global alias files (alias_file), the
// domain alias files (alias_file_domain) and the records that deliver the
// mail of the list server's lists (lists.dat in brusk_path) into the drop
// files the list server takes.  An index of 1024 buckets holds each
// record's offset in that file and its domain; get_alias reads only the
// records of the name's bucket.  Start-up builds the table (alias_init(1));
// the scheduler and the configuration reload call alias_reload, which
// rebuilds when a source changed, appeared or vanished.
//
// Records are "name:targets" lines ended by CR LF.  Alias source files: a
// line starting with "#" is a comment and ends the record before it; a line
// starting with a blank or tab continues the open record (its text joined
// without separator); any other line with ":" starts a record; blanks and
// tabs outside double quotes are removed (strip_spaces).
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace tolmar {

// alias_init - build the compiled file and the index (time1 0 at a rebuild,
// not 0 at start-up)
void alias_init(int time1);
// alias_reload - rebuild when a source changed since time (the previous
// check); checkconf 1 also rebuilds when a loaded source is no longer
// configured
void alias_reload(time_t time, int checkconf);

// get_alias - the targets of user joined by "," in bf: dom2 nullptr asks
// the global records, "nocare" every record, any other domain the records of
// the domain alias files whose pattern matches it; 1 found, 0 none
int get_alias(const std::string& user, std::string& bf, const char* dom2);

// alias_readfile - append the records of source file name to newfile and
// index them under dom (nullptr: global); 1 read, 0 not
int alias_readfile(const std::string& name, FILE* newfile, const char* dom);
// alias_brusk - append and index the records of the lists of lists.dat
void alias_brusk(FILE* afile);

// strip_spaces - remove blanks and tabs outside double quotes, and the
// quotes that open and close a quoted part
void strip_spaces(std::string& bf);
// hash_number - the bucket (0 to 1023) of a record name, without regard to case
int hash_number(const std::string& s2);
// alias_findconfig - 1 when name is an alias_file value, 2 when it is an
// alias_file_domain value, 0 otherwise
int alias_findconfig(const std::string& xname);

// alias_compiled - the path of the compiled file of the last build
const std::string& alias_compiled();

}  // namespace tolmar
