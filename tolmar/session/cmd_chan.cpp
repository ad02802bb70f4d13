// cmd_chan - the SMTP session record, its resets, admission and greeting
//
// The loop announces a connection that passed the block-list lookups through
// cmd_event, which lands in cmd_newconnection: the offline, ban and reverse
// name checks run first (a refusal is sent and the channel closed, the
// record untouched), then the record is prepared and the 220 greeting sent.
// The resets free everything a transaction holds, in a fixed order that the
// delivery side relies on (the work file goes before the state is normal).
#include "tolmar/session/cmd_chan.h"

#include <dirent.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/libhooks.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_data.h"
#include "tolmar/session/cmd_fwd.h"
#include "tolmar/util/dates.h"
#include "tolmar/util/domain.h"
#include "tolmar/delivery/extern.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/core/fromip.h"
#include "tolmar/util/lib.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/qfile.h"
#include "tolmar/delivery/que.h"
#include "tolmar/core/tcp.h"
#include "tolmar/core/proc.h"
#include "tolmar/delivery/virusscan.h"
#include "tolmar/core/smtp_reply.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 0

namespace tolmar {

Chan* chans[CMD_MAXCHAN];

namespace {

// What the hand-off, the filters and delivery may ask of the session.
[[maybe_unused]] const bool g_on_session = [] {
    msg_session_hooks& h = msg_session();
    h.clear = [](int c) { chan_clear(c, 1); };
    h.process_then = cmd_process_then;
    h.add_forward = add_fwd;
    h.data_reply = data_reply;
    return true;
}();

}  // namespace
const char* const statenames[4] = {"Closed", "Norm.", "Data", "Sync."};

int cmd_chan_ok(int c) { return c >= 0 && c < CMD_MAXCHAN && chans[c] != nullptr; }

int cmd_rfcvalid(const char*) { return 1; }

void chan_freechain(Chan* ch) {
    Fwddata* f = ch->fwdfirst;
    while (f) {
        Fwddata* n = f->next;
        delete f;
        f = n;
    }
    ch->fwdfirst = nullptr;
    ch->userfwds.clear();
    ch->rcpts = 0;
}

namespace {

// the work file of the channel and its control files (.vir .dmn .rdy .dly).
// Only a channel that made a work file has any of them, and only one that
// handed its message to an outside program has control files: the others
// cost no system call at every reset.
void remove_workfiles(int c) {
    Chan* ch = chans[c];
    if (!ch->workfile) return;
    bool ctl = ch->ctlfiles;
    chan_dropwork(c);
    std::string m = file_tmp(c);
    size_t slash = m.rfind('/');
    size_t dot = m.rfind('.');
    std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                           ? m.substr(0, dot)
                           : m;
    if (!ctl) return;
    ch->ctlfiles = false;
    for (const char* ext : {".vir", ".dmn", ".rdy", ".dly"}) unlink((stem + ext).c_str());
}

}  // namespace

void chan_dropwork(int c) {
    Chan* ch = chans[c];
    if (!ch->workfile) return;
    ch->workfile = false;
    bool lent = ch->worklent;
    ch->worklent = false;
    bool fit = ch->workfit;
    ch->workfit = false;
    ch->workover = false;
    // Written over in place by the next message, the file costs no rename
    // on either side, and no truncation that the file system would make
    // the loop write out at the next close.
    if (fit && !lent && !ch->ctlfiles) {
        ch->workkept = true;
        return;
    }
    std::string m = file_tmp(c);
    if (lent && !ch->ctlfiles && qfile_spare_put(m)) {
        // The queue keeps the text under its own name; an empty spare takes
        // this one, in the one rename, for the next message.
        ch->workkept = true;
        ch->worklen = 0;
        return;
    }
    // A file an outside program was handed (it may still hold it open) is
    // removed as before, and so is one the queue took as a message file
    // (emptying it would empty the message); ours becomes a spare for the
    // next file to make.
    if (ch->ctlfiles || lent || !qfile_spare_keep(m)) unlink(m.c_str());
}

bool chan_cutwork(Chan* ch, long at) {
    bool over = ch->workover;
    long was = ch->worklen;
    ch->workover = false;
    ch->worklen = at;
    if (!over || !ch->f || was <= at) return true;
    return at >= 0 && fflush(ch->f) == 0 && ftruncate(fileno(ch->f), static_cast<off_t>(at)) == 0;
}

void chan_clear(int c, int endofdata) {
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    lookup_flush(c);
    ch->revpath.clear();
    ch->fromhdr.clear();
    ch->msgid.clear();
    ch->remotename.clear();
    chan_freechain(ch);
    mime_clear(c);
    ch->mimebadattach = -1;
    ch->filterusrs = 0;
    ch->mimestate = 0;
    if (!endofdata) {
        ch->recentpop = 0;
        ch->authstate = AUTH_NONE;
        ch->authname.clear();
        ch->authfails = ch->authanswers = 0;
        ch->authheld = false;
        ch->etrnrelay = 1;
        // A RCPT waiting in the tarpit belongs to the connection: it must
        // never be replayed on whatever the channel serves next.
        ch->tarparam.reset();
        ch->wakeup = 0;
    }
    ch->filterhit = 0;
    ch->failed = 0;
    if (ch->f) {
        fclosemonitor("cmd", __LINE__, ch->f);
        ch->f = nullptr;
    }
    remove_workfiles(c);
    if (!endofdata && ch->workkept) {
        // The connection's last work file goes the way of any other.
        ch->workkept = false;
        std::string m = file_tmp(c);
        if (!qfile_spare_keep(m)) unlink(m.c_str());
    }
    ch->state = C_NORM;
    ch->bitflags = 0;
    ch->fallback.clear();
    ch->curruser.clear();
    ch->envid.clear();
    ch->hackchan = 0;
    ch->nusers = 0;
    ch->upto = 0;
    ch->nomaxsize = 1;
    ch->goodusers = 0;
    ch->takedata = 1;
    ch->e_rcpt = extrcpt{};
    virus_scrub(c);
    cmd_externscrub(c);
    LOG_INFO(" in=%02d: Deallocated channel", c);
}

void chan_init(int c) {
    if (c < 0 || c >= CMD_MAXCHAN) return;
    if (!chans[c]) {
        chans[c] = new Chan();
        msgctx_attach(c, chans[c]);
    }
    chan_clear(c, 0);
    Chan* ch = chans[c];
    static unsigned long connections = 0;
    ch->connid = ++connections;
    ch->domain.clear();
    ch->tarparam.reset();
    ch->seed = 0;
    ch->rcptct = 0;
    ch->wakeup = 0;
    ch->orbsstate = ch->mapsstate = 0;
    ch->remotename = "remote.host.name";
    if (lib_matchipconf(M_TAREXCEPT, tcp_chan_ipnum(c))) ch->rcptct = -1;
    LOG_INFO(" in=%02d: Allocated new channel", c);
}

void chan_show(int c) {
    smtp_reply(c, " Open tcp channels (in)\r\n");
    std::string dashes(49, '-');
    smtp_replyf(c, "%s\r\n", dashes.c_str());
    int any = 0;
    for (int i = 0; i < CMD_MAXCHAN; ++i) {
        Chan* ch = chans[i];
        if (!ch || ch->domain.empty()) continue;
        if (ch->state == C_NORM) {
            smtp_replyf(c, "chan %02d receiving commands from %s\r\n", i, ch->domain.c_str());
            any = 1;
        } else if (ch->state == C_DATA) {
            smtp_replyf(c, "chan %02d receiving data from %s\r\n", i, ch->domain.c_str());
            any = 1;
        }
    }
    if (!any) smtp_reply(c, "None\r\n");
    smtp_replyf(c, "%s\r\n", dashes.c_str());
}

void cmd_chan_reset_all() {
    for (int i = 0; i < CMD_MAXCHAN; ++i)
        if (chans[i]) {
            chan_freechain(chans[i]);
            *chans[i] = Chan();
        }
}

namespace {

void replace_all(std::string& s, const char* macro, const std::string& value) {
    size_t n = strlen(macro);
    for (size_t p = s.find(macro); p != std::string::npos; p = s.find(macro, p + value.size()))
        s.replace(p, n, value);
}

// the first value of an action key that is one of the given words
int action_state(int key) {
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(key, i);
        if (!v) return 0;
        if (strcasecmp(v, "vanish") == 0) return 2;
        if (strcasecmp(v, "reject") == 0) return 3;
    }
}

int action_is_ban(int key) {
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(key, i);
        if (!v) return 0;
        if (strcasecmp(v, "ban") == 0) return 1;
    }
}

}  // namespace

