// cmd_zintel - the management verbs XTRAUTH and XZINTEL
//
// See cmd_zintel.h for the protocol.  cmd_zintel runs the access test and
// then one handler of the verb table; the handlers call into the modules
// that own the work (queue, sender, lookups, filters, logger, configuration)
// and only format their answers here.  Listings that may run long pause the
// channel's input while they write (pause_guard), so that no further command
// of the client is taken in between.
#include "tolmar/session/cmd_zintel.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/dotlock.h"
#include "common/encrypt.h"
#include "common/failcount.h"
#include "common/libhooks.h"
#include "common/prof.h"
#include "tolmar/util/authplain.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_user.h"
#include "tolmar/util/dates.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/hash.h"
#include "tolmar/util/lib.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/misc.h"
#include "tolmar/delivery/qfile.h"
#include "tolmar/delivery/que.h"
#include "tolmar/lookups/robot.h"
#include "tolmar/delivery/send.h"
#include "tolmar/delivery/spamfilter.h"
#include "tolmar/delivery/spool.h"
#include "tolmar/core/tcp.h"
#include "tolmar/core/proc.h"
#include "tolmar/delivery/vfilter_run.h"
#include "tolmar/core/smtp_reply.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 8000

namespace tolmar {

namespace {

// The eleventh failure bars: zintel_access passes this value plus one as the limit, so ten wrong
// credentials still leave the address able to log in.
constexpr int kMaxFailures = 10;     // more than this within the hour bars the address
constexpr long kFailureWindow = 3600;

// Wrong manager credentials per client address: an outsider's guesses bar
// that outsider only, never the administrator at another address.
FailCount g_badpass;
// With exactly 500 values the whole list is written and no notice follows; the 501st value ends
// the loop and sets the notice.
constexpr int kConfigMax = 500;      // host_domain values listed at most
// The pattern is cut to this length for matching; the heading of the listing still shows it as it
// was given.
constexpr size_t kPatternMax = 250;
constexpr const char* kSecretShown = "xxxxxx";
constexpr const char* kNoMatch = "-ERR String does not match anything.\r\n";

// The connection whose XTRAUTH token is still unused, per channel (0 none):
// a token never outlives its connection and answers one XZINTEL line.
unsigned long g_token_conn[CMD_MAXCHAN];

// pause_guard - the channel's input stays paused while a listing is written
class pause_guard {
public:
    // The state is read before pausing, so a guard made on a channel that is already paused does
    // nothing, and its end does not wake a channel that somebody else paused.
    explicit pause_guard(int c) : c_(c), paused_(tcp_state(c) != T_PAUSED) {
        if (paused_) tcp_pause(c_);
    }
    ~pause_guard() {
        if (paused_) tcp_unpause(c_);
    }
    // A copy would unpause the channel at its own end, while the first guard is still writing.
    pause_guard(const pause_guard&) = delete;
    pause_guard& operator=(const pause_guard&) = delete;

private:
    int c_;
    bool paused_;
};

// The text goes in as an argument, so a percent sign in a configuration value or in client input
// is written as it stands.
void line(int c, const std::string& text) { smtp_replyf(c, "%s\r\n", text.c_str()); }

// quiet_line - a reply that holds credentials: never shown in the data log
void quiet_line(int c, const std::string& text) {
    // Length and data are passed instead of a format; the last argument, false, is what keeps the
    // text out of the data log.
    std::string l = text + "\r\n";
    smtp_reply_n(c, l.data(), static_cast<int>(l.size()), false);
}

void finished(int c) { smtp_reply(c, "+OK finished\r\n"); }

// batch - lines of a long listing gathered into writes of a few kilobytes,
// so that the socket takes them in few pieces
class batch {
public:
    // Text waits in buf_ until a flush, so a direct smtp_reply made while a batch still holds
    // lines would overtake them. End the batch's scope, or call flush, before replying another
    // way.
    explicit batch(int c) : c_(c) {}
    ~batch() { flush(); }
    batch(const batch&) = delete;
    batch& operator=(const batch&) = delete;
    void add(const std::string& text) {
        buf_ += text;
        buf_ += "\r\n";
        // The size is tested after the line is added, so lines are not split between writes and
        // one write may be longer than 4096 bytes by the last line.
        if (buf_.size() >= 4096) flush();
    }
    void flush() {
        if (!buf_.empty()) smtp_reply_n(c_, buf_.data(), static_cast<int>(buf_.size()));
        buf_.clear();
    }

private:
    int c_;
    std::string buf_;
};

// queue_number - the number of a showq/killq/que_query argument; -1 for
// anything that is not a plain number
int queue_number(const std::string& s) {
    // Nine digits at most keep the value within an int: 999999999 still fits, while a ten-digit
    // number could overflow atoi. Signs, blanks and an empty text are refused as well, so -1
    // cannot come from a parsed number.
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::atoi(s.c_str());
}

// ct_equal - compare two texts in time that depends only on their lengths
bool ct_equal(const std::string& a, const std::string& b) {
    size_t n = a.size() > b.size() ? a.size() : b.size();
    // Different lengths set diff at the start. Without this, a text and the same text followed by
    // a zero byte would compare equal, as the shorter one is padded with zeros below.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Differences are gathered and the loop runs on to the end; leaving at the first one would
        // let the time show how many leading characters were right.
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

// The two zero bytes become part of the encoded data. b64_decoded drops them again, because c_text
// cuts at the first zero.
std::string b64_with_zeros(const std::string& text) {
    std::string out;
    encode_base64(text + std::string(2, '\0'), out);
    return out;
}

// c_text - decoded bytes as the zero-terminated text of a 1000-byte buffer
std::string c_text(const std::string& bytes) {
    // 999 bytes leave room for the terminator in a 1000-byte buffer. The text then ends at the
    // first zero byte, so the bytes "ab", zero, "cd" give "ab".
    std::string s = bytes.substr(0, 999);
    size_t z = s.find('\0');
    return z == std::string::npos ? s : s.substr(0, z);
}

std::string b64_decoded(const std::string& text) {
    std::string out;
    // A failed decode may leave part of its output behind; clearing it makes the answer an empty
    // text.
    if (decode_base64(text, out, 999) < 0) out.clear();
    return c_text(out);
}

// ---- verbs ------------------------------------------------------------------

using VerbFn = void (*)(int c, const std::string& first, const std::string& rest);

// The log line and the reply come first, since orderly_exit does not return and nothing after it
// would run.
[[noreturn]] void v_shutdown(int c, const std::string&, const std::string&) {
    LOG_ERR("*************** TOLMAR terminating normally ***************");
    smtp_reply(c, "+OK tolmar terminating normally\r\n");
    orderly_exit();
}

// The inner block ends the pause before the closing line is sent; v_showsend and v_filters are
// built the same way.
void v_showchans(int c, const std::string&, const std::string&) {
    {
        pause_guard p(c);
        tcp_chan_show(c);
        chan_show(c);
    }
    finished(c);
}

void v_queue_count(int c, const std::string&, const std::string&) {
    smtp_replyf(c, "+OK %d q-files found\r\n", que_filecount());
}

void v_readraw(int c, const std::string& first, const std::string&) {
    smtp_replyf(c, "+OK %d messages read in\r\n", que_scanin(first.c_str()));
}

void v_currentrcpts(int c, const std::string&, const std::string&) {
    smtp_reply(c, "+DATA\r\n");
    int any = 0;
    // The list belongs to the message being entered on the manager's own channel, so the verb
    // shows the recipients given earlier on this same connection.
    for (const Fwddata* f = chans[c]->fwdfirst; f; f = f->next) {
        if (f->ignore || f->cur) continue;  // refused: kept only for a delivery report
        line(c, f->path + ": " + (f->uinfo.empty() ? std::string("(remote address)") : f->uinfo));
        any = 1;
    }
    if (!any) smtp_reply(c, "No valid address\r\n");
    smtp_reply(c, "+OK\r\n");
}

void v_authdecode(int c, const std::string& first, const std::string&) {
    std::string user, pass;
    if (auth_plain_decode(first, user, pass))
        quiet_line(c, "+OK " + user + " " + pass);
    else
        smtp_reply(c, "-ERR Invalid string\r\n");
}

void v_authencode(int c, const std::string& first, const std::string& rest) {
    std::string enc;
    if (auth_plain_encode(first, rest, enc))
        quiet_line(c, "+OK " + enc);
    else
        smtp_reply(c, "-ERR Invalid string\r\n");
}

void v_encode(int c, const std::string& first, const std::string&) {
    if (first.empty()) {
        smtp_reply(c, "-ERR nothing to encode\r\n");
        return;
    }
    quiet_line(c, "+DATA encoding " + first + " gives " + b64_with_zeros(first));
    smtp_reply(c, "+OK Done\r\n");
}

void v_decode(int c, const std::string& first, const std::string&) {
    if (first.empty()) {
        smtp_reply(c, "-ERR nothing to decode\r\n");
        return;
    }
    quiet_line(c, "+DATA decoding " + first + " gives " + b64_decoded(first));
    smtp_reply(c, "+OK Done\r\n");
}

void v_loopcode(int c, const std::string& first, const std::string&) {
    if (first.empty()) {
        smtp_reply(c, "-ERR nothing to encode\r\n");
        return;
    }
    // Encodes and decodes in one go, so the manager can compare the result with the input. A word
    // longer than 999 bytes cannot come back whole, because b64_decoded stops there.
    quiet_line(c, "+DATA loopcoding " + first + " gives " + b64_decoded(b64_with_zeros(first)));
    smtp_reply(c, "+OK Done\r\n");
}

void v_countfiles(int c, const std::string&, const std::string&) {
    std::string text;
    lib_countfiles(text);
    line(c, "+OK " + text);
}

void v_showsend(int c, const std::string&, const std::string&) {
    {
        pause_guard p(c);
        send_show(c);
    }
    finished(c);
}

// dump_file - "+DATA %s" per line of path; index files skip their empty lines
void dump_file(batch& out, const std::string& path, bool skip_empty) {
    // A file that cannot be opened gives one "+DATA ***" line rather than an error, so v_showq
    // still writes its separators and its closing "+OK Done".
    monfile f("cmd_zintel", __LINE__, path.c_str(), "r");
    if (!f) {
        out.add("+DATA *** Couldn't open " + path);
        return;
    }
    std::string l;
    int ch = 0;
    // A last line without a newline is still written, and the end of the file right after a
    // newline adds no empty line. The file "a", empty line, "b" gives two lines with skip_empty
    // and three without it.
    while (ch != EOF) {
        l.clear();
        while ((ch = fgetc(f.get())) != EOF && ch != '\n') l += static_cast<char>(ch);
        if (ch == EOF && l.empty()) break;
        if (skip_empty) {
            strip_crlf(l);
            if (l.empty()) continue;
        } else {
            while (!l.empty() && static_cast<unsigned char>(l.back()) < 0x20) l.pop_back();
        }
        out.add("+DATA " + l);
    }
}

// queue_number_checked - the queue number of first, or -1 when a refusal was sent
int queue_number_checked(int c, const std::string& first) {
    // Both refusals are sent from here, so a caller that gets -1 must simply return; a second
    // reply would put the client out of step.
    int n = queue_number(first);
    if (n < 0) {
        smtp_reply(c, "-ERR Invalid q number\r\n");
        return -1;
    }
    // The range test stands first, so que_busy is not asked about a number at or above QUE_MAXNUM.
    // A number that is well formed but not in use is answered with "+OK", not "-ERR".
    if (n >= QUE_MAXNUM || que_busy(n) == 0) {
        smtp_replyf(c, "+OK No such qfile %d\r\n", n);
        return -1;
    }
    return n;
}

void v_showq(int c, const std::string& first, const std::string&) {
    int n = queue_number_checked(c, first);
    if (n < 0) return;
    const std::string sep = "+DATA " + std::string(50, '-');
    // The guard is declared before the batch, so the batch is destroyed first: the last lines are
    // flushed while input is still paused, and then the channel is released.
    pause_guard p(c);
    batch out(c);
    out.add(sep);
    dump_file(out, file_qidx(n), true);
    out.add(sep);
    dump_file(out, file_qitm(n), false);
    out.add(sep);
    out.add("+OK Done");
}

void v_clear_cache_all(int c, const std::string&, const std::string&) {
    lookup_cacheclear();
    smtp_reply(c, "+OK user authentication cache cleared\r\n");
}

void v_killq(int c, const std::string& first, const std::string&) {
    int n = queue_number_checked(c, first);
    if (n < 0) return;
    // State 2 is an entry being worked on and is left alone. State 0 was already turned away by
    // queue_number_checked, so the remaining states go on to be killed.
    if (que_busy(n) == 2) {
        smtp_replyf(c, "+OK Cannot delete qfile %d, it appears to be busy\r\n", n);
        return;
    }
    que_reread(n, 0);
    que_dead(n);
    smtp_replyf(c, "+OK Killed qfile %d\r\n", n);
}

// alias_file_domain_covers - 1 when an alias_file_domain value's domain
// pattern (its first word) covers domain
bool alias_file_domain_covers(const std::string& domain) {
    // Values are numbered from 0 and the first missing index ends the list. An empty value is
    // passed over and does not end the search.
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_ALIASDOM, i);
        if (!v) return false;
        std::string w = get_nextword(v, nullptr);
        if (!w.empty() && lib_matchdom(w.c_str(), domain.c_str())) return true;
    }
}

void v_rcpt(int c, const std::string& first, const std::string&) {
    // Works out where mail for the address would go, without sending any: first remote or local by
    // domain, then the aliases, and last the user lookup in cmd_zintelrcpt. A bare name gets the
    // server's own domain, so "joe" is handled as "joe" at lib_domainname().
    std::string addr = first;
    strip_brackets(addr);
    if (addr.find('@') == std::string::npos) addr += "@" + lib_domainname();
    size_t at = addr.find('@');
    std::string user = addr.substr(0, at), domain = addr.substr(at + 1);
    // Class 0 is a domain that is not served here. A gateway set for it replaces the domain in the
    // answer; otherwise the domain itself is shown.
    int cls = lib_isme(domain.c_str());
    if (cls == 0) {
        std::string gw;
        if (lib_gateget(gw, domain.c_str()) == 1 && !gw.empty())
            line(c, "+OK remote delivery to " + user + "@" + gw);
        else
            line(c, "+OK remote delivery to " + user + "@" + domain);
        return;
    }
    std::string targets;
    // The alias is looked up for the exact domain first. Only classes 1 and 2 may fall back to the
    // aliases without a domain, and then only if M_ALIASFALL is true or no alias_file_domain value
    // covers the domain. Class 3, the virtual domains, does not take the fallback.
    int found = get_alias(user, targets, domain.c_str());
    if (!found && (cls == 1 || cls == 2) && (vkc_true(M_ALIASFALL) || !alias_file_domain_covers(domain)))
        found = get_alias(user, targets, nullptr);
    if (found) {
        line(c, (cls == 3 ? "+OK local vdomain delivery to " : "+OK local delivery to ") + targets);
        return;
    }
    // The reply is left to cmd_zintelrcpt and may come later, when an authentication process
    // answers, so nothing may be sent after this call.
    cmd_zintelrcpt(c, user, domain);
}

void v_monitors(int c, const std::string&, const std::string&) {
    lib_monitors(c);
    finished(c);
}

// toggle - set a process-wide flag, answering whether it changed
void toggle(int c, int& flag, int value, const char* changed, const char* already) {
    // The old state is taken before the flag is overwritten. With offline already 1, a second
    // "offline" finds was equal to the wanted value and gives the "already" text.
    bool was = flag != 0;
    flag = value;
    line(c, std::string("+OK ") + (was == (value != 0) ? already : changed));
}

void v_offline(int c, const std::string&, const std::string&) {
    toggle(c, offline, 1, "Incoming connections suspended", "Incoming connections already suspended");
}

void v_online(int c, const std::string&, const std::string&) {
    toggle(c, offline, 0, "Incoming connections allowed", "Incoming connections already allowed");
}

void v_que_query(int c, const std::string& first, const std::string&) {
    int n = queue_number(first);
    // A malformed number is -1 here and gets the same answer as an entry that is not loaded; the
    // range tests come before que_query and keep such numbers from it.
    smtp_reply(c, n >= 0 && n < QUE_MAXNUM && que_query(n) ? "+OK qfile is in memory\r\n"
                                                             : "+OK qfile is not in memory\r\n");
}

void v_suspend(int c, const std::string&, const std::string&) {
    toggle(c, suspend, 1, "Outgoing message processing suspended", "Outgoing message processing already suspended");
}

void v_resume(int c, const std::string&, const std::string&) {
    // In dialup mode the manager may not clear the suspend flag by hand; v_suspend has no such
    // test.
    if (rasmode) {
        smtp_reply(c, "-ERR TOLMAR is in dialup mode\r\n");
        return;
    }
    toggle(c, suspend, 0, "Outgoing message processing resumed", "Outgoing message processing already active");
}

void v_filters(int c, const std::string& first, const std::string&) {
    {
        pause_guard p(c);
        show_filters(c, first.c_str());
    }
    finished(c);
}

// debose is tested first because the debug level sets both flags; testing verbose first would
// report "info" for it.
const char* level_name() { return debose ? "debug" : verbose ? "info" : "error"; }

void v_sendlog(int c, const std::string&, const std::string&) {
    // The reply goes out before the channel becomes a monitor, so it comes ahead of the live log
    // lines.
    smtp_replyf(c, "+OK Sending live %s level logfile updates to you ****\r\n", level_name());
    lib_addmonitor(c);
}

void v_showfiles(int c, const std::string&, const std::string&) { show_files(c); }

// config_listing - the values of key in the selected domain, pattern as given
void config_listing(int c, const std::string& name, const std::string& pattern) {
    int key = vkc_find(name.c_str());
    // An unknown name ends here with the one "-ERR" line. A known name without values takes the
    // longer way and is still closed by "." and the finished line.
    if (key < 0) {
        line(c, "-ERR Unknown command: " + name);
        return;
    }
    std::vector<std::string> values;
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(key, i);
        if (!v) break;
        // Values are masked as they are collected, before the pattern is applied. A pattern is
        // thus matched against "xxxxxx" and cannot be used to find out a secret piece by piece.
        values.push_back(zintel_shown_value(key, v));
    }
    const std::string kname = vkc_name(key);
    if (values.empty()) {
        line(c, "-ERR No params for command " + kname);
    } else {
        const bool hosts = kname == "host_domain";
        std::string wild;
        if (!pattern.empty()) {
            std::string p = pattern.substr(0, kPatternMax);
            // The pattern matches anywhere in the value: "relay" becomes "*relay*". One that
            // already begins with a star gets no second one in front, so "*relay" gives "*relay*"
            // too.
            wild = (p[0] == '*' ? p : "*" + p) + "*";
        }
        const std::string sep = "+DATA " + std::string(48, '-');
        // Guard and batch end with this block, the batch first. The terminating "." below is
        // therefore sent after the last buffered line.
        pause_guard p(c);
        batch out(c);
        out.add("+DATA");
        out.add("+DATA Command " + kname + " has " + std::to_string(values.size()) + " params");
        if (!pattern.empty()) out.add("+DATA Matching to: " + pattern);
        out.add(sep);
        int shown = 0;
        bool cut = false;
        for (const std::string& v : values) {
            if (hosts) {
                if (shown == kConfigMax) {
                    cut = true;
                    break;
                }
                ++shown;
                out.add("+DATA " + v + (autohost_find(v.c_str()) ? " (automatically added entry)" : ""));
            } else if (wild.empty() || match_wild_s(wild.c_str(), v.c_str())) {
                out.add("+DATA " + v);
            }
        }
        out.add(sep);
        if (cut) out.add("+DATA Only the first " + std::to_string(kConfigMax) + " entries can be shown");
        out.add("+OK");
    }
    smtp_reply(c, ".\r\n");
    finished(c);
}

