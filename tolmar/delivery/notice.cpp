// notice - the server's own mail (see notice.h)
//
// The notice file is shared by every notice: each call creates it, writes
// it, queues it and removes it before returning.  The queue copies the file
// into its own pair, so removing it afterwards loses nothing.
#include "tolmar/delivery/notice.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/lang.h"
#include "common/libhooks.h"
#include "tolmar/util/dates.h"
#include "tolmar/util/domain.h"
#include "tolmar/delivery/dsn.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/qfile.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 12000

namespace tolmar {

namespace {

// A translated format is used only when its conversions are the English one's.
std::string tr(const char* english) {
    const char* t = lang_get(english);
    // The caller's arguments fit the English text, so a translation with other conversions would
    // make vsnprintf read arguments that were not passed.
    if (!t || !lang_formats_match(english, t)) return english;
    return t;
}

// The notice file, created fresh for each notice.
FILE* notice_create() {
    // The functions below ask file_tmp for this name again to queue and remove the file. A
    // leftover is unlinked first, and O_EXCL then makes the open fail if anything has taken the
    // name since.
    std::string p = file_tmp(QUE_SCRATCH);
    unlink(p.c_str());
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    return fdopenmonitor("notice", VK_LM_BASE + __LINE__, fd, "w");
}

// notice_close - 1 when everything reached the file
int notice_close(FILE* f) {
    // Callers do not check their fputs and fwrite calls; a failed write shows here through ferror,
    // which must be read before the stream is closed. The close can fail as well and also gives 0.
    bool ok = fflush(f) == 0 && !ferror(f);
    if (fclosemonitor("notice", VK_LM_BASE + __LINE__, f) != 0) ok = false;
    return ok ? 1 : 0;
}

}  // namespace

// Formats twice: the first vsnprintf measures, the second fills a buffer with one extra byte for
// the terminator, which is then cut off. "%s!" with "ab" measures 3 and uses 4 bytes. The first
// pass uses up ap, hence the copy. If measuring fails, the bare format text is returned.
std::string notice_fmt(const char* english, ...) {
    std::string f = tr(english);
    va_list ap;
    va_start(ap, english);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, f.c_str(), ap);
    va_end(ap);
    std::string out = f;
    if (n >= 0) {
        out.assign(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(out.data(), out.size(), f.c_str(), again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

// Doubles a dot at the start of a line, as SMTP transparency asks: "a\n.b" becomes "a\n..b". The
// text counts as starting on a new line, so pass whole lines and not the tail of one.
std::string notice_dotstuff(const std::string& text) {
    std::string out;
    bool bol = true;
    for (char ch : text) {
        if (bol && ch == '.') out += '.';
        out += ch;
        bol = ch == '\n';
    }
    return out;
}

// Takes the original recipient, else the envelope up to its first slash, else the path. An
// envelope "bob/x" gives "bob"; without a slash find returns npos and all of it is kept.
std::string notice_rcpt_name(const Fwddata& e) {
    if (!e.orcpt.empty()) return e.orcpt;
    if (!e.env.empty()) return e.env.substr(0, e.env.find('/'));
    return e.path;
}

// The first recipient whose domain is one of the server's own decides the result; failing that it
// is lib_domainname. An entry "<bob>/x" is cut to "bob" before its domain is taken.
std::string notice_from_domain(const Fwddata* chain) {
    for (const Fwddata* e = chain; e; e = e->next) {
        std::string n = e->env;
        if (!n.empty() && n[0] == '<') n.erase(0, 1);
        n = n.substr(0, n.find('>'));
        n = n.substr(0, n.find('/'));
        std::string d = addr_domain(n);
        if (!d.empty() && lib_isme(d.c_str())) return d;
    }
    return lib_domainname();
}

// Loads the language named by the domain's settings, for the tr and lang_get calls that follow.
// The domain selection is put back to 0 before returning, and the file name is copied out before
// that. No name or an unreadable file gives English.
void lang_set(const char* domain) {
    if (domain && *domain) vkc_set_domain(domain);
    else vkc_set_did(0);
    const char* lf = vkc_getn(M_TOLMAR_LANG, 0);
    std::string file = lf ? lf : "";
    vkc_set_did(0);
    if (file.empty() || !lang_read(file.c_str())) lang_english();
}

// Ends without the blank line, so callers can add further header lines. msgid is passed without
// angle brackets.
std::string notice_header(const std::string& from_domain, const std::string& receiver, const std::string& msgid) {
    std::string h = "From: POSTMASTER@" + from_domain + "\n";
    h += "To: " + receiver + "\n";
    h += "Date: " + rcvd_date() + "\n";
    h += "Message-ID: <" + msgid + ">\n";
    h += "X-AutoResponder: mailer-daemon\n";
    return h;
}

// Expects a finished, closed notice file and removes it whether or not que_add took it; the early
// return leaves it in place. The notice goes out from the null sender, to which dsn_write never
// reports, so notices do not answer each other.
int notice_queue(const std::string& receiver, const std::string& msgid) {
    if (receiver.empty() || receiver == "<>") return 0;  // never a notice to the null sender
    Fwddata ent;
    ent.path = receiver;
    ent.uinfo = "None";
    std::string file = file_tmp(QUE_SCRATCH);
    int r = que_add(file.c_str(), lib_domainname().c_str(), "<>", &ent, 0, 0, nullptr, msgid.c_str());
    unlink(file.c_str());
    return r == 1 ? 1 : 0;
}

// Returns -1 when the file cannot be created, 0 when it was not fully written or not queued, and 1
// when queued.
int notice_send(const std::string& receiver, const std::string& from_domain, const std::string& subject,
                const std::string& body) {
    FILE* f = notice_create();
    if (!f) return -1;
    std::string id = get_msgid();
    std::string text = notice_header(from_domain, receiver, id);
    text += "Subject: " + subject + "\n\n" + notice_dotstuff(body);
    fputs(text.c_str(), f);
    int r = notice_close(f) ? notice_queue(receiver, id) : 0;
    // Needed when the write failed or notice_queue refused the receiver, since then nothing has
    // removed the file.
    unlink(file_tmp(QUE_SCRATCH).c_str());
    return r;
}

void nagadmin_dfull(const char* path) {
    const char* sa = vkc_getn(M_SYSADMIN, 0);
    if (!sa || !*sa) {
        LOG_SHOW("*** Error *** Disk full, but no sysadmin to contact");
        return;
    }
    std::string sysadmin = sa;
    std::string rcv = sysadmin;
    if (rcv[0] != '<') rcv.insert(0, "<");
    if (rcv.back() != '>') rcv += ">";
    FILE* f = notice_create();
    if (!f) {
        LOG_ERR("*** Warning *** Unable to open message file for drivespace warning!");
        return;
    }
    std::string prim = lib_domainname();
    std::string d = addr_domain(rcv);
    // Must come before the lang_get and notice_fmt calls, which take their text from the loaded
    // language.
    lang_set(d.empty() ? prim.c_str() : d.c_str());
    std::string id = get_msgid();
    std::string text = notice_header(prim, rcv, id);
    text += "Subject: " + std::string(lang_get("Disk full crisis")) + "\n\n";
    text += notice_dotstuff(notice_fmt("The hardrive which TOLMAR was trying to write %s to has run out\nof free "
                                       "space. TOLMAR will not accept any further connections\nuntil more space "
                                       "has been freed up, or min_space is lowered\n",
                                       path ? path : ""));
    text += "\n";
    fputs(text.c_str(), f);
    int ok = notice_close(f);
    std::string user, dom;
    split_domain(rcv, user, dom);
    std::string u = user;
    strip_brackets(u);
    if (u.empty() || u == "<") {
        LOG_SHOW("*** Error *** Disk full, but invalid sysdamin (%s)", sysadmin.c_str());
        unlink(file_tmp(QUE_SCRATCH).c_str());
        return;
    }
    LOG_DEBUG("** Sending dfull message to sysadmin %s", sysadmin.c_str());
    if (ok) notice_queue(rcv, id);
    unlink(file_tmp(QUE_SCRATCH).c_str());
}

namespace {

// Bit 8 rules an entry out of both tests, and rty must be 1 here but 0 in the next one, so no
// entry passes both. With rty 1, flags 0 and 0x20 pass while 0x10 and 0x28 do not.
bool is_failed(const Fwddata& e) { return !(e.flags & 8) && e.rty == 1 && ((e.flags & 0x20) || e.flags == 0); }
bool is_delivered(const Fwddata& e) { return !(e.flags & 8) && e.rty == 0 && !e.uinfo.empty() && (e.flags & 0x10); }

}  // namespace

// Returns 1 with the finished file left for the caller to queue under msgid, 0 without creating a
// file when the sender is null or no recipient failed or was delivered, and -1 when the file could
// not be created or written.
int dsn_write(const dsn_input& in, const std::string& sender, const Fwddata* chain, std::string& msgid) {
    int mode = 0;
    {
        const char* bb = vkc_getn(M_BOUNCEBODY, 0);
        if (bb && strcasecmp(bb, "always") == 0) mode = 2;
        else if (bb && strcasecmp(bb, "true") == 0) mode = 1;
    }
    if (sender.empty() || sender == "<>") return 0;
    long M = 20;
    {
        const char* bm = vkc_getn(M_BOUNCEMAX, 0);
        if (bm && *bm) M = atol(bm);
    }
    M *= 1024;
    int F = 0, D = 0;
    for (const Fwddata* e = chain; e; e = e->next) {
        if (is_failed(*e)) F++;
        else if (is_delivered(*e)) D++;
    }
    if (F + D == 0) return 0;
    FILE* f = notice_create();
    if (!f) {
        LOG_ERR(" in=%02d: Unable to open message file for DSN to %s", in.chan, sender.c_str());
        return -1;
    }
    std::string rd = notice_from_domain(chain);
    std::string sd = addr_domain(sender);
    lang_set(sd.empty() ? lib_domainname().c_str() : sd.c_str());
    msgid = get_msgid();
    long t = in.now ? in.now : static_cast<long>(lib_timesec());
    // The last letter depends on channel and time: with chan 3 and t % 34237 equal to 10, 30 % 26
    // is 4, giving E. The slash obliges the Content-Type line to quote the boundary.
    std::string boundary = msgid + "/" + static_cast<char>('A' + (static_cast<long>(in.chan) * (t % 34237)) % 26);

    std::string o = notice_header(rd, sender, msgid);
    o += notice_dotstuff(tr("Subject: Mail status report\n"));
    o += "MIME-Version: 1.0\n";
    o += "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" + boundary + "\"\n\n";
    if (!in.envid.empty())
        o += notice_dotstuff(notice_fmt("This is a multi-part MIME message alerting you to the delivery\nstatus "
                                        "of a message you sent, with ENVID %s.\n",
                                        in.envid.c_str()));
    else
        o += notice_dotstuff(tr("This is a multi-part MIME message alerting you to the delivery\nstatus of a "
                                "message you sent.\n"));
    o += "--" + boundary + "\n";
    o += "Content-type: text/plain; charset=us-ascii\n\n";
    if (F > 0) {
        std::string t1 = tr(F == 1 ? "Your message could not be delivered to the following address"
                                   : "Your message could not be delivered to the following addresses");
        std::string part = t1 + ":\n";
        // The first four characters of uinfo are cut: "550 No user" is listed as "No user", and
        // four or fewer leave nothing after the colon.
        for (const Fwddata* e = chain; e; e = e->next)
            if (is_failed(*e))
                part += notice_rcpt_name(*e) + ": " + (e->uinfo.size() > 4 ? e->uinfo.substr(4) : "") + "\n";
        o += notice_dotstuff(part) + "\n";
    }
    if (D > 0) {
        std::string part = tr(D == 1 ? "Your message to the following address was successfully delivered.\n"
                                     : "Your message to the following addresses was successfully delivered.\n");
        for (const Fwddata* e = chain; e; e = e->next)
            if (is_delivered(*e)) part += notice_rcpt_name(*e) + "\n";
        o += notice_dotstuff(part) + "\n";
    }
    o += "--" + boundary + "\n";
    o += "content-type: message/delivery-status\n\n";
    o += "Reporting-MTA: dns; " + rd + "\n";
    if (!in.envid.empty()) o += "Original-Envelope-Id: " + in.envid + "\n";
    o += "\n";
    // One block of fields for each recipient counted above, closed by a blank line, which
    // separates the blocks in a delivery-status part.
    for (const Fwddata* e = chain; e; e = e->next) {
        bool failed = is_failed(*e);
        if (!failed && !is_delivered(*e)) continue;
        if (!e->orcpt.empty()) o += "Original-Recipient: " + dsn_orcpt_field(e->orcpt) + "\n";
        o += "Final-Recipient: rfc822;" + e->path + "\n";
        o += failed ? "Action: failed\n" : "Action: delivered\n";
        o += failed ? "Status: 5.5.0\n" : "Status: 2.5.0\n";
        o += failed ? "Diagnostic-Code: smtp; 550\n" : "Diagnostic-Code: smtp; 250\n";
        o += "Last-Attempt-Date: " + rcvd_date() + "\n\n";
    }
    o += "--" + boundary + "\n";
    o += "content-type: message/rfc822\n\n";
    fputs(o.c_str(), f);

    // Mode 2 copies the whole message whatever the flags. Otherwise bit 0x02 or mode 1 asks for it
    // and bit 0x04 cancels that, so mode 1 with 0x04 sends the headers alone.
    bool full = mode == 2 || ((in.bitflags & 0x02) || mode == 1);
    if (mode != 2 && (in.bitflags & 0x04)) full = false;
    monfile msg("notice", VK_LM_BASE + __LINE__, in.workfile.c_str(), "r");
    if (!msg) {
        fputs("***Error*** Could not access original message\n", f);
    } else {
        char* buf = nullptr;
        size_t cap = 0;
        ssize_t n;
        long count = 0;
        bool stop = false;
        while (!stop && (n = getline(&buf, &cap, msg.get())) >= 0) {
            std::string line(buf, static_cast<size_t>(n));
            if (!full && line == "\n") break;
            for (size_t p = 0; p < line.size(); p += 4094) {
                std::string piece = line.substr(p, 4094);
                fwrite(piece.data(), 1, piece.size(), f);
                count += static_cast<long>(piece.size());
                // Checked after a piece is written, so the copy can pass M by up to 4094 bytes.
                // With M 20480 and one very long line, five pieces make 20470 and the sixth,
                // reaching 24564, stops it.
                if (count > M) {
                    std::string tf = tr("%sCopy of message truncated at %d bytes%s\n");
                    char tb[512];
                    snprintf(tb, sizeof tb, tf.c_str(), "--------------", static_cast<int>(M), "--------------");
                    if (piece.back() != '\n') fputc('\n', f);
                    fputs(notice_dotstuff(tb).c_str(), f);
                    stop = true;
                    break;
                }
            }
        }
        free(buf);
    }
    // In MIME the newline in front belongs to the delimiter, so it is written even after a line
    // that already ended.
    fputs(("\n--" + boundary + "--\n").c_str(), f);
    if (!notice_close(f)) {
        LOG_ERR(" in=%02d: Unable to open message file for DSN to %s", in.chan, sender.c_str());
        unlink(file_tmp(QUE_SCRATCH).c_str());
        return -1;
    }
    return 1;
}

void cmd_dsn_msg(const dsn_input& in, const std::string& sender, const Fwddata* chain) {
    std::string id;
    if (dsn_write(in, sender, chain, id) == 1) notice_queue(sender, id);
    unlink(file_tmp(QUE_SCRATCH).c_str());
}

}  // namespace tolmar
