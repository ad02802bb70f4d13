// cmd_dispatch - command lines of an SMTP session
//
// cmd_event hands every command line shorter than 256 characters to cmd_do:
// an AUTH LOGIN continuation goes to its handler, anything else is split into
// a verb and four parameters, logged (credentials masked), checked against
// the administrator's drop rules and run through the verb table.  Every verb
// of the table is served; SEND, EXPN and TURN are never offered and answer 502.
#include "tolmar/cmd_dispatch.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/libhooks.h"
#include "tolmar/cmd_auth.h"
#include "tolmar/cmd_chan.h"
#include "tolmar/cmd_helo.h"
#include "tolmar/cmd_mail.h"
#include "tolmar/cmd_misc.h"
#include "tolmar/cmd_rcpt.h"
#include "tolmar/crash.h"
#include "tolmar/etrn.h"
#include "tolmar/cmd_zintel.h"
#include "tolmar/fdmon.h"
#include "tolmar/lib.h"
#include "tolmar/maillib.h"
#include "tolmar/tcp.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 1000

namespace tolmar {

// Fills p1 to p3 with one word each and p4 with all that remains. "MAIL FROM: <a@b> X Y Z W" gives
// verb "mail", p1 "FROM:<a@b>", p2 "X", p3 "Y" and p4 "Z W". Only the verb is lowercased;
// parameters keep their case. Old contents of p are cleared, also when 0 is returned for a line
// without words.
int cmd_split_command(const char* line, std::string& verb, std::string p[4]) {
    std::vector<std::string> w;
    cmd_split(line ? line : "", w, 25);
    for (int i = 0; i < 4; ++i) p[i].clear();
    verb.clear();
    if (w.empty()) return 0;
    verb = w[0];
    for (char& ch : verb) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    // "FROM: <a>" and "TO: <a>" give the same p1 as without the blank
    if (w.size() > 2 && !w[1].empty() && w[1].back() == ':') {
        // Erasing the merged word moves the later ones down by one, so SIZE or other parameters
        // land in the same places as in the form without the blank.
        w[1] += w[2];
        w.erase(w.begin() + 2);
    }
    for (size_t i = 1; i < w.size() && i <= 3; ++i) p[i - 1] = w[i].substr(0, 4095);
    // The words are joined again with single blanks, so the original spacing is not kept; the cut
    // to 4095 follows once all are joined.
    for (size_t i = 4; i < w.size(); ++i) {
        if (i > 4) p[3] += ' ';
        p[3] += w[i];
    }
    if (p[3].size() > 4095) p[3].resize(4095);
    return 1;
}

namespace {

// Reading the bytes as unsigned keeps those from 0x80 up from looking negative and failing the
// 0x20 test. Tab counts as a control character, blank does not.
bool has_control(const char* line) {
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(line); *s; ++s)
        if (*s < 0x20 || *s == 0x7f) return true;
    return false;
}

// Verbs whose argument lands in headers, queue files or lines to other
// servers: a control byte there is refused outright.
bool checks_controls(const std::string& v) {
    static const char* const verbs[] = {"helo", "ehlo", "mail", "soml", "saml", "rcpt", "vrfy", "etrn", "etrnx"};
    for (const char* x : verbs)
        if (v == x) return true;
    return false;
}

}  // namespace

void cmd_turn(int c) { tcp_write_s(c, "502 Command TURN is not implemented, as it presents a security risk\r\n"); }

