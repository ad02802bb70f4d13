// cmd_user - user lookups of local recipients and their drop paths
// (see cmd_user.h).
//
// The local part of an address ends up in file names ("$user$", "~", the
// hashed drop name), so a name that could climb out of the drop directory
// or hide as a dot file is an unknown user here, whatever the method said.
#include "tolmar/session/cmd_user.h"

#include <grp.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/libhooks.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_fwd.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/misc.h"
#include "tolmar/core/tcp.h"
#include "tolmar/util/virtuser.h"
#include "tolmar/core/smtp_reply.h"
#include "vk_conf/vk_conf.h"

// Turns a local recipient into delivery nodes and decides the RCPT reply. user_lookup counts the
// lookup in nusers and pauses the channel. The answer line then reaches cmd_user_lookup at once
// for the internal and password methods, or later through the queue's callback. cmd_user_lookup
// counts it in upto, splits it into address, drop, ids and options, and adds the targets or passes
// a refusal to negative_answer. The first answer (upto 1) produces the SMTP reply, while later
// failures go to lost_target. Both counters live in the channel, and finish lets input go on when
// they are equal.
#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 9000

namespace tolmar {

namespace {

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 0x7f would be where char is signed.
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// word - the next blank-separated word of s from *pos; *pos moves behind it
std::string word(const std::string& s, size_t* pos) {
    size_t b = s.find_first_not_of(' ', *pos);
    // With nothing but blanks left, *pos moves to the end, so further calls keep returning "" and
    // missing fields simply come out empty.
    if (b == std::string::npos) {
        *pos = s.size();
        return "";
    }
    size_t e = s.find(' ', b);
    if (e == std::string::npos) e = s.size();
    *pos = e;
    return s.substr(b, e - b);
}

void replace_all(std::string& s, const std::string& what, const std::string& with) {
    // The search resumes behind the inserted text, so a replacement that itself contains the
    // pattern is not expanded again. The pattern must not be empty, or the loop would not end.
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size())) s.replace(p, what.size(), with);
}

// vdomain_fields - prefix, key text, domain pattern and drop directory of a
// legacy vdomain line
void vdomain_fields(const std::string& line, std::string& pref, std::string& pat, std::string& drop) {
    // Example: "sales key *.example.com /var/mail/sales" gives prefix "sales", pattern
    // "*.example.com" and drop "/var/mail/sales". The second word is read just to step over it.
    // The drop is the whole rest of the line, so it may contain blanks.
    size_t pos = 0;
    pref = word(line, &pos);
    word(line, &pos);
    pat = word(line, &pos);
    size_t b = line.find_first_not_of(' ', pos);
    drop = b == std::string::npos ? "" : line.substr(b);
    // Trailing blanks and control characters (1 to 32) are cut so that a stray CR or tab does not
    // become part of the directory name.
    while (!drop.empty() && static_cast<unsigned char>(drop.back()) >= 1 &&
           static_cast<unsigned char>(drop.back()) <= 32)
        drop.pop_back();
}

std::string separator() {
    std::string sep = vkc_get(M_VDOMSEP);
    // The separator is exactly one character: "_" when none is configured, otherwise the first
    // character of the setting.
    if (sep.empty()) sep = "_";
    sep.resize(1);
    return sep;
}