void v_config(int c, const std::string& first, const std::string& rest) {
    conf_global g;
    config_listing(c, first, rest);
}

void v_configdomain(int c, const std::string& first, const std::string& rest) {
    // Only the first blank divides name and pattern, so the pattern may hold blanks itself.
    // Without a blank, sp is npos and substr takes the whole text as the name.
    size_t sp = rest.find(' ');
    std::string name = rest.substr(0, sp);
    std::string pattern = sp == std::string::npos ? "" : rest.substr(sp + 1);
    conf_global g;  // back to the global settings on every path
    vkc_set_domain(first.c_str());
    config_listing(c, name, pattern);
}

void v_dumpstats(int c, const std::string& first, const std::string&) {
    write_stats(first.c_str(), 0);
    smtp_reply(c, "+OK done\r\n");
}

void v_profile(int c, const std::string&, const std::string&) {
    pf_disp(c);
    finished(c);
}

void v_rotate(int c, const std::string&, const std::string&) {
    smtp_reply(c, set_rotate() ? "+OK A logfile rotation has already been requested\r\n"
                                : "+OK A logfile rotation has been requested\r\n");
}

void v_status(int c, const std::string&, const std::string&) {
    long up = static_cast<long>(lib_timesec() - ontime);
    // A clock set back after the start would give a negative time; it is shown as zero.
    if (up < 0) up = 0;
    std::string when = from_date();
    strip_crlf(when);
    // Unlike in v_showchans the guard lasts to the end of the function, so the "." and the
    // finished line are also written while input is paused.
    pause_guard p(c);
    smtp_reply(c, "+DATA\r\n");
    line(c, "\r\nTOLMAR v" + std::string(TOLMAR_VERSION) + " status as at " + when + "\r\n");
    // Whole days first, then the rest by remainders: 93784 seconds give 1 day, 02 hours and 03
    // minutes, and the last 4 seconds are dropped.
    smtp_replyf(c, "\r\nUptime: %d days, %02d hours, %02d minutes\r\n", static_cast<int>(up / 86400),
               static_cast<int>(up / 3600 % 24), static_cast<int>(up / 60 % 60));
    smtp_reply(c, "\r\nMessage Statistics\r\n");
    smtp_replyf(c, "Messages     received: %d\r\n", totrcv);
    smtp_replyf(c, "Messages local/remote: %d\r\n\r\n", totdbl);
    smtp_replyf(c, "Messages    delivered: %d\r\n", totdlv);
    smtp_replyf(c, "Messages       failed: %d\r\n", totfail);
    smtp_replyf(c, "Messages      sent on: %d\r\n", totsend);
    smtp_replyf(c, "Messages      gave up: %d\r\n", tottrash);
    smtp_replyf(c, "Messages      pending: %d\r\n", totque);
    smtp_replyf(c, "Messages   to unknown: %d\r\n", totunk);
    smtp_replyf(c, "Messages   incomplete: %d\r\n", totinc);
    smtp_replyf(c, "Messages     rejected: %d\r\n\r\n", totrej);
    smtp_replyf(c, "Total in:  %d\r\n", totrcv + totdbl);
    smtp_replyf(c, "Total out: %d\r\n\r\n",
               totdlv + totfail + totsend + tottrash + totque + totunk + totinc + totrej);
    que_show(c);
    lib_showfails(c);
    smtp_reply(c, "\r\n");
    smtp_reply(c, "Config file notes:\r\n");
    std::string notes = vkc_serrors();
    if (!notes.empty()) {
        // one reply line per note, each ending CR LF
        size_t b = 0;
        // Notes are split at newlines and an ending CR is stripped, since line() adds CR LF
        // itself. Text that ends in a newline gives no extra empty line, because b then equals the
        // size and the loop stops.
        while (b < notes.size()) {
            size_t e = notes.find('\n', b);
            std::string l = notes.substr(b, e == std::string::npos ? std::string::npos : e - b);
            strip_crlf(l);
            line(c, l);
            if (e == std::string::npos) break;
            b = e + 1;
        }
    }
    smtp_reply(c, "\r\n");
    smtp_reply(c, ".\r\n");
    finished(c);
}

