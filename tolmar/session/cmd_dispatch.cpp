// cmd_dispatch - command lines of an SMTP session
//
// cmd_event hands every command line shorter than 256 characters to cmd_do:
// an AUTH LOGIN continuation goes to its handler, anything else is split into
// a verb and four parameters, logged (credentials masked), checked against
// the administrator's drop rules and run through the verb table.  Every verb
// of the table is served; SEND, EXPN and TURN are never offered and answer 502.
#include "tolmar/session/cmd_dispatch.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "common/libhooks.h"
#include "common/logfile.h"
#include "tolmar/session/cmd_auth.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_helo.h"
#include "tolmar/session/cmd_mail.h"
#include "tolmar/session/cmd_misc.h"
#include "tolmar/session/cmd_rcpt.h"
#include "tolmar/core/crash.h"
#include "tolmar/delivery/etrn.h"
#include "tolmar/session/cmd_zintel.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/core/tcp.h"
#include "tolmar/core/smtp_reply.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 1000

namespace tolmar {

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
        w[1] += w[2];
        w.erase(w.begin() + 2);
    }
    for (size_t i = 1; i < w.size() && i <= 3; ++i) p[i - 1] = w[i].substr(0, 4095);
    for (size_t i = 4; i < w.size(); ++i) {
        if (i > 4) p[3] += ' ';
        p[3] += w[i];
    }
    if (p[3].size() > 4095) p[3].resize(4095);
    return 1;
}

namespace {

bool has_control(const char* line) {
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(line); *s; ++s)
        if (*s < 0x20 || *s == 0x7f) return true;
    return false;
}

}  // namespace

void cmd_turn(int c) { smtp_reply(c, "502 Command TURN is not implemented, as it presents a security risk\r\n"); }

