// cmd_auth - the AUTH verb of the inbound session (see cmd_auth.h)
//
// Control characters of a decoded name or password become blanks before the
// test, so that neither can break a request line.  The request line sent to
// the authentication processes carries the password and is never logged.
//
// Guessing is slowed three ways.  The 535 of a failed test is held back,
// the channel staying paused (the loop goes on serving everyone else) until
// cmd_authtick lets it out: auth_fail_delay milliseconds for a connection's
// first failure, twice that for each further one.  After auth_fail_close
// failures the connection is closed behind its 535.  Failures are counted
// per client address as well: an address with auth_fail_limit of them gets
// 454 for every AUTH until auth_fail_window seconds have passed since its
// last one.
#include "tolmar/session/cmd_auth.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "common/failcount.h"
#include "common/libhooks.h"
#include "common/pwcheck.h"
#include "tolmar/util/authplain.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_user.h"
#include "tolmar/core/crash.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/util/maillib.h"
#include "tolmar/core/tcp.h"
#include "tolmar/core/smtp_reply.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 5000

namespace tolmar {

namespace {

// LOGIN lines decode into at most this many bytes.
constexpr size_t kLoginMax = 1000;

struct Refusal {
    const char* reply;
    const char* log;
    const char* fail;
};

void refuse(int c, const Refusal& r, const char* detail = nullptr) {
    if (detail)
        LOG_INFO(r.log, c, detail);
    else
        LOG_INFO(r.log, c);
    fail_add(r.fail);
    smtp_replyf(c, "%s\r\n", r.reply);
}

const Refusal kPremature = {"503 Command AUTH not permitted before HELO/EHLO", " in=%02d: Premature AUTH",
                            "Command rejected: premature AUTH"};
const Refusal kLate = {"503 Command AUTH rejected: not permitted after MAIL FROM", " in=%02d: Late AUTH",
                       "Command rejected: late AUTH"};
const Refusal kDone = {"503 Command AUTH rejected: you are already authenticated",
                       " in=%02d: Duplicate AUTH command (%s)", "Command rejected: dup. AUTH"};
const Refusal kPartway = {"503 Command AUTH rejected: you are already partway thorugh the AUTH process",
                          " in=%02d: Duplicate AUTH command (%s)", "Command rejected: dup. AUTH"};
const Refusal kMechanism = {"503 Command AUTH rejected: That AUTH method is not available here",
                            " in=%02d: Unsupported AUTH type", "Command rejected: unsupported AUTH"};
const Refusal kNoString = {"503 Command AUTH rejected: must provide an authentication string",
                           " in=%02d: Invalid AUTH command: Zero length auth string", "Command rejected: bad AUTH"};
const Refusal kBadString = {"503 Command AUTH rejected: must provide a valid authentication string",
                            " in=%02d: Invalid AUTH command: Invalid auth string", "Command rejected: bad AUTH"};

const Refusal kBarred = {"454 Temporary authentication failure, try again later",
                         " in=%02d: AUTH refused: too many failed attempts from %s", "Command rejected: AUTH barred"};

// The longest a failed AUTH's reply is held, whatever the settings say.
constexpr long kMaxHoldMs = 30000;

FailCount g_addrfails;  // failed AUTH tests per client address
bool g_held = false;    // a failed AUTH's reply may be waiting

struct Guard {
    long delay_ms;  // hold of a connection's first failure
    int close;      // failures that close a connection, 0 never
    int limit;      // failures that bar an address, 0 never
    long window;    // seconds an address's failures are remembered
};

Guard guard() {
    conf_global g;
    return {atol(vkc_get(M_AUTHFAILDELAY)), atoi(vkc_get(M_AUTHFAILCLOSE)), atoi(vkc_get(M_AUTHFAILLIMIT)),
            atol(vkc_get(M_AUTHFAILWINDOW))};
}

// barred - 1 when the client's address has used up its failures
bool barred(int c) {
    Guard gd = guard();
    return g_addrfails.locked(tcp_chan_ipnum(c), gd.limit, lib_timesec(), gd.window);
}

// hold_ms - how long the reply to a connection's n-th failure waits
long hold_ms(long delay, int n) {
    if (delay <= 0) return 0;
    long ms = delay;
    for (int i = 1; i < n && ms < kMaxHoldMs; ++i) ms *= 2;
    return ms < kMaxHoldMs ? ms : kMaxHoldMs;
}

// fail_reply - the 535 of a failed test; the connection goes on, or is
// closed behind the reply once it has failed too often
void fail_reply(int c) {
    Chan* ch = chans[c];
    tcp_unpause(c);
    smtp_reply(c, "535 Authentication failed\r\n");
    int close = guard().close;
    if (close > 0 && ch->authfails >= close) {
        LOG_INFO(" in=%02d: Closing the connection from %s after %d failed AUTH attempts", c, tcp_chan_ipnum(c),
                 ch->authfails);
        tcp_close(c);
    }
}

// auth_failed - count a failed test of channel c and send, or hold, its 535
void auth_failed(int c) {
    Chan* ch = chans[c];
    Guard gd = guard();
    const char* ip = tcp_chan_ipnum(c);
    ++ch->authfails;
    int n = g_addrfails.add(ip, lib_timesec(), gd.window);
    if (gd.limit > 0 && n == gd.limit)
        LOG_ERR(" in=%02d: *** Warning *** %d failed AUTH attempts from %s: AUTH refused from that address for "
                "%ld seconds",
                c, n, ip, gd.window);
    long ms = hold_ms(gd.delay_ms, ch->authfails);
    if (ms == 0) return fail_reply(c);
    if (tcp_state(c) != T_PAUSED) tcp_pause(c);  // no line is read meanwhile
    ch->authheld = true;
    ch->authwake = lib_msecs() + static_cast<uint32_t>(ms);
    g_held = true;
}

void blank_controls(std::string& s) {
    for (char& ch : s)
        if (ch >= 1 && ch <= 31) ch = ' ';
}

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// words3 - the first three blank-separated words of s; false when fewer
bool words3(const std::string& s, std::string w[3]) {
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        size_t b = s.find_first_not_of(" \t", pos);
        if (b == std::string::npos) return false;
        size_t e = s.find_first_of(" \t", b);
        w[i] = s.substr(b, e == std::string::npos ? std::string::npos : e - b);
        pos = e == std::string::npos ? s.size() : e;
    }
    return true;
}

// guess_domain - the domain of a user name without one, from the legacy
// vdomain lines: by the local address the client connected to, or by a
// suffix of the name (which then loses it)
std::string guess_domain(int c, const std::string& given, std::string& userpart) {
    std::string dom = lib_domainname();
    std::string local = tcp_get_tcpin(c);
    if (!local.empty() && local[0] == 'x') return dom;
    int n = vkc_n(M_VDOMAIN);
    for (int i = 0; i < n; ++i) {
        std::string w[3];
        if (!words3(vkc_sgetn(M_VDOMAIN, i), w)) continue;
        if (isdigit(static_cast<unsigned char>(w[1][0]))) {
            if (w[1] != local) continue;
            LOG_INFO(" in=%02d: Guessed user %s to be %s from %s, based on the IP number they connected to", c,
                     given.c_str(), userpart.c_str(), w[2].c_str());
            return w[2];
        }
        if (userpart.size() > w[1].size() &&
            userpart.compare(userpart.size() - w[1].size(), w[1].size(), w[1]) == 0) {
            userpart.resize(userpart.size() - w[1].size());
            LOG_INFO(" in=%02d: Guessed user %s to be %s from %s, based on their suffix", c, given.c_str(),
                     userpart.c_str(), w[2].c_str());
            return w[2];
        }
    }
    LOG_DEBUG(" in=%02d: Couldn't guess user %s's domain, assuming local\n", c, given.c_str());
    return dom;
}

// check_passwd - the password-file test: a lookup answer line
std::string check_passwd(int c, const std::string& given, const std::string& lookupname, const std::string& dom,
                         const std::string& password) {
    chandoms[c] = dom;
    std::string name = lookupname;
    int preflen = 0;
    lookup_passwd* pw = mygetpwnam(name, dom, &preflen);
    if (!pw || pw->passwd.empty()) {
        LOG_DEBUG(" in=%02d: could not get unix passwd for %s (%s)", c, lookupname.c_str(),
                  pw ? "invalid password" : "no such user");
        return "-ERR User not found";
    }
    std::string stored = pw->own ? pw->passwd : pw_system_form(pw->name, pw->passwd);
    if (!pw_crypt_ok(password.c_str(), stored.c_str())) {
        LOG_DEBUG(" in=%02d: passwd for %s (wrong password)", c, lookupname.c_str());
        return "-ERR User not found";
    }
    std::string shown = lookupname;
    if (preflen > 0) shown = shown.size() > static_cast<size_t>(preflen) ? shown.substr(preflen) : "";
    std::string line = "+OK " + given + " config" + shown + " " + std::to_string(pw->uid) + "/" +
                       std::to_string(pw->gid);
    if (line.size() > 1000) line.resize(1000);
    LOG_DEBUG(" in=%02d: sending unix lookup %s to cmd_user_lookup", c, line.c_str());
    return line;
}

}  // namespace

