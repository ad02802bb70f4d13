// fileio - owned descriptors and the durable replacement of a file
//
// Every file that must survive a crash whole is replaced here: the new text
// goes to a fresh name in the same directory (created exclusively, never
// through a symbolic link), gets its mode and owner on the descriptor, is
// synced, renamed over the old name, and the directory is synced so that the
// rename itself is on disk.  A crash leaves the old file or the new one, never
// a mix, and a failed write leaves the old file as it was and no temporary
// behind.  Results: bool, 0 / -1 with errno, or a ReplaceStep, as each
// function says; nothing here logs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// UniqueFd - a descriptor closed when its owner goes; -1 holds nothing
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // release - give up ownership without closing; the descriptor
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // reset - close what is held (errors ignored) and hold fd
    void reset(int fd = -1);
    // close - close now and report it (a late write error shows up here):
    // 0, or -1 with errno; 0 when nothing is held
    int close();

private:
    int fd_ = -1;
};

// write_all - write all n bytes, going on after short writes and EINTR; false
// with errno on an error (a write of 0 bytes counts as ENOSPC)
bool write_all(int fd, const void* data, size_t n);
inline bool write_all(int fd, std::string_view s) { return write_all(fd, s.data(), s.size()); }

// fsync_dir - fsync the directory dir itself; 0, or -1 with errno
int fsync_dir(const std::string& dir);
// fsync_parent - fsync the directory holding path ("." for a bare name)
int fsync_parent(const std::string& path);

// rename_new - the file at from now goes by the name to, which must be free
// (never overwritten): a rename that refuses to replace where the file
// system has one, else a link and an unlink.  false with errno (EEXIST: to
// is taken).
bool rename_new(const std::string& from, const std::string& to);

// How replace_file makes the new file.
struct ReplaceMode {
    mode_t mode = 0600;           // permission bits, set on the descriptor (no umask)
    int uid = -1;                 // owner set on the descriptor; -1 leaves the caller's
    int gid = -1;                 // group, with uid
    bool sync_dir = true;         // false: the caller syncs the directory (one sync for many files)
    const char* scratch = nullptr;  // a fixed temporary name instead of a unique one; a file
                                    // left there by a crash is removed (never followed) first
};

// Which step of replace_file failed (errno tells why); done when none did;
// owner: the mode or the owner could not be set.
// A failed directory sync after the rename is not reported: the new file is
// in place by then.
enum class ReplaceStep { done, create, owner, write, sync, rename };

// replace_file - durably replace path by data (see the top of this file)
ReplaceStep replace_file(const std::string& path, std::string_view data, const ReplaceMode& how = {});
// replace_file - the same with a writer that fills the descriptor itself and
// returns false (errno set) when it could not
ReplaceStep replace_file(const std::string& path, const std::function<bool(int fd)>& writer,
                         const ReplaceMode& how = {});
// stage_file - the first half of replace_file for a caller that syncs and
// renames later (several files at once, or off the loop): the temporary
// beside path, made as replace_file makes it and filled by writer, but
// neither synced nor renamed.  Its open descriptor with tmp its name and
// step done; on a failure an empty one, step the failed step (errno set) and
// no temporary left.
UniqueFd stage_file(const std::string& path, const std::function<bool(int fd)>& writer, const ReplaceMode& how,
                    std::string& tmp, ReplaceStep& step);
