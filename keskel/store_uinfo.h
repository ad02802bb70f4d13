// store_uinfo - the per-user info file beside each drop ("<drop>_inf")
//
// Lines "name value"; the POP side keeps "hbna" (bulletins delivered) and
// "used" (bytes in the bins), the administrator may add "quota", and the SMTP
// server's delivery reads "used" and "quota" without a lock.  The file is
// therefore always replaced whole (temporary file, fsync, rename), so a reader
// sees the old or the new file.  uinfo_path is the one place that names it.
#pragma once

#include <string>

#include "common/fileio.h"
#include "common/syncpool.h"

struct pop3chan;

// uinfo_path - the info file of a session: drop_dir (cut to 502) and "_inf"
std::string uinfo_path(const pop3chan* p);
// uinfo_read - load the entries of fname (forgetting the previous ones); 1, 0 unreadable
int uinfo_read(const char* fname);
// uinfo_get - value of a loaded entry, "" when there is none
std::string uinfo_get(const char* var);
// uinfo_set - write var=val into fname keeping the other entries; 1, 0 failure
int uinfo_set(const char* fname, const char* var, const char* val);
// A change of the info file made durable off the loop: the new text in a
// temporary beside it and the job (sync it, rename it over the file, sync the
// directory) that the caller gives to a SyncPool.
struct UinfoStaged {
    std::string path, tmp;
    UniqueFd fd;  // the temporary, named by job.fds
    SyncJob job;
};
// uinfo_stage - uinfo_set's change staged in st: 1 staged, 0 nothing to write
// (the file says so already), -1 could not be staged (logged; nothing left)
int uinfo_stage(const char* fname, const char* var, const char* val, UinfoStaged& st);
// uinfo_staged_done - after the pool ran st.job (done: the job it gave back):
// a temporary left by a failure removed; 1 in place, 0 failed (logged)
int uinfo_staged_done(UinfoStaged& st, const SyncJob& done);
// uinfo_owner - owner and mode of the info file (see the module comment of store_conf); 1, 0
int uinfo_owner(int uid, int gid, const char* uinfo_filename);
void uinfo_free();
