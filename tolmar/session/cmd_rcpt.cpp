// cmd_rcpt - the RCPT command and the relay decision
//
// cmd_rcpt runs its checks in a fixed order: the tarpit (a RCPT beyond
// tarpit_start pauses the channel; cmd_tarpit replays it from the scheduler
// tick), the session and message limits, address syntax, bans, the
// block-list actions, the DSN parameters and source-route trimming.  A
// remote domain then goes through the relay rules, a local one to the
// resolver.  Every RCPT gets exactly one reply.  The default configuration
// relays for nobody.
//
// What a client chooses freely never grants relay: the null sender and the
// HELO name are no sender domain for forward_from.  A domain must be a name
// or an address literal before any rule looks at it, and a local part must
// not be able to steer a path or a route ('/', '\', '.', '..', a leading
// dot, control characters, '%', '!', '@').
//
// The carbon-copy and forwarding rules of the configuration run for every
// recipient; a forwarding rule that resolved something replaces the
// recipient.  Copies never answer the RCPT themselves, so the client gets
// exactly one reply, the one of the recipient's own resolution.  Local
// recipients go to the resolver of cmd_fwd.
#include "tolmar/session/cmd_rcpt.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/libhooks.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_fwd.h"
#include "tolmar/core/crash.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/misc.h"
#include "tolmar/core/tcp.h"
#include "tolmar/util/virtuser.h"
#include "tolmar/core/smtp_reply.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 5000

namespace tolmar {

namespace {

// A RCPT has been held in the tarpit since the last walk found none there.
bool g_tarpitted = false;

// The values of a key are read from index 0 until vkc_getn returns null, and the first one that
// matches decides. A key with no values therefore matches nothing, which leaves a permission
// closed and a ban without effect.
bool match_addr_any(int key, const std::string& addr) {
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(key, i);
        if (!v) return false;
        if (lib_matchaddr(v, addr.c_str())) return true;
    }
}

bool match_dom_any(int key, const std::string& dom) {
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(key, i);
        if (!v) return false;
        if (lib_matchdom(v, dom.c_str())) return true;
    }
}

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// refuse - a refusal with its failure text and log line; delayed (a 250 and
// a DSN-only node) when delay_badrcpt is on and the case allows it
void refuse(int c, const char* reply, const char* failure, const char* logline, const char* delayed,
            const std::string& addr) {
    // The failure text and the log line are written for an immediate and a delayed refusal alike.
    // Passing null for delayed forces the immediate reply whatever M_DELAY_BADRCPT says; the
    // syntax refusals do this. Neither way raises rcpts here. The caller must return afterwards,
    // since the client has had its reply.
    Chan* ch = chans[c];
    fail_add(failure);
    LOG_INFO(logline, c);
    if (delayed && vkc_true(M_DELAY_BADRCPT)) {
        std::string env = addr + "/" + ch->revpath;
        LOG_INFO(" in=%02d: delayed DSN for %s", c, env.c_str());
        add_fwd_u(c, addr, delayed, env, 0, 1);
        smtp_reply(c, "250 Command RCPT accepted\r\n");
        return;
    }
    smtp_reply(c, reply);
}

}  // namespace

// Returns 1 for a bracketed dotted quad or a name made of non-empty labels. The form alone is
// judged: nothing is looked up, and a name without a dot passes.
int cmd_domain_ok(const std::string& dom) {
    if (dom.empty()) return 0;
    if (dom.front() == '[') {
        // A lone "[" fails here too, because its last character is the same "[". The length is
        // thus at least 2 below, and size() - 2 cannot wrap.
        if (dom.back() != ']') return 0;
        std::string ip = dom.substr(1, dom.size() - 2);
        int parts = 0, digits = 0;
        for (char ch : ip) {
            if (ch == '.') {
                // A dot needs a digit before it, so "[1..2.3]" is refused at its second dot.
                if (!digits) return 0;
                ++parts;
                digits = 0;
            } else if (isdigit(static_cast<unsigned char>(ch))) {
                if (++digits > 3) return 0;
            } else {
                return 0;
            }
        }
        return parts == 3 && digits > 0;
    }
    size_t label = 0;
    for (char ch : dom) {
        if (ch == '.') {
            // label counts the characters since the last dot. ".a" and "a..b" meet a dot at zero
            // and fail here, while "a." fails at the final return.
            if (!label) return 0;
            label = 0;
        } else if (isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') {
            ++label;
        } else {
            return 0;
        }
    }
    return label > 0;
}

