// pop3_folder - the folders extension XKESKEL (see pop3_folder.h)
//
// A move appends to the target index in place and syncs it before the
// reply, so a dropped session leaves the message in both folders, never in
// none.  The folder table is replaced whole through the durable writer.
#include "keskel/pop3_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "keskel/pop3_args.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_log.h"
#include "keskel/pop3_reply.h"
#include "keskel/pop3_tcp.h"
#include "keskel/store_files.h"
#include "keskel/store_log.h"
#include "keskel/store_util.h"

namespace keskel {

namespace {

// A name of 63 characters passes name_checks and one of 64 is refused; nothing is shortened,
// whatever the reply says.
inline constexpr size_t FOLDER_NAME_MAX = 63;

// current_fid - folder number of the current folder
int current_fid(const pop3chan* p) {
    // The first folder keeps the index name msg.idx and is number 0. For other names the number is
    // read back from characters 4 to 6, so "012" there gives 12; a name shorter than 7 characters
    // also counts as 0.
    if (p->cfolder == "msg.idx") return 0;
    return p->cfolder.size() >= 7 ? atoi(p->cfolder.substr(4, 3).c_str()) : 0;
}

// folder_name_arg - the folder name of an argument text: a quoted word, or
// the rest of the text
std::string folder_name_arg(const char* text) {
    // A null argument is treated as empty text, which the callers then refuse as an invalid name.
    const char* r = text ? text : "";
    while (*r == ' ' || *r == '\t') r++;
    // Quotes end the name at the closing quote. Without them inner blanks belong to the name and
    // only the ends are trimmed, so " My Mail \r\n" gives "My Mail".
    if (*r == '"') return get_nextword(&r);
    std::string s = r;
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
    return s;
}

// name_checks - the refusals of an empty or over-long name; true when usable
bool name_checks(int c, const std::string& name) {
    if (name.empty()) {
        reply_text(c, "-ERR invalid folder name");
        return false;
    }
    if (name.size() > FOLDER_NAME_MAX) {
        reply_int(c, "-ERR foldername too long truncated max = %d", static_cast<int>(FOLDER_NAME_MAX));
        return false;
    }
    return true;
}

// folder_of - the number of a named folder for a subcommand; -1 after the reply
int folder_of(int c, pop3chan* p, const std::string& name) {
    // Loading the table here first gives a load failure its own reply, apart from the -1 that
    // get_fldr_id returns when a name cannot be added.
    if (!get_fidx(p)) {
        reply_text(c, "-ERR error loading folder index");
        return -1;
    }
    // A name not in the table is no error at this point: get_fldr_id adds it, so a subcommand
    // naming an unknown folder creates its table entry.
    int fid = get_fldr_id(p, name.c_str());
    if (fid < 0) reply_word(c, "-ERR invalid folder name {%s}", name);
    return fid;
}

bool write_rec(FILE* f, long off, const void* rec, size_t len) {
    return fseek(f, off, SEEK_SET) == 0 && fwrite(rec, len, 1, f) == 1;
}

}  // namespace

// Saves the whole folder table as one image, the header followed by the raw records, so the struct
// layouts are the file format. Emptied slots are written too, because a folder's position in the
// table is also the number of its index file. Returns 1 once saved, 0 with no table loaded or on a
// failed write.
int put_fidx(pop3chan* p) {
    if (!p->fldrs) return 0;
    std::string path = store_path(p, "fldrs.idx");
    fldhdr h{};
    memcpy(h.ffvrsn, "1.1", 3);
    h.nfldrs = static_cast<int32_t>(p->fldrs->size());
    std::string img(reinterpret_cast<const char*>(&h), sizeof h);
    img.append(reinterpret_cast<const char*>(p->fldrs->data()), p->fldrs->size() * sizeof(fldrec));
    ReplaceStep r = replace_file(path, img, {.mode = 0600});
    // Only a failure to create the new file is reported with errno; a failure at any later step
    // gets the general write message.
    if (r == ReplaceStep::create) {
        emsg("Can't create folder index file {%s} for %s - %s", path.c_str(), p->user.c_str(), strerror(errno));
        return 0;
    }
    if (r != ReplaceStep::done) {
        filemsg("get_fidx: Could not write %d folder record to %s", h.nfldrs, path.c_str());
        return 0;
    }
    set_permissions(path.c_str(), p->uid, p->gid, 0600, 0600);
    p->nfldrs = h.nfldrs;
    return 1;
}

// Looks a folder up by name and returns its slot, adding the folder when there is none. The new
// entry is saved through put_fidx before its number is handed out; -1 means the table could not be
// loaded, grown or saved.
int get_fldr_id(pop3chan* p, const char* name) {
    if (!get_fidx(p)) return -1;
    auto& t = *p->fldrs;
    for (size_t i = 0; i < t.size(); i++)
        if (strncmp(t[i].name, name, sizeof t[i].name) == 0 && t[i].name[0]) return static_cast<int>(i);
    // The search for a free slot starts at 1, since slot 0 belongs to msg.idx. A slot emptied by
    // cmd_fdele is reused before the table grows.
    size_t slot = 1;
    while (slot < t.size() && t[slot].name[0]) slot++;
    if (slot >= t.size()) {
        // The cap keeps the highest slot at 999, which still fits the three digits current_fid
        // reads.
        if (t.size() >= 1000) {
            emsg("get_fldr_id: Cant allocate memory for fldrs.idx");
            return -1;
        }
        t.push_back(fldrec{});
    }
    // Clearing the whole record keeps data of a deleted folder out of the reused slot and out of
    // the saved file.
    memset(&t[slot], 0, sizeof t[slot]);
    snprintf(t[slot].name, sizeof t[slot].name, "%s", name);
    return put_fidx(p) ? static_cast<int>(slot) : -1;
}

// Opens the index of folder fid for update and fills hdr from it, creating an empty index when the
// file does not exist. A null return has already been logged. The stream is left just behind the
// header, and closes when the returned StoreFile goes.
StoreFile fmidx_open(pop3chan* p, int fid, keskel::msghdr* hdr) {
    std::string path = store_path(p, idx_name(fid));
    StoreFile f(store_fopen(path.c_str(), "r+"));
    if (f) {
        if (fread(hdr, sizeof *hdr, 1, f.get()) != 1) {
            emsg("fmidx_open: Could not read msgidx header from %s", path.c_str());
            return nullptr;
        }
        if (strncmp(hdr->ffvrsn, "1.0", sizeof hdr->ffvrsn) != 0) {
            // The version field need not end in a null byte, so its length is bounded before it is
            // logged.
            std::string v(hdr->ffvrsn, strnlen(hdr->ffvrsn, sizeof hdr->ffvrsn));
            emsg("fmidx_open: Wrong msgidx format %s vs %s for %s", v.c_str(), "1.0", p->user.c_str());
            return nullptr;
        }
        // Callers use the count for file offsets and allocation sizes; a negative one would turn
        // into a huge size_t in cmd_fset.
        if (hdr->nmsgs < 0 || hdr->nmsgs > STORE_MAXMSGS) {
            emsg("fmidx_open: Could not read msgidx header from %s", path.c_str());
            return nullptr;
        }
        return f;
    }
    // Only a missing file leads to creation. After any other open error the index may well exist
    // and hold records.
    if (errno != ENOENT) {
        emsg("fmidx_open: Can't open index file {%s} for %s - %s\n", path.c_str(), p->user.c_str(), strerror(errno));
        return nullptr;
    }
    imsg("mdrop: Creating %s for %s\n", path.c_str(), p->user.c_str());
    // O_EXCL makes creation fail if the file has appeared since the open above, so an index made
    // by another process is not overwritten with an empty header.
    int fd = store_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        emsg("fmidx_open: Can't create index file {%s} for %s\n", path.c_str(), p->user.c_str());
        return nullptr;
    }
    set_permissions_fd(fd, path.c_str(), p->uid, p->gid, 0600, 0600);
    // The zeroed header gives a message count of 0 and pads the three version characters.
    memset(hdr, 0, sizeof *hdr);
    memcpy(hdr->ffvrsn, "1.0", 3);
    f.reset(fdopen(fd, "r+"));
    if (!f) {
        // The descriptor belongs to the stream only once fdopen succeeds, so on failure it has to
        // be closed here.
        close(fd);
        return nullptr;
    }
    if (fwrite(hdr, sizeof *hdr, 1, f.get()) != 1 || store_sync(f.get()) != 0) {
        emsg("fmidx_open: Could not write msgidx header to %s", path.c_str());
        return nullptr;
    }
    return f;
}

