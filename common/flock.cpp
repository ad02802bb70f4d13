// flock - whole-file advisory locks on an open descriptor, by flock or by fcntl
//
// One entry point, myflock, speaks flock(2)'s operation bits in both styles;
// the fcntl style locks the whole file (start 0, length 0) and reports a
// refusal as EWOULDBLOCK like flock does, so callers test one error code.
#include "common/flock.h"

#include <cerrno>
#include <string_view>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

static_assert(MYFLOCK_SH == LOCK_SH && MYFLOCK_EX == LOCK_EX && MYFLOCK_NB == LOCK_NB &&
              MYFLOCK_UN == LOCK_UN);

namespace {
int use_fcntl = 0;                           // 0: flock
const char* const lock_style = "flock_or_fcntl";  // compiled-in style
}  // namespace

int myflock(int fd, int operation) {
    if (!use_fcntl) return flock(fd, operation);

    struct flock fl {};
    if (operation & MYFLOCK_EX)
        fl.l_type = F_WRLCK;
    else if (operation & MYFLOCK_SH)
        fl.l_type = F_RDLCK;
    else
        fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // to the end, however the file grows
    int cmd = (operation & MYFLOCK_NB) || fl.l_type == F_UNLCK ? F_SETLK : F_SETLKW;
    // A signal ends a blocking wait with EINTR, as it does flock's.
    int r = fcntl(fd, cmd, &fl);
    if (r == -1 && errno == EACCES) errno = EWOULDBLOCK;
    return r == -1 ? -1 : 0;
}

int myflock_set_fcntl(int x) {
    use_fcntl = x != 0;
    return 1;
}

const char* myflock_style() {
    // A build with another compiled-in style answers that text.
    if (std::string_view(lock_style) != "flock_or_fcntl") return lock_style;
    return use_fcntl ? "flock_fcntl_enabled" : "flock_fcntl_disabled";
}
