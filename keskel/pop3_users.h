// pop3_users - the user index: every user that ever logged in
//
// users_file (default work_path/users.idx) holds an 8-byte version "1.6", a
// host-order int32 count and 88-byte records {name[80], drop_user, 3 padding
// bytes, int32 hbna} sorted by name.  In memory the loaded records stay
// sorted and new ones are appended; find_user halves over the sorted part and
// scans the appended ones.  save_userf writes "<file>_new", syncs it and
// renames it over the index.
#pragma once

#include <cstdint>
#include <string>

namespace keskel {

struct usrrec {
    char name[80];
    char drop_user;
    char pad[3];
    int32_t hbna;
};
static_assert(sizeof(usrrec) == 88, "users.idx record layout");

inline constexpr int USERS_GROW = 1000;

// users_file_path - the index file's path
std::string users_file_path();
int users_init();
int save_userf();
const usrrec* find_user(const char* name);
int add_user(int c, const char* name);
int del_user(int c, const char* name);
int users_count();
const char* user_name(int i);
// user_drop - the drop path of record i as the login makes it; "" when the
// user has a session now (or no path can be made)
std::string user_drop(int i);
// user_maildir - the maildir of record i (the directory holding new, cur
// and tmp, as the delivery builds it); "" for none
std::string user_maildir(int i);
// user_bindir - the bin directory of record i
std::string user_bindir(int i);
// user_rec - record i; null outside 0..users_count()-1
const usrrec* user_rec(int i);
// users_index_of - position of a record find_user gave
int users_index_of(const usrrec* u);
// users_set_drop_flags - drop_user of every record from drop_users (when set)
void users_set_drop_flags();
// erase_user - remove the user's drop, bins, maildir and index record; 1
// erased, 0 refused (not found, connected, being expired)
int erase_user(int c, const char* name);
// delete_file / delete_dir - remove one file / one empty directory; 1 removed
int delete_file(const char* path);
int delete_dir(const char* path);
// delete_dir_all - remove every file of the directory; the names handled
int delete_dir_all(const char* path);
// mgr_find_user - the user index record a manager argument names ("name" or
// "name@domain", which gets the domain's prefix); -1 after the refusal
// "-ERR ... is not a valid user" was written to c
int mgr_find_user(int c, const std::string& word);
// mgr_busy_user - 1 (logged) when name has a session or its expiry runs
int mgr_busy_user(const char* name);
// users_free - forget the table (tests)
void users_free();

}  // namespace keskel
