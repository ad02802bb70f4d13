// store_maildir - maildir bursting, copy-back into the drop, directory helpers
// (see store_maildir.h)

#include "keskel/store_maildir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fileio.h"
#include "common/libhooks.h"
#include "common/newhash.h"
#include "keskel/store_bull.h"
#include "keskel/store_burst.h"
#include "keskel/store_conf.h"
#include "keskel/store_files.h"
#include "keskel/store_log.h"
#include "keskel/store_util.h"
#include "keskel/store_vdom.h"
#include "vk_conf/vk_conf.h"

namespace {

// Moves mail between a user's maildir, the store's bins and an mbox file, and builds the paths for
// this. maildir_burst settles any leftover note, then works in passes: it lists names into a
// WILDL, takes files one by one from maildir_next, frames each through a MsgWriter, and has
// loadindexes commit before remove_stored deletes the sources. The order frame, note, commit,
// delete must hold, because settle_note judges an interrupted pass by the note and the index
// count. The session p carries the open files and the message count between these calls. drop_bins
// goes the other way and unlinks only after its copy is synced.
void strip_trailing_sep(std::string& s) {
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
}

bool starts(const std::string& l, const char* w) { return l.compare(0, strlen(w), w) == 0; }

}  // namespace

// Hashes on the lowercased name, so "Ann" and "ann" land in the same directory. dir is both input
// and result: when vdm gives no name, or hash_new does not return 1, it keeps its own path, at
// most without trailing separators.
void add_hash(std::string& dir, const char* xto) {
    dmsg("do_hash: drop_dir is %s", dir.c_str());
    std::string user = vdm(xto);
    for (auto& c : user) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    dmsg("Username to hash on is, %s \n", user.c_str());
    if (user.empty()) {
        emsg("do_hash: no user set!!!");
        return;
    }
    strip_trailing_sep(dir);
    std::string d = dir;
    if (hash_new(d, user.c_str(), vkc_get(M_INVALID_CHARS), atoi(vkc_get(M_HASH)), 0) == 1) dir = d;
    strip_trailing_sep(dir);
}

// The cases are tested in this order: no M_MAILHOME gives drop_dir plus ".mdir/new"; a leading "~"
// stands for home_dir; a "$user$" is filled in; a plain directory is hashed by add_hash and gets
// the encoded user name. With home_dir "/home/ann", "~/Mail/" becomes "/home/ann/Mail/new", as the
// trailing separator goes before "/new" is added.
std::string maildir_path(const pop3chan* p) {
    // Built as the SMTP server's delivery builds the maildir it writes to, with
    // the messages in its "new" directory.
    std::string mh = ini_get(M_MAILHOME);
    std::string local = vdm(p->user.c_str());
    auto subst = [&](std::string s) {
        size_t at;
        while ((at = s.find("$user$")) != std::string::npos) s.replace(at, 6, local);
        return s;
    };
    if (mh.empty()) return p->drop_dir + ".mdir/new";
    if (mh[0] == '~') {
        std::string d = p->home_dir + subst(mh.substr(1));
        strip_trailing_sep(d);
        return d + "/new";
    }
    if (mh.find("$user$") != std::string::npos) {
        std::string d = subst(mh);
        strip_trailing_sep(d);
        return d + "/new";
    }
    std::string d = mh;
    add_hash(d, p->user.c_str());
    return d + "/" + encode_invalid(vdm1(p->user.c_str()).c_str(), vkc_get(M_INVALID_CHARS)) + "/new";
}

// Makes the parents of a path, not its last part: "/var/a/b" creates "/var" and "/var/a", while
// "/var/a/b/" creates "/var/a/b" too. Parents that exist make mkdir fail, so its results are
// ignored and the 1 returned does not tell whether the directories are there.
int create_dir(const char* s) {
    std::string path = std::string(s).substr(0, 503);
    dmsg("Create dir (%.200s) ", path.c_str());
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] == '/' || path[i] == '\\') ux_mymkdir(path.substr(0, i).c_str(), 0775);
    }
    return 1;
}

// Walks up by recursion to a directory that exists, then creates the missing ones on the way back,
// parent first. With only "/a" present, "/a/b/c" leads to "/a/b" and then "/a/b/c" being made. An
// existing directory met on the walk must be writable, or the whole call gives 0. The s > 0 test
// ends the walk just below the root.
int lib_checkdir(const char* d, int mode, int ignore_last) {
    std::string dir = d;
    if (ignore_last) {
        size_t s = dir.rfind('/');
        if (s != std::string::npos) dir.resize(s);
    }
    strip_trailing_sep(dir);
    if (dir.empty()) return 1;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (access(dir.c_str(), W_OK) == 0) return 1;
        fprintf(stderr, "*** Error *** Directory %s exists, but cannot write to it\n", dir.c_str());
        return 0;
    }
    size_t s = dir.rfind('/');
    if (s != std::string::npos && s > 0 && !lib_checkdir(dir.substr(0, s).c_str(), mode, 0)) return 0;
    fprintf(stderr, "** Creating directory %s\n", dir.c_str());
    return ux_mymkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0 ? 1 : 0;
}

