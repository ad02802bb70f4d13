// extern - the hand-off to outside checkers (see extern.h)
//
// A daemon's answer is read as soon as the answer file holds a line: a
// first line starting '4' or '5' is the DATA reply, "XXX text" is answered
// "250 text" without delivery, anything else delivers.  Before a control
// file is written an answer file left from an earlier message on the same
// channel is removed, so it can never decide this one.  A scanner or a
// daemon may delete the work file or a decoded attachment: that refuses the
// message with 571.
#include "tolmar/delivery/extern.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include "common/libhooks.h"
#include "tolmar/util/counters.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/util/msgctx.h"
#include "tolmar/core/tcp.h"
#include "tolmar/core/proc.h"
#include "tolmar/delivery/virusscan.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
// Added to __LINE__ when a file is opened here, so the number handed to the monitor tells which
// call opened it.
#define VK_LM_BASE 17000

namespace tolmar {

namespace {

// A list, because the check functions and virus_start are given pointers to entries, and these
// must stay valid while other hand-offs are added or removed.
std::list<extern_entry> external1;  // newest first
time_t last_check = 0;

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// finish - the end of every hand-off: the channel reads commands again
void finish(int c) {
    // The context must still exist here, and clear comes last because it ends the transaction that
    // the earlier steps belong to.
    msgctx(c)->takedata = 1;
    tcp_unpause(c);
    if (msg_session().clear) msg_session().clear(c);
}

// deliver_then_finish - the message goes to its recipients; the reply and
// finish come once its records and queue pair are on disk, and the loop
// serves the other channels meanwhile
void deliver_then_finish(int c) {
    if (msg_session().process_then) msg_session().process_then(c, [](int d) { finish(d); });
}

// Answers the client and drops the work file but leaves the channel paused, so the caller must
// still call finish. The reply has to bring its own CR LF.
void reject(int c, const char* reply) {
    totrej++;
    fail_add("Command rejected: DATA External daemon rejected message");
    msg_session().data_reply(c, reply);
    unlink(file_tmp(c).c_str());
}

// missing_attachment - the first decoded attachment that has gone, "" none
std::string missing_attachment(const MsgCtx* ch) {
    for (const std::string& f : ch->mimefiles)
        if (!exists(f)) return f;
    return "";
}

bool processor() { return vkc_true(M_EXTERNPROC); }

// first_line - the first line of path (at most 999 characters, cut at CR or
// LF); false while the file is missing or empty
bool first_line(const std::string& path, std::string& line) {
    monfile f("cmd", VK_LM_BASE + __LINE__, path.c_str(), "r");
    if (!f) return false;
    char buf[1000];
    if (!fgets(buf, sizeof buf, f.get())) return false;
    line = buf;
    // fgets stops at LF, so a CR found here precedes it and cutting there removes both. A file
    // holding just a line end yields an empty line and true, which counts as an answer.
    size_t cut = line.find('\r');
    if (cut == std::string::npos) cut = line.find('\n');
    if (cut != std::string::npos) line.resize(cut);
    return true;
}

}  // namespace

std::string extern_path(int c, const char* suffix) {
    std::string m = file_tmp(c);
    size_t slash = m.rfind('/');
    size_t dot = m.rfind('.');
    // A dot counts only after the last slash: spool/m_7.x with .rdy gives spool/m_7.rdy, while
    // a.b/m_7 gives a.b/m_7.rdy.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) m.resize(dot);
    return m + suffix;
}

std::string extern_controlfile(int c) {
    const MsgCtx* ch = msgctx(c);
    if (!ch) return "";
    std::string t = "USERS:\n";
    // The word null stands in for an empty field, so each recipient line keeps two fields.
    for (const Fwddata* f = ch->fwdfirst; f; f = f->next)
        t += (f->path.empty() ? "null" : f->path) + " " + (f->uinfo.empty() ? "null" : f->uinfo) + "\n";
    t += "\nFILES:\n";
    for (const std::string& f : ch->mimefiles) t += f + "\n";
    return t;
}

// The entry is queued and the channel paused only after the control file is completely written; a
// return of 0 leaves the channel running, with no entry for the caller to undo.
int cmd_externalise(int c, const char* suffix, long when) {
    MsgCtx* ch = msgctx(c);
    if (!ch) return 0;
    if (ch->mimefile) fflush(ch->mimefile);  // the last attachment is complete on disk
    ch->ctlfiles = true;  // the channel's reset removes what the program leaves
    unlink(extern_path(c, ".rdy").c_str());
    std::string name = extern_path(c, suffix);
    unlink(name.c_str());
    // The old file was just unlinked, and O_EXCL with O_NOFOLLOW insists on a new one, so the text
    // cannot land in a file or link that someone else put there.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    {
        monfile f("cmd", VK_LM_BASE + __LINE__, fdopenmonitor("cmd", VK_LM_BASE + __LINE__, fd, "w"));
        if (!f) return 0;
        std::string text = extern_controlfile(c);
        // Buffered text may fail to reach the disk until close, so both results count, and a
        // partial list is removed.
        if (fputs(text.c_str(), f.get()) < 0 || f.close() != 0) {
            unlink(name.c_str());
            return 0;
        }
    }
    extern_entry e;
    e.num1 = c;
    if (strcmp(suffix, ".dmn") == 0) {
        e.num2 = EXT_DAEMON;
    } else if (strcmp(suffix, ".vir") == 0) {
        e.num2 = EXT_VIRUS;
        e.string1 = vkc_sgetn(M_EXTERNVIRUS, 0);
    } else {
        // The due time shares num2 with the three state constants, so it must be greater than
        // EXT_SCANNING to be recognised as a time.
        e.num2 = when;
    }
    external1.push_front(e);
    tcp_pause(c);
    return 1;
}

