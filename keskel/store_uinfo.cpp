// store_uinfo - the per-user info file (see store_uinfo.h)

#include "keskel/store_uinfo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/fileio.h"
#include "keskel/store_chan.h"
#include "keskel/store_conf.h"
#include "keskel/store_log.h"
#include "keskel/store_util.h"
#include "vk_conf/vk_conf.h"

namespace {

std::vector<std::pair<std::string, std::string>> g_nodes;  // loaded entries, in file order

bool is_halvane() { return strcmp(vkc_get(M_LOOKUP), "halvane") == 0; }

}  // namespace

std::string uinfo_path(const pop3chan* p) { return p->drop_dir.substr(0, 502) + "_inf"; }

void uinfo_free() { g_nodes.clear(); }

int uinfo_read(const char* fname) {
    uinfo_free();
    FILE* f = store_fopen(fname, "r");
    if (!f) {
        dmsg("Could not read %s %s\n", fname, strerror(errno));
        return 0;
    }
    char line[512];
    while (fgets(line, sizeof line, f)) {
        // A line longer than the buffer continues in the next read; skip its rest.
        size_t n = strlen(line);
        bool whole = n > 0 && line[n - 1] == '\n';
        const char* rest = line;
        std::string name = get_nextword(&rest);
        std::string value = get_nextword(&rest);
        if (!name.empty()) g_nodes.emplace_back(name, value);
        while (!whole) {
            if (!fgets(line, sizeof line, f)) break;
            n = strlen(line);
            whole = n > 0 && line[n - 1] == '\n';
        }
    }
    fclose(f);
    return 1;
}

std::string uinfo_get(const char* var) {
    for (const auto& [n, v] : g_nodes)
        if (n == var) return v;
    return std::string();
}

int uinfo_set(const char* fname, const char* var, const char* val) {
    if (!var || !*var || !val) return 0;
    bool had = uinfo_read(fname) != 0;
    std::string out;
    bool found = false, same = had;
    for (auto& [n, v] : g_nodes) {
        if (n == var) {
            if (found || v != val) same = false;
            v = val;
            found = true;
        }
        out += n + " " + v + "\n";
    }
    // the file says so already: nothing to write (and no sync to wait for)
    if (found && same) return 1;
    if (!found) {
        g_nodes.emplace_back(var, val);
        out += std::string(var) + " " + val + "\n";
    }
    // Keep the present mode and owner; uinfo_owner sets them for new files.
    struct stat st;
    mode_t mode = 0600;
    int uid = -1, gid = -1;
    if (lstat(fname, &st) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
        uid = static_cast<int>(st.st_uid);
        gid = static_cast<int>(st.st_gid);
        if (uid == static_cast<int>(geteuid()) && gid == static_cast<int>(getegid())) uid = gid = -1;
    }
    if (replace_file(fname, out, {.mode = mode, .uid = uid, .gid = gid}) != ReplaceStep::done) {
        emsg("Could not write %s\n", fname);
        return 0;
    }
    return 1;
}

int uinfo_owner(int uid, int gid, const char* uinfo_filename) {
    if (uid == -1) {
        if (is_halvane()) imsg("Not setting owner of _inf file as Authent = Halvane");
        else emsg("Not setting owner of _inf file as uid = -1");
        return 1;
    }
    dmsg("changing owner and gid for %s\n", uinfo_filename);
    mode_t mode = 0600;
    int group = gid;
    if (*vkc_get(M_CHECK_GID)) {
        group = mail_gid;
        mode = 0660;
    } else if (group == -1) {
        struct passwd* pw = getpwuid(static_cast<uid_t>(uid));
        if (!pw) {
            emsg("umowner: User uid=%d not in pwd file\n", uid);
            return 0;
        }
        group = static_cast<int>(pw->pw_gid);
    }
    // By descriptor, never by path: the directory may be writable by the user.
    int fd = store_open(uinfo_filename, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        emsg("umowner: cant set owner for drop file %s\n", uinfo_filename);
        return 0;
    }
    struct stat st;
    int ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fchmod(fd, mode) == 0 &&
             fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(group)) == 0;
    close(fd);
    if (!ok) {
        emsg("umowner: cant set owner for drop file %s\n", uinfo_filename);
        return 0;
    }
    return 1;
}
