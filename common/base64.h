// base64 - the standard base64 codec of every program
//
// One alphabet ("A-Za-z0-9+/", "=" padded) for the SMTP server's AUTH
// exchanges and MIME extraction, its outbound AUTH PLAIN, the management
// verb and the list server's file parts.  decode_base64 reads groups of four
// characters and refuses anything outside the alphabet (blanks and line
// breaks included); an incomplete last group is read as if padded, and
// nothing is read beyond the text.  encode_base64_lines writes a stream as
// lines of a fixed width, each ended by a line feed.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// decode_base64 - the bytes of buf appended to out: their number, or -1 for
// a character outside the alphabet or more than max_len bytes
int decode_base64(std::string_view buf, std::string& out, size_t max_len);
// encode_base64 - the standard encoding of from, "=" padded, into to; 1
int encode_base64(std::string_view from, std::string& to);
// encode_base64_lines - in to its end as base64 in lines of line_chars
// characters (a multiple of 4), each with a line feed; nothing for an empty
// input.  Both streams stay open.  1.
int encode_base64_lines(FILE* in, FILE* out, size_t line_chars);