namespace {

// The verb table.  A command line reaches it only while the session takes
// commands (C_NORM: DATA lines go to the message reader, and a session that
// waits for its sync reads nothing); each handler checks the order of the
// transaction itself and gives its own refusals.
using VerbFn = void (*)(int c, std::string& p1, std::string& p2, std::string& p3, std::string& p4);

enum : unsigned {
    V_CONTROLS = 1,  // the argument lands in headers, queue files or lines to other servers: control bytes refused
    V_AUTH = 2,      // every argument is a mechanism or a credential: logged masked
    V_MANAGER = 4,   // a management line: p1 is the manager's credential, later arguments may be passwords
};

struct Verb {
    std::string_view name;  // a literal: lower case, ended by a nul
    VerbFn fn;
    unsigned states;  // bits (1 << C_...) of the session states it is served in
    unsigned flags;
};

constexpr unsigned kCommands = 1u << C_NORM;

void v_noop(int c, std::string&, std::string&, std::string&, std::string&) {
    smtp_reply(c, "250 Command NOOP OK\r\n");
}
void v_helo(int c, std::string& p1, std::string&, std::string&, std::string&) { cmd_helo(c, p1.c_str()); }
void v_ehlo(int c, std::string& p1, std::string&, std::string&, std::string&) { cmd_ehlo(c, p1.c_str()); }
void v_help(int c, std::string& p1, std::string&, std::string&, std::string&) { cmd_help(c, p1); }
void v_mail(int c, std::string& p1, std::string& p2, std::string& p3, std::string& p4) { cmd_mail(c, p1, p2, p3, p4); }
void v_rcpt(int c, std::string& p1, std::string& p2, std::string& p3, std::string& p4) { cmd_rcpt(c, p1, p2, p3, p4); }
void v_rset(int c, std::string&, std::string&, std::string&, std::string&) { cmd_rset(c); }
void v_none(int c, std::string&, std::string&, std::string&, std::string&) {
    smtp_reply(c, "502 This command is not implemented\r\n");
}
void v_vrfy(int c, std::string& p1, std::string&, std::string&, std::string&) { cmd_vrfy(c, p1); }
void v_quit(int c, std::string&, std::string&, std::string&, std::string&) { cmd_quit(c); }
void v_turn(int c, std::string&, std::string&, std::string&, std::string&) { cmd_turn(c); }
void v_data(int c, std::string&, std::string&, std::string&, std::string&) { cmd_data(c); }
void v_auth(int c, std::string& p1, std::string& p2, std::string&, std::string&) { cmd_auth(c, p1, p2); }
void v_zintel(int c, std::string& p1, std::string& p2, std::string& p3, std::string& p4) {
    cmd_zintel(c, p1, p2, p3, p4);
}
void v_xtrauth(int c, std::string&, std::string&, std::string&, std::string&) { cmd_xtrauth(c); }
void v_etrn(int c, std::string& p1, std::string&, std::string&, std::string&) { cmd_etrn(c, p1.c_str()); }
void v_etrnx(int c, std::string&, std::string&, std::string&, std::string&) { cmd_etrnx(c); }

const Verb kVerbs[] = {
    {"noop", v_noop, kCommands, 0},
    {"helo", v_helo, kCommands, V_CONTROLS},
    {"ehlo", v_ehlo, kCommands, V_CONTROLS},
    {"help", v_help, kCommands, 0},
    {"mail", v_mail, kCommands, V_CONTROLS},
    {"soml", v_mail, kCommands, V_CONTROLS},
    {"saml", v_mail, kCommands, V_CONTROLS},
    {"rcpt", v_rcpt, kCommands, V_CONTROLS},
    {"rset", v_rset, kCommands, 0},
    {"send", v_none, kCommands, 0},
    {"expn", v_none, kCommands, 0},
    {"vrfy", v_vrfy, kCommands, V_CONTROLS},
    {"quit", v_quit, kCommands, 0},
    {"turn", v_turn, kCommands, 0},
    {"data", v_data, kCommands, 0},
    {"auth", v_auth, kCommands, V_AUTH},
    {"xzintel", v_zintel, kCommands, V_MANAGER},
    {"xtrauth", v_xtrauth, kCommands, 0},
    {"etrn", v_etrn, kCommands, V_CONTROLS},
    {"etrnx", v_etrnx, kCommands, V_CONTROLS},
};

// find_verb - the table entry of verb (lower case), null for an unknown one
const Verb* find_verb(const std::string& verb) {
    for (const Verb& v : kVerbs)
        if (verb == v.name) return &v;
    return nullptr;
}

// run_verb - the handler of v (null: unknown) for a command line of cmd
void run_verb(int c, const Verb* v, const std::string& cmd, std::string& p1, std::string& p2, std::string& p3,
              std::string& p4) {
    TRACE_HERE("cmd");
    if (!v) {
        smtp_replyf(c, "500 Command %s not recognised\r\n", cmd.c_str());
        return;
    }
    // cmd_event hands command lines over only in the states of the table; a
    // line in any other is a fault of the caller, never a reply.
    if (cmd_chan_ok(c) && !(v->states & (1u << chans[c]->state))) {
        LOG_ERR(" in=%02d: ***PANIC*** Command %s in state %d", c, v->name.data(), chans[c]->state);
        return;
    }
    v->fn(c, p1, p2, p3, p4);
}

// answer_line - a line that may be an AUTH LOGIN answer: one word, not "quit"
bool answer_line(const char* line) { return !strchr(line, ' ') && strcasecmp(line, "quit") != 0; }

// prompt_answers - how many answer lines an AUTH command may be followed by,
// whatever it is answered: LOGIN asks for a name and a password (less what
// came with the command), any other mechanism for its one response
int prompt_answers(const std::string& mechanism, const std::string& initial) {
    if (strcasecmp(mechanism.c_str(), "login") == 0) return initial.empty() ? 2 : 1;
    return initial.empty() ? 1 : 0;
}

// log_command - the command log line, by whether the client has greeted
void log_command(int c, const Chan* ch, const char* verb, const char* a1, const char* a2, const char* a3,
                 const char* a4) {
    if (!ch->domain.empty())
        LOG_ERR(" in=%02d: Command from domain %s [%s]: %s %s %s %s %s", c, ch->domain.c_str(), tcp_chan_ipnum(c),
                verb, a1, a2, a3, a4);
    else
        LOG_ERR(" in=%02d: Command from domain %s: %s %s %s %s %s", c, tcp_chan_ipnum(c), verb, a1, a2, a3, a4);
}

const char* masked(const std::string& s) { return s.empty() ? "" : "xxxx"; }

}  // namespace

int cmd_answerline(const char* line) {
    if (!line || !answer_line(line)) return 0;
    for (const Verb& v : kVerbs)
        if (strcasecmp(line, v.name.data()) == 0) return 0;
    return 1;
}

