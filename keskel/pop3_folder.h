// pop3_folder - the folders extension XKESKEL of a POP3 session
//
// In the transaction state "XKESKEL <sub> ..." lists the user's folders
// (FLIST), moves a message into a folder (FMOVE), deletes an empty folder
// (FDELE) or makes another folder the current one (FSET), after which the
// ordinary commands work on that folder's messages.  Folder 0 "IN BOX" is
// the mailbox of msg.idx; folder n has the index "fldrNNN.idx"; all share
// the user's bins.  A move writes the record into the target index at once
// and marks it moved (deleted -1) in the current table, which the next
// commit (QUIT or FSET) makes final; the message text never moves.  Naming
// a folder that does not exist creates it.
#pragma once

#include <cstdio>

#include "keskel/store_chan.h"

namespace keskel {

void cmd_xkeskel(int chan, const char* args);
void cmd_flist(int chan);
void cmd_fmove(int chan, const char* args);
void cmd_fdele(int chan, const char* args);
void cmd_fset(int chan, const char* args);
// get_fldr_id - number of folder name, created when missing; -1 failure
int get_fldr_id(pop3chan* p, const char* name);
// put_fidx - write the session's folder table to fldrs.idx; 1 ok
int put_fidx(pop3chan* p);
// fmidx_open - folder fid's index open for update with its header in hdr
// (created empty when missing); null on failure (logged)
StoreFile fmidx_open(pop3chan* p, int fid, keskel::msghdr* hdr);

}  // namespace keskel