// Dots inside the name are fine, so "a.b" passes while ".a" does not. Characters are compared as
// unsigned, which lets bytes of 0x80 and above through instead of having them count as below 0x20.
// A space passes as well.
int cmd_localpart_ok(const std::string& user) {
    if (user.empty() || user == "." || user == ".." || user[0] == '.') return 0;
    for (unsigned char ch : user)
        if (ch < 0x20 || ch == 0x7f || ch == '/' || ch == '\\' || ch == '%' || ch == '!' || ch == '@') return 0;
    return 1;
}

void cmd_rcpt_checkspaces(std::string& addr) {
    std::string user, dom;
    if (!split_domain(addr, user, dom)) return;
    if (user.find(' ') == std::string::npos) return;
    bool br = !addr.empty() && addr[0] == '<';
    addr = std::string(br ? "<" : "") + "\"" + user + "\"@" + dom + (br ? ">" : "");
}

// Each M_FALLBACK value is a domain pattern, a space and an address. The first value whose pattern
// matches the recipient's domain ends the search, so the order in the configuration matters. A
// value without a space is passed over.
void cmd_rcpt_getfallback(int c, const std::string& addr) {
    Chan* ch = chans[c];
    size_t at = addr.find('@');
    std::string dom = at == std::string::npos ? addr : addr.substr(at + 1);
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_FALLBACK, i);
        if (!v) return;
        const char* sp = strchr(v, ' ');
        if (!sp) continue;
        std::string pat(v, static_cast<size_t>(sp - v));
        std::string a = sp + 1;
        if (!a.empty() && a.front() == '<') a.erase(0, 1);
        if (!a.empty() && a.back() == '>') a.pop_back();
        if (!lib_matchdom(pat.c_str(), dom.c_str())) continue;
        // The brackets were taken off so that both sides compare in the same form. A recipient
        // that is its own fallback gets none, and later values are not tried.
        if (a == addr) return;
        // Addresses already in the field are kept; the character 0x07 stands between two entries.
        if (!ch->fallback.empty()) ch->fallback += '\x07';
        ch->fallback += "<" + a + ">";
        return;
    }
}

