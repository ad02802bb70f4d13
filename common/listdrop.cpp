// listdrop - the drop files of the mailing lists (see listdrop.h).
//
// The whole name part is escaped, the domain included: a name or domain
// taken from lists.dat must not be able to reach outside the hashed
// directory, and the comma that an escape would leave in a path would split
// an alias target list.
#include "common/listdrop.h"

#include "common/newhash.h"

std::string list_drop_file(const std::string& dropdir, const std::string& hashname, const std::string& namepart,
                           const char* invalid, int level) {
    std::string dir = dropdir;
    if (!hash_new(dir, hashname.c_str(), invalid, level, 0)) return std::string();
    std::string part = encode_invalid(namepart.c_str(), invalid);
    if (part.empty() || part == "." || part == "..") return std::string();
    if (dir.back() != '/' && dir.back() != '\\') dir += '/';
    dir += part;
    if (dir.size() > HASH_MAXPATH) return std::string();
    return dir;
}

int list_drop_paths(const std::string& dropdir, const std::string& name, const std::string& domain, int global,
                    const char* invalid, int level, ListDrops& out) {
    const std::string prefix = global ? std::string() : domain;
    out.post = list_drop_file(dropdir, name, prefix + name, invalid, level);
    out.request = list_drop_file(dropdir, name, prefix + name + "-request", invalid, level);
    out.bounce = list_drop_file(dropdir, name, prefix + name + "-bounce", invalid, level);
    if (out.post.empty() || out.request.empty() || out.bounce.empty()) {
        out = ListDrops();
        return 0;
    }
    return 1;
}
