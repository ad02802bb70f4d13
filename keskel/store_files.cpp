// store_files - bins, message indexes, the bin index and the folder index
//
// See store_files.h for the layout and the durability rules.  Every record
// is moved with one fread/fwrite of the struct as it lies in memory, which is
// the on-disk format.

#include "keskel/store_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/fileio.h"
#include "common/newhash.h"
#include "keskel/store_log.h"
#include "keskel/store_uinfo.h"
#include "keskel/store_util.h"
#include "vk_conf/vk_conf.h"

namespace {

// Keeps a user's messages in numbered bin files, with index files that say where each message
// lies, and changes them so that an interrupted write can be recovered from. A session opens the
// message index first, because open_bin_idx may have to rebuild the bin index from it; nextbin
// then picks a bin to append to, and loadindexes syncs everything and moves both indexes into
// memory. At the end close1_midx drops deleted messages from memory, compact_bins shrinks or
// removes bins, and the indexes are written back directly or through the staged functions. The
// session object carries the shared state: the open bin and its number, the index streams and the
// loaded records.
const char* user_of(const pop3chan* p) { return p->user.c_str(); }

// Anything short of n whole records counts as failure, so a truncated index is never taken as
// partly read.
template <typename T>
bool read_at(FILE* f, long off, T* rec, size_t n = 1) {
    if (fseek(f, off, SEEK_SET) != 0) return false;
    return fread(rec, sizeof(T), n, f) == n;
}

template <typename T>
bool write_at(FILE* f, long off, const T* rec, size_t n = 1) {
    if (fseek(f, off, SEEK_SET) != 0) return false;
    // With n of 0 only the seek is done, and that counts as success.
    return n == 0 || fwrite(rec, sizeof(T), n, f) == n;
}

// The field is cleared first and at most 7 characters are copied, so it always ends in a zero byte
// and no stray memory reaches the disk.
void set_version(char* v, const char* text) {
    memset(v, 0, 8);
    strncpy(v, text, 7);
}

// The terminating zero takes part in the comparison, so a file marked "1.05" does not pass as
// "1.0".
bool version_is(const char* v, const char* text) { return strncmp(v, text, 8) == 0; }

// A damaged file may fill all 8 bytes without a zero, so the length is bounded before the text
// goes into a message.
std::string version_text(const char* v) { return std::string(v, strnlen(v, 8)); }

// A header and its records as one block, for the whole-file writers.
template <typename H, typename R>
std::string image(const H& hdr, const std::vector<R>& recs, size_t n) {
    // n must not exceed recs.size(), since the bytes are copied straight from the vector. A bin
    // index of three bins comes to 12 + 3 * 12 = 48 bytes.
    std::string out(reinterpret_cast<const char*>(&hdr), sizeof hdr);
    if (n) out.append(reinterpret_cast<const char*>(recs.data()), sizeof(R) * n);
    return out;
}

bool set_user_owned() { return vkc_true(C_SET_USER_OWNED) != 0; }

// Reopen bin.idx for reading and writing after it was replaced.
bool reopen_bidx(pop3chanPtr p) {
    std::string path = store_path(p, "bin.idx");
    p->bidxf.reset(store_fopen(path.c_str(), "r+"));
    return p->bidxf != nullptr;
}

// Tally the messages of every other folder index named in fldrs.idx, so a
// rebuilt bin index does not count bins of other folders as empty.
void tally_other_folders(pop3chanPtr p, std::vector<binrec>& tally, int& highest) {
    std::string fpath = store_path(p, "fldrs.idx");
    StoreFile ff(store_fopen(fpath.c_str(), "r"));
    if (!ff) return;
    fldhdr fh;
    if (!read_at(ff.get(), 0, &fh) || !version_is(fh.ffvrsn, "1.1")) return;
    // An impossible folder count falls back to 1, which still covers the main folder's entry.
    int n = fh.nfldrs < 1 || fh.nfldrs > 10000 ? 1 : fh.nfldrs;
    for (int i = 0; i < n; i++) {
        fldrec fr;
        // The header takes 12 bytes and a record 68, so folder 2 is read at 12 + 136 = 148. The
        // position in this table is also the folder number that idx_name turns into a file name.
        if (!read_at(ff.get(), 12 + 68L * i, &fr)) break;
        if (!fr.name[0]) continue;
        std::string name = idx_name(i);
        // The current folder is left out because fix_bin_idx has already counted its messages from
        // the open index; counting it here would double them.
        if (name == p->cfolder) continue;
        StoreFile mf(store_fopen(store_path(p, name).c_str(), "r"));
        if (!mf) continue;
        keskel::msghdr mh;
        // An index that cannot be trusted to be well formed adds nothing to the tally, and the
        // remaining folders are still counted.
        if (!read_at(mf.get(), 0, &mh) || !version_is(mh.ffvrsn, "1.0") || mh.nmsgs < 0 ||
            mh.nmsgs > STORE_MAXMSGS)
            continue;
        for (int k = 0; k < mh.nmsgs; k++) {
            msgrec m;
            if (!read_at(mf.get(), 16 + 44L * k, &m)) break;
            if (m.bin < 0 || m.bin >= static_cast<int>(tally.size())) continue;
            tally[m.bin].nmsgs++;
            tally[m.bin].used += m.size + 16;
            if (m.bin > highest) highest = m.bin;
        }
    }
}

}  // namespace

// fflush has to come first: fsync only covers what the kernel has received, not what still sits in
// the stream's buffer. A null stream has nothing to save and counts as success.
int store_sync(FILE* f) {
    if (!f) return 0;
    if (fflush(f) != 0) return -1;
    return fsync(fileno(f));
}

int store_datasync(FILE* f) {
    if (!f) return 0;
    if (fflush(f) != 0) return -1;
    return fdatasync(fileno(f));
}

// bin_dirname builds the path from this value unless drop directories are in use, so it must be
// set before any path is made. get_msgidx and open_bin_idx both do that on entry.
void set_user_encoded(pop3chanPtr p) {
    p->user_encoded = encode_invalid(p->user.c_str(), vkc_get(M_INVALID_CHARS)).substr(0, PC_USER_MAX);
}

std::string bin_dirname(const pop3chan* p) {
    if (vkc_true(C_USE_DROP_DIR)) return p->drop_dir + ".bin";
    return p->bindir_dir + "/" + p->user_encoded + ".bin";
}

std::string store_path(const pop3chan* p, const std::string& name) {
    return bin_dirname(p) + "/" + name;
}

std::string bin_fname(pop3chanPtr p, int b) {
    char nm[32];
    // The number is padded to five digits: bin 7 is "bin00007.dat".
    snprintf(nm, sizeof nm, "bin%.5d.dat", b);
    return store_path(p, nm);
}

std::string idx_name(int n) {
    // Folder 0 is the main index and has a name of its own; folder 12 becomes "fldr012.idx".
    if (n == 0) return "msg.idx";
    char nm[32];
    snprintf(nm, sizeof nm, "fldr%03d.idx", n);
    return nm;
}

