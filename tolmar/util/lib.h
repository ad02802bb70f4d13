// lib - the SMTP server's string, file and directory helpers
//
// Trimming and splitting of command lines and addresses (cmd_split,
// split_domain, split_path), the star-only matcher of the configuration's
// address patterns (match_wild_s), message ids, the work-file name, file
// status queries and the one cached directory listing that the queue and
// spool scanners share (dir_start/dir_next).  Results that the original
// design kept in static buffers come back as std::string.  Files are opened
// through the descriptor monitor (fdmon.h); log lines go through maillib.h.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/fileio.h"  // write_all and the durable writes, for every module of the server

namespace tolmar {

// conf_global - select the global settings for the life of the object, so
// that process-wide values (paths, log settings) never answer for whatever
// domain a caller happens to have selected
class conf_global {
public:
    conf_global();
    ~conf_global();
    conf_global(const conf_global&) = delete;
    conf_global& operator=(const conf_global&) = delete;

private:
    int saved_;
};

// ---- small string operations ---------------------------------------------

char* strip_crlf(char* text);          // cut at the first CR or LF; pointer to the cut
void strip_crlf(std::string& text);
void str_striplf(std::string& text);   // the text ends at its first CR or LF
// ncat - append src so that dst holds at most len characters (a longer dst is cut)
std::string& ncat(std::string& dst, const char* src, size_t len);
// get_nextword - skip blanks, tabs, CR and LF; the word runs to the next blank
// or tab; *rest points behind that separator, or at the end
std::string get_nextword(const char* text, const char** rest);
// str_remove - the text behind prefix (matched against a lower-cased copy,
// so prefix is given in lower case), in its original case; "" when absent
std::string str_remove(const char* text, const char* prefix);
// strip_brackets - drop a leading '[' or '<' and then its matching last ']' or '>'
void strip_brackets(std::string& text);

// ---- splitting ------------------------------------------------------------

// cmd_split - tokens of a command line; blanks end tokens except inside <...>
// and "..."; at most tmax-1 tokens (a warning is logged when more follow)
int cmd_split(const std::string& s, std::vector<std::string>& p, int tmax);
// split_domain - user and domain of an address; 1 when it has an '@'
int split_domain(const std::string& wrd, std::string& user, std::string& dom);
// addr_domain - the domain of an address, brackets or not, cut at '>' and at
// a '/' (an env text "to/from"); "" without an '@'
std::string addr_domain(const std::string& addr);
// split_path - the elements of a source route <@a,@b:u@c>, each in <>; any
// other path is element 0; at most tmax elements
int split_path(const std::string& s, std::vector<std::string>& p, int tmax);
// append_from_quoted - append line to out behind a '>' when it would begin
// "From " once its leading '>'s are taken away (it could pass for an mbox
// record separator); false, appending nothing, for any other line
bool append_from_quoted(std::string_view line, std::string& out);

// path_remove - drop the first hop of a source route in place:
// "<@a,@b:u@d>" becomes "<@b:u@d>", and that "<u@d>"; else unchanged
void path_remove(std::string& address);
// path_next - the next hop of a path: the first route domain of <@a,@b:u@c>,
// else the domain of <u@c>; "" for <> and for a path without brackets
std::string path_next(const char* path);
// mx_get - address n (from 1) of a blank-separated address list; "" past the end
std::string mx_get(const char* list, int n);
// lib_isip - 1 when text is a dotted IPv4 address, "[...]" brackets allowed
int lib_isip(const char* text);
// rev_add - put host in front of a reverse path as a source route (not for
// <> nor when source routes are switched off)
void rev_add(std::string& revpath, const char* host);
// dir_split - directory (with its '/', "" when none) and file name; returns file
std::string dir_split(const std::string& path, std::string& dir, std::string& file);

// ---- matching and ids ----------------------------------------------------

// match_wild_s - '*' any run, '\' makes the next character literal, all else
// literal and case-sensitive; the pattern "*" matches everything
int match_wild_s(const char* pattern, const char* text);
int match_wild_s2(const char* pattern, const char* text);  // the matcher without the "*" shortcut
// get_msgid - "<seconds><nn>@<msgid_suffix or primary domain>"
std::string get_msgid();

// ---- files ------------------------------------------------------------------

std::string file_tmp(int n);   // work file "%sm_%d.tmp" of channel n (99999: own notices)
long file_length(FILE* f);     // bytes; 2048 when the status cannot be read
long file_mod(FILE* f);        // modification time; -1 when unknown
int file_uid(FILE* f);         // owner; 0 when unknown
int file_gid(FILE* f);         // group; 0 when unknown
int lib_file_exists(const char* path);  // 1 when path opens for reading
int dupremove(const char* path);        // unlink; 0 done (logged at debug), else the failure
// lib_countfiles - how many files this process can still open (at most 200 probed)
void lib_countfiles(std::string& text);
int lib_file_copy();  // kept for its callers: does nothing, 1

// ---- the shared directory listing ------------------------------------------

void dir_start_init();
void dir_start(const char* dir, const char* pattern);
// dir_next - next name, valid until the next scan; null at the end
const char* dir_next();
void dir_close();

}  // namespace tolmar
