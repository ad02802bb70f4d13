// store_util - small helpers the POP side's programs share
//
// Pattern lists of the access settings (list_match), the date of generated
// header lines (rcvd_date), directory listings by wildcard, directory
// creation, free space, reply translation, a few text helpers, and files
// opened without following symbolic links.  Files are replaced whole through
// the common library's durable writer (fileio.h); match_wild itself is the
// common library's (wildrep.h).
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <sys/types.h>
#include <vector>

// list_match - comma-separated patterns, case-insensitive, "!" (or "@") items
// negate; the last matching item decides; 0 when none matches
int list_match(const char* lwild, const char* name);
// rcvd_date - "Www, DD Mmm YYYY hh:mm:ss " and the zone (timezone setting or +hhmm)
std::string rcvd_date();

// wild_find2 - names in dir matching pattern (no "." or ".."), at most 1000;
// the count.  *failed (when given) tells a directory that could not be read
// from an empty one.
int wild_find2(const char* dir, const char* pattern, std::vector<std::string>& names,
               bool* failed = nullptr);
// wild_find_any - 1 when any name but "." and ".." matches
int wild_find_any(const char* dir, const char* pattern);
inline constexpr int MAXWILD = 1000;

// ux_mymkdir - create one directory with exactly mode; 0 made, -1 not.  The
// creation mask is left at 0117 afterwards, as the POP side always had it.
int ux_mymkdir(const char* dir, mode_t mode);
// file_exists - 1 when the file can be opened for reading
int file_exists(const char* name);
// lib_freespace - kilobytes free on the file system of path; -1 unknown
long lib_freespace(const char* path);
// my_lang_get - a reply translated through language_file_keskel, keeping a
// leading "-DEAD ", "-ERR " or "+OK " as it is
std::string my_lang_get(const char* reply);

void strip_crlf(std::string& s);
// strip_spaces / strip_ - remove every blank / every "_"
void strip_spaces(std::string& s);
void strip_(std::string& s);
// mystrlwr - lower-case the ASCII capitals in place
std::string& mystrlwr(std::string& s);
// ncat - append src keeping dst at most len characters
std::string& ncat(std::string& dst, const char* src, size_t len);
// ssnprintf - at most count - 2 characters of the formatted text into buf
// (count bytes, always terminated); the full length of the text
int ssnprintf(char* buf, size_t count, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// token_split - split text at runs of separator characters; at most tmax - 5
// tokens (the rest is not taken, with a message); the count
int token_split(const std::string& text, std::vector<std::string>& table, const char* separators, int tmax);
// dir_exists - 1 when the directory can be opened
int dir_exists(const char* path);
// wild_find - wild_find2 on the current directory
int wild_find(const char* pattern, std::vector<std::string>& names);
// lib_test_files - how many files the process can hold open (256..4000)
int lib_test_files(int askedfor);
// xisnumber - 1 when the text holds only digits, ",", "." and "*"
int xisnumber(const char* s);
// get_nextword - the next word of *rest (double quotes group), advancing *rest
std::string get_nextword(const char** rest);

// store_open - open(2) that never follows a symbolic link in the last component
// and marks the descriptor close-on-exec; -1 with errno
int store_open(const char* path, int flags, mode_t mode = 0);
// store_fopen - store_open wrapped in a stdio stream ("r", "r+", "a", "w" for
// create-or-truncate); null with errno
FILE* store_fopen(const char* path, const char* mode, mode_t create_mode = 0600);
// StoreProfile - times one use of a profiler slot for the life of the object
struct StoreProfile {
    explicit StoreProfile(int slot);
    ~StoreProfile();
    StoreProfile(const StoreProfile&) = delete;
    StoreProfile& operator=(const StoreProfile&) = delete;
    int slot;
};
// mdrop_malloc_note - log one table allocation of the store: "mdrop_malloc:
// %d bytes from %s %d" (size, source file name, line) at debug level, at
// info level above 100000 bytes so that large index loads show in the log
void mdrop_malloc_note(const char* file, int line, size_t bytes);
// mdrop_malloc - size a store table to n zeroed records, with its log line;
// false (and an empty table) when the memory cannot be had
template <typename T>
bool mdrop_malloc(const char* file, int line, std::vector<T>& table, size_t n) {
    mdrop_malloc_note(file, line, n * sizeof(T));
    try {
        table.assign(n, T{});
    } catch (const std::bad_alloc&) {
        table.clear();
        return false;
    }
    return true;
}
#define MDROP_MALLOC(table, n) mdrop_malloc(__FILE__, __LINE__, (table), (n))

// store_user_name_ok - 0 for names that are empty, too long, or hold white
// space or control characters (they would shift fields of helper protocols)
int store_user_name_ok(const char* user);
