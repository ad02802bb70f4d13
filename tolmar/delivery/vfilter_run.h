// vfilter_run - the rule filter at the end of DATA and its management test
//
// mfilter_reject runs the program compiled from mfilter.rul (work_path) over
// a received message and its recipient chain: the message is analysed
// (header values, pseudo-headers body, head, recipient, return-path and
// sender-ip, content properties), then the rule lines are interpreted with
// their conditional blocks, the recipients loop, flags and the outcomes
// accept, reject/bounce, drop and forward.  The message either passes
// (recipients refused by the rules are marked cur 1 with their refusal text
// and are neither delivered nor queued; a forward redirects one recipient;
// forward copies join the chain; changed and added header lines are
// written into the message file) or is refused whole with a reason; a
// reason beginning "999 " asks the caller to drop it silently.  Results:
// mfilter_reject nonzero = refuse; vfilter_do and vfilter_run 1 = pass.
//
// The program is compiled on the first message and again by mfilter_reload;
// one that does not compile lets every message pass.  mfilter_test is the
// management verb's run with a trace written to the manager's connection.
#pragma once

#include <string>

namespace tolmar {

struct Fwddata;

constexpr int VF_MAXREAD = 99999;  // bytes of a message the analysis reads

// mfilter_reject - the rule filter over message file fname of channel chan
// with its recipient chain; nonzero = refuse, reason then says why
int mfilter_reject(int chan, const std::string& fname, Fwddata* chain, std::string& reason, const std::string& ip,
                   const std::string& sender);
// mfilter_reload - compile mfilter.rul again; 1 when a program is in force
int mfilter_reload();
// vfilter_do - read fname and run the program in force; 1 pass (also for an
// unreadable or empty file), 0 refuse
int vfilter_do(int chan, const std::string& fname, Fwddata* chain, std::string& reason);
// vfilter_run - interpret the program in force over item; 1 pass, 0 refuse
int vfilter_run(int chan, const std::string& item, Fwddata* chain, const std::string& tfile, std::string& reason);
// vf_hdrs_process - the message analysis at the start of every run
void vf_hdrs_process(const std::string& item);
// vf_rewrite_message - write the changed and added header lines into the
// run's message file (path + "_new", renamed over it); 1 done
int vf_rewrite_message();
// vf_getline - the line at *pos without LF and a CR before it, cut to 9899
// characters; false when no whole line is left
bool vf_getline(const std::string& text, size_t* pos, std::string& line);

// mfilter_test - the management test: run rfile (mfilter.rul in work_path
// when empty) over message file tfile with a trace written to channel chan;
// recipients are made up from the message's To:, Cc: and Bcc: lines.  The
// caller resolves and checks both paths.  1 done, 0 tfile unreadable.
int mfilter_test(int chan, const std::string& tfile, const std::string& rfile);

// Message hooks of the runtime: vf_imsg logs (cut at 400 characters);
// vf_cmsg also writes the text to the connection of the running test.
int vf_imsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vf_cmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// vf_set_chan_writer - how vf_cmsg writes to a connection (tests; default smtp_reply)
void vf_set_chan_writer(int (*fn)(int c, const char* text));
// mfilter_forget - drop the program in force and compile again at next use
void mfilter_forget();

}  // namespace tolmar
