// store_chan - the store records and the POP session record they hang on
//
// The records binhdr/binrec (bin.idx), msghdr/msgrec (msg.idx, fldrNNN.idx)
// and fldhdr/fldrec (fldrs.idx) are written to disk exactly as they lie in
// memory: host-order 32-bit integers, no padding, 8-byte version texts.  The
// sizes are checked at compile time because the POP3 server, its slave and
// every older store on disk depend on them.
//
// pop3chan is the POP session record.  This header defines all of it so that
// the store library, the POP3 server, the slave and the tools share one type;
// the server adds its channel table around it.  Tables loaded by the store are
// optional vectors (empty optional = "not loaded"); open store files are
// owned by StoreFile handles and closed when reset.  The store calls two
// server functions through hooks, so it links without the server:
// pchan_nopen (bin-handle accounting) and set_user_bindir (bin base dir).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The records live in namespace keskel: POSIX <sys/socket.h> owns the global
// name msghdr, and the POP3 server includes both.
namespace keskel {

struct binhdr {
    char ffvrsn[8];  // "1.0"
    int32_t nbins;   // bin records that follow, 0..100000
};
struct binrec {
    int32_t nmsgs;  // messages held in the bin
    int32_t fsize;  // bytes of the bin as the store counts them
    int32_t used;   // bytes of live messages, size + 16 each
};
struct msghdr {
    char ffvrsn[8];  // "1.0"
    int32_t nmsgs;   // records that follow, 0..100000
    int32_t hna;     // highest message number accessed; 0 none
};
struct msgrec {
    int32_t offset;     // first text byte in the bin (behind the frame line)
    int32_t uidl;       // position of the X-UIDL value in the text; 0 none
    int32_t size;       // bytes of text
    int32_t nlines;     // line count kept for TOP
    int32_t hdrlines;   // header line count
    int32_t read;       // 1 when read
    int32_t deleted;    // 0 kept, 1 deleted, -1 moved to another folder
    int32_t s_read;     // read as stored at burst time
    int32_t s_deleted;  // deleted as stored at burst time
    int32_t hdrsize;    // unused, 0
    int32_t bin;        // bin number holding the text
};
struct fldhdr {
    char ffvrsn[8];  // "1.1"
    int32_t nfldrs;  // 1..10000
};
struct fldrec {
    char name[64];    // NUL-terminated, empty for a free slot
    int32_t whatsit;  // unused, 0
};
static_assert(sizeof(binhdr) == 12 && sizeof(binrec) == 12, "bin.idx layout");
static_assert(sizeof(msghdr) == 16 && sizeof(msgrec) == 44, "msg.idx layout");
static_assert(sizeof(fldhdr) == 12 && sizeof(fldrec) == 68, "fldrs.idx layout");

}  // namespace keskel

using keskel::binhdr;
using keskel::binrec;
using keskel::msgrec;
using keskel::fldhdr;
using keskel::fldrec;
// keskel::msghdr is always written qualified.

using binrecPtr = binrec*;
using msgrecPtr = msgrec*;
using fldrecPtr = fldrec*;

struct StoreFileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using StoreFile = std::unique_ptr<FILE, StoreFileCloser>;

// Session states.
enum { S_AUTH1 = 0, S_AUTH2 = 1, S_SLVWAIT = 2, S_LCKWAIT = 3, S_TRANS = 4, S_UPDATE = 5, S_IDLE = 6 };
// Continuations.
enum {
    I_RETR = 0, I_PASS = 1, I_QUIT_UPDATE = 2, I_IDLE = 3, I_COMPACT = 4,
    I_BURST = 5, I_NONE = 6, I_LIST = 7, I_UIDL = 8
};

// Longest texts of the record's fixed fields (without the terminator).
inline constexpr size_t PC_USER_MAX = 79;
inline constexpr size_t PC_PATH_MAX = 127;

struct pop3chan {
    int slavechan = 0;        // slave bursting this session's drop
    int state = S_AUTH1;
    std::string user;         // login name (at most 79)
    std::string user_encoded; // name part of the bin directory
    std::string pswd;         // pending PASS text (at most 31)
    std::string bindir_dir;   // directory holding the user's bin directory
    std::string drop_dir;     // full path of the drop file
    std::string maildir_dir;  // the user's maildir "new" directory
    std::string home_dir;
    int incmd = I_NONE;
    int inmid = 0;
    int upto = 0;
    int nmsgs = 0;            // entries in msgs
    int sndlines = 0;
    int hna = 0;
    int s_hna = 0;
    std::optional<std::vector<msgrec>> msgs;  // loaded message table of the folder
    std::optional<std::vector<binrec>> bins;  // loaded bin table
    StoreFile mf;             // drop being burst (the ".old" file)
    StoreFile midxf;          // open message index
    StoreFile bidxf;          // open bin index
    StoreFile binf;           // the one open bin file
    int crlf_stored = 0;
    int inhdrs = 0;
    int nbins = 0;            // entries in bins
    int cbin = 0;             // bin open in binf
    int authchan = 0;
    int uid = -1, gid = -1;
    int pwtime = 0;
    uint64_t pwcheck = 0;     // the password check the session waits for (0 none)
    uint64_t quitsync = 0;    // the QUIT commit sync it waits for (0 none)
    int msgs_sent = 0;
    int bytes_sent = 0;
    std::string cfolder = "msg.idx";  // index file of the current folder
    int nfldrs = 0;
    std::optional<std::vector<fldrec>> fldrs;
    int clean = 1;            // nothing for QUIT to commit
    long dropsize = 0;        // size of the drop being burst
    int maildir_msgs = 0;
    int token = 0;
    int drop_user = 0;
    int hbna = -1;            // highest bulletin delivered; -1 not handled
    int mhbna = 0;            // hbna changed in this session
    int isapop = 0;
    std::string apop_stamp;
    int intop = 0;
    std::string domain;       // virtual domain of the session
    int did = 0;              // configuration domain id
    int corruption = 0;
};
using pop3chanPtr = pop3chan*;

// cmd_init_pchan - reset a record to its initial state (tables and files are
// the caller's to release first, see store_release); the result of vkc_set_did(0)
int cmd_init_pchan(pop3chanPtr p);
// store_release - free the loaded tables and close the open store files
void store_release(pop3chanPtr p);

// Server hooks.  The defaults: pchan_nopen does nothing; set_user_bindir takes
// bin_path (drop_path when that is empty).
using store_nopen_hook = void (*)(int delta);
using store_bindir_hook = void (*)(pop3chanPtr p);
void store_set_nopen_hook(store_nopen_hook fn);
void store_set_bindir_hook(store_bindir_hook fn);
void store_pchan_nopen(int delta);
void store_set_user_bindir(pop3chanPtr p);
