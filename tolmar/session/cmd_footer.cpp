// cmd_footer - footers, truncation and the loop alert (see cmd_footer.h)
//
// The truncation keeps the message deliverable: the work file is moved
// aside, a new one of the same name gets the first lines and the note, and
// the rest of the incoming lines are ignored.  When the new file cannot be
// made the message is refused (452) rather than dispatched without a file.
#include "tolmar/session/cmd_footer.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/lang.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_data.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/notice.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 15000

namespace tolmar {

namespace {

constexpr int kKeptLines = 20;
constexpr size_t kFooterPiece = 2047;  // longer footer lines are broken here
constexpr size_t kCopyPiece = 4094;    // a longer message line counts as several
const char kDashes[] = "----------------------------------------------------------------";

// sender_domain - the domain of revpath in lower case, "" without an '@'
std::string sender_domain(const std::string& revpath) {
    size_t at = revpath.find('@');
    if (at == std::string::npos) return "";
    std::string d = revpath.substr(at + 1);
    if (!d.empty() && d.back() == '>') d.pop_back();
    for (char& ch : d) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return d;
}

// footer_path - tolmar_path in front of a name that is not absolute
std::string footer_path(const std::string& name) {
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return name;
    return std::string(vkc_sgetn(M_PATH, 0)) + name;
}

// with_brackets - address in angle brackets
std::string with_brackets(std::string a) {
    if (a.empty() || a[0] != '<') a.insert(0, "<");
    if (a.back() != '>') a += ">";
    return a;
}

// lang_for - the language of a notice to receiver: its domain, else the
// primary host domain
void lang_for(const std::string& receiver) {
    std::string d = addr_domain(receiver);
    lang_set(d.empty() ? lib_domainname().c_str() : d.c_str());
}

}  // namespace

std::string footer_choose(const std::string& dom) {
    std::string chosen, fallback;
    for (int n = 0;; n++) {
        const char* v = vkc_getn(M_ADDFOOTER, n);
        if (!v) break;
        std::string value = v;
        size_t blank = value.find(' ');
        if (blank == std::string::npos) continue;
        std::string file = value.substr(0, blank);
        const char* p = value.c_str() + blank;
        for (;;) {
            p += strspn(p, " \t,");
            if (!*p) break;
            size_t len = strcspn(p, " \t,");
            std::string pat(p, len);
            p += len;
            if (strcasecmp(pat.c_str(), "default") == 0) {
                if (fallback.empty()) fallback = file;
                if (dom.empty()) break;
            } else if (!dom.empty() && lib_matchdom(pat.c_str(), dom.c_str())) {
                chosen = file;
                break;
            }
        }
        if (!chosen.empty() || (dom.empty() && !fallback.empty())) break;
    }
    if (chosen.empty()) chosen = fallback;
    return chosen.empty() ? "" : footer_path(chosen);
}

void cmd_addfooter(int c) {
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    if (!ch->f || !vkc_getn(M_ADDFOOTER, 0)) return;
    std::string dom = sender_domain(ch->revpath);
    std::string file = footer_choose(dom);
    const char* shown = dom.empty() ? "(blank)" : dom.c_str();
    if (file.empty()) {
        LOG_DEBUG(" in=%02d: Fresh message with domain %s found no matching footers", c, shown);
        return;
    }
    LOG_DEBUG(" in=%02d: Fresh message with domain %s found footer %s", c, shown, file.c_str());
    monfile in("cmd", VK_LM_BASE + __LINE__, file.c_str(), "r");
    if (!in) return;
    char buf[kFooterPiece + 1];
    while (fgets(buf, sizeof buf, in.get())) {
        size_t n = strlen(buf);
        if (n == 0) continue;
        // Each piece starts a line of the work file: stuffed like a received one.
        if (buf[0] == '.') fputc('.', ch->f);
        fwrite(buf, 1, n, ch->f);
        if (buf[n - 1] != '\n') fputc('\n', ch->f);
    }
    // A failed write shows in the stream's error flag, which the end of data reads.
}

int do_truncdata(int c, int limit_kb) {
    if (!cmd_chan_ok(c)) return -1;
    Chan* ch = chans[c];
    std::string name = file_tmp(c);
    std::string aside = std::string(vkc_sgetn(M_WORK, 0)) + "trunc.tmp";
    if (ch->f) {
        chan_cutwork(ch, ftell(ch->f));  // only this message's lines are copied back
        fclosemonitor("cmd", VK_LM_BASE + __LINE__, ch->f);
        ch->f = nullptr;
    }
    int fd = -1;
    if (rename(name.c_str(), aside.c_str()) != 0) {
        LOG_ERR(" in=%02d: Cannot move %s aside:%s", c, name.c_str(), strerror(errno));
    } else {
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) ch->f = fdopenmonitor("cmd", VK_LM_BASE + __LINE__, fd, "w");
        if (!ch->f) LOG_ERR(" in=%02d: Cannot open file %s:%s", c, name.c_str(), strerror(errno));
    }
    if (!ch->f) {
        // Nothing of the message is left to deliver: the client must send it again.
        unlink(aside.c_str());
        unlink(name.c_str());
        ch->workfile = false;
        ch->failed = 1;
        return -1;
    }
    {
        monfile old("cmd", VK_LM_BASE + __LINE__, aside.c_str(), "r");
        char buf[kCopyPiece + 1];
        for (int lines = 0; old && lines < kKeptLines && fgets(buf, sizeof buf, old.get()); lines++)
            fputs(buf, ch->f);
    }
    lang_set(nullptr);
    std::string note = "\n" + std::string(kDashes) + "\n";
    note += notice_fmt("This message has been truncated, as it exceeded the maximum size\nof %dk as specified by the "
                       "system administrator.\nThe sender of this message has been notified of the problem.\n",
                       limit_kb);
    note += std::string(kDashes) + "\n\n";
    fputs(notice_dotstuff(note).c_str(), ch->f);
    unlink(aside.c_str());
    do_truncbounce(c, limit_kb);
    return 0;
}