// Gives 12 bytes for sizes of up to eight digits: three for the marker and space, eight for the
// padded number, one for the newline. They are part of the 16 bytes that the tallies add to each
// message.
std::string frame_line(long size) {
    char buf[32];
    snprintf(buf, sizeof buf, "<< %8ld%s", size, "\n");
    return buf;
}

// Failures do not reach the caller: a failed chown is logged and the work goes on. The owner
// changes only when the set_user_owned setting is on; otherwise just the mode is set. Modes are
// logged in decimal, so 0600 shows as 384.
void set_permissions_fd(int fd, const char* filename, int uid, int gid, int set_perms,
                        int noset_perms) {
    if (set_user_owned()) {
        dmsg("set permissions for %s to %d", filename, set_perms);
        fchmod(fd, static_cast<mode_t>(set_perms));
        dmsg("set ownership of %s to %d:%d", filename, uid, gid);
        if (fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
            dmsg("set ownership of %s failed: %s", filename, strerror(errno));
    } else {
        dmsg("set permissions for %s to %d", filename, noset_perms);
        fchmod(fd, static_cast<mode_t>(noset_perms));
    }
}

void set_permissions(const char* filename, int uid, int gid, int set_perms, int noset_perms) {
    // The file is opened once and then checked and changed through the descriptor, so the name
    // cannot come to mean another file in between. O_NONBLOCK avoids waiting on a FIFO.
    int fd = store_open(filename, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        set_permissions_fd(fd, filename, uid, gid, set_perms, noset_perms);
    close(fd);
}

// Reuses the open stream when it is already on bin b, otherwise closes it and opens the other.
// Each open or close is matched by a call to store_pchan_nopen, so the count must change wherever
// binf does. The descriptor returned still belongs to p->binf and must not be closed by the
// caller.
int openbin_fd(pop3chanPtr p, int b) {
    if (b != p->cbin || !p->binf) {
        if (p->binf) {
            p->binf.reset();
            store_pchan_nopen(-1);
        }
        std::string path = bin_fname(p, b);
        store_pchan_nopen(1);
        p->binf.reset(store_fopen(path.c_str(), "r+"));
        if (!p->binf) {
            emsg("open_bin: Can't open bin file {%s} for %s:%s", path.c_str(), user_of(p),
                 strerror(errno));
            // The open was counted in advance, so a failed one has to be taken back.
            store_pchan_nopen(-1);
            return -1;
        }
        p->cbin = b;
    }
    return fileno(p->binf.get());
}

int openbin(pop3chanPtr p, long o, int b) {
    if (openbin_fd(p, b) < 0) return 0;
    if (fseek(p->binf.get(), o, SEEK_SET) != 0) {
        emsg("bin: Can't set to offset %ld for bin %d (%s)", o, b, strerror(errno));
        return 0;
    }
    return 1;
}

// Opens the bin index and fills bidxhdr, rebuilding the file when it is absent or damaged. A
// rebuild reads the messages through p->midxf, so the message index must be open by then and
// p->nmsgs set.
int open_bin_idx(pop3chanPtr p, binhdr* bidxhdr) {
    if (p->bindir_dir.empty()) store_set_user_bindir(p);
    set_user_encoded(p);
    p->bidxf.reset();
    std::string path = store_path(p, "bin.idx");
    p->bidxf.reset(store_fopen(path.c_str(), "r+"));
    if (p->bidxf) {
        bool ok = read_at(p->bidxf.get(), 0, bidxhdr);
        // fix_bin_idx puts a new stream in p->bidxf, and the header is read again from there. The
        // checks that follow therefore look at the rebuilt header, not the bad one.
        auto rebuild = [&]() {
            if (!fix_bin_idx(p)) {
                emsg("open_bin_idx: fix_bin_idx failed");
                return false;
            }
            if (!read_at(p->bidxf.get(), 0, bidxhdr)) {
                emsg("open_bin_idx: Could not read binidx header from %s:%s", path.c_str(),
                     strerror(errno));
                return false;
            }
            return true;
        };
        if (!ok) {
            emsg("open_bin_idx: Could not read binidx header from %s fixing...", path.c_str());
            if (!rebuild()) return 0;
        }
        if (!version_is(bidxhdr->ffvrsn, "1.0")) {
            emsg("open_bin_idx: fixing wrong file format... %s cf %s\n",
                 version_text(bidxhdr->ffvrsn).c_str(), "1.0");
            if (!rebuild()) return 0;
        }
        if (bidxhdr->nbins < 0 || bidxhdr->nbins > STORE_MAXBINS) {
            emsg("open_bin_idx: fixing wrong nbins value... %d\n", bidxhdr->nbins);
            if (!rebuild()) return 0;
        }
    } else {
        // Only a file that does not exist is created. After any other error the index may well be
        // there, and building a new one would replace it.
        if (errno != ENOENT) {
            emsg("open_bin_idx: Can't create bin index file {%s} for %s:%s", path.c_str(),
                 user_of(p), strerror(errno));
            return 0;
        }
        imsg("Creating bin.idx for %s\n", user_of(p));
        if (!fix_bin_idx(p)) {
            emsg("open_bin_idx: fix_bin_idx failed");
            return 0;
        }
        if (!read_at(p->bidxf.get(), 0, bidxhdr)) {
            emsg("open_bin_idx: Could not read binidx header from %s:%s", path.c_str(),
                 strerror(errno));
            return 0;
        }
    }
    p->nbins = bidxhdr->nbins;
    return 1;
}

// Rebuilds the bin index from what the message indexes say and what the bin files measure.
// Messages in bins 0 and 3 give four records; bins 1 and 2, if they have no file, get records of
// zeros so that the position still equals the bin number.
int fix_bin_idx(pop3chanPtr p) {
    auto failed = [&]() {
        imsg("Fix bin index for %s failed", user_of(p));
        return 0;
    };
    if (!p->midxf || p->nmsgs < 0 || p->nmsgs > STORE_MAXMSGS) return failed();
    {
        std::string b0 = bin_fname(p, 0);
        // Bin 0 is created if missing, because at least one record is written even for a store
        // without messages. O_APPEND without O_TRUNC leaves an existing file's contents alone.
        int fd = store_open(b0.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (fd < 0) {
            emsg("fix_bin_idx: Can't stat file %s:%s", b0.c_str(), strerror(errno));
            return failed();
        }
        set_permissions_fd(fd, b0.c_str(), p->uid, p->gid, 0600, 0600);
        close(fd);
    }
    std::vector<binrec> tally(1000, binrec{0, 0, 0});
    int highest = 0;
    for (int i = 0; i < p->nmsgs; i++) {
        msgrec m;
        if (fseek(p->midxf.get(), 16 + 44L * i, SEEK_SET) != 0) {
            emsg("fix_bin_idx: Can't set to msg idx record %d:%s", i, strerror(errno));
            return failed();
        }
        if (fread(&m, sizeof m, 1, p->midxf.get()) != 1) {
            emsg("fix_bin_idx: Error reading msgrec %d:%s", i, strerror(errno));
            return failed();
        }
        // The bin number comes from disk and is used as an index into the tally, so it is checked
        // before use.
        if (m.bin < 0 || m.bin >= 1000) {
            emsg("fix_bin_idx: message %d names bin %d outside 0..999", i, m.bin);
            return failed();
        }
        tally[m.bin].nmsgs++;
        // The 16 extra bytes are the frame around the text, so a message of 1000 bytes takes 1016
        // in its bin.
        tally[m.bin].used += m.size + 16;
        if (m.bin > highest) highest = m.bin;
    }
    tally_other_folders(p, tally, highest);
    int nbins = highest + 1;
    for (int b = 0; b < nbins; b++) {
        std::string bf = bin_fname(p, b);
        struct stat st;
        if (lstat(bf.c_str(), &st) != 0) {
            // A bin emptied by compaction has no file but keeps its record;
            // only a bin that should hold messages is a real loss.
            if (errno == ENOENT && tally[b].nmsgs == 0) {
                tally[b].fsize = 0;
                imsg("bn=%d, fsize=%d, used=%d", b, 0, 0);
                continue;
            }
            emsg("fix_bin_idx: Can't stat file %s:%s", bf.c_str(), strerror(errno));
            return failed();
        }
        tally[b].fsize = static_cast<int32_t>(st.st_size);
        // A bin shorter than its messages need is reported but does not stop the rebuild.
        if (tally[b].fsize < tally[b].used)
            emsg("fix_bin_idx: file size=%d < than used=%d for %s", tally[b].fsize, tally[b].used,
                 bf.c_str());
        imsg("bn=%d, fsize=%d, used=%d", b, tally[b].fsize, tally[b].used);
    }
    binhdr h;
    set_version(h.ffvrsn, "1.0");
    h.nbins = nbins;
    std::string img = image(h, tally, static_cast<size_t>(nbins));
    std::string path = store_path(p, "bin.idx");
    p->bidxf.reset();
    if (replace_file(path, img, {.mode = 0600}) != ReplaceStep::done) {
        emsg("fix_bin_idx: Error writing %d binrecs:%s", nbins, strerror(errno));
        return failed();
    }
    set_permissions(path.c_str(), p->uid, p->gid, 0600, 0600);
    if (!reopen_bidx(p)) {
        emsg("fix_bin_idx: Can't set to start of bin.idx:%s", strerror(errno));
        return failed();
    }
    imsg("Fix bin index for %s suceeded", user_of(p));
    return 1;
}

// Chooses the bin for new messages, leaves it open at its end and makes it p->cbin. The search
// starts at the current bin, so earlier ones are not looked at again. When an index record cannot
// be reached or read, the second attempt runs after a rebuild of the index.
int nextbin(pop3chanPtr p, binrec* brec) {
    for (int attempt = 0; attempt < 2; attempt++) {
        if (attempt == 1 && !fix_bin_idx(p)) return 0;
        if (p->binf) {
            // The bin being left holds framed messages a later header will count.
            if (store_datasync(p->binf.get()) != 0)
                emsg("bin: Could not sync bin %d for %s:%s", p->cbin, user_of(p), strerror(errno));
            p->binf.reset();
            store_pchan_nopen(-1);
        }
        if (!p->bidxf) return 0;
        int i = p->cbin < 0 ? 0 : p->cbin;
        if (fseek(p->bidxf.get(), 12 + 12L * i, SEEK_SET) != 0) {
            dmsg("bin: Can't set to record %d\n", i);
            continue;
        }
        bool failed = false;
        // One seek is enough, since each fread moves on to the next record. The first bin of at
        // most BIN_REUSE bytes is taken.
        while (i < p->nbins) {
            if (fread(brec, sizeof *brec, 1, p->bidxf.get()) != 1) {
                emsg("bin: Could not read bin index record %d ", i);
                failed = true;
                break;
            }
            if (brec->fsize <= BIN_REUSE) break;
            i++;
        }
        if (failed) continue;
        // No bin has room, so a record of zeros is added at the end. With three full bins it goes
        // to 12 + 36 = 48 and becomes bin 3. The count in the file's header is not touched here;
        // loadindexes writes it after the data is synced.
        if (i >= p->nbins) {
            *brec = binrec{0, 0, 0};
            // The seek is also needed because a stdio stream must be repositioned when it changes
            // from reading to writing.
            if (fseek(p->bidxf.get(), 12 + 12L * i, SEEK_SET) != 0) {
                dmsg("bin: Cant set to eof");
                return 0;
            }
            if (fwrite(brec, sizeof *brec, 1, p->bidxf.get()) != 1 || fflush(p->bidxf.get()) != 0) {
                emsg("bin: Could not write bin index record %d ", i);
                return 0;
            }
            p->nbins++;
        }
        p->cbin = i;
        std::string path = bin_fname(p, i);
        // The flag keeps a special file under this name from stalling the open. Once fstat has
        // shown a regular file it is cleared again.
        int fd = store_open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0600);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            emsg("next_bin: Can't open bin file {%s} for %s - %s", path.c_str(), user_of(p),
                 strerror(errno));
            if (fd >= 0) close(fd);
            return 0;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        set_permissions_fd(fd, path.c_str(), p->uid, p->gid, 0600, 0600);
        // Counted before it is held: the server's recount may close every bin
        // file it knows of, and must not take this one from under the burst.
        store_pchan_nopen(1);
        p->binf.reset(fdopen(fd, "r+"));
        if (!p->binf) {
            close(fd);
            store_pchan_nopen(-1);
            return 0;
        }
        // New messages are appended after whatever the bin already holds.
        if (fseek(p->binf.get(), 0, SEEK_END) != 0) {
            dmsg("bin: Can't set to eof for bin %d\n", i);
            return 0;
        }
        return 1;
    }
    return 0;
}

// Ends the adding of messages: syncs the bin, then the two indexes, and loads both into p->msgs
// and p->bins. Both streams are closed on the way. The vectors are filled locally and moved into p
// only at the very end, so a failure never leaves one index loaded without the other.
int loadindexes(pop3chanPtr p, binhdr* bidxhdr, keskel::msghdr* midxhdr, bool wrote) {
    auto fail = [&]() {
        p->midxf.reset();
        p->bidxf.reset();
        return 0;
    };
    if (!p->midxf || !p->bidxf) {
        emsg("p->midxf NULL");
        return fail();
    }
    if (p->nmsgs < 0 || p->nmsgs > STORE_MAXMSGS || p->nbins < 0 || p->nbins > STORE_MAXBINS)
        return fail();
    // The texts and records must be on disk before a header counts them.  The
    // data syncs carry what is needed to read them back (the sizes); a header
    // that says what it said already is not written again.
    if (p->binf && store_datasync(p->binf.get()) != 0) {
        emsg("loadindexes: Could not sync bin file for %s:%s", user_of(p), strerror(errno));
        return fail();
    }
    std::vector<msgrec> msgs;
    if (!MDROP_MALLOC(msgs, static_cast<size_t>(p->nmsgs))) {
        emsg("loadindexes: Cant allocate memory for msgidx for %d msgs", p->nmsgs);
        return fail();
    }
    // The bin header first: the message header is what makes new messages
    // visible, and it must never count messages in a bin the bin header
    // does not (a process stopped between the two would leave that).
    std::vector<binrec> bins;
    if (!MDROP_MALLOC(bins, static_cast<size_t>(p->nbins))) {
        emsg("loadindexes: Cant allocate space for binidx\n");
        return fail();
    }
    bool same = bidxhdr->nbins == p->nbins && version_is(bidxhdr->ffvrsn, "1.0");
    bidxhdr->nbins = p->nbins;
    set_version(bidxhdr->ffvrsn, "1.0");
    // Records are synced before the header that counts them is written, and the header is synced
    // after that. When nothing was written and the header already agrees, both syncs are skipped.
    if (((wrote || !same) && store_datasync(p->bidxf.get()) != 0) ||
        (!same && (!write_at(p->bidxf.get(), 0, bidxhdr) || store_datasync(p->bidxf.get()) != 0))) {
        emsg("loadindexes: Could not write binidx header for %s:%s", user_of(p), strerror(errno));
        return fail();
    }
    if (p->nbins && !read_at(p->bidxf.get(), 12, bins.data(), bins.size())) {
        emsg("loadindexes: Error reading in binidx for %s:%s", user_of(p), strerror(errno));
        return fail();
    }
    p->bidxf.reset();
    same = midxhdr->nmsgs == p->nmsgs;
    midxhdr->nmsgs = p->nmsgs;
    if (((wrote || !same) && store_datasync(p->midxf.get()) != 0) ||
        (!same && (!write_at(p->midxf.get(), 0, midxhdr) || store_datasync(p->midxf.get()) != 0))) {
        emsg("loadindexes: Could not write msgidx header for %s:%s", user_of(p), strerror(errno));
        return fail();
    }
    if (p->nmsgs && !read_at(p->midxf.get(), 16, msgs.data(), msgs.size())) {
        emsg("loadindexes: Error reading in msgidx for %d %s:%s", p->nmsgs, user_of(p),
             strerror(errno));
        return fail();
    }
    p->midxf.reset();
    p->msgs = std::move(msgs);
    p->bins = std::move(bins);
    return 1;
}

// Takes the deleted messages out of the loaded indexes; nothing is written to disk here. It has to
// run before the bins are compacted, because it lowers the counts by which compact_bins finds
// empty and sparse bins.
int close1_midx(pop3chanPtr p) {
    if (!p->msgs || !p->bins) {
        imsg("close1: msg or bin idx not loaded so skip tidyup");
        return 0;
    }
    auto& msgs = *p->msgs;
    auto& bins = *p->bins;
    int n = static_cast<int>(msgs.size());
    // The smaller of the two counts bounds the loops, so a p->nmsgs that disagrees with the vector
    // cannot lead past its end.
    if (p->nmsgs < n) n = p->nmsgs;
    int leaving = 0;
    for (int i = 0; i < n; i++) {
        msgrec& m = msgs[i];
        // Only the value 1 gives space back to the bin. A record with another nonzero value leaves
        // the index too, but its bin's counts stay as they are.
        if (m.deleted == 1 && m.bin >= 0 && m.bin < static_cast<int>(bins.size())) {
            bins[m.bin].nmsgs--;
            bins[m.bin].used -= m.size + 16;
        }
        if (m.deleted != 0) leaving++;
    }
    // hna is a message number counted from 1. If that message is leaving, hna moves down to the
    // nearest earlier one that stays and has been read: with hna 4 leaving, 3 unread and 2 read,
    // it becomes 2. If there is none it becomes 0.
    if (p->hna >= 1 && p->hna <= n && msgs[p->hna - 1].deleted != 0) {
        int h = 0;
        for (int i = p->hna - 2; i >= 0; i--)
            if (msgs[i].deleted == 0 && msgs[i].read) {
                h = i + 1;
                break;
            }
        p->hna = h;
    }
    if (leaving == 0) return 1;
    std::vector<msgrec> kept;
    kept.reserve(static_cast<size_t>(n - leaving));
    int newhna = p->hna;
    for (int i = 0; i < n; i++) {
        if (msgs[i].deleted != 0) continue;
        kept.push_back(msgs[i]);
        // Removing earlier messages shifts the numbers, so hna is translated to the new position.
        // With five messages, hna 4 and message 2 leaving, it becomes 3.
        if (i + 1 == p->hna) newhna = static_cast<int>(kept.size());
    }
    p->hna = newhna;
    p->nmsgs = static_cast<int>(kept.size());
    msgs = std::move(kept);
    if (p->hna > p->nmsgs) {
        emsg("cmd_quit: hna for %s too high %d setting to 0", user_of(p), p->hna);
        p->hna = 0;
    }
    return 1;
}

// ---- the commit of a compaction ---------------------------------------------
//
// Compacted bins are built as "binNNNNN.new" and both index images are
// written as "<index>.next"; none of them replaces anything until the note
// "compact.note" that names them is on disk.  Then they are renamed into
// place, emptied bins are removed and the note goes.  A kill before the note
// leaves the old store as it was; after it, whoever opens the store next
// finishes the same steps (finish_compaction), so the bins and the indexes
// read are always of one state.

namespace {

// Null until store_set_commit_hook installs one, and the steps then pass without effect.
void (*g_commit_hook)(const char*) = nullptr;

std::string bidx_image(pop3chanPtr p, std::string& path);
std::string midx_image(pop3chanPtr p, std::string& path);

const char* kCompactNote = "compact.note";

struct CompactPlan {
    std::vector<int> built, gone;  // bins to put in place / to remove
    std::string index;             // the message index rewritten with them
};

std::string new_bin_name(int m) {
    char nm[32];
    snprintf(nm, sizeof nm, "bin%.5d.new", m);
    return nm;
}

std::string next_name(const std::string& idx) { return idx + ".next"; }

// One item to a line, each ended by a newline. A plan that rewrites bin 2 and removes bin 5 reads
// "index msg.idx", "bin 2", "gone 5".
std::string plan_text(const CompactPlan& c) {
    std::string t = "index " + c.index + "\n";
    for (int m : c.built) t += "bin " + std::to_string(m) + "\n";
    for (int m : c.gone) t += "gone " + std::to_string(m) + "\n";
    return t;
}

// plan_read - false for a note this code did not write
bool plan_read(const std::string& text, CompactPlan& c) {
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A last line without its newline means the note was cut off, so the whole note is
        // rejected instead of being carried out in part.
        if (nl == std::string::npos) return false;
        std::string l = text.substr(at, nl - at);
        at = nl + 1;
        size_t sp = l.find(' ');
        if (sp == std::string::npos) return false;
        std::string word = l.substr(0, sp), arg = l.substr(sp + 1);
        if (word == "index") {
            // The name becomes part of a path that is renamed over, so only "msg.idx" or "fldr",
            // exactly three digits and ".idx" are let through. In "fldr012.idx" the first
            // non-digit from position 4 on is at 7, as required.
            if (arg != "msg.idx" && (arg.size() != 11 || arg.compare(0, 4, "fldr") != 0 ||
                                     arg.compare(7, 4, ".idx") != 0 ||
                                     arg.find_first_not_of("0123456789", 4) != 7))
                return false;
            c.index = arg;
            continue;
        }
        // At most five digits and nothing else, so atoi cannot overflow and no sign or path
        // character gets into a bin name.
        if (arg.empty() || arg.size() > 5 || arg.find_first_not_of("0123456789") != std::string::npos) return false;
        int m = atoi(arg.c_str());
        if (word == "bin") c.built.push_back(m);
        else if (word == "gone") c.gone.push_back(m);
        else return false;
    }
    return !c.index.empty();
}

// apply_plan - the renames and removals the note names; each is skipped when
// done already, so a second run after a kill finishes the first
int apply_plan(pop3chanPtr p, const CompactPlan& c) {
    bool ok = true;
    auto put = [&](const std::string& from, const std::string& to) {
        // A missing source means an earlier run has already renamed it, so it is not an error.
        if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            emsg("compact_bins: Cant rename %s as %s:%s", from.c_str(), to.c_str(), strerror(errno));
            ok = false;
        }
    };
    for (int m : c.built) put(store_path(p, new_bin_name(m)), bin_fname(p, m));
    for (const std::string& idx : {c.index, std::string("bin.idx")})
        put(store_path(p, next_name(idx)), store_path(p, idx));
    // Emptied bins go after the renames. One that cannot be deleted is only logged, since the new
    // indexes no longer place messages in it.
    for (int m : c.gone) {
        std::string bf = bin_fname(p, m);
        if (unlink(bf.c_str()) != 0 && errno != ENOENT) emsg("compact_bins: Cant delete empty bin %s", bf.c_str());
    }
    std::string dir = bin_dirname(p);
    // While a rename or the directory sync has failed, the note must stay, because it is the only
    // record of what is left to do. The 0 returned here also makes get_msgidx refuse the store
    // until a later run gets through.
    if (!ok || fsync_dir(dir) != 0) {
        emsg("compact_bins: the compaction of %s is left to finish later:%s", user_of(p), strerror(errno));
        return 0;
    }
    // The note goes for good before anything may reuse a removed bin's number.
    unlink(store_path(p, kCompactNote).c_str());
    fsync_dir(dir);
    return 1;
}

// commit_compaction - 1 once the plan is on disk (put in place now, or by the
// next opener when that failed); 0 when nothing of it was committed
int commit_compaction(pop3chanPtr p, const CompactPlan& c) {
    store_commit_step("compacting");
    // An owner of -1 is passed when files are not to be given to the user.
    int owner = set_user_owned() ? p->uid : -1;
    std::string bpath, mpath;
    std::string bimg = bidx_image(p, bpath), mimg = midx_image(p, mpath);
    std::string note = store_path(p, kCompactNote);
    // The note comes last, and a failure stops the chain, so it is never written without both
    // index images.
    bool written =
        replace_file(next_name(bpath), bimg, {.mode = 0600, .uid = owner, .gid = p->gid, .sync_dir = false}) ==
            ReplaceStep::done &&
        replace_file(next_name(mpath), mimg, {.mode = 0700, .uid = owner, .gid = p->gid, .sync_dir = false}) ==
            ReplaceStep::done &&
        replace_file(note, plan_text(c)) == ReplaceStep::done;
    if (!written) {
        emsg("compact_bins: Cant commit the compaction for %s:%s", user_of(p), strerror(errno));
        // The note is removed before the bins it names; the other way round, an interruption could
        // leave a note pointing to bins that are gone.
        unlink(note.c_str());
        for (int m : c.built) unlink(store_path(p, new_bin_name(m)).c_str());
        return 0;
    }
    store_commit_step("compacted");
    // The result is not needed: the plan is already on disk, and if a step fails the note stays
    // for the next opener.
    apply_plan(p, c);
    reopen_bidx(p);
    return 1;
}

}  // namespace

