// cmd_helo - the greeting verbs, HELP, and the POP-before-SMTP test
//
// HELO and EHLO record the client's name once per connection, reset the
// session (full reset), evaluate the recent POP3 login of the peer for the
// relay rules and answer; EHLO lists the extensions the configuration
// switches on.  The recent-login list is opened on the first test of the
// process and kept open.
#include "tolmar/session/cmd_helo.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/recent.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/core/crash.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/core/tcp.h"
#include "tolmar/core/smtp_reply.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 2000

namespace tolmar {

namespace {

// Once this is set, later tests reuse the file path and window handed to recent_init, so a changed
// M_WORK or M_FORWINDOW has no effect until cmd_recentpop_reset clears it.
bool g_recent_open = false;

// The text goes through "%s" so that a percent sign in it is not read as a format directive.
void recent_hook(const char* text) { xmsg(LL_DEBUG, LM_CMD, 2900, "%s", text); }

// Values are read by rising index until vkc_getn gives null, so an unset key yields false. Case is
// ignored.
bool show_ehlo_has(const char* word) {
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_SHOWEHLO, i);
        if (!v) return false;
        if (strcasecmp(v, word) == 0) return true;
    }
}

// Null becomes an empty string. The cast to unsigned char is needed because tolower is undefined
// for negative char values.
std::string lower(const char* s) {
    std::string r = s ? s : "";
    for (char& ch : r) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return r;
}

// greet - the common part of HELO and EHLO; false when the greeting was refused
bool greet(int c, const char* given, const char* verb, std::string& name) {
    Chan* ch = chans[c];
    // A non-empty domain doubles as the mark that the client has greeted; cmd_mail tests the same
    // field before it accepts a sender.
    if (!ch->domain.empty()) {
        LOG_INFO(" in=%02d: Got second %s name", c, verb);
        if (verb[0] == 'H')
            smtp_replyf(c, "503 %s duplicate HELO\r\n", lib_domainname().c_str());
        else
            smtp_replyf(c, "503 %s, you've already said EHLO or HELO\r\n", ch->domain.c_str());
        return false;
    }
    name = given ? given : "";
    const char* ip = tcp_chan_ipnum(c);
    if (name.empty()) {
        LOG_INFO(" in=%02d: Got blank %s name", c, verb);
        smtp_replyf(c, "251 OK, then. I'll call you %s\r\n", ip);
        name = ip;
    }
    // The reset has to come before the two assignments below, which fill in the state of the new
    // session. The domain is kept in lower case, while name keeps the client's spelling for the
    // reply.
    chan_clear(c, 0);
    ch->recentpop = cmd_recentpop(c, ip);
    ch->domain = lower(name.c_str());
    return true;
}

// sep follows the code: '-' announces further lines and a space ends the reply. A client that says
// "mx.a.example" but resolves to "h.b.example" is greeted with "Hello mx.a.example (h.b.example)".
std::string hello_line(int c, const std::string& name, char sep) {
    // Without a real name the address stands in, so a blank greeting, whose name is already the
    // address, gets no parentheses.
    std::string real = tcp_realname(c) ? tcp_realname(c) : tcp_chan_ipnum(c);
    std::string r = "250";
    r += sep;
    r += lib_domainname() + ". Hello " + name;
    if (real != name) r += " (" + real + ")";
    return r + "\r\n";
}

}  // namespace

int cmd_recentpop(int c, const char* ip) {
    if (!vkc_true(M_FORUSER)) return 0;
    if (!g_recent_open) {
        std::string file = std::string(vkc_sgetn(M_WORK, 0)) + "access.now";
        int window = 120;
        const char* w = vkc_getn(M_FORWINDOW, 0);
        if (w && *w) window = atoi(w);
        // Windows of 4 or less fall back to 120, which also covers text that atoi turns into 0:
        // "30" stays 30, "3" and "abc" become 120.
        if (window <= 4) window = 120;
        recent_init(file.c_str(), window, recent_hook);
        g_recent_open = true;
    }
    if (recent_ok(ip)) {
        LOG_DEBUG(" in=%02d: (%s) is recent", c, ip);
        return 1;
    }
    LOG_DEBUG(" in=%02d: ip (%s) is not recent", c, ip);
    return 0;
}

// Only the flag is cleared here; the next cmd_recentpop with M_FORUSER on calls recent_init again
// with the configuration of that moment.
void cmd_recentpop_reset() { g_recent_open = false; }

void cmd_helo(int c, const char* name) {
    TRACE_HERE("cmd");
    if (!cmd_chan_ok(c)) return;
    std::string given;
    if (!greet(c, name, "HELO", given)) return;
    smtp_reply(c, hello_line(c, given, ' ').c_str());
}