int mail_gid() {
    long sz = sysconf(_SC_GETGR_R_SIZE_MAX);
    // sysconf may return -1 for "no fixed limit", hence the 4096 start. On ERANGE the buffer
    // doubles and the call repeats, until the buffer has reached 1 MiB.
    std::vector<char> buf(sz > 0 ? static_cast<size_t>(sz) : 4096);
    group gr{};
    group* res = nullptr;
    while (getgrnam_r("mail", &gr, buf.data(), buf.size(), &res) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return res ? static_cast<int>(res->gr_gid) : 0;
}

// rcpt_domain - the lowercased domain of the RCPT address, else the primary
std::string rcpt_domain(Chan* ch) {
    std::string r = ch->e_rcpt.crcpt;
    size_t at = r.rfind('@');
    if (at == std::string::npos) return lower(lib_domainname());
    std::string d = r.substr(at + 1);
    if (!d.empty() && d.back() == '>') d.pop_back();
    return lower(d);
}

// refuse_rcpt - one refusal of the reply table, or its delayed form
void refuse_rcpt(int c, const std::string& reply, const char* delayed, const char* logline, bool log_addr) {
    Chan* ch = chans[c];
    if (log_addr)
        LOG_INFO(logline, c, ch->e_rcpt.crcpt.c_str());
    else
        LOG_INFO(logline, c);
    // In delayed mode the client still gets a 250. The refusal travels as a node whose last
    // argument is 1, the same form lost_target uses, with the delayed text in place of a drop
    // descriptor.
    if (vkc_true(M_DELAY_BADRCPT)) {
        std::string env = fwd_env(c);
        LOG_INFO(" in=%02d: delayed DSN for %s", c, env.c_str());
        add_fwd_u(c, ch->e_rcpt.crcpt, delayed, env, 0, 1);
        smtp_reply(c, "250 Command RCPT accepted\r\n");
        return;
    }
    smtp_reply(c, reply.c_str());
}

// Every handled answer must end here, except one replaced by a lowercase retry. Calling it before
// new targets are added could resume input while their lookups are still open.
void finish(int c) {
    Chan* ch = chans[c];
    if (ch->upto == ch->nusers) tcp_unpause(c);
}

// tilde_path - "~rest" as the user's home directory and rest; without an
// entry the path loses its first two characters
std::string tilde_path(const std::string& path, const std::string& local, const std::string& dom) {
    std::string name = local;
    // With home "/home/bob", "~/mail/" becomes "/home/bob/mail". The closing slash goes so that a
    // suffix such as ".mdir" joins the last name. Without an entry the same path becomes "mail/".
    lookup_passwd* pw = mygetpwnam(name, dom);
    std::string out;
    if (pw) {
        out = pw->dir + path.substr(1);
        if (!out.empty() && out.back() == '/') out.pop_back();
    } else {
        out = path.size() > 2 ? path.substr(2) : "";
    }
    return out;
}

// drop_from_config - the drop path of "config[name]" for local at dom
std::string drop_from_config(const std::string& cname, const std::string& local, const std::string& dom) {
    bool maildir = vkc_true(M_MAILDIR) != 0;
    std::string home = vkc_sgetn(M_MAILHOME, 0);
    bool prefix = vkc_true(M_DROPPRE) != 0;
    std::string pref;
    // This branch builds a drop path below the drop directory, also for maildir when no maildir
    // home is set. Later settings override earlier ones: the general directory, then a matching
    // alternative, then the directory of a matching vdomain line.
    if (!maildir || home.empty()) {
        std::string path = vkc_sgetn(M_DROPDIR, 0);
        get_altdrop(path, dom);
        get_vdomdrop(path, dom, pref);
        replace_all(path, "$user$", local);
        if (!path.empty() && path[0] == '~') {
            path = tilde_path(path, local, dom);
        } else {
            std::string name = cname;
            if (name.empty()) {
                name = local;
                // The local part may already carry the vdomain prefix. With pref "sales_",
                // "sales_bob" is cut to "bob", so the line that builds the path can put the prefix
                // back once, or leave it out, as the setting says.
                if (!pref.empty() && name.compare(0, pref.size(), pref) == 0) name.erase(0, pref.size());
            }
            add_hash(path, name);
            path += (prefix ? pref : "") + name;
        }
        if (maildir) path += ".mdir";
        return path;
    }
    std::string path = home;
    // The list ends at the first null entry. There is no break on a match, so the last matching
    // line wins. Lines without a directory behind the blank are skipped.
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_MAILALTHOME, i);
        if (!v) break;
        const char* sp = strchr(v, ' ');
        if (!sp || !sp[1]) continue;
        std::string pat(v, static_cast<size_t>(sp - v));
        if (lib_matchdom(pat.c_str(), dom.c_str())) path = sp + 1;
    }
    // A home that contains "$user$" or starts with "~" already names the user's place. Just the
    // plain directory form gets the hash, the optional prefix and the name appended.
    if (path.find("$user$") != std::string::npos) {
        replace_all(path, "$user$", local);
    } else if (!path.empty() && path[0] == '~') {
        path = tilde_path(path, local, dom);
    } else {
        std::string name = local;
        add_hash(path, name);
        get_vdomdrop(path, dom, pref);
        path += (prefix ? pref : "") + name;
    }
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// quota_option - bytes of quota="n[kKmM]"; 0 for none or an empty value
long quota_option(const std::string& opts, bool* found) {
    *found = false;
    size_t p = opts.find("quota=\"");
    if (p == std::string::npos) return 0;
    const char* s = opts.c_str() + p + 7;
    char* end = nullptr;
    // quota="5M" gives 5 * 1048576 = 5242880. A minus sign is dropped, and values above 2147483647
    // are cut to that, so "3000M" (3145728000) ends at the cap. Without digits nothing counts as
    // found.
    long long v = strtoll(s, &end, 10);
    if (end == s) return 0;
    if (v < 0) v = -v;
    if (*end == 'k' || *end == 'K') v *= 1024;
    if (*end == 'm' || *end == 'M') v *= 1048576;
    if (v > 2147483647LL) v = 2147483647LL;
    *found = true;
    return static_cast<long>(v);
}