// A return of 0 means the error reply has gone out and the caller must stop without another one.
// An empty word or an unknown parameter name returns 1. The whole word is lowercased first, so the
// value kept for ORCPT is in lower case too.
int cmd_rcpt_param(int c, const std::string& word) {
    if (word.empty()) return 1;
    Chan* ch = chans[c];
    std::string p = lower(word);
    size_t eq = p.find('=');
    std::string name = p.substr(0, eq);
    bool hasval = eq != std::string::npos;
    std::string val = hasval ? p.substr(eq + 1) : "";
    if (name == "notify") {
        if (!hasval) return smtp_reply(c, "501 NOTIFY requires a value\r\n"), 0;
        // cmd_rcpt zeroes flags before it hands over the parameters, so a value above 0 here means
        // an earlier NOTIFY of the same RCPT.
        if (ch->e_rcpt.flags > 0) return smtp_reply(c, "501 Multiple NOTIFY commands are not permitted\r\n"), 0;
        size_t start = 0;
        for (;;) {
            size_t comma = val.find(',', start);
            std::string item = val.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            int bit = item == "never" ? 0x08 : item == "success" ? 0x10 : item == "failure" ? 0x20
                                                : item == "delay"   ? 0x40 : 0;
            // An empty item has no bit either, so "notify=" and a trailing comma as in "success,"
            // both end in this reply.
            if (!bit) return smtp_replyf(c, "501 Unknown NOTIFY value %s\r\n", item.c_str()), 0;
            // 0x70 is success, failure and delay together. With "success,never" the first item
            // sets 0x10; the second has bit 0x08, finds 0x10 within 0x70 and is refused. The
            // reverse order is caught by the second half of the test.
            if ((bit == 0x08 && (ch->e_rcpt.flags & 0x70)) || (bit != 0x08 && (ch->e_rcpt.flags & 0x08)))
                return smtp_reply(c, "501 NOTIFY=NEVER cannot be used with other notify values\r\n"), 0;
            ch->e_rcpt.flags |= bit;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else if (name == "orcpt") {
        if (!hasval) return smtp_reply(c, "501 ORCPT requires a value\r\n"), 0;
        if (!ch->e_rcpt.orcpt.empty()) return smtp_reply(c, "501 Multiple ORCPT commands are not permitted\r\n"), 0;
        ch->e_rcpt.orcpt = val;
    }
    return 1;
}

namespace {

// Shared end of the grants that need no further check. It raises rcpts, which cmd_rcpt holds
// against M_MAXRCPT for the following recipients, and sends the one reply, so callers return at
// once.
void relay_ok(int c, const std::string& a, const char* reply, const char* logline) {
    Chan* ch = chans[c];
    add_fwd(c, a);
    ++ch->rcpts;
    smtp_reply(c, reply);
    LOG_INFO(logline, c);
}

// The grants are tried in turn: an authenticated channel, the recipient's domain, the sender's
// domain, and last the peer's address or a recent POP login. The first that holds queues the
// address and replies; if none does, the recipient is refused. The address is a copy because its
// local part may be quoted here.
void relay_decision(int c, std::string a, const std::string& d) {
    Chan* ch = chans[c];
    const char* ip = tcp_chan_ipnum(c);
    cmd_rcpt_checkspaces(a);
    // Logging in is not enough by itself: one of the M_AUTHALLOW values must be "relay". Without
    // it the channel goes on to the same rules as an unauthenticated one.
    if (ch->authstate == AUTH_SUCCESS) {
        for (int i = 0;; ++i) {
            const char* v = vkc_getn(M_AUTHALLOW, i);
            if (!v) break;
            if (strcasecmp(v, "relay") == 0)
                return relay_ok(c, a, "250 Command RCPT OK (authenticated channel)\r\n",
                                " in=%02d: Command RCPT OK (authenticated channel)");
        }
    }
    if (match_dom_any(M_RELAYTO, d))
        return relay_ok(c, a, "250 Command RCPT (remote) OK\r\n", " in=%02d: Command RCPT OK (relay_to allowed)");
    if (vkc_getn(M_FORWARDF, 0) || vkc_getn(M_FORWARDFIP, 0)) {
        // The sender domain comes only from a real reverse path: neither the
        // null sender nor the HELO name, which the client picks at will,
        // may open the relay.
        std::string s;
        size_t at = ch->revpath.rfind('@');
        if (ch->revpath != "<>" && at != std::string::npos && at >= 1) {
            s = ch->revpath.substr(at + 1);
            if (!s.empty() && s.back() == '>') s.pop_back();
            s = lower(s);
        }
        bool ok = false;
        if (!s.empty()) {
            ok = match_dom_any(M_FORWARDF, s);
            // The loop is entered only if the domain list gave no match. Each value is a domain
            // pattern, a space and an address range, and both must fit the same entry; a value
            // without a space grants nothing.
            for (int i = 0; !ok; ++i) {
                const char* v = vkc_getn(M_FORWARDFIP, i);
                if (!v) break;
                const char* sp = strchr(v, ' ');
                if (!sp) continue;
                std::string pat(v, static_cast<size_t>(sp - v));
                ok = lib_matchdom(pat.c_str(), s.c_str()) && match_ip_range(sp + 1, ip);
            }
        }
        if (ok)
            return relay_ok(c, a, "250 Command RCPT (non-local) OK\r\n",
                            " in=%02d: Command RCPT OK (forward_from allowed)");
    }
    // The refusal needs both grants to fail. A recent POP login counts only while M_FORUSER is on.
    if (!lib_matchipconf(M_FORWARDIP, ip) && !(vkc_true(M_FORUSER) && ch->recentpop)) {
        fail_add("Command rejected: remote domain, no relaying");
        LOG_INFO(" in=%02d: Command RCPT NOT OK (no relaying permission)", c);
        if (vkc_true(M_DELAY_BADRCPT)) {
            std::string env = a + "/" + ch->revpath;
            LOG_INFO(" in=%02d: delayed DSN for %s", c, env.c_str());
            add_fwd_u(c, a, "501 Recipient is not local, and you do not have relay permission", env, 0, 1);
            smtp_reply(c, "250 Command RCPT accepted\r\n");
        } else {
            smtp_replyf(c, "551 Command RCPT User not local and relaying not permitted from you (%s)\r\n", ip);
        }
        return;
    }
    // nusers and upto rise together, so their difference, which stands for lookups still
    // outstanding, does not change by this recipient.
    add_fwd(c, a);
    ++ch->rcpts;
    ++ch->nusers;
    ++ch->upto;
    ++ch->goodusers;
    smtp_reply(c, "250 Command RCPT OK\r\n");
    LOG_INFO(" in=%02d: Command RCPT OK (relaying allowed)", c);
}

// mapped_remote - a local address that the pre table maps to a remote one:
// the administrator's mapping is a forward, so the rewritten address is
// queued and no relay rule applies
void mapped_remote(int c, std::string addr) {
    // Stripping first and adding after leaves exactly one pair of brackets, whichever form the
    // table returned.
    Chan* ch = chans[c];
    strip_brackets(addr);
    addr = "<" + addr + ">";
    cmd_rcpt_checkspaces(addr);
    add_fwd(c, addr);
    ++ch->rcpts;
    ++ch->nusers;
    ++ch->upto;
    ++ch->goodusers;
    smtp_reply(c, "250 Command RCPT OK\r\n");
    LOG_INFO(" in=%02d: Command RCPT OK (virtual user table maps it to %s)", c, addr.c_str());
}

// Checks the sender and the local part, then hands the address to process_address, which normally
// brings about the reply. Each refusal comes before rcpts is raised, so a refused recipient does
// not use up the message limit.
void local_recipient(int c, const std::string& a, const std::string& l, const std::string& d) {
    Chan* ch = chans[c];
    const char* ip = tcp_chan_ipnum(c);
    static const char* const wierd = "Command rejected: wierd RCPT";
    if (a.find('|') != std::string::npos)
        return refuse(c, "501 Command RCPT pipe not expected\r\n", wierd, " in=%02d: Command RCPT pipe not expected",
                      nullptr, a);
    // The null sender has no domain to compare and skips the blocking rules. Any other reverse
    // path must contain an "@", or the recipient is refused.
    if (ch->revpath != "<>") {
        size_t at = ch->revpath.find('@');
        if (at == std::string::npos) {
            fail_add("Command rejected: wierd FROM");
            LOG_INFO(" in=%02d: Command RCPT NOT OK (wierd from)", c);
            smtp_replyf(c, "551 Invalid FROM address (%s)\r\n", ip);
            return;
        }
        std::string sd = ch->revpath.substr(at + 1);
        if (!sd.empty() && sd.back() == '>') sd.pop_back();
        for (int i = 0;; ++i) {
            const char* v = vkc_getn(M_DOMBLOCK, i);
            if (!v) break;
            const char* sp = strchr(v, ' ');
            if (!sp) continue;
            std::string pat(v, static_cast<size_t>(sp - v));
            // A value holds the destination pattern before the space and the sender pattern after
            // it. Both must match, so a rule can shut one sender domain out of one local domain
            // and leave the others open.
            if (lib_matchdom(pat.c_str(), d.c_str()) && lib_matchdom(sp + 1, sd.c_str())) {
                fail_add("Command rejected: domain blocked");
                LOG_INFO(" in=%02d: Command RCPT NOT OK (blocked domain)", c);
                smtp_replyf(c, "551 The destination domain is rejecting mail from you (%s)\r\n", ip);
                return;
            }
        }
    }
    if (!cmd_localpart_ok(l))
        return refuse(c, "550 Unknown local user\r\n", wierd,
                      " in=%02d: Command RCPT NOT OK (stonewalled local user with \\ or / in the name)",
                      "501 The recipient's name has an invalid character in it", a);
    std::string addr = l + "@" + d;
    cmd_rcpt_getfallback(c, addr);
    LOG_INFO(" in=%02d: processing %s addr\n", c, addr.c_str());
    ++ch->rcpts;
    // cmd_rcpt cleared this record before the copy and forwarding rules ran. It is cleared again
    // so that files read for those do not look like a loop of the recipient.
    cmd_clearuserfwds(c);
    // Lookups of carbon copies may still be pending, so nusers need not be 0 here. With one
    // pending, before is 1, and only a change from 1 shows that the recipient itself started
    // something.
    int before = ch->nusers;
    process_address(addr, c, 0, 0);
    // A resolution that neither added nor started anything (an empty
    // target) still owes the client its answer.
    if (ch->nusers == before && ch->upto == 0) {
        fail_add("Command failed: RCPT Unknown user");
        LOG_INFO(" in=%02d: Command RCPT %s NOT OK (no such user)", c, ch->e_rcpt.crcpt.c_str());
        smtp_replyf(c, "550 Command RCPT User %s not OK\r\n", ch->e_rcpt.crcpt.c_str());
    }
}

// carbon_copies - the carbon-copy rules; their targets never answer the
// RCPT, which the recipient's own resolution does
void carbon_copies(int c, const std::string& a) {
    Chan* ch = chans[c];
    // With one finished resolution counted in advance, nothing the copies
    // resolve makes upto 1.  Lookups still outstanding afterwards stay
    // counted as started, so the channel is unpaused only when they answer.
    ch->nusers = ch->upto = 1;
    do_conf_ccs(a, ch->revpath, c);
    // If the copies start three lookups and two finish, nusers is 4 and upto is 3, which leaves 1
    // pending. The counters then go on as 1 and 0, and the advance count is gone from both.
    int pending = ch->nusers - ch->upto;
    ch->nusers = pending > 0 ? pending : 0;
    ch->upto = 0;
    ch->goodusers = 0;
    // The recipient's own resolution may meet the aliases of the copies
    // again; their targets are in the chain once anyway.
    donealiases_clear();
}

}  // namespace

// Entered in two ways: with a command from the client, or from cmd_tarpit with four empty strings,
// when the words come out of tarparam. After the tarpit the cheap refusals come first, and nothing
// is resolved until the limits, syntax, bans and parameters have passed.
void cmd_rcpt(int c, std::string fwdpath, std::string p2, std::string p3, std::string p4) {
    TRACE_HERE("cmd");
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    const char* ip = tcp_chan_ipnum(c);
    static const char* const wierd = "Command rejected: wierd RCPT";
    // A negative rcptct switches off both the counting and the tarpit for the channel. A set
    // tarparam marks a replay, which must not be counted or held a second time.
    if (ch->rcptct >= 0 && !ch->tarparam) {
        ++ch->rcptct;
        const char* ts = vkc_getn(M_TARPIT, 0);
        if (ts && *ts) {
            int limit = atoi(ts);
            if (limit < 5) limit = 5;
            if (ch->rcptct > limit) {
                // The wait grows by one second for every two RCPTs over the limit. With a limit of
                // 5, the 6th waits 1/2 + 1 = 1 second and the 15th waits 10/2 + 1 = 6. The cap of
                // 60 is reached at 118 over the limit.
                long delay = (ch->rcptct - limit) / 2 + 1;
                if (delay > 60) delay = 60;
                long now = static_cast<long>(lib_timesec());
                ch->wakeup = now + delay;
                // The four words are joined with NUL characters, each cut to 255 characters. Empty
                // words keep their place, so the replay can split the string back into the same
                // four positions.
                std::string saved = fwdpath.substr(0, 255);
                for (const std::string* w : {&p2, &p3, &p4}) saved += '\0' + w->substr(0, 255);
                ch->tarparam = std::make_unique<std::string>(saved);
                g_tarpitted = true;
                tcp_pause(c);
                LOG_INFO(" in=%02d: At %ld a message from %s got stuck in the tarpit until %ld seconds", c, now, ip,
                         ch->wakeup);
                return;
            }
        }
    }
    if (ch->tarparam) {
        std::string saved = *ch->tarparam;
        // Released before the checks run, so that the next RCPT on this channel is counted as a
        // new one and not taken for a replay of this one.
        ch->tarparam.reset();
        std::string w[4];
        size_t start = 0;
        for (int i = 0; i < 4; ++i) {
            size_t z = saved.find('\0', start);
            w[i] = saved.substr(start, z == std::string::npos ? std::string::npos : z - start);
            start = z == std::string::npos ? saved.size() : z + 1;
        }
        fwdpath = w[0], p2 = w[1], p3 = w[2], p4 = w[3];
        LOG_DEBUG(" in=%02d: RCPT extracted (%s) (%s) (%s) (%s) from tarparam", c, fwdpath.c_str(), p2.c_str(),
                  p3.c_str(), p4.c_str());
    }
    // The fallback belongs to a single recipient; one left from the previous RCPT would otherwise
    // be carried into this one.
    ch->fallback.clear();
    std::string t = str_remove(fwdpath.c_str(), "to:");
    while (t.size() >= 2 && t.compare(t.size() - 2, 2, " >") == 0) t.erase(t.size() - 2, 1);
    const char* mrs = vkc_getn(M_MAXRCPTSSN, 0);
    // The test is "greater than" because this RCPT is already in the count: a limit of 10 admits
    // the tenth and refuses the eleventh. Refused RCPTs count too, unlike with the limit per
    // message further down.
    if (mrs && atoi(mrs) > 0 && ch->rcptct > atoi(mrs))
        return refuse(c, "503 Command RCPT rejected: Too many RCPTs from you this session\r\n",
                      "Command rejected: Too many RCPTs this session",
                      " in=%02d: Command RCPT rejected: Too many RCPTs this session", nullptr, "");
    // An empty path means no sender has been accepted yet. The null sender is stored as "<>" and
    // passes.
    if (ch->revpath.empty())
        return refuse(c, "503 Command RCPT rejected: no vaild FROM:<sender> received\r\n",
                      "Command rejected: untimely RCPT",
                      " in=%02d: Command RCPT rejected: no vaild FROM:<sender> received", nullptr, "");
    if (t.empty())
        return refuse(c, "501 Command RCPT expecting TO:<recipient>\r\n", wierd,
                      " in=%02d: Command RCPT expecting TO:<recipient>", nullptr, "");
    if (t.size() > 200)
        return refuse(c, "501 Command RCPT rejected. RCPT is too long\r\n", wierd,
                      " in=%02d: Command RCPT rejected. RCPT is too long", nullptr, "");
    static const char* const misplaced = " in=%02d: Command RCPT mis-placed brackets";
    if (t[0] == '<') {
        size_t k = 1;
        while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
        t.erase(1, k - 1);
        // A lone "<" fails as well, since its last character is not ">". The substr below
        // therefore has at least two characters to take off.
        if (t.find('<', 1) != std::string::npos || t.back() != '>')
            return refuse(c, "501 Command RCPT mis-placed brackets\r\n", wierd, misplaced, nullptr, "");
        t = t.substr(1, t.size() - 2);
        if (t.find('>') != std::string::npos)
            return refuse(c, "501 Command RCPT unbalanced brackets\r\n", wierd,
                          " in=%02d: Command RCPT unbalanced brackets", nullptr, "");
    } else {
        if (t.find('<') != std::string::npos)
            return refuse(c, "501 Command RCPT mis-placed brackets\r\n", wierd, misplaced, nullptr, "");
        if (t.find('>') != std::string::npos)
            return refuse(c, "501 Command RPT unbalanced brackets\r\n", wierd, misplaced, nullptr, "");
    }
    size_t k = 0;
    while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
    t.erase(0, k);
    // From here on a is the bracketed form and b the bare one for the address patterns. A name
    // without "@" gets the host's own domain, so "joe" is matched against the bans as a full
    // address.
    std::string a = t.find('@') != std::string::npos ? "<" + t + ">" : "<" + t + "@" + lib_domainname() + ">";
    std::string b = a.substr(1, a.size() - 2);
    // The mark is only ever cleared here, so a single recipient outside M_NOMAXMSG ends the
    // exemption from the size limit for the whole message.
    if (!match_addr_any(M_NOMAXMSG, b)) ch->nomaxsize = 0;
    if (match_addr_any(M_BANRCPT, b)) {
        LOG_INFO(" in=%02d: Command RCPT rejected: %s is banned", c, b.c_str());
        fail_add("Command rejected: banned RCPT");
        if (vkc_true(M_DELAY_BADRCPT)) {
            std::string env = b + "/" + ch->revpath;
            LOG_INFO(" in=%02d: delayed DSN for %s", c, env.c_str());
            add_fwd_u(c, b, "501 The sysadmin here has banned this address", env, 0, 1);
            smtp_reply(c, "250 Command RCPT accepted\r\n");
        } else {
            smtp_replyf(c, "501 Command RCPT rejected: the sysadmin here has banned (%s)\r\n", b.c_str());
        }
        return;
    }
    if (a.size() > 1 && a[1] == '@' && a.find(':') == std::string::npos)
        return refuse(c, "501 Command RCPT no final recpient\r\n", wierd, " in=%02d: Command RCPT no final recpient",
                      nullptr, a);
    if (a.size() > 2 && a[a.size() - 2] == '@')
        return refuse(c, "501 Command RCPT no final domain\r\n", wierd, " in=%02d: Command RCPT no final domain",
                      nullptr, a);
    if (a.find(';') != std::string::npos)
        return refuse(c, "501 Command RCPT only one address per line permitted\r\n", wierd,
                      " in=%02d: Command RCPT only one address per line permitted", nullptr, a);
    const char* mr = vkc_getn(M_MAXRCPT, 0);
    // rcpts holds the recipients counted so far, without this one. With a limit of 3 the fourth is
    // refused, as 3 <= 3.
    if (mr && *mr && atoi(mr) <= ch->rcpts)
        return refuse(c, "551 Too many RCPTs from you\r\n", "Command rejected: too many RCPTs",
                      " in=%02d: Command RCPT rejected too many RCPTs", "501 Too many recipients for this message", a);
    for (int orbs = 1; orbs >= 0; --orbs) {
        // st refers to the channel's own field, so setting it to 0 outlasts this RCPT. An envelope
        // match lifts the listing for the following recipients too, while a match in the RCPT list
        // further down spares this recipient alone.
        int& st = orbs ? ch->orbsstate : ch->mapsstate;
        if (!st) continue;
        if (match_addr_any(orbs ? M_ORBSENVELOPE : M_MAPSENVELOPE, b)) {
            st = 0;
            continue;
        }
        if (match_addr_any(orbs ? M_ORBSRCPT : M_MAPSRCPT, b)) continue;
        // State 2 tells the client that the recipient was accepted but queues nothing and leaves
        // rcpts alone. State 3 refuses openly or by a delayed notice. Other non-zero states let
        // the recipient through.
        if (st == 2) {
            fail_add(orbs ? "Command rejected: ORBS vanish requested" : "Command rejected: MAPS vanish requested");
            LOG_INFO(orbs ? " in=%02d: Command RCPT swallowed, ORBS server sent it"
                          : " in=%02d: Command RCPT swallowed, MAPS server sent it",
                     c);
            smtp_reply(c, "250 Command RCPT accepted\r\n");
            return;
        }
        if (st == 3)
            return refuse(c,
                          orbs ? "520 Command RCPT rejected. ORBS rejection activated\r\n"
                               : "520 Command RCPT rejected. MAPS rejection activated\r\n",
                          orbs ? "Command rejected: ORBS reject requested" : "Command rejected: MAPS reject requested",
                          orbs ? " in=%02d: Command RCPT rejected, ORBS server sent it"
                               : " in=%02d: Command RCPT rejected, MAPS server sent it",
                          orbs ? "501 Delivery refused: your IP number is on the ORBS RBL list"
                               : "501 Delivery refused: your IP number is on the MAPS RBL list",
                          a);
    }
    // Must come before cmd_rcpt_param, whose tests for a repeated NOTIFY or ORCPT rely on empty
    // fields. crcpt keeps the address as it was before route trimming and mapping.
    ch->e_rcpt.flags = 0;
    ch->e_rcpt.orig = 1;
    ch->e_rcpt.orcpt.clear();
    ch->e_rcpt.crcpt = a;
    if (!cmd_rcpt_param(c, p2) || !cmd_rcpt_param(c, p3) || !cmd_rcpt_param(c, p4)) return;
    // A source route through this host loses its first hops.
    while (a.size() > 2 && a[1] == '@') {
        size_t end = a.find_first_of(",:", 2);
        if (end == std::string::npos) break;
        std::string hop = a.substr(2, end - 2);
        if (!lib_isme(hop.c_str())) break;
        a = "<" + a.substr(end + 1);
    }
    std::vector<std::string> elems;
    split_path(a, elems, 100);
    std::string first = elems.empty() ? a : elems[0];
    std::string l, d;
    split_domain(first, l, d);
    // Noted before the virtual table can rewrite the address, because the choice at the end needs
    // to know whether the client named a local domain.
    bool waslocal = lib_isme(lower(d).c_str()) != 0, mapped = false;
    if (vkc_getn(M_VIRTPRE, 0)) {
        std::string out;
        if (virt_search(first, out, 1)) {
            first = out;
            mapped = true;
        }
    }
    // Split again because first may now be the mapped address; the domain is lowercased for the
    // rules that follow.
    split_domain(first, l, d);
    d = lower(d);
    if (vkc_true(M_LOGCHAIN)) LOG_INFO(" in=%02d: Starting rcpt chain with %s (from %s)", c, l.c_str(), d.c_str());
    // The counters describe this one RCPT. They are zeroed before the copies run, since
    // carbon_copies leaves its pending lookups in nusers for the code below.
    ch->nusers = ch->goodusers = ch->upto = 0;
    ch->curruser = l;
    donealiases_clear();
    // Only a real domain or an address literal goes on to the rules: "a@b@c"
    // must not pass a pattern meant for "c".
    if (!cmd_domain_ok(d))
        return refuse(c, "501 Command RCPT invalid domain\r\n", wierd, " in=%02d: Command RCPT invalid domain",
                      nullptr, a);
    // Forward files read for an earlier RCPT are no loop of this one.
    cmd_clearuserfwds(c);
    carbon_copies(c, a);
    // Pending copies must not pass for a result of the forwarding rules, so those need a rise
    // above this number or a finished resolution. Otherwise the recipient is handled as if no rule
    // had applied.
    int pending = ch->nusers;
    if (do_conf_fwds(a, ch->revpath, c) > 0 && (ch->nusers > pending || ch->upto > 0)) {
        ++ch->rcpts;
        return;
    }
    // A mapping escapes the relay rules only if the client's address was local to begin with. An
    // address that was remote from the start still has to earn its relay permission, mapped or
    // not.
    if (!lib_isme(d.c_str()) && mapped && waslocal)
        mapped_remote(c, first);
    else if (!lib_isme(d.c_str()))
        relay_decision(c, a, d);
    else
        local_recipient(c, a, l, d);
}

void cmd_tarpit() {
    // Asked every pass: the channels are walked only while one may be held.
    if (!g_tarpitted) return;
    // Cleared before the walk and set again for any channel that has to keep waiting, so the flag
    // drops by itself once the tarpit is empty.
    g_tarpitted = false;
    long now = static_cast<long>(lib_timesec());
    for (int c = 0; c < CMD_MAXCHAN; ++c) {
        Chan* ch = chans[c];
        if (!ch || !ch->tarparam) continue;
        if (ch->wakeup > now) {
            g_tarpitted = true;
            continue;
        }
        // The connection ended during the wait, so the saved command is dropped and nobody is
        // answered.
        if (!tcp_isopen(c) || ch->state == C_CLOSED) {
            ch->tarparam.reset();
            continue;
        }
        LOG_INFO(" in=%02d: At %ld, a message from %s got freed from the tarpit at %ld seconds", c, now,
                 tcp_chan_ipnum(c), now);
        // Unpausing comes before the replay; done afterwards, it would undo a pause that the
        // replayed RCPT asks for while its lookups run.
        tcp_unpause(c);
        // The empty arguments are replaced from tarparam, which is still set and so also keeps
        // this call out of the tarpit.
        cmd_rcpt(c, "", "", "", "");
    }
}

}  // namespace tolmar
