// dotlock - lock files shared with the POP side and the list server
//
// A lock on P is the hard link "P.lock" to this process's unique file
// "P.lock_<pid>_<id>"; whoever makes the link holds the lock.  Every lock the
// process holds has a node in `locks`: `uses` counts the callers using it, and
// a node with no uses is a lazily freed lock that dotlock_idle releases after
// two idle seconds, or that a quick re-take picks up again for nothing.  A
// waiter leaves "P.waiting" so that the holder lets go.  Callers: local
// delivery, the POP side's drops and login locks, the list intake.
//
// Lock files live in directories users may write and root creates them, so
// every file is created with O_EXCL|O_NOFOLLOW, every check uses lstat, and
// nothing but regular files is ever removed as a lock link.  The list is
// linked through atomic pointers and its nodes never change their names, so
// that dotlock_exit_signal can walk it from a signal handler.
#include "common/dotlock.h"

#include "common/libhooks.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Locklist {
    std::string fname;    // the locked path P
    std::string link;     // P.lock
    std::string unique;   // P.lock_<pid>_<id>
    time_t lastused = 0;  // time the lock was last freed or re-taken
    time_t got = 0;       // time the lazy node was made or renewed
    time_t refreshed = 0; // last time the lock files' times were renewed
    int uses = 0;         // callers using it; 0 = lazily freed
    bool lazy_once = false;  // has been lazily freed at least once
    bool pending = true;     // being taken: listed only for the signal path
    std::atomic<Locklist*> next{nullptr};
};
using LOCKLIST = Locklist;

static_assert(std::atomic<Locklist*>::is_always_lock_free);

std::atomic<Locklist*> locks{nullptr};  // newest first
int nlocks = 0;

bool enable = false;
std::string id;         // lock id (key lock_id)
std::string holder;     // "<pid>_<id>"
pid_t holder_pid = 0;   // process the holder text and the list belong to
bool silent = false;
bool dolog = true;

constexpr int kRefreshSecs = 30;  // renew held lock files this often

std::string errtext() { return strerror(errno); }

// holder_check - after a fork the child gets its own holder text and does not
// inherit its parent's locks (they are not the child's to release)
void holder_check() {
    pid_t me = getpid();
    if (me == holder_pid) return;
    holder_pid = me;
    holder = std::to_string(me) + "_" + id;
    Locklist* n = locks.exchange(nullptr);
    while (n) {
        Locklist* next = n->next.load();
        delete n;
        n = next;
    }
    nlocks = 0;
}

std::string link_name(const std::string& p) { return p + ".lock"; }
std::string unique_name(const std::string& p) { return p + ".lock_" + holder; }
std::string waiting_name(const std::string& p) { return p.substr(0, 300) + ".waiting"; }