// Advances w.n before use, so a fresh WILDL starts at name 0 and a later call goes on after the
// current one. An entry that cannot be opened or is not a regular file is skipped, but a wrong
// link count, owner or group ends the walk with 0, which the caller cannot tell from the end of
// the names.
int maildir_next(pop3chanPtr p, WILDL& w) {
    w.mf.reset();
    while (++w.n < w.nwild) {
        std::string path = p->maildir_dir + "/" + w.name[w.n];
        // Never follow a link, never block on a FIFO: only plain files are mail.
        int fd = store_open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) {
            emsg("maildir_next: Can't open %s", path.c_str());
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            emsg("maildir_next: Can't get fstat %s - %s", path.c_str(), strerror(errno));
            close(fd);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            emsg("maildir_next: %s is not a regular file, skipped", path.c_str());
            close(fd);
            continue;
        }
        auto refuse = [&]() {
            close(fd);
            return 0;
        };
        // Another name for the same file would outlive the unlink in remove_stored, and the
        // content could still be changed through it.
        if (st.st_nlink != 1) {
            emsg("maildir_next: maildir file %s has more than one link", path.c_str());
            return refuse();
        }
        // With uid 0 or -1, or with C_CHECK_DISABLE set, any owner is accepted. The link check
        // above and the group check below apply all the same.
        if (p->uid == 0 || p->uid == -1 || vkc_true(C_CHECK_DISABLE)) {
            dmsg("maildir_nxt: Not checking owner of %s as uid==%d check_disable=%d", path.c_str(), p->uid,
                 vkc_true(C_CHECK_DISABLE));
        } else if (static_cast<int>(st.st_uid) != p->uid) {
            emsg("maildir_next: User %s is not owner of maildir file {%d!=%d}", p->user.c_str(),
                 static_cast<int>(st.st_uid), p->uid);
            return refuse();
        }
        if (st.st_mode & (S_IROTH | S_IWOTH)) emsg("maildir_next: Others users have access to maildir file %s", path.c_str());
        if (*vkc_get(M_CHECK_GID) && static_cast<int>(st.st_gid) != mail_gid) {
            emsg("maildir_next: %s is not group for maildir file %s %d!=%d", vkc_get(M_CHECK_GID), path.c_str(),
                 static_cast<int>(st.st_gid), mail_gid);
            return refuse();
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        w.mf.reset(fdopen(fd, "r"));
        if (!w.mf) {
            close(fd);
            return 0;
        }
        // Taken from the open descriptor, so it belongs to the file being read even if the name is
        // replaced meanwhile.
        w.size = static_cast<long>(st.st_size);
        return 1;
    }
    return 0;
}

