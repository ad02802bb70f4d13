// dsn - delivery status notifications of the outbound client (see dsn.h)
#include "tolmar/delivery/dsn.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "common/libhooks.h"
#include "tolmar/util/dates.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/qfile.h"
#include "tolmar/delivery/send.h"
#include "vk_conf/vk_conf.h"

// Turns the recipient states of one outbound message into a multipart report to its sender and
// queues that report. send_dsn drives the work: dsn_build sorts the recipients into failed,
// delayed and relayed, then writes a readable part, a machine-readable part and a copy of the
// message. An empty text from dsn_build means that no report is due, and nothing is queued.
// Otherwise the text goes through a temporary file, which is removed once queueing has been tried.
#define VK_LM_FILE ::tolmar::LM_SEND
#define VK_LM_BASE 5000

namespace tolmar {

namespace {

enum Section { SEC_NONE, SEC_FAILED, SEC_DELAYED, SEC_RELAYED };

// The first match wins, so a recipient lands in one section at most, and bit 8 silences it
// whatever its state. A failure is reported when 0x20 is set or when none of the bits in 0x78 is:
// flags 0 reports it, flags 0x40 alone does not.
Section section_of(const Out& o, const OutRcpt& r, int dodelay) {
    if (r.flags & 8) return SEC_NONE;
    if (r.state == F_FAILED && ((r.flags & 0x20) || !(r.flags & 0x78))) return SEC_FAILED;
    if (r.state == F_SENT && (r.flags & 0x10) && !o.gotdsn) return SEC_RELAYED;
    if (dodelay && r.state != F_FAILED && r.state != F_SENT && (r.flags & 0x40)) return SEC_DELAYED;
    return SEC_NONE;
}

// The name the sender is most likely to recognise comes first: orcpt, then env up to its first
// slash (all of it if there is none), then the path.
std::string who(const OutRcpt& r) {
    if (!r.orcpt.empty()) return r.orcpt;
    if (!r.env.empty()) return r.env.substr(0, r.env.find('/'));
    return r.path;
}


// own - the status text is one of this server's own ("412X ...")
bool own(const std::string& status) { return status.size() >= 4 && status[3] == 'X'; }

// Drops the three digits and the character after them: "550 no such user" gives "no such user".
// For an own text the dropped character is the X, so the blank behind it stays.
std::string tail(const std::string& status) { return status.size() > 4 ? status.substr(4) : ""; }

// status_code - "d.d.d" from the status text; a failure always carries
// class 5, also when it came from a temporary reply whose retries ran out
std::string status_code(const std::string& status, Section sec) {
    char c[3] = {'0', '0', '0'};
    for (size_t i = 0; i < 3 && i < status.size(); ++i) c[i] = status[i];
    // A short or non-numeric status still gives a well-formed code: "450 busy" becomes 4.5.0, or
    // 5.5.0 in the failed section, and an empty text there becomes 5.0.0.
    for (char& ch : c)
        if (ch < '0' || ch > '9') ch = '0';
    if (sec == SEC_FAILED) c[0] = '5';
    std::string s;
    s += c[0];
    s += '.';
    s += c[1];
    s += '.';
    s += c[2];
    return s;
}

}  // namespace

std::string dsn_build(const Out& o, int dodelay, const std::string& msgfile, std::string& msgid) {
    // A message with the null sender never gets a report, which keeps reports about reports from
    // going round in a loop. msgid is left untouched on this path.
    if (o.revpath.empty() || o.revpath == "<>") return "";
    // Holds pointers into o.rcpts, so both parts below list the recipients in their order there.
    std::vector<std::pair<const OutRcpt*, Section>> rep;
    int nf = 0, nd = 0, nr = 0;
    for (const auto& r : o.rcpts) {
        Section s = section_of(o, r, dodelay);
        if (s == SEC_NONE) continue;
        rep.emplace_back(&r, s);
        nf += s == SEC_FAILED;
        nd += s == SEC_DELAYED;
        nr += s == SEC_RELAYED;
    }
    if (rep.empty()) return "";

    // The report speaks for a domain this server answers to: the first such recipient domain, else
    // the sender's own, else the server's default name.
    std::string repdom;
    for (const auto& r : o.rcpts) {
        std::string d = addr_domain(r.path);
        if (!d.empty() && lib_isme(d.c_str())) {
            repdom = d;
            break;
        }
    }
    if (repdom.empty()) {
        std::string d = addr_domain(o.revpath);
        if (!d.empty() && lib_isme(d.c_str())) repdom = d;
    }
    if (repdom.empty()) repdom = lib_domainname();

    std::string id = get_msgid();
    // The brackets come off so that the bare id can go into the boundary, where they are not
    // allowed, and be put back exactly once in the header and in msgid.
    if (!id.empty() && id.front() == '<') id.erase(0, 1);
    if (!id.empty() && id.back() == '>') id.pop_back();
    msgid = "<" + id + ">";
    std::string boundary = id + "/" + static_cast<char>('A' + lib_timesec() % 26);
    std::string date = rcvd_date();

    std::string t;
    t += "From: POSTMASTER@" + repdom + "\n";
    t += "To: " + o.revpath + "\n";
    t += "Date: " + date + "\n";
    t += "Message-ID: <" + id + ">\n";
    t += "X-AutoResponder: mailer-daemon\n";
    t += "Subject: Mail status report\n";
    t += "MIME-Version: 1.0\n";
    t += "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" + boundary + "\"\n\n";
    t += "This is a multi-part MIME message alerting you to the delivery\n";
    t += o.envid.empty() ? "status of a message you sent.\n" : "status of a message you sent, with ENVID " + o.envid + ".\n";

    t += "--" + boundary + "\n";
    t += "Content-type: text/plain; charset=us-ascii\n\n";
    // An own text is not attributed to the destination server. In the failed section the blank
    // after the comma comes from said or, for an own text, from tail.
    auto forlines = [&](Section sec, const char* said) {
        for (const auto& [r, s] : rep) {
            if (s != sec) continue;
            t += "For " + who(*r) + (sec == SEC_FAILED ? "," : ", ") + (own(r->uinfo) ? "" : said) + tail(r->uinfo) + "\n";
        }
        t += "\n";
    };
    if (nf) {
        t += "When trying to deliver your message, the mail server at " + repdom + " encountered\n";
        t += std::string("permanent problems with the following address") + (nf > 1 ? "es" : "") + ":\n";
        forlines(SEC_FAILED, " the destination server said: ");
    }
    if (nd) {
        t += std::string("Your message to the following address") + (nd > 1 ? "es" : "") +
             " experienced a delay in delivery.\n";
        t += "You will be notified if further attempts are unsuccessful.\n";
        forlines(SEC_DELAYED, "the destination server said: ");
    }
    if (nr) {
        t += std::string("Your message to following address") + (nr > 1 ? "es" : "") + " got as far as " +
             lib_domainname() + ".\n";
        t += nr > 1 ? "The mail server running on the machines these addresses were intended for cannot\n"
                    : "The mail server running on the machine this address was intended for cannot\n";
        t += "inform you if the message was successfully delivered.\n";
        forlines(SEC_RELAYED, "the destination server said: ");
    }

    t += "--" + boundary + "\n";
    t += "content-type: message/delivery-status\n\n";
    t += "Reporting-MTA: dns; " + repdom + "\n";
    if (!o.envid.empty()) t += "Original-Envelope-ID: " + o.envid + "\n";
    // The blank line closes the per-message fields; each recipient block below ends with one too,
    // since that is what separates the groups.
    t += "\n";
    for (const auto& [r, s] : rep) {
        if (!r->orcpt.empty()) t += "Original-Recipient: " + dsn_orcpt_field(r->orcpt) + "\n";
        t += "Final-Recipient: rfc822;" + r->path + "\n";
        t += s == SEC_FAILED ? "Action: failed\n" : s == SEC_RELAYED ? "Action: relayed\n" : "Action: delayed\n";
        t += "Status: " + status_code(r->uinfo, s) + "\n";
        t += "Diagnostic-Code: smtp; " + r->uinfo + "\n";
        t += "Last-Attempt-Date: " + date + "\n\n";
    }

    t += "--" + boundary + "\n";
    t += "content-type: message/rfc822\n\n";
    // Mode 2 is "always", 1 is "true", and 0 is anything else or no setting.
    int mode = 0;
    const char* bb = vkc_getn(M_BOUNCEBODY, 0);
    if (bb && strcasecmp(bb, "always") == 0) mode = 2;
    else if (bb && strcasecmp(bb, "true") == 0) mode = 1;
    long L = 20;
    const char* bm = vkc_getn(M_BOUNCEMAX, 0);
    if (bm && *bm) L = atol(bm);
    L *= 1024;
    std::ifstream in(msgfile, std::ios::binary);
    if (!in) {
        t += "***Error*** Could not access original message\n";
    } else {
        // Bit 4 limits the copy to the headers unless the mode is 2; without bit 2, mode 0 does so
        // as well. Flags 2 in mode 0 thus copies the body, while flags 6 needs mode 2 for that.
        bool headonly = ((o.flags & 4) && mode != 2) || (!(o.flags & 2) && mode == 0);
        long copied = 0;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() && headonly) break;
            t += line + "\n";
            copied += static_cast<long>(line.size()) + 1;
            // Tested after the append, so the line that crosses the limit is kept whole: with L at
            // 20480 and 20470 bytes copied, a 30-byte line still goes in before the notice.
            // Headers count towards the limit too.
            if (copied > L) {
                t += "--------------Copy of message truncated at " + std::to_string(L) + " bytes--------------\n";
                break;
            }
        }
    }
    t += "\n--" + boundary + "--\n";
    return t;
}

