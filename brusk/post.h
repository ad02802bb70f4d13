// post - posting to a list's members, the archive, the daily digest and
// the daily removal report
//
// list_send rewrites a post's headers once into cur.tmp (Reply-To, Return-Path
// and Received renamed with "X-", the password header dropped, the subject
// prefixed, X-Mailing-List and the list's Reply-To added) and sends that to
// the members of single posts; the same text then goes to the archive
// (archive/N.msg, N = upto) and to the digest collection digest.in.  The
// daily work, at the first turn after local midnight, mails each list's
// digest to its digest members and the members that bounces removed to its
// moderator.  The per-member header and the footers are added on the wire by
// the mail client.
#pragma once

#include <cstdio>
#include <string>

namespace brusk {

struct List;

// The boundary of the digest's parts.
inline constexpr const char* DBOUNDARY = "BruskMimeBoundary";

// list_send - post the message in file to the list; 1 sent, 0 when the
// rewritten copy cannot be written (nothing is sent then)
int list_send(List* list, FILE* file);
// post_rewrite - the post in in (from where it stands) as the members get
// it, written to out
void post_rewrite(const List* list, FILE* in, FILE* out);
// archive_save - archive the post in file (from its start) when the list
// has archive set
void archive_save(List* list, FILE* file);
// digest_add - append the post in file (from its start) to digest.in
void digest_add(List* list, FILE* file);
// digest_send - mail the collected digest to the digest members, if any
void digest_send(List* list);
// remove_send - mail removed.log to the moderator and rotate it, if any
void remove_send(List* list);
// daily_work - at the first call after the local day changed, the digest
// and the removal report of each list; the first call only notes the day
void daily_work();
// daily_reset - forget the noted day (the next call only notes it again)
void daily_reset();

// append_file - copy the file at path into out; 0 when it cannot be read
int append_file(FILE* out, const std::string& path);
// file_archive, file_files - the list directory, "archive" or "files", name
std::string file_archive(const List* list, const std::string& name);
std::string file_files(const List* list, const std::string& name);

}  // namespace brusk