void v_tryall(int c, const std::string&, const std::string&) {
    smtp_replyf(c, "+OK %d messages queued for retry\r\n", que_tryall());
}

void v_loglvl(int c, const std::string& first, const std::string&) {
    if (first.empty()) {
        smtp_replyf(c, "+OK tolmar log level currently '%s'\r\n", level_name());
        return;
    }
    if (first == "error") {
        // The two flags are set together, as level_name reads both: error is 0 and 0, info is
        // verbose alone, debug is both. An unknown word changes neither.
        verbose = debose = 0;
    } else if (first == "info") {
        verbose = 1;
        debose = 0;
    } else if (first == "debug") {
        verbose = debose = 1;
    } else {
        line(c, "-ERR Unknown loglvl (" + first + ")");
        return;
    }
    smtp_replyf(c, "+OK tolmar log level now '%s'\r\n", level_name());
}

void v_reload(int c, const std::string&, const std::string&) {
    std::string smart;
    {
        // The setting is read from the global configuration and copied into smart, so the scope
        // can end before a reload replaces the values.
        conf_global g;
        smart = vkc_get(M_SMARTRELOAD);
    }
    if (strcasecmp(smart.c_str(), "true") == 0) {
        reload_start(0);
        return;
    }
    if (smart == "monitor") {
        reload_start(1);
        return;
    }
    // Reached when neither form of smart reload is set: the reload runs right here, the hook if
    // one is installed and then the mfilter rules, and the reply follows when both are done.
    if (proc_hooked().reload) proc_hooked().reload(nullptr);
    mfilter_reload();
    smtp_reply(c, "+OK tolmar successfully reloaded config file\r\n");
}

