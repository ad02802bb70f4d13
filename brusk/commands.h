// commands - list commands by mail
//
// process_body reads the body of a message (the file at its first body line)
// as command lines: tags "<...>" removed, at most 95 words, the first word the
// command.  Mail to a list's "-request" address or to the general address
// "listserv" (no list: commands then name their list first) is read line by
// line up to a blank line after a command, "end", or an unknown word; a post
// is looked at only on its first line ("approved <password>", "subscribe",
// "unsubscribe").  Each command echoes its line and its outcome into the
// command processing log (mailer.h rmsg), which is mailed to the sender.
// The verbs and their handlers are the table kCommands in commands.cpp.
//
// Flags shared with the intake live in msgstate.h (isapproved,
// remove_approve, donesub); the command reader's own flags are below.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace brusk {

struct List;

// process_body - run the commands of the body of a message that came to
// list (nullptr: the general address) in mode (intake.h DropMode); 1
int process_body(List* list, FILE* file, int mode);

// The command reader's flags.
struct CmdFlags {
    bool sendlog = false;      // mail the log even for a post
    bool sent_cookie = false;  // the log has gone out already, with the cookie
    bool reply_bounce = false; // an unknown command was met (kept until a subscription forward)
};
extern CmdFlags cmdflags;

// The commands; each replies through rmsg.  list is the current list
// (nullptr at the general address); line is the command line's text.
void c_subscribe(List* list, const std::string& p1, const std::string& p2, const std::string& line);
void c_unsubscribe(List* list, const std::string& p1, const std::string& p2);
void c_activate(List* list, const std::string& address, const std::string& cookie);
void c_help(List* list, const std::string& p1);
void c_who(List* list, const std::string& p1);
void c_index(List* list, const std::string& p1);
void c_digest(List* list, const std::string& p1, const std::string& p2);
void c_holiday(List* list, const std::string& p1, const std::string& p2);
void c_send(List* list, const std::string& p1, const std::string& p2);
void c_lists();
void c_status(List* list);
void c_password(const std::string& p1);

// get_listname - the list a command works on: the current one, else the one
// named; 0 (with the reply) when there is none
int get_listname(List*& list, const std::string& name);
// forward_subscribe - mail sender's subscription request to the moderator
int forward_subscribe(List* list, const std::string& sender);
// join_cookie - a fresh join cookie: 18 decimal digits from the system's
// random source
std::string join_cookie();

// wash_html - line without every text from "<" up to the next ">"
std::string wash_html(const std::string& line);
// dir_scan - the paths dir/name matching the wildcard pattern dir/glob, in
// the reverse of the directory's reading order; none when it cannot be read
std::vector<std::string> dir_scan(const std::string& pattern);
// file_split - path split at its last "/" or "\"
void file_split(const std::string& path, std::string& dir, std::string& name);
// file_size - the file's size, 0 when it cannot be opened
long file_size(const std::string& path);
// get_fromsubj - the From and Subject of the header block of the file at
// path; 1, or 0 (both empty) when it cannot be opened
int get_fromsubj(const std::string& path, std::string& from, std::string& subject);

}  // namespace brusk