void cmd_auth(int c, const std::string& mechanism, const std::string& initial) {
    TRACE_HERE("cmd");
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    if (ch->domain.empty()) return refuse(c, kPremature);
    if (!ch->revpath.empty()) return refuse(c, kLate);
    if (ch->authstate == AUTH_SUCCESS) return refuse(c, kDone, "already done");
    if (ch->authstate == AUTH_REQNAME || ch->authstate == AUTH_REQPASS) return refuse(c, kPartway, "out of order");
    if (barred(c)) return refuse(c, kBarred, tcp_chan_ipnum(c));
    bool plain = strcasecmp(mechanism.c_str(), "plain") == 0;
    if (!plain && strcasecmp(mechanism.c_str(), "login") != 0) return refuse(c, kMechanism);
    if (!plain) {
        LOG_DEBUG(" in=%02d: Commencing AUTH LOGIN protocol", c);
        ch->authstate = AUTH_REQNAME;
        // A client may send the user name with the command (an initial
        // response); prompting for it again would make it send its
        // password as the name.
        if (!initial.empty())
            cmd_authgotuser(c, initial.c_str());
        else
            smtp_reply(c, "334 VXNlcm5hbWU6\r\n");
        return;
    }
    if (initial.empty()) return refuse(c, kNoString);
    std::string user, password;
    if (!auth_plain_decode(initial, user, password)) return refuse(c, kBadString);
    LOG_DEBUG(" in=%02d: Dispatching AUTH PLAIN check for %s", c, user.c_str());
    blank_controls(user);
    blank_controls(password);
    cmd_check(c, user, password);
}