// fwd_targets - apply the fwd="..." option; false when the own drop is not
// to be delivered
bool fwd_targets(int c, const std::string& opts, const std::string& addr, int uid, int gid) {
    size_t p = opts.find("fwd=\"");
    // No fwd option, or an empty one, means normal delivery to the own drop. Once a list is
    // present, the own drop is kept just when "$user" is among its items.
    if (p == std::string::npos) return true;
    size_t b = p + 5;
    size_t e = opts.find('"', b);
    std::string val = opts.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (val.empty()) return true;
    LOG_INFO(" in=%02d: Got fwd=\"%s\" for user %s", c, val.c_str(), addr.c_str());
    bool own = false;
    std::string dom = rcpt_domain(chans[c]);
    size_t pos = 0;
    while (pos <= val.size()) {
        size_t comma = val.find(',', pos);
        std::string item = val.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // Setting pos past the end stops the loop after the last item. A trailing comma leaves pos
        // equal to the size, which costs one more round with an empty item that is skipped.
        pos = comma == std::string::npos ? val.size() + 1 : comma + 1;
        size_t lead = item.find_first_not_of(' ');
        if (lead == std::string::npos) continue;
        item.erase(0, lead);
        if (!strcasecmp(item.c_str(), "$user")) {
            own = true;
            continue;
        }
        if (item[0] == '$') {
            LOG_DEBUG(" in=%02d: Ignoring invalid forward info (%s)", c, item.c_str());
            continue;
        }
        std::string result = item;
        if (result.size() > 1 && result[0] == '\'' && result[1] == '|') {
            // a quoted pipe keeps its command, not its quotes
            result.erase(0, 1);
            if (!result.empty() && result.back() == '\'') result.pop_back();
        }
        // Pipes and anything with a slash or backslash bypass the virtual mapping. Other items are
        // mapped first, and one that maps to an empty string is dropped.
        if (result[0] != '|' && result.find('/') == std::string::npos && result.find('\\') == std::string::npos) {
            std::string out;
            virt_apply(addr, out, result);
            result = out;
        }
        if (result.empty()) continue;
        if (result[0] == '|') {
            LOG_INFO(" in=%02d: adding %s from user (%s) fwd", c, result.c_str(), addr.c_str());
            char ids[48];
            snprintf(ids, sizeof ids, "special %d/%d ", uid, gid);
            // The command runs under the ids of the user who owns the forward, so they are written
            // into the descriptor: "special 501/20 |cmd|example.com".
            add_fwd_u(c, "<" + result + ">", ids + result + "|" + dom, fwd_env(c), 0, 0);
        } else if (result.find('@') != std::string::npos) {
            LOG_INFO(" in=%02d: adding %s from user (%s) fwd", c, result.c_str(), addr.c_str());
            add_fwd(c, "<" + result + ">");
        } else {
            LOG_DEBUG(" in=%02d: Ignoring invalid forward info (%s)", c, result.c_str());
        }
    }
    return own;
}

// The address a lookup answered at once (the internal and password-file
// methods) is about: their "-ERR" answers do not name it.
std::string g_sync_addr;

struct SyncLookup {
    // The member initialiser runs before the constructor body, so the outer lookup's address is
    // saved before it is overwritten, and the destructor puts it back when the nested lookup
    // returns.
    std::string saved = g_sync_addr;  // a lookup may start others (forward files)
    explicit SyncLookup(const std::string& addr) { g_sync_addr = addr; }
    ~SyncLookup() { g_sync_addr = saved; }
};

}  // namespace

