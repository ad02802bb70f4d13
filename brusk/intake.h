// intake - taking up the mail of the list drops
//
// The SMTP server delivers the mail for each list's three addresses (the
// list, name-request, name-bounce) and for the general address "listserv"
// into mbox drops.  check_newmail takes each drop once per turn of the main
// loop (renamed to D.old under the writers' locks, backed up, split into
// messages) and handles each message (process_file); how far that has come
// is kept beside D.old (progress.h), so a restart goes on where a killed run
// stopped instead of handling the drop again from its first message: it reads the headers,
// decides who sent it and whether it is a bounce or a loop, applies the
// hourly limit per sender, runs the body's commands and, for the list
// address, posts it, forwards it to the moderator or refuses it.  Bounces
// can remove members.  The access rules shared by posting, joining and the
// commands are in access.h.
//
// The message state is global to the handling of one message (msgstate.h):
// the intake fills it, the commands and the mail client read and set it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "brusk/access.h"
#include "brusk/lib.h"  // read_line, which callers of this header use
#include "brusk/msgstate.h"
#include "brusk/post.h"  // posting, the digest and the removal report, which the commands call too

namespace brusk {

struct List;



// check_newmail - one turn of intake: every list's three drops, the daily
// work, then the general drop
void check_newmail();
// list_scan - take and handle the drop of list (nullptr: the general
// address) whose local name is name
int list_scan(List* list, const std::string& name, int mode);
// scan_drop - take and handle the drop at path; 1 when something was taken
int scan_drop(List* list, const std::string& path, int mode);
// drop_file - the drop of local name domemail, hashed by user; "" when no
// path can be built
std::string drop_file(const std::string& user, const std::string& domemail);
// drop_rename - take the drop: the path of the taken file (D.old), or ""
// with a reason in why (empty when there simply is no drop)
std::string drop_rename(const std::string& drop, std::string& why);
// file_backup - append the taken file to its "_b1" backup (rolled into
// "_b2" past brusk_backup_size); 1, or 0 when it cannot be read or written
int file_backup(const std::string& path);
// drop_split - split the taken file into messages and handle each; the file
// is removed after the last one.  0 when it was kept for the next turn.
int drop_split(List* list, const std::string& taken, int mode);
// mbox_split - the split itself: each message of taken is written to work
// and handed to handle (name is for the log)
int mbox_split(const std::string& taken, const std::string& work, const std::string& name,
               const std::function<void(const std::string&)>& handle);
// mbox_split_until - the same, going on from where the journal of taken
// (progress.h) says a killed run stopped, and noting each message's end
// there; a handle that answers false stops the split with that message in
// flight (taken and its journal are kept for the next start).  1 when every
// message was handled and taken removed, else 0.
int mbox_split_until(const std::string& taken, const std::string& work, const std::string& name,
                     const std::function<bool(const std::string&)>& handle);

// process_file - handle one message of list (nullptr: the general address)
// in mode and remove it; 0 when it cannot be read, else 1
int process_file(List* list, const std::string& path, int mode);
// process_headers - read the headers into message; file is left at the
// first body line
void process_headers(List* list, FILE* file, int mode);
// process_bounce - read the body of a bounce (file at its first body line)
// and remove the member it names; 1 when it named one
int process_bounce(List* list, FILE* file, int mode);
// list_remove - remove a member after a bounce (logged in removed.log)
void list_remove(List* list, const std::string& address, const std::string& reason);

// forward_post - mail a post that needs approval to the moderator
int forward_post(List* list, const std::string& sender, FILE* file);

}  // namespace brusk
