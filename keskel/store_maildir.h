// store_maildir - maildir bursting, the copy of a whole store back into the
// drop, and the directory helpers of the drop and maildir paths
//
// A maildir "new" directory holds one message per file, written there by the
// SMTP server's delivery (tmp/ then rename).  maildir_burst frames every
// regular file into the store with the same rules as a drop burst and removes
// the files only after the index that holds them is on disk; a note in the
// bin directory names them until they are gone, so that a kill between the
// two never stores a file twice.  Other entries are skipped.  drop_bins turns all bins of a user back into mbox mail
// appended to "<drop>.old", the file the next preparation bursts, and removes
// the bins and indexes only once that copy is on disk.
#pragma once

#include <string>
#include <vector>

#include "keskel/store_chan.h"

// The maildir listing being burst.
struct WILDL {
    StoreFile mf;                   // the open file of the current name
    int nwild = 0;                  // names listed
    int n = -1;                     // index of the current name
    long size = 0;                  // size of the current file
    std::vector<std::string> name;  // the names
};
using wildl = WILDL;

// maildir_path - the user's maildir "new" directory, as the SMTP server's
// delivery builds it
std::string maildir_path(const pop3chan* p);
int maildir_burst(pop3chanPtr p);
// maildir_next - open the next acceptable file of w; 1 opened, 0 done or refused
int maildir_next(pop3chanPtr p, WILDL& w);
int drop_bins(pop3chanPtr p);
void add_hash(std::string& dir, const char* xto);
int create_dir(const char* s);
int lib_checkdir(const char* d, int mode, int ignore_last);
