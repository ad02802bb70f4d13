// vfilter_fn - the 29 filter functions and the state of one filter run
//
// Every function has a compile side, run once when the rules file is
// compiled (it checks and stores the arguments in the Exp), and a run side,
// run each time the expression is evaluated, which answers an int.  Some run
// sides report what the message analysis found (vf_item below); others have
// effects: replace changes a header value, forward_cc queues a copy for
// another address, report mails the top of the message to someone,
// spamdetect adds to the spam score.  Names are looked up in vf_flist order,
// exactly, case included.  The analysis and the interpreter are in
// vfilter_run.cpp; the state they share with the functions is vf_item.
#pragma once

#include <string>
#include <vector>

#include "tolmar/delivery/vfilter.h"

namespace tolmar {

struct Fwddata;

// FNS - one row of the function table
struct FNS {
    const char* name;
    int narg;
    // compile - store the arguments in e; 0 refuses the expression
    int (*compile)(Exp* e, const std::string& a1, const std::string& a2, const std::string& a3);
    int (*run)(Exp* e);
};
extern const FNS vf_flist[];  // ends with a row whose name is null
constexpr int VF_NFUNCS = 29;

// The function numbers the compiler and the tests refer to.
enum : int { F_CONSTANT = 0, F_REXP = 1, F_INPATH = 3, F_SIZE = 6 };

// vf_find_function - row of name in vf_flist, -1 none
int vf_find_function(const std::string& name);

// A header value of the run.  Pseudo-headers the run does not own are never
// changed by replace; "recipient" reads the loop's current recipient live.
enum : int { VH_NONE = 0, VH_OWN = 1, VH_FAKE = 2, VH_RECIPIENT = 3 };
struct vf_hdr {
    int kind = VH_NONE;
    bool changed = false;  // replace gave it a new value
    std::string val;
};

struct vf_spam {
    int score;
    std::string reason;
};

// vf_item - the state of one run (one run at a time)
struct vf_item {
    std::string text;         // the message text read (at most 99999 bytes)
    int item_size = 0, item_lines = 0;
    int item_ishtml = 0, item_isbase64 = 0, item_isimage = 0, item_isuuencoded = 0;
    int item_isencodedtext = 0, item_isencodedhtml = 0, item_isencodedurl = 0, item_isbinary = 0;
    int nbin = 0;             // lines that look like encoded binary data
    vf_hdr hdrs[VF_HEADERS];
    std::vector<std::string> hdrs_add;  // header lines to add (without line end)
    std::string item_head;    // copy of the header lines, each ended by LF
    std::string cur_recipient, cur_sender, cur_ip;
    Fwddata* cur_fwd = nullptr;
    std::vector<std::string> forward_cc;  // oldest first
    std::string bounce_reason;
    std::string msgfile;      // path of the message file of the run
    int flags[VF_FLAGS] = {};
    std::vector<vf_spam> splist;  // oldest first
};
extern vf_item vfi;

constexpr int VF_ADDHDRS = 100;  // header lines one run may add

const std::string& vf_hdrs_get(int n);  // value, or "" when absent
int vf_hdrs_exists(int n);
void vf_hdrs_set(int n, const std::string& s);  // owned value (replaces)
void vf_hdrs_add(const std::string& line);
void vf_setflag(int n, int v);
void vf_addflag(int n, int v);
void vf_subflag(int n, int v);
int vf_flag_get(int n);  // 0 outside 0..299

// vf_group_match - 1 when the wildcard list w, applied to text, ends on a
// positive item (the last matching item decides; none matching gives 0)
int vf_group_match(const std::string& text, const std::string& w);
// vf_group_match_list - the value cut into items at ",", "!" and "|", each
// matched against w: 2 all (also for no items), 1 some, 0 none
int vf_group_match_list(const std::string& value, const std::string& w);
// vf_spamdetect_do - sum the spam list, queue the X-SpamDetect line when due
void vf_spamdetect_do();
// vf_send_report - mail the first 100 lines of the run's message to to
void vf_send_report(const std::string& to, const std::string& subj);
// vf_report_from - the sender address of reports
std::string vf_report_from();
// vf_show - a value as trace lines show it: 99 characters, CR and LF as "."
std::string vf_show(const std::string& v);

}  // namespace tolmar
