// list - the list definitions lists.dat, the counters info.dat and the
// members' file users.lst
//
// read_lists builds the chain of lists from lists.dat (44 keys, L_LIST to
// L_LANGUAGE_FILE; a key repeated in one list is joined with ","); the chain
// runs in the reverse of the file's order, and so does every walk over it.
// Each list has a directory under brusk_path (its name with "." turned into
// "_") holding info.dat (archive counter and statistics) and users.lst (one
// member a line).  The members are read through a cache that lives 2 seconds;
// a change is written at once and becomes the cache.  info.dat and users.lst
// are replaced whole (common/fileio.h), so a crash leaves the old or the new
// file.  Also the getters of the list values, the list's three addresses and
// the moderator test.
#pragma once

#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brusk {

enum ListKey {
    L_LIST = 0, L_PATH, L_ARCHIVE, L_QUOTA, L_REPLY_TO_USER, L_MAX_SIZE, L_FROM_LIST, L_MODERATOR,
    L_STATUS_INTERVAL, L_SUBJECT_PREFIX, L_ACCESS_JOIN, L_ACCESS_PUT, L_ACCESS_GET, L_ACCESS_WHO,
    L_ACCESS_POST, L_ACCESS_OVERWRITE, L_WEB_ABS, L_WEB_REL, L_WEB, L_BOUNCE_REMOVE, L_DIGEST_ONLY,
    L_DIGEST_DAYS, L_DIGEST, L_DOMAIN, L_TITLE, L_INVISIBLE, L_ACCESS_LEAVE, L_PASSWORD,
    L_JOIN_COOKIE, L_FROM, L_FOOTER, L_MAX_PER_USER, L_LIST_GLOBAL, L_SKIP_POSTMASTER_CHECK,
    L_SKIP_MAILER_CHECK, L_FORWARD_FROM_USER, L_FOOTER_HTML, L_JOIN_COOKIE_SUBJECT, L_ACCESS_BLOCK,
    L_LOG_BOUNCE, L_MAX_USERS, L_NO_WELCOME_MESSAGE, L_NO_PROCESSED_MESSAGE, L_LANGUAGE_FILE,
    L_NKEYS
};

// Statistics rows.
enum StatRow { S_LIST = 0, S_SENT, S_BOUNCES, S_REQUESTS, S_LOOP, S_JOINED, S_LEFT, S_NROWS };
inline constexpr int STATS_MAX = 20;
extern const char* const stats_names[S_NROWS];

// Member flags in users.lst's "t:" field.
inline constexpr int U_DIGEST = 1, U_DISABLED = 2, U_HOLIDAY = 4;

struct User {
    std::string name;  // the member's address
    std::string full;  // full name
    std::string pass;  // pending join cookie, "" when none
    int isdigest = 0, disabled = 0, isholiday = 0;
};
// A chain of members; the front is the head.
using Users = std::deque<User>;

struct List {
    std::optional<std::string> values[L_NKEYS];
    time_t users_time = 0;     // when the member cache was filled
    bool users_loaded = false;
    Users users;               // the member cache
    int upto = 0;              // the last archived post
    long stats_n[STATS_MAX] = {};
    long stats_k[STATS_MAX] = {};
    int current_users = 0;
};

// Loading.
int read_lists(const std::string& path);
void list_free();
int list_reload(const std::string& path);
int list_read_info(List* list);
int list_write_info(List* list);
// The chain, head first; list_top is its head or nullptr.
const std::vector<std::unique_ptr<List>>& lists();
List* list_top();
// list_key_find - the key number of name (any case), -1 when unknown
int list_key_find(const std::string& name);
const char* list_key_name(int n);
// list_lang_change - select the list's translation file, or English
void list_lang_change(const List* list);

// Values and counters.
const std::string& l_str(const List* list, int n);
int l_true(const List* list, int n);
int l_notfalse(const List* list, int n);
long l_num(const List* list, int n);
long list_max_size(const List* list);
long max_per_hour(const List* list);
void stats_add(List* list, int index, long bytes);
int l_current_users(const List* list);
void l_current_users_inc(List* list);

// Finding lists and their addresses.
List* list_find_name(const std::string& name);
std::string l_nameonly(const List* list);
std::string list_domain(const List* list);
std::string list_email(const List* list);
std::string list_request(const List* list);
std::string list_bounce(const List* list);
// list_dir - the list's directory under brusk_path
std::string list_dir(const List* list);

// Members.
std::string users_path(const List* list);
Users users_read(List* list);
int users_write(List* list, const Users& chain);
Users& list_users_read(List* list);
void list_users_set(List* list, Users chain);
User* users_add(Users& chain, const std::string& name, const std::string& full, const std::string& cookie,
                int isdigest, int disabled, int isholiday);
int users_del(Users& chain, const std::string& name);
User* users_find(Users& chain, const std::string& name);
Users users_normal(const Users& chain);
Users users_digest(const Users& chain);
// users_line - the users.lst line of one member, with its line feed
std::string users_line(const User& u);

// Moderator test.
bool list_ismod(const List* list, const std::string& address);
void list_setmod(int flag);

}  // namespace brusk
