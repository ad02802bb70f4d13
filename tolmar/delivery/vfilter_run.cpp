// vfilter_run - the rule filter's runtime (see vfilter_run.h)
//
// One run at a time: the state lives in vfi (vfilter_fn.h) and is rebuilt
// at the start of each run and released at its end.  The interpreter keeps
// a skip depth S for conditional blocks (while S > 0 only then/end/else
// count) and a drop mark D for the recipient being handled; the recipients
// loop restarts at the line after "recipients" for each node of the chain.
#include "tolmar/delivery/vfilter_run.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/fileio.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/util/msgctx.h"
#include "tolmar/core/tcp.h"
#include "tolmar/delivery/vfilter.h"
#include "tolmar/delivery/vfilter_fn.h"
#include "tolmar/core/smtp_reply.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_MISC
#define VK_LM_BASE 42000

namespace tolmar {

namespace {

// Owns the compiled rules. g_prog and curprog borrow the same object, so the places that reset
// this pointer clear them as well; otherwise they would point at freed memory.
std::unique_ptr<FProg> fprog;  // the program in force
// Set even when the compile fails, so mfilter_reject does not retry a missing or broken rules file
// for each message; mfilter_forget clears it to allow another attempt.
bool g_tried = false;          // the rules file was compiled once (or reloaded)
// Borrowed: normally fprog, but during mfilter_test it points at that function's own program and
// is put back afterwards.
FProg* g_prog = nullptr;       // the program the next run interprets
bool g_testing = false;        // a management test: no recipients are added
// While this is negative, vf_cmsg logs its text and sends nothing.
int g_vf_chan = -1;            // the connection of the running test
int (*g_chan_write)(int, const char*) = smtp_reply;

// Formats into a fixed buffer first and goes to the heap when the result does not fit: 1023
// characters still fit with the terminator, 1024 take the second pass.
std::string vformat(const char* fmt, va_list ap) {
    char buf[1024];
    va_list cp;
    // The first vsnprintf uses up its argument list, so it works on a copy and leaves ap intact
    // for a second pass.
    va_copy(cp, ap);
    int n = vsnprintf(buf, sizeof buf, fmt, cp);
    va_end(cp);
    if (n < 0) return "";
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    // One byte extra for the terminator vsnprintf writes; the resize below takes it off again.
    std::string s(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

// The file name is joined straight onto the configured directory; no separator is added here.
std::string rules_path() {
    conf_global g;
    return std::string(vkc_sgetn(M_WORK, 0)) + "mfilter.rul";
}

// Each bracket is removed on its own, so a lone "<" at the front goes too. The second empty test
// matters for the input "<", which has nothing left after the first step.
std::string strip_br(std::string s) {
    if (!s.empty() && s.front() == '<') s.erase(0, 1);
    if (!s.empty() && s.back() == '>') s.pop_back();
    return s;
}

// rcpt_address - the address a recipient had at RCPT time, no brackets
std::string rcpt_address(const Fwddata* f) {
    // The address is the part of env before the first "/"; without a slash find gives npos and the
    // whole of env is taken.
    if (!f->env.empty()) return strip_br(f->env.substr(0, f->env.find('/')));
    return strip_br(f->path);
}

bool istarts(const std::string& s, const char* prefix) {
    return strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

// The index found here serves both curprog->headers and vfi.hdrs, which run in parallel. The name
// must match exactly, case included; -1 means no program is set or its rules do not use this
// header.
int header_number(const char* name) {
    if (!curprog) return -1;
    const auto& h = curprog->headers;
    auto it = std::find(h.begin(), h.end(), name);
    return it == h.end() ? -1 : static_cast<int>(it - h.begin());
}

// Does nothing when the program has no such header, so a pseudo-header costs nothing unless the
// rules use it.
void set_fake(const char* name, const std::string& value) {
    int n = header_number(name);
    if (n < 0) return;
    vfi.hdrs[n].kind = VH_FAKE;
    vfi.hdrs[n].val = value;
}

// Part notes of the analysis: what the current MIME part declared.
struct Notes {
    // body_line starts these afresh at each empty line, while the item_ flags in vfi stay with the
    // message.
    bool text = false, html = false, b64 = false;
};

// content_line - the properties a (part) header line sets; true when it
// was one of the lines that set them
bool content_line(const std::string& line, Notes& notes, bool inbody) {
    bool hit = false;
    if (istarts(line, "Content-Transfer-Encoding: base64")) {
        vfi.item_isbase64 = 1;
        // Noted for body parts alone; for the main header vf_hdrs_process combines
        // vfi.item_isbase64 with the other notes instead.
        if (inbody) notes.b64 = true;
        hit = true;
    }
    if (istarts(line, "Content-Type: image")) {
        vfi.item_isimage = 1;
        hit = true;
    }
    if (istarts(line, "Content-Type: text/html")) {
        vfi.item_ishtml = 1;
        notes.html = true;
        hit = true;
    }
    // This prefix also matches "Content-Type: text/html", so an HTML part sets both notes.text and
    // notes.html.
    if (istarts(line, "Content-Type: text")) {
        notes.text = true;
        hit = true;
    }
    return hit;
}

// Looks at one body line; n counts from 1, and inuu is kept by the caller so that a "begin " line
// affects the lines after it.
void body_line(const std::string& line, int n, Notes& notes, bool& inuu) {
    if (istarts(line, "begin ")) {
        std::string low = line;
        for (char& ch : low)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        // A .vcf attachment does not count as encoded data. The state holds until another "begin "
        // line sets it anew.
        inuu = low.find(".vcf") == std::string::npos;
        for (const char* ext : {".jpg", ".jpeg", ".bmp", ".tif", ".gif"})
            if (low.find(ext) != std::string::npos) vfi.item_isimage = 1;
        if (low.find(".txt") != std::string::npos || low.find(".text") != std::string::npos)
            vfi.item_isencodedtext = 1;
        if (low.find(".htm") != std::string::npos) vfi.item_isencodedhtml = 1;
        if (low.find(".url") != std::string::npos) vfi.item_isencodedurl = 1;
    }
    // A full uuencoded line carries 45 bytes: the length character 32 + 45 = 77, which is "M",
    // then 60 data characters, 61 in all. The line end is already off, so the size compares
    // exactly.
    if (inuu && line.size() == 61 && line[0] == 'M') {
        vfi.item_isuuencoded = 1;
        vfi.nbin++;
    }
    // Base64 text has no blanks, so a long line without one counts as data once a base64 header
    // line has been seen; 40 characters or fewer do not count.
    if (vfi.item_isbase64 && line.size() > 40 && line.find(' ') == std::string::npos) vfi.nbin++;
    if (n <= 3 && line.find("<html>") != std::string::npos) vfi.item_ishtml = 1;
    content_line(line, notes, true);
    // An empty line closes a block of part header lines: the notes gathered since the last one
    // give the two flags, then start again.
    if (line.empty()) {
        vfi.item_isencodedtext = notes.b64 && notes.text;
        vfi.item_isencodedhtml = notes.b64 && notes.html;
        notes = Notes();
    }
}

// Called at the end of a run, after the spam sum and the rewrite have used these values. Flags and
// item_head stay until vf_hdrs_process resets them for the next run.
void hdrs_free() {
    for (auto& h : vfi.hdrs) h = vf_hdr();
    vfi.splist.clear();
    vfi.hdrs_add.clear();
    vfi.forward_cc.clear();
    vfi.text.clear();
}

// mark - refuse recipient f with text (marks hold at most 200 characters)
void mark(Fwddata* f, const char* text) {
    f->uinfo = std::string(text).substr(0, 200);
    // The value 1 is what vfilter_run tests later to decide whether a recipient is still to be
    // served.
    f->cur = 1;
}

// vf_forward - redirect recipient f to address to (a remote recipient now)
void vf_forward(Fwddata* f, const std::string& to) {
    char buf[256];
    snprintf(buf, sizeof buf, "<%.200s>", strip_br(to).c_str());
    f->path = buf;
    f->uinfo.clear();
    // rcpt_address prefers env over path, so env has to go for the new address to take effect.
    f->env.clear();
}

// Both sides are compared without brackets and without regard to case.
bool vf_already_sending(const Fwddata* list, const std::string& to) {
    std::string t = strip_br(to);
    for (const Fwddata* f = list; f; f = f->next)
        if (strcasecmp(rcpt_address(f).c_str(), t.c_str()) == 0) return true;
    return false;
}

std::string reason_of(const Linex& l, const char* fmt) {
    char buf[300];
    snprintf(buf, sizeof buf, fmt, l.lineno, l.reason.c_str());
    return buf;
}

// eval - the line's expressions; true when all are true (or there are none)
bool eval(Linex& l) {
    // The negation belongs to the single operand and is applied before a comparison; it turns a
    // number into 0 or 1.
    auto value = [](Exp& e) {
        int v = vf_flist[e.fn].run(&e);
        return e.isnot ? !v : v;
    };
    for (size_t i = 0; i < l.elist.size(); i++) {
        Exp& e = l.elist[i];
        if (e.fn < 0) continue;
        int v = value(e);
        if (vf_trace) vf_fmsg("drun: Result=%d\n", v);
        // A comparison takes this expression and the next as a pair: values 5000 and 1000 with
        // O_GREATERTHAN give 1. An operator that is not AND, less or greater is treated as
        // equality.
        if (e.binop != O_AND && i + 1 < l.elist.size() && l.elist[i + 1].fn >= 0) {
            int b = value(l.elist[i + 1]);
            if (vf_trace) vf_fmsg("drun: Result=%d\n", b);
            int a = v;
            v = e.binop == O_LESSTHAN ? a < b : e.binop == O_GREATERTHAN ? a > b : a == b;
            if (vf_trace) vf_fmsg("drun: Result %d %.90s %d\n", a, vf_operators[e.binop], b);
            // The right operand is used up. Tested again on its own, a right side of 0 would make
            // a true "equals 0" line fail.
            i++;
        }
        if (!v) return false;
    }
    return true;
}

// A non-null cur_fwd is also how vfilter_run knows it is inside the recipients loop.
void set_recipient(Fwddata* f) {
    vfi.cur_fwd = f;
    vfi.cur_recipient = rcpt_address(f);
    vf_fmsg("recipeient %s\n", vfi.cur_recipient.c_str());
}

}  // namespace

namespace {

// vf_log - a filter message cut to 400 characters and logged; the text is
// given back for the trace
std::string vf_log(const char* fmt, va_list ap) {
    std::string s = vformat(fmt, ap);
    if (s.size() > 400) s.resize(400);
    // The text goes in as an argument, not as the format, because it can hold percent signs taken
    // from a message.
    msgwrap("%s", s.c_str());
    return s;
}

}  // namespace

int vf_imsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vf_log(fmt, ap);
    va_end(ap);
    return 0;
}

// The handler for a management test: it logs like vf_imsg and also sends the text to the test's
// connection.
int vf_cmsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vf_log(fmt, ap);
    va_end(ap);
    if (g_vf_chan < 0 || !g_chan_write) return 0;
    // One text is one reply line: line ends from message text inside it
    // would break the manager's stream.
    bool nl = !s.empty() && s.back() == '\n';
    // The line end is taken off first so that it is not turned into a dot below; CR LF is then
    // added.
    if (nl) s.pop_back();
    for (char& ch : s)
        if (ch == '\r' || ch == '\n') ch = '.';
    s += "\r\n";
    g_chan_write(g_vf_chan, s.c_str());
    return 0;
}

// A null fn puts smtp_reply back.
void vf_set_chan_writer(int (*fn)(int c, const char* text)) { g_chan_write = fn ? fn : static_cast<int (*)(int, const char*)>(smtp_reply); }

// Gives complete lines only: text after the last LF is not returned, and *pos then stays where it
// was.
bool vf_getline(const std::string& text, size_t* pos, std::string& line) {
    size_t p = *pos;
    if (p >= text.size()) return false;
    size_t lf = text.find('\n', p);
    if (lf == std::string::npos) return false;
    size_t end = lf;
    // With end equal to p the byte before it belongs to the previous line, or lies before the
    // start of the text.
    if (end > p && text[end - 1] == '\r') end--;
    // A longer line is cut to 9899 characters, but the position still moves past its LF, so the
    // rest is dropped and not read as another line.
    line.assign(text, p, std::min<size_t>(end - p, 9899));
    *pos = lf + 1;
    return true;
}

// Reads the message once: header lines fill vfi.hdrs and item_head, then up to 100 body lines set
// the content flags. curprog must be set before the call, since its header table decides which
// values are kept.
void vf_hdrs_process(const std::string& item) {
    vfi.item_ishtml = vfi.item_isbase64 = vfi.item_isimage = vfi.item_isuuencoded = 0;
    vfi.item_isencodedtext = vfi.item_isencodedhtml = vfi.item_isencodedurl = vfi.item_isbinary = 0;
    vfi.nbin = 0;
    for (auto& h : vfi.hdrs) h = vf_hdr();
    vfi.item_head.clear();
    const std::vector<std::string> none;
    const auto& names = curprog ? curprog->headers : none;
    size_t pos = 0;
    std::string line;
    int last = -1;  // the header that takes continuation lines
    Notes notes;
    bool inuu = false;
    int bodyn = 0;
    bool inhdr = true;
    while (vf_getline(item, &pos, line)) {
        if (inhdr) {
            if (line.empty()) {
                inhdr = false;
                notes = Notes();
                // The value is everything read after the empty line, not just the 100 lines
                // examined below.
                set_fake("body", item.substr(pos));
                int r = header_number("recipient");
                if (r >= 0) vfi.hdrs[r].kind = VH_RECIPIENT;
                int rp = header_number("return-path");
                // A Return-Path line in the message itself wins; the envelope sender fills in when
                // there is none. The sender address below follows the same rule.
                if (rp >= 0 && !vf_hdrs_exists(rp) && !vfi.cur_sender.empty()) set_fake("return-path", vfi.cur_sender);
                int si = header_number("sender-ip");
                if (si >= 0 && !vf_hdrs_exists(si) && !vfi.cur_ip.empty()) set_fake("sender-ip", vfi.cur_ip);
                continue;
            }
            if ((line[0] == ' ' || line[0] == '\t') && last >= 0) {
                std::string& v = vfi.hdrs[last].val;
                // Both halves are cut, so a folded value is at most 400 + 1 + 400 = 801
                // characters.
                v = v.substr(0, 400) + "\n" + line.substr(0, 400);
            } else {
                // A header the rules do not use takes no continuation lines; without this reset
                // they would be added to the header before it.
                last = -1;
                for (size_t n = 0; n < names.size() && n < static_cast<size_t>(VF_HEADERS); n++) {
                    const std::string& name = names[n];
                    if (name.empty() || strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
                    vfi.hdrs[n].kind = VH_OWN;
                    // Skips the name, the colon and one blank: for "Subject: Hi" the value starts
                    // at 7 + 2 = 9, and a bare "Subject:" gives an empty value. If a header comes
                    // twice, the later line replaces the earlier.
                    vfi.hdrs[n].val = line.size() > name.size() + 2 ? line.substr(name.size() + 2) : "";
                    last = static_cast<int>(n);
                }
                // Transfer encoding and type can come in either order, so the two flags are worked
                // out again after either line.
                if (content_line(line, notes, false)) {
                    vfi.item_isencodedtext = vfi.item_isbase64 && notes.text;
                    vfi.item_isencodedhtml = vfi.item_isbase64 && notes.html;
                }
            }
            // A line that does not fit is left out, though a shorter one after it may still be
            // added.
            if (vfi.item_head.size() + line.size() <= 31000) vfi.item_head += line + "\n";
            continue;
        }
        if (++bodyn > 100) break;
        body_line(line, bodyn, notes, inuu);
    }
    vfi.item_isbinary = vfi.item_isuuencoded || vfi.item_isbase64 || vfi.item_isimage;
    // Set after the loop, so the header text is there even when the message has no empty line.
    set_fake("head", vfi.item_head);
    std::fill(std::begin(vfi.flags), std::end(vfi.flags), 0);
    vfi.item_lines = static_cast<int>(std::count(item.begin(), item.end(), '\n'));
}

// Copies the message file through a scratch file, putting in the changed and added header lines;
// the body goes through unchanged. Returns 1 when the file was replaced, 0 otherwise.
int vf_rewrite_message() {
    const std::string& path = vfi.msgfile;
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    std::vector<int> changed;
    for (int n = 0; n < VF_HEADERS && curprog && n < static_cast<int>(curprog->headers.size()); n++)
        if (vfi.hdrs[n].changed && !curprog->headers[n].empty()) changed.push_back(n);
    std::string scratch = path + "_new";
    ReplaceMode how;
    how.scratch = scratch.c_str();
    auto writer = [&](int fd) {
        std::string out, line;
        bool inhdr = true, dropping = false;
        while (std::getline(in, line)) {
            // When getline stopped at the end of the file the last line had no LF, and none is
            // added.
            bool lf = !in.eof();
            if (inhdr) {
                if (line.empty() || line == "\r") {
                    // The added lines take the line end of the empty line they are put in front
                    // of.
                    const char* end = line.empty() ? "\n" : "\r\n";
                    for (const auto& h : vfi.hdrs_add) out += h + end;
                    inhdr = false;
                } else if ((line[0] == ' ' || line[0] == '\t') && dropping) {
                    continue;
                } else {
                    // While dropping is set, the continuation lines of the replaced header are
                    // left out, as they belong to its old value.
                    dropping = false;
                    for (int n : changed) {
                        const std::string& name = curprog->headers[n];
                        if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
                        char buf[1000];
                        // The name is copied from the line itself and so keeps the message's
                        // spelling. The limits add up to 100 + 2 + 800 + 1 = 903 characters,
                        // within the buffer.
                        snprintf(buf, sizeof buf, "%.100s: %.800s\n", line.substr(0, name.size()).c_str(),
                                 vfi.hdrs[n].val.c_str());
                        out += buf;
                        dropping = true;
                        break;
                    }
                    if (dropping) continue;
                }
            }
            out += line;
            if (lf) out += "\n";
            // Written out in pieces so that a large message is not held in memory whole.
            if (out.size() >= 65536) {
                if (!write_all(fd, out)) return false;
                out.clear();
            }
        }
        // A read error ends the loop just as the end of the file does; this test reports it as a
        // failure instead of a finished copy.
        if (in.bad()) return false;
        return write_all(fd, out);
    };
    ReplaceStep r = replace_file(path, writer, how);
    if (r != ReplaceStep::done) {
        vf_fmsg("Rewrite of (%s) failed %s\n", path.c_str(), strerror(errno));
        return 0;
    }
    return 1;
}

// Returns 1 to let the message go on and 0 to refuse it. Without a program it returns 1. Outcomes
// for single recipients are left in the chain nodes.
int vfilter_run(int chan, const std::string& item, Fwddata* chain, const std::string& tfile, std::string& reason) {
    vfi.bounce_reason.clear();
    reason = "No Rule Applied";
    // Set before the analysis, which finds its header names through curprog.
    curprog = g_prog;
    if (!curprog) return 1;
    vfi.item_size = static_cast<int>(item.size());
    vfi.forward_cc.clear();
    vfi.splist.clear();
    vfi.hdrs_add.clear();
    vfi.cur_fwd = nullptr;
    vfi.cur_recipient.clear();
    vf_hdrs_process(item);
    vfi.msgfile = tfile;
    int S = 0;
    bool D = false;
    size_t loopstart = 0;
    auto& lines = curprog->lines;
    bool refuse = false;

    // next_recipient - the line to go on with after a recipient is done;
    // lines.size() when the program has ended
    auto next_recipient = [&](size_t cur) -> size_t {
        Fwddata* n = vfi.cur_fwd ? vfi.cur_fwd->next : nullptr;
        if (n) {
            set_recipient(n);
            D = false;
            return loopstart + 1;
        }
        // After the last recipient the program goes on behind the end of the loop, with cur_fwd
        // null so that accept and reject there concern the whole message.
        vfi.cur_fwd = nullptr;
        for (size_t j = cur; j < lines.size(); j++)
            if (lines[j].action == A_RECIPIENTS_END) return j + 1;
        return lines.size();
    };

    size_t li = 0;
    while (li < lines.size()) {
        Linex& l = lines[li];
        if (vf_trace)
            vf_fmsg("drun: %.90saction=%.90s Line: %.40s...\n", S > 0 ? "SKIP " : "", vf_actions[l.action],
                    l.src.c_str());
        // Nested blocks are counted: a skipped "then" takes S from 1 to 2, its "end" back to 1,
        // and the outer "end" to 0. An "else" counts only at depth 1, where it belongs to the
        // block whose condition failed.
        if (S > 0) {
            if (l.action == A_THEN) S++;
            else if (l.action == A_END) S--;
            else if (l.action == A_ELSE && S == 1) S = 0;
            li++;
            continue;
        }
        // Reached while running, an "else" means the "then" part was carried out, so the rest is
        // skipped up to "end".
        if (l.action == A_ELSE) {
            S = 1;
            li++;
            continue;
        }
        if (!eval(l)) {
            // A false condition on a "then" skips its block; on other actions just the line
            // itself.
            if (l.action == A_THEN) S = 1;
            li++;
            continue;
        }
        bool inloop = vfi.cur_fwd != nullptr;
        switch (l.action) {
        case A_ACCEPT:
            reason = reason_of(l, "line %d: %.200s");
            if (!inloop) {
                li = lines.size();
                continue;
            }
            vf_fmsg("Accepted %.100s %.100s\n", vfi.cur_recipient.c_str(), reason.c_str());
            li = next_recipient(li);
            continue;
        case A_REJECT:
        case A_DROP:
            reason = reason_of(l, "line %d: %.200s");
            // Set before the mark is written, because D chooses the number the text starts with.
            if (l.action == A_DROP) D = true;
            if (!inloop) {
                refuse = true;
                li = lines.size();
                continue;
            }
            vf_fmsg("Bounce mfilter.rul %.100s %.100s\n", vfi.cur_recipient.c_str(), reason.c_str());
            {
                char buf[300];
                snprintf(buf, sizeof buf, D ? "999 %.100s %.100s" : "570 %.100s %.100s", vfi.cur_recipient.c_str(),
                         reason.c_str());
                mark(vfi.cur_fwd, buf);
            }
            // Kept apart because lines run later can overwrite reason; it is used if no recipient
            // is left.
            vfi.bounce_reason = reason;
            li = next_recipient(li);
            continue;
        case A_PRINT: vf_fmsg("PRINT line %d:%.90s\n", l.lineno, l.reason.c_str()); break;
        case A_SETFLAG: vf_setflag(l.p1, 1); break;
        case A_CLEARFLAG: vf_setflag(l.p1, 0); break;
        case A_SET: vf_setflag(l.p1, l.p2); break;
        case A_ADD: vf_addflag(l.p1, l.p2); break;
        case A_SUB: vf_subflag(l.p1, l.p2); break;
        case A_SCORE_ONE:
        case A_SCORE_ALL: vf_addflag(l.p1, 0); break;  // the scoring routines add nothing yet
        // Ends the program inside the loop too, so recipients further down the chain are not
        // evaluated.
        case A_FORWARD:
            reason = reason_of(l, "line %d: forward %.200s");
            if (inloop) vf_forward(vfi.cur_fwd, l.reason);
            li = lines.size();
            continue;
        case A_RECIPIENTS:
            loopstart = li;
            // With cur_fwd null, next_recipient goes straight to the line behind the loop.
            if (!chain) {
                li = next_recipient(li);
                continue;
            }
            set_recipient(chain);
            break;
        // A recipient that gets here was neither accepted nor refused by a rule; it stays unmarked
        // and counts as accepted.
        case A_RECIPIENTS_END:
            if (inloop) {
                D = false;
                li = next_recipient(li);
                continue;
            }
            break;
        default: break;
        }
        li++;
    }

    if (!refuse) {
        // A queued copy is enough to let the message through even when the recipients were all
        // marked.
        bool pass = !vfi.forward_cc.empty();
        for (Fwddata* f = chain; f; f = f->next) {
            if (vf_trace)
                vf_fmsg("Recipient (%.90s) %.90s %.50s\n", f->path.c_str(), f->cur == 1 ? "Bounced" : "Accepted",
                        f->uinfo.c_str());
            if (f->cur != 1) pass = true;
        }
        if (pass) {
            const MsgCtx* ctx = msgctx(chan);
            if (!g_testing && ctx && msg_session().add_forward) {
                // Compared with the recipients of the live message, so an address already served
                // does not get a second copy.
                for (const auto& a : vfi.forward_cc)
                    if (!vf_already_sending(ctx->fwdfirst, a)) msg_session().add_forward(chan, a);
            }
            // Must come before the test for changes, as it may queue a header line that has to be
            // written.
            vf_spamdetect_do();
            bool changed = !vfi.hdrs_add.empty();
            for (const auto& h : vfi.hdrs) changed = changed || h.changed;
            if (changed) vf_rewrite_message();
            hdrs_free();
            return 1;
        }
        vf_fmsg("Bouncing message immediately as all recipients were bounced\n");
        if (!vfi.bounce_reason.empty()) reason = vfi.bounce_reason.substr(0, 100);
    }
    const Fwddata* who = vfi.cur_fwd ? vfi.cur_fwd : chain;
    vf_fmsg("Bounced mfilter.rul %.100s %.100s\n", who ? rcpt_address(who).c_str() : "", reason.c_str());
    char buf[300];
    snprintf(buf, sizeof buf, D ? "999 Drop %.200s" : "570 Bounced %.200s", reason.c_str());
    // Refusing the message marks the whole chain and replaces marks the loop made earlier.
    for (Fwddata* f = chain; f; f = f->next) mark(f, buf);
    // For a drop the caller gets the text with its leading number, otherwise the plain reason.
    if (D) reason = buf;
    hdrs_free();
    return 0;
}

// A file that cannot be opened or read, or is empty, gives 1: the message goes on unfiltered.
int vfilter_do(int chan, const std::string& fname, Fwddata* chain, std::string& reason) {
    reason.clear();
    FILE* f = fopen(fname.c_str(), "re");
    if (!f) {
        vf_ihook("Error reading (%s) %s\n", strerror(errno), fname.c_str());
        return 1;
    }
    // At most VF_MAXREAD bytes are read; the rules do not see what lies beyond.
    std::string item(VF_MAXREAD, '\0');
    size_t n = fread(item.data(), 1, item.size(), f);
    bool bad = ferror(f) != 0;
    // Saved because fclose may change errno before the message is written.
    int err = errno;
    fclose(f);
    if (bad) {
        vf_ihook("Error reading (%s) %s\n", strerror(err), fname.c_str());
        return 1;
    }
    if (n == 0) {
        vf_ihook("Read zero bytes from temp file %s\n", fname.c_str());
        return 1;
    }
    item.resize(n);
    int r = vfilter_run(chan, item, chain, fname, reason);
    vf_ihook("Running filter and result was %d (%.100s)\n", r, reason.c_str());
    return r;
}

// The old program is released before the new one is compiled, so after a failed compile there is
// none in force and mfilter_reject lets messages pass.
int mfilter_reload() {
    vfilter_emsg(vf_imsg);
    vfilter_imsg(vf_imsg);
    g_tried = true;
    if (curprog == fprog.get()) curprog = nullptr;
    g_prog = nullptr;
    fprog.reset();
    std::string path = rules_path();
    fprog = vfilter_compile(path.c_str());
    int err = errno;
    g_prog = fprog.get();
    if (!fprog) LOG_ERR("No vfilter file (%s) %s", path.c_str(), strerror(err));
    return fprog ? 1 : 0;
}

void mfilter_forget() {
    if (curprog == fprog.get()) curprog = nullptr;
    fprog.reset();
    g_prog = nullptr;
    g_tried = false;
}

// The answer is the reverse of vfilter_do: 1 means refuse. ip and sender are stored first because
// the analysis uses them as fallback header values.
int mfilter_reject(int chan, const std::string& fname, Fwddata* chain, std::string& reason, const std::string& ip,
                   const std::string& sender) {
    if (!g_tried) mfilter_reload();
    if (!fprog) return 0;
    vfi.cur_ip = ip;
    vfi.cur_sender = sender;
    g_prog = fprog.get();
    return !vfilter_do(chan, fname, chain, reason);
}

namespace {

// made_up_list - recipients from the To:, Cc: and Bcc: lines of the header
Fwddata* made_up_list(const std::string& text) {
    // Nodes are put in at the front, so the list runs in reverse order of the header lines. The
    // caller deletes them.
    Fwddata* list = nullptr;
    size_t pos = 0;
    std::string line;
    while (vf_getline(text, &pos, line) && !line.empty()) {
        size_t skip;
        if (istarts(line, "To: ")) skip = 4;
        else if (istarts(line, "Cc: ")) skip = 4;
        else if (istarts(line, "Bcc: ")) skip = 5;
        else continue;
        // Looks at the first 200 characters of the line; the min keeps the start within the
        // string.
        std::string rest = line.substr(0, 200).substr(std::min<size_t>(skip, line.size()));
        std::string found;
        size_t i = 0;
        // Takes the first word with an "@" in it, so a display name is passed over and further
        // addresses on the same line are ignored.
        while (i < rest.size() && found.empty()) {
            size_t s = rest.find_first_not_of("<>, \t\r\n", i);
            if (s == std::string::npos) break;
            size_t e = rest.find_first_of("<>, \t\r\n", s);
            std::string w = rest.substr(s, e == std::string::npos ? std::string::npos : e - s);
            if (w.find('@') != std::string::npos) found = w;
            i = e == std::string::npos ? rest.size() : e;
        }
        auto* f = new Fwddata();
        // A line without an address still gives a node, so the rules have a recipient to run for.
        f->path = found.empty() ? "Novalidemailfound" : "<" + found + ">";
        f->next = list;
        list = f;
    }
    return list;
}

}  // namespace

// Compiles a rules file and runs it on tfile, sending the trace to chan. Returns 0 when tfile
// cannot be opened and 1 otherwise, also after a failed compile, which is reported as text.
int mfilter_test(int chan, const std::string& tfile, const std::string& rfile) {
    int saved_chan = g_vf_chan;
    g_vf_chan = chan;
    std::ifstream in(tfile, std::ios::binary);
    if (!in) {
        vf_cmsg("Could not read (%s) failed (%s)\n", tfile.c_str(), strerror(errno));
        g_vf_chan = saved_chan;
        return 0;
    }
    std::string text, line;
    // This copy serves to make up the recipients; vfilter_do reads the file again for the run
    // itself.
    while (text.size() < 90000 && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line.resize(std::min<size_t>(line.size(), 999));
        if (text.size() + line.size() + 2 > 90000) break;
        text += line + "\r\n";
    }
    Fwddata* list = made_up_list(text);
    for (const Fwddata* f = list; f; f = f->next) printf("madeup fwd list (%s)\n", f->path.c_str());
    printf("End\n");
    fflush(stdout);

    // Compile and run messages go to the connection from here on; the logging handlers are put
    // back before the return.
    vfilter_emsg(vf_cmsg);
    vfilter_imsg(vf_cmsg);
    vfilter_trace(1);
    std::string path = rfile.empty() ? rules_path() : rfile;
    std::unique_ptr<FProg> prog = vfilter_compile(path.c_str());
    if (!prog) {
        vf_cmsg("Compile of (%.100s) failed (%s)\n", path.c_str(), vfilter_error().c_str());
    } else {
        FProg* saved = g_prog;
        g_prog = prog.get();
        g_testing = true;
        std::string reason;
        int r = vfilter_do(chan, tfile, list, reason);
        vf_cmsg(r ? "ACCEPTED IT (%s)\n" : "REJECTED IT (%s)\n", reason.c_str());
        g_testing = false;
        g_prog = saved;
        // prog is destroyed on return, so curprog must not go on pointing at it.
        curprog = nullptr;
    }
    while (list) {
        Fwddata* n = list->next;
        delete list;
        list = n;
    }
    vfilter_trace(0);
    vfilter_emsg(vf_imsg);
    vfilter_imsg(vf_imsg);
    g_vf_chan = saved_chan;
    return 1;
}

}  // namespace tolmar
