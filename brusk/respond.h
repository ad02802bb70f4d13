// respond - mails of requested files, archived posts and response templates
//
// "get" and "send" mail a file of the list's files directory, or a range of
// its archived posts, to the sender: text files (by their name) as a plain
// message with the empty sender, everything else as a multipart/mixed mail
// with one part per file (base64, or the post's text as message/rfc822) and
// the list's bounce address as sender.  Joining, leaving and "help" mail a
// template (join.tpl, leave.tpl: the list's own, else the one in brusk_path)
// whose leading "-" lines are header lines and in which each "%%name%%" is
// replaced by a variable (list, h_user, list-request, list-name,
// list-domain).  Every mail is built in brusk_path/send.tmp and handed to the
// mail client.  Results: 1 when the mail was handed on, 0 otherwise.
#pragma once

#include <cstdio>
#include <string>

namespace brusk {

struct List;

// MIME_MAX_PARTS - the most archived posts one mail carries
inline constexpr int MIME_MAX_PARTS = 100;

// mime_file - mail the file at path, or (last >= 1) the archived posts first
// to last, to `to`
int mime_file(List* list, const std::string& path, const std::string& to, int first, int last);
// mime_add_file - one MIME part for the file at path, with boundary text b;
// 0 (and a "Cannot read" reply) when the file cannot be read
int mime_add_file(List* list, const std::string& path, const std::string& b, FILE* out);
// mime_file_text - mail a text file as a plain message
int mime_file_text(List* list, const std::string& path, const std::string& to);
// mime_type - the content type that the file's name gives
const char* mime_type(const std::string& path);
// mime_is_text - the name marks a text file (.txt .info .inf .asc .bat .cmd)
bool mime_is_text(const std::string& path);

// respond_file - mail the template named tmpl ("join.tpl", "leave.tpl") to `to`
int respond_file(List* list, const std::string& to, const std::string& tmpl);

// Template variables: at most 500; var_find ignores letter case and gives
// "" for an unknown name.
void var_clear();
void var_set(const std::string& name, const std::string& value);
const std::string& var_find(const std::string& name);
// tpl_replace_vars - line with each "%%name%%" replaced, left to right, never
// expanding an inserted value; at most 999 characters
std::string tpl_replace_vars(const std::string& line);

}  // namespace brusk