void lost_target(int c, const std::string& target, const char* why) {
    Chan* ch = chans[c];
    std::string t = target;
    if (t.find('@') == std::string::npos) t += "@" + (chandoms[c].empty() ? lib_domainname() : chandoms[c]);
    if (t.front() != '<') t = "<" + t + ">";
    LOG_ERR(" in=%02d: %s, reached through %s, %s: reported to the sender", c, t.c_str(),
            ch->e_rcpt.crcpt.c_str(), why);
    add_fwd_u(c, t, std::string("550 ") + why + " (reached through " + ch->e_rcpt.crcpt + ")", fwd_env(c), 0, 1);
}

namespace {

// Handles "-ERR" and "-DEAD" lines after upto has been counted. It either starts one lowercase
// retry and returns with the channel still paused, or settles the failure and calls finish.
void negative_answer(int c, const std::string& line, int trylower, const std::string& addr_word) {
    Chan* ch = chans[c];
    bool dead = line.compare(0, 5, "-DEAD") == 0;
    if (!dead && trylower) {
        const char* lw = vkc_get(M_TRYLOWERUSR);
        size_t at = addr_word.find('@');
        std::string local = addr_word.substr(0, at);
        bool caps = false;
        // Capitals are looked for in the local part alone. Without one, a lowercase retry would
        // ask for the same user again.
        for (char ch2 : local)
            if (ch2 >= 'A' && ch2 <= 'Z') caps = true;
        if (strcasecmp(lw, "false") != 0 && caps) {
            // Both counts are taken back because the retry counts itself again. For a first answer
            // they go from 1/1 to 0/0 and return to 1/1, so the retry's answer still sees upto 1
            // and gives the reply. Its callback passes trylower 0, which prevents a second retry.
            --ch->upto;
            --ch->nusers;
            std::string addr = addr_word;
            if (at == std::string::npos && !chandoms[c].empty()) addr += "@" + chandoms[c];
            LOG_INFO(" in=%02d: Attempting lowercase lookup of %s", c, addr.c_str());
            user_lookup(addr, cmd_user_lookup_lwr, c, 1);
            return;
        }
    }
    // curruser is cleared after it is recorded, so a further failing answer does not record the
    // same name twice.
    if (!ch->curruser.empty()) baduser_add(ch->curruser.c_str());
    ch->curruser.clear();
    if (ch->upto == 1) {
        // A dead database gets a temporary 450 and skips the fallback addresses, since it says
        // nothing about whether the user exists. Fallbacks apply to unknown users.
        if (dead) {
            fail_add("Command failed: RCPT Authent processes misbehaving");
            refuse_rcpt(c, "450 Command RCPT User not OK. User database is down or broken. Try again later.\r\n",
                        "401 The user authentication on this system is down. Please try again later",
                        " in=%02d: Command RCPT NOT OK (auth process timedout or dead)", false);
        } else {
            fail_add("Command failed: RCPT Unknown user");
            if (!ch->fallback.empty()) {
                smtp_reply(c, "250 Command RCPT Address OK\r\n");
                add_fallbacks(c);
                LOG_INFO(" in=%02d: Command RCPT OK (got fallback address)", c);
            } else {
                refuse_rcpt(c, "550 Command RCPT User " + ch->e_rcpt.crcpt + " not OK\r\n", "501 Unknown recipient",
                            " in=%02d: Command RCPT %s NOT OK (no such user)", true);
            }
        }
    } else {
        // The RCPT was answered already (an alias or a forward led here):
        // the sender hears of this target by a delivery report.
        std::string t = g_sync_addr.empty() ? addr_word : g_sync_addr;
        // The stored address matters for locally made answers: the second word of "-ERR User not
        // found" is "User", not the recipient. Queued answers arrive after user_lookup has
        // returned and normally use their own address word.
        if (t.find('@') == std::string::npos && !chandoms[c].empty()) t += "@" + chandoms[c];
        lost_target(c, t, dead ? "the user database could not be asked" : "no such user here");
    }
    finish(c);
}

}  // namespace

int user_name_ok(const std::string& local) {
    // Dots are refused just at the front, so "a.b" passes.
    if (local.empty() || local == "." || local == ".." || local[0] == '.') return 0;
    // The loop variable is unsigned on purpose. As a signed char, bytes above 0x7f would be
    // negative and fail the <= 0x20 test.
    for (unsigned char ch : local)
        if (ch <= 0x20 || ch == 0x7f || ch == '/' || ch == '\\') return 0;
    return 1;
}