std::string cmd_welcome(const char* ip, const char* name) {
    const char* host = vkc_sgetn(M_DOMAIN, 0);
    const char* welcome = vkc_getn(M_SMTPWELCOME, 0);
    if (!welcome || !*welcome) return std::string("220 ") + host + " TOLMAR ESMTP Mail Server\r\n";
    std::string text(welcome, strnlen(welcome, 8191));
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t cut = text.find("\\n", start);
        std::string piece = text.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
        replace_all(piece, "$DATE", rcvd_date());
        replace_all(piece, "$HOST", host);
        replace_all(piece, "$WHOIP", ip);
        replace_all(piece, "$WHONAME", name);
        const char* admin = vkc_getn(M_SYSADMIN, 0);
        if (admin && *admin) replace_all(piece, "$ADMIN", admin);
        replace_all(piece, "$VERSION", TOLMAR_VERSION);
        replace_all(piece, "$QFILES", std::to_string(que_filecount()));
        out += (cut == std::string::npos) ? "220 " : "220-";
        out += piece;
        out += "\r\n";
        if (cut == std::string::npos) break;
        start = cut + 2;
    }
    return out;
}

void cmd_newconnection(int c, const char* ipinfo, int isorbs, int ismaps) {
    std::string info = ipinfo ? ipinfo : "";
    size_t blank = info.find(' ');
    std::string ip = info.substr(0, blank);
    std::string name = blank == std::string::npos ? ip : info.substr(blank + 1);

    if (offline && ip != "127.0.0.1") {
        LOG_INFO(" in=%02d: Refusing connection from {%s} (offline)", c, ip.c_str());
        fail_add("Connection refused: TOLMAR is offline");
        smtp_replyf(c, "451 Sorry {%s}, this server is currently offline\r\n", name.c_str());
        tcp_close(c);
        return;
    }
    if (vkc_true(M_FROMIPDROP) && fromip_add(fromip_peer(name.c_str(), ip.c_str()).c_str(), ip.c_str(), 0)) {
        LOG_INFO(" in=%02d: Refusing connection from {%s} (too many RCPTs this hour)", c, ip.c_str());
        fail_add("Connection refused: Too many RCPTs this hour");
        smtp_replyf(c, "451 Sorry {%s}, you have sent too many messages through this server lately\r\n",
                   name.c_str());
        tcp_close(c);
        return;
    }
    int banned = 0;
    if (lib_matchipconf(M_IPBAN, ip.c_str())) {
        LOG_INFO(" in=%02d: Refusing connection from {%s}", c, ip.c_str());
        fail_add("Connection refused: banned IP number");
        banned = 1;
    } else {
        for (int i = 0;; ++i) {
            const char* v = vkc_getn(M_REVNAMEBAN, i);
            if (!v) break;
            if (match_wild_s(v, name.c_str())) {
                LOG_INFO(" in=%02d: Refusing connection from {%s}", c, name.c_str());
                fail_add("Connection refused: banned IP name");
                banned = 1;
                break;
            }
        }
    }
    if (banned) {
        smtp_replyf(c, "551 You have no permission to connect {%s}, Goodbye\r\n", name.c_str());
        tcp_close(c);
        return;
    }
    if (vkc_true(M_LOOKUP_NAMES) && name == ip) {
        LOG_INFO(" in=%02d: Reverse Name lookup failed for {%s}", c, ip.c_str());
        if (vkc_true(M_REJECTNOREV)) {
            fail_add("Connection refused: reverse lookup failed");
            smtp_replyf(c, "551 Connection refused, reverse lookup on you failed {%s}, Goodbye\r\n",
                       name.c_str());
            tcp_close(c);
            return;
        }
    }
    for (int orbs = 1; orbs >= 0; --orbs) {
        if (orbs ? !isorbs : !ismaps) continue;
        const char* list = orbs ? "ORBL" : "MAPS";
        // Only the address proves "our own host": a reverse name is the
        // peer's own claim.
        if (lib_isme(ip.c_str())) {
            LOG_ERR("*** Warning *** This server appears to be on the %s list. Check %s for details",
                    orbs ? "ORBL" : "MAPS", tcp_rbl_info(orbs));
            continue;
        }
        if (action_is_ban(orbs ? M_ORBS : M_MAPS)) {
            fail_add(orbs ? "Connection refused: server found in ORBL database"
                          : "Connection refused: server found in MAPS database");
            smtp_replyf(c, "551 Your connection has been refused as you are registered with %s (%s) {%s}, Goodbye\r\n",
                       list, tcp_rbl_info(orbs), ip.c_str());
            LOG_INFO(" in=%02d: Refusing connection from {%s} (%s ban hit)", c, name.c_str(), list);
            tcp_close(c);
            return;
        }
    }
    chan_init(c);
    Chan* ch = chans[c];
    LOG_DEBUG(" in=%02d: Looking for ORBS/MAPS action", c);
    ch->orbsstate = isorbs ? action_state(M_ORBS) : 0;
    ch->mapsstate = ismaps ? action_state(M_MAPS) : 0;
    std::string greet = cmd_welcome(ip.c_str(), name.c_str());
    size_t start = 0;
    while (start < greet.size()) {
        size_t end = greet.find("\r\n", start) + 2;
        smtp_reply_n(c, greet.data() + start, static_cast<int>(end - start));
        start = end;
    }
}

