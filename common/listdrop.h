// listdrop - the drop files of the mailing lists
//
// The SMTP server delivers a list's mail into drop files that the list
// server takes; both sides build the paths here and nowhere else, so that
// they meet at every hash level and for every name.  The SMTP server's
// alias builder (tolmar/hash) calls list_drop_paths for each list of
// lists.dat and list_drop_file for the general address; the list server's
// intake calls the same two functions for the drops it scans.
//
// A drop file lies in the hashed directory that hash_new makes from the
// drop directory and the hash name (a list's bare name for all three of its
// addresses, the general address's own name for that one), followed by the
// escaped name part: the list's domain (none for a list_global list or one
// without a domain) directly followed by the address's local name.
#pragma once

#include <string>

// ListDrops - the three drop files of one list
struct ListDrops {
    std::string post;     // mail to the list itself
    std::string request;  // mail to name-request
    std::string bounce;   // mail to name-bounce
};

// list_drop_file - dropdir's hashed directory of hashname, "/", and namepart
// escaped as a file name (encode_invalid); "" when hash_new refuses the
// name or the level, or when the path would be too long
std::string list_drop_file(const std::string& dropdir, const std::string& hashname, const std::string& namepart,
                           const char* invalid, int level);

// list_drop_paths - the three drop files of list name with domain (may be
// ""); global 1 leaves the domain out of the file names.  1 done, 0 when a
// path cannot be built (out is then emptied).
int list_drop_paths(const std::string& dropdir, const std::string& name, const std::string& domain, int global,
                    const char* invalid, int level, ListDrops& out);
