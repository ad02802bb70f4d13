// holvet_users - the user file and its hashed index
//
// users.dat holds one user a line: name, password, two unused fields, the
// full name, the groups, and after the sixth ":" an attribute text of
// key="value" items that is handed to the servers unchanged ("name" and
// "usergroups" items are added from fields 5 and 6).  Lines of fewer than
// five fields, without any ":" or beginning with "#" are skipped.  The whole
// file is held in 2000 buckets by str_hash of the lower-cased name, a later
// line for a name before an earlier one.  Replies go out through logprintf.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

namespace holvet {

// Text helpers (ASCII letter case only).
std::string strlwr(std::string s);
int zstrcmpnc(const std::string& a, const std::string& b);
int zstrncmpnc(const std::string& a, const std::string& b, size_t n);
// zstrstrnc - 1 when s2 occurs in s1 without regard to case; an empty s2 never does
int zstrstrnc(const std::string& s1, const std::string& s2);
// quote_check - "Invalid Data" for a text holding a double quote, else the text
std::string quote_check(const std::string& s);
// token_split2 - the pieces of s between sep; an empty piece after a final
// separator is not counted
std::vector<std::string> token_split2(const std::string& s, char sep);
// split_words - the non-empty runs of s between any of the characters in seps
std::vector<std::string> split_words(const std::string& s, const char* seps);
// read_piece - the next line of f of at most limit characters, its LF kept;
// the rest of a longer line comes with the next call.  false at the end.
bool read_piece(FILE* f, std::string& line, size_t limit);

constexpr int kBuckets = 2000;
// str_hash - bucket of s among max buckets
int str_hash(const std::string& s, int max);

struct User {
    std::string user;     // field 1, lower-cased
    std::string pass;     // field 2 as stored
    std::string pellor3;  // fields 3 and 4, kept unused
    std::string pellor4;
    std::string pellor5;  // full name
    std::string pellor6;  // groups
    std::string info;     // attribute text with the added items
    User* next = nullptr; // next record of the bucket
};

// parse_user - the record of one line (its LF already removed); false when
// the line is skipped (with its debug message)
bool parse_user(const std::string& line, User& u);

// The index of the user file.
void free_index();
// build_index - read the user file again; 0 when it could not be opened
int build_index();
// users_count - records in the index
int users_count();
// record_mtime - note the user file's current state (at start)
void record_mtime();
// has_changed - true when the user file changed since it was last looked
// at; looks at most once a second
bool has_changed();

// db_check - find user (any case); with pass null a found user succeeds,
// else the password decides.  info gets the attribute text.
int db_check(const std::string& user, const std::string* pass, std::string& info);
int auth_check(const std::string& user, const std::string& pass);
int auth_lookup(const std::string& user);
int auth_search(const std::string& match);

}  // namespace holvet