void user_addprefix(std::string& user, const std::string& dom) {
    int n = vkc_n(M_VDOMAIN);
    for (int i = 0; i < n; ++i) {
        std::string pref, pat, drop;
        vdomain_fields(vkc_sgetn(M_VDOMAIN, i), pref, pat, drop);
        // Lines without a pattern are skipped and the first match ends the search. For prefix
        // "sales" and separator "_", "bob" becomes "sales_bob". With no match the name stays as it
        // was.
        if (pat.empty() || !match_wild_s(pat.c_str(), dom.c_str())) continue;
        user = pref + separator() + user;
        return;
    }
}

void get_altdrop(std::string& drop, const std::string& dom) {
    // Unlike the vdomain search, this one runs through the whole list, so a later match replaces
    // an earlier one. Without a match drop keeps the caller's value.
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_ALTDROP, i);
        if (!v) break;
        const char* sp = strchr(v, ' ');
        if (!sp || !sp[1]) continue;
        std::string pat(v, static_cast<size_t>(sp - v));
        if (lib_matchdom(pat.c_str(), dom.c_str())) drop = sp + 1;
    }
}

void get_vdomdrop(std::string& drop, const std::string& dom, std::string& pref) {
    int n = vkc_n(M_VDOMAIN);
    for (int i = 0; i < n; ++i) {
        std::string p, pat, dir;
        vdomain_fields(vkc_sgetn(M_VDOMAIN, i), p, pat, dir);
        if (pat.empty() || !match_wild_s(pat.c_str(), dom.c_str())) continue;
        // A matching line without a directory leaves drop alone but still sets pref. The added
        // slash lets callers append a file name directly.
        if (!dir.empty()) {
            drop = dir;
            if (drop.back() != '/') drop += '/';
        }
        while (!p.empty() && p.back() == ' ') p.pop_back();
        pref = p + separator();
        return;
    }
}

std::string lookup_request_name(const std::string& local, const std::string& prefixed, const std::string& dom) {
    bool preserve = vkc_true(M_PRESERVEDOM) != 0;
    // With neither domain setting on, the request carries the prefixed name. In the other cases
    // the domain tells users apart, so the name goes without the prefix.
    if (!vkc_true(M_AUTHDOM) && !preserve) return prefixed;
    int cls = lib_isme(dom.c_str());
    // A legacy process knows the host domains' users by their bare names.
    if (vkc_true(M_LEGACYAUTHDOM) && (cls == 1 || cls == 2)) return local;
    return local + "@" + (cls == 2 && !preserve ? lib_domainname() : dom);
}