bool file_lstat(const std::string& path, struct stat& st) { return lstat(path.c_str(), &st) == 0; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// unlink_safe - remove path only when it is a regular file; 0 when removed or
// already gone
int unlink_safe(const std::string& path) {
    struct stat st;
    if (!file_lstat(path, st)) return errno == ENOENT ? 0 : -1;
    if (!S_ISREG(st.st_mode)) {
        if (!silent) lib_emsg("Remove failed because lock file was not a regular file %.90s\n", path.c_str());
        errno = EPERM;
        return -1;
    }
    if (unlink(path.c_str()) != 0) return errno == ENOENT ? 0 : -1;
    return 0;
}

void remove_reporting(const std::string& path, const char* fmt) {
    if (unlink_safe(path) != 0 && !silent) lib_emsg(fmt, path.c_str(), errtext().c_str());
}

// dotlock_already - held when the unique file has exactly two links and the
// lock link is that same file
bool dotlock_already(const std::string& unique, const std::string& link, bool logit) {
    logit = logit && !silent;
    struct stat us, ls;
    if (!file_lstat(unique, us)) {
        if (logit) lib_emsg("lock: stat failed on lockfile %s %s\n", unique.c_str(), errtext().c_str());
        return false;
    }
    if (!S_ISREG(us.st_mode) || us.st_nlink != 2) {
        if (logit) lib_emsg("lock: Only %d links so we couldn't possibly have the lock\n", static_cast<int>(us.st_nlink));
        return false;
    }
    if (!file_lstat(link, ls)) {
        if (logit) lib_emsg("lock: stat failed on lockfile %s %s\n", link.c_str(), errtext().c_str());
        return false;
    }
    if (same_file(us, ls)) return true;
    if (logit) {
        lib_emsg("lock: %d %d %s\n", static_cast<int>(us.st_ino), static_cast<int>(us.st_nlink), unique.c_str());
        lib_emsg("lock: %d %d %s\n", static_cast<int>(ls.st_ino), static_cast<int>(ls.st_nlink), link.c_str());
        lib_emsg("lock: The lock is linked to the wrong FILE (%s) (%s)!!!!\n", unique.c_str(), link.c_str());
    }
    return false;
}

// dotlock_free_real - remove the lock files of a node's lock
void dotlock_free_real(const Locklist& n) {
    if (dolog) lib_emsg("lock: really freeing lock %s\n", n.fname.c_str());
    if (!dotlock_already(n.unique, n.link, true)) {
        unlink_safe(n.unique);
        if (!silent) lib_emsg("lock: Lock doesn't seem to exist, so not freeing it2\n");
        return;
    }
    struct stat st;
    if (!file_lstat(n.unique, st)) {
        if (!silent) lib_emsg("lock: Lock doesn't seem to exist, so not freeing it\n");
        return;
    }
    remove_reporting(n.unique, "unlock: remove (%s) %s\n");
    remove_reporting(n.link, "unlock: remove (%s) %s\n");
}

Locklist* find_node(const std::string& p) {
    for (Locklist* n = locks.load(); n; n = n->next.load())
        if (!n->pending && n->fname == p) return n;
    return nullptr;
}

void add_node(Locklist* n) {
    n->next.store(locks.load());
    locks.store(n);  // one store publishes the finished node to the signal path
    nlocks++;
}

// drop_node - take n out of the list (the signal path no longer sees it) and free it
void drop_node(Locklist* n) {
    Locklist* prev = nullptr;
    for (Locklist* c = locks.load(); c; prev = c, c = c->next.load()) {
        if (c != n) continue;
        if (prev)
            prev->next.store(c->next.load());
        else
            locks.store(c->next.load());
        nlocks--;
        delete c;
        return;
    }
}

// release - really free a node's lock and forget it
void release(Locklist* n) {
    dotlock_free_real(*n);
    drop_node(n);
}

// release_lazy - release every lazily freed lock; locks in use stay
void release_lazy() {
    for (Locklist* n = locks.load(); n;) {
        Locklist* next = n->next.load();
        if (!n->pending && n->uses == 0) release(n);
        n = next;
    }
}

// dotlock_free_sleep - a waiter wants one of our files: give up every lazily
// freed lock, after letting a lock just used settle
void dotlock_free_sleep() {
    time_t now = lib_timesec();
    for (Locklist* n = locks.load(); n; n = n->next.load()) {
        if (!n->pending && n->uses == 0 && now - n->lastused < 3) {
            lib_sleep_ms(3000);
            break;
        }
    }
    release_lazy();
}

// dotlock_get_still - true when this process still holds P (in use or lazily
// freed and not wanted by anyone else); a re-taken lock counts one more use.
// A lock whose files are no longer ours (cleared by another process as
// stale) is forgotten, its uses handed back in *lost_uses for the new take.
bool dotlock_get_still(const std::string& p, int* lost_uses) {
    *lost_uses = 0;
    dotlock_idle();
    Locklist* n = find_node(p);
    if (!n) return false;
    time_t now = lib_timesec();
    if (!dotlock_already(n->unique, n->link, false)) {
        if (!silent) lib_emsg("lock: Lock %s was lost, taking it again\n", p.c_str());
        *lost_uses = n->uses;
        unlink_safe(n->unique);
        drop_node(n);
        return false;
    }
    if (n->uses > 0) {
        n->uses++;
        return true;
    }
    n->lastused = now;
    if (now - n->got <= 3) {
        n->uses = 1;
        return true;
    }
    std::string waiting = waiting_name(p);
    struct stat st;
    if (file_lstat(waiting, st)) {
        unlink(waiting.c_str());
        if (!silent)
            lib_emsg("lock: Process waiting so releasing lock %s we've had for too long, %d seconds\n", p.c_str(),
                     static_cast<int>(now - n->got));
        dotlock_free_sleep();
        lib_sleep_ms(1000);
        return false;
    }
    n->got = now;
    n->uses = 1;
    return true;
}

int age_of(const struct stat& st, time_t now) { return static_cast<int>(now - st.st_mtim.tv_sec); }

// unblock - clear a stale lock: our unique file, and the lock link when it is
// still the file judged stale (another process may have replaced it
// meanwhile); false when the stale link could not be removed
bool unblock(const std::string& unique, const std::string& link, const struct stat& stale) {
    if (!silent) lib_emsg("Trying to unblock the lock link %s\n", link.c_str());
    remove_reporting(unique, "lock: remove (%s) %s\n");
    struct stat now_st;
    if (!file_lstat(link, now_st) || !same_file(now_st, stale)) return true;
    remove_reporting(link, "lock: remove (%s) %s\n");
    return !file_lstat(link, now_st) || !same_file(now_st, stale);
}

int dotlock_get_logging(const char* path, int wait, int force, int too_old_secs, bool logging) {
    if (!enable) return 1;
    holder_check();
    if (!path || !*path) return 0;
    if (too_old_secs < 120) too_old_secs = 120;
    if (too_old_secs > 600) too_old_secs = 600;
    const std::string p = path;
    int lost_uses = 0;
    if (dotlock_get_still(p, &lost_uses)) return 1;

    const std::string link = link_name(p), unique = unique_name(p), waiting = waiting_name(p);
    // The node is listed before the link can exist, so that a fatal signal
    // at any moment still finds (and checks) the files; it is dropped again
    // unless the lock is had.
    auto* node = new Locklist;
    node->fname = p;
    node->link = link;
    node->unique = unique;
    add_node(node);
    struct PendingGuard {
        Locklist*& n;
        ~PendingGuard() {
            if (n) drop_node(n);
        }
    } guard{node};
    const time_t start = lib_timesec();
    time_t lastpass = start;
    bool made_marker = false, told_exists = false, told_refused = false;
    int sightings = 0;

    auto wait_pass = [&]() {
        int fd = open(waiting.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        made_marker = true;
        lib_sleep_ms(10);
    };
    auto got_it = [&]() {
        node->uses = 1 + lost_uses;
        node->lastused = node->got = node->refreshed = lib_timesec();
        node->pending = false;
        node = nullptr;  // kept
    };
    // verify - after the link was made: 1 held, 0 try again
    auto verify = [&]() {
        lib_sleep_ms(1);
        if (dotlock_already(unique, link, true)) {
            got_it();
            return true;
        }
        unlink_safe(unique);
        if (!silent) lib_emsg("lock: Bugger the lock is missing, better try again\n");
        lib_sleep_ms(500);
        return false;
    };

    int passes = 0;
    for (;;) {
        time_t now = lib_timesec();
        int waited = static_cast<int>(now - start);
        // a negative wait allows one pass: the lock is had now or not at all
        if (wait < 0 ? passes++ > 0 : waited > wait) {
            lib_emsg("lock: Bother, couldn't lock the darned file %s\n", link.c_str());
            return force ? 1 : 0;
        }
        if (logging && now != lastpass) {
            lastpass = now;
            lib_emsg("Trying to get a lock %d %d\n", waited, wait);
            dotlock_idle();
            now = lib_timesec();
        }

        // Examine the lock link.  Clearing is tried once a pass, so that a
        // link that cannot be removed ends in waiting rather than a spin.
        struct stat ls;
        bool cleared = false;
        while (file_lstat(link, ls)) {
            int age = age_of(ls, now);
            // A link older than too_old_secs is stale, whatever we have waited.
            if (age > too_old_secs) {
                if (cleared) break;
                if (!silent) lib_emsg("lock: File %s is %d seconds old, clearing it\n", link.c_str(), age);
                unblock(unique, link, ls);
                cleared = true;
                continue;
            }
            if (ls.st_nlink >= 2) break;
            // One link: its holder's unique file is gone, or is being made.
            lib_sleep_ms(50);
            if (!silent)
                lib_emsg("lock: File %s has bad link count checking again %d %d/10\n", link.c_str(),
                         static_cast<int>(ls.st_nlink), sightings);
            sightings++;
            if (sightings > 9 && !cleared) {
                remove_reporting(link, "lock: remove (%s) %s\n");
                cleared = true;
                continue;
            }
            break;
        }

        // Our unique file must not exist yet.  One that does is not a live
        // holder's (the name carries our pid): a stale one is cleared with
        // the lock, a fresh one is a dead process's leftover and goes.
        struct stat us;
        if (file_lstat(unique, us)) {
            int age = age_of(us, now);
            if (age > too_old_secs) {
                if (!silent) lib_emsg("lock: File %s is %d seconds old, clearing it\n", unique.c_str(), age);
                struct stat lnow;
                if (file_lstat(link, lnow) && same_file(lnow, us)) {
                    unblock(unique, link, lnow);
                } else {
                    remove_reporting(unique, "lock: remove (%s) %s\n");
                }
            } else {
                if (!told_exists && !silent) lib_emsg("lock: File already exists %s %s\n", unique.c_str(), link.c_str());
                told_exists = true;
                if (unlink(unique.c_str()) != 0 && errno != ENOENT) {
                    if (!silent) lib_emsg("lock: remove (%s) %s\n", unique.c_str(), errtext().c_str());
                    wait_pass();
                    continue;
                }
            }
            if (file_lstat(unique, us)) {
                wait_pass();
                continue;
            }
        } else if (errno != ENOENT) {
            if (!silent) lib_emsg("lock: fstat failed %s %s\n", unique.c_str(), errtext().c_str());
            wait_pass();
            continue;
        }

        int fd = open(unique.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            lib_emsg("Could not create (%s) %s\n", unique.c_str(), errtext().c_str());
            return 0;
        }
        close(fd);

        if (linkat(AT_FDCWD, unique.c_str(), AT_FDCWD, link.c_str(), 0) == 0) {
            if (logging) lib_emsg("lock: We got the lock, yay %s\n", link.c_str());
            if (made_marker) unlink(waiting.c_str());  // a symlink there goes, unfollowed
            if (verify()) return 1;
            continue;
        }
        if (!told_refused && logging && !silent) lib_emsg("Couldn't get the lock yet %s %s\n", link.c_str(), errtext().c_str());
        told_refused = true;
        if (!file_lstat(link, ls)) {
            std::string why = errtext();
            unlink_safe(unique);
            if (!silent) lib_emsg("lock: fstat failed %s %s\n", link.c_str(), why.c_str());
            wait_pass();
            continue;
        }
        // A link made over a network file system may be reported refused.
        if (ls.st_nlink == 2 && file_lstat(unique, us) && same_file(us, ls)) {
            if (logging) lib_emsg("lock: thats odd, we did get the lock, thats very odd, checking again to be sure\n");
            if (made_marker) unlink(waiting.c_str());  // a symlink there goes, unfollowed
            if (verify()) return 1;
            continue;
        }
        unlink_safe(unique);
        if (ls.st_nlink < 2) {
            if (!silent) lib_emsg("lock: link count wrong %d will try again (%s)\n", static_cast<int>(ls.st_nlink), link.c_str());
            lib_sleep_ms(50);
            continue;
        }
        now = lib_timesec();
        if (ls.st_mtim.tv_sec > now + 30)
            lib_emsg("lock: time on file systems don't match, you MUST sync your time better, current diff at least %d seconds\n",
                     static_cast<int>(now - ls.st_mtim.tv_sec));
        int age = age_of(ls, now);
        if (age > too_old_secs) {
            if (!silent) lib_emsg("lock: File %s is %d seconds old, clearing it\n", link.c_str(), age);
            if (unblock(unique, link, ls)) continue;
        }
        wait_pass();
    }
}

}  // namespace

void dotlock_setid(const char* newid) {
    std::string s = newid ? newid : "";
    size_t cut = s.find_first_of("\r\n");
    if (cut != std::string::npos) s.erase(cut);
    if (s.empty()) {
        // Switching off: give back what is held while the files can still be found.
        if (enable) dotlock_exit();
        enable = false;
        id.clear();
        return;
    }
    if (enable) holder_check();  // nodes of the old id keep their own names
    id = s;
    holder_pid = getpid();
    holder = std::to_string(holder_pid) + "_" + id;
    enable = true;
}

void dotlock_set_silent(int flag) { silent = flag != 0; }
void dotlock_set_log(int flag) { dolog = flag != 0; }

int dotlock_get(const char* path, int wait, int force, int too_old) {
    if (wait < 20) wait = 20;
    return dotlock_get_logging(path, wait, force, too_old, dolog);
}

int dotlock_get_nowrite(const char* path, int wait, int force, int too_old) {
    return dotlock_get_logging(path, wait, force, too_old, dolog);
}

int dotlock_get_wait(const char* path) { return dotlock_get(path, 10, 1, 100); }

int dotlock_get_once(const char* path, int too_old) { return dotlock_get_logging(path, -1, 0, too_old, dolog); }

int dotlock_free(const char* path) {
    if (!enable) return 1;
    holder_check();
    if (path) {
        // A lock we do not hold (never taken, or only forced past) gets no
        // node: a lazy node would make the next take answer "held".
        if (Locklist* n = find_node(path)) {
            time_t now = lib_timesec();
            if (n->uses > 0) n->uses--;
            if (n->uses == 0) {
                n->lastused = now;
                if (!n->lazy_once) n->got = now;
                n->lazy_once = true;
            }
        }
    }
    dotlock_idle();
    return 1;
}

int dotlock_free_wait(const char* path, int) { return dotlock_free(path); }

int dotlock_free_now(const char* path) {
    if (!enable) return 1;
    dotlock_free(path);
    // Locks still in use elsewhere in this process stay held.
    release_lazy();
    return 1;
}

int dotlock_free_nowrite(const char* path) {
    if (!enable) return 1;
    holder_check();
    if (!path || !*path) return 1;
    if (Locklist* n = find_node(path)) {
        release(n);
        return 1;
    }
    Locklist tmp;
    tmp.fname = path;
    tmp.link = link_name(tmp.fname);
    tmp.unique = unique_name(tmp.fname);
    dotlock_free_real(tmp);
    return 1;
}

int dotlock_idle() {
    if (!enable) return 1;
    holder_check();
    time_t now = lib_timesec();
    for (Locklist* n = locks.load(); n;) {
        Locklist* next = n->next.load();
        if (n->pending) {
            n = next;
            continue;
        }
        if (n->uses == 0 && now - n->lastused > 2) {
            if (dolog) lib_emsg("lock: Freeing lock %s after %d seconds\n", n->fname.c_str(), static_cast<int>(now - n->got));
            release(n);
        } else if (now - n->refreshed >= kRefreshSecs) {
            // A lock held for long must not look stale to the other servers.
            n->refreshed = now;
            if (dotlock_already(n->unique, n->link, false)) {
                struct timespec ts[2] = {{now, 0}, {now, 0}};
                utimensat(AT_FDCWD, n->unique.c_str(), ts, AT_SYMLINK_NOFOLLOW);
            }
        }
        n = next;
    }
    return 1;
}

void dotlock_exit() {
    if (!enable) return;
    holder_check();
    while (Locklist* n = locks.load()) release(n);
}

void dotlock_exit_signal() {
    if (!enable || getpid() != holder_pid) return;
    for (Locklist* n = locks.load(); n; n = n->next.load()) {
        struct stat us, ls;
        const char* unique = n->unique.c_str();
        const char* link = n->link.c_str();
        if (lstat(unique, &us) != 0 || lstat(link, &ls) != 0) continue;
        if (!S_ISREG(us.st_mode) || us.st_nlink != 2 || us.st_dev != ls.st_dev || us.st_ino != ls.st_ino) continue;
        unlink(unique);
        unlink(link);
    }
}

int dotlock_exists(const char* path, int too_old, int logging) {
    struct stat st;
    if (!path || lstat(path, &st) != 0) {
        if (path && errno != ENOENT && logging)
            lib_emsg("lock: Unusual error checking if dotlock file exists (%s) (%s) \n", path, errtext().c_str());
        return 0;
    }
    int age = age_of(st, lib_timesec());
    if (age > too_old) {
        if (logging) lib_emsg("Ignoring OLD lock file (%s) %d minutes old\n", path, age / 60);
        return 2;
    }
    return 1;
}

off_t dotlock_size(const char* path) {
    struct stat st;
    if (!path || lstat(path, &st) != 0) return 0;
    return st.st_size;
}

int dotlock_lib_exists(const char* path) {
    struct stat st;
    return path && lstat(path, &st) == 0 ? 1 : 0;
}