// v_mfilter_test - the rules file rest (mfilter.rul when empty) over the
// message file first; the answer is the trace
void v_mfilter_test(int c, const std::string& first, const std::string& rest) { mfilter_test(c, first, rest); }

// Works as a switch: the same verb turns quiet mode on and off, so the reply is the way to learn
// which state was reached.
void v_quiet(int c, const std::string&, const std::string&) {
    noprintf = !noprintf;
    if (noprintf) {
        smtp_reply(c, "+OK tolmar now running quietly\r\n");
        fputs("******** TOLMAR is now running quietly\n", stdout);
        fflush(stdout);
    } else {
        smtp_reply(c, "+OK tolmar not running quietly\r\n");
    }
}

struct Verb {
    const char* name;
    VerbFn fn;
};

// Names are compared exactly, in lower case as written, and the first match wins. A new verb needs
// an entry here and must not begin with "user_", since cmd_zintel takes those names away before it
// searches the table. The three loglvl spellings share one handler.
const Verb kVerbs[] = {
    {"shutdown", v_shutdown},
    {"showchans", v_showchans},
    {"queue_count", v_queue_count},
    {"readraw", v_readraw},
    {"currentrcpts", v_currentrcpts},
    {"authdecode", v_authdecode},
    {"authencode", v_authencode},
    {"encode", v_encode},
    {"decode", v_decode},
    {"loopcode", v_loopcode},
    {"countfiles", v_countfiles},
    {"showsend", v_showsend},
    {"showq", v_showq},
    {"clear_cache_all", v_clear_cache_all},
    {"killq", v_killq},
    {"rcpt", v_rcpt},
    {"monitors", v_monitors},
    {"offline", v_offline},
    {"online", v_online},
    {"que_query", v_que_query},
    {"suspend", v_suspend},
    {"resume", v_resume},
    {"filters", v_filters},
    {"sendlog", v_sendlog},
    {"showfiles", v_showfiles},
    {"config", v_config},
    {"configdomain", v_configdomain},
    {"dumpstats", v_dumpstats},
    {"profile", v_profile},
    {"rotate", v_rotate},
    {"status", v_status},
    {"tryall", v_tryall},
    {"loglvl", v_loglvl},
    {"log_level", v_loglvl},
    {"loglevel", v_loglvl},
    {"reload", v_reload},
    {"mfilter_test", v_mfilter_test},
    {"quiet", v_quiet},
};

