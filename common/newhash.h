// newhash - drop-path hashing and the escaping of user names in file names
//
// Every program that finds a drop file, bin directory or list drop by user
// name builds the path here, so the layout is the same for the SMTP server,
// the POP server and its slave, and the list server.  A user's file sits in a
// subdirectory named by a short hash of the name (levels 0 to 3, key
// hash_spool); characters that may not appear in file names (key
// invalid_chars, "/" always among them) and the comma are written as ","
// followed by two hex digits.  Results are returned as std::string in place
// of the historical static buffers; nothing here reports or logs.
#pragma once

#include <string>

// hash_new - rewrite the base directory dir in place into the hashed directory
// (append 0) or the full path with the encoded name (append 1).  invalid is the
// set of characters to escape (null or empty: "/" alone; "/" is always added).
// userpart, when not null, receives the encoded name.  1 on success; 0 with dir
// emptied when dir or name is empty, the name leaves no hash input or encodes
// to nothing, ".", or "..", the level is not 0 to 3, or the result would be
// longer than HASH_MAXPATH characters.
int hash_new(std::string& dir, const char* name, const char* invalid, int level, int append,
             std::string* userpart = nullptr);

// encode_invalid - the name with invalid characters and "," escaped; "" for an empty name
std::string encode_invalid(const char* name, const char* invalid);

// decode_invalid - escapes turned back into characters; a "," not followed by two
// hex digits is copied as it stands
std::string decode_invalid(const char* name);

// encode_last - encode, in place, the part of path after its last "/" (the whole
// path when it has no "/")
void encode_last(std::string& path, const char* invalid);

// The longest path hash_new hands back; longer results are refused, not cut.
inline constexpr size_t HASH_MAXPATH = 498;
