// vfilter_fn - the filter functions (see vfilter_fn.h)
//
// Compile sides store header numbers (through the program's name table),
// flag numbers, numbers and texts in the Exp; run sides read vfi, the state
// that the message analysis of vfilter_run.cpp filled.  With trace on, each
// run side first says what it evaluates through the error hook.
#include "tolmar/delivery/vfilter_fn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/wildrep.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/lib.h"
#include "tolmar/delivery/spool.h"
#include "vk_conf/vk_conf.h"

namespace tolmar {

// One shared state for the message being filtered: run sides read it and some add to it, so two
// messages cannot be evaluated at the same time.
vf_item vfi;

namespace vr = vregex;

namespace {

// Changes only A to Z, independent of the locale; bytes above 127 stay as they are.
std::string lower(std::string s) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return s;
}

// Reads decimal digits up to the first other character and gives 0 when there are none: "12x" is
// 12.
int num(const std::string& s) { return static_cast<int>(strtol(s.c_str(), nullptr, 10)); }

// Used for trace texts only. The name comes from curprog, so that must be the program the
// expression was compiled into.
const std::string& hname(const Exp* e) {
    static const std::string none;
    if (!curprog || e->header < 0 || e->header >= static_cast<int>(curprog->headers.size())) return none;
    return curprog->headers[e->header];
}

const std::string& hval(const Exp* e) { return vf_hdrs_get(e->header); }

// ---- compile sides -----------------------------------------------------------

int c_header(Exp* e, const std::string& a1, const std::string& a2, const std::string&) {
    // Also serves exists, allmod and head_len, whose second argument arrives empty. The text keeps
    // its case because strcmp compares it exactly.
    e->header = vf_header_findadd(a1);
    e->p2 = a2;
    return 1;
}

int c_constant(Exp* e, const std::string& a1, const std::string&, const std::string&) {
    // Here the header field holds the number itself, not a header number. isbinaryn uses the same
    // compile side and reads its threshold from there.
    e->header = num(a1);
    e->p2 = "";
    return 1;
}

int c_regex(Exp* e, const std::string& a1, const std::string& a2, int flags) {
    e->header = vf_header_findadd(a1);
    e->p2 = a2;
    // The pattern is compiled once and kept in the Exp, whose destructor frees it. A bad pattern
    // returns 0, which makes the whole rules file fail.
    if (vr::regcomp(&e->reg, a2.c_str(), flags) != 0) {
        vf_fmsg("Regular expression failed (%.40s) (%.40s)\n", vr::reg_error(), a2.c_str());
        return 0;
    }
    return 1;
}

int c_rexp(Exp* e, const std::string& a1, const std::string& a2, const std::string&) { return c_regex(e, a1, a2, 15); }
int c_rexp_case(Exp* e, const std::string& a1, const std::string& a2, const std::string&) {
    return c_regex(e, a1, a2, 13);
}

// Refuses whatever it is given, so a rules file that calls inpath does not compile and the run
// side in that row is not reached.
int c_refuse(Exp*, const std::string&, const std::string&, const std::string&) { return 0; }

int c_noargs(Exp* e, const std::string&, const std::string&, const std::string&) {
    e->p2 = "noargs";
    e->header = 0;
    return 1;
}

int c_isin(Exp* e, const std::string& a1, const std::string& a2, const std::string&) {
    e->header = vf_header_findadd(a1);
    // Lowered once here; r_isin lowers the header value on each run. Both are needed for the
    // search to ignore case.
    e->p2 = lower(a2);
    return 1;
}

int c_flag(Exp* e, const std::string& a1, const std::string&, const std::string&) {
    // The header field carries a flag number here, so the run sides pass it to vf_flag_get and not
    // to vf_hdrs_get.
    e->header = vf_flag_findadd(a1);
    return 1;
}

int c_texts(Exp* e, const std::string& a1, const std::string& a2, const std::string&) {
    e->p2 = a1;
    e->p3 = a2;
    return 1;
}

int c_replace(Exp* e, const std::string& a1, const std::string& a2, const std::string& a3) {
    e->header = vf_header_findadd(a1);
    e->p2 = a2;
    e->p3 = a3;
    return 1;
}

int c_spamdetect(Exp* e, const std::string& a1, const std::string& a2, const std::string&) {
    // The score stays a text in p2 and becomes a number only when r_spamdetect runs.
    c_texts(e, a1, a2, "");
    vf_ihook("spamdetect (%s) (%s)\n", e->p2.c_str(), e->p3.c_str());
    return 1;
}

// ---- run sides ---------------------------------------------------------------

int r_constant(Exp* e) {
    if (vf_trace) vf_fmsg("drun: exp: constant(%d)\n", e->header);
    return e->header;
}

int r_rexp(Exp* e) {
    if (vf_trace) vf_fmsg("drun: exp: rexp(%.40s,%.200s)\n", vf_show(hval(e)).c_str(), e->p2.c_str());
    // Without a compiled pattern there is nothing to match, and the engine is not called.
    if (!e->reg.list) return 0;
    if (vr::regexec(&e->reg, hval(e).c_str()) != 0) return 0;
    vf_fmsg("reg_match: Found from (%.30s)\n", vr::reg_error());
    return 1;
}

int r_match(Exp* e) {
    if (vf_trace) vf_fmsg("drun: exp: match(%.40s,%.40s)\n", vf_show(hval(e)).c_str(), e->p2.c_str());
    return vf_group_match(hval(e), e->p2);
}

int r_strcmp(Exp* e) {
    if (vf_trace) vf_fmsg("drun: exp: equals(%.40s,%.40s)\n", vf_show(hval(e)).c_str(), e->p2.c_str());
    // Exact and case-sensitive. A missing header reads as empty text, so comparing with "" is true
    // for it as well; exists tells the two apart.
    return hval(e) == e->p2 ? 1 : 0;
}

int r_size(Exp*) { return vfi.item_size; }

int r_matchall(Exp* e) {
    if (vf_trace) vf_fmsg("drun: exp: matchall(%.40s,%.40s)\n", vf_show(hval(e)).c_str(), e->p2.c_str());
    return vf_group_match_list(hval(e), e->p2) == 2 ? 1 : 0;
}

int r_matchone(Exp* e) {
    if (vf_trace) vf_fmsg("drun: exp: matchany(%.40s,%.40s)\n", vf_show(hval(e)).c_str(), e->p2.c_str());
    return vf_group_match_list(hval(e), e->p2) >= 1 ? 1 : 0;
}

int r_isin(Exp* e) {
    if (vf_trace) vf_fmsg("drun: exp: isin(%.40s,%.40s)\n", vf_show(hval(e)).c_str(), e->p2.c_str());
    // An empty search text is found in any value, even that of a missing header.
    return lower(hval(e)).find(e->p2) != std::string::npos ? 1 : 0;
}

int r_isflag(Exp* e) {
    if (vf_trace) vf_fmsg("drun: exp: ifflag(%d)\n", e->header);
    return vf_flag_get(e->header);
}

int r_exists(Exp* e) {
    if (vf_trace) vf_fmsg("drun: exp: exists(%.40s)\n", hname(e).c_str());
    return vf_hdrs_exists(e->header);
}

// Fixed threshold of 20 for nbin; isbinaryn(5) takes the argument instead and is true from 5 on.
int r_isbinary(Exp*) { return vfi.item_isbinary && vfi.nbin >= 20 ? 1 : 0; }
int r_isbinaryn(Exp* e) { return vfi.item_isbinary && vfi.nbin >= e->header ? 1 : 0; }
int r_ishtml(Exp*) { return vfi.item_ishtml; }
int r_isencodedtext(Exp*) { return vfi.item_isencodedtext; }
int r_isencodedhtml(Exp*) { return vfi.item_isencodedhtml; }
int r_isencodedurl(Exp*) { return vfi.item_isencodedurl; }
int r_isuuencoded(Exp*) { return vfi.item_isuuencoded; }
int r_isbase64(Exp*) { return vfi.item_isbase64; }
int r_isimage(Exp*) { return vfi.item_isimage; }
int r_lines(Exp*) { return vfi.item_lines; }

int r_allmod(Exp* e) {
    if (vf_trace) vf_fmsg("drun: exp: allmod(%.40s)\n", hname(e).c_str());
    return 1;
}

int r_get(Exp* e) {
    if (vf_trace) vf_fmsg("drun: exp: get(%d)\n", e->header);
    return vf_flag_get(e->header);
}

int r_forward_cc(Exp* e) {
    char buf[256];
    if (!e->p2.empty() && e->p2[0] == '<')
        vfi.forward_cc.push_back(e->p2);
    else {
        snprintf(buf, sizeof buf, "<%.200s>", e->p2.c_str());
        vfi.forward_cc.emplace_back(buf);
    }
    vf_ihook("mfilter: Forwarding to (%s)\n", vfi.forward_cc.back().c_str());
    return 1;
}

int r_replace(Exp* e) {
    if (vf_trace)
        vf_fmsg("drun: exp: replace(%.40s,%.40s,%.40s)\n", vf_show(hval(e)).c_str(), e->p2.c_str(), e->p3.c_str());
    // Only a header with a stored value of its own can be rewritten; the recipient pseudo-header
    // takes its value from cur_recipient and is left alone. The result is 1 in every case, so
    // replace does not decide a condition.
    if (e->header < 0 || e->header >= VF_HEADERS || vfi.hdrs[e->header].kind != VH_OWN) return 1;
    std::string result;
    // The new value is built in a separate string because hval refers to the very text that
    // vf_hdrs_set overwrites.
    if (wildrep(hval(e).c_str(), e->p2.c_str(), e->p3.c_str(), result)) {
        if (vf_trace) vf_fmsg("replace matched result (%.200s)\n", result.c_str());
        vf_hdrs_set(e->header, result);
        vfi.hdrs[e->header].changed = true;
    }
    return 1;
}

int r_report(Exp* e) {
    if (vf_trace) vf_fmsg("drun: exp: report(%.40s,%.40s)\n", e->p2.c_str(), e->p3.c_str());
    vf_send_report(e->p2, e->p3);
    return 1;
}

int r_head_len(Exp* e) {
    if (vf_trace) vf_fmsg("drun: exp: head_len(%.40s)\n", hname(e).c_str());
    // Length in bytes; 0 for a missing header.
    return static_cast<int>(hval(e).size());
}

int r_spamdetect(Exp* e) {
    if (vf_trace) vf_fmsg("drun: exp: spamdetect(%.40s,%.40s)\n", e->p2.c_str(), e->p3.c_str());
    // Only notes the score and its reason; vf_spamdetect_do adds them up later.
    vfi.splist.push_back({num(e->p2), e->p3});
    vf_ihook("runspamdetect (%s) (%s)\n", e->p2.c_str(), e->p3.c_str());
    return 1;
}

}  // namespace

