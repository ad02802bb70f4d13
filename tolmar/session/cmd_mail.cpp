// cmd_mail - the start of a transaction
//
// cmd_mail checks, in a fixed order, that the session may start a
// transaction and that the reverse path is well formed and not banned, lifts
// the block-list actions for exempted senders, reads the ESMTP parameters and
// stores the path.  New work is refused while the disk is critically low
// (the free-space rule of freespace.h).
#include "tolmar/session/cmd_mail.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "common/libhooks.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/core/crash.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/delivery/freespace.h"
#include "tolmar/util/lib.h"
#include "tolmar/delivery/notice.h"
#include "tolmar/util/maillib.h"
#include "tolmar/core/tcp.h"
#include "tolmar/core/proc.h"
#include "tolmar/core/smtp_reply.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 4000

namespace tolmar {

namespace {

// An unset key has no values and so matches nothing, which leaves the ban and both exemptions off
// by default.
bool match_any(int key, const std::string& addr) {
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(key, i);
        if (!v) return false;
        if (lib_matchaddr(v, addr.c_str())) return true;
    }
}

// Records the failure text, if there is one, and sends the reply. Being void, it lets cmd_mail
// refuse and leave in one return statement.
void refuse(int c, const char* reply, const char* failure) {
    if (failure) fail_add(failure);
    smtp_reply(c, reply);
}

}  // namespace

// The reverse path is stored only after every check and parameter has passed, so a client that was
// refused can send MAIL again without being told that it is a duplicate.
void cmd_mail(int c, const std::string& arg, const std::string& p2, const std::string& p3, const std::string& p4) {
    TRACE_HERE("cmd");
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    static const char* const wierd = "Command rejected: wierd FROM";
    if (ch->domain.empty()) {
        LOG_INFO(" in=%02d: Premature MAIL\n", c);
        refuse(c, "503 FROM not permitted before HELO/EHLO\r\n", "Command rejected: premature FROM");
        return;
    }
    std::string alias_file = std::string(vkc_sgetn(M_WORK, 0)) + "aliases.vkl";
    // The 4xx code marks the refusal as temporary, so a sending server keeps the message and tries
    // again later.
    if (!cmd_checkfreespace(alias_file.c_str())) {
        refuse(c, "432 space critically low, refusing all transactions for now\r\n",
               "Connection refused: low diskspace");
        return;
    }
    // The null sender is stored as "<>", not as an empty string, so this test also catches a
    // second MAIL after a bounce.
    if (!ch->revpath.empty()) {
        LOG_INFO(" in=%02d: Got duplicate reverse path %s\n", c, ch->revpath.c_str());
        refuse(c, "501 Duplicate FROM\r\n", "Command rejected: more than one FROM");
        return;
    }
    std::string t = str_remove(arg.c_str(), "from:");
    while (t.size() >= 2 && t.compare(t.size() - 2, 2, " >") == 0) t.erase(t.size() - 2, 1);
    std::string stored;
    // The null sender has no address to examine, so it skips the syntax checks, the ban list and
    // the block-list exemptions, but its parameters are still read.
    if (t == "<>") {
        if (vkc_true(M_FAILBOUNCE)) {
            refuse(c, "501 Command MAIL Sorry, not interested in bounces right now\r\n",
                   "Command rejected: Bounces currently being rejected");
            return;
        }
        stored = "<>";
    } else {
        if (t.empty()) return refuse(c, "501 Command MAIL expecting FROM:<revpath>\r\n", wierd);
        bool lead = t.front() == '<', trail = t.back() == '>';
        size_t gt = t.find('>');
        if (lead != trail || t.find('<', 1) != std::string::npos || (gt != std::string::npos && gt + 1 < t.size()))
            return refuse(c, "501 Command MAIL unbalanced brackets\r\n", wierd);
        if (t.find('@') == std::string::npos) return refuse(c, "501 Command MAIL no '@' found\r\n", wierd);
        stored = lead ? t : "<" + t + ">";
        // Patterns are matched against the address without its brackets.
        std::string bare = stored.substr(1, stored.size() - 2);
        if (match_any(M_BANFROM, bare)) {
            smtp_replyf(c, "501 Command MAIL rejected: the sysadmin here has banned (%s)\r\n", stored.c_str());
            fail_add("Command rejected: banned FROM");
            return;
        }
        int quotes = 0;
        for (char ch2 : stored) {
            if (ch2 == '"') ++quotes;
            if (ch2 == '@') {
                if (quotes % 2) {
                    smtp_replyf(c, "501 Command MAIL rejected: unbalanced quotes in (%s)\r\n", stored.c_str());
                    fail_add(wierd);
                    return;
                }
                quotes = 0;
            }
        }
        // The count was reset at the last '@', so whatever is left stands in the domain.
        if (quotes) return refuse(c, "501 Command MAIL rejected: quotes are not allowed in the domain name\r\n", wierd);
        if (t.size() > 1 && t[1] == '@' && t.find(':') == std::string::npos)
            return refuse(c, "501 Command MAIL no actual sender\r\n", wierd);
        if (t.size() > 1 && t[t.size() - 2] == '@') return refuse(c, "501 Command MAIL no sender domain\r\n", wierd);
        // Zeroing the state lifts the block-list action for this sender; a match under either key
        // is enough. The pattern lists are not read when the state is already 0.
        if (ch->orbsstate != 0 && (match_any(M_ORBSENVELOPE, bare) || match_any(M_ORBSMAIL, bare))) ch->orbsstate = 0;
        if (ch->mapsstate != 0 && (match_any(M_MAPSENVELOPE, bare) || match_any(M_MAPSMAIL, bare))) ch->mapsstate = 0;
    }
    // Parameters are taken in order and the first bad one ends the command. No reply is sent here
    // because cmd_mail_param has already given it.
    if (!cmd_mail_param(c, p2) || !cmd_mail_param(c, p3) || !cmd_mail_param(c, p4)) return;
    smtp_reply(c, "250 Command MAIL OK\r\n");
    // From here the transaction counts as open, and the recipient count starts again from zero.
    ch->revpath = stored;
    ch->rcpts = 0;
    ++totrcv;
}