void cmd_externcheck() {
    time_t now = lib_timesec();
    if (now - last_check < 2) return;
    last_check = now;
    if (external1.empty()) {
        virus_checkall();  // scanners of cleared channels are still reaped
        return;
    }
    virus_checkall();
    bool again = true;
    while (again) {
        again = false;
        // A check that returns 1 may have had its entry erased through finish, which would leave
        // this loop's iterator dangling; hence the break and the new start.
        for (extern_entry& e : external1) {
            if (cmd_externcheckfile(&e)) {
                again = true;  // the list changed: from the head again
                break;
            }
        }
    }
}

int cmd_externcheckfile(extern_entry* e) {
    long now = lib_timesec();
    // The comparison with now is strict: an entry due at 1000 is handled from 1001 on. One that is
    // not yet due matches none of the tests and waits, as does one in EXT_SCANNING until
    // cmd_virusdone changes it.
    if (e->num2 > EXT_SCANNING && e->num2 >= ontime && e->num2 < now) return cmd_externcheckdelay(e);
    if (e->num2 == EXT_DAEMON) return cmd_externcheckready(e);
    if (e->num2 == EXT_VIRUS) return cmd_externcheckvirus(e);
    return 0;
}

int cmd_externcheckready(extern_entry* e) {
    int c = e->num1;
    if (!msgctx(c)) return 0;
    std::string rdy = extern_path(c, ".rdy");
    std::string line;
    if (!first_line(rdy, line)) return 0;
    // Both files go before the answer is acted on, so another poll cannot read the same answer
    // twice.
    unlink(rdy.c_str());
    unlink(extern_path(c, ".dmn").c_str());
    if (!line.empty() && (line[0] == '5' || line[0] == '4')) {
        // The daemon's line goes to the client unchanged: "550 No" is sent as "550 No" plus CR LF.
        reject(c, (line + "\r\n").c_str());
    } else if (line.compare(0, 4, "XXX ") == 0) {
        // Counted as a rejection although the client reads success: "XXX Accepted" becomes "250
        // Accepted", and the work file is removed undelivered.
        totrej++;
        fail_add("Command rejected: DATA External daemon vanished message");
        msg_session().data_reply(c, "250 " + line.substr(4) + "\r\n");
        unlink(file_tmp(c).c_str());
    } else {
        deliver_then_finish(c);
        // Returns past the finish below, because deliver_then_finish arranges its own once the
        // records are on disk.
        return 1;
    }
    finish(c);
    return 1;
}