namespace {

// The note of a maildir pass about to commit ("maildir.done" in the bin
// directory): the index count the commit makes and the names of the files
// it stores.  Written before the index header takes the new messages and
// removed once the files are gone; a note found with the index at that count
// says that the files are stored already and only their removal was left.
std::string mnote_path(const pop3chan* p) { return store_path(p, "maildir.done"); }

// The length in front of each name lets it hold spaces or a newline. Count 12 and one file "a b"
// give the lines "12" and "3 a b". The number is the index count after the commit, not the number
// of files.
bool mnote_write(pop3chanPtr p, int nmsgs, const std::vector<std::string>& names) {
    std::string text = std::to_string(nmsgs) + "\n";
    for (const auto& n : names) text += std::to_string(n.size()) + " " + n + "\n";
    return replace_file(mnote_path(p), text) == ReplaceStep::done;
}

// mnote_read - the count and names of a note; false for one this code did not write
bool mnote_read(const std::string& text, int& nmsgs, std::vector<std::string>& names) {
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\n' || v < 0 || v > STORE_MAXMSGS) return false;
    nmsgs = static_cast<int>(v);
    size_t at = static_cast<size_t>(end - text.c_str()) + 1;
    // Traced on the nine bytes of "12" and "3 a b" with their newlines: at starts at 3, the space
    // is at 4, the length is 3, the name fills 5 to 7 and a newline is required at 8. at then
    // becomes 4 + 2 + 3 = 9, the end. On false, names may already hold earlier entries, so it
    // counts only on true.
    while (at < text.size()) {
        size_t sp = text.find(' ', at);
        if (sp == std::string::npos) return false;
        size_t len = strtoul(text.substr(at, sp - at).c_str(), nullptr, 10);
        if (len == 0 || sp + 1 + len >= text.size() || text[sp + 1 + len] != '\n') return false;
        std::string n = text.substr(sp + 1, len);
        // a name of the maildir itself, never a path leading out of it
        if (n.find('/') != std::string::npos || n == "." || n == "..") return false;
        names.push_back(n);
        at = sp + 2 + len;
    }
    return true;
}

// remove_stored - the files of a committed pass, then their note.  Names
// read back from a note (checked) are removed only when they still are what
// the pass took: a plain file of one link, the user's own as maildir_next
// requires, never whatever a name may lead to since.
void remove_stored(pop3chanPtr p, const std::vector<std::string>& names, bool checked = false) {
    for (const auto& name : names) {
        std::string path = p->maildir_dir + "/" + name;
        struct stat st;
        if (checked && (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
                        (p->uid > 0 && !vkc_true(C_CHECK_DISABLE) && static_cast<int>(st.st_uid) != p->uid)))
            continue;
        if (unlink(path.c_str()) != 0 && errno != ENOENT) imsg("Error deleting maildir file %s", path.c_str());
    }
    // The removals must be on disk before the note goes. Otherwise a crash could bring files back
    // with no note to say they are stored, and the next burst would store them again.
    if (!names.empty()) fsync_dir(p->maildir_dir);
    unlink(mnote_path(p).c_str());
}

// settle_note - finish a pass that a kill stopped between its commit and
// the removal of its files, so that none of them is stored twice; true when
// it removed files
bool settle_note(pop3chanPtr p) {
    std::string path = mnote_path(p);
    int fd = store_open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    int noted = -1;
    std::vector<std::string> names;
    // With 10 messages in the index and 3 new files, the note says 13. An index at 13 proves the
    // commit took place; one still at 10 means it did not. A note is written only when at least
    // one file was framed, so the two counts differ.
    if (mnote_read(text, noted, names) && store_index_count(p, p->cfolder) == noted) {
        imsg("maildir_burst: %zu maildir files of %s are stored already, removing them", names.size(),
             p->user.c_str());
        remove_stored(p, names, true);
        return true;
    }
    unlink(path.c_str());  // a commit that never happened: the files are burst again
    return false;
}

}  // namespace