void cmd_authgotuser(int c, const char* line) {
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    std::string name;
    if (decode_base64(line, name, kLoginMax) < 0) {
        LOG_INFO(" in=%02d: Could not decode username response", c);
        smtp_reply(c, "501 AUTH LOGIN protocol error: Could not decode username response\r\n");
        ch->authstate = AUTH_NONE;
        return;
    }
    name = name.c_str();  // the name ends at a zero byte
    LOG_DEBUG(" in=%02d: Got AUTH LOGIN username %s", c, name.c_str());
    smtp_reply(c, "334 UGFzc3dvcmQ6\r\n");
    ch->authname = name;
    ch->authstate = AUTH_REQPASS;
}

void cmd_authgotpass(int c, const char* line) {
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    std::string password;
    if (decode_base64(line, password, kLoginMax) < 0) {
        LOG_INFO(" in=%02d: Could not decode password response", c);
        smtp_reply(c, "501 AUTH LOGIN protocol error: Could not decode password response\r\n");
        ch->authstate = AUTH_NONE;
        ch->authname.clear();
        return;
    }
    password = password.c_str();
    std::string user;
    user.swap(ch->authname);
    LOG_DEBUG(" in=%02d: Dispatching AUTH LOGIN check for %s", c, user.c_str());
    blank_controls(user);
    blank_controls(password);
    cmd_check(c, user, password);
}

void cmd_check(int c, const std::string& user, const std::string& password) {
    if (!cmd_chan_ok(c)) return;
    // Another connection from the same address may have used up its
    // failures while this one was in the LOGIN dialogue.
    if (barred(c)) {
        chans[c]->authstate = AUTH_NONE;
        return refuse(c, kBarred, tcp_chan_ipnum(c));
    }
    tcp_pause(c);
    std::string userpart = user, dom;
    size_t at = user.rfind('@');
    if (at != std::string::npos) {
        userpart = user.substr(0, at);
        dom = user.substr(at + 1);
    } else {
        dom = guess_domain(c, user, userpart);
    }
    dom = lower(dom);
    std::string lookupname = userpart;
    user_addprefix(lookupname, dom);

    if (lookup_method() != LOOKUP_EXTERNAL) {
        std::string line = check_passwd(c, user, lookupname, dom, password);
        cmd_check_done(c, line);
        return;
    }
    std::string request = "check " + lookup_request_name(userpart, lookupname, dom) + " " + password;
    LOG_DEBUG(" in=%02d: sending check for %s to external lookup", c, user.c_str());
    if (user_lookup_que(request, cmd_check_done, c, dom)) return;
    std::string dead = "-DEAD XXX AUTHENT PROCESS UNAVAILABLE";
    cmd_check_done(c, dead);
}

void cmd_check_done(int c, std::string& reply) {
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    ch->authstate = AUTH_NONE;
    if (reply.compare(0, 4, "-ERR") == 0) {
        LOG_DEBUG(" in=%02d: AUTH failed", c);
        auth_failed(c);
        return;
    }
    tcp_unpause(c);
    if (reply.compare(0, 3, "+OK") == 0) {
        LOG_DEBUG(" in=%02d: AUTH succeeded", c);
        ch->authstate = AUTH_SUCCESS;
        smtp_reply(c, "235 Authentication succeeded\r\n");
    } else {
        LOG_DEBUG(" in=%02d: AUTH dead or timed out", c);
        smtp_reply(c, "454 Temporary authentication failure, try again later\r\n");
    }
}

void cmd_authtick() {
    // Walked only while some reply may be held.
    if (!g_held) return;
    g_held = false;
    uint32_t now = lib_msecs();
    for (int c = 0; c < CMD_MAXCHAN; ++c) {
        Chan* ch = chans[c];
        if (!ch || !ch->authheld) continue;
        if (static_cast<int32_t>(ch->authwake - now) > 0) {
            g_held = true;
            continue;
        }
        ch->authheld = false;
        if (tcp_isopen(c) && ch->state != C_CLOSED) fail_reply(c);
    }
}

void cmd_auth_forget() {
    g_addrfails.clear();
    g_held = false;
}

}  // namespace tolmar
