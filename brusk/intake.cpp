// intake - taking up the mail of the list drops (see intake.h)
//
// Lines are read whole, however long: only a line's start can be a message
// separator or a header name, and a long line is copied on unbroken.
//
// A drop is taken under the locks its writer takes: the dot lock when
// lock_id is set, then the whole-file lock (flock or fcntl, as lock_fcntl
// chose).  Under them an append that a kill cut short is cut back first, so
// a taken drop never ends in half a message.
#include "brusk/intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "brusk/commands.h"
#include "brusk/dup.h"
#include "brusk/ini.h"
#include "brusk/lib.h"
#include "brusk/list.h"
#include "brusk/log.h"
#include "brusk/mailer.h"
#include "brusk/msgstate.h"
#include "brusk/post.h"
#include "brusk/progress.h"
#include "brusk/stop.h"
#include "common/fileio.h"
#include "common/lang.h"
#include "common/libhooks.h"
#include "common/listdrop.h"
#include "common/mbox.h"
#include "common/wildrep.h"

namespace brusk {

namespace {

// Header values are cut to this many characters in process_headers before they reach the message
// state.
constexpr size_t kValueMax = 999;
// Cap on the bounce line that process_bounce passes on as the reason of a removal.
constexpr size_t kReasonMax = 200;
// Bytes, used by file_backup when brusk_backup_size is unset, zero or not a number.
constexpr long kBackupDefault = 1000000;
constexpr int kDotWait = 3;  // seconds to wait for a writer's dot lock

bool starts_nc(const std::string& line, const char* prefix) {
    return strncmpnc(line.c_str(), prefix, std::strlen(prefix)) == 0;
}

bool contains_nc(const std::string& text, const char* what) { return strstrnc(text.c_str(), what) != nullptr; }

// Drops a single trailing newline. A last line that ends without one comes back unchanged, so an
// empty result means a blank line.
std::string chomp(const std::string& line) {
    return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

// A null list stands for the general address, which the logs show as listserv.
std::string list_name(const List* list) { return list == nullptr ? "listserv" : l_str(list, L_LIST); }

// Header lines whose values are kept.
struct HeaderField {
    const char* name;
    std::string MsgState::*value;
};
// Maps a header name to the MsgState field that takes its value. process_headers walks the table
// twice, first to clear the fields and then to fill them, so a header added here is picked up by
// both passes.
const HeaderField kHeaders[] = {
    {"To:", &MsgState::h_to},
    {"From:", &MsgState::h_from},
    {"Resent-from:", &MsgState::h_recent},
    {"Subject:", &MsgState::h_subject},
    {"X-Mailing-List:", &MsgState::h_mailinglist},
    {"Reply-To:", &MsgState::h_replyto},
    {"Return-Path:", &MsgState::h_returnpath},
    {"X-BRUSK-Approved:", &MsgState::h_approved},
    {"Content-Type:", &MsgState::h_content},
};

// Gives -1 when the file cannot be examined, so that a missing file can be told from an empty one;
// callers that need a plain size must clamp it.
long file_length(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// copy_rest - the rest of in appended to out; false on a write error
bool copy_rest(FILE* in, FILE* out) {
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        if (std::fwrite(buf, 1, n, out) != n) return false;
    }
    return !std::ferror(in);
}

// hold_post - a post that could not be sent is moved into the list's
// directory under a name of its own instead of being removed
void hold_post(const List* list, const std::string& path) {
    static int serial = 0;
    // Time and process id separate one run from another, and the serial separates several posts
    // held within the same second by one process, for example held.1000.42.1.msg and
    // held.1000.42.2.msg.
    std::string name = strf("held.%ld.%d.%d.msg", static_cast<long>(lib_timesec()), static_cast<int>(getpid()),
                            ++serial);
    std::string kept = list_dir(list) + "/" + name;
    if (std::rename(path.c_str(), kept.c_str()) == 0) {
        emsg("Post could not be sent, kept as (%.200s)", kept.c_str());
    } else {
        emsg("Post could not be sent nor kept as (%.200s) %.200s", kept.c_str(), std::strerror(errno));
    }
}

// post_message - step 8 of the handling of a message to the list address
// (the file is at its first body line); false when the post is kept
bool post_message(List* list, FILE* f, long size) {
    MsgState& m = message;
    if (size > list_max_size(list)) {
        rmsg("Your post bounced as it was too large %d>%d", static_cast<int>(size),
             static_cast<int>(list_max_size(list)));
        rmsg_send(list);
        return true;
    }
    // donesub is reset by process_file before the body is read, so here it speaks of this
    // message's own commands. A subscribe request mailed to the list address by mistake is thereby
    // not sent out to the members.
    if (m.donesub) {
        imsg("NOT attempting to POST message as already actioned subscribe command within post.");
        return true;
    }
    std::string reason;
    if (access_test(list, m.h_user, A_POST, reason)) {
        // The refused addresses gather in a list shared between sends. It is emptied before the
        // send so that members are not removed from this list for a refusal met while posting to
        // another, and emptied again afterwards.
        dudusers().clear();
        bool sent = list_send(list, f) != 0;
        if (l_true(list, L_BOUNCE_REMOVE)) {
            // Works on a copy, so the loop does not depend on the shared list staying unchanged
            // while list_remove runs.
            Words refused = dudusers();
            for (const std::string& a : refused) list_remove(list, a, strf("Invalid local address (%.80s)", a.c_str()));
        }
        dudusers().clear();
        return sent;
    }
    // Reached when the sender may not post. Forwarding has its own access test, and the reason
    // found by access_test is told to the sender only when that one fails too.
    if (access_forward(list, m.h_user, A_POST)) {
        forward_post(list, m.h_user, f);
        rmsg("Your POST has been forwarded to the moderator.");
    } else {
        rmsg("Sorry, you are not authorized to post messages to this list");
        rmsg("Reason (%.200s) ", reason.c_str());
    }
    rmsg_send(list);
    return true;
}

}  // namespace

// Lists are served one after another, and each list's post, request and bounce drops in that
// order. The language and the serving name are switched before the list's drops are touched, since
// they are process-wide settings rather than arguments of scan_drop.
void check_newmail() {
    const std::string& dropdir = ini_get(I_DROP_PATH);
    const char* invalid = ini_get(I_INVALID_CHARS).c_str();
    int level = std::atoi(ini_get(I_HASH_SPOOL).c_str());
    for (const auto& l : lists()) {
        List* list = l.get();
        list_lang_change(list);
        std::string name = l_nameonly(list);
        serving_set(name + "-request");
        ListDrops d;
        if (!list_drop_paths(dropdir, name, l_str(list, L_DOMAIN), l_true(list, L_LIST_GLOBAL), invalid, level, d)) {
            // A list whose drop paths cannot be built is skipped for this turn; the other lists
            // are still served.
            emsg("No drop file can be named for list (%.200s) in (%.200s)", name.c_str(), dropdir.c_str());
            continue;
        }
        scan_drop(list, d.post, M_LIST);
        scan_drop(list, d.request, M_REQUEST);
        scan_drop(list, d.bounce, M_BOUNCE);
        // Checked between lists, so a shutdown leaves the remaining lists, the daily work and the
        // general drop for the next start.
        if (shutting_down()) return;
    }
    daily_work();
    serving_set("");
    list_scan(nullptr, "listserv", M_MAISER);
}

std::string drop_file(const std::string& user, const std::string& domemail) {
    return list_drop_file(ini_get(I_DROP_PATH), user, domemail, ini_get(I_INVALID_CHARS).c_str(),
                          std::atoi(ini_get(I_HASH_SPOOL).c_str()));
}

int list_scan(List* list, const std::string& name, int mode) {
    // The hash directory comes from the bare list name and the file name from the full local name,
    // so that the drop of name-request is looked for beside that of name. The general address has
    // no list and is hashed by its own name.
    std::string path = drop_file(list == nullptr ? name : l_nameonly(list), name);
    if (path.empty()) {
        emsg("No drop file can be named for (%.200s)", name.c_str());
        return 0;
    }
    return scan_drop(list, path, mode);
}

// The result says that a drop was taken, not that it was finished: it is 1 even when drop_split
// stopped early and kept the file. An empty why means there was nothing to report, and such a turn
// passes without a log line beyond the debug one.
int scan_drop(List* list, const std::string& path, int mode) {
    dmsg("Looking for drop file (%.200s) domemail (%.200s)", path.c_str(), list_name(list).c_str());
    std::string why;
    std::string taken = drop_rename(path, why);
    if (taken.empty()) {
        if (!why.empty()) imsg("drop file: %.200s", why.c_str());
        return 0;
    }
    // A drop whose handling has begun was backed up when it was taken.
    if (!Progress::exists(taken)) file_backup(taken);
    // The test for a journal has to come before this call, because the split creates one. In the
    // other order the backup would be left out for new drops as well.
    drop_split(list, taken, mode);
    return 1;
}

// Takes at most one file per call. A D.old with content is unfinished work from an earlier turn
// and is returned before the drop itself is looked at, so new mail waits in the drop until the old
// file has been handled and removed; renaming over it would lose its messages.
std::string drop_rename(const std::string& drop, std::string& why) {
    why.clear();
    std::string old = drop + ".old";
    struct stat st;
    // lstat looks at the name itself and does not follow a symbolic link, in line with O_NOFOLLOW
    // in the open below.
    if (lstat(old.c_str(), &st) == 0) {
        if (st.st_size > 0) return old;
        if (unlink(old.c_str()) != 0) {
            why = strf("Can't remove empty file (%.200s) (%.200s) ", old.c_str(), std::strerror(errno));
            return std::string();
        }
    }
    // What was noted of the handling of an earlier D.old is no longer true
    // of the one taken now.
    Progress::forget(old);
    if (lstat(drop.c_str(), &st) != 0) {
        if (errno != ENOENT) why = strf("Can't open file (%.200s) (%.200s)", drop.c_str(), std::strerror(errno));
        return std::string();
    }
    if (st.st_size == 0) {
        why = "File is empty";
        return std::string();
    }
    // The writers' order: the dot lock first, then the whole-file lock.
    UniqueFd fd;
    DropLock lk(drop, DotFree::at_once);  // let go before the drop is closed
    // Any non-empty lock_id turns the dot lock on. Failing to get it is no loss: the drop stays
    // where it is and is tried again on the next turn.
    if (!ini_get(I_LOCK_ID).empty() && !lk.dot(kDotWait, DotWait::as_given)) {
        why = strf("Cant lock file, must be being written %.200s", drop.c_str());
        return std::string();
    }
    // Opened for writing as well, although nothing is added here, because repair gets this
    // descriptor to cut off an unfinished append.
    fd.reset(open(drop.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        // The drop may vanish between the lstat above and this open; that counts as no drop and
        // leaves why empty.
        if (errno != ENOENT) why = strf("Can't open file (%.200s) (%.200s)", drop.c_str(), std::strerror(errno));
        return std::string();
    }
    if (!lk.flock(fd.get())) {
        why = strf("Cant lock file, must be being written %.200s", drop.c_str());
        return std::string();
    }
    long length = 0;
    // Must come before the rename and under the lock. A writer still at work would otherwise look
    // like an unfinished append, and after the rename the half message would already be part of
    // the taken file.
    if (lk.repair(fd.get(), length) < 0) {
        why = strf("Can't open file (%.200s) (%.200s)", drop.c_str(), "an unfinished append cannot be cut off");
        return std::string();
    }
    // From here on D.old exists and new mail goes to a fresh drop. The old journal was forgotten
    // earlier on purpose: if the process died between a rename and a later forget, the next start
    // would apply the old offset to this new file.
    if (std::rename(drop.c_str(), old.c_str()) != 0) {
        why = strf("Cant rename %.200s as %.200s %.200s", drop.c_str(), old.c_str(), std::strerror(errno));
        return std::string();
    }
    // Flushes the directory entry, so that the rename itself survives a crash of the machine.
    fsync_parent(drop);
    if (lk.unflock() != 0) {
        emsg("mdrop_check: Cant unlock drop.old file {%.200s}", old.c_str());
        // The drop has already been renamed at this point. Nothing is handled now, but the next
        // call finds D.old with content and returns it.
        return std::string();
    }
    fd.close();
    return old;
}

int file_backup(const std::string& path) {
    // atol gives 0 for an unset or non-numeric value, which selects the default, while a negative
    // value turns backups off and counts as success.
    long limit = std::atol(ini_get(I_BACKUP_SIZE).c_str());
    if (limit == 0) limit = kBackupDefault;
    if (limit < 0) return 1;
    FILE* in = std::fopen(path.c_str(), "r");
    if (in == nullptr) return 0;
    std::string b1 = path + "_b1", b2 = path + "_b2";
    // Created readable by the owner alone, as it holds the members' mail, and opened for appending
    // so that successive drops collect in one file.
    UniqueFd fd(open(b1.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    FILE* out = fd ? fdopen(fd.release(), "a") : nullptr;
    if (out == nullptr) {
        std::fclose(in);
        return 0;
    }
    bool ok = copy_rest(in, out);
    ok = std::fclose(out) == 0 && ok;
    std::fclose(in);
    if (!ok) emsg("Could not write backup (%.200s) %.200s", b1.c_str(), std::strerror(errno));
    // The size is checked after the append, so _b1 can pass the limit by up to one drop. With the
    // default limit and drops of 400000 bytes, the third append makes 1200000, and _b1 then
    // replaces _b2; the backups thus reach back two files at most.
    if (file_length(b1) > limit) {
        unlink(b2.c_str());
        std::rename(b1.c_str(), b2.c_str());
    }
    return ok ? 1 : 0;
}

// One work file, scan.old in brusk_path, serves every drop, which is enough because messages are
// handled strictly one at a time. process_file clears message.cut_short at its start, so the value
// read after it belongs to this message; when set, the split stops and the taken file is kept.
int drop_split(List* list, const std::string& taken, int mode) {
    return mbox_split_until(taken, file_list("scan.old"), list_name(list), [list, mode](const std::string& work) {
        process_file(list, work, mode);
        return !message.cut_short;
    });
}

int mbox_split(const std::string& taken, const std::string& work, const std::string& name,
               const std::function<void(const std::string&)>& handle) {
    // The wrapped handler answers true each time, so this form does not stop at a message because
    // of its handler.
    return mbox_split_until(taken, work, name, [&handle](const std::string& w) {
        handle(w);
        return true;
    });
}

namespace {

// resume_at - where the split of in goes on: the offset its journal names
// when a message separator begins there, else the start
long resume_at(FILE* in, const std::string& taken, const Progress& prog) {
    // Zero means starting at the first message, which needs no check of the file.
    long at = prog.at();
    if (at <= 0) return 0;
    char head[5];
    // A separator has to begin a line, so the byte before the offset is read too. For a journal at
    // 500, byte 499 must be a newline and bytes 500 to 504 must read "From "; anything else sends
    // the split back to the start, which repeats messages rather than skipping some.
    if (std::fseek(in, at - 1, SEEK_SET) == 0 && std::fread(head, 1, 1, in) == 1 && head[0] == '\n' &&
        std::fread(head, 1, 5, in) == 5 && std::memcmp(head, "From ", 5) == 0) {
        imsg("Going on with (%.200s) at its message at %ld", taken.c_str(), at);
        return at;
    }
    emsg("The progress noted for (%.200s) names no message at %ld, starting again from its first", taken.c_str(), at);
    return 0;
}

}  // namespace

// Copies lines into work until the next separator, then closes work and calls handle on it. The
// journal moves forward only after handle has answered true, so a run killed in between meets the
// same message again at the next start.
int mbox_split_until(const std::string& taken, const std::string& work, const std::string& name,
                     const std::function<bool(const std::string&)>& handle) {
    FILE* in = std::fopen(taken.c_str(), "r");
    if (in == nullptr) {
        emsg("Could not read (%.200s) %.200s", taken.c_str(), std::strerror(errno));
        return 0;
    }
    Progress prog(taken);
    long start = resume_at(in, taken, prog);
    // When the journal already stands at this offset it is left untouched, together with whatever
    // it notes about the message in flight. It is begun afresh when there is none or when
    // resume_at rejected its offset.
    if (start != prog.at() || !Progress::exists(taken)) prog.begin(start);
    if (std::fseek(in, start, SEEK_SET) != 0) {
        emsg("Could not read (%.200s) %.200s", taken.c_str(), std::strerror(errno));
        std::fclose(in);
        return 0;
    }
    // Makes this journal the current one while the messages are handled and ends with the
    // function, on the early returns too.
    ProgressScope scope(&prog);
    FILE* out = private_fopen(work);
    if (out == nullptr) {
        emsg("Could not write temp file %.200s %.200s", work.c_str(), std::strerror(errno));
        std::fclose(in);
        return 0;
    }
    std::string line;
    bool first = true, seen_empty = false, any = false;
    long at = start;  // where the line just read began
    // The position is taken before the line is read, so that at a separator it is the offset of
    // the separator itself, the very place resume_at checks for.
    while (at = std::ftell(in), read_line(in, line)) {
        // The line at the starting offset is dropped whatever it says. After a resume it is the
        // separator of the message being resumed.
        if (first) {  // the first message's own separator
            first = false;
            continue;
        }
        // A line starting with "From " splits once the message has had an empty line, that is,
        // after its headers. The flag stays set for the rest of the message, so the separator need
        // not follow directly on an empty line.
        if (seen_empty && line.compare(0, 5, "From ") == 0) {
            std::fclose(out);
            imsg("Processing multi part drop file for (%.200s)", name.c_str());
            if (!handle(work)) {  // the rest, this message first, waits for the next start
                std::fclose(in);
                return 0;
            }
            // The finished message is behind the journal from here on; at names the separator of
            // the next one.
            prog.begin(at);
            out = private_fopen(work);
            if (out == nullptr) {  // the journal names the rest for the next turn
                emsg("Could not write temp file %.200s %.200s", work.c_str(), std::strerror(errno));
                std::fclose(in);
                return 0;
            }
            seen_empty = any = false;
            continue;
        }
        if (line == "\n") seen_empty = true;
        any = true;
        // Undoes the quoting of body lines in the mbox form: ">From here" is written as "From
        // here". One mark is removed, and ">>From " does not match and stays as it is.
        size_t skip = line.compare(0, 6, ">From ") == 0 ? 1 : 0;
        std::fwrite(line.data() + skip, 1, line.size() - skip, out);
    }
    std::fclose(out);
    std::fclose(in);
    // False when the file ended right after a separator, in which case there is no message to
    // handle.
    if (any) {
        imsg("Processing drop file for (%.200s)", name.c_str());
        if (!handle(work)) return 0;
    }
    unlink(work.c_str());
    // The taken file goes before its journal. If the process dies between the two, a leftover
    // journal is discarded by drop_rename, whereas a taken file without a journal would be handled
    // again from its first message.
    unlink(taken.c_str());
    Progress::forget(taken);
    return 1;
}

// Counts the message, reads its headers, and then takes one of three ways: bounce, sender over the
// hourly limit, or normal handling. In the end the file is unlinked, or moved to the list's
// directory if the post could not be sent.
int process_file(List* list, const std::string& path, int mode) {
    // A file that cannot be examined counts as 0 bytes, so the -1 does not reach the statistics or
    // the size limit.
    long size = std::max(file_length(path), 0L);
    // The mode is the index, so the rows must stay in the order of the M_ values. Mail to the
    // general address is counted with the requests.
    static const int kRow[] = {S_LIST, S_REQUESTS, S_BOUNCES, S_REQUESTS};
    if (mode >= M_LIST && mode <= M_MAISER) stats_add(list, kRow[mode], size);
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        emsg("Could not read (%.200s) %.200s", path.c_str(), std::strerror(errno));
        return 0;
    }
    MsgState& m = message;
    // Cleared here because process_headers deliberately leaves this field out; an approval from
    // the previous message would otherwise hold for this one.
    m.h_approved.clear();
    m.cut_short = false;
    process_headers(list, f, mode);
    bool keep = false;
    if (m.isbounce) {
        emsg("Ignoring message that appears to be a bounce (%.200s) (%.200s)", m.h_user.c_str(), m.h_subject.c_str());
        if (l_true(list, L_BOUNCE_REMOVE)) process_bounce(list, f, mode);
        // Mail to the bounce address was already counted under S_BOUNCES at the top, so adding it
        // here too would count it twice.
        if (mode != M_BOUNCE) stats_add(list, S_BOUNCES, size);
    } else if (dup_count(m.h_user) > max_per_hour(list)) {
        emsg("Too many messages from that user %.200s, ignoring message", m.h_user.c_str());
        stats_add(list, S_LOOP, size);
    } else {
        m.remove_approve = m.isapproved = m.donesub = false;
        const std::string& pw = l_str(list, L_PASSWORD);
        // The password must be set, or a message without the approval header would compare equal
        // to an empty password and count as approved.
        if (list != nullptr && !pw.empty() && strcmpnc(m.h_approved.c_str(), pw.c_str()) == 0) {
            m.isapproved = true;
            imsg("Found correct X-BRUSK-Approved header for this list.");
        }
        process_body(list, f, mode);
        if (mode == M_LIST && list != nullptr) keep = !post_message(list, f, size);
    }
    std::fclose(f);
    if (keep) {
        hold_post(list, path);
    } else {
        unlink(path.c_str());
    }
    return 1;
}

// Fills the global message state and settles two things for process_file: isbounce, which the
// checks below can set but not take back, and h_user, the address used for the limits and access
// tests.
void process_headers(List* list, FILE* file, int mode) {
    (void)mode;
    MsgState& m = message;
    m.isbounce = false;
    for (const HeaderField& h : kHeaders) {
        if (h.value != &MsgState::h_approved) (m.*h.value).clear();
    }
    std::string line;
    while (read_line(file, line)) {
        line = chomp(line);
        // The empty line ends the headers, which leaves the file at the first body line for
        // process_bounce and the body commands.
        if (line.empty()) break;
        for (const HeaderField& h : kHeaders) {
            size_t n = std::strlen(h.name);
            if (!starts_nc(line, h.name)) continue;
            // Skips the name and the blank after it: for "Subject: Hello" n is 8 and the value
            // starts at index 9. A header with nothing after the name gives an empty value.
            // Continuation lines begin with a blank, match no name and are dropped, and of a
            // repeated header the last one stays.
            std::string value = line.size() > n + 1 ? line.substr(n + 1) : std::string();
            if (value.size() > kValueMax) value.resize(kValueMax);
            m.*h.value = value;
            break;
        }
    }

    if (m.h_returnpath == "<>") {
        m.isbounce = true;
        imsg("Return path is <> so ignoring bounce");
    }
    std::string address = list_email(list);
    // The list's own address in X-Mailing-List means that the message has already been through
    // this list; treating it as a bounce breaks the loop.
    if (m.h_mailinglist == address) {
        m.isbounce = true;
        imsg("Found mailing-list header that matched (%.100s) so must be a bounce\n", address.c_str());
    } else {
        imsg("Checking for loops (%.100s) (%.100s) \n", m.h_mailinglist.c_str(), address.c_str());
    }
    if (m.h_from.find("-request@") != std::string::npos && !ini_true(I_ACCEPT_FROM_REQUEST)) {
        m.isbounce = true;
        imsg("Probably bounce as from address contains -request (%.200s)", m.h_from.c_str());
    }

    imsg("Fix email (%.200s)", m.h_from.c_str());
    // The sender is taken from From, replaced by Reply-To if present, and replaced again by
    // Resent-from, so a resent message is credited to whoever resent it.
    m.h_user = fix_email(m.h_from);
    m.h_recent = fix_email(m.h_recent);
    if (!m.h_replyto.empty()) m.h_user = fix_email(m.h_replyto);
    if (!m.h_recent.empty()) m.h_user = m.h_recent;
    imsg("Fix email done (%.200s)", m.h_user.c_str());

    bool skip_post = l_true(list, L_SKIP_POSTMASTER_CHECK) != 0;
    bool skip_mailer = l_true(list, L_SKIP_MAILER_CHECK) != 0;
    bool mail_status = lower(m.h_subject).find("mail status") != std::string::npos;
    // A postmaster address alone is not enough for a bounce, the subject must also contain "mail
    // status". The mailer-daemon loop further down asks for no subject. Each has its own list
    // setting that lets such mail pass.
    for (const std::string* v : {&m.h_from, &m.h_returnpath}) {
        if (!contains_nc(*v, "POSTMASTER@")) continue;
        if (skip_post) {
            imsg("Allowing message from postmaster@ to pass.");
        } else if (mail_status) {
            m.isbounce = true;
            imsg("Ignoring probable bounce %.200s %.200s, set skip_postmaster_check true to stop this", v->c_str(),
                 m.h_subject.c_str());
        }
    }
    if (m.h_returnpath == "<>") m.isbounce = true;
    for (const std::string* v : {&m.h_from, &m.h_returnpath}) {
        if (!contains_nc(*v, "MAILER-DAEMON@")) continue;
        if (skip_mailer) {
            imsg("Allowing message from mailer-daemon@ to pass.");
        } else {
            m.isbounce = true;
            imsg("Ignoring probable bounce %.200s %.200s, set skip_mailer_check true to stop this", v->c_str(),
                 m.h_subject.c_str());
        }
    }
}

// Looks for the first line that names a failed member, in either of two forms, and stops there, so
// one bounce removes at most one address. process_file calls it only for lists with
// L_BOUNCE_REMOVE set.
int process_bounce(List* list, FILE* file, int mode) {
    (void)mode;
    long body = std::ftell(file);
    if (l_true(list, L_LOG_BOUNCE)) {
        std::string path = file_list("bounces.log");
        FILE* log = std::fopen(path.c_str(), "a");
        if (log != nullptr) {
            std::fputs("-------------\n", log);
            copy_rest(file, log);
            std::fclose(log);
        } else {
            emsg("Could not open (%.200s)", path.c_str());
        }
        // Logging has read the file to its end, so it is set back to the body or the search below
        // would find nothing.
        std::fseek(file, body, SEEK_SET);
    }
    std::string line;
    while (read_line(file, line)) {
        std::string reason = line.substr(0, kReasonMax);
        std::vector<std::string> words;
        size_t i = 0;
        // Two words suffice, the code or "For" and then the address; blanks, commas and line ends
        // separate them.
        while (i < line.size() && words.size() < 2) {
            while (i < line.size() && std::strchr(" ,\t\r\n", line[i]) != nullptr) i++;
            size_t b = i;
            while (i < line.size() && std::strchr(" ,\t\r\n", line[i]) == nullptr) i++;
            if (i > b) words.push_back(line.substr(b, i - b));
        }
        std::string member;
        int code = std::atoi(line.c_str());
        if (code >= 500 && code <= 599) {
            if (words.size() < 2 || words[1].find('>') == std::string::npos) continue;
            member = words[1].substr(0, words[1].find('>') + 1);
        } else if (line.compare(0, 4, "For ") == 0) {
            if (words.size() < 2) continue;
            member = words[1];
        } else {
            continue;
        }
        list_remove(list, member, reason);
        imsg("Bounce for user (%.200s)", member.c_str());
        return 1;
    }
    return 0;
}

void list_remove(List* list, const std::string& address, const std::string& reason) {
    // Mail to the general address has no list and so no member to remove.
    if (list == nullptr) return;
    // Cut at the line end, since process_bounce passes a raw line and the reason must fit on the
    // single "#" line of removed.log.
    std::string why = reason.substr(0, reason.find_first_of("\r\n"));
    std::string addr = address;
    if (!addr.empty() && addr[0] == '<') {
        addr.erase(0, 1);
        addr = addr.substr(0, addr.find('>'));
    }
    const std::string& name = l_str(list, L_LIST);
    imsg("User {%.200s} is being removed from list (%.200s)", addr.c_str(), name.c_str());
    // The members are read, changed, set back on the list and written out, so that the list in
    // memory and its file agree. Whether the address was found is looked at only afterwards; an
    // unknown one leaves no trace in the statistics or in removed.log.
    Users chain = list_users_read(list);
    int removed = users_del(chain, addr);
    list_users_set(list, chain);
    users_write(list, chain);
    if (!removed) {
        imsg("User (%.200s) not found in list (%.200s)", addr.c_str(), name.c_str());
        return;
    }
    imsg("User (%.200s) auto removed from list (%.200s)", addr.c_str(), name.c_str());
    stats_add(list, S_LEFT, 0);
    std::string path = file_alist(name, "removed.log");
    FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) {
        emsg("Could not open (%.200s)", path.c_str());
        return;
    }
    std::fprintf(f, "# %.200s\n%.200s\n", why.c_str(), addr.c_str());
    std::fclose(f);
}

// Builds a multipart mail in fwd.txt, with instructions as the first part and the complete
// original message as the second, and hands it to email_file for the moderator.
int forward_post(List* list, const std::string& sender, FILE* file) {
    std::string path = file_list("fwd.txt");
    FILE* out = private_fopen(path);
    if (out == nullptr) {
        emsg("Could not write temp file (%.200s) %.200s", path.c_str(), std::strerror(errno));
        return 0;
    }
    std::string request = list_request(list);
    const std::string& moderator = l_str(list, L_MODERATOR);
    const std::string& pw = l_str(list, L_PASSWORD);
    // With L_FORWARD_FROM_USER the mail shows the poster as its sender, otherwise the request
    // address; Reply-To is the request address in both cases.
    std::string from = l_true(list, L_FORWARD_FROM_USER) ? sender : request;
    std::string b = strf("--BRUSK-BOUNDARY-%ld--", static_cast<long>(lib_timesec()));
    std::fprintf(out, "From: %.200s\nReply-To: %.200s\nSubject: Post requiring approval\nTo: %.200s\n", from.c_str(),
                 request.c_str(), moderator.c_str());
    std::fprintf(out, "MIME-Version: 1.0\nContent-Type: multipart/mixed;\n\tboundary=\"%.200s\"\n\n", b.c_str());
    std::fputs("This is a multi-part message in MIME format.\n"
               "The attached message needs your approval to be sent to this list\n\n",
               out);
    std::fprintf(out,
                 "\n--%.200s\nContent-Type: text/plain; name=\"Moderating Instructions\"\n"
                 "Content-Transfer-Encoding: 7bit\n\n"
                 "The attached message was sent to this moderated mailing list\n"
                 "to post the message forward it to %.200s\n",
                 b.c_str(), list_email(list).c_str());
    if (!pw.empty()) {
        std::fprintf(out,
                     "\nYou may need to add this line to the top of the forwarded message\n"
                     "\nThis will only be needed if your emailer strips the special header and \n"
                     "your reply address doesn't match the moderator address stored in the list\n"
                     "  approved %.200s\n",
                     pw.c_str());
    }
    std::fprintf(out,
                 "\n--%.200s\nContent-Type: message/rfc822; name=\"Users Post\"\n"
                 "Content-Transfer-Encoding: 7bit\n\n",
                 b.c_str());
    // Becomes the first header of the attached message. When the moderator forwards that message
    // to the list with its headers intact, process_file finds the password here and marks the post
    // approved.
    if (!pw.empty()) std::fprintf(out, "X-BRUSK-Approved: %.200s\n", pw.c_str());
    long at = std::ftell(file);
    // The file stands past its headers at this point, and the moderator is to get the whole
    // message, so it is copied from the start and the caller's position is put back afterwards.
    std::rewind(file);
    bool ok = copy_rest(file, out);
    std::fseek(file, at, SEEK_SET);
    std::fprintf(out, "--%.200s--\n", b.c_str());
    // fclose comes first in the expression so that the file is closed even after a failed copy,
    // and its result counts because buffered text may fail to be written only then.
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        emsg("Could not write temp file (%.200s) %.200s", path.c_str(), std::strerror(errno));
        return 0;
    }
    email_file(path, moderator, "", list);
    return 1;
}

}  // namespace brusk