// user_verb - a "user_" verb for the authentication processes
void user_verb(int c, const std::string& verb, const std::string& first, const std::string& rest) {
    // Without external authentication processes there is nobody to pass the verb to, so the
    // request is refused before it is built.
    if (lookup_method() != LOOKUP_EXTERNAL) {
        smtp_reply(c, "-ERR tolmar is not using an external authent method\r\n");
        finished(c);
        return;
    }
    finished(c);
    // The five characters of "user_" are cut off and the rest is joined with blanks: verb
    // "user_info" with first "joe" and rest "x" sends "info joe x".
    std::string request = verb.substr(5) + " " + first + " " + rest;
    if (user_data_que(request, user_data_ret, c)) return;
    // Nothing would ever answer: say so now and take input again.
    std::string dead = "-DEAD XXX AUTHENT PROCESS UNAVAILABLE";
    user_data_ret(c, dead);
}

}  // namespace

void zintel_reset() {
    // Connection number 0 stands for no token, so zeroing the table withdraws those that were
    // issued. The failure totals kept for the statistics are not touched.
    for (auto& t : g_token_conn) t = 0;
    g_badpass.clear();
}

void cmd_xtrauth(int c) {
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    // The remainder keeps the token within 0 to 9999. Asking again overwrites the seed, so an
    // answer worked out for the earlier token no longer fits.
    ch->seed = static_cast<int>(lib_challenge() % 10000);
    g_token_conn[c] = ch->connid;
    smtp_replyf(c, "token %d\r\n", ch->seed);
}