void user_lookup(const std::string& xuser, UserLookupFn fn, int c, int dolower) {
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    tcp_pause(c);
    std::string addr = xuser;
    if (vkc_getn(M_VIRTPOST, 0)) {
        std::string out;
        if (virt_search(xuser, out, 0)) addr = out;
    }
    // This must come before any answer, because the internal and password methods are answered
    // inside this call. Counted later, finish would compare upto 1 with nusers 0 and leave the
    // channel paused.
    ++ch->nusers;
    std::string local, dom;
    size_t at = addr.rfind('@');
    if (at == std::string::npos) {
        local = addr;
        dom = lib_domainname();
    } else {
        local = addr.substr(0, at);
        dom = lower(addr.substr(at + 1));
        if (lib_isme(dom.c_str()) == 2 && !vkc_true(M_PRESERVEDOM)) dom = lib_domainname();
    }
    dom = lower(dom);
    // Two forms go on from here: user with the vdomain prefix for the password and external
    // methods, and the bare local part for the internal answer and the name check.
    std::string user = local;
    user_addprefix(user, dom);
    int method = lookup_method();
    SyncLookup sync(addr);

    if (!user_name_ok(local)) {
        LOG_INFO(" in=%02d: refusing lookup of unsafe user name %s", c, addr.c_str());
        // The refusal takes the normal answer route instead of returning directly, so upto is
        // counted and the channel resumes.
        std::string line = "-ERR User not found";
        cmd_user_lookup(c, line, 0);
        return;
    }
    if (method == LOOKUP_INTERNAL) {
        chandoms[c] = dom;
        std::string answer = "+OK " + addr + " config" + local + " 0/0";
        LOG_INFO(" in=%02d: sending halvane lookup %s to cmd_user_lookup", c, answer.c_str());
        cmd_user_lookup(c, answer, 0);
        return;
    }
    if (method == LOOKUP_PASSWD) {
        lookup_batch once;  // the lookup here and the forward file's in cmd_user_lookup
        chandoms[c] = dom;
        int preflen = 0;
        std::string name = dolower ? lower(user) : user;
        lookup_passwd* pw = mygetpwnam(name, dom, &preflen);
        std::string answer;
        if (!pw) {
            LOG_INFO(" in=%02d: could not get unix passwd for %s (Password struct NULL)", c, user.c_str());
            answer = "-ERR User not found";
        } else {
            std::string shown = pw->name;
            // The prefix is cut from the account name: "sales_bob" with preflen 6 gives "bob". If
            // nothing remains, the bare "config" makes drop_from_config fall back to the local
            // part.
            if (preflen > 0) shown = shown.size() > static_cast<size_t>(preflen) ? shown.substr(preflen) : "";
            answer = "+OK " + addr + " config" + shown + " " + std::to_string(pw->uid) + "/" + std::to_string(pw->gid);
            LOG_INFO(" in=%02d: sending unix lookup %s to cmd_user_lookup", c, answer.c_str());
        }
        cmd_user_lookup(c, answer, 0);
        return;
    }
    std::string req = "lookup " + lookup_request_name(local, user, dom);
    if (dolower) req = lower(req);
    LOG_INFO(" in=%02d: sending %s to external lookup", c, req.c_str());
    // When the request is queued, fn delivers the answer later and the channel stays paused until
    // then.
    if (user_lookup_que(req, fn, c, dom)) return;
    // Refused (no processes, or the queue is full): nothing would ever
    // answer, so the lookup fails now as a temporary failure.
    LOG_ERR(" in=%02d: *** Error *** user lookup %s refused by the authentication processes", c, req.c_str());
    chandoms[c] = dom;
    // A "-DEAD" line is excluded from the lowercase retry, so a refused queue cannot lead back
    // into user_lookup from here.
    std::string dead = "-DEAD XXX AUTHENT PROCESS UNAVAILABLE";
    if (fn)
        fn(c, dead);
    else
        cmd_user_lookup(c, dead, 0);
}

