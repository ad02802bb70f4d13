// cmd_fwd - the recipient chain and the resolution of local recipients
// (see cmd_fwd.h).
#include "tolmar/cmd_fwd.h"

#include "common/libhooks.h"
#include "tolmar/cmd.h"
#include "tolmar/cmd_chan.h"
#include "tolmar/cmd_user.h"
#include "tolmar/maillib.h"

// Builds a channel's chain of recipient nodes. A local address goes through process_address to
// user_lookup, which calls back into add_fwd_u to link the node and then sends the 250 reply
// itself. add_fwd links an address that has no user data.
#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 8000

namespace tolmar {

// c must index an existing channel, because chans[c] is used unchecked.
void add_fwd_u(int c, const std::string& address, const std::string& uinfo, const std::string& env, long quota,
               int ignore) {
    Chan* ch = chans[c];
    Fwddata* f = new Fwddata();
    f->path = address;
    f->uinfo = uinfo;
    f->env = env;
    f->quota = quota;
    f->ignore = ignore;
    if (ch->e_rcpt.orig) {
        // the first node of the RCPT carries its DSN data
        f->flags = ch->e_rcpt.flags;
        f->orcpt = ch->e_rcpt.orcpt;
        // Cleared so that later nodes of the same RCPT don't repeat the DSN data.
        ch->e_rcpt.orig = 0;
    }
    f->time = static_cast<long>(lib_timesec());
    // Linking at the head puts the newest first: adding A, then B, gives B, A.
    f->next = ch->fwdfirst;
    ch->fwdfirst = f;
}

void add_fwd(int c, const std::string& address) {
    Chan* ch = chans[c];
    // Address "a@b" with revpath "x@y" gives env "a@b/x@y".
    add_fwd_u(c, address, "", address + "/" + ch->revpath, 0, 0);
}

std::string fwd_env(int c) { return chans[c]->e_rcpt.crcpt + "/" + chans[c]->revpath; }

void add_fallbacks(int) {}

// Stand-in until the full resolver lands: every local address is a user.
void process_address(const std::string& addr2, int c, int, int) { user_lookup(addr2, cmd_user_lookup_norm, c, 0); }

void process_aliasfwds(int, const std::string&) {}
int process_userfwds(int, const std::string&, int, int, const std::string&) { return 0; }
int cmd_add_forward(const std::string&, int, int, int) { return 0; }
int do_conf_fwds(const std::string&, const std::string&, int) { return 0; }
int do_conf_ccs(const std::string&, const std::string&, int) { return 0; }
int donealiases_check(const std::string&, const std::string&) { return 0; }
void donealiases_add(const std::string&, const std::string&) {}
void donealiases_clear() {}
int cmd_doneuserfwd(int, const std::string&) { return 0; }
void cmd_adduserfwd(int, const std::string&) {}
// Empties userfwds only; nodes linked from fwdfirst stay.
void cmd_clearuserfwds(int c) { chans[c]->userfwds.clear(); }

}  // namespace tolmar