// Returns 1 only when the report was queued; 0 covers both nothing to report and a failure to
// write or queue it.
int send_dsn(const Out& o, int dodelay, const std::string& msgfile) {
    std::string msgid;
    std::string text = dsn_build(o, dodelay, msgfile, msgid);
    if (text.empty()) return 0;
    std::string tmp = file_tmp(99999);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return 0;
        out << text;
        // Flushing here brings out a write error, such as a full disk, before a cut-off report can
        // be queued.
        if (!out.flush()) {
            unlink(tmp.c_str());
            return 0;
        }
    }
    Fwddata to;
    to.path = o.revpath;
    to.uinfo = "None";
    // The report goes out with the null sender, so dsn_build will not answer its failure with
    // another report.
    int r = que_add(tmp.c_str(), lib_domainname().c_str(), "<>", &to, 0, 0, nullptr, msgid.c_str());
    unlink(tmp.c_str());
    return r == 1 ? 1 : 0;
}

// dsn_orcpt_field - the Original-Recipient value.  An ORCPT as RCPT TO gives it
// already names its address type ("rfc822;b@far.test"); only a bare address
// gets the type put in front, so the field never reads "rfc822;rfc822;...".
std::string dsn_orcpt_field(const std::string& orcpt) {
    size_t semi = orcpt.find(';'), at = orcpt.find('@');
    if (semi != std::string::npos && (at == std::string::npos || semi < at)) return orcpt;
    return "rfc822;" + orcpt;
}

}  // namespace tolmar
