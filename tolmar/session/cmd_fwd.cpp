// cmd_fwd - the recipient chain and the resolution of local recipients
// (see cmd_fwd.h).
//
// The counters nusers/upto/goodusers of the channel decide who answers the
// RCPT: a direct target counts as started and finished at once, a lookup
// counts as started here and as finished by cmd_user; the resolution that
// makes upto 1 gives the reply.
//
// Forward files and ":include:" files are read only when they are what
// they claim to be: opened without following a link, a regular file, owned
// by root, by their user (forward files) or by the server's own user
// (include files), and writable by nobody else.  Anything else could let a
// local user make the root server run a program or write a file.
#include "tolmar/session/cmd_fwd.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/libhooks.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_user.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/hash.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/core/tcp.h"
#include "tolmar/util/virtuser.h"
#include "tolmar/core/smtp_reply.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 8000

namespace tolmar {

// Raised by process_userfwds while it reads one forward file and put back when that file is done.
int usrfwdlvl = 0;

namespace {

// One list for the whole process, not one per channel. process_address consults it before it
// expands an alias, which ends aliases that lead back to each other.
std::vector<std::string> g_donealiases;  // "name@domain" expanded since the last RCPT
int g_fwdnest = 0;                       // forward files being read right now

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Each bracket is removed on its own, so "<a@b>", "<a@b" and "a@b" all give "a@b"; an empty string
// stays empty.
std::string unbracket(std::string s) {
    if (!s.empty() && s.front() == '<') s.erase(0, 1);
    if (!s.empty() && s.back() == '>') s.pop_back();
    return s;
}

// The values of a key are numbered from 0 and the first null ends them. A key without values
// matches nothing, so a caller that wants "no value means everybody" has to test for that itself.
bool match_addr_any(int key, const std::string& addr) {
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(key, i);
        if (!v) return false;
        if (lib_matchaddr(v, addr.c_str())) return true;
    }
}

// rcpt_domain - the lower-case domain of the RCPT being resolved
std::string rcpt_domain(int c) {
    // The last '@' counts, so a quoted local part that holds one does no harm: <"a@b"@Example.org>
    // gives example.org. An address without '@' gives an empty string.
    std::string a = unbracket(chans[c]->e_rcpt.crcpt);
    size_t at = a.rfind('@');
    return at == std::string::npos ? std::string() : lower(a.substr(at + 1));
}

// count_direct - a target added without a lookup; the first finished
// resolution of the RCPT gives the reply
bool count_direct(int c) {
    // All three counters go up together, since nothing is left to wait for. The result is true
    // just for the call that takes upto from 0 to 1; with three remote targets in a row it is
    // true, false, false, and the client gets one 250.
    Chan* ch = chans[c];
    ++ch->nusers;
    ++ch->upto;
    ++ch->goodusers;
    return ch->upto == 1;
}

// The result goes to the cmd_user callback, not to the caller, so code after this call must not
// count on the user being in the chain yet. The callback and the last argument change together
// with the M_TRYLOWERUSR setting.
void lookup_user(int c, const std::string& address) {
    if (strcasecmp(vkc_get(M_TRYLOWERUSR), "always") == 0)
        user_lookup(address, cmd_user_lookup_lwr, c, 1);
    else
        user_lookup(address, cmd_user_lookup_norm, c, 0);
}

// Results of read_checked.
enum : int { SF_OK = 0, SF_NOFILE = 1, SF_UNSAFE = 2 };

// read_checked - open name without following links and read it through the
// descriptor; owner must be uid (when uid >= 0), root or, with allow_self,
// the server's own user.  why gets the reason of a refusal.
int read_checked(const std::string& name, int uid, bool allow_self, std::string& text, std::string& why,
                 uid_t& owner) {
    // O_NONBLOCK keeps the open of a FIFO from hanging the server until a writer turns up, and
    // O_CLOEXEC keeps the descriptor out of programs started later. O_NOFOLLOW concerns the last
    // part of the path.
    int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // ELOOP is how O_NOFOLLOW reports a link. It counts as unsafe, not as missing, so that the
        // callers log it as an error.
        why = errno == ELOOP ? "it is a symbolic link" : strerror(errno);
        return errno == ELOOP ? SF_UNSAFE : SF_NOFILE;
    }
    // Closes the descriptor on each of the returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // The checks look at the open descriptor, not at the name: a file swapped in under the same
    // name after the open is neither checked nor read.
    if (fstat(fd, &st) != 0) {
        why = strerror(errno);
        return SF_NOFILE;
    }
    // Handed back so that process_userfwds can tell a file of root's from one of the user's.
    owner = st.st_uid;
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return SF_UNSAFE;
    }
    // With uid 1000 the owners 0 and 1000 pass. The test for uid >= 0 comes before the cast, as -1
    // would otherwise turn into a huge valid-looking uid.
    bool owner_ok = st.st_uid == 0 || (uid >= 0 && st.st_uid == static_cast<uid_t>(uid)) ||
                    (allow_self && st.st_uid == geteuid());
    if (!owner_ok) {
        why = "owned by uid " + std::to_string(st.st_uid);
        return SF_UNSAFE;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "writable by group or others";
        return SF_UNSAFE;
    }
    // text is filled piece by piece, so after a read error it may hold the first part of the file;
    // it counts only when SF_OK is returned.
    text.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = strerror(errno);
            return SF_NOFILE;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return SF_OK;
}

