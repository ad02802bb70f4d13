// pop3_chan - the table of POP3 session records and their end of life
//
// Reset is the store's cmd_init_pchan; this module adds the channel-indexed
// table, the close of a record and the release of the login lock.  The lock
// file ".flk" is unlocked and closed but not removed: removing it would let a
// second server lock a fresh file of the same name while the first one still
// holds the old inode.
#include "keskel/pop3_chan.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "common/dotlock.h"
#include "common/flock.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_log.h"
#include "keskel/pop3_tcp.h"
#include "keskel/store_log.h"

namespace keskel {

namespace {
// what the pools above do when a record closes (registered as they start)
inline constexpr int CLOSE_HOOKS = 4;
void (*g_close_hooks[CLOSE_HOOKS])(int) = {};
int g_nclose = 0;

std::vector<pop3chan>& table() {
    static std::vector<pop3chan> t(MAXCHAN);
    return t;
}
std::vector<int> g_flk(MAXCHAN, -1);
std::vector<std::string> g_xlock(MAXCHAN);  // path of a held ".x" dot lock
int g_nbinf = 0;
}  // namespace

pop3chan* pchan_get(int chan) {
    if (chan < 0 || chan >= MAXCHAN) return nullptr;
    return &table()[chan];
}

void init_pchan(int chan) {
    pop3chan* p = pchan_get(chan);
    if (p) cmd_init_pchan(p);
}

void pchan_close(int chan) {
    pop3chan* p = pchan_get(chan);
    if (!p) return;
    dmsg("Closing pchan [%d] %s", chan, p->user.c_str());
    for (int i = 0; i < g_nclose; i++) g_close_hooks[i](chan);
    store_release(p);
    if (p->state == S_TRANS || p->state == S_UPDATE) {
        free_user_lock(chan);
        log_stats(chan);
    }
    if (p->state != S_IDLE) {
        p->state = S_IDLE;
        p->did = 0;
        vkc_set_did(0);
        pchan_nbinf_reset();
    }
    p->pswd.clear();
}

void user_flk_hold(int chan, int fd) {
    if (chan < 0 || chan >= MAXCHAN) {
        if (fd >= 0) close(fd);
        return;
    }
    if (g_flk[chan] >= 0 && g_flk[chan] != fd) close(g_flk[chan]);
    g_flk[chan] = fd;
}

void user_xlock_held(int chan, int held) {
    pop3chan* p = pchan_get(chan);
    if (!p) return;
    g_xlock[chan] = held ? p->drop_dir + ".x" : std::string();
}

void free_user_lock(int chan) {
    if (chan < 0 || chan >= MAXCHAN) return;
    if (!g_xlock[chan].empty()) {
        dotlock_free_nowrite(g_xlock[chan].c_str());
        g_xlock[chan].clear();
    }
    if (g_flk[chan] >= 0) {
        myflock(g_flk[chan], MYFLOCK_UN);
        close(g_flk[chan]);
        g_flk[chan] = -1;
    }
}

int pchan_nbinf() {
    int n = 0, top = tcp_nchan();
    for (int c = 0; c < top && c < MAXCHAN; c++)
        if (table()[c].binf) n++;
    return n;
}

int pchan_nbinf2() { return g_nbinf; }

int pchan_nbinf_reset() {
    g_nbinf = pchan_nbinf();
    return g_nbinf;
}

void pchan_nopen(int delta) {
    g_nbinf += delta;
    if (g_nbinf >= 0 && g_nbinf <= 79) return;
    int real = pchan_nbinf();
    if (real != g_nbinf) dmsg("Handle BINF Count wrong %d!=%d", real, g_nbinf);
    int closed = 0, top = tcp_nchan();
    for (int c = 0; c < top && c < MAXCHAN; c++) {
        if (table()[c].binf) {
            table()[c].binf.reset();
            closed++;
        }
    }
    dmsg("Closed %d binf handles\n", closed);
    g_nbinf = 0;
}

void pchan_add_close_hook(void (*fn)(int chan)) {
    for (int i = 0; i < g_nclose; i++)
        if (g_close_hooks[i] == fn) return;
    if (g_nclose < CLOSE_HOOKS) g_close_hooks[g_nclose++] = fn;
}

void pchan_hooks_install() { store_set_nopen_hook(pchan_nopen); }

}  // namespace keskel
