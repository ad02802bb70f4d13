// mailer - the list server's SMTP client and its command processing log
//
// Every mail the list server sends is first written to a file and handed to
// email_message, which opens one connection to brusk_smtp_host ("host" or
// "host:port", default 127.0.0.1 port 25) and gives each recipient a
// transaction of its own (MAIL, RCPT, DATA, the text with an X-listMember
// line before the end of the header block, the list's footers, RSET between
// recipients, QUIT at the end).  All text lines, footers included, go out
// with CR LF and a leading "." doubled.  While the SMTP server cannot be
// reached the client retries once a second, serving the admin port between
// tries; the waits end when the server is told to stop, and a recipient whose
// transaction loses the connection ten times running is given up.  A
// recipient refused with 550 is noted in dudusers for the intake.
//
// The command processing log (rmsg ...) collects the reply lines of the
// commands of one message; rmsg_send mails it to the sender.  base64_encode
// serves the file mails.  Results: email_message 0 done, 1 given up;
// others as said per function.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "brusk/list.h"

namespace brusk {

using Words = std::vector<std::string>;

// dudusers - recipients refused with 550 by the last sends; the intake empties it
Words& dudusers();

// SendLog - what a send that was cut short before did already: done tells
// whether a recipient has the text, note is told of each recipient whose
// text went out whole (its final dot sent)
struct SendLog {
    std::function<bool(const std::string& rcpt)> done;
    std::function<void(const std::string& rcpt)> note;
};

// email_message - send the open file to every recipient (their `name` only)
// with envelope sender `sender` ("" gives MAIL FROM:<>), through host; list
// (or nullptr) selects the footers; log (or nullptr) skips and notes
// recipients.  0 when done, 1 when the SMTP server refused the sender, the
// connection closed at MAIL, or the server was told to stop while the client
// waited.
int email_message(FILE* file, const Users& recipients, const std::string& sender, const std::string& host,
                  List* list, const SendLog* log = nullptr);
// email_file - send the file at path to one address (to cut at its first ","
// and then its first blank, at most 200 characters) through smtp_host();
// dudusers is emptied first.  email_message's result; 1 when the file cannot
// be opened (nothing sent).
int email_file(const std::string& path, const std::string& to, const std::string& sender, List* list);
// address_ok - a non-empty address without bytes below 0x21, 0x7F, "<" or
// ">": only such addresses are subscribed and sent to
bool address_ok(const std::string& address);
// smtp_host - brusk_smtp_host, or "127.0.0.1"
std::string smtp_host();
// smtp_split - host and port of a "host[:port]" text (defaults 127.0.0.1, 25)
void smtp_split(const std::string& text, std::string& host, int& port);

// readln - one reply line of the open connection into response(); 1 when one came
int readln();
// readln_ok - readln, logging "Socket closed while expecting <what>" when none came
int readln_ok(const char* what);
// response - the last reply line read
const std::string& response();
// response_code - the first digit of reply after blanks and tabs, else 0
int response_code(const std::string& reply);

// rmsg - add a line (format translated for the current list) to the log
void rmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// rmsg_plain - the same without translation (tables that are not translated)
void rmsg_plain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rmsg_free();
// rmsg_lines - the log as it stands
const Words& rmsg_lines();
// rmsg_subject - a one-time Subject for the next log mail
void rmsg_subject(const std::string& subject);
// rmsg_send - mail the log to message.h_user with the empty sender; the log
// stays as it is.  1 when it was handed to the client, 0 when the work file
// could not be written.
int rmsg_send(List* list);

// data_send - text as message lines on the socket: each line end made CR LF,
// a line that begins with "." sent with one more; a last line without a line
// feed goes without one.  1, or 0 when the write failed.
int data_send(int sock, std::string_view text);

// base64_encode - in to its end as base64 in lines of 60 characters, each
// with a line feed; nothing for an empty input.  Both streams stay open.  1.
int base64_encode(FILE* in, FILE* out);

}  // namespace brusk
