// smtp_reply - the one path of the SMTP server's replies to its clients
//
// Every reply of the session, the management verbs, the hand-off to outside
// checkers, ETRN, the lookups and the channel layer's own refusals goes out
// here: the data log shows it (log_data "true", credentials masked) and it
// is queued on its channel.  Listings that the data log leaves out (the
// answers to management verbs written through the library's channel hook)
// take smtp_reply_unlogged.  Results as tcp_write_s: 1 once queued.
#pragma once

#include <string>

namespace tolmar {

int smtp_reply(int c, const char* text);
inline int smtp_reply(int c, const std::string& text) { return smtp_reply(c, text.c_str()); }
// smtp_replyf - a formatted reply, cut to 2000 characters (with its line end)
int smtp_replyf(int c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int smtp_reply_unlogged(int c, const char* text);
// smtp_reply_n - len bytes of data (several lines at once) as one write,
// shown in the data log unless logged is false; tcp_write's result
int smtp_reply_n(int c, const char* data, int len, bool logged = true);

}  // namespace tolmar
