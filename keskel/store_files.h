// store_files - bins, message indexes, the bin index and the folder index
//
// A user's burst mail lives in one bin directory: "binNNNNN.dat" files of
// framed messages ("<< %8ld\n", the text, ">>\r\n"), "bin.idx" (fill of every
// bin), "msg.idx" / "fldrNNN.idx" (one msgrec per message of a folder) and
// "fldrs.idx" (folder names).  Readers go by the offsets of the message
// index.  The commit after QUIT, a user deletion or an expiry runs
// close1_midx, compact_bins, close_bidx and close2_midx in that order (the
// last two as close_indexes).
//
// Durability: every index rewritten whole goes through a temporary file,
// fsync and rename; a compacted bin is built beside the old one and renamed
// over it in one step; the message index is written as soon as offsets have
// changed.  No store file is ever opened through a symbolic link.
// Results: 1 ok, 0 failure (logged), unless a function says otherwise.
#pragma once

#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/syncpool.h"
#include "keskel/store_chan.h"

inline constexpr int STORE_MAXMSGS = 100000;   // records per index
inline constexpr int STORE_MAXBINS = 100000;   // bin records
inline constexpr int BIN_FULL = 4000000;       // a bin takes messages while fsize <= this
inline constexpr int BIN_REUSE = 1999999;      // a bin is taken up again while fsize <= this
inline constexpr int FRAME_LEN = 12;           // "<< %8ld\n"
inline constexpr int FRAME_END_LEN = 4;        // ">>\r\n"
inline constexpr long FRAME_MAXSIZE = 99999999;  // largest text the frame line can hold
inline constexpr const char* FRAME_END = ">>\r\n";

// set_user_encoded - user_encoded from the login name (escaped, 79 characters)
void set_user_encoded(pop3chanPtr p);
// bin_dirname - the user's bin directory
std::string bin_dirname(const pop3chan* p);
// bin_fname - path of bin b
std::string bin_fname(pop3chanPtr p, int b);
// idx_name - "msg.idx" for folder 0, else "fldr%03d.idx"
std::string idx_name(int n);
// store_path - a file of the bin directory
std::string store_path(const pop3chan* p, const std::string& name);
// frame_line - the frame line of a message of size bytes
std::string frame_line(long size);

int openbin(pop3chanPtr p, long o, int b);
// openbin_fd - the descriptor of bin b, opened as openbin opens it but not
// positioned (for reads at an offset); -1 when it cannot be opened (logged)
int openbin_fd(pop3chanPtr p, int b);
int open_bin_idx(pop3chanPtr p, binhdr* bidxhdr);
int fix_bin_idx(pop3chanPtr p);
int nextbin(pop3chanPtr p, binrec* brec);
// loadindexes - both indexes into memory, their headers brought up to the
// counts in p after the records they count are synced.  wrote false: this
// process added no record since the files were opened, so a header that
// says so already needs no sync (whoever wrote the records synced them
// before writing the header that counts them).
int loadindexes(pop3chanPtr p, binhdr* bidxhdr, keskel::msghdr* midxhdr, bool wrote = true);
int close1_midx(pop3chanPtr p);
// finish_compaction - put in place what a compaction cut short after its
// commit left (see compact_bins); called by whoever opens a user's store
// before it reads an index.  1 nothing left to do, 0 it could not be
// finished (logged; the indexes must not be read)
int finish_compaction(pop3chanPtr p);
// compact_bins - number of bins compacted; 0 on failure too (logged).  The
// compacted bins and both indexes that describe them are committed together
// through a note in the bin directory, so a kill at any moment leaves either
// the old store or the new one to be read.  With gone_later, a compaction
// that only empties bins makes no commit of its own: the bins are named there
// for the caller to remove once it has rewritten both indexes (which no
// longer count them) and they are on disk.
int compact_bins(pop3chanPtr p, std::vector<std::string>* gone_later = nullptr);
int close_bidx(pop3chanPtr p);
int close2_midx(pop3chanPtr p);
// close_indexes - close_bidx then close2_midx with one sync of the bin
// directory for both; 1 when both were written
int close_indexes(pop3chanPtr p);
// The rewrite of close_indexes in two halves, for its syncs to be made off
// the loop (common/syncpool): stage_indexes writes both index images to
// temporaries beside them with their final permissions and gives a job for
// each (sync the file, rename it over the index, sync the bin directory),
// not yet run; staged_done, once both jobs have run, logs and removes what
// failed as close_indexes does and gives its result (p null: the session has
// gone, nothing is reopened).  A job that failed at the directory sync has
// its file in place, as in close_indexes.
struct StagedIndexes {
    struct File {
        SyncJob job;
        UniqueFd fd;           // the temporary, named by job.fds
        std::string tmp, path;
    };
    File bidx, midx;
    std::string user, folder;  // for the log lines
};
// stage_indexes - false (nothing left staged) when either could not be
// written: the caller then rewrites them with close_indexes
bool stage_indexes(pop3chanPtr p, StagedIndexes& s);
// staged_drop - a staged pair that will not be synced: temporaries removed
void staged_drop(StagedIndexes& s);
int staged_done(pop3chanPtr p, StagedIndexes& s);
// get_msgidx - load the message index of folder 0 (msg.idx of the user's bin
// directory, found as the login makes it) into msgs; 1, or 0 logged
int get_msgidx(pop3chanPtr p);
// store_index_count - count in the header of the message index name, quietly:
// -1 no such file, -2 a damaged one
int store_index_count(pop3chanPtr p, const std::string& name);
// get_nmsgs - count in the header of index file cfolder; -1 missing or bad
int get_nmsgs(pop3chanPtr p, const char* cfolder);
int get_fidx(pop3chanPtr p);
// set_permissions - with set_user_owned mode set_perms and owner uid:gid,
// otherwise mode noset_perms
void set_permissions(const char* filename, int uid, int gid, int set_perms, int noset_perms);
void set_permissions_fd(int fd, const char* filename, int uid, int gid, int set_perms,
                        int noset_perms);
// store_set_commit_hook - called at the steps of the store's commits, for
// tests to stop a process there: the burst's "noted" (what is about to be
// committed is on disk), "committed" (the index holds the new messages, the
// old drop is not yet emptied), "returning" (about to put messages too large
// for the store back into the live drop), "returned" and "emptied" (its
// note is not yet removed);
// the maildir burst's "maildir-noted" and "maildir-committed"; the
// compaction's "compacting" (new bins built, nothing committed) and
// "compacted" (committed, nothing yet in place)
void store_set_commit_hook(void (*hook)(const char* step));
// store_commit_step - report a step to the hook
void store_commit_step(const char* step);
// store_sync - flush and fsync a stream; 0 or -1
int store_sync(FILE* f);
// store_datasync - flush and fdatasync a stream (its data and what is needed
// to read it back, such as its size); 0 or -1
int store_datasync(FILE* f);
