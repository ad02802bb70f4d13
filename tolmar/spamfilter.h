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

namespace tolmar {

constexpr int MIME_PARTS = 10;      // parts examined per level
constexpr int MIME_MAXDEPTH = 50;   // nested multipart levels followed

struct MimeInfo {
    int substate = 0;   // 0 none, 1 expecting the part's Content-Type, 2 inside it, 3 ended
    int inbody = 0;     // 0 in the current part's headers, 1 in its body
    int parts = 0;      // parts seen so far
    int mimedecode = 0; // 1 while the current part is decoded to a file
    int inchild = -1;   // index of the open sub-level, -1 none
    std::string sep;    // the boundary
    std::string partname[MIME_PARTS];
    std::unique_ptr<MimeInfo> children[MIME_PARTS];
    int parttype[MIME_PARTS] = {};
};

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
