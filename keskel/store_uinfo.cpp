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

namespace {

// uinfo_text - the new text of fname with var=val and the mode and owner to
// keep: 1 to write, 0 when the file says so already, -1 bad arguments
int uinfo_text(const char* fname, const char* var, const char* val, std::string& out, ReplaceMode& how) {
    if (!var || !*var || !val) return -1;
    bool had = uinfo_read(fname) != 0;
    out.clear();
    bool found = false, same = had;
    for (auto& [n, v] : g_nodes) {
        if (n == var) {
            if (found || v != val) same = false;
            v = val;
            found = true;
        }
        out += n + " " + v + "\n";
    }
    if (found && same) return 0;
    if (!found) {
        g_nodes.emplace_back(var, val);
        out += std::string(var) + " " + val + "\n";
    }
    // Keep the present mode and owner; uinfo_owner sets them for new files.
    struct stat st;
    how = ReplaceMode{};
    if (lstat(fname, &st) == 0 && S_ISREG(st.st_mode)) {
        how.mode = st.st_mode & 07777;
        how.uid = static_cast<int>(st.st_uid);
        how.gid = static_cast<int>(st.st_gid);
        if (how.uid == static_cast<int>(geteuid()) && how.gid == static_cast<int>(getegid())) how.uid = how.gid = -1;
    }
    return 1;
}

}  // namespace

int uinfo_set(const char* fname, const char* var, const char* val) {
    std::string out;
    ReplaceMode how;
    int t = uinfo_text(fname, var, val, out, how);
    // the file says so already: nothing to write (and no sync to wait for)
    if (t <= 0) return t == 0;
    if (replace_file(fname, out, how) != ReplaceStep::done) {
        emsg("Could not write %s\n", fname);
        return 0;
    }
    return 1;
}

int uinfo_stage(const char* fname, const char* var, const char* val, UinfoStaged& st) {
    std::string out;
    ReplaceMode how;
    int t = uinfo_text(fname, var, val, out, how);
    if (t <= 0) return t == 0 ? 0 : -1;
    ReplaceStep step;
    st.path = fname;
    st.fd = stage_file(st.path, [&out](int fd) { return write_all(fd, out); }, how, st.tmp, step);
    if (!st.fd) {
        emsg("Could not write %s\n", fname);
        return -1;
    }
    st.job = SyncJob();
    st.job.fds = {st.fd.get()};
    st.job.renames = {{st.tmp, st.path}};
    sync_dir_of(st.job.dirs, st.path);
    return 1;
}

int uinfo_staged_done(UinfoStaged& st, const SyncJob& done) {
    st.fd.close();
    if (!done.err) return 1;
    if (done.renamed == 0) unlink(st.tmp.c_str());
    // a failed directory sync leaves the new file in place, as uinfo_set does
    if (done.failed == SyncStep::dir) return 1;
    errno = done.err;
    emsg("Could not write %s\n", st.path.c_str());
    return 0;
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
