// qfile - the queue file pairs q_<N>.itm (message) and q_<N>.idx (index)
//
// The one place where both files are written and read.  que_add turns a
// received work file and a recipient chain into one or more pairs (split at
// qfile_split recipients); que_read_idx loads an index; qfile_rewrite_idx
// writes the index anew after an outbound transaction, keeping the lines it
// does not own.  Every file is written under a temporary name, flushed to
// disk and renamed into place, and the directory is synced after the rename:
// an index exists only when its message file is complete, so a crash never
// leaves a half pair that the queue scan would take for a message.  Or, for
// most messages, the pairs' record goes to the queue log (qlog.h), whose
// sync stands for all of that, and each index is written once it is done.
//
// The in-memory queue (que.cpp) plugs in through qfile_set_hooks: which
// numbers are in use, marking a finished pair, loading it into the scan
// index.  Without hooks a number counts as in use when either of its files
// exists, and nothing is loaded.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tolmar/util/fwddata.h"
#include "common/syncpool.h"

namespace tolmar {

constexpr int QUE_SCRATCH = 99999;  // never a message: the rewrite's scratch index

// file_qitm, file_qidx - paths of queue number n under work_path ("%sq_%d.itm",
// or "%s%02d/q_%d.itm" with hash_qfiles)
std::string file_qitm(int n);
std::string file_qidx(int n);

// qfile_split - recipients per pair: qfile_split clamped to 20..10000 (1000 unset)
int qfile_split();

// What the queue in memory offers the writer.  Null members take the defaults.
struct qfile_hooks {
    int (*in_use)(int n) = nullptr;                 // 1 when number n is taken
    void (*remember)(int n) = nullptr;              // mark n taken (its pair is complete)
    // load the new index (idx: the text it was written with) into the scan index
    void (*readin)(int n, const std::string& idx, long tolerance) = nullptr;
    void (*totque_add)(int count) = nullptr;        // pending-message counter
};
void qfile_set_hooks(const qfile_hooks& hooks);

// Spare files: a finished pair's files (and a channel's work file once its
// message is done) are emptied and kept under spare names ("qspare.<n>" in
// the work directory) instead of deleted, and new pairs and work files are
// made from them, so that a message costs the file system no file made and
// removed; more are made by the sync workers while few are left.  At most QFILE_SPARES are kept; a
// start-up removes those of the last run.
constexpr size_t QFILE_SPARES = 512;
// qfile_spare_name - the name for a file to be recycled into a spare, or ""
// when enough spares are kept or promised; qfile_spare_done once it is
// (kept: the file is there, emptied)
std::string qfile_spare_name();
void qfile_spare_done(const std::string& name, bool kept);
// qfile_spare_open - path made from a spare file: an exclusive make (a file
// already there is left alone, errno EEXIST) or, with replace, over whatever
// is there.  The descriptor open for writing, empty; -1 with errno when path
// could not be made so; -2 when no spare could be used (make it afresh).
int qfile_spare_open(const std::string& path, bool replace);
// qfile_spare_put - a spare renamed over path (whatever name is there
// goes), left closed; false when no spare could be used
bool qfile_spare_put(const std::string& path);
// qfile_recycle - run job, whose recycles end in names from
// qfile_spare_name, on the sync workers; each file emptied there becomes a
// spare, then then (when given) runs with the finished job
void qfile_recycle(SyncJob job, std::function<void(const SyncJob& done)> then = nullptr);
// qfile_spare_keep - the file at path (closed, in the work directory's file
// system) becomes a spare: renamed now, emptied on the sync workers; false
// when there is no room (the caller removes it)
bool qfile_spare_keep(const std::string& path);
// qfile_spares_fill - when fewer than a quarter of QFILE_SPARES are kept or
// on their way, the sync workers make empty ones up to that (called by
// qfile_spare_open), so that a queue that grows makes its files off the loop
void qfile_spares_fill();
// qfile_fresh_take - the index text pair n was just made with, once: true
// (text set) when this process made the pair and nothing has read, changed
// or removed its index since; the sender's first read of a new pair needs
// no read of the file.  qfile_fresh_drop - forget it (the pair changes or goes).
bool qfile_fresh_take(int n, std::string& text);
void qfile_fresh_drop(int n);

// qfile_spares - spares ready to be used (tests)
size_t qfile_spares();
void qfile_spares_reset();

// que_next_free - the next unused number after the last one given (wrapping to
// 1 before 99999); -1 when every number is in use
int que_next_free();
void que_next_reset();  // back to 0 (start of the process, tests)

// que_add - queue a message.  tmpfile is the message text (a work file),
// domain the text for the "domain:" line, revpath the reverse path with its
// brackets, fwds the recipients (chain order: newest first), copy unused,
// flags the MAIL FROM bits, envid/xmsgid may be null or empty.
// 1 queued, -1 error (nothing queued, files removed), -2 every recipient in
// the bit-bucket domain "null".  The caller keeps and removes tmpfile.
// Recipients in "null" get rty 1, time now and the bit-bucket status in their
// node (uinfo) as well as in the file.
int que_add(const char* tmpfile, const char* domain, const char* revpath, Fwddata* fwds, int copy,
            int flags, const char* envid, const char* xmsgid);
// que_add_then - que_add whose syncs run on the sync workers (qsync.h): the
// files are written now, and done gets que_add's result in the loop once the
// pairs are on disk or removed (at once for a failure before the syncs, and
// for everything while the workers are not enabled).  chan is the channel
// waiting for the answer (-1 none); asker as qsync_done has it.  With lent,
// the first pair's message file may be tmpfile itself under a second name
// (a link) when the text goes to the queue unchanged; *lent is set true the
// moment it is, before done can run, and from then on the caller may remove
// the name tmpfile but must never empty, rewrite or recycle the file.
void que_add_then(const char* tmpfile, const char* domain, const char* revpath, Fwddata* fwds, int flags,
                  const char* envid, const char* xmsgid, int chan, std::function<void(int result, bool asker)> done,
                  bool* lent = nullptr);

// Contents of an index file as que_read_idx gives them.
struct qidx_data {
    long lastdate = 0;
    long arrived = 0;
    std::string revpath;
    Fwddata* fwds = nullptr;  // reverse file order; owned: free with qfile_freechain
    int flags = 0;            // MAIL FROM bits, plus 0x400 when a recipient has NOTIFY bits
    std::string envid;        // "" none
    int archive = 0;
    long size = 0;            // itmsize
    std::string msgid;        // "" none
    bool has_msgid = false;
};

// que_read_idx - read index fname into out (fwds prepended to out.fwds, each a
// new node: path, uinfo = status cut to 511, orcpt ("" for "?"), flags, rty,
// time).  1 when a valid "fwd:" line and each of lastdate, arrived, revpath,
// flags and envid were seen, else 0.
int que_read_idx(const char* fname, qidx_data& out);
// que_parse_idx - que_read_idx of index text in memory
int que_parse_idx(std::string_view text, qidx_data& out);

// qfile_read - the whole of a queue file into text (one read for an index);
// false with errno when it cannot be opened or read
bool qfile_read(const std::string& path, std::string& text);

// qfile_freechain - free a chain made by que_read_idx; sets it null
void qfile_freechain(Fwddata*& chain);

// qfile_rewrite_idx - the file part of send_rewrite: copy idxpath's lines
// except lasttime:, fwd:, lastdate: and archive: (as "%s %s\n"; lines without
// a blank dropped), then "archive: %d", "lastdate: %d", "lasttime: %s" and
// one "fwd:" line per node of kept (chain order) whose keep test passes
// (null keep: all).  Written to the scratch index, synced and renamed over
// idxpath.  0 done; -1 the old index could not be read; -2 the scratch could
// not be written (the old index is left as it was).  seq is the send record
// for the log lines.
int qfile_rewrite_idx(const char* idxpath, int seq, int archive, const Fwddata* kept,
                      bool (*keep)(const Fwddata*) = nullptr);

// qfile_fwdline - one recipient line "fwd: %s %d %d %s %d %s\n"
std::string qfile_fwdline(const Fwddata& f);

}  // namespace tolmar