void cmd_do(int c, const char* cmdline) {
    TRACE_HERE("cmd");
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    // Lines that may answer the prompts of the last AUTH are credentials,
    // also when the AUTH was refused and the client sends them anyway.
    bool answer = ch->authanswers > 0 && cmd_answerline(cmdline);
    ch->authanswers = answer ? ch->authanswers - 1 : 0;
    if ((ch->authstate == AUTH_REQPASS || ch->authstate == AUTH_REQNAME) && answer_line(cmdline)) {
        // An AUTH LOGIN line: never logged, it holds a credential.
        if (ch->authstate == AUTH_REQNAME)
            cmd_authgotuser(c, cmdline);
        else
            cmd_authgotpass(c, cmdline);
        return;
    }
    if (ch->authstate == AUTH_REQNAME || ch->authstate == AUTH_REQPASS) {
        LOG_DEBUG(" in=%02d: Out of step command during AUTH LOGIN. Resetting auth state", c);
        ch->authstate = AUTH_NONE;
        ch->authname.clear();
    }
    if (answer) {
        // Nobody asked for it: neither logged nor echoed.
        log_command(c, ch, "xxxx", "", "", "", "");
        smtp_reply(c, "500 Command xxxx not recognised\r\n");
        return;
    }
    std::string verb, p[4];
    if (!cmd_split_command(cmdline, verb, p)) return;
    const Verb* found = find_verb(verb);
    unsigned flags = found ? found->flags : 0;
    bool isauth = (flags & V_AUTH) != 0;
    // AUTH: every argument is a mechanism or a credential.  A management
    // line carries the manager's credential in p1 and may carry passwords
    // among its arguments: only its verb is logged.
    bool manager = (flags & V_MANAGER) != 0;
    const char* p1shown = manager ? "xxxx" : p[0].c_str();
    const char* p3shown = manager ? "" : p[2].c_str();
    const char* p4shown = manager ? "" : p[3].c_str();
    if (isauth) {
        log_command(c, ch, verb.c_str(), "xxxx", "xxxx", masked(p[2]), masked(p[3]));
        ch->authanswers = prompt_answers(p[0], p[1]);
    } else {
        log_command(c, ch, verb.c_str(), p1shown, p[1].c_str(), p3shown, p4shown);
    }
    if (verb.find("\"\"") != std::string::npos) {
        smtp_replyf(c, "501 Command %s has bad parameter\r\n", verb.c_str());
        return;
    }
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_DROPCONN, i);
        if (!v) break;
        const char* sp = strchr(v, ' ');
        if (!sp || !sp[1]) continue;
        std::string rverb(v, static_cast<size_t>(sp - v));
        if ((strcasecmp(rverb.c_str(), verb.c_str()) == 0 || rverb == "*") && p[0].find(sp + 1) != std::string::npos) {
            LOG_ERR(" in=%02d: Sysadmin requested drop for '%s %s'", c, verb.c_str(), isauth ? "xxxx" : p1shown);
            tcp_close(c);
            return;
        }
    }
    const char* rest = cmdline + strcspn(cmdline, " ");
    if ((flags & V_CONTROLS) && has_control(rest)) {
        LOG_INFO(" in=%02d: Command %s refused: control character in its argument", c, verb.c_str());
        fail_add("Command rejected: control character");
        smtp_replyf(c, "501 Command %s contains an invalid character\r\n", verb.c_str());
        return;
    }
    run_verb(c, found, verb, p[0], p[1], p[2], p[3]);
    TRACE_HERE("cmd");
}

void cmd_function(int c, const std::string& cmd, std::string& p1, std::string& p2, std::string& p3,
                  std::string& p4) {
    run_verb(c, find_verb(cmd), cmd, p1, p2, p3, p4);
}

void cmd_loghack(int c, const std::string& cmdline) {
    std::string dir = vkc_sgetn(M_WORK, 0);
    if (dir.size() > 200) dir.resize(200);
    // The entry holds whatever the client sent, passwords included: the
    // file is the server's alone, like its logs.
    int fd = logfile_open(dir + "hacker.log", logfile_readers::owner);
    if (fd < 0) return;
    monfile f("cmd", __LINE__, fdopenmonitor("cmd", __LINE__, fd, "a"));
    if (!f) return;
    time_t now = lib_timesec();
    char tbuf[64];
    ctime_r(&now, tbuf);
    fprintf(f.get(), "Time %s", tbuf);
    fprintf(f.get(), "Hacking attempt from ip address %s\n", tcp_chan_ipnum(c));
    fprintf(f.get(), "Hacking attempt data:\n");
    size_t n = cmdline.size() > 255 ? 255 : cmdline.size();
    for (size_t i = 0; i < n; ++i) {
        fprintf(f.get(), "%02X", static_cast<unsigned char>(cmdline[i]));
        if ((i + 1) % 40 == 0) fputc('\n', f.get());
    }
    fputs("\n\n", f.get());
}

}  // namespace tolmar
