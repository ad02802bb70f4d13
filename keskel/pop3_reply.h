// pop3_reply - the one path by which replies reach a POP3 client
//
// tcp_write_str is where every session reply line goes out: cut to 4998
// bytes, logged as "<user> <- <line>" when log_data is on (unless the channel
// is a manager's log copy), CR LF added, written through the channel layer.
// The helpers below give the reply texts their translation first: a fixed
// text (reply_text), a format with one number (reply_int), one word
// (reply_word) or the message number as the client wrote it (reply_num).
// Manager replies (mgr_*) wait for the socket instead of keeping output and
// are not copied to the data log (their lines carry credentials and
// listings).
#pragma once

#include <string>

namespace keskel {

int tcp_write_str(int chan, const std::string& text);
// tcp_reply_line - the bytes tcp_write_str would write for text (logged as
// it logs them), for a caller that sends them together with more
std::string tcp_reply_line(int chan, const std::string& text);
int tcp_write_s(int chan, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// reply_format - the translated fmt with its one number (at most 399 bytes)
std::string reply_format(const char* fmt, int v);
void reply_text(int chan, const char* english);
void reply_int(int chan, const char* fmt, int v);
// reply_word - the translated fmt with its one text value (at most 599 bytes)
void reply_word(int chan, const char* fmt, const std::string& v);
// reply_num - a reply whose one number is the message number as written
void reply_num(int chan, const char* fmt, const std::string& num);
// reply_informed - reply_text, and the "Informed user" log line of a refusal
void reply_informed(int chan, const char* english);

// mgr_send - text (lines with CR LF) to channel c in full; -1 when it failed
int mgr_send(int c, const std::string& text);
// mgr_format - a reply with the translated form of fmt
std::string mgr_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// mgr_reply - mgr_format as one line to channel c
void mgr_reply(int c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace keskel