void cmd_user_lookup(int c, std::string& userinfo, int trylower) {
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    LOG_INFO(" in=%02d: user lookup info %s\n", c, userinfo.c_str());
    // Counted before anything else, since the tests for upto 1 below decide whether this answer
    // gives the RCPT reply.
    ++ch->upto;

    std::string line = userinfo;
    str_striplf(line);
    size_t blanks = 0;
    for (char ch2 : line)
        if (ch2 == ' ') ++blanks;
    bool pos = !line.empty() && line[0] == '+';
    bool neg = !line.empty() && line[0] == '-';
    if ((!pos && !neg) || (pos && blanks < 3)) {
        LOG_ERR(" in=%02d: Invalid authent response (%s)\n", c, line.c_str());
        fail_add("Command failed: RCPT Invalid authent response");
        size_t wp = 0;
        word(line, &wp);
        std::string who = word(line, &wp);
        if (who.empty()) who = ch->curruser.empty() ? "unknown" : ch->curruser;
        ch->curruser.clear();
        if (ch->upto == 1) {
            fail_add("Command failed: Bad authent response");
            // An unusable answer is treated as a temporary failure, but unlike a "-DEAD" one it
            // may be covered by the fallback addresses.
            if (!ch->fallback.empty()) {
                smtp_reply(c, "250 Command RCPT Address OK\r\n");
                add_fallbacks(c);
                LOG_INFO(" in=%02d: Command RCPT OK (hit a fallback)", c);
            } else {
                refuse_rcpt(c, "450 Command RCPT User " + ch->e_rcpt.crcpt + " not OK\r\n",
                            "501 The user authentication on this system is down. Please try again later",
                            " in=%02d: Command RCPT NOT OK (auth process talking garbage)", false);
            }
        } else {
            lost_target(c, who, "the user database gave no usable answer");
        }
        finish(c);
        return;
    }
    size_t p = 0;
    word(line, &p);
    std::string addr = word(line, &p);
    if (neg) {
        negative_answer(c, line, trylower, addr);
        return;
    }
    std::string drop = word(line, &p);
    std::string ids = word(line, &p);
    size_t ob = line.find_first_not_of(' ', p);
    std::string opts = ob == std::string::npos ? "" : line.substr(ob);

    std::string local = addr, dom;
    size_t at = addr.rfind('@');
    // The domain comes from the answer if it has one, then from the channel's lookup domain, then
    // from the primary domain.
    if (at != std::string::npos) {
        local = addr.substr(0, at);
        dom = addr.substr(at + 1);
    } else if (!chandoms[c].empty()) {
        dom = chandoms[c];
        LOG_INFO(" in=%02d: Lookup domain is %s", c, dom.c_str());
    } else {
        dom = lib_domainname();
    }
    dom = lower(dom);
    // The name is checked again because an external answer may carry another address than the one
    // asked for.
    if (!user_name_ok(local)) {
        // An answer may not name a mailbox outside the drop directories.
        LOG_INFO(" in=%02d: refusing lookup of unsafe user name %s", c, addr.c_str());
        negative_answer(c, "-ERR User not found", 0, addr);
        return;
    }

    std::string path;
    // A drop that starts with "config" is built from the configuration with the rest as its name.
    // Other values are taken as the path itself.
    if (drop.compare(0, 6, "config") != 0) {
        path = drop;
        if (vkc_true(M_MAILDIR)) path += ".mdir";
    } else {
        path = drop_from_config(drop.substr(6), local, dom);
    }

    // atoi stops at the slash, so "501/20" gives uid 501 and gid 20. Without a slash the group
    // "mail" supplies the gid.
    int uid = atoi(ids.c_str());
    size_t slash = ids.find('/');
    int gid = slash == std::string::npos ? mail_gid() : atoi(ids.c_str() + slash + 1);

    std::string account = local;
    std::string fwdfile = path + ".fwd";
    int method = lookup_method();
    // For these methods the password entry, if there is one, replaces the ids from the answer and
    // moves the forward file from "<path>.fwd" to ".forward" in the home directory.
    if ((method == LOOKUP_INTERNAL || method == LOOKUP_PASSWD) && !vkc_true(M_NOFORWARD)) {
        std::string name = local;
        lookup_passwd* pw = mygetpwnam(name, dom);
        if (pw) {
            if (!pw->dir.empty()) fwdfile = pw->dir + "/.forward";
            account = pw->name;
            uid = pw->uid;
            gid = pw->gid;
        }
    }

    bool qfound = false;
    long quota = quota_option(opts, &qfound);
    if (qfound) LOG_INFO(" in=%02d: Got quota=%ld for user %s", c, quota, addr.c_str());
    bool own = fwd_targets(c, opts, addr, uid, gid);

    // Just the first answer replies. Later ones belong to aliases or forwards of an RCPT that
    // already has its reply.
    if (ch->upto == 1) {
        LOG_INFO(" in=%02d: Command RCPT OK (local user exists)", c);
        smtp_reply(c, "250 Command RCPT User found OK\r\n");
    }
    if (own) {
        bool has_at = path.find('@') != std::string::npos;
        bool has_slash = path.find('/') != std::string::npos;
        if (!has_at || path.find('|') != std::string::npos || has_slash) {
            userinfo = account + "*" + path + "*" + fwdfile + "*" + std::to_string(uid) + "/" + std::to_string(gid);
            LOG_DEBUG(" in=%02d: Made userinfo=%s", c, userinfo.c_str());
            int n = 0;
            usrfwdlvl = 0;
            if (vkc_true(M_USERFWD)) n = process_userfwds(c, fwdfile, uid, gid, dom);
            // The own drop is added just when the forward file gave no targets, so a working
            // forward file replaces local delivery.
            if (n == 0) add_fwd_u(c, addr, userinfo, fwd_env(c), quota, 0);
        } else {
            add_fwd(c, "<" + path + ">");
        }
    }
    // Comes last because forwards handled above may have started further lookups. Their raised
    // nusers then keeps the channel paused until they have answered.
    finish(c);
}

void cmd_user_lookup_norm(int c, std::string& userinfo) { cmd_user_lookup(c, userinfo, 1); }
void cmd_user_lookup_lwr(int c, std::string& userinfo) { cmd_user_lookup(c, userinfo, 0); }

}  // namespace tolmar
