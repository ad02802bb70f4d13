// fileio - owned descriptors and the durable replacement of a file (see fileio.h)
//
// The unique temporary name is "<path>.tmp<pid>_0", or "<path>.tmp<pid>_<r>"
// with a random r when that is taken: a name taken by anything at all (a
// leftover of a crash, a symbolic link, another writer of the same file) is
// passed over, since the create is exclusive.

#include "common/fileio.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kNameTries = 100;

// open_temp - the temporary beside path, created exclusively; fills tmp
UniqueFd open_temp(const std::string& path, const ReplaceMode& how, std::string& tmp) {
    if (how.scratch) {
        tmp = how.scratch;
        int fd = ::open(tmp.c_str(), kCreateFlags, how.mode);
        if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) fd = ::open(tmp.c_str(), kCreateFlags, how.mode);
        return UniqueFd(fd);
    }
    std::string base = path + ".tmp" + std::to_string(::getpid()) + "_";
    for (int i = 0; i < kNameTries; ++i) {
        unsigned r = 0;
        if (i > 0 && ::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) r = static_cast<unsigned>(i);
        tmp = base + std::to_string(r);
        int fd = ::open(tmp.c_str(), kCreateFlags, how.mode);
        if (fd >= 0 || errno != EEXIST) return UniqueFd(fd);
    }
    return UniqueFd();
}

// fail - remove the temporary, keeping the errno of the failed step
ReplaceStep fail(ReplaceStep step, const std::string& tmp) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return step;
}

}  // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    int fd = release();
    return fd < 0 ? 0 : ::close(fd);
}

bool write_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int fsync_dir(const std::string& dir) {
    UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return -1;
    return ::fsync(d.get()) == 0 ? 0 : -1;
}

int fsync_parent(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return fsync_dir(".");
    return fsync_dir(slash == 0 ? "/" : path.substr(0, slash));
}

bool rename_new(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    static std::atomic<bool> plain{false};  // the file system refused the exclusive rename
    if (!plain) {
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno != EINVAL && errno != ENOSYS) return false;
        plain = true;
    }
#endif
    if (link(from.c_str(), to.c_str()) != 0) return false;
    unlink(from.c_str());
    return true;
}

UniqueFd stage_file(const std::string& path, const std::function<bool(int fd)>& writer, const ReplaceMode& how,
                    std::string& tmp, ReplaceStep& step) {
    UniqueFd fd = open_temp(path, how, tmp);
    step = ReplaceStep::create;
    if (!fd) return fd;
    step = ReplaceStep::owner;
    if (::fchmod(fd.get(), how.mode) != 0 || (how.uid != -1 && ::fchown(fd.get(), how.uid, how.gid) != 0)) {
        fail(step, tmp);
        return UniqueFd();
    }
    step = ReplaceStep::write;
    if (!writer(fd.get())) {
        fail(step, tmp);
        return UniqueFd();
    }
    step = ReplaceStep::done;
    return fd;
}

ReplaceStep replace_file(const std::string& path, const std::function<bool(int fd)>& writer,
                         const ReplaceMode& how) {
    std::string tmp;
    ReplaceStep step;
    UniqueFd fd = stage_file(path, writer, how, tmp, step);
    if (!fd) return step;
    if (::fsync(fd.get()) != 0) return fail(ReplaceStep::sync, tmp);
    if (fd.close() != 0) return fail(ReplaceStep::write, tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(ReplaceStep::rename, tmp);
    if (how.sync_dir) fsync_parent(path);
    return ReplaceStep::done;
}

ReplaceStep replace_file(const std::string& path, std::string_view data, const ReplaceMode& how) {
    return replace_file(path, [data](int fd) { return write_all(fd, data); }, how);
}
