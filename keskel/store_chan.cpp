// store_chan - reset and release of the POP session record, and the two
// server hooks the store calls (see store_chan.h).

#include "keskel/store_chan.h"

#include "vk_conf/vk_conf.h"

namespace {
// Both hooks are shared by every session in the process; null selects the default behaviour.
store_nopen_hook g_nopen = nullptr;
store_bindir_hook g_bindir = nullptr;
}  // namespace

int cmd_init_pchan(pop3chanPtr p) {
    p->mhbna = 0;
    p->user.clear();
    p->pswd.clear();
    p->state = S_AUTH1;
    p->nmsgs = 0;
    p->msgs.reset();
    p->bins.reset();
    p->nbins = 0;
    // Closing the bin here does not go through store_pchan_nopen, so the handle count stays as it
    // was.
    p->binf.reset();  // normally closed by the caller already; never leak one
    p->midxf.reset();
    p->bidxf.reset();
    p->mf.reset();
    p->cbin = 0;
    p->authchan = 0;
    // -1 marks "no user yet", since 0 would be root.
    p->uid = p->gid = -1;
    p->pwtime = p->msgs_sent = p->bytes_sent = 0;
    p->drop_dir.clear();
    p->maildir_dir.clear();
    p->home_dir.clear();
    p->clean = 1;
    p->maildir_msgs = 0;
    p->nfldrs = 0;
    p->fldrs.reset();
    p->incmd = I_NONE;
    p->cfolder = "msg.idx";
    p->crlf_stored = 0;
    p->token = 0;
    p->drop_user = 0;
    p->hbna = -1;
    p->isapop = 0;
    p->apop_stamp.clear();
    p->corruption = 0;
    p->did = 0;
    return vkc_set_did(0);
}

// The counts nmsgs, nbins and nfldrs keep their old values, so afterwards test the optionals, not
// the counts, before indexing a table.
void store_release(pop3chanPtr p) {
    p->fldrs.reset();
    p->msgs.reset();
    p->bins.reset();
    p->binf.reset();
    p->mf.reset();
    p->bidxf.reset();
    p->midxf.reset();
}

void store_set_nopen_hook(store_nopen_hook fn) { g_nopen = fn; }
void store_set_bindir_hook(store_bindir_hook fn) { g_bindir = fn; }

void store_pchan_nopen(int delta) {
    if (g_nopen) g_nopen(delta);
}

void store_set_user_bindir(pop3chanPtr p) {
    // An installed hook replaces the lookup below entirely and has to fill bindir_dir itself.
    if (g_bindir) {
        g_bindir(p);
        return;
    }
    p->bindir_dir = ini_get(C_BIN_PATH);
    // If both settings are empty, bindir_dir stays empty and no error is reported.
    if (p->bindir_dir.empty()) p->bindir_dir = ini_get(M_DROPDIR);
}