int zintel_credential_ok(const std::string& password, const std::string& credential, long token, bool plain) {
    // An empty password would equal an empty credential in the comparison below, so an empty text
    // on either side is refused first.
    if (password.empty() || credential.empty()) return 0;
    bool ok = false;
    if (plain) ok = ct_equal(password, credential);
    if (token >= 0) {
        // Any decimal writing of the answer counts, as its value is compared.
        bool digits = credential.size() <= 12 && credential.find_first_not_of("0123456789") == std::string::npos;
        // Digits alone are accepted, at most 12, which a 64-bit long holds. "0042" and "42"
        // therefore count as the same answer; anything else becomes -1.
        long value = digits ? std::atol(credential.c_str()) : -1;
        long want = lib_hash(password, token);
        // The comparison is made even if the plain password already matched, and ok is kept, so
        // one matching form is enough.
        ok = ((value ^ want) == 0) || ok;
    }
    return ok ? 1 : 0;
}

int zintel_access(int c, const std::string& credential) {
    long now = lib_timesec();
    // This resets only the total for the statistics; the count that bars an address is kept in
    // g_badpass.
    if (now - lastxzintelfail > kFailureWindow) totxzintelfail = 0;
    long token = -1;
    // The stored connection number must be that of the present connection. A channel slot reused
    // by a new client thus finds no token from the one before, and token stays -1, which
    // zintel_credential_ok takes as no challenge.
    if (cmd_chan_ok(c) && g_token_conn[c] != 0 && g_token_conn[c] == chans[c]->connid) token = chans[c]->seed;
    // The token is used up before any of the tests below, so a refused line costs it too and the
    // client must send XTRAUTH again. The range test guards the array index.
    if (c >= 0 && c < CMD_MAXCHAN) g_token_conn[c] = 0;  // one XZINTEL line per token
    const char* ip = cmd_chan_ok(c) ? tcp_chan_ipnum(c) : "";
    // Tested before the password is read, so a barred address is refused even with the right
    // credential. Such a refusal adds no failure and does not prolong the bar.
    if (g_badpass.locked(ip, kMaxFailures + 1, now, kFailureWindow)) {
        LOG_ERR(" in=%02d: *** ALERT *** There have been a suspicious number of manager commands with bad passwords", c);
        LOG_ERR(" in=%02d: *** ALERT *** in the last hour. Please review the previous hour's worth of loglines for such activity.",
                c);
        smtp_reply(c, "-ERR This machine has received too many failed command attempts. Denying access.\r\n");
        return 0;
    }
    std::string password;
    int r;
    {
        // work_path is read from the global settings, whatever domain was selected before; the
        // scope ends as soon as the password has been fetched.
        conf_global g;
        r = get_pass(password, vkc_get(M_WORK));
    }
    // A missing or unreadable password file refuses the line but is not counted as a failure,
    // since the client did not guess wrong.
    if (r == 1) {
        smtp_reply(c, "-ERR Could not find password file, command rejected\r\n");
        LOG_ERR(" in=%02d: Could not find cavrel (remote admin) password file.", c);
        return 0;
    }
    if (r != 0) {
        smtp_reply(c, "-ERR Could not read password file, command rejected\r\n");
        LOG_ERR(" in=%02d: Could not read cavrel (remote admin) password file.", c);
        return 0;
    }
    // The address is compared as text, so only this one spelling of loopback may send the password
    // itself; other clients need the challenge answer.
    bool plain = strcmp(tcp_chan_ipnum(c), "127.0.0.1") == 0;
    if (zintel_credential_ok(password, credential, token, plain)) return 1;
    g_badpass.add(ip, now, kFailureWindow);
    ++totxzintelfail;  // all addresses together, for the statistics
    lastxzintelfail = now;
    smtp_reply(c, "-ERR Invalid password, command rejected\r\n");
    LOG_ERR(" in=%02d: *** Warning *** Invalid cavrel (remote admin) password from %s (%s)", c, tcp_chan_ipname(c),
            tcp_chan_ipnum(c));
    return 0;
}

