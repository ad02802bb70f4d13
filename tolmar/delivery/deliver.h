// deliver - local delivery of an accepted message to mbox drop files
//
// cmd_deliver reads a recipient's delivery descriptor ("%s*%s*%s*%d/%d" for a
// user's drop, "special %d/%d %s" for a file or robot target) and runs the
// writer for it; cmd_deliver_mailx appends one mbox record (separator, "From "
// line, converted lines, the headers a mailbox needs) to a drop under the
// whole-file lock (use_flock) and the dot lock (lock_id), within drop_max and
// the user's quota (per-user info file "<drop>_inf", read only).  The record
// is on disk (fsync) before a delivery counts as done; a failed write cuts
// the drop back to its length before the record, and a write cut short by a
// kill is cut back by the next holder of the drop's locks (dropmark).  Drops are opened without
// following links and changed only through the opened descriptor.
// Maildir and robot deliveries are plugged in by their module
// (deliver_set_hooks); without them those deliveries fail temporarily.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolmar/util/fwddata.h"
#include "common/mbox.h"

namespace tolmar {

// Results of the writers.  DLV_HELD: nothing written, the drop is held for
// another message's record (deliver_defer).  DLV_RETRY (deliver_try only):
// a temporary failure of an mbox or file target to be tried again after
// DELIVER_RETRY_MS.
enum : int { DLV_OK = 0, DLV_TEMP = 1, DLV_DROPFULL = 2, DLV_QUOTA = 3, DLV_HELD = 4, DLV_RETRY = 5 };

// A temporary failure of an mbox or file target is tried again this many
// times, this far apart, before it counts.
constexpr int DELIVER_RETRIES = 2;
constexpr unsigned DELIVER_RETRY_MS = 1000;

// The message being delivered: the work file and its envelope sender.
struct deliver_msg {
    int chan = 0;          // channel, for log lines
    std::string workfile;  // the message text (work file, SMTP dots kept)
    std::string revpath;   // envelope sender as received, brackets included
};

// Writers that live elsewhere (maildir, robots), with the arguments and
// results of cmd_deliver_maildir and cmd_deliver_robot.
struct deliver_hooks {
    int (*maildir)(const std::string& mailpath, const std::string& to, const std::string& workfile,
                   const std::string& revpath, const std::string& actual_dest, int uid, int gid,
                   const std::string& rcpt, long quota) = nullptr;
    int (*robot)(int c, const std::string& robot, int uid, int gid, const std::string& from,
                 const std::string& rcpt) = nullptr;
};
void deliver_set_hooks(const deliver_hooks& hooks);

// deliver_entry - deliver message m to entry: 0 delivered, 1 temporary
// failure, 2 drop too big, 3 over quota; on failure entry->uinfo holds the
// failure text.  The attempts
// after a temporary failure are waited for here (callers outside the loop)
int deliver_entry(const deliver_msg& m, Fwddata* entry);
// deliver_try - attempt number attempt (0 the first) of deliver_entry: its
// result, or DLV_RETRY when the caller is to call again with attempt + 1
// once DELIVER_RETRY_MS have passed (entry->uinfo is left as it was)
int deliver_try(const deliver_msg& m, Fwddata* entry, int attempt);

// Records appended to an mbox drop whose sync is made off the loop.  The
// drop stays open, locked (whole-file and dot lock) and marked as a hold
// until deliver_settle, so nothing else is appended behind records that a
// failed sync must cut off again.  Records for a drop already held that
// come before its sync is out (the recipients of one message, the messages
// let go together by deliver_run_released) are appended behind the others
// and covered by the same one sync (deliver_flush).
struct drop_pending;
struct drop_hold {
    std::string mailpath;
    int fd = -1;               // the drop, to be synced
    long L0 = 0;               // its length before the first record
    long end = 0;              // its length after the last record
    bool noted = false, created = false;
    DropLock lock;             // its locks, and the append note while noted
    int isdrop = 0, uid = 0, gid = 0;
    struct stat fst {};        // as found when locked
    bool out = false;          // its sync has been submitted
    uint64_t job = 0;          // that sync (qsync.h)
    bool settled = false;
    std::vector<std::shared_ptr<drop_pending>> records;  // in the order appended
};
struct drop_pending {
    drop_hold* hold = nullptr;  // alive until settled
    long L = 0;                 // the drop's length before this record
    Fwddata* entry = nullptr;   // the recipient, and its failure text
    const char* failtext = "";
    bool settled = false;
    int result = DLV_OK;        // once settled: DLV_OK or DLV_TEMP
    // run once settled (by deliver_settle), when set by then
    std::function<void(drop_pending&)> on_settled;
};
using drop_list = std::vector<std::shared_ptr<drop_pending>>;

// deliver_defer - from now on (sink null: no longer) an mbox record that is
// written whole goes to sink instead of being synced; cmd_deliver_mailx
// answers DLV_OK for it, and deliver_flush sends it to the disk with the
// other records of its drop.  A delivery that meets a drop held for records
// whose sync is not out yet appends behind them.  One that meets a hold
// whose sync is out: with blocked given, writes nothing, answers DLV_HELD
// and names the hold in *blocked (the caller waits with
// deliver_when_released and delivers again); else waits for that sync
// (qsync_settle).  Without a sink, a hold not out yet is synced and
// settled first.
void deliver_defer(drop_list* sink, const drop_hold** blocked = nullptr);
// deliver_flush - one sync job for each hold whose sync is not out yet;
// nothing while deliver_run_released is running what was let go (it flushes
// once they have all had their turn, so that their records share the syncs)
void deliver_flush();
// deliver_when_released - fn runs from deliver_run_released once hold h
// has been settled (at the next call when it already is); waiters of one
// hold run in the order they came
void deliver_when_released(const drop_hold* h, std::function<void()> fn);
// deliver_run_released - run what waited for holds settled since the last
// call, then flush (called in the loop after settling; nothing while a
// delivery is under way, from within which a sync was waited for)
void deliver_run_released();
// deliver_settle - the end of a hold once its sync ran (err 0 done, else
// its errno): on a failure cut back to its length before the first record,
// so every record it covered fails (DLV_TEMP); unmarked, unlocked, closed;
// then each record's on_settled
void deliver_settle(drop_hold& h, int err);

// user_decode - split an ordinary descriptor; 1 done, 0 malformed (then the
// fallback "error@error" / "error.msg" / "" / 0 / 0)
int user_decode(const std::string& uinfo, std::string& addr, std::string& drop, std::string& fwd,
                int& uid, int& gid);

// cmd_deliver_mail - cmd_deliver_mailx inside profiler slot 2
int cmd_deliver_mail(const std::string& mailpath, const std::string& to, const std::string& workfile,
                     const std::string& revpath, const std::string& actual_dest, int uid, int gid,
                     int isdrop, const std::string& rcpt, long quota, int archive);
// cmd_deliver_mailx - append one record to mailpath (isdrop 1 a user's drop,
// 0 a file target written with the target's identity); quota in bytes, 0 none
int cmd_deliver_mailx(const std::string& mailpath, const std::string& to, const std::string& workfile,
                      const std::string& revpath, const std::string& actual_dest, int uid, int gid,
                      int isdrop, const std::string& rcpt, long quota, int archive);

// umowner - mode (0600, or 0660 with the check_gid group) and owner of the
// open file fd (path only for the log); 1 owner set, 0 failure.  known, when
// given, is the file's current status: what already matches is left alone.
int umowner(int fd, const std::string& path, int uid, int gid, const struct stat* known = nullptr);

// deliver_info - the per-user info file of a drop: used bytes (-1 none) and
// own quota in bytes (-1 none); 1 when the file was read
int deliver_info(const std::string& drop, long& used, long& quota);

// deliver_convert - the record lines made from a work file's lines (tests and
// the archive): state carried between calls of one message
struct deliver_conv {
    bool inhdr = true;
    bool has_msgid = false, has_retpath = false, has_date = false, has_xrcpt = false;
    std::string revpath, rcpt;
    std::string prim, rdom;  // primary host domain, recipient domain (rewrites)
    bool substitute = false; // vdomain_substitute applies
    bool quiet = false;      // no log lines (a pass that only measures the record)
    std::string msgid, date; // the added headers' values, made once per record
};
// deliver_line - convert one work-file line (with its LF) into out (appended)
void deliver_line(deliver_conv& st, std::string_view line, std::string& out);
void deliver_line(deliver_conv& st, const std::string& line, std::string& out);

}  // namespace tolmar