// Each call takes one name off the list. With a and b under FILES:, the first call scans a and
// leaves b, the next scans b, and the third finds no name and judges by which files still exist.
int cmd_externcheckvirus(extern_entry* e) {
    int c = e->num1;
    MsgCtx* ch = msgctx(c);
    if (!ch) return 0;
    std::string vir = extern_path(c, ".vir"), vi2 = extern_path(c, ".vi2");
    std::string next;
    {
        monfile in("cmd", VK_LM_BASE + __LINE__, vir.c_str(), "r");
        if (!in) return 0;
        unlink(vi2.c_str());
        int fd = open(vi2.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return 0;
        monfile out("cmd", VK_LM_BASE + __LINE__, fdopenmonitor("cmd", VK_LM_BASE + __LINE__, fd, "w"));
        if (!out) return 0;
        char buf[1000];
        bool infiles = false, taken = false;
        while (fgets(buf, sizeof buf, in.get())) {
            std::string l = buf;
            // Only the first non-empty line after FILES: is held back; everything else is copied
            // to .vi2, so the recipients and later names survive for the next call.
            if (infiles && !taken && l != "\n" && !l.empty()) {
                next = l;
                if (next.back() == '\n') next.pop_back();
                taken = true;
                continue;
            }
            if (l == "FILES:\n") infiles = true;
            fputs(buf, out.get());
        }
        if (out.close() != 0) {
            unlink(vi2.c_str());
            return 0;
        }
    }
    // The shortened list replaces the old one in a single step. Until then .vir is untouched, so a
    // failure before this point just means another try at the next poll.
    if (rename(vi2.c_str(), vir.c_str()) != 0) return 0;
    if (!next.empty()) {
        // Set before the scanner starts, because cmd_virusdone accepts only an entry in this
        // state.
        e->num2 = EXT_SCANNING;
        std::string user = "unknown";
        for (const Fwddata* f = ch->fwdfirst; f; f = f->next)
            if (!f->env.empty()) {
                // The part before the first slash, so bob/x gives bob; without a slash the whole
                // value is used. The first recipient with a non-empty env decides.
                user = f->env.substr(0, f->env.find('/'));
                break;
            }
        if (virus_start(c, e, next.c_str(), ch->revpath.c_str(), user.c_str())) return 0;
    } else {
        std::string work = file_tmp(c);
        // The work file is tested first, and its own path then serves as the mark that selects the
        // reply without an attachment name.
        std::string gone = exists(work) ? missing_attachment(ch) : work;
        if (!gone.empty()) {
            std::string reply = gone == work ? std::string("571 This message has been rejected due to content\r\n")
                                             : "571 This message has been rejected due to its attachment: " + gone +
                                                   " (possible virus)\r\n";
            reject(c, reply.c_str());
            LOG_INFO(" in=%02d: %s has vanished during virus scanning process", c, gone.c_str());
            unlink(vir.c_str());
            finish(c);
            return 1;
        }
    }
    if (processor()) {
        e->num2 = EXT_DAEMON;
        // The daemon receives the same control file under its own suffix, less the names already
        // taken for scanning. The entry stays queued and the client goes on waiting.
        rename(vir.c_str(), extern_path(c, ".dmn").c_str());
        return 0;
    }
    deliver_then_finish(c);
    return 1;
}

// Runs no scanner itself: an outside one had until the due time to delete what it objects to, and
// a missing file is the verdict.
int cmd_externcheckdelay(extern_entry* e) {
    int c = e->num1;
    MsgCtx* ch = msgctx(c);
    if (!ch) return 0;
    std::string dly = extern_path(c, ".dly");
    std::string work = file_tmp(c);
    std::string gone;
    if (!exists(work)) {
        reject(c, "571 This message has been rejected due to content\r\n");
    } else if (!(gone = missing_attachment(ch)).empty()) {
        reject(c, ("571 This message has been rejected due to its attachment:" + gone + " (possible virus)\r\n").c_str());
    } else if (processor()) {
        e->num2 = EXT_DAEMON;
        // Unlike after .vir scans, no names were taken out, so the daemon sees the full attachment
        // list.
        rename(dly.c_str(), extern_path(c, ".dmn").c_str());
        return 0;
    } else {
        unlink(dly.c_str());
        deliver_then_finish(c);
        return 1;
    }
    // Reached by the two rejections only; the other branches have returned.
    unlink(dly.c_str());
    finish(c);
    return 1;
}

void cmd_externremove(extern_entry* e) {
    for (auto it = external1.begin(); it != external1.end(); ++it)
        if (&*it == e) {
            external1.erase(it);
            return;
        }
}

// Searches from the head after each removal, because the erased iterator cannot be advanced. A
// channel without entries is left alone.
void cmd_externscrub(int c) {
    for (;;) {
        auto it = external1.begin();
        while (it != external1.end() && it->num1 != c) ++it;
        if (it == external1.end()) return;
        cmd_externremove(&*it);
    }
}

void cmd_virusdone(int c, const char* fname) {
    for (extern_entry& e : external1)
        if (e.num1 == c && e.num2 == EXT_SCANNING) {
            // Back to EXT_VIRUS, so the next poll takes the following name or, with none left,
            // gives the verdict. The file name serves the log alone.
            e.num2 = EXT_VIRUS;
            LOG_INFO(" in=%02d: Virus scan for %s finished", c, fname ? fname : "");
            return;
        }
    LOG_ERR(" in=%02d: Got an unexpected 'virus scan finished' message", c);
}

// A virus check comes first when a command is set and attachments exist; the daemon's turn then
// follows from the check functions. A message without attachments goes straight to the daemon
// stage.
int extern_enddata(int c) {
    const MsgCtx* ch = msgctx(c);
    if (!ch) return 0;
    const char* v = vkc_getn(M_EXTERNVIRUS, 0);
    if (v && *v && !ch->mimefiles.empty()) {
        const char* suffix = ".vir";
        long when = 0;
        if (strncasecmp(v, "delay ", 6) == 0) {
            int s = atoi(v + 6);
            // "delay 60" is due in 60 seconds; 3 or less, or text that atoi reads as 0, gives 10.
            when = lib_timesec() + (s <= 3 ? 10 : s);
            suffix = ".dly";
        }
        if (cmd_externalise(c, suffix, when)) {
            LOG_DEBUG(" in=%02d: Successfully externalised channel for virus checker", c);
            return 1;
        }
        LOG_ERR(" in=%02d: Couldn't externalise channel for virus checker: %s", c, strerror(errno));
    }
    if (vkc_true(M_EXTERNPROC)) {
        if (cmd_externalise(c, ".dmn", 0)) {
            LOG_DEBUG(" in=%02d: Successfully externalised channel", c);
            return 1;
        }
        LOG_ERR(" in=%02d: Couldn't externalise channel: %s", c, strerror(errno));
    }
    return 0;
}

int extern_pending(int c) {
    int n = 0;
    for (const extern_entry& e : external1)
        if (e.num1 == c) n++;
    return n;
}

// With last_check at 0 the next cmd_externcheck polls at once. Control files and paused channels
// stay as they are.
void extern_reset() {
    external1.clear();
    last_check = 0;
}

}  // namespace tolmar
