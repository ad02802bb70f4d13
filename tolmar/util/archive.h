// archive - day files of the message archive and their daily culling
//
// With archive_out_dir set, every finished outgoing queue message is copied
// into <dir><YYYYMonDD>.out as an mbox record (separator "From mail
// archiver  <date>", ">From" quoting, queue dot-stuffing undone, copies cut at
// archive_msg_size KB).  check_archive runs at start and at each day change:
// it removes the day files older than archive_days and culls the oldest ones
// while a directory holds more than archive_limit, or, with archive_batch
// set, only writes the batch file "archive" for an outside job.
#pragma once

#include <string>

namespace tolmar {

void archive_out(int qn);
// archive_out_path - the copy itself, for the message file at path
void archive_out_path(const char* path);
std::string archive_dayfile(const char* dir, int daysago, const char* ext);
void check_archive();
void archive_rotate(const char* dir);
void archive_dobatch();

}  // namespace tolmar