// An Exp stores the row index, and F_CONSTANT names a row, so the order must agree with the
// constants in use. The second column is the number of arguments that vf_comp_exp demands, and the
// row with the null name ends the search in vf_find_function.
const FNS vf_flist[] = {
    {"constant", 1, c_constant, r_constant},
    {"rexp", 2, c_rexp, r_rexp},
    {"rexp_case", 2, c_rexp_case, r_rexp},
    {"inpath", 1, c_refuse, r_rexp},
    {"match", 2, c_header, r_match},
    {"strcmp", 2, c_header, r_strcmp},
    {"size", 0, c_noargs, r_size},
    {"matchall", 2, c_header, r_matchall},
    {"matchone", 2, c_header, r_matchone},
    {"isin", 2, c_isin, r_isin},
    {"isflag", 1, c_flag, r_isflag},
    {"exists", 1, c_header, r_exists},
    {"isbinary", 0, c_noargs, r_isbinary},
    {"isbinaryn", 1, c_constant, r_isbinaryn},
    {"ishtml", 0, c_noargs, r_ishtml},
    {"isencodedtext", 0, c_noargs, r_isencodedtext},
    {"isencodedhtml", 0, c_noargs, r_isencodedhtml},
    {"isencodedurl", 0, c_noargs, r_isencodedurl},
    {"isuuencoded", 0, c_noargs, r_isuuencoded},
    {"isbase64", 0, c_noargs, r_isbase64},
    {"isimage", 0, c_noargs, r_isimage},
    {"lines", 0, c_noargs, r_lines},
    {"allmod", 1, c_header, r_allmod},
    {"get", 1, c_flag, r_get},
    {"forward_cc", 1, c_texts, r_forward_cc},
    {"replace", 3, c_replace, r_replace},
    {"report", 2, c_texts, r_report},
    {"head_len", 1, c_header, r_head_len},
    {"spamdetect", 2, c_spamdetect, r_spamdetect},
    {nullptr, 0, nullptr, nullptr},
};