// p->maildir_msgs must be set before the call, as it decides whether the directory is listed at
// all. Without it the first pass still goes on, because bulletins may be due and the indexes have
// to be loaded. When it is set but the first listing is empty, the result is 0.
int maildir_burst(pop3chanPtr p) {
    uint32_t t0 = lib_msecs();
    std::string reason;
    if (p->bindir_dir.empty()) store_set_user_bindir(p);
    set_user_encoded(p);
    if (!finish_compaction(p)) return 0;
    // settle_note may have emptied the directory, and an outdated flag would then make the first
    // pass return 0.
    if (settle_note(p)) p->maildir_msgs = wild_find_any(p->maildir_dir.c_str(), "*");
    for (int pass = 0;; pass++) {
        WILDL w;
        if (p->maildir_msgs) {
            w.nwild = wild_find2(p->maildir_dir.c_str(), "*", w.name);
            if (w.nwild == 0) {
                if (pass == 0) {
                    emsg("maildir_burst: no messages in maildir now");
                    return 0;
                }
                return 1;
            }
            if (!maildir_next(p, w) && pass == 0) return 0;
        } else if (pass > 0) {
            return 1;
        }
        // No maildir file of this pass has been removed at any point that calls this, so the mail
        // is still there for a later burst.
        auto fail = [&]() {
            p->bidxf.reset();
            p->midxf.reset();
            if (p->binf) {
                p->binf.reset();
                store_pchan_nopen(-1);
            }
            return 0;
        };
        keskel::msghdr midxhdr;
        if (!store_open_index(p, &midxhdr, reason, "maildir")) return fail();
        p->nmsgs = midxhdr.nmsgs;
        p->hna = p->s_hna = midxhdr.hna;
        // The records start after 16 bytes and take 44 each, so with 10 messages the next one
        // belongs at 16 + 440 = 456, behind the existing ones.
        if (fseek(p->midxf.get(), 16 + 44L * p->nmsgs, SEEK_SET) != 0) {
            emsg("maildir_burst: Can't set to msg idx record %d", p->nmsgs);
            return fail();
        }
        bool bull_due = bull_check(p) != 0;
        if (!w.mf && p->nmsgs == 0 && !bull_due) {
            dmsg("maildir_msgs=FALSE & nmsgs=0 so skipping burst and index load");
            p->clean = 1;
            p->midxf.reset();
            return 1;
        }
        binhdr bidxhdr;
        if (!open_bin_idx(p, &bidxhdr)) return fail();
        std::vector<std::string> stored;
        long bytes = 0;
        if (!w.mf && !bull_due) {
            dmsg("maildir empty but have msgs so no burst but load indexes");
        } else {
            binrec brec{};
            if (!nextbin(p, &brec)) {
                emsg("mdrop_burst: couldn't get next bin file, nextbin() returned false");
                return fail();
            }
            p->crlf_stored = vkc_true(C_CRLF_STORED);
            int msgno = p->nmsgs;
            bool first_file = true;
            while (w.mf) {
                MsgWriter mw(p, &brec);
                mw.begin();
                DropReader rd;
                long upto = 0;
                std::string line;
                bool any = false;
                int n;
                while ((n = myfgets(w.size, &upto, line, 5000, w.mf.get(), rd)) > 0) {
                    if (!any && first_file && !rd.cont && (line == "\n" || line == "\r\n")) continue;
                    any = true;
                    if (!mw.line(line, rd.cont)) {
                        emsg("maildir_burst: %s", mw.reason.c_str());
                        return fail();
                    }
                }
                first_file = false;
                std::string name = w.name[w.n];
                if (mw.too_big()) {
                    // Left in the maildir: the frame cannot hold it.
                    emsg("maildir_burst: message %s of %ld bytes for %s is too large for the store, left in the maildir",
                         name.c_str(), w.size, p->user.c_str());
                    // Neither msgno nor stored changes here, so the next file takes the number
                    // this one would have had, and this one is neither noted nor removed.
                    mw.abandon();
                } else {
                    if (any && mw.body_lines() == 0) {
                        imsg("End of maildir file, message has no body, adding blank line body.");
                        if (!mw.add_empty_body()) return fail();
                    }
                    if (!mw.complete(++msgno, false, "maildir_burst")) return fail();
                    stored.push_back(name);
                    bytes += w.size;
                }
                if (!maildir_next(p, w)) break;
            }
            p->nmsgs = msgno;
            if (!store_burst_bulletins(p, &brec, reason)) return fail();
            if (!store_put_binrec(p, brec, reason)) {
                emsg("maildir_burst: Error writing binrec for msg %d\n", p->nmsgs);
                return fail();
            }
        }
        // The note follows the bulletins because it must carry the final p->nmsgs, and precedes
        // loadindexes because a kill right after the commit has to find it. A pass with bulletins
        // only removes no file and needs none.
        if (!stored.empty()) {
            if (!mnote_write(p, p->nmsgs, stored)) {
                emsg("maildir_burst: could not note the burst of %s: %s", p->user.c_str(), strerror(errno));
                return fail();
            }
            store_commit_step("maildir-noted");
        }
        // A failure here leaves the note in place. Whether or not the new count reached the index,
        // settle_note finds out at the next burst.
        if (!loadindexes(p, &bidxhdr, &midxhdr)) return fail();
        if (p->binf) {
            p->binf.reset();
            store_pchan_nopen(-1);
        }
        // Only now, with the index that holds them on disk, may the files go.
        if (!stored.empty()) {
            store_commit_step("maildir-committed");
            remove_stored(p, stored);
        }
        p->clean = 1;
        double secs = static_cast<double>(lib_msecs() - t0) / 1000.0;
        if (list_match(vkc_get(M_POP_LOG), "burst"))
            imsg("%s Burst of %zu maildir msgs %ld bytes took %1.3f secs", p->user.c_str(), stored.size(), bytes, secs);
        else
            dmsg("burst_maildir: %s burst of %zu msgs %ld bytes took %1.3f secs", p->user.c_str(), stored.size(), bytes,
                 secs);
        // A listing stops at MAXWILD names, so the directory may hold more than this pass saw. 900
        // stored files end the burst, 901 lead to another listing, which returns 1 if it is empty.
        if (stored.size() <= 900) return 1;
    }
}