void cmd_zintel(int c, const std::string& password, const std::string& verb, const std::string& first,
                const std::string& rest) {
    // This must come first: the handlers use chans[c] without testing it again, v_currentrcpts for
    // example.
    if (!cmd_chan_ok(c)) return;
    if (!zintel_access(c, password)) return;
    // compare takes at most five characters from the start, so a shorter verb such as "use" is
    // simply unequal and needs no length test.
    if (verb.compare(0, 5, "user_") == 0) {
        user_verb(c, verb, first, rest);
        return;
    }
    for (const Verb& v : kVerbs)
        if (verb == v.name) {
            v.fn(c, first, rest);
            return;
        }
    LOG_ERR(" in=%02d: Unknown cavrel command (%s)", c, verb.c_str());
    line(c, "-ERR Unknown cavrel command (" + verb + ")");
}

void cmd_zintelrcpt(int c, const std::string& user, const std::string& domain) {
    std::string answer = "?" + user + "@" + domain;
    int method = lookup_method();
    if (method == LOOKUP_INTERNAL) {
        // With the internal method no user list is asked; the address is handed back behind "?"
        // and reported as local delivery.
        cmd_zintelrcpt_ret(c, answer);
        return;
    }
    std::string dom = domain;
    for (char& ch : dom) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    // For a class 2 domain the lookup uses the server's main domain, unless M_PRESERVEDOM keeps
    // the one that was given. The lower-case copy serves the lookup; the name in user is left as
    // typed.
    if (lib_isme(dom.c_str()) == 2 && !vkc_true(M_PRESERVEDOM)) dom = lib_domainname();
    std::string prefixed = user;
    user_addprefix(prefixed, dom);
    if (method == LOOKUP_PASSWD) {
        lookup_passwd* pw = mygetpwnam(prefixed, dom);
        // A "?" with nothing behind it is the form for a user not found; cmd_zintelrcpt_ret turns
        // it into the no-match reply.
        answer = pw ? "?" + pw->name : "?";
        cmd_zintelrcpt_ret(c, answer);
        return;
    }
    std::string req = "lookup " + lookup_request_name(user, prefixed, dom);
    // Input is paused before the request is queued, so the client's next command waits until the
    // answer is out. cmd_zintelrcpt_ret ends the pause, also when the request could not be queued
    // and it is called directly with the "-DEAD" line.
    tcp_pause(c);
    if (user_lookup_que(req, cmd_zintelrcpt_ret, c, dom)) return;
    std::string dead = "-DEAD XXX AUTHENT PROCESS UNAVAILABLE";
    cmd_zintelrcpt_ret(c, dead);
}