void do_truncbounce(int c, int limit_kb) {
    if (!cmd_chan_ok(c)) return;
    const Chan* ch = chans[c];
    int notifiable = 0;
    for (const Fwddata* e = ch->fwdfirst; e; e = e->next)
        if (!(e->flags & 8)) notifiable++;
    if (notifiable == 0 || ch->revpath.empty() || ch->revpath == "<>") return;
    // Hops of a source route that lead to this server are not part of the way back.
    std::string rcv = ch->revpath;
    while (rcv.compare(0, 2, "<@") == 0 && lib_isme(path_next(rcv.c_str()).c_str())) {
        std::string before = rcv;
        path_remove(rcv);
        if (rcv == before) break;
    }
    std::string from = notice_from_domain(ch->fwdfirst);
    lang_for(rcv);
    std::string body = notice_fmt(notifiable == 1
                                      ? "Your message could not be delivered to the following address:\n"
                                      : "Your message could not be delivered to the following addresses:\n");
    for (const Fwddata* e = ch->fwdfirst; e; e = e->next)
        if (!(e->flags & 8)) body += notice_rcpt_name(*e) + "\n";
    body += notice_fmt("It exceeded the maximum message size of %dk as set by the system admininstrator.\n", limit_kb);
    body += "\n";
    if (notice_send(rcv, from, lang_get("Failed delivery"), body) < 0)
        LOG_ERR(" in=%02d: Unable to open message file for truncation notice to %s", c, rcv.c_str());
}

void cmd_alertloop(int c) {
    if (!cmd_chan_ok(c)) return;
    const Chan* ch = chans[c];
    const char* sa = vkc_getn(M_SYSADMIN, 0);
    if (!sa || !*sa) {
        LOG_SHOW(" in=%02d: Possible loop message found, but no sysadmin to contact", c);
        return;
    }
    std::string rcv = with_brackets(sa);
    lang_for(rcv);
    std::string body = notice_fmt(
        "A possible message loop has been found by tolmar.\nThe most likely cause of this is that DNS records for one "
        "of the following\naddresses points to this machine, but tolmar has not been configured to recognise it as "
        "local\n\nIt is also possible that a robot has ended up talking to itself,\nvia misconfigured forwarding "
        "rules\n\nCheck the 'Received' headers of the attached message. If they seem to be in order\n\nyou should "
        "increase the max_rcvd setting in the config file. It is currently %s.\n\n",
        vkc_get(M_MAXRCVD));
    for (const Fwddata* e = ch->fwdfirst; e; e = e->next) {
        size_t slash = e->env.find('/');
        if (e->env.empty())
            body += e->path + ": no further info available\n";
        else if (slash == std::string::npos)
            body += e->path + ": info = " + e->env + "\n";
        else
            body += e->path + ": to = " + e->env.substr(0, slash) + ", from = " + e->env.substr(slash + 1) + "\n";
    }
    body += "\n";
    if (notice_send(rcv, lib_domainname(), lang_get("Possible message loop"), body) < 0)
        LOG_ERR(" in=%02d: Unable to open message file for messageloop warning!", c);
}

void footer_install_hooks() {
    data_hooks h = data_get_hooks();
    h.addfooter = cmd_addfooter;
    h.truncdata = do_truncdata;
    h.alertloop = cmd_alertloop;
    data_set_hooks(h);
}

}  // namespace tolmar
