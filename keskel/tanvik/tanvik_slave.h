// tanvik_slave - the POP3 server's slave: burst and expire requests
//
// The slave reads one request line at a time (at most 99 characters, line end
// included; a longer line is taken as several requests), runs the job to its
// end and answers with one line:
//   burst <drop> <user>                      "+OK <user> Burst done"
//   expire <drop> <user> size <n> age <d>    "+OK <msgs> <bytes> Expire done"
//   exit                                     ends the slave, no answer
// Failures answer "-ERR Burst error: <why>" or "-ERR Expire error: <why>",
// other words "-ERR <user> Invalid command: <word>".  The bin directory of
// a user is found as the POP3 server's login makes it (bin_path, then the
// hashed directories with hash_bindir, then the escaped name).  Every dot lock
// taken for a job is let go before its answer.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

struct pop3chan;

namespace tanvik {

inline constexpr int REQ_MAX = 99;       // one read, line end included
inline constexpr size_t REASON_MAX = 199;
inline constexpr size_t DETAILS_MAX = 19999;

// burst - burst a user's drop into the bins; 1, or 0 with the reason
int burst(const std::string& user, const std::string& drop, std::string& errmsg);
// expire - expire old messages of a user; 1, or 0 with the reason
int expire(const std::string& user, const std::string& drop, const std::string& params,
           std::string& errmsg);
// log_to_drop - append the expiry notice listing the details texts of the
// expired messages (the list, newest first, is consumed) to the drop's ".old"
void log_to_drop(pop3chan* p, std::vector<std::string>& head, int killed);
// merge_nolfcr - append one header line (cut at its line end, at most 5000
// characters) and a blank to a details text
void merge_nolfcr(std::string& target, const char* source);
// makeRFCdate - "Sun, 06 Dec 2026 09:05:01 GMT"
std::string makeRFCdate(const struct tm& tm);
// notice_text - the body of the expiry notice from a template (or the
// built-in text when tpl is null) for the details list
std::string notice_text(FILE* tpl, std::vector<std::string>& head, int killed, const std::string& sysadmin);
// slave_request - the answer to one request piece (no line end), or "" for
// none; *stop is set by "exit"
std::string slave_request(const char* piece, bool* stop);
// slave_loop - serve requests from in to out until "exit" or the end of input
void slave_loop(FILE* in, FILE* out);
// tanvik_main - start-up and the request loop; the exit status
int tanvik_main();

}  // namespace tanvik
