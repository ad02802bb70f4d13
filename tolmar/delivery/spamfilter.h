// spamfilter - the keyword filter and the MIME tracker of received lines
//
// The keyword filter is a numbered list of accept and reject rules read from
// the filter file (msg_filter, else /etc/vkfilter.txt): header rules match a
// header's value by wildcard, body rules match a substring of a body line,
// attachment rules match the names of MIME parts.  The MIME tracker follows
// the multipart structure of a message one line at a time, notes a banned
// attachment in the session (mimebadattach) and decodes base64 parts with
// the extract_mime extensions into files for the virus checker.  The rules
// are process-wide; the per-message state lives in the session record.
#pragma once

#include <memory>
#include <string>

#include "tolmar/util/msgctx.h"

namespace tolmar {

extern int dospam;   // header and body rules loaded; 0 = keyword filter off

// ini_spam - (re)load the filter file; reload 0 at start, 1 at a reload
void ini_spam(int reload);
// spam_checkline - 0 no rule, +n accept rule n won, -n reject rule n won
int spam_checkline(const char* line, int inbody);
// mime_checkline - advance channel c's MIME tracker by one line
void mime_checkline(int c, const char* line, int inbody);
MimeInfo* mime_alloc();
void mime_free(MimeInfo* m);
// mime_clear - end of a transaction on channel c: free the MIME records,
// close the decoding file, remove every decoded file
void mime_clear(int c);
// show_filters - list rules to channel c (a rule number, or a search pattern)
void show_filters(int c, const char* arg);
// spam_install_hooks - plug the filter and the tracker into DATA
void spam_install_hooks();

}  // namespace tolmar