void cmd_flist(int c) {
    pop3chan* p = pchan_get(c);
    if (!get_fidx(p)) {
        reply_text(c, "-ERR error opening/creating folder index");
        return;
    }
    const auto& t = *p->fldrs;
    std::string out = "+OK " + std::to_string(t.size()) + "\r\n";
    for (size_t i = 0; i < t.size(); i++) {
        // Emptied slots are skipped, but i still counts them, as it selects the index file.
        if (!t[i].name[0]) continue;
        std::string name(t[i].name, strnlen(t[i].name, sizeof t[i].name));
        out += name + "\t" + std::to_string(get_nmsgs(p, idx_name(static_cast<int>(i)).c_str())) + "\r\n";
    }
    tcp_write_all(c, out + ".\r\n", 60);
}

void cmd_fmove(int c, const char* args) {
    pop3chan* p = pchan_get(c);
    const char* r = args ? args : "";
    std::string num = get_nextword(&r);
    std::string name = folder_name_arg(r);
    if (!name_checks(c, name)) return;
    int nmsgs = p->msgs ? static_cast<int>(p->msgs->size()) : 0;
    // The smaller of the table size and the session's count bounds the message number, so idx
    // stays inside msgs.
    if (p->nmsgs < nmsgs) nmsgs = p->nmsgs;
    int idx = -1;
    std::string shown;
    // The number is checked before folder_of runs, so a bad message number does not create a
    // folder. msg_arg yields a zero-based idx, hence the idx + 1 in the reply and the log.
    if (msg_arg(num, nmsgs, idx, shown) != MsgArg::valid || (*p->msgs)[static_cast<size_t>(idx)].deleted != 0) {
        reply_text(c, "-ERR invalid message number");
        return;
    }
    int fid = folder_of(c, p, name);
    if (fid < 0) return;
    if (fid == current_fid(p)) {
        reply_text(c, "-ERR that is the current folder");
        return;
    }
    keskel::msghdr h;
    StoreFile f = fmidx_open(p, fid, &h);
    if (!f) {
        reply_word(c, "-ERR cant open index for folder {%s}", name);
        return;
    }
    std::string target = idx_name(fid);
    msgrec& m = (*p->msgs)[static_cast<size_t>(idx)];
    // The new record goes right behind the counted ones: with h.nmsgs at 3 it lands after the
    // header and three records.
    long at = static_cast<long>(sizeof h) + static_cast<long>(sizeof m) * h.nmsgs;
    if (fseek(f.get(), at, SEEK_SET) != 0) {
        filemsg("cmd_fmove: Could not seek to msg %d in %s", h.nmsgs, target.c_str());
        reply_word(c, "-ERR cant read header from %s", target);
        return;
    }
    // The record is written before the header that counts it. If a later step fails, it lies
    // beyond the old count, is ignored by readers and is overwritten by the next move.
    if (fwrite(&m, sizeof m, 1, f.get()) != 1 || fflush(f.get()) != 0) {
        filemsg("cmd_fmove: Error writing msgrec for msg %d", idx + 1);
        reply_word(c, "-ERR cant write msg rec to %s", target);
        return;
    }
    h.nmsgs++;
    if (fseek(f.get(), 0, SEEK_SET) != 0) {
        filemsg("cmd_fmove: Could not seek to 0 in %s", target.c_str());
        reply_word(c, "-ERR cant seek to 0 in %s", target);
        return;
    }
    if (!write_rec(f.get(), 0, &h, sizeof h) || store_sync(f.get()) != 0) {
        filemsg("cmd_fmove: Could not write msgidx header to %s", target.c_str());
        reply_word(c, "-ERR cant write header to %s", target);
        return;
    }
    // The source is marked only after the target is synced, so every failure above leaves the
    // message in the current folder. The copy was written while deleted was still 0, and the
    // nonzero mark makes a second FMOVE of this message fail.
    m.deleted = -1;
    p->clean = 0;
    char buf[200];
    snprintf(buf, sizeof buf, reply_fmt("+OK msg %d moved to folder {%s}").c_str(), idx + 1, name.c_str());
    tcp_write_str(c, buf);
}

