// pop3_drop - copy a user's bins back into the mbox drop file
//
// Used at QUIT for users in drop_users, after a damaged index was found, and
// by the manager's drop commands.  A store that also holds other folders is
// not copied back: those messages are not in the loaded table, and removing
// the bins would lose them.
#include "keskel/pop3_drop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "common/dotlock.h"
#include "common/libhooks.h"
#include "common/mbox.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_paths.h"
#include "keskel/store_burst.h"
#include "keskel/store_chan.h"
#include "keskel/store_conf.h"
#include "keskel/store_files.h"
#include "keskel/store_log.h"
#include "keskel/store_util.h"

namespace keskel {

namespace {

std::map<std::string, std::string> g_waiting;  // user -> the busy drop its copy-back waits for

bool write_str(FILE* f, const std::string& s) { return fwrite(s.data(), 1, s.size(), f) == s.size(); }

std::string from_line() {
    time_t t = lib_timesec();
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    asctime_r(&tm, buf);
    std::string a = buf;
    while (!a.empty() && a.back() == '\n') a.pop_back();
    return "From KESKEL " + a + "\n";
}

// copy_message - the stored text of m into out, ">From"-stuffed; false on a
// read or write failure
bool copy_message(pop3chan* p, const msgrec& m, FILE* out, int idx) {
    if (!openbin(p, m.offset, m.bin)) {
        emsg("cmd_drop: can't position bin %d for msg %d", m.bin, idx);
        return false;
    }
    long left = m.size;
    std::vector<char> line(5000);
    bool at_start = true;
    while (left > 0) {
        int want = left + 1 < 5000 ? static_cast<int>(left + 1) : 5000;
        if (!fgets(line.data(), want, p->binf.get())) {
            emsg("cmd_drop: bin %d ended inside msg %d", m.bin, idx);
            return false;
        }
        size_t n = strlen(line.data());
        if (n == 0) return false;
        if (at_start && mbox_needs_quote(line.data()) && fputc('>', out) == EOF) goto werr;
        if (fwrite(line.data(), 1, n, out) != n) goto werr;
        at_start = line[n - 1] == '\n';
        left -= static_cast<long>(n);
    }
    if (!at_start && fputc('\n', out) == EOF) goto werr;
    return true;
werr:
    emsg("cmd_drop: Write error for msg %d bin %d:%s\n", idx, m.bin, strerror(errno));
    return false;
}

// other_folders_hold_mail - a folder other than the loaded one has messages
bool other_folders_hold_mail(pop3chan* p) {
    FILE* f = store_fopen(store_path(p, "fldrs.idx").c_str(), "r");
    if (!f) return false;
    fldhdr h{};
    bool found = false;
    if (fread(&h, sizeof h, 1, f) == 1) {
        int n = h.nfldrs < 1 || h.nfldrs > 10000 ? 1 : h.nfldrs;
        for (int i = 0; i < n && !found; i++) {
            fldrec r{};
            if (fread(&r, sizeof r, 1, f) != 1) break;
            r.name[sizeof r.name - 1] = 0;
            std::string idx = idx_name(i);
            if (!r.name[0] || idx == p->cfolder) continue;
            if (get_nmsgs(p, idx.c_str()) > 0) found = true;
        }
    }
    fclose(f);
    return found;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> drop_waiting() { return {g_waiting.begin(), g_waiting.end()}; }

void drop_later(const std::string& user, const std::string& drop) { g_waiting[user] = drop; }

bool drop_locked(const std::string& drop) { return dotlock_exists((drop + ".lock").c_str(), 100, 0) == 1; }

void drop_settled(const std::string& user) { g_waiting.erase(user); }

int cmd_drop(pop3chan* p, int check) {
    if (check && cur_user(p->user.c_str())) {
        imsg("Cant convert %s bins to dropfile as currently attached", p->user.c_str());
        return 0;
    }
    if (other_folders_hold_mail(p)) {
        emsg("cmd_drop: %s has mail in other folders; bins kept so that no folder loses mail", p->user.c_str());
        return 0;
    }
    p->mf.reset();
    std::string drop = p->drop_dir + pget("drop_ext");
    struct stat st;
    bool was_empty = stat(drop.c_str(), &st) != 0 || st.st_size == 0;
    int fd = store_open(drop.c_str(), O_RDWR);
    if (fd < 0 && errno == ENOENT) {
        fd = store_open(drop.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
        if (fd < 0) {
            emsg("cmd_drop: Can't open/create drop file {%s}:%s\n", drop.c_str(), strerror(errno));
            return 0;
        }
        if (!umowner_fd(p, fd, drop.c_str())) {
            close(fd);
            return 0;
        }
    } else if (fd < 0) {
        emsg("cmd_drop: Can't open drop file %s:%s\n", drop.c_str(), strerror(errno));
        return 0;
    }
    close(fd);
    FILE* f = store_fopen(drop.c_str(), "a");
    if (!f) {
        emsg("cmd_drop: Cant append or create mdrop file %s:%s", drop.c_str(), strerror(errno));
        return 0;
    }
    DropLock lk(drop);
    auto finish = [&](int r) {
        if (lk.release() != 0) emsg("cmd_drop: Cant unlock mdrop file {%s}:%s", drop.c_str(), strerror(errno));
        fclose(f);
        return r;
    };
    // The server's loop takes the drop's locks now or not at all: a drop busy
    // with a delivery has its copy-back tried again later (drop_retry).
    const bool in_loop = store_drop_lock_wait() == 0;
    auto busy = [&]() {
        if (in_loop) {
            imsg("cmd_drop: drop of %s is busy, copying back later", p->user.c_str());
            drop_later(p->user, drop);
        }
        return finish(0);
    };
    if (ptrue("use_flock") && !lk.flock(fileno(f))) {
        emsg("cmd_drop: Can't lock drop file {%s}\n", drop.c_str());
        return busy();
    }
    if (!lk.dot(1, in_loop ? DotWait::once : DotWait::at_least_20)) {
        emsg("cmd_drop: Can't lock (dotlock) drop file {%s}\n", drop.c_str());
        return busy();
    }
    g_waiting.erase(p->user);  // this copy-back is the one that waited, if any
    // the length to cut back to when anything below fails
    off_t before = fstat(fileno(f), &st) == 0 ? st.st_size : 0;
    // A delivery that a kill stopped is cut back first, so the mail put back
    // never follows a cut record.
    long len = static_cast<long>(before);
    if (lk.repair(fileno(f), len) < 0) return finish(0);
    before = len;
    was_empty = before == 0;
    auto rollback = [&]() {
        fflush(f);
        if (ftruncate(fileno(f), before) != 0)
            emsg("cmd_drop: could not cut %s back to %ld bytes: %s", drop.c_str(), static_cast<long>(before),
                 strerror(errno));
        store_sync(f);
        return finish(0);
    };
    bool add_status = ptrue("add_status");
    int n = p->msgs ? static_cast<int>(p->msgs->size()) : 0;
    for (int i = 0; i < n; i++) {
        const msgrec& m = (*p->msgs)[static_cast<size_t>(i)];
        if ((i > 0 || !was_empty) && !write_str(f, "\n")) {
            emsg("cmd_drop: Write error on msg separator msg %d bin %d:%s\n", i, m.bin, strerror(errno));
            return rollback();
        }
        if (!write_str(f, from_line())) {
            emsg("cmd_drop: Write error on fromline msg %d bin %d:%s\n", i, m.bin, strerror(errno));
            return rollback();
        }
        if (add_status && !write_str(f, m.read ? "Status: RO\n" : "Status: U\n")) {
            emsg("cmd_drop: Write error for status line msg %d bin %d\n", i, m.bin);
            return rollback();
        }
        if (!copy_message(p, m, f, i)) return rollback();
    }
    if (store_sync(f) != 0) {
        emsg("cmd_drop: Write error for msg %d bin %d:%s\n", n, 0, strerror(errno));
        return rollback();
    }
    p->binf.reset();
    p->midxf.reset();
    p->bidxf.reset();
    if (n > 0) {
        imsg("Deleting bin and index files for %s", p->user.c_str());
        dmsg("Deleting index files for user %s", p->user.c_str());
        // indexes first: while the bins are still there a failure can be undone
        std::string mi = store_path(p, p->cfolder);
        if (unlink(mi.c_str()) != 0 && errno != ENOENT) {
            emsg("drop_one: Cant delete index file %s aborting bin removal:%s", mi.c_str(), strerror(errno));
            return rollback();
        }
        p->nmsgs = 0;
        std::string bi = store_path(p, "bin.idx");
        if (unlink(bi.c_str()) != 0 && errno != ENOENT) {
            emsg("drop_one: Cant delete index file %s aborting bin removal:%s", bi.c_str(), strerror(errno));
            // the message index is gone already: the copy in the drop is now the mail
            return finish(1);
        }
        int nb = p->bins ? static_cast<int>(p->bins->size()) : 0;
        if (p->nbins > nb) nb = p->nbins;
        for (int b = 0; b < nb; b++) {
            std::string bf = bin_fname(p, b);
            dmsg("deleting bin %s", bf.c_str());
            if (unlink(bf.c_str()) != 0 && errno != ENOENT)
                filemsg("drop_one: Cant delete bin %s aborting bin removal:%s", bf.c_str(), strerror(errno));
        }
        p->nbins = 0;
        p->msgs.reset();
        p->bins.reset();
    }
    return finish(1);
}

}  // namespace keskel