// Writes each framed message with a "From " line before it and a blank line after it. The bins and
// indexes are unlinked only after the whole copy is synced, so an earlier return leaves them in
// place.
int drop_bins(pop3chanPtr p) {
    // Into the ".old" file that the next preparation bursts, whatever drop_ext says.
    std::string target = p->drop_dir + ".old";
    int fd = store_open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0660);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        emsg("Could not append to %s - %s", target.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return 0;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    StoreFile out(fdopen(fd, "a"));
    if (!out) {
        close(fd);
        return 0;
    }
    imsg("Appending all bin files for %s onto %s", p->user.c_str(), target.c_str());
    if (!get_fidx(p)) {
        emsg("drop_bins: error opening/creating folder index");
        return 0;
    }
    // Mbox readers expect a blank line before a "From " line, and text already in the target may
    // not end in one. Later messages need none, as each is closed with its own.
    bool need_blank = st.st_size > 0;
    int thrown = 0;
    std::vector<int> bins_done;
    // Bin numbers may have gaps, so all 1000 are tried. Only bins that were opened enter bins_done
    // and are unlinked at the end.
    for (int b = 0; b < 1000; b++) {
        std::string bf = bin_fname(p, b);
        StoreFile in(store_fopen(bf.c_str(), "r"));
        if (!in) continue;
        struct stat bs;
        if (fstat(fileno(in.get()), &bs) != 0) continue;
        imsg("Appending bin %d", b);
        DropReader rd;
        long upto = 0;
        std::string line;
        bool inmsg = false;
        long want = 0, copied = 0;
        auto put = [&](const std::string& s) { return fwrite(s.data(), 1, s.size(), out.get()) == s.size(); };
        while (myfgets(static_cast<long>(bs.st_size), &upto, line, 5000, in.get(), rd) > 0) {
            if (!inmsg) {
                if (!rd.cont && starts(line, "<<")) {
                    // The size is read from the fourth character on, so "<< 1200" gives want =
                    // 1200.
                    want = atol(line.c_str() + 3);
                    copied = 0;
                    inmsg = true;
                    time_t now = lib_timesec();
                    struct tm tmv;
                    char at[64] = "";
                    if (localtime_r(&now, &tmv)) asctime_r(&tmv, at);
                    std::string a = at;
                    strip_crlf(a);
                    if ((need_blank && !put("\n")) || !put("From KESKEL " + a + "\n")) {
                        emsg("drop_bins: Write error on fromline");
                        return 0;
                    }
                    need_blank = false;
                } else if (line.size() > 2 && !starts(line, ">>")) {
                    if (thrown < 100) imsg("Throwing line %s", line.c_str());
                    thrown++;
                }
                continue;
            }
            // ">>" closes the message only once want bytes are copied. With want 1200, a quoted
            // line ">> hello" at byte 800 is still text and is copied.
            if (copied >= want && !rd.cont && starts(line, ">>")) {
                inmsg = false;
                if (!put("\n")) return 0;
                continue;
            }
            std::string o = line;
            size_t i = 0;
            while (i < o.size() && o[i] == '>') i++;
            // "From x" becomes ">From x" and ">From x" becomes ">>From x", so a reader that strips
            // one ">" gets the original line back.
            if (!rd.cont && o.compare(i, 5, "From ") == 0) o = ">" + o;
            if (!put(o)) {
                emsg("drop_bins: Write error on fromline");
                return 0;
            }
            // Counts the stored line, not the quoted one, because want is compared with bytes as
            // they stand in the bin.
            copied += static_cast<long>(line.size());
        }
        if (inmsg) {
            emsg("drop_bins: Error reading bin");
            if (!put("\n")) return 0;
        }
        bins_done.push_back(b);
    }
    if (thrown) imsg("drop_bins: While converting bins to drop file lost %d lines", thrown);
    // Everything must be safely in the drop before the store is taken apart.
    if (store_sync(out.get()) != 0) {
        emsg("Could not append to %s - %s", target.c_str(), strerror(errno));
        return 0;
    }
    out.reset();
    // The target may have been created by this call, so its directory entry has to be on disk too
    // before the bins go.
    fsync_parent(target);
    if (p->fldrs) {
        for (int i = 0; i < p->nfldrs; i++) {
            if (!(*p->fldrs)[i].name[0]) continue;
            std::string ix = store_path(p, idx_name(i));
            dmsg("deleting %s", ix.c_str());
            if (unlink(ix.c_str()) != 0 && errno != ENOENT) dmsg("Error deleting %s:%s", ix.c_str(), strerror(errno));
        }
    }
    unlink(store_path(p, p->cfolder).c_str());
    unlink(store_path(p, "bin.idx").c_str());
    for (int b : bins_done) unlink(bin_fname(p, b).c_str());
    p->msgs.reset();
    p->bins.reset();
    p->nmsgs = 0;
    p->nbins = 0;
    p->cbin = 0;
    return 1;
}
