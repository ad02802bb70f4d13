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

#include "cmd_chan.h"  // Fwddata

namespace tolmar {

// Results of the writers.  DLV_HELD: nothing written, the drop is held for
// another message's record (deliver_defer).
enum : int { DLV_OK = 0, DLV_TEMP = 1, DLV_DROPFULL = 2, DLV_QUOTA = 3, DLV_HELD = 4 };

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

// cmd_deliver - deliver the message of channel c (its work file and revpath)
// to entry: 0 delivered, 1 temporary failure, 2 drop too big, 3 over quota.
// On failure entry->uinfo holds the failure text.
int cmd_deliver(int c, Fwddata* entry);
// deliver_entry - cmd_deliver for a message given directly
int deliver_entry(const deliver_msg& m, Fwddata* entry);

// A record appended to an mbox drop whose sync the caller makes (off the
// loop): the drop stays open, locked (whole-file and dot lock) and marked
// until deliver_settle, so nothing else is appended behind a record that a
// failed sync must cut off again.
struct drop_pending {
    std::string mailpath;
    int fd = -1;               // the drop, to be synced
    long L = 0;                // its length before the record
    bool flocked = false, dot_held = false, noted = false, created = false;
    int isdrop = 0, uid = 0, gid = 0;
    struct stat fst {};        // as found when locked
    Fwddata* entry = nullptr;  // the recipient, and its failure text
    const char* failtext = "";
    uint64_t job = 0;          // the sync job once submitted (qsync.h)
    bool settled = false;
    int result = DLV_OK;       // deliver_settle's, once settled
};
using drop_list = std::vector<std::shared_ptr<drop_pending>>;

// deliver_defer - from now on (sink null: no longer) an mbox record that is
// written whole goes to sink instead of being synced; cmd_deliver_mailx
// answers DLV_OK for it, the caller syncs every fd and settles each.  A
// delivery that meets a drop still held this way by a record of its own
// (its sync not out yet) syncs and settles that record first.  One that
// meets a record whose sync is out: with blocked given, writes nothing,
// answers DLV_HELD and names the record in *blocked (the caller waits with
// deliver_when_released and delivers again); else waits for that sync
// (qsync_settle).
void deliver_defer(drop_list* sink, const drop_pending** blocked = nullptr);
// deliver_when_released - fn runs from deliver_run_released once record p
// has been settled (at the next call when it already is); waiters of one
// record run in the order they came
void deliver_when_released(const drop_pending* p, std::function<void()> fn);
// deliver_run_released - run what waited for records settled since the last
// call (called in the loop after settling; nothing while a delivery is under
// way, from within which a sync was waited for)
void deliver_run_released();
// deliver_settle - the end of a deferred record once its sync ran (err 0
// done, else its errno): cut back on a failure, unmarked, unlocked, closed;
// DLV_OK or DLV_TEMP (also kept in p.result)
int deliver_settle(drop_pending& p, int err);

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