void store_set_commit_hook(void (*hook)(const char* step)) { g_commit_hook = hook; }

void store_commit_step(const char* step) {
    if (g_commit_hook) g_commit_hook(step);
}

// Has to run before any index is read, which is why get_msgidx calls it first. It returns 1 when
// the store may be read, also when there was no note, and 0 when a noted compaction could not be
// completed.
int finish_compaction(pop3chanPtr p) {
    std::string note = store_path(p, kCompactNote);
    int fd = store_open(note.c_str(), O_RDONLY);
    if (fd < 0) return 1;
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<size_t>(n));
    close(fd);
    CompactPlan c;
    if (!plan_read(text, c)) {
        emsg("store: %s of %s is not a compaction note, removed", note.c_str(), user_of(p));
        unlink(note.c_str());
        return 1;
    }
    imsg("store: finishing the compaction of %s that was cut short", user_of(p));
    return apply_plan(p, c);
}

// Rewrites sparse bins without their gaps, removes empty ones and updates the quota entry. It
// returns the number of bins rewritten; bins that were only removed do not count, and a failure
// gives 0. With gone_later, emptied bins may be handed back as paths, and the caller must delete
// them after it has written the indexes.
int compact_bins(pop3chanPtr p, std::vector<std::string>* gone_later) {
    if (!p->msgs || !p->bins) {
        imsg("compact_bins: msg or bin idx not loaded so can't compact");
        return 0;
    }
    // The bin held open may be about to be replaced or removed, so its stream is given up first.
    if (p->binf) {
        p->binf.reset();
        store_pchan_nopen(-1);
    }
    auto& msgs = *p->msgs;
    auto& bins = *p->bins;
    int result = 0;
    long total = 0;
    if (!p->clean && p->nbins > 0) {
        if (p->nmsgs < 0 || p->nmsgs > STORE_MAXMSGS) {
            emsg("compact_bins: nmsgs silly value %d\n", p->nmsgs);
            return 0;
        }
        // what memory goes back to when the commit cannot be made
        std::vector<int32_t> saved_offsets(static_cast<size_t>(p->nmsgs));
        for (int i = 0; i < p->nmsgs; i++) saved_offsets[i] = msgs[i].offset;
        // The loop changes sizes, counts and offsets in memory before anything is committed, so
        // copies are kept for undoing it.
        const std::vector<binrec> saved_bins = bins;
        const int saved_nbins = p->nbins;
        CompactPlan plan;
        double pfull = atof(vkc_get(C_BIN_PFULL));
        std::vector<char> buf;
        if (!MDROP_MALLOC(buf, 32768)) {
            emsg("compact_bins: Malloc error for temp msg buffer of %d bytes", 32768);
            return 0;
        }
        bool failed = false;
        for (int m = 0; m < p->nbins && m < static_cast<int>(bins.size()); m++) {
            binrec& br = bins[m];
            int intable = 0;
            for (int i = 0; i < p->nmsgs; i++)
                if (msgs[i].bin == m) intable++;
            if (br.nmsgs == 0 && intable > 0) {
                // A bin record that lost count of messages still indexed: keep the file.
                emsg("compact_bins: bin %d counted empty but holds %d indexed messages; kept", m, intable);
                br.nmsgs = intable;
            }
            if (br.nmsgs == 0) {
                // removed with the commit below, once no index on disk names it
                dmsg("bin %d empty so deleting it", m);
                br.fsize = br.used = 0;
                // The record count shrinks only if the last bin is empty. With bins 1 and 2 of
                // three both empty, bin 2 is dropped and bin 1 keeps a record of zeros, since
                // later positions must not shift.
                if (m == p->nbins - 1) p->nbins--;
                plan.gone.push_back(m);
                continue;
            }
            // Compares the share of the file still in use with the configured limit: at a limit of
            // 0.5, a bin with 300 of 1000 bytes used is sparse. The size test comes first to avoid
            // dividing by zero.
            bool sparse = br.fsize > 0 &&
                          static_cast<double>(br.used) / static_cast<double>(br.fsize) < pfull;
            // The bin's count covers all folders, intable only the one loaded. If they differ,
            // other folders may have messages here whose offsets could not be updated, so the bin
            // is left as it is.
            if (sparse && intable == br.nmsgs) {
                dmsg("Compacting bin %d", m);
                if (!openbin(p, 0, m)) {
                    emsg("compact_bins: Error opening binfile for compacting.");
                    total += br.fsize;
                    continue;
                }
                std::string newname = store_path(p, new_bin_name(m));
                // A leftover from an interrupted run would make the O_EXCL open fail.
                unlink(newname.c_str());
                int nfd = store_open(newname.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                FILE* nf = nfd >= 0 ? fdopen(nfd, "w") : nullptr;
                if (!nf) {
                    emsg("compact_bins: Can't open bin file {%s} for %s:%s", newname.c_str(),
                         user_of(p), strerror(errno));
                    if (nfd >= 0) close(nfd);
                    return 0;
                }
                set_permissions_fd(nfd, newname.c_str(), p->uid, p->gid, 0600, 0600);
                long newtotal = 0;
                bool bad = false;
                for (int i = 0; i < p->nmsgs && !bad; i++) {
                    msgrec& r = msgs[i];
                    if (r.bin != m) continue;
                    dmsg("Updating offset for message %d\n", i);
                    if (fseek(p->binf.get(), r.offset, SEEK_SET) != 0) {
                        emsg("compact_bins: Seek error for offset %d in bin %d:%s", r.offset, m,
                             strerror(errno));
                        bad = true;
                        break;
                    }
                    std::string fl = frame_line(r.size);
                    if (fputs(fl.c_str(), nf) == EOF) {
                        emsg("compact_bins: Write error for size %d msg %d bin %d:%s", r.size, i, m,
                             strerror(errno));
                        bad = true;
                        break;
                    }
                    // The offset points at the text, not at the frame line before it, so it is
                    // taken after that line is written. The first message of a new bin, if its
                    // size has up to eight digits, gets offset 12.
                    r.offset = static_cast<int32_t>(ftell(nf));
                    long left = r.size;
                    while (left > 0) {
                        // The text is copied in pieces of at most 32768 bytes: 70000 bytes go as
                        // 32768, 32768 and 4464.
                        size_t want = static_cast<size_t>(left < 32768 ? left : 32768);
                        size_t got = fread(buf.data(), 1, want, p->binf.get());
                        if (got != want) {
                            emsg("compact_bins: Read error for size %d msg %d bin %d:%s", r.size,
                                 i, m, strerror(errno));
                            bad = true;
                            break;
                        }
                        if (fwrite(buf.data(), 1, got, nf) != got) {
                            emsg("compact_bins: Write error for size %d msg %d bin %d:%s", r.size,
                                 i, m, strerror(errno));
                            bad = true;
                            break;
                        }
                        left -= static_cast<long>(got);
                    }
                    if (!bad && fputs(FRAME_END, nf) == EOF) {
                        emsg("compact_bins: Write error for size %d msg %d bin %d:%s", r.size, i, m,
                             strerror(errno));
                        bad = true;
                    }
                    newtotal += r.size + 16;
                }
                p->binf.reset();
                store_pchan_nopen(-1);
                // The new bin must be whole on disk before the commit names it.
                if (!bad && (fflush(nf) != 0 || fsync(nfd) != 0)) bad = true;
                fclose(nf);
                // The old bin file has not been touched, so restoring this bin's offsets makes
                // memory match it again. The loop ends here, but bins finished earlier remain in
                // the plan and are still committed.
                if (bad) {
                    unlink(newname.c_str());
                    for (int i = 0; i < p->nmsgs; i++)
                        if (msgs[i].bin == m) msgs[i].offset = saved_offsets[i];
                    failed = true;
                    break;
                }
                plan.built.push_back(m);
                // The new file has no gaps, so size and use are equal: messages of 1000 and 500
                // bytes give 1016 + 516 = 1532.
                br.fsize = br.used = static_cast<int32_t>(newtotal);
                result++;
            }
            total += br.fsize;
        }
        if (plan.built.empty() && !plan.gone.empty() && gone_later) {
            // Only emptied bins: the caller's rewrite of the indexes, which no
            // longer count them, is the commit; they are removed after it.
            for (int m : plan.gone) gone_later->push_back(bin_fname(p, m));
        } else if (!plan.built.empty() || !plan.gone.empty()) {
            // The new bins and the indexes that describe them go in together.
            plan.index = p->cfolder;
            // A 0 means nothing was committed, so the disk still has the old bins and memory must
            // go back to describing them.
            if (!commit_compaction(p, plan)) {
                for (int i = 0; i < p->nmsgs; i++) msgs[i].offset = saved_offsets[i];
                bins = saved_bins;
                p->nbins = saved_nbins;
                failed = true;
            }
        }
        if (failed) result = 0;
    } else {
        for (int m = 0; m < p->nbins && m < static_cast<int>(bins.size()); m++) total += bins[m].fsize;
    }
    if (!vkc_true(C_CLEANOUT_DISABLE)) {
        // Looks for files numbered past the last record. With four bins, numbers 4 to 6 are tried
        // in any case, and from 7 on the first one that cannot be removed ends the search.
        for (int n = p->nbins; n <= 99; n++) {
            std::string bf = bin_fname(p, n);
            // These files are still named by the index on disk until the caller has written the
            // new one, so they must not be deleted yet.
            if (gone_later && std::find(gone_later->begin(), gone_later->end(), bf) != gone_later->end()) continue;
            if (unlink(bf.c_str()) == 0) {
                imsg("Cleaned up lost bin file %s\n", bf.c_str());
            } else if (n > p->nbins + 2) {
                break;
            }
        }
    }
    const char* uq = vkc_get(M_USER_QUOTA);
    if (vkc_true(M_USER_QUOTA) || atoi(uq) > 0) {
        // A clean session has not changed the usage, so the stored figure stands unless there are
        // no bins left at all.
        if (p->nbins == 0 || !p->clean) {
            if (p->nbins == 0) {
                imsg("User disk now used is %d bytes\n", 0);
                total = 0;
            } else {
                imsg("User disk space now used %ld bytes", total);
            }
            std::string ui = uinfo_path(p);
            uinfo_set(ui.c_str(), "used", std::to_string(total).c_str());
            uinfo_owner(p->uid, p->gid, ui.c_str());
        }
    }
    return result;
}

namespace {

// bidx_image / midx_image - the file an index rewrite writes, and its path
std::string bidx_image(pop3chanPtr p, std::string& path) {
    binhdr h;
    set_version(h.ffvrsn, "1.0");
    size_t n = static_cast<size_t>(p->nbins);
    // The header gets the same limited count as the records that follow it, so it can never
    // promise more than the file holds.
    if (n > p->bins->size()) n = p->bins->size();
    h.nbins = static_cast<int32_t>(n);
    path = store_path(p, "bin.idx");
    return image(h, *p->bins, n);
}

std::string midx_image(pop3chanPtr p, std::string& path) {
    keskel::msghdr h;
    set_version(h.ffvrsn, "1.0");
    size_t n = static_cast<size_t>(p->nmsgs < 0 ? 0 : p->nmsgs);
    if (n > p->msgs->size()) n = p->msgs->size();
    h.nmsgs = static_cast<int32_t>(n);
    h.hna = p->hna;
    path = store_path(p, p->cfolder);
    return image(h, *p->msgs, n);
}

void bidx_failed(const std::string& user) {
    emsg("quit: Cant save updated bin.idx for %s:%s", user.c_str(), strerror(errno));
}

void midx_failed(const std::string& folder, const std::string& user) {
    emsg("quit: Cant save updated %s for %s:%s", folder.c_str(), user.c_str(), strerror(errno));
}

int write_bidx(pop3chanPtr p, bool sync_dir) {
    if (!p->bins) {
        imsg("close_bidx: bin idx not loaded so dont write it");
        return 0;
    }
    // The stream is closed before the file is replaced, and a new one is opened on the new file
    // afterwards.
    p->bidxf.reset();
    std::string path;
    std::string img = bidx_image(p, path);
    if (replace_file(path, img, {.mode = 0600, .sync_dir = sync_dir}) != ReplaceStep::done) {
        bidx_failed(p->user);
        return 0;
    }
    set_permissions(path.c_str(), p->uid, p->gid, 0600, 0600);
    reopen_bidx(p);
    return 1;
}

int write_midx(pop3chanPtr p, bool sync_dir) {
    // With no messages loaded there is nothing to save and the result is success, whereas
    // write_bidx reports 0 for missing bins. close_indexes combines the two.
    if (!p->msgs) {
        imsg("close2: msg idx not loaded so skip tidyup");
        return 1;
    }
    std::string path;
    std::string img = midx_image(p, path);
    if (replace_file(path, img, {.mode = 0700, .sync_dir = sync_dir}) != ReplaceStep::done) {
        midx_failed(p->cfolder, p->user);
        return 0;
    }
    set_permissions(path.c_str(), p->uid, p->gid, 0700, 0700);
    return 1;
}

// stage_one - one index image in a temporary with its final permissions, and its job
bool stage_one(pop3chanPtr p, StagedIndexes::File& f, const std::string& img, mode_t mode) {
    ReplaceStep step;
    f.fd = stage_file(f.path, [&img](int fd) { return write_all(fd, img); }, {.mode = mode}, f.tmp, step);
    if (!f.fd) return false;
    // The permissions are set on the temporary, so the index already has them when it appears
    // under its real name. The rename and the syncs are only described in the job; nothing is
    // replaced here.
    set_permissions_fd(f.fd.get(), f.tmp.c_str(), p->uid, p->gid, mode, mode);
    f.job = SyncJob();
    f.job.fds = {f.fd.get()};
    f.job.renames = {{f.tmp, f.path}};
    f.job.dirs = {bin_dirname(p)};
    return true;
}

}  // namespace

// Prepares both indexes as temporaries, leaving the slow syncs and the renames to their jobs. User
// and folder are copied into s because staged_done may be called without a session and still needs
// them for its messages. Once the jobs have run, staged_done must follow; to give up instead, call
// staged_drop.
bool stage_indexes(pop3chanPtr p, StagedIndexes& s) {
    if (!p->bins || !p->msgs) return false;
    s.user = p->user;
    s.folder = p->cfolder;
    p->bidxf.reset();
    std::string bimg = bidx_image(p, s.bidx.path), mimg = midx_image(p, s.midx.path);
    if (stage_one(p, s.bidx, bimg, 0600) && stage_one(p, s.midx, mimg, 0700)) return true;
    staged_drop(s);
    return false;
}

void staged_drop(StagedIndexes& s) {
    for (StagedIndexes::File* f : {&s.bidx, &s.midx}) {
        // A held descriptor is the sign that a temporary exists, so this also works when only the
        // first of the two was staged.
        if (f->fd) {
            f->fd.close();
            unlink(f->tmp.c_str());
        }
    }
}

int staged_done(pop3chanPtr p, StagedIndexes& s) {
    int ok = 1;
    bool dir_failed = false, bidx_in_place = true;
    for (StagedIndexes::File* f : {&s.bidx, &s.midx}) {
        f->fd.close();
        const SyncJob& j = f->job;
        if (j.err && j.failed == SyncStep::dir) dir_failed = true;
        // Without a rename the old index is still in place and the temporary is useless. If the
        // rename was made and only the directory sync failed, the new index is in use, so that is
        // logged below but does not change the result.
        if (j.err && j.renamed == 0) {
            unlink(f->tmp.c_str());
            // The message functions print errno, and the unlink may have changed it, so it is set
            // to the job's error just before.
            errno = j.err;
            if (f == &s.bidx) {
                bidx_failed(s.user);
                bidx_in_place = false;
            } else {
                midx_failed(s.folder, s.user);
            }
            ok = 0;
        }
    }
    if (dir_failed) {
        errno = s.bidx.job.failed == SyncStep::dir ? s.bidx.job.err : s.midx.job.err;
        emsg("quit: Cant sync the bin directory of %s:%s", s.user.c_str(), strerror(errno));
    }
    // Only needed when the session still exists and the new bin index took its place.
    if (p && bidx_in_place) reopen_bidx(p);
    return ok;
}

int close_bidx(pop3chanPtr p) { return write_bidx(p, true); }

int close2_midx(pop3chanPtr p) { return write_midx(p, true); }

int close_indexes(pop3chanPtr p) {
    // both live in the bin directory: one directory sync puts both renames on disk
    int b = write_bidx(p, false);
    // Runs even when the bin index could not be written; the result is 1 only if both succeeded.
    int m = write_midx(p, false);
    if (fsync_dir(bin_dirname(p)) != 0)
        emsg("quit: Cant sync the bin directory of %s:%s", user_of(p), strerror(errno));
    return b && m ? 1 : 0;
}

// Loads the main message index into the session without opening the bin index. Everything is
// checked in local variables first, so a failure leaves the session's earlier message list and
// counts as they were.
int get_msgidx(pop3chanPtr p) {
    if (p->bindir_dir.empty()) store_set_user_bindir(p);
    set_user_encoded(p);
    if (!finish_compaction(p)) return 0;
    std::string path = store_path(p, "msg.idx");
    StoreFile f(store_fopen(path.c_str(), "r+"));
    if (!f) {
        emsg("get_nmsgs: can't open msgidx %s for %s - %s", path.c_str(), user_of(p), strerror(errno));
        return 0;
    }
    keskel::msghdr h;
    if (!read_at(f.get(), 0, &h)) {
        emsg("mdrop: Could not read msgidx header from %s\n", path.c_str());
        return 0;
    }
    // The count sizes the vector below, so it has to be within range before anything is allocated.
    if (h.nmsgs > STORE_MAXMSGS || h.nmsgs < 0) {
        emsg("mdrop: Could not read msgidx header from %s contained bad values2\n", path.c_str());
        return 0;
    }
    if (!version_is(h.ffvrsn, "1.0")) {
        emsg("mdrop: wrong file format. %s cf %s\n", version_text(h.ffvrsn).c_str(), "1.0");
        return 0;
    }
    std::vector<msgrec> msgs(static_cast<size_t>(h.nmsgs));
    if (h.nmsgs && !read_at(f.get(), 16, msgs.data(), msgs.size())) {
        emsg("mdrop: Error reading in msgidx %s for %s", path.c_str(), user_of(p));
        return 0;
    }
    p->nmsgs = h.nmsgs;
    p->hna = p->s_hna = h.hna;
    p->cfolder = "msg.idx";
    p->msgs = std::move(msgs);
    return 1;
}

// Answers quietly and tells two failures apart: -1 for an index that does not exist, -2 for one
// that cannot be opened or is not valid. get_nmsgs logs the reason instead and returns -1 for them
// all.
int store_index_count(pop3chanPtr p, const std::string& name) {
    StoreFile f(store_fopen(store_path(p, name).c_str(), "r"));
    if (!f) return errno == ENOENT ? -1 : -2;
    keskel::msghdr h;
    if (!read_at(f.get(), 0, &h) || h.nmsgs < 0 || h.nmsgs > STORE_MAXMSGS || !version_is(h.ffvrsn, "1.0")) return -2;
    return h.nmsgs;
}

int get_nmsgs(pop3chanPtr p, const char* cfolder) {
    std::string path = store_path(p, cfolder);
    StoreFile f(store_fopen(path.c_str(), "r"));
    if (!f) {
        emsg("get_nmsgs: cant open msgidx %s for %s - %s", path.c_str(), user_of(p), strerror(errno));
        return -1;
    }
    keskel::msghdr h;
    if (!read_at(f.get(), 0, &h)) {
        emsg("mdrop-1: Could not read msgidx header from %s Error: %s\n", path.c_str(),
             strerror(errno));
        return -1;
    }
    if (h.nmsgs < 0 || h.nmsgs > STORE_MAXMSGS) {
        emsg("mdrop-2: Could not read msgidx header from %s contained bad values %d\n", path.c_str(),
             h.nmsgs);
        return -1;
    }
    if (!version_is(h.ffvrsn, "1.0")) {
        emsg("mdrop: wrong file format. %s cf %s\n", version_text(h.ffvrsn).c_str(), "1.0");
        return -1;
    }
    return h.nmsgs;
}

// Loads the folder table once per session; later calls return at once and do not see changes made
// to the file since. A missing file is created with a single entry for the main folder and then
// read back through the same checks as an existing one.
int get_fidx(pop3chanPtr p) {
    if (p->fldrs) return 1;
    std::string path = store_path(p, "fldrs.idx");
    StoreFile f(store_fopen(path.c_str(), "r"));
    if (!f) {
        if (errno != ENOENT) {
            emsg("Can't create folder index file {%s} for %s - %s", path.c_str(), user_of(p),
                 strerror(errno));
            return 0;
        }
        imsg("get_fidx: Creating %s for %s\n", path.c_str(), user_of(p));
        fldhdr h;
        set_version(h.ffvrsn, "1.1");
        h.nfldrs = 1;
        std::vector<fldrec> recs(1);
        // The record is written byte for byte, so it is cleared first and the space after the name
        // holds zeros.
        memset(&recs[0], 0, sizeof recs[0]);
        strcpy(recs[0].name, "IN BOX");
        std::string img = image(h, recs, 1);
        if (replace_file(path, img, {.mode = 0600}) != ReplaceStep::done) {
            emsg("get_fidx: Could not write fldrs.idx header to %s", path.c_str());
            return 0;
        }
        set_permissions(path.c_str(), p->uid, p->gid, 0600, 0600);
        f.reset(store_fopen(path.c_str(), "r"));
        if (!f) {
            emsg("Can't create folder index file {%s} for %s - %s", path.c_str(), user_of(p),
                 strerror(errno));
            return 0;
        }
    }
    fldhdr h;
    if (!read_at(f.get(), 0, &h)) {
        emsg("get_fidx: Could not read msgidx header from %s\n", path.c_str());
        return 0;
    }
    if (!version_is(h.ffvrsn, "1.1")) {
        emsg("get_fidx: wrong file format. %s cf %s", version_text(h.ffvrsn).c_str(), "1.1");
        return 0;
    }
    // Falling back to 1 keeps at least the first entry usable and limits how much is allocated and
    // read. The correction is made in memory only.
    if (h.nfldrs < 1 || h.nfldrs > 10000) {
        emsg("get_fidx: Impossible number for nfldrs %d fixing", h.nfldrs);
        h.nfldrs = 1;
    }
    std::vector<fldrec> recs;
    if (!MDROP_MALLOC(recs, static_cast<size_t>(h.nfldrs))) {
        emsg("get_fidx: Cant allocate memory for fldrs.idx");
        return 0;
    }
    if (!read_at(f.get(), 12, recs.data(), recs.size())) {
        emsg("get_fidx: Error reading in fldrs.idx for %s\n", user_of(p));
        return 0;
    }
    // A name from disk may fill its field without a terminator, so the last byte is forced to zero
    // before the names are used as strings.
    for (auto& r : recs) r.name[63] = '\0';
    p->nfldrs = h.nfldrs;
    p->fldrs = std::move(recs);
    return 1;
}
