// logfile - opening the servers' log, dump and statistics files (see logfile.h)
#include "common/logfile.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int logfile_open(const std::string& path, logfile_readers who, int mail_gid, bool truncate) {
    const mode_t mode = who == logfile_readers::group ? 0640 : 0600;
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    int fd = open(path.c_str(), flags, mode);
    if (fd < 0) return -1;
    struct stat st;
    // The check is made on the open descriptor, not the path, so it describes the very file that
    // will be written. errno is set after close, which could change it.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    // F_SETFL replaces the status flags as a whole, so O_APPEND is given again or it would be lost
    // with O_NONBLOCK.
    fcntl(fd, F_SETFL, O_APPEND);  // opened without blocking only so a planted FIFO cannot stall the server
    if (who == logfile_readers::group && mail_gid >= 0 && st.st_gid != static_cast<gid_t>(mail_gid))
        if (fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(mail_gid)) != 0) { /* the owner's group stays */ }
    // Bits are only taken away: with mode 0640, a file found 0664 becomes 0640, while one found
    // 0600 stays so.
    if ((st.st_mode & 07777) & ~mode)
        if (fchmod(fd, (st.st_mode & 07777) & mode) != 0) { /* not ours to narrow */ }
    return fd;
}

FILE* logfile_fopen(const std::string& path, logfile_readers who, int mail_gid, bool truncate) {
    int fd = logfile_open(path, who, mail_gid, truncate);
    if (fd < 0) return nullptr;
    // fdopen never truncates, even with "w"; logfile_open has already emptied the file.
    FILE* f = fdopen(fd, truncate ? "w" : "a");
    if (!f) close(fd);
    return f;
}

int logfile_group(const char* name) {
    if (!name || !*name) return -1;
    struct group* g = getgrnam(name);
    return g ? static_cast<int>(g->gr_gid) : -1;
}

int logfile_rotate(const std::function<std::string(int k)>& name, int keep, logfile_clear clear,
                   const logfile_report& report) {
    if (keep < 1) return 0;
    if (clear == logfile_clear::oldest) unlink(name(keep).c_str());
    int failed = 0;
    // Works from the oldest down, so each place is vacated before it is filled: keep 3 renames 2
    // to 3, 1 to 2, then 0 to 1.
    for (int k = keep - 1; k >= 0; --k) {
        const std::string from = name(k), to = name(k + 1);
        if (clear == logfile_clear::each) std::remove(to.c_str());
        if (rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) continue;
        int err = errno;
        ++failed;
        if (report) report(k, from, to, err);
    }
    return failed;
}