void tot_fudge() {
    // Pairs left by an earlier run are put into the layout hash_qfiles asks
    // for and registered with the queue, so they are sent after a restart.
    int n = que_fudge();
    totrcv = totque = n > 0 ? n : 0;
}

namespace {

// queue_number - N of a name "q_N.<ext>" (ext exactly as given), or -1
int queue_number(const char* name, const char* ext) {
    if (strncmp(name, "q_", 2) != 0) return -1;
    const char* p = name + 2;
    int n = 0, digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 6; p++, digits++) n = n * 10 + (*p - '0');
    if (digits == 0 || *p != '.' || strcmp(p + 1, ext) != 0) return -1;
    return n;
}

bool ends_with(const char* s, const char* tail) {
    size_t a = strlen(s), b = strlen(tail);
    return a >= b && strcmp(s + a - b, tail) == 0;
}

// scrub_queue_dir - what interrupted acceptances and rewrites left in one
// queue directory (at start-up, before any pair is on its way): temporary
// files, robot input files of robots that died
// with the last run, and message files whose index was never made.  A pair
// with its index is never touched.
void scrub_queue_dir(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> gone;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (strncmp(n, "q_", 2) != 0) continue;
        int num = queue_number(n, "itm");
        struct stat st;
        bool orphan = num >= 0 && lstat((dir + "q_" + std::to_string(num) + ".idx").c_str(), &st) != 0 &&
                      lstat(file_qidx(num).c_str(), &st) != 0;
        // An index temporary is "q_<n>.idx.tmp" or, as the durable writer
        // names it, "q_<n>.idx.tmp<pid>_<r>" (a message file brought back
        // from the queue log: "q_<n>.itm.tmp<pid>_<r>").
        bool temp = ends_with(n, ".tmp") || strstr(n, ".idx.tmp") != nullptr || strstr(n, ".itm.tmp") != nullptr;
        if (orphan || temp || queue_number(n, "rbt") >= 0) gone.push_back(dir + n);
    }
    closedir(d);
    for (const auto& path : gone)
        if (unlink(path.c_str()) == 0) LOG_INFO("** Removed %s, left by an interrupted run", path.c_str());
}

}  // namespace

void cmd_scrubtempfiles() {
    qfile_spares_reset();  // their files go below
    std::string dir = vkc_sgetn(M_WORK, 0);
    if (dir.empty()) return;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        // Work files, and the spare queue files of the last run.
        if ((strncmp(n, "m_", 2) == 0 && strchr(n + 2, '.')) || strncmp(n, "qspare.", 7) == 0) unlink((dir + n).c_str());
    }
    closedir(d);
    // Both queue layouts: the pairs are in the one hash_qfiles asks for by
    // now, but a file left half-moved may sit in the other.
    scrub_queue_dir(dir);
    char sub[8];
    for (int i = 0; i < 100; i++) {
        snprintf(sub, sizeof sub, "%02d/", i);
        scrub_queue_dir(dir + sub);
    }
}

}  // namespace tolmar