void cmd_fdele(int c, const char* args) {
    pop3chan* p = pchan_get(c);
    std::string name = folder_name_arg(args);
    if (!name_checks(c, name)) return;
    int fid = folder_of(c, p, name);
    if (fid < 0) return;
    if (fid == current_fid(p)) {
        reply_text(c, "-ERR can't delete current folder");
        return;
    }
    auto& t = *p->fldrs;
    // Starting at 1 keeps slot 0, the msg.idx folder, from ever being deleted.
    size_t i = 1;
    while (i < t.size() && strncmp(t[i].name, name.c_str(), sizeof t[i].name) != 0) i++;
    if (i >= t.size()) {
        reply_word(c, "-ERR invalid folder name {%s}", name);
        return;
    }
    keskel::msghdr h;
    StoreFile f = fmidx_open(p, static_cast<int>(i), &h);
    if (!f) {
        reply_word(c, "-ERR error openning index for folder {%s}", name);
        return;
    }
    // Only the header was needed; the file is closed before it is removed below, and h keeps the
    // count.
    f.reset();
    if (h.nmsgs > 0) {
        char buf[200];
        snprintf(buf, sizeof buf, reply_fmt("-ERR Cannot delete {%s} it contains %d msgs").c_str(), name.c_str(),
                 h.nmsgs);
        tcp_write_str(c, buf);
        return;
    }
    std::string path = store_path(p, idx_name(static_cast<int>(i)));
    // A failed unlink is only logged, since the index left behind counts no messages. Removing the
    // file before saving the table is harmless if interrupted: fmidx_open makes a missing index
    // anew.
    if (unlink(path.c_str()) != 0) filemsg("cmd_fdele: Can't remove %s", path.c_str());
    // The slot is emptied, not erased, because erasing it would shift the later folders onto other
    // index files.
    memset(t[i].name, 0, sizeof t[i].name);
    if (put_fidx(p))
        reply_word(c, "+OK folder {%s} deleted", name);
    else
        reply_text(c, "-ERR error saving folder index");
}