int vf_find_function(const std::string& name) {
    // Names must match exactly, including case.
    for (int i = 0; vf_flist[i].name; i++)
        if (name == vf_flist[i].name) return i;
    return -1;
}

// ---- header values and flags -------------------------------------------------

const std::string& vf_hdrs_get(int n) {
    static const std::string none;
    if (n < 0 || n >= VF_HEADERS) return none;
    const vf_hdr& h = vfi.hdrs[n];
    // The recipient header has no stored text: it follows cur_recipient, so the same rule can give
    // a different answer for each recipient.
    if (h.kind == VH_RECIPIENT) return vfi.cur_recipient;
    return h.kind == VH_NONE ? none : h.val;
}

int vf_hdrs_exists(int n) { return n >= 0 && n < VF_HEADERS && vfi.hdrs[n].kind != VH_NONE ? 1 : 0; }

void vf_hdrs_set(int n, const std::string& s) {
    if (n < 0 || n >= VF_HEADERS) return;
    // Setting a value also turns the slot into an own header, whatever kind it was before, so
    // exists is true from then on, even for an empty text.
    vfi.hdrs[n].kind = VH_OWN;
    vfi.hdrs[n].val = s;
}

void vf_hdrs_add(const std::string& line) {
    // Lines beyond VF_ADDHDRS are dropped without a message.
    if (vfi.hdrs_add.size() < static_cast<size_t>(VF_ADDHDRS)) vfi.hdrs_add.push_back(line);
}

