// intake - taking up the mail of the list drops
//
// Drop modes name the kind of address a drop belongs to.  process_file
// handles one message file and removes it; the test options of the command
// line hand it a file directly.  The access rules of posting, joining and the
// commands are decided here (access_test, access_forward); the posting
// module sends the daily digest and removal report (digest_send,
// remove_send), which the moderators' test commands also call.
#pragma once

#include <string>

namespace brusk {

struct List;

enum DropMode { M_LIST = 0, M_REQUEST = 1, M_BOUNCE = 2, M_MAISER = 3 };

// Access actions and their list keys: access_post, access_join, access_who,
// access_get.
enum AccessAction { A_POST = 0, A_JOIN = 1, A_WHO = 2, A_GET = 3 };

// process_file - handle one message of list (nullptr: the general address)
// in mode; 0 when it cannot be read, else 1
int process_file(List* list, const std::string& path, int mode);

// access_test - 1 when sender may do action on list; 0 with the reason
int access_test(List* list, const std::string& sender, int action, std::string& reason);
// access_forward - 1 when the message or request is to go to the moderator
int access_forward(List* list, const std::string& sender, int action);

// digest_send - send the list's digest now, if there is one
void digest_send(List* list);
// remove_send - send the list's removal report now, if there is one
void remove_send(List* list);

// file_archive, file_files - list directory "/archive/" name, "/files/" name
std::string file_archive(const List* list, const std::string& name);
std::string file_files(const List* list, const std::string& name);

}  // namespace brusk
