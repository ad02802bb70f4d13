// cmd_misc - the small verbs of the SMTP session
//
// VRFY answers by the fake_verify policy or by a real check; RSET ends the
// transaction and keeps what belongs to the connection (HELO name, AUTH,
// the POP-login mark); QUIT says goodbye and closes once the reply is out.
// The real VRFY check answers from the alias table, then from the password
// files or, with external processes, from their "lookup" answer (the
// channel paused until it comes); with the internal method every address
// verifies, as RCPT accepts every local name.
#include "tolmar/session/cmd_misc.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_user.h"
#include "tolmar/core/crash.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/hash.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/util/maillib.h"
#include "tolmar/core/tcp.h"
#include "tolmar/core/smtp_reply.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 3000

namespace tolmar {

namespace {

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

}  // namespace

void cmd_vrfy(int c, std::string& address) {
    TRACE_HERE("cmd");
    const char* v = vkc_get(M_FAKEVRFY);
    if (strcasecmp(v, "true") == 0)
        smtp_replyf(c, "250 Command VRFY User %s OK\r\n", address.c_str());
    else if (strcasecmp(v, "reject") == 0)
        smtp_replyf(c, "550 Command VRFY User %s not OK\r\n", address.c_str());
    else if (strcasecmp(v, "stonewall") == 0)
        smtp_reply(c, "502 Command VRFY not implemented\r\n");
    else
        user_find(c, address);
}

void user_find(int c, std::string& address) {
    if (address.find('@') == std::string::npos) address += "@" + lib_domainname();
    size_t at = address.find('@');
    std::string user = address.substr(0, at), dom = address.substr(at + 1);
    std::string answer = "?<" + user + "@" + dom + ">";
    int method = lookup_method();
    if (method == LOOKUP_INTERNAL) {
        user_find_ret(c, answer.c_str());
        return;
    }
    // The alias table first: this domain's records, the global ones, any.
    std::string targets;
    std::string ldom = lower(dom);
    if (get_alias(user, targets, ldom.c_str()) || get_alias(user, targets, nullptr) ||
        get_alias(user, targets, "nocare")) {
        answer = "?<" + targets + ">";
    } else if (method == LOOKUP_PASSWD) {
        std::string name = user;
        user_addprefix(name, ldom);
        int preflen = 0;
        lookup_passwd* pw = mygetpwnam(name, ldom, &preflen);
        if (pw) {
            std::string shown = pw->name;
            if (preflen > 0) shown = shown.size() > static_cast<size_t>(preflen) ? shown.substr(preflen) : "";
            answer = "?<" + shown + "@" + dom + ">";
        } else {
            answer = "?";
        }
    } else if (method == LOOKUP_EXTERNAL) {
        // The external processes answer later; the channel waits for them.
        std::string name = user;
        user_addprefix(name, ldom);
        std::string req = "lookup " + lookup_request_name(user, name, ldom);
        if (vkc_true(M_LOWERUSER)) req = lower(req);
        tcp_pause(c);
        if (user_lookup_que(req, user_find_answer, c, ldom)) return;
        std::string dead = "-DEAD XXX AUTHENT PROCESS UNAVAILABLE";
        user_find_answer(c, dead);
        return;
    }
    user_find_ret(c, answer.c_str());
}

void user_find_answer(int c, std::string& answer) { user_find_ret(c, answer.c_str()); }

void user_find_ret(int c, const char* answer) {
    if (answer[0] == '?') {
        if (!answer[1])
            smtp_reply(c, "550 String does not match anything.\r\n");
        else
            smtp_replyf(c, "250 %s\r\n", answer + 1);
        return;
    }
    tcp_unpause(c);
    const char* sp = strchr(answer, ' ');
    if (answer[0] == '-' || !sp) {
        smtp_reply(c, "550 String does not match anything.\r\n");
        return;
    }
    std::string name(sp + 1, strcspn(sp + 1, " "));
    if (name.find('@') != std::string::npos)
        smtp_replyf(c, "250 <%s>\r\n", name.c_str());
    else
        smtp_replyf(c, "250 <%s@%s>\r\n", name.c_str(), lib_domainname().c_str());
}

namespace {

void count_norecipients(int c) {
    Chan* ch = chans[c];
    if (!ch->revpath.empty() && ch->rcpts == 0) {
        LOG_SHOW(" in=%02d: No recipients for message from %s", c, ch->revpath.c_str());
        ++totunk;
    }
}

}  // namespace

int cmd_rset(int c) {
    TRACE_HERE("cmd");
    if (!cmd_chan_ok(c)) return 0;
    LOG_INFO(" in=%02d: Command RSET received", c);
    count_norecipients(c);
    // The whole transaction goes, as after a message: parameters, ENVID,
    // filter marks and alias marks of the old transaction must not carry
    // over into the next one.
    chan_clear(c, 1);
    return smtp_reply(c, "250 Command RSET OK\r\n");
}

void cmd_quit(int c) {
    TRACE_HERE("cmd");
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    count_norecipients(c);
    fail_add("Connection closed:(in) it was told to");
    // Before any HELO the peer's address stands for the name it never gave.
    const char* who = ch->domain.empty() ? tcp_chan_ipnum(c) : ch->domain.c_str();
    smtp_replyf(c, "221 Command QUIT %s Service closing transmission channel to %s\r\n", lib_domainname().c_str(),
               who);
    ch->domain.clear();
    tcp_close(c);
}

}  // namespace tolmar
