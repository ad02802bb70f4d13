// pop3_usercmd - the manager commands on the users of the index (see
// pop3_usercmd.h)
//
// The copy-back of DROP and DROPALL first bursts whatever waits in the drop,
// so that the drop gets the user's whole mail in order, then hands the
// loaded table to cmd_drop, which cuts the drop back on any failure.
#include "keskel/pop3_usercmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/newhash.h"
#include "keskel/pop3_args.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_drop.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_mgr.h"
#include "keskel/pop3_paths.h"
#include "keskel/pop3_reply.h"
#include "keskel/pop3_tcp.h"
#include "keskel/pop3_users.h"
#include "keskel/store_burst.h"
#include "keskel/store_files.h"
#include "keskel/store_log.h"
#include "keskel/store_maildir.h"
#include "keskel/store_util.h"
#include "keskel/store_vdom.h"

namespace keskel {

namespace {

const char* kBadArgs = "-ERR incorrect arguments.  Type 'pondet help' for instructions.";

// Scratch - a session record for one user, released on every path
struct Scratch {
    // Held by value, so the &s.p that convert and delete_message pass around stays valid exactly
    // as long as the Scratch does. Each early return after its construction still goes through
    // store_release.
    pop3chan p;
    explicit Scratch(const char* user) {
        cmd_init_pchan(&p);
        p.pswd.clear();
        p.user = user;
    }
    ~Scratch() { store_release(&p); }
    // Copying is ruled out because two copies would each release the same session record.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// Outcome of one copy-back. Apart from ok, each value names the step that stopped convert, and no
// later step was tried. The callers choose their reply and log text from it.
enum class Conv { ok, busy, no_drop, no_index, check, burst, copy };

// convert - a user's drop burst and all bins copied back into the drop
// (*check_rc, when given, receives the drop check's result)
Conv convert(const char* user, bool need_index, std::string& why, int* check_rc = nullptr) {
    // Asked before the record is built, so a user with a session or a running expiry is left alone
    // before any path or index is touched. mgr_busy_user has then already logged the refusal.
    if (mgr_busy_user(user)) return Conv::busy;
    Scratch s(user);
    pop3chan* p = &s.p;
    set_login_bindir(p);
    set_drop_dir(p, "block");
    if (p->drop_dir.empty()) return Conv::no_drop;
    encode_last(p->drop_dir, pget("invalid_chars"));
    // Only DROPALL asks for this. With need_index false, a user without messages goes on to the
    // check and the burst, so mail still waiting in the drop is handled too.
    if (need_index && get_nmsgs(p, p->cfolder.c_str()) <= 0) return Conv::no_index;
    // The raw result goes out through check_rc before it is folded into Conv::check, because
    // drop_retry has to tell -2 from the other failures.
    int rc = mdrop_check(p);
    if (check_rc) *check_rc = rc;
    if (rc != 0) return Conv::check;
    // The burst must come before cmd_drop: the copy-back then writes a table that also holds the
    // mail which was waiting in the drop. On failure, why carries the text that the callers
    // report.
    if (!mdrop_burst(p, &why)) return Conv::burst;
    return cmd_drop(p, 1) ? Conv::ok : Conv::copy;
}

// new_drop_path / old_drop_path - where a drop lies with the escaped and
// hashed name, and where the older hashing put it
std::string new_drop_path(const char* name) {
    std::string d = get_vdrop(name), v = vdm1(name);
    hash_new(d, v.c_str(), pget("invalid_chars"), pint("hash_spool"), 0, nullptr);
    // hash_new may leave a slash at the end. It is removed so that the join below puts exactly one
    // slash before the escaped name. The result is cut at 511 bytes.
    if (!d.empty() && d.back() == '/') d.pop_back();
    return (d + "/" + encode_invalid(v.c_str(), pget("invalid_chars"))).substr(0, 511);
}

// The directory is hashed from the full name, while the caller picks the last component:
// list_users_drops passes vdm1(name), list_diff_drops passes the name itself. No characters are
// escaped here, unlike in new_drop_path.
std::string old_drop_path(const char* name, const std::string& last) {
    std::string d = get_vdrop(name);
    add_hash(d, name);
    return (d + "/" + last).substr(0, 511);
}

std::string drop_entry(const char* name, const std::string& nw, const std::string& old) {
    return std::string(name) + "\r\n  new: " + nw + "\r\n  old: " + old + "\r\n\r\n";
}

}  // namespace

void drop_retry() {
    for (const auto& [u, drop] : drop_waiting()) {
        // a session or an expiry has the user, or the drop is still locked: later
        if (cur_user(u.c_str()) || expiring(u.c_str()) || drop_locked(drop)) continue;
        // The entry has to be taken off before convert runs. cmd_drop may queue the user again,
        // and settling afterwards would wipe out that new entry.
        drop_settled(u);  // cmd_drop puts the user back while the drop stays busy
        std::string why;
        int rc = 0;
        Conv r = convert(u.c_str(), false, why, &rc);
        // A check result of -2 puts the user back with the same drop path for a later pass. Any
        // other failed check is not queued again here.
        if (r == Conv::check && rc == -2) drop_later(u, drop);
        else if (r == Conv::ok) imsg("%s: bins copied back into the drop file", u.c_str());
    }
}

void cmd_users(int c) {
    int n = users_count();
    std::string out = mgr_format("+OK %d (id name drop_user last_bulletin_read)", n) + "\r\n";
    // Room for one line at its longest: a name of up to 79 characters, the index, the flag and CR
    // LF. %20s pads short names but does not cut long ones.
    char buf[160];
    for (int i = 0; i < n; i++) {
        const usrrec* u = user_rec(i);
        snprintf(buf, sizeof buf, "%5d %20s %1d\r\n", i, u->name, u->drop_user);
        out += buf;
    }
    mgr_send(c, out + ".\r\n");
}

void cmd_drop_all(int c) {
    int n = users_count();
    mgr_reply(c, "+OK %d", n);
    for (int i = 0; i < n; i++) {
        // The name is copied because user_name returns a pointer into the user table, and the
        // conversion and the replies still need it afterwards.
        std::string name = user_name(i), why;
        Conv r = convert(name.c_str(), true, why);
        // reply goes to the manager. log is filled only where the log should say more, as with the
        // mdrop_burst text after a burst error; while it is empty, the reply itself is logged.
        std::string reply, log;
        switch (r) {
        case Conv::ok: reply = mgr_format("%d %s converted ok", i, name.c_str()); break;
        case Conv::no_drop:
            reply = mgr_format("%d %s **** error getting drop path while converting", i, name.c_str());
            break;
        case Conv::no_index:
            reply = mgr_format("%d %s **** no valid %s can't convert", i, name.c_str(), "msg.idx");
            break;
        case Conv::check:
            reply = mgr_format("%d %s **** drop check error while converting", i, name.c_str());
            break;
        case Conv::burst:
            reply = mgr_format("%d %s **** burst error while converting", i, name.c_str());
            log = mgr_format("%d %s **** burst error while converting - mdrop_burst() said '%s'", i, name.c_str(),
                             why.c_str());
            break;
        case Conv::busy:
        case Conv::copy:
            reply = mgr_format("%d %s **** error converting", i, name.c_str());
            log = mgr_format("%d %s **** error converting - view log files for details", i, name.c_str());
            break;
        }
        // The finished text is passed as an argument to "%s", so a percent sign in a user name is
        // not read as a format.
        imsg("%s", (log.empty() ? reply : log).c_str());
        mgr_send(c, reply + "\r\n");
    }
    mgr_send(c, ".\r\n");
    tcp_timeout(c);
}

void cmd_drop_one(int c, const char* text) {
    const char* r = text ? text : "";
    // When the lookup fails, mgr_find_user has already sent the -ERR line, so a plain return is
    // enough here.
    int i = mgr_find_user(c, get_nextword(&r));
    if (i < 0) return;
    std::string name = user_name(i), why;
    switch (convert(name.c_str(), false, why)) {
    case Conv::ok: mgr_reply(c, "+OK %s converted ok", name.c_str()); break;
    case Conv::check: mgr_reply(c, "-ERR %s drop check error converting", name.c_str()); break;
    case Conv::burst:
        mgr_reply(c, "-ERR %s burst error converting - mdrop_burst() said '%s'", name.c_str(), why.c_str());
        break;
    // Takes in busy, no_drop and copy. no_index cannot occur, because need_index is false in this
    // call.
    default: mgr_reply(c, "-ERR %s error converting", name.c_str()); break;
    }
}

int list_users_addresses(int c, const std::vector<std::string>& params) {
    if (params.size() != 2) {
        mgr_reply(c, "%s", kBadArgs);
        return 0;
    }
    const std::string& pattern = params[0];
    const std::string& file = params[1];
    // the manager names the file: never through a symbolic link, never open to others
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        mgr_reply(c, "-ERR couldn't open {%s} - %s", file.c_str(), strerror(errno));
        return 0;
    }
    std::string out;
    for (int i = 0; i < users_count(); i++) {
        std::string addr;
        if (get_email_address(user_name(i), pattern.c_str(), addr)) out += addr + "\n";
    }
    // A short write counts as a failure too, so success means that the whole listing went out in
    // one call.
    bool ok = write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    // close stands first in the condition so that it runs whether or not the write succeeded. With
    // the operands swapped, a failed write would leave the descriptor open.
    if (close(fd) != 0 || !ok) {
        emsg("couldn't close file {%s} when listing addresses", file.c_str());
        mgr_reply(c, "-ERR couldn't close {%s}", file.c_str());
        return 0;
    }
    mgr_send(c, ".\r\n");
    return 1;
}

int list_users_drops(int c, const std::vector<std::string>& params) {
    if (params.size() != 1) {
        mgr_reply(c, "%s", kBadArgs);
        return 0;
    }
    std::string out = "+DATA\r\n\r\n";
    for (int i = 0; i < users_count(); i++) {
        const char* name = user_name(i);
        // A plain, case-sensitive substring test without wildcards: "jo" picks both "joe" and
        // "banjo", and an empty pattern picks every user.
        if (!strstr(name, params[0].c_str())) continue;
        out += drop_entry(name, new_drop_path(name), old_drop_path(name, vdm1(name)));
    }
    mgr_send(c, out);
    return 1;
}

int list_diff_drops(int c, const std::vector<std::string>& params) {
    if (!params.empty()) {
        mgr_reply(c, "%s", kBadArgs);
        return 0;
    }
    std::string out = "+DATA\r\n\r\n";
    for (int i = 0; i < users_count(); i++) {
        const char* name = user_name(i);
        std::string nw = new_drop_path(name), old = old_drop_path(name, name);
        if (nw != old) out += drop_entry(name, nw, old);
    }
    mgr_send(c, out);
    return 1;
}

int cmd_delete_message(int c, const std::vector<std::string>& params) {
    if (params.size() < 2) return 0;
    // The last two words are used, so extra words in front are ignored: with "x joe 4" the user is
    // joe and the message is 4.
    int i = mgr_find_user(c, params[params.size() - 2]);
    if (i < 0) return 0;
    int n = msg_number(params.back());
    dmsg("running delete_message for user %s, message number %d", user_name(i), n);
    std::string reason;
    int r = delete_message(user_name(i), n, reason);
    if (!r && !reason.empty()) imsg("%s", reason.c_str());
    return r;
}

// reason is written only when loading the message index or opening the bin index fails. The other
// refusals return 0 and leave it as it was, which is why cmd_delete_message tests it for being
// empty.
int delete_message(const char* user, int n, std::string& reason) {
    int i = users_index_of(find_user(user));
    if (i < 0 || mgr_busy_user(user)) return 0;
    // user_drop also answers an empty path for a connected user, so going on always means having a
    // usable drop path.
    std::string drop = user_drop(i);
    if (drop.empty()) return 0;
    Scratch s(user_name(i));
    pop3chan* p = &s.p;
    p->drop_dir = drop;
    // the bins as the login finds them (hashed directories included)
    set_login_bindir(p);
    char buf[300];
    if (!get_msgidx(p)) {
        snprintf(buf, sizeof buf, "delete_message(): error loading msg index for %s", user);
        reason = buf;
        return 0;
    }
    binhdr bh;
    if (!open_bin_idx(p, &bh)) {
        snprintf(buf, sizeof buf, "delete_message(): open bin index failed for user %s", user);
        reason = buf;
        return 0;
    }
    std::vector<binrec> bins(static_cast<size_t>(p->nbins > 0 ? p->nbins : 0));
    // The bin records follow the header directly, so reading starts sizeof(binhdr) bytes in. With
    // no bins the read is skipped, and a partial read gives up before anything is marked.
    if (!bins.empty() && (fseek(p->bidxf.get(), sizeof(binhdr), SEEK_SET) != 0 ||
                          fread(bins.data(), sizeof(binrec), bins.size(), p->bidxf.get()) != bins.size())) {
        emsg("delete_message(): error reading in binidx for %s", user);
        return 0;
    }
    p->bins = std::move(bins);
    p->bidxf.reset();
    int nmsgs = p->msgs ? static_cast<int>(p->msgs->size()) : 0;
    // Messages are numbered from 1 and the table from 0, so message 1 is element 0. This test is
    // what keeps the n - 1 below inside the table; an absent table counts as 0 messages.
    if (n < 1 || n > nmsgs) {
        emsg("delete_message(): cannot delete message %d as only %d message(s) for user %s", n, nmsgs, user);
        return 0;
    }
    msgrec& m = (*p->msgs)[static_cast<size_t>(n - 1)];
    if (m.deleted != 0) {
        dmsg("delete_message(): msg %d already deleted\n", n);
        return 0;
    }
    // Up to here nothing has been changed, so each earlier return leaves the mailbox as it was.
    // The mark is set in memory first, and the result of close_indexes at the end decides whether
    // the call reports success.
    m.deleted = 1;
    p->clean = 0;
    imsg("delete_message(): message %d for user %s marked as deleted", n, user);
    close1_midx(p);
    int nc = compact_bins(p);
    if (nc > 0) imsg("%d bins compacted\n", nc);
    return close_indexes(p);
}

}  // namespace keskel