void cmd_zintelrcpt_ret(int c, std::string& answer) {
    // The direct answers come without a pause, so the state is tested before the channel is
    // released.
    if (tcp_state(c) == T_PAUSED) tcp_unpause(c);
    std::string a = answer;
    str_striplf(a);
    if (!a.empty() && a[0] == '?') {
        if (a.size() == 1)
            smtp_reply(c, kNoMatch);
        else
            line(c, "+OK local delivery to " + a.substr(1));
        return;
    }
    // Lines from the authentication processes carry a status word and then the name: "+OK joe"
    // reports "joe". A leading "-", an empty line or a line without a blank all count as no match.
    size_t sp = a.find(' ');
    if (a.empty() || a[0] == '-' || sp == std::string::npos) {
        smtp_reply(c, kNoMatch);
        return;
    }
    std::string w = get_nextword(a.c_str() + sp, nullptr);
    line(c, "+OK local delivery to " + w);
}

std::string zintel_shown_value(int key, const char* value) {
    // A null value is treated as empty text. For a secret key it is still shown as "xxxxxx", so
    // the listing does not tell whether a value is set.
    std::string v = value ? value : "";
    if (!vkc_is_secret(key)) return v;
    if (std::string(vkc_name(key)) != "smtp_auth_out") return kSecretShown;
    // "domain-pattern user password": the password is all behind the second
    // blank, as the outbound client reads it; only that is hidden
    size_t b1 = v.find(' ');
    // For "example.com joe pw" the blanks are at 11 and 15, and the result is "example.com joe
    // xxxxxx". Blanks inside the password change nothing, as everything behind the second one is
    // replaced. With fewer than two blanks the parts cannot be told apart and the whole value is
    // hidden.
    size_t b2 = b1 == std::string::npos ? b1 : v.find(' ', b1 + 1);
    if (b2 == std::string::npos) return kSecretShown;
    return v.substr(0, b2 + 1) + kSecretShown;
}

}  // namespace tolmar