// "a\n\nb\n" gives "a", "" and "b": empty lines are kept, but the final LF starts no further line.
// A CR before the LF stays and is left to the callers.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// split_targets - the pieces of a forward-file line: runs of ';', ',',
// blanks and tabs outside double quotes separate them
std::vector<std::string> split_targets(const std::string& line) {
    // The quotes stay in the pieces: `a@x; "b c"@y` gives `a@x` and `"b c"@y`. When a quote is
    // never closed, the rest of the line is one piece.
    std::vector<std::string> out;
    std::string cur;
    bool inq = false;
    for (char ch : line) {
        if (ch == '"') inq = !inq;
        if (!inq && (ch == ';' || ch == ',' || ch == ' ' || ch == '\t')) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += ch;
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

bool is_pipe(const std::string& t) { return (!t.empty() && t[0] == '|') || (t.size() > 1 && t[0] == '"' && t[1] == '|'); }

// special_descriptor - "special uid/gid target" with the RCPT domain behind
// the target, so that robots find their domain's settings
std::string special_descriptor(int c, int uid, int gid, const std::string& target, bool with_domain) {
    // With ids 100/50, target "/var/m" and an RCPT in example.org the result is "special 100/50
    // /var/m|example.org".
    std::string t = target;
    if (with_domain) {
        std::string dom = rcpt_domain(c);
        // alias_piece and process_userfwds may have put the domain behind the target already; the
        // search keeps it from standing there twice.
        if (!dom.empty() && t.find("|" + dom) == std::string::npos) t += "|" + dom;
    }
    return "special " + std::to_string(uid) + "/" + std::to_string(gid) + " " + t;
}

// file_ids - the ids for writing a file target; false when the
// configuration refuses file targets
bool file_ids(int& uid, int& gid) {
    // Without a setting the caller's ids stay as they are and the target is allowed. A value of
    // 500 replaces both ids by 500, and -1 refuses.
    const char* v = vkc_getn(M_FILEUID, 0);
    if (!v || !*v) return true;
    int n = atoi(v);
    if (n == -1) return false;
    if (n < 0) n = 0;
    uid = gid = n;
    return true;
}

// alias_piece - one target of an alias of local@dom (class cls)
void alias_piece(int c, std::string piece, const std::string& whole, const std::string& local, const std::string& dom,
                 int cls, int uid, int gid) {
    // Leading blanks and control characters go first, because the tests below look at the start of
    // the piece: " :include:/x" would not be recognised. A piece left empty, as after a trailing
    // comma, is dropped.
    size_t k = 0;
    while (k < piece.size() && static_cast<unsigned char>(piece[k]) >= 1 && static_cast<unsigned char>(piece[k]) <= 32)
        ++k;
    piece.erase(0, k);
    if (piece.empty()) return;
    // An include may stand anywhere in the list: taken as a target it would
    // be a file that receives the mail.
    if (piece.compare(0, 9, ":include:") == 0) {
        process_aliasfwds(c, piece.substr(9));
        return;
    }
    // An alias may name itself to keep a copy: "info" with the targets "info, bob@x" reaches the
    // mailbox info and bob@x. The name goes straight to the user lookup, since process_address
    // would find the same alias again and drop it as already done.
    if (strcasecmp(piece.c_str(), local.c_str()) == 0 || strcasecmp(piece.c_str(), whole.c_str()) == 0) {
        LOG_INFO(" in=%02d: process_address sending self-aliased user_lookup for %s", c, local.c_str());
        lookup_user(c, local + "@" + dom);
        return;
    }
    // A quoted pipe loses its quotes before its domain is added behind it.
    if (piece.size() > 1 && piece.front() == '"' && piece.back() == '"' && is_pipe(piece))
        piece = piece.substr(1, piece.size() - 2);
    std::string target;
    if (piece.find('|') != std::string::npos || piece.find('/') != std::string::npos)
        target = piece + "|" + dom;
    else if (piece.find('@') == std::string::npos && cls == 3)
        target = piece + "@" + dom;
    else
        target = piece;
    // The target may be an alias itself; process_address then comes back here one level deeper.
    process_address(target, c, uid, gid);
}

}  // namespace

void add_fwd_u(int c, const std::string& address, const std::string& uinfo, const std::string& env, long quota,
               int ignore) {
    // Needs a valid channel, as chans[c] is used unchecked. A duplicate returns before anything is
    // changed, so it uses up neither orig nor touches filterusrs.
    Chan* ch = chans[c];
    // Without M_ALLOWDUP an address stands in the chain once. With it, the same address is added
    // again when its env differs, that is when it was reached through another recipient or sender.
    bool allowdup = vkc_true(M_ALLOWDUP);
    for (Fwddata* f = ch->fwdfirst; f; f = f->next) {
        if (f->path != address) continue;
        if (allowdup && f->env != env) continue;
        LOG_DEBUG(" in=%02d: %s is already in the rcpt chain", c, address.c_str());
        return;
    }
    Fwddata* f = new Fwddata();
    f->path = address;
    f->uinfo = uinfo;
    f->env = env;
    f->quota = quota;
    f->ignore = ignore;
    f->cur = ignore;
    f->rty = ignore ? 1 : 0;
    f->time = 0;
    f->orcpt = ch->e_rcpt.orcpt;
    // With no M_ARCINUSER value the node is marked for the archive whatever the recipient; with
    // values, only when the RCPT address matches one. Clearing orig makes sure that further
    // targets of the same RCPT do not take the flags a second time.
    if (ch->e_rcpt.orig == 1) {
        // The first node of the RCPT carries its DSN data and the archive
        // decision.
        if (!vkc_getn(M_ARCINUSER, 0) || match_addr_any(M_ARCINUSER, ch->e_rcpt.crcpt)) f->archive = 1;
        ch->e_rcpt.orig = 0;
        f->flags = ch->e_rcpt.flags;
    }
    // New nodes go to the front, so the chain runs from the newest recipient to the oldest.
    f->next = ch->fwdfirst;
    ch->fwdfirst = f;
    if (vkc_true(M_LOGCHAIN))
        LOG_INFO(" in=%02d: Adding %s to rcpt chain (env=%s, uinfo=%s)", c, address.c_str(), env.c_str(),
                 uinfo.empty() ? "null" : uinfo.c_str());
    // filterusrs collects one bit per kind of recipient: 1 for neither list, 2 for M_FILTERSKIP, 4
    // for M_FILTERONLY, which wins when both match. A message for one plain and one skipped
    // recipient ends with 3.
    std::string bare = unbracket(address);
    int cls = 0;
    if (match_addr_any(M_FILTERSKIP, bare)) cls = 1;
    if (match_addr_any(M_FILTERONLY, bare)) cls = 2;
    ch->filterusrs |= cls == 0 ? 1 : cls == 1 ? 2 : 4;
}

void add_fwd(int c, const std::string& address) {
    // Unlike add_fwd_u this compares the path alone, whatever M_ALLOWDUP says, and it leaves
    // filterusrs untouched.
    Chan* ch = chans[c];
    for (Fwddata* f = ch->fwdfirst; f; f = f->next)
        if (f->path == address) return;
    Fwddata* f = new Fwddata();
    f->path = address;
    f->orcpt = ch->e_rcpt.orcpt;
    f->flags = ch->e_rcpt.flags;
    // Each node added here carries the flags itself; an add_fwd_u that follows for this RCPT finds
    // orig cleared and sets neither flags nor archive.
    ch->e_rcpt.orig = 0;
    f->next = ch->fwdfirst;
    ch->fwdfirst = f;
    if (vkc_true(M_LOGCHAIN)) LOG_INFO(" in=%02d: Adding %s to rcpt chain", c, address.c_str());
}

// The form is "recipient/sender". cmd_alertloop cuts it at the first '/' to show the two parts, so
// the separator must stay the same in both places.
std::string fwd_env(int c) { return chans[c]->e_rcpt.crcpt + "/" + chans[c]->revpath; }

// Adds the channel's fallback addresses to the chain. The counters are not touched and no reply is
// sent here; both remain with the caller.
void add_fallbacks(int c) {
    Chan* ch = chans[c];
    std::string list = ch->fallback;
    size_t start = 0;
    // After the last entry start is set to size + 1, which ends the loop even though it admits
    // start == size. Entries are separated by the byte 7, and empty ones are skipped.
    while (start <= list.size()) {
        size_t sep = list.find('\x07', start);
        std::string e = list.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        start = sep == std::string::npos ? list.size() + 1 : sep + 1;
        if (e.empty()) continue;
        bool special = e[0] == '|' || (e.size() > 1 && e[0] == '"' && e[1] == '|') ||
                       e.find('/') != std::string::npos || e.find('\\') != std::string::npos;
        if (special) {
            // The wrapping comes off from the outside inwards, so '>' must go before the closing
            // quote: `<"|/bin/x">` becomes `"|/bin/x">`, `|/bin/x">`, `|/bin/x"` and at last
            // `|/bin/x`.
            std::string t = e.substr(1);
            if (!t.empty() && t[0] == '"') t.erase(0, 1);
            if (!t.empty() && t.back() == '>') t.pop_back();
            if (!t.empty() && t.back() == '"') t.pop_back();
            int uid = 0, gid = 0;
            if (!t.empty() && t[0] != '|' && !file_ids(uid, gid)) {
                LOG_ERR(" in=%02d: File target %s dropped: writetofile_default_user refuses file targets", c,
                        t.c_str());
                continue;
            }
            add_fwd_u(c, "<" + t + ">", special_descriptor(c, uid, gid, t, false), fwd_env(c), 0, 0);
            LOG_INFO(" in=%02d: adding special fallback address %s", c, t.c_str());
        } else {
            std::string out;
            virt_apply(ch->e_rcpt.crcpt, out, e);
            add_fwd(c, out);
            LOG_INFO(" in=%02d: adding fallback address %s", c, out.c_str());
        }
    }
}

// Resolves one target, trying three kinds in order: a file or program, a remote address, a local
// name. The first two go into the chain at once. A local name is expanded when it is an alias,
// each member coming back here through alias_piece, and otherwise goes to the user lookup.
void process_address(const std::string& addr2, int c, int uid, int gid) {
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    std::string t = addr2;
    size_t k = 0;
    while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
    t.erase(0, k);
    if (t == "\"\"") return;
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    // The tests below read t[0], so nothing empty may pass.
    if (t.empty()) return;
    LOG_ERR(" in=%02d: process_address (%s) (%d/%d)", c, t.c_str(), uid, gid);

    // This stands before the search for '@': a path or a command line may contain one and must not
    // be split as an address.
    if (t.find('/') != std::string::npos || t[0] == '|') {
        if (count_direct(c)) {
            smtp_reply(c, "250 Command RCPT  OK\r\n");
            LOG_INFO(" in=%02d: Command RCPT OK (special delivery accepted)", c);
        }
        // Whatever does not start with a bar is a file, also when a domain
        // follows it behind a bar.
        if (t[0] != '|' && !file_ids(uid, gid)) {
            LOG_ERR(" in=%02d: File target %s dropped: writetofile_default_user refuses file targets", c, t.c_str());
            return;
        }
        std::string desc = special_descriptor(c, uid, gid, t, true);
        add_fwd_u(c, "<" + t + ">", desc, fwd_env(c), 0, 0);
        LOG_INFO(" in=%02d: process_address adding %s to fwdpath", c, desc.c_str());
        return;
    }

    // The search runs from the end and stops at a quote, so an '@' inside a quoted local part is
    // not taken: `"a@b"@c.org` splits before c.org.
    size_t at = std::string::npos;
    for (size_t i = t.size(); i-- > 0;) {
        if (t[i] == '"') break;
        if (t[i] == '@') {
            at = i;
            break;
        }
    }
    // "bob@" counts as having no domain, yet its local part is "bob" without the '@'.
    bool hasdom = at != std::string::npos && at + 1 < t.size();
    std::string dom = hasdom ? lower(t.substr(at + 1)) : "";
    std::string local = at == std::string::npos ? t : t.substr(0, at);
    // A name without a domain is treated as local. Class 0 is a domain that is not ours.
    int cls = hasdom ? lib_isme(dom.c_str()) : 1;
    if (hasdom && cls == 0) {
        if (count_direct(c)) {
            smtp_reply(c, "250 Command RCPT User OK\r\n");
            LOG_INFO(" in=%02d: Command RCPT OK (redirection to remote user)", c);
        }
        // The address is added as it was written; lower case was applied to the copy in dom only.
        add_fwd(c, "<" + t + ">");
        LOG_INFO(" in=%02d: process_address adding %s to fwdpath", c, ("<" + t + ">").c_str());
        return;
    }

    std::string out;
    int found = get_alias(local, out, hasdom ? dom.c_str() : nullptr);
    // A value of M_ALIASDOM starts with a domain pattern that ends at the first blank. A match
    // means that the domain has aliases of its own, which decides about the fallback below.
    bool dommatched = false;
    if (hasdom) {
        for (int i = 0; !dommatched; ++i) {
            const char* v = vkc_getn(M_ALIASDOM, i);
            if (!v) break;
            std::string pat = v;
            size_t sp = pat.find(' ');
            if (sp != std::string::npos) pat.resize(sp);
            dommatched = lib_matchdom(pat.c_str(), dom.c_str()) != 0;
        }
    }
    // The aliases without a domain are a second chance. They are never tried in class 3, and for a
    // domain matched above only when M_ALIASFALL is on.
    if (!found && cls != 3 && (vkc_true(M_ALIASFALL) || !dommatched)) found = get_alias(local, out, nullptr);
    // From here on a bare name belongs to the server's own domain, so the lookup and the list of
    // done aliases get a full address.
    if (!hasdom) dom = lib_domainname();

    if (!found) {
        LOG_INFO(" in=%02d: process_address sending user_lookup for %s", c, local.c_str());
        lookup_user(c, local + "@" + dom);
        return;
    }
    if (out.find('@') == std::string::npos)
        LOG_INFO(" in=%02d: got alias (%s)@%s for %s", c, out.c_str(), dom.c_str(), local.c_str());
    else
        LOG_INFO(" in=%02d: got alias (%s) for %s", c, out.c_str(), local.c_str());
    // With "a" leading to "b" and "b" to "a", the second visit to "a" ends here. It is not
    // counted, as the first visit already was.
    if (donealiases_check(local, dom)) {
        LOG_INFO(" in=%02d: process_address already done alias %s", c, (local + "@" + dom).c_str());
        return;
    }
    // The entry must be made before the members are resolved, because they recurse into this
    // function and would otherwise expand the same alias without end.
    donealiases_add(local, dom);
    // The alias itself counts as one finished target. The client therefore has its 250 before a
    // member is resolved, and the members find upto at 1 or more and send no second reply.
    if (count_direct(c)) {
        smtp_reply(c, "250 Command RCPT User found OK\r\n");
        LOG_INFO(" in=%02d: Command RCPT OK (got aliases)", c);
        ch->hackchan = 1;
    }
    LOG_DEBUG(" in=%02d: process_address crunching alias %s", c, out.c_str());
    std::string rest = out;
    for (;;) {
        // The list is cut at commas while one is left and at semicolons only after that: "a,b;c"
        // gives "a", then "b", and leaves "c" for the call after the loop.
        char sep = rest.find(',') != std::string::npos ? ',' : ';';
        size_t p = rest.find(sep);
        if (p == std::string::npos) break;
        std::string piece = rest.substr(0, p);
        rest.erase(0, p + 1);
        LOG_DEBUG(" in=%02d: alias pulled off (%s), remaining (%s)", c, piece.c_str(), rest.c_str());
        alias_piece(c, piece, t, local, dom, cls, uid, gid);
    }
    LOG_DEBUG(" in=%02d: alias left with (%s)", c, rest.c_str());
    // The loop only passes on what stands before a separator, so the last target, or the single
    // one, is handled here.
    alias_piece(c, rest, t, local, dom, cls, uid, gid);
}

void process_aliasfwds(int c, const std::string& fname) {
    std::string text, why;
    uid_t owner = 0;
    // With uid -1 no ordinary user is accepted as owner, just root and the server's own user.
    int r = read_checked(fname, -1, true, text, why, owner);
    if (r == SF_NOFILE) {
        LOG_INFO(" in=%02d: Cannot open alias include file %s:%s", c, fname.c_str(), why.c_str());
        return;
    }
    if (r == SF_UNSAFE) {
        LOG_ERR(" in=%02d: Ignoring alias include file %s: %s", c, fname.c_str(), why.c_str());
        return;
    }
    for (std::string line : split_lines(text)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // A line with a bar may be a command whose arguments need their blanks; other lines lose
        // theirs.
        if (line.find('|') == std::string::npos) strip_spaces(line);
        std::string clean;
        // process_address puts its own brackets around what it adds, so those in the file are
        // taken off first.
        for (char ch : line)
            if (ch != '<' && ch != '>') clean += ch;
        LOG_INFO(" in=%02d: forwarding to %s, from alias includefile %s", c, clean.c_str(), fname.c_str());
        // The whole line is one target; a comma does not split it here. An empty line is dropped
        // by process_address.
        process_address(clean, c, 0, 0);
    }
}

// Reads a forward file and resolves its targets, returning how many were handed on. 0 stands for a
// file that is missing, refused or already done, and also for one that contains "$user": its
// targets are added all the same, but the caller sees the result of a user without forwarding.
int process_userfwds(int c, const std::string& fname, int uid, int gid, const std::string& dom) {
    // The lookup of a nested user sets usrfwdlvl to 0 again; the level is
    // restored on the way out rather than counted down, and the nesting
    // count, which nobody resets, cuts a chain of forward files even when
    // every lookup answers at once.
    struct Level {
        // The initializer runs before the constructor's body, so saved holds the level from before
        // the increment.
        int saved = usrfwdlvl;
        Level() {
            ++usrfwdlvl;
            ++g_fwdnest;
        }
        ~Level() {
            usrfwdlvl = saved;
            --g_fwdnest;
        }
    } level;
    // Both counts already include this file, so five nested files are read and the sixth is
    // refused.
    if (usrfwdlvl >= 6 || g_fwdnest >= 6) {
        LOG_ERR(" in=%02d: *ERROR* user forward files have exceed safe recusion depth at %s", c, fname.c_str());
        return 0;
    }
    if (cmd_doneuserfwd(c, fname)) {
        LOG_ERR(" in=%02d: *ERROR* self-referential forward file chain stopped at %s", c, fname.c_str());
        return 0;
    }
    // Noted before the file is read: a target that leads back to the same user meets the check
    // above while this file is still being worked on. The entry stays until cmd_clearuserfwds.
    cmd_adduserfwd(c, fname);
    std::string text, why;
    uid_t owner = 0;
    int r = read_checked(fname, uid, false, text, why, owner);
    if (r == SF_NOFILE) return 0;
    if (r == SF_UNSAFE) {
        LOG_ERR(" in=%02d: Ignoring forward file %s: %s", c, fname.c_str(), why.c_str());
        return 0;
    }
    // Programs and files run and written for uid 0 need a file that only
    // root could have written.
    bool may_special = !(uid == 0 && owner != 0);
    auto special_ok = [&](const std::string& target) {
        if (may_special) return true;
        LOG_ERR(" in=%02d: Refusing %s from forward file %s: not owned by root", c, target.c_str(), fname.c_str());
        return false;
    };
    bool keep = false;
    int n = 0;
    for (std::string line : split_lines(text)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        // A line of a single character is skipped like an empty one.
        if (line.size() <= 1) continue;
        LOG_INFO(" in=%02d: forwarding to %s, from forwardfile %s", c, line.c_str(), fname.c_str());
        // A program line is kept whole, as split_targets would cut the command at its blanks and
        // commas. `"|/bin/x a, b"` with dom d.org becomes `|/bin/x a, b|d.org`.
        if (is_pipe(line)) {
            std::string target = line;
            if (target[0] == '"') {
                target.erase(0, 1);
                if (!target.empty() && target.back() == '"') target.pop_back();
            }
            if (!dom.empty()) target += "|" + dom;
            if (!special_ok(target)) continue;
            process_address(target, c, uid, gid);
            ++n;
            continue;
        }
        // Blanks separate addresses as commas do, except inside quotes:
        // removing them first would glue "a@x b@y" into one address.
        for (const std::string& q : split_targets(line)) {
            std::string piece = q;
            if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"') piece = piece.substr(1, piece.size() - 2);
            if (piece.empty()) continue;
            // Only the first five characters are compared, in all lower or all upper case.
            if (piece.compare(0, 5, "$user") == 0 || piece.compare(0, 5, "$USER") == 0) {
                keep = true;
                continue;
            }
            if ((piece[0] == '|' || piece.find('/') != std::string::npos) && !special_ok(piece)) continue;
            process_address(piece, c, uid, gid);
            // Counts what was handed on, including a target that process_address then drops as a
            // duplicate or a done alias.
            ++n;
        }
    }
    return keep ? 0 : n;
}

// Only commas outside quotes separate the targets here; unlike in a forward file, blanks do not,
// so `|/bin/x a b` stays one target.
int cmd_add_forward(const std::string& addr, int c, int xconfuid, int xconfgid) {
    int n = 0;
    bool inq = false;
    size_t start = 0;
    // Blank pieces are neither resolved nor counted: "a@x,,b@y" gives 2.
    auto resolve = [&](const std::string& piece) {
        if (piece.find_first_not_of(" \t") == std::string::npos) return;
        process_address(piece, c, xconfuid, xconfgid);
        ++n;
    };
    for (size_t i = 0; i < addr.size(); ++i) {
        if (addr[i] == '"') {
            inq = !inq;
        } else if (addr[i] == ',' && !inq) {
            resolve(addr.substr(start, i - start));
            start = i + 1;
        }
    }
    // Targets before the open quote are already resolved and stay counted; only the rest is
    // dropped. `a@x,"b,c` returns 1.
    if (inq) {
        LOG_INFO(" in=%02d: No close-quotes for forward rule (%s)", c, addr.c_str());
        return n;
    }
    resolve(addr.substr(start));
    return n;
}

namespace {

// rule_split - pattern and targets of a rule value; with tabs, a tab also
// ends the pattern; further blanks (and tabs) are skipped
bool rule_split(const char* v, bool tabs, std::string& pat, std::string& targets) {
    std::string s = v;
    size_t sp = s.find_first_of(tabs ? " \t" : " ");
    if (sp == std::string::npos) return false;
    pat = lower(s.substr(0, sp));
    size_t t = s.find_first_not_of(" \t", sp);
    if (t == std::string::npos) return false;
    targets = s.substr(t);
    return true;
}

}  // namespace

// Pass 0 matches rules against the recipient, pass 1 against the sender. Each matching rule is
// applied, not just the first, and the result is the number of targets from all of them, 0 when
// none fits.
int do_conf_fwds(const std::string& path, const std::string& frompath, int c) {
    std::string rcpt = lower(unbracket(path)), from = lower(unbracket(frompath));
    int n = 0;
    for (int pass = 0; pass < 2; ++pass) {
        int key = pass == 0 ? M_FORWARD : M_FORWARDWHENFROM;
        const std::string& subject = pass == 0 ? rcpt : from;
        for (int i = 0;; ++i) {
            const char* v = vkc_getn(key, i);
            if (!v) break;
            std::string pat, targets;
            // Only the rules by sender accept a tab after the pattern; in M_FORWARD a blank must
            // end it.
            if (!rule_split(v, pass == 1, pat, targets)) continue;
            if (!lib_matchaddr(pat.c_str(), subject.c_str())) continue;
            LOG_INFO(pass == 0 ? " in=%02d: config file forwarding command matched %s to %s (to %s)"
                               : " in=%02d: config file forwarding on from command matched %s to %s (to %s)",
                     c, rcpt.c_str(), pat.c_str(), targets.c_str());
            // Commands and paths are used as written; address targets go through virt_apply
            // together with the recipient.
            std::string t = targets;
            if (targets.find('|') == std::string::npos && targets.find('/') == std::string::npos)
                virt_apply(rcpt, t, targets);
            n += cmd_add_forward(t, c, 0, 0);
        }
    }
    return n;
}

// Works like do_conf_fwds on the cc keys, with two differences: a tab may end the pattern in both
// passes, and a target skips virt_apply when it starts as a pipe or contains a slash or backslash,
// not for a bar further on.
int do_conf_ccs(const std::string& path, const std::string& frompath, int c) {
    std::string rcpt = lower(unbracket(path)), from = lower(unbracket(frompath));
    int n = 0;
    for (int pass = 0; pass < 2; ++pass) {
        int key = pass == 0 ? M_FORWARDCC : M_FORWARDWHENFROMCC;
        const std::string& subject = pass == 0 ? rcpt : from;
        for (int i = 0;; ++i) {
            const char* v = vkc_getn(key, i);
            if (!v) break;
            std::string pat, targets;
            if (!rule_split(v, true, pat, targets)) continue;
            if (!lib_matchaddr(pat.c_str(), subject.c_str())) continue;
            LOG_INFO(pass == 0 ? " in=%02d: config file cc forwarding command matched %s to %s"
                               : " in=%02d: config file cc forwarding on from command matched %s to %s",
                     c, rcpt.c_str(), pat.c_str());
            std::string t = targets;
            if (!is_pipe(targets) && targets.find('/') == std::string::npos && targets.find('\\') == std::string::npos)
                virt_apply(rcpt, t, targets);
            n += cmd_add_forward(t, c, 0, 0);
        }
    }
    return n;
}

int donealiases_check(const std::string& xname, const std::string& dom) {
    std::string key = xname + "@" + dom;
    for (const auto& s : g_donealiases)
        if (strcasecmp(s.c_str(), key.c_str()) == 0) return 1;
    return 0;
}

void donealiases_add(const std::string& xname, const std::string& dom) { g_donealiases.push_back(xname + "@" + dom); }
// Has to run between one RCPT and the next: an alias still on the list would be taken as done and
// add nobody for the new recipient.
void donealiases_clear() { g_donealiases.clear(); }

// File names are compared exactly, as their case matters.
int cmd_doneuserfwd(int c, const std::string& fname) {
    for (const auto& s : chans[c]->userfwds)
        if (s == fname) return 1;
    return 0;
}

void cmd_adduserfwd(int c, const std::string& fname) { chans[c]->userfwds.push_back(fname); }
void cmd_clearuserfwds(int c) {
    if (cmd_chan_ok(c)) chans[c]->userfwds.clear();
}

}  // namespace tolmar
