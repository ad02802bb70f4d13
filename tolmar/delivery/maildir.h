// maildir - local delivery into maildirs: one file per message
//
// cmd_deliver_maildir writes a message into P/tmp/<name> and moves it into
// P/new/<name> once it is complete and on disk; the POP side reads only new/.
// P, tmp/ and new/ (and cur/, which the common maildir layout has) are
// created when missing (0750) and given to the recipient.  Every step after the maildir's own directory is opened works on
// descriptors (openat, O_NOFOLLOW, O_EXCL, fchown, fchmod, renameat), so a
// link planted in a directory the user owns cannot redirect a root write.
// Quotas are read from the per-user info file that the POP side keeps beside
// the user's drop; a refused message leaves a quota notice in new/ instead.
// Each delivery first removes the files of tmp/ untouched for a day and a
// half: what deliveries cut short by a kill left there.
// Results are cmd_deliver's: 0 delivered, 1 failure, 2 too big, 3 over quota.
#pragma once

#include <string>

namespace tolmar {

// lib_maildirname - a new unique file name "time.pid[.n].host" for the folder dir
std::string lib_maildirname(const char* dir);

// cmd_deliver_maildir - deliver workfile into the maildir mailpath for rcpt
// (uid and gid the recipient's; quota in bytes, 0 none)
int cmd_deliver_maildir(const std::string& mailpath, const std::string& to, const std::string& workfile,
                        const std::string& revpath, const std::string& actual_dest, int uid, int gid,
                        const std::string& rcpt, long quota);

// maildir_infobase - the drop path whose "_inf" file holds the user's quota
// figures: the maildir path without its ".mdir" ending (and separators)
std::string maildir_infobase(const std::string& mailpath);

// The line rules of a maildir file, one piece of a work-file line at a time
// (a piece is a whole line or its first or a later part of a long one).
struct maildir_conv {
    bool inhdr = true;
    bool linestart = true;
    bool skiprest = false;   // the rest of a cut line is dropped
    bool has_msgid = false, has_date = false, has_xrcpt = false;
    std::string rcpt;
    std::string prim, rdom;  // primary host domain, recipient domain
    bool substitute = false; // vdomain_substitute applies
};
void maildir_line(maildir_conv& st, const std::string& piece, std::string& out);

}  // namespace tolmar