void vf_setflag(int n, int v) {
    // Numbers outside the table are ignored here and in vf_addflag and vf_subflag, and vf_flag_get
    // reads them as 0.
    if (n >= 0 && n < VF_FLAGS) vfi.flags[n] = v;
}
void vf_addflag(int n, int v) {
    if (n >= 0 && n < VF_FLAGS) vfi.flags[n] += v;
}
void vf_subflag(int n, int v) {
    if (n >= 0 && n < VF_FLAGS) vfi.flags[n] -= v;
}
int vf_flag_get(int n) { return n >= 0 && n < VF_FLAGS ? vfi.flags[n] : 0; }

std::string vf_show(const std::string& v) {
    // Keeps a trace message short and on one line: at most 99 characters, with CR and LF shown as
    // dots.
    std::string s = v.substr(0, 99);
    for (char& ch : s)
        if (ch == '\r' || ch == '\n') ch = '.';
    return s;
}

// ---- wildcard lists ----------------------------------------------------------

int vf_group_match(const std::string& text, const std::string& w) {
    std::string t = lower(text.substr(0, 4086));
    int result = 0;
    size_t start = 0;
    // The "<=" lets the empty item after a trailing comma take part too; when no comma is left,
    // start becomes size + 1 and ends the loop. Blanks are not trimmed, so "a, b" has the items
    // "a" and " b".
    while (start <= w.size()) {
        size_t comma = w.find(',', start);
        std::string item = w.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? w.size() + 1 : comma + 1;
        item = lower(item.substr(0, 100));
        bool neg = false;
        size_t k = 0;
        // Both marks negate and are taken off the pattern. "!@x" is negated once, not twice, and
        // leaves "x".
        if (k < item.size() && item[k] == '!') {
            neg = true;
            k++;
        }
        if (k < item.size() && item[k] == '@') {
            neg = true;
            k++;
        }
        // The last item that matches decides, so order counts: for the text "joe" the list
        // "joe,!joe" gives 0 and "!joe,joe" gives 1.
        if (match_wild(item.c_str() + k, t.c_str())) result = neg ? 0 : 1;
    }
    return result;
}