// The order matters: credentials are taken out before anything is logged, the log entry precedes
// each refusal, and the drop rules and control check run before a handler sees the parameters.
void cmd_do(int c, const char* cmdline) {
    TRACE_HERE("cmd");
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    // A continuation is one word, so a line with a blank is taken as a new command. "quit" is
    // excepted so that a client can leave in the middle of AUTH LOGIN.
    if ((ch->authstate == AUTH_REQPASS || ch->authstate == AUTH_REQNAME) && !strchr(cmdline, ' ') &&
        strcasecmp(cmdline, "quit") != 0) {
        // An AUTH LOGIN line: never logged, it holds a credential.
        if (ch->authstate == AUTH_REQNAME)
            cmd_authgotuser(c, cmdline);
        else
            cmd_authgotpass(c, cmdline);
        return;
    }
    // Reached only by a line that was not a continuation. Without the reset, the next single word
    // such as "RSET" would be taken for a user name or password.
    if (ch->authstate == AUTH_REQNAME || ch->authstate == AUTH_REQPASS) {
        LOG_DEBUG(" in=%02d: Out of step command during AUTH LOGIN. Resetting auth state", c);
        ch->authstate = AUTH_NONE;
        ch->authname.clear();
    }
    std::string verb, p[4];
    if (!cmd_split_command(cmdline, verb, p)) return;
    const char* ip = tcp_chan_ipnum(c);
    bool isauth = verb == "auth";
    // A management line carries the manager's credential in p1 and may carry
    // passwords among its arguments: only its verb is logged.
    bool manager = verb == "xzintel";
    // For xzintel, p2 stays visible because it names the management verb; p1, p3 and p4 are
    // hidden. AUTH is masked differently below, in its first two parameters: "AUTH PLAIN abc" is
    // logged as "auth xxxx xxxx".
    const char* p1shown = manager ? "xxxx" : p[0].c_str();
    const char* p3shown = manager ? "" : p[2].c_str();
    const char* p4shown = manager ? "" : p[3].c_str();
    if (!ch->domain.empty()) {
        if (isauth)
            LOG_ERR(" in=%02d: Command from domain %s [%s]: %s xxxx xxxx %s %s", c, ch->domain.c_str(), ip,
                    verb.c_str(), p[2].c_str(), p[3].c_str());
        else
            LOG_ERR(" in=%02d: Command from domain %s [%s]: %s %s %s %s %s", c, ch->domain.c_str(), ip,
                    verb.c_str(), p1shown, p[1].c_str(), p3shown, p4shown);
    } else {
        if (isauth)
            LOG_ERR(" in=%02d: Command from domain %s: %s xxxx xxxx %s %s", c, ip, verb.c_str(), p[2].c_str(),
                    p[3].c_str());
        else
            LOG_ERR(" in=%02d: Command from domain %s: %s %s %s %s %s", c, ip, verb.c_str(), p1shown,
                    p[1].c_str(), p3shown, p4shown);
    }
    if (verb.find("\"\"") != std::string::npos) {
        tcp_printf(c, "501 Command %s has bad parameter\r\n", verb.c_str());
        return;
    }
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_DROPCONN, i);
        if (!v) break;
        const char* sp = strchr(v, ' ');
        // An entry without text is passed over, since an empty text is found in every p1 and would
        // drop each use of the verb.
        if (!sp || !sp[1]) continue;
        std::string rverb(v, static_cast<size_t>(sp - v));
        if ((strcasecmp(rverb.c_str(), verb.c_str()) == 0 || rverb == "*") && p[0].find(sp + 1) != std::string::npos) {
            LOG_ERR(" in=%02d: Sysadmin requested drop for '%s %s'", c, verb.c_str(), isauth ? "xxxx" : p1shown);
            // The channel is closed without an SMTP reply, and the return keeps the command from
            // reaching a handler.
            tcp_close(c);
            return;
        }
    }
    // The check covers the raw line from its first blank on, not the split parameters, which are
    // already joined and cut. A line without a blank gives an empty rest and passes.
    const char* rest = cmdline + strcspn(cmdline, " ");
    if (checks_controls(verb) && has_control(rest)) {
        LOG_INFO(" in=%02d: Command %s refused: control character in its argument", c, verb.c_str());
        fail_add("Command rejected: control character");
        tcp_printf(c, "501 Command %s contains an invalid character\r\n", verb.c_str());
        return;
    }
    cmd_function(c, verb, p[0], p[1], p[2], p[3]);
    TRACE_HERE("cmd");
}

// Compares exactly, so cmd must already be lowercase, as cmd_split_command leaves it. The
// parameters are passed by reference to the handlers, so the caller's strings may not be assumed
// unchanged afterwards.
void cmd_function(int c, const std::string& cmd, std::string& p1, std::string& p2, std::string& p3,
                  std::string& p4) {
    TRACE_HERE("cmd");
    if (cmd == "noop")
        tcp_write_s(c, "250 Command NOOP OK\r\n");
    else if (cmd == "helo")
        cmd_helo(c, p1.c_str());
    else if (cmd == "ehlo")
        cmd_ehlo(c, p1.c_str());
    else if (cmd == "help")
        cmd_help(c, p1);
    else if (cmd == "mail" || cmd == "soml" || cmd == "saml")
        cmd_mail(c, p1, p2, p3, p4);
    else if (cmd == "rcpt")
        cmd_rcpt(c, p1, p2, p3, p4);
    else if (cmd == "rset")
        cmd_rset(c);
    else if (cmd == "send" || cmd == "expn")
        tcp_write_s(c, "502 This command is not implemented\r\n");
    else if (cmd == "vrfy")
        cmd_vrfy(c, p1);
    else if (cmd == "quit")
        cmd_quit(c);
    else if (cmd == "turn")
        cmd_turn(c);
    else if (cmd == "data")
        cmd_data(c);
    else if (cmd == "auth")
        cmd_auth(c, p1, p2);
    else if (cmd == "xzintel")
        cmd_zintel(c, p1, p2, p3, p4);
    else if (cmd == "xtrauth")
        cmd_xtrauth(c);
    else if (cmd == "etrn")
        cmd_etrn(c, p1.c_str());
    else if (cmd == "etrnx")
        cmd_etrnx(c);
    else
        tcp_printf(c, "500 Command %s not recognised\r\n", cmd.c_str());
}

void cmd_loghack(int c, const std::string& cmdline) {
    std::string dir = vkc_sgetn(M_WORK, 0);
    if (dir.size() > 200) dir.resize(200);
    // The name is appended directly, so the work path has to end in a slash. If the file cannot be
    // opened, the entry is silently left out.
    monfile f("cmd", __LINE__, (dir + "hacker.log").c_str(), "a");
    if (!f) return;
    time_t now = lib_timesec();
    char tbuf[64];
    ctime_r(&now, tbuf);
    // The text from ctime_r ends in its own line feed, so the format adds none.
    fprintf(f.get(), "Time %s", tbuf);
    fprintf(f.get(), "Hacking attempt from ip address %s\n", tcp_chan_ipnum(c));
    fprintf(f.get(), "Hacking attempt data:\n");
    // At most 255 bytes are written, as two hex digits each and 40 bytes to a line: six full lines
    // and one of 15. Hex keeps line ends and control bytes sent by the client from altering the
    // log's layout.
    size_t n = cmdline.size() > 255 ? 255 : cmdline.size();
    for (size_t i = 0; i < n; ++i) {
        fprintf(f.get(), "%02X", static_cast<unsigned char>(cmdline[i]));
        if ((i + 1) % 40 == 0) fputc('\n', f.get());
    }
    fputs("\n\n", f.get());
}

}  // namespace tolmar
