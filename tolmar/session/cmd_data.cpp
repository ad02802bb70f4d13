// cmd_data - DATA, the message lines and the end of data (see cmd_data.h)
//
// The work file is made exclusively (no links followed), from a spare file
// where there is one, and becomes a spare again when its message is done
// (chan_dropwork); its size is counted as the lines are written, so the size
// limit costs no system call per line.  Every end-of-data answer but a dispatch removes the
// work file and leaves the envelope in place; a dispatched message ends the
// transaction.  A failed write is never answered 250: the rest of the lines
// are ignored and the client is told to send again.
#include "tolmar/session/cmd_data.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/fileio.h"
#include "common/mbox.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_misc.h"
#include "tolmar/core/crash.h"
#include "tolmar/util/dates.h"
#include "tolmar/delivery/dispatch.h"
#include "tolmar/util/domain.h"
#include "tolmar/delivery/extern.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/delivery/qfile.h"
#include "tolmar/core/fromip.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/core/tcp.h"
#include "tolmar/core/proc.h"
#include "tolmar/delivery/vfilter_run.h"
#include "tolmar/core/smtp_reply.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 7000

namespace tolmar {

namespace {


constexpr size_t kTemplateMax = 1023;
constexpr size_t kMsgidMax = 200;
constexpr size_t kWorkBuffer = 16384;
// A work file up to this long stays for the channel's next message.
constexpr long kKeptWork = 128 * 1024;

int conf_int(int key, int dflt) {
    const char* v = vkc_getn(key, 0);
    return v && *v ? atoi(v) : dflt;
}

// line_conf - a number read for every message line: the value's text is
// looked up each time (a reload may change it between two lines) but parsed
// again only when it differs from the last one.
struct line_conf {
    int key, dflt;
    std::string text;
    int value;
    bool known = false;
    int get() {
        const char* v = vkc_getn(key, 0);
        if (!v || !*v) return dflt;
        if (!known || text != v) {
            text = v;
            value = atoi(v);
            known = true;
        }
        return value;
    }
};
line_conf g_maxmsg{M_MAXMSG, 2048, {}, 0};
line_conf g_selfrcvd{M_SELFRCVD, 3, {}, 0};

// the clamped max_rcvd: 3 or less counts as 4, above 64 as 64
int max_rcvd() {
    int n = conf_int(M_MAXRCVD, 30);
    if (n <= 3) n = 4;
    if (n > 64) n = 64;
    return n;
}

// The bytes written into each channel's work file while its lines arrive:
// the size limit is checked before every line, and asking the stream for
// its position costs a system call each time.  Only this module writes the
// work file during reception; a stream it did not open itself is measured
// once and counted from there.
struct work_count {
    const FILE* f = nullptr;
    long size = 0;
    std::unique_ptr<char[]> buf;  // the stream's buffer; kept with the channel, so it outlives every stream
};
std::vector<work_count> g_counts;

work_count& count_of(int c) {
    if (static_cast<size_t>(c) >= g_counts.size()) g_counts.resize(static_cast<size_t>(c) + 1);
    return g_counts[static_cast<size_t>(c)];
}

// work_exact - the size as the stream has it (its position)
long work_exact(const Chan* ch) {
    if (!ch->f) return 0;
    long n = ftell(ch->f);
    return n < 0 ? 0 : n;
}

long work_size(int c, const Chan* ch) {
    if (!ch->f) return 0;
    work_count& w = count_of(c);
    if (w.f != ch->f) {
        w.f = ch->f;
        w.size = work_exact(ch);
    }
    return w.size;
}

void close_work(int c, Chan* ch) {
    count_of(c).f = nullptr;
    if (ch->f) {
        fclosemonitor("cmd", VK_LM_BASE + __LINE__, ch->f);
        ch->f = nullptr;
    }
    chan_dropwork(c);
}

// write_line - text and LF to the work file; false (and failed 1) on error
bool write_line(int c, Chan* ch, std::string_view text) {
    if (!ch->f) return true;
    // A failed flush of the stream's buffer shows only in its error flag.
    if (fwrite(text.data(), 1, text.size(), ch->f) == text.size() && fputc('\n', ch->f) != EOF && !ferror(ch->f)) {
        work_count& w = count_of(c);
        if (w.f == ch->f) w.size += static_cast<long>(text.size()) + 1;
        return true;
    }
    ch->failed = 1;
    LOG_ERR(" in=%02d: Failed to write data to %s:%s", c, file_tmp(c).c_str(), strerror(errno));
    return false;
}

std::string text_after_blanks(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

// a header line: a name of printable ASCII (no blank) and a colon
bool header_syntax_ok(std::string_view l) {
    if (l.empty() || l[0] == ' ' || l[0] == '\t') return true;
    size_t i = 0;
    while (i < l.size()) {
        unsigned char ch = static_cast<unsigned char>(l[i]);
        if (ch <= ' ' || ch >= 128 || ch == ':') break;
        i++;
    }
    return i > 0 && i < l.size() && l[i] == ':';
}

// the X-Rcpt-To value for the chain: the one ORCPT, else the last RCPT
// address when no recipient has one; empty for none
std::string xrcpt_value(const Chan* ch) {
    int n = 0;
    std::string one;
    for (const Fwddata* f = ch->fwdfirst; f; f = f->next)
        if (!f->orcpt.empty()) {
            n++;
            one = f->orcpt;
        }
    if (n == 1) return one;
    if (n == 0) return ch->e_rcpt.crcpt;
    return "";
}

void log_recipients(int c, const Chan* ch) {
    int most = conf_int(M_MAXOTHER, 20);
    if (most < 1) most = 1;
    int i = 0;
    for (const Fwddata* f = ch->fwdfirst; f && i < most; f = f->next, i++)
        LOG_DAY(" in=%02d: (%02dth)            to %s%s", c, i, f->path.c_str(), f->archive ? " (archiving)" : "");
}

// end_reply - an end-of-data answer that keeps the envelope
void end_reply(int c, Chan* ch, const char* text) {
    close_work(c, ch);
    data_reply(c, text);
}

// spam_dump - a copy of a refused message in every spam_dump file
void spam_dump(const std::string& work) {
    for (int i = 0;; ++i) {
        const char* dump = vkc_getn(M_SPAMDUMP, i);
        if (!dump) break;
        spam_dump_file(dump, work);
    }
}

}  // namespace

int spam_dump_file(const std::string& dump, const std::string& work) {
    if (dump.empty()) return 0;
    UniqueFd in(open(work.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat ist;
    if (!in || fstat(in.get(), &ist) != 0 || !S_ISREG(ist.st_mode)) return 0;
    // Refused mail is nobody's to read but the administrator's.
    UniqueFd out(open(dump.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                      0600));
    struct stat st;
    if (!out || fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_ERR("*** Warning *** Cannot open spam dump %s:%s", dump.c_str(), out ? "not a plain file" : strerror(errno));
        return -1;
    }
    // A reader holding the dump is not waited for inside the loop.
    DropLock lk(dump);  // let go before out is closed
    if (!lk.flock(out.get())) {
        LOG_ERR("*** Warning *** Spam dump %s is locked; message not copied", dump.c_str());
        return -1;
    }
    long len = fstat(out.get(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    DropNote& note = lk.note();
    bool ok = len >= 0 && lk.repair(out.get(), len) >= 0;
    if (ok) {
        std::string head = "From SpamDump  " + from_date() + "\n";
        bool noted = note.begin(out.get(), len, len + static_cast<long>(head.size() + ist.st_size)) == 0;
        ok = write_all(out.get(), head);
        char buf[65536];
        ssize_t got = 0;
        while (ok && (got = read(in.get(), buf, sizeof buf)) > 0) ok = write_all(out.get(), buf, static_cast<size_t>(got));
        if (got < 0) ok = false;
        if (ok && fdatasync(out.get()) != 0) ok = false;
        int err = errno;
        // Nothing of a copy that did not go in whole stays in the dump.
        if (!ok && ftruncate(out.get(), static_cast<off_t>(len)) == 0) fdatasync(out.get());
        if (noted) note.end();
        if (!ok) LOG_ERR("*** Warning *** Could not write spam dump %s:%s", dump.c_str(), strerror(err));
    } else {
        LOG_ERR("*** Warning *** Spam dump %s holds an unfinished copy that cannot be cut; message not copied",
                dump.c_str());
    }
    lk.release();
    return ok ? 1 : -1;
}


std::string cmd_rcvdline(int c) {
    if (!cmd_chan_ok(c)) return "";
    Chan* ch = chans[c];
    const char* t = vkc_getn(M_RCVDTPL, 0);
    std::string tpl = t && *t ? t : "from $REMOTE by $LOCAL ; $DATE";
    if (tpl.size() > kTemplateMax) tpl.resize(kTemplateMax);
    const char* ipp = tcp_chan_ipnum(c);
    std::string ip = ipp ? ipp : "";
    std::string out;
    for (size_t i = 0; i < tpl.size();) {
        auto at = [&](const char* m) { return tpl.compare(i, strlen(m), m) == 0; };
        if (tpl[i] != '$') {
            out += tpl[i++];
        } else if (at("$REMOTE")) {
            out += lib_matchipconf(M_HIDEIP, ip.c_str()) ? ch->domain : ch->domain + " ([" + ip + "])";
            i += 7;
        } else if (at("$LOCAL")) {
            out += lib_domainname();
            i += 6;
        } else if (at("$DATE")) {
            out += rcvd_date();
            i += 5;
        } else if (at("$RCPT")) {
            const Fwddata* first = ch->fwdfirst;
            out += first && !first->orcpt.empty() ? first->orcpt : "(unknown)";
            if (first)
                for (const Fwddata* f = first->next; f; f = f->next)
                    if (f->orcpt != first->orcpt) {
                        out += " and others";
                        break;
                    }
            i += 5;
        } else if (at("$FROM")) {
            out += ch->revpath.empty() ? "<>" : ch->revpath;
            i += 5;
        } else {
            out += tpl[i++];  // a '$' that starts no macro stays as it is
        }
    }
    if (out.size() > kTemplateMax) out.resize(kTemplateMax);
    return out;
}

void cmd_data(int c) {
    TRACE_HERE("cmd");
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    ch->rcvd = 0;
    ch->filterhit = 0;
    ch->failed = 0;
    ch->gothdr = 0;
    ch->gotxr = 0;
    ch->toobig = 0;
    close_work(c, ch);
    if (ch->revpath.empty()) {
        fail_add("Command rejected: DATA no valid from field");
        smtp_reply(c, "503 Command DATA rejected: no valid from field\r\n");
        return;
    }
    if (!ch->fwdfirst && !ch->hackchan && ch->orbsstate != 2 && ch->mapsstate != 2) {
        fail_add("Command rejected: DATA no valid rcpt fields");
        smtp_reply(c, "503 Command DATA rejected: no valid rcpt fields\r\n");
        return;
    }
    // The recipients were aliases whose expansion reached no mailbox (a
    // loop of aliases, say): a message taken now would go nowhere.
    if (!ch->fwdfirst && ch->orbsstate != 2 && ch->mapsstate != 2) {
        fail_add("Command rejected: DATA recipients reach no mailbox");
        LOG_INFO(" in=%02d: DATA refused: the aliases of the recipients reach no mailbox", c);
        smtp_reply(c, "554 Command DATA rejected: the recipients reach no mailbox\r\n");
        return;
    }
    std::string name = file_tmp(c);
    const int wflags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // The last message's file where it stayed (written over from its start;
    // the end of data cuts off what is left of the old text), else made from
    // a spare file where there is one (see qfile.h).
    int fd = -1;
    if (ch->workkept) {
        ch->workkept = false;
        fd = open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    ch->workover = fd >= 0;
    if (fd < 0) fd = qfile_spare_open(name, false);
    if (fd == -2) fd = open(name.c_str(), wflags, 0600);
    // A file of this name that no reset knew of (left by a failed removal) is
    // stale: it goes, and the create is tried once more.
    if (fd < 0 && errno == EEXIST && unlink(name.c_str()) == 0) fd = open(name.c_str(), wflags, 0600);
    int err = errno;
    if (fd >= 0) ch->workfile = true;
    if (fd >= 0) ch->f = fdopenmonitor("cmd", VK_LM_BASE + __LINE__, fd, "w");
    if (ch->f) {
        // A common message goes to the file in one or two writes; a full
        // disk still shows while the lines arrive once a message outgrows it.
        work_count& w = count_of(c);
        if (!w.buf) w.buf = std::make_unique<char[]>(kWorkBuffer);
        setvbuf(ch->f, w.buf.get(), _IOFBF, kWorkBuffer);
        w.f = ch->f;
        w.size = 0;
    }
    if (!ch->f) {
        if (fd < 0) errno = err;
        LOG_ERR(" in=%02d: Cannot open file %s:%s", c, name.c_str(), strerror(errno));
        fail_add("Command delayed: DATA couldn't open file");
        smtp_replyf(c, "452 Command DATA Cannot open output file (%s)\r\n", name.c_str());
        if (vkc_true(M_MORVANE)) {
            LOG_ERR("*************** TOLMAR terminating: possible emergency***************");
            realexit = 1;
            exit(0);
        }
        return;
    }
    const char* ipp = tcp_chan_ipnum(c);
    std::string ip = ipp ? ipp : "";
    std::string host = fromip_peer(tcp_realname(c), ip.c_str());
    if (fromip_add(host.c_str(), ip.c_str(), 0)) {
        close_work(c, ch);
        LOG_ERR(" in=%02d: Rejected message from %s: fromip_max limit reached", c, host.c_str());
        fail_add("Command rejected: DATA fromip_max limit hit");
        smtp_reply(c, "412 Command DATA Too many messages from your domain this hour\r\n");
        return;
    }
    if (!vkc_true(M_ONELINESTAT)) {
        LOG_DAY(" in=%02d: Incoming message from %s (%s)...", c, ch->revpath.c_str(), ip.c_str());
        if (ch->orbsstate == 2)
            LOG_DAY(" in=%02d:                    ORBS vanish active", c);
        else if (ch->mapsstate == 2)
            LOG_DAY(" in=%02d:                    MAPS vanish active", c);
        log_recipients(c, ch);
    }
    size_t at = ch->revpath.find('@');
    if (at != std::string::npos) {
        std::string d = ch->revpath.substr(at + 1);
        if (!d.empty() && d.back() == '>') d.pop_back();
        if (lib_isme(d.c_str())) LOG_INFO(" in=%02d: Using domain %s", c, d.c_str());
    }
    write_line(c, ch, "Received: " + cmd_rcvdline(c));
    ch->state = C_DATA;
    ch->takedata = 1;
    if (ch->bitflags & 1)
        smtp_reply(c, "354 Command DATA Start 8BITMIME mail input; end with <CRLF>.<CRLF>\r\n");
    else
        smtp_reply(c, "354 Command DATA Start mail input; end with <CRLF>.<CRLF>\r\n");
}

int cmd_chkloop(const char* line) {
    std::string l(line, strnlen(line, 4095));
    static const char kHead[] = "Received: from ";
    if (l.compare(0, sizeof kHead - 1, kHead) != 0) return 1;
    std::string words[3];
    size_t p = sizeof kHead - 1;
    for (int w = 0; w < 3; w++) {
        while (p < l.size() && l[p] == ' ') p++;
        size_t e = l.find(' ', p);
        if (e == std::string::npos) return 1;  // the third word too must be followed by a blank
        words[w] = l.substr(p, e - p);
        p = e;
    }
    if (words[0].empty() || words[0] != words[2]) return 1;
    return words[0] == lib_domainname() ? 0 : 1;
}

void cmd_dodata(int c, const char* line) {
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    // A view of the line: every text it is seen through is NUL-terminated
    // (the line itself, or the literal below), as the checks want.
    std::string_view l = line ? line : "";
    long limit = g_maxmsg.get();
    if (ch->nomaxsize) limit = 102400;

    if (l.empty() && !ch->gothdr && ch->f) {
        if (!ch->gotxr && ch->fwdfirst && ch->takedata && ch->failed != 1) {
            std::string v = xrcpt_value(ch);
            if (!v.empty()) write_line(c, ch, "X-Rcpt-To: " + v);
        }
        ch->gothdr = 1;
    }
    long S = work_size(c, ch);
    if (l == ".") {
        if (tcp_crlfline(c)) {
            if (!ch->gothdr) {
                if (ch->f && ch->takedata && ch->failed != 1) write_line(c, ch, "\n[This message had no body]");
                LOG_INFO(" in=%02d: Got a message with no body. Giving it one", c);
            }
            S = work_size(c, ch);
            if (!vkc_true(M_ONELINESTAT)) {
                if (S > 2048)
                    LOG_DAY(" in=%02d: Received incoming message (%ld kbytes)", c, S / 1024);
                else if (S > 0)
                    LOG_DAY(" in=%02d: Received incoming message (%ld bytes)", c, S);
                else
                    LOG_DAY(" in=%02d: Received incoming message (*error*... bad data file)", c);
            } else {
                const char* ipp = tcp_chan_ipnum(c);
                for (const Fwddata* f = ch->fwdfirst; f; f = f->next) {
                    std::string to = f->env.empty() ? f->path : f->env.substr(0, f->env.find('/'));
                    LOG_DAY("%s", dispatch_dayline("received", ch->revpath, to, S, ch->msgid, ipp ? ipp : "").c_str());
                }
            }
            ch->msgsize = static_cast<int>(S);
            cmd_enddata(c);
            return;
        }
        // A dot that did not come between two CR LF is text: kept stuffed,
        // so neither delivery nor the queue can take it for the end.
        l = "..";
    }
    if (ch->takedata == 0 || ch->failed == 1) return;
    if (S / 1024 > limit) {
        LOG_INFO(" in=%02d: Incoming message too big (%ld)...ignoring subsequent lines", c, S);
        ch->takedata = 0;
        if (!data_current_hooks().truncdata || data_current_hooks().truncdata(c, static_cast<int>(limit)) != 0) ch->toobig = 1;
        count_of(c).f = nullptr;  // the truncation may have written or replaced the file
        return;
    }
    bool skip = false;
    int selfrcvd = g_selfrcvd.get();
    if (!ch->gothdr && ch->takedata > 0 && ch->takedata < selfrcvd) {
        if (strncasecmp(l.data(), "X-UIDL:", 7) == 0) skip = true;
        if (ch->msgid.empty() && strncasecmp(l.data(), "Message-ID: ", 12) == 0) {
            std::string id = text_after_blanks(l.data() + 12);
            if (id.size() > kMsgidMax) {
                id.resize(kMsgidMax);
                if (id[0] == '<') id[kMsgidMax - 1] = '>';
            }
            ch->msgid = id;
        }
        if (ch->fromhdr.empty() && l.starts_with("From:")) ch->fromhdr = text_after_blanks(l.data() + 5);
        int notloop = cmd_chkloop(l.data());
        if (l.starts_with("Received:")) ch->rcvd++;
        if (l.starts_with("X-Rcpt-To:")) ch->gotxr = 1;
        if (!header_syntax_ok(l)) {
            if (vkc_true(M_REJBADHDR))
                ch->failed = 2;
            else if (!write_line(c, ch, ""))
                return;
        }
        if (notloop == 0) {
            ch->takedata++;
            if (ch->takedata == selfrcvd && data_current_hooks().alertloop) data_current_hooks().alertloop(c);
        }
    }
    if (!skip && !write_line(c, ch, l)) return;
    if (data_current_hooks().mime_checkline) data_current_hooks().mime_checkline(c, l.data(), ch->gothdr);
    if (data_current_hooks().spam_checkline && data_current_hooks().spam_active && data_current_hooks().spam_active() && l.size() > 2) {
        int v = data_current_hooks().spam_checkline(l.data(), ch->gothdr);
        if (v != 0 && std::abs(v) > std::abs(ch->filterhit)) ch->filterhit = v;
    }
}

void cmd_enddata(int c) {
    TRACE_HERE("cmd");
    if (!cmd_chan_ok(c)) return;
    Chan* ch = chans[c];
    ch->state = C_NORM;
    std::string name = file_tmp(c);
    if (ch->f) {
        if (ch->rcvd == 0 && data_current_hooks().addfooter) data_current_hooks().addfooter(c);
        long at = ftell(ch->f);
        bool bad = ferror(ch->f) != 0 || at < 0 || !chan_cutwork(ch, at);
        int r = fclosemonitor("cmd", VK_LM_BASE + __LINE__, ch->f);
        ch->f = nullptr;
        if (r != 0 || bad) {
            totinc++;
            LOG_ERR(" in=%02d: DATA couldn't close file:%s", c, strerror(errno));
            fail_add("Command delayed: DATA couldn't close file");
            unlink(name.c_str());
            data_reply(c, "451 Command DATA Cannot close (" + name + ")\r\n");
            return;
        }
        ch->workfit = at <= kKeptWork;
    }
    if (ch->takedata == conf_int(M_SELFRCVD, 3)) {
        totrej++;
        LOG_INFO(" in=%02d: Possible loop message", c);
        fail_add("Command rejected: Found self->self loop");
        return end_reply(c, ch, "501 Command DATA found looping message\r\n");
    }
    if (ch->rcvd > max_rcvd()) {
        if (data_current_hooks().alertloop) data_current_hooks().alertloop(c);
        totrej++;
        LOG_INFO(" in=%02d: Possible MX loop message", c);
        fail_add("Command rejected: Found possible MX loop");
        return end_reply(c, ch, "501 Command DATA found possible MX loop\r\n");
    }
    if (ch->failed == 1) {
        totinc++;
        fail_add("Command delayed: DATA couldn't write all data");
        close_work(c, ch);
        data_reply(c, "452 Command DATA Cannot write all data to (" + name + ")\r\n");
        return;
    }
    if (ch->toobig) {
        // Nothing cut the message down to the limit: refused whole, never
        // delivered cut short without a word to anyone.
        totrej++;
        fail_add("Command rejected: DATA message too big");
        return end_reply(c, ch, "552 Sorry, your message is too large.\r\n");
    }
    if (ch->failed == 2 && vkc_true(M_REJBADHDR)) {
        totrej++;
        fail_add("Command rejected: DATA found invalid header line");
        return end_reply(c, ch, "570 This message appears to have an invalid header line\r\n");
    }
    const char* ipp = tcp_chan_ipnum(c);
    std::string ip = ipp ? ipp : "";
    bool oneline = vkc_true(M_ONELINESTAT);
    if (ch->mimebadattach >= 0) {
        totrej++;
        fail_add("Command rejected: DATA failed attachment restrictions");
        if (oneline) {
            for (const Fwddata* f = ch->fwdfirst; f; f = f->next)
                LOG_DAY("%s", dispatch_dayline("filtered", ch->revpath, f->path, ch->msgsize, ch->msgid, ip,
                                               " attachmemt rule " + std::to_string(ch->mimebadattach))
                                  .c_str());
        } else {
            LOG_DAY(" in=%02d: Rejected message from %s due to attachment rule %d", c, ch->revpath.c_str(),
                    ch->mimebadattach);
        }
        spam_dump(name);  // before the work file goes
        return end_reply(c, ch, "570 Command DATA Message rejected due to presence of banned attachment\r\n");
    }
    if (ch->filterhit < 0 && ch->filterusrs != 0 && ch->filterusrs != 1 && ch->filterusrs != 5) ch->filterhit = 0;
    if (ch->filterhit < 0) {
        totrej++;
        fail_add("Command rejected: DATA failed message filters");
        if (oneline) {
            for (const Fwddata* f = ch->fwdfirst; f; f = f->next)
                LOG_DAY("%s", dispatch_dayline("filtered", ch->revpath, f->path, ch->msgsize, ch->msgid, ip,
                                               " filter rule " + std::to_string(-ch->filterhit))
                                  .c_str());
        } else {
            LOG_DAY(" in=%02d: Rejected message from %s due to rule %d", c, ch->revpath.c_str(), -ch->filterhit);
        }
        spam_dump(name);
        return end_reply(c, ch, "570 Command DATA Message rejected due to content\r\n");
    }
    {
        std::string reason;
        if (mfilter_reject(c, name, ch->fwdfirst, reason, ip, ch->revpath)) {
            totrej++;
            fail_add("Command rejected: MFilter rejected message");
            if (reason.compare(0, 4, "999 ") == 0) {
                // Dropped: the client hears of success, so the transaction
                // ends here as it does for a delivered message.
                LOG_ERR(" in=%02d: Message filter hit. Bitbucketing message (%.100s)", c, reason.c_str());
                end_reply(c, ch, "250 Message delivered OK\r\n");
                ch->takedata = 1;
                chan_clear(c, 1);
                return;
            }
            LOG_ERR(" in=%02d: Message filter hit. Rejecting message (%.100s)", c, reason.c_str());
            char buf[300];
            snprintf(buf, sizeof buf, "570 MFilter (%.200s)\r\n", reason.c_str());
            return end_reply(c, ch, buf);
        }
    }
    fromip_add(fromip_peer(tcp_realname(c), ip.c_str()).c_str(), ip.c_str(), ch->rcpts);
    LOG_ERR(" in=%02d: End of data from domain %s (%s) (chan %d) (%d rcvd)", c, ch->domain.c_str(), ip.c_str(), c,
            ch->rcvd);
    if (extern_enddata(c)) return;  // the outside checker's answer gives the reply
    cmd_process_then(c, [](int d) {
        chans[d]->takedata = 1;
        chan_clear(d, 1);
    });
}

void data_reply(int c, const std::string& text) { smtp_reply(c, text); }

namespace {

// msg_of - the message of channel c as dispatch takes it
dispatch_msg msg_of(int c) {
    Chan* ch = chans[c];
    dispatch_msg m;
    m.chan = c;
    m.workfile = file_tmp(c);
    m.chan_file = true;
    m.revpath = ch->revpath;
    m.domain = ch->domain;
    m.envid = ch->envid;
    m.msgid = ch->msgid;
    const char* ip = tcp_chan_ipnum(c);
    m.ip = ip ? ip : "";
    m.bitflags = ch->bitflags;
    m.msgsize = ch->msgsize;
    m.orbsstate = ch->orbsstate;
    m.mapsstate = ch->mapsstate;
    m.chain = ch->fwdfirst;
    if (!ch->ctlfiles) m.lent = &ch->worklent;
    return m;
}

}  // namespace

int cmd_process(int c) {
    if (!cmd_chan_ok(c) || !chans[c]) return 0;
    dispatch_msg m = msg_of(c);
    return dispatch_run(m);
}

void cmd_process_then(int c, void (*after)(int c)) {
    if (!cmd_chan_ok(c) || !chans[c]) return;
    // waiting: the answer did not come at once, so the channel was paused
    auto waiting = std::make_shared<int>(0);  // 0 not yet answered, 1 waiting, 2 answered
    dispatch_then(msg_of(c), [c, after, waiting](int r, bool asker) {
        bool paused = *waiting == 1;
        *waiting = 2;
        if (!asker) {
            LOG_INFO(" in=%02d: Connection closed before its message was on disk: no reply", c);
            return;
        }
        Chan* ch = chans[c];
        ch->state = C_NORM;
        if (tcp_isopen(c)) {
            if (paused) tcp_unpause(c);
            data_reply(c, cmd_process_reply(ch->fwdfirst, r));
        }
        after(c);
    });
    if (*waiting == 0) {
        // Until the pair is on disk the session takes no command: what a
        // pipelining client sent meanwhile stays in the channel's input, in
        // order, for after the reply.
        *waiting = 1;
        chans[c]->state = C_SYNC;
        tcp_pause(c, true);
    }
}

}  // namespace tolmar