int vf_group_match_list(const std::string& value, const std::string& w) {
    int items = 0, good = 0;
    size_t start = 0;
    while (start < value.size()) {
        // The value is cut at commas, "!" and "|", and empty pieces are not counted. Each piece is
        // tested against the whole list w.
        size_t end = value.find_first_of(",!|", start);
        if (end == std::string::npos) end = value.size();
        if (end > start) {
            items++;
            if (vf_group_match(value.substr(start, std::min<size_t>(end - start, 4086)), w)) good++;
        }
        start = end + 1;
    }
    // 2 means all items matched, 1 some, 0 none: "a,b" against "a" has 2 items and 1 good, so 1. A
    // value without items has 0 of 0 and gives 2, which both matchall and matchone take as true.
    if (good == items) return 2;
    return good > 0 ? 1 : 0;
}

// ---- spam score ----------------------------------------------------------------

void vf_spamdetect_do() {
    int sum = 0;
    std::string reasons;
    bool full = false;
    // Walks from the newest entry back. Scores of 30 for "a" and then 15 for "b" give 45 and the
    // line "X-SpamDetect: medium: b,a".
    for (auto it = vfi.splist.rbegin(); it != vfi.splist.rend(); ++it) {
        sum += it->score;
        if (full) continue;
        // Once the reasons exceed 99 characters no more are added, but the loop goes on because
        // every score must still count.
        if (reasons.size() > 99) {
            full = true;
            continue;
        }
        if (!reasons.empty()) reasons += ",";
        reasons += it->reason;
    }
    // Above 80 is high, 41 to 80 medium, 11 to 40 low; 10 or less adds no header line.
    const char* level = sum > 80 ? "high" : sum > 40 ? "medium" : sum > 10 ? "low" : nullptr;
    if (level) {
        char buf[300];
        snprintf(buf, sizeof buf, "X-SpamDetect: %s: %.200s", level, reasons.c_str());
        vf_hdrs_add(buf);
    }
    vf_ihook("spam: %d %s\n", sum, reasons.c_str());
}

// ---- report mail ---------------------------------------------------------------

std::string vf_report_from() {
    conf_global g;
    std::string from = vkc_sgetn(M_MFREPORTFROM, 0);
    // An unset sender falls back to postmaster at the server's own domain.
    if (from.empty()) from = "postmaster@" + lib_domainname();
    return from;
}

void vf_send_report(const std::string& to, const std::string& subj) {
    std::string path;
    {
        // This block ends the conf_global before vf_report_from makes its own further down. The
        // file name is appended directly, so the M_WORK value has to end with a path separator.
        conf_global g;
        path = std::string(vkc_sgetn(M_WORK, 0)) + "vf_send.tmp";
    }
    // The name is fixed and the file is truncated, so each report overwrites the one before.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        vf_fmsg("Could not write temp file %s\n", strerror(errno));
        return;
    }
    char subject[400];
    snprintf(subject, sizeof subject, "Subject: %.300s\n", subj.c_str());
    out << "From: " << vf_report_from() << "\n"
        << "X-MFilter-Report: This is a report generated by mfilter.rul\n"
        << subject << "To: " << to << "\n\nTop 100 lines of message attached below\n\n";
    bool is_report = false;
    std::ifstream in(vfi.msgfile, std::ios::binary);
    std::string line;
    for (int n = 0; n < 100 && std::getline(in, line); n++) {
        // The marker is the header line written above. Finding it in the first 100 lines means the
        // message is itself a report, and answering it could go round in circles.
        if (line.find("X-MFilter-Report:") != std::string::npos) is_report = true;
        out << line;
        // A last line without LF is copied without one; getline has then set the end-of-file
        // state.
        if (!in.eof()) out << "\n";
    }
    // Closed before the test because buffered data may fail only when flushed, and because the
    // file must be complete before tolmar_send_file reads it.
    out.close();
    if (!out) {
        vf_fmsg("Could not write temp file %s\n", strerror(errno));
        return;
    }
    if (is_report) {
        vf_fmsg("Not sending report as that message is a report!!\n");
        return;
    }
    // Brackets are added only when missing, as in r_forward_cc, but without a length limit.
    std::string rcpt = !to.empty() && to[0] == '<' ? to : "<" + to + ">";
    tolmar_send_file(path.c_str(), rcpt.c_str());
}

}  // namespace tolmar