// Gives 1 to go on, or 0 once an error reply has been sent. An empty parameter or an unknown name
// also gives 1 and changes nothing.
int cmd_mail_param(int c, const std::string& p) {
    if (p.empty() || !cmd_chan_ok(c)) return 1;
    Chan* ch = chans[c];
    size_t eq = p.find('=');
    // Without '=' the whole text is the name, since substr with npos runs to the end. hasval keeps
    // "ENVID" apart from "ENVID=", which both leave val empty.
    std::string name = p.substr(0, eq);
    bool hasval = eq != std::string::npos;
    std::string val = hasval ? p.substr(eq + 1) : "";
    if (strcasecmp(name.c_str(), "body") == 0) {
        if (!hasval) return smtp_reply(c, "501 BODY requires a value\r\n"), 0;
        if (strcasecmp(val.c_str(), "7bit") == 0) {
            // 0x80 records that BODY was given and 0x01 that it was 8bitmime, so 7bit is 0x80
            // alone and 8bitmime is 0x81. Repeating the same value passes, the opposite one
            // conflicts.
            if ((ch->bitflags & 0x80) && (ch->bitflags & 0x01))
                return smtp_reply(c, "501 Conflicting BODY values\r\n"), 0;
            ch->bitflags |= 0x80;
        } else if (strcasecmp(val.c_str(), "8bitmime") == 0) {
            if ((ch->bitflags & 0x80) && !(ch->bitflags & 0x01))
                return smtp_reply(c, "501 Conflicting BODY values\r\n"), 0;
            ch->bitflags |= 0x81;
        } else if (val.find(',') != std::string::npos) {
            return smtp_reply(c, "501 BODY cannot take multiple values\r\n"), 0;
        } else {
            return smtp_replyf(c, "501 Unknown BODY value %s\r\n", val.c_str()), 0;
        }
    } else if (strcasecmp(name.c_str(), "ret") == 0) {
        if (!hasval) return smtp_reply(c, "501 RET requires a value\r\n"), 0;
        if (strcasecmp(val.c_str(), "full") == 0) {
            // 0x02 stands for full and 0x04 for hdrs; each branch tests the other's bit, so both
            // are never set here together.
            if (ch->bitflags & 0x04) return smtp_reply(c, "501 Conflicting RET values\r\n"), 0;
            ch->bitflags |= 0x02;
        } else if (strcasecmp(val.c_str(), "hdrs") == 0) {
            if (ch->bitflags & 0x02) return smtp_reply(c, "501 Conflicting RET values\r\n"), 0;
            ch->bitflags |= 0x04;
        } else if (val.find(',') != std::string::npos) {
            return smtp_reply(c, "501 RET cannot take multiple values\r\n"), 0;
        } else {
            return smtp_replyf(c, "501 Unknown RET value %s\r\n", val.c_str()), 0;
        }
    } else if (strcasecmp(name.c_str(), "envid") == 0) {
        if (!hasval) return smtp_reply(c, "501 ENVID requires a value\r\n"), 0;
        // A repeated ENVID is accepted only when it equals the stored one.
        if (ch->envid.empty())
            ch->envid = val;
        else if (ch->envid != val)
            return smtp_reply(c, "501 Multiple ENVIDs not permitted\r\n"), 0;
    } else if (strcasecmp(name.c_str(), "size") == 0) {
        if (!hasval) return smtp_reply(c, "501 SIZE requires a value\r\n"), 0;
        long long n = atoll(val.c_str());
        const char* m = vkc_getn(M_MAXMSG, 0);
        if (n >= 0 && m) {
            long long mk = atoll(m);
            // With a limit of 10, SIZE=10240 passes and SIZE=10241 is refused. A missing or
            // negative limit turns the test off. The declared size is only compared, not stored.
            if (mk >= 0 && mk * 1024 < n) return smtp_reply(c, "551 Sorry, your message is too large.\r\n"), 0;
        }
    }
    return 1;
}

}  // namespace tolmar