// Switches the session to another folder. The target index is opened and checked before the
// current one is written back, so an unusable target leaves the current folder as it was.
void cmd_fset(int c, const char* args) {
    pop3chan* p = pchan_get(c);
    std::string name = folder_name_arg(args);
    if (name.empty()) {
        reply_text(c, "-ERR invalid folder name");
        return;
    }
    int fid = folder_of(c, p, name);
    if (fid < 0) return;
    if (fid == current_fid(p)) {
        reply_text(c, "-ERR that is the current folder");
        return;
    }
    keskel::msghdr h;
    StoreFile f = fmidx_open(p, fid, &h);
    if (!f) {
        reply_word(c, "-ERR error openning index for folder {%s}", name);
        return;
    }
    if (!close1_midx(p)) {
        reply_text(c, "-ERR error updating current msg.idx");
        return;
    }
    if (!close2_midx(p)) {
        reply_text(c, "-ERR error saving current msg.idx");
        return;
    }
    // Records are read into a local table, and the session's table, count, hna and cfolder change
    // together only after a complete read. Otherwise the messages of one folder could be saved
    // under the index name of another.
    std::vector<msgrec> recs;
    if (!MDROP_MALLOC(recs, static_cast<size_t>(h.nmsgs))) {
        emsg("mdrop: Cant allocate memory for msgidx %s for %s", idx_name(fid).c_str(), p->user.c_str());
        reply_text(c, "-ERR loading new msg.idx");
        return;
    }
    if (h.nmsgs > 0 && (fseek(f.get(), sizeof h, SEEK_SET) != 0 ||
                        fread(recs.data(), sizeof(msgrec), recs.size(), f.get()) != recs.size())) {
        filemsg("mdrop: Error reading in msgidx %s for %s", idx_name(fid).c_str(), p->user.c_str());
        reply_text(c, "-ERR loading new msg.idx");
        return;
    }
    p->msgs = std::move(recs);
    p->nmsgs = h.nmsgs;
    p->hna = p->s_hna = h.hna;
    p->cfolder = idx_name(fid);
    reply_word(c, "+OK current folder is {%s}", name);
}

void cmd_xkeskel(int c, const char* args) {
    pop3chan* p = pchan_get(c);
    // The subcommand handlers use their channel pointer unchecked and rely on this test.
    if (!p) return;
    const char* r = args ? args : "";
    std::string word = get_nextword(&r);
    strip_(word);
    // The cast matters because toupper is undefined for negative char values, which bytes above
    // 127 can be.
    for (auto& ch : word) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    dmsg("xtra command = %s", word.c_str());
    if (word == "FLIST") {
        cmd_flist(c);
    } else if (word == "FMOVE") {
        cmd_fmove(c, r);
    } else if (word == "FDELE") {
        cmd_fdele(c, r);
    } else if (word == "FSET") {
        cmd_fset(c, r);
    } else {
        // The echoed word is cut to 60 characters, and the log gets it through printable because
        // it is raw client input.
        std::string w = word.substr(0, 60);
        tcp_write_str(c, "-ERR invalid XKESKEL command = " + w);
        imsg("Invalid XKESKEL command {%s} from user %s", printable(w).c_str(), p->user.c_str());
    }
}

}  // namespace keskel