// The first matching rule decides, and an empty list hides nothing. The recentpop rule relies on
// greet having stored ch->recentpop, so this must run after the greeting.
int cmd_auth_hidden(int c) {
    Chan* ch = chans[c];
    const char* ip = tcp_chan_ipnum(c);
    // Keeps the M_FORWARDIP lookup to one per call, even when the keyword is listed more than
    // once.
    bool tested_ffip = false;
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_HIDEAUTH, i);
        if (!v) return 0;
        if ((strcasecmp(v, "recentpop") == 0 || strcasecmp(v, "recent_pop") == 0) && ch->recentpop) return 1;
        if (strcasecmp(v, "forwardfromip") == 0 && !tested_ffip) {
            tested_ffip = true;
            if (lib_matchipconf(M_FORWARDIP, ip)) return 1;
        }
        // A '-' anywhere in the value selects the range match, otherwise it is a wildcard pattern.
        // A keyword whose own test failed also reaches this line.
        if (strchr(v, '-') ? match_ip_range(v, ip) : match_wild_s(v, ip)) return 1;
    }
}

void cmd_ehlo(int c, const char* name) {
    TRACE_HERE("cmd");
    if (!cmd_chan_ok(c)) return;
    std::string given;
    if (!greet(c, name, "EHLO", given)) return;
    // Each extension line must carry "250-", because "250 HELP" is added last in every case and
    // ends the reply.
    std::string r = hello_line(c, given, '-');
    r += "250-ETRN\r\n250-DSN\r\n";
    if (vkc_true(M_SHOW8BIT) || show_ehlo_has("8bit")) r += "250-8BITMIME\r\n";
    if (show_ehlo_has("vrfy")) r += "250-VRFY\r\n";
    if ((vkc_getn(M_AUTHALLOW, 0) || show_ehlo_has("auth")) && !cmd_auth_hidden(c)) r += "250-AUTH PLAIN LOGIN\r\n";
    if (vkc_true(M_SHOWSIZE)) {
        const char* m = vkc_getn(M_MAXMSG, 0);
        // The limit is configured in units of 1024 bytes, so 10 is announced as "SIZE 10240". A
        // missing, zero or negative limit leaves the line out.
        long kb = m ? atol(m) : 0;
        if (kb < 0) kb = 0;
        long bytes = kb * 1024;
        if (bytes > 0) r += "250-SIZE " + std::to_string(bytes) + "\r\n";
    }
    r += "250 HELP\r\n";
    smtp_reply(c, r.c_str());
}

namespace {

struct HelpTopic {
    const char* topic;
    const char* lines[3];
};

// Topics must be in upper case, since cmd_help compares them exactly with its upper-cased
// argument. A new topic also has to be added by hand to the summary text in cmd_help.
const HelpTopic kHelp[] = {
    {"HELO", {"HELO <hostname>", "Lets TOLMAR know who you are.", nullptr}},
    {"EHLO", {"EHLO <hostname>", "Lets TOLMAR know who you are, and that you are happy with ESMTP.", nullptr}},
    {"MAIL", {"MAIL FROM:<sender>", "Identifies the originator of the current SMTP transaction.", nullptr}},
    {"RCPT",
     {"RCPT TO:<recipient>", "Adds the given recipient to the list of destinations for",
      "the current SMTP transaction."}},
    {"AUTH", {"AUTH", "Initiate a SASL authenticated transaction", nullptr}},
    {"DATA",
     {"DATA", "The text following a DATA command will be used as the body of",
      "the message. A single dot will let TOLMAR know when it's done."}},
    {"RSET", {"RSET", "Resets the current transaction. All MAIL and RCPT entries will be forgotten.", nullptr}},
    {"NOOP", {"NOOP", "No operation. Does nothing at all.", nullptr}},
    {"QUIT", {"QUIT", "Terminate the connection, aborting any incomplete transactions.", nullptr}},
    {"HELP", {"HELP [topic]", "Displays help for the given topic, or a topic summary if none is given.", nullptr}},
    {"VRFY",
     {"VRFY <username>", "Verifies whether or not a message addressed to <username>", "would be delivered locally."}},
    {"ETRN", {"ETRN <domainname>", "Queues any pending messages to <anyuser@domainname>.", nullptr}},
};

}  // namespace

void cmd_help(int c, std::string& what) {
    TRACE_HERE("cmd");
    for (char& ch : what) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    std::string r;
    if (what.empty()) {
        r = "214-Available commands:\r\n"
            "214-    HELO    EHLO    MAIL    RCPT    DATA\r\n"
            "214-    RSET    NOOP    QUIT    HELP    VRFY\r\n"
            "214-    AUTH    ETRN\r\n"
            "214-For information on a specific command, type \"HELP <command>\".\r\n"
            "214 OK\r\n";
    } else {
        for (const HelpTopic& t : kHelp) {
            if (what != t.topic) continue;
            // RCPT, DATA and VRFY fill all three slots and leave no null terminator, so the loop
            // runs over the whole array and skips the nulls.
            for (const char* l : t.lines)
                if (l) r += std::string("214-") + l + "\r\n";
            r += "214 OK\r\n";
        }
        // An empty r means that no topic matched, as a match adds at least the closing "214 OK".
        if (r.empty()) r = "501 No HELP available for topic \"" + what + "\"\r\n";
    }
    smtp_reply(c, r.c_str());
}

}  // namespace tolmar
