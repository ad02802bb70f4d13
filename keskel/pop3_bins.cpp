// pop3_bins - the manager's bins report (see pop3_bins.h)
#include "keskel/pop3_bins.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common/newhash.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_mgr.h"
#include "keskel/pop3_paths.h"
#include "keskel/pop3_reply.h"
#include "keskel/pop3_users.h"
#include "keskel/store_burst.h"
#include "keskel/store_chan.h"
#include "keskel/store_log.h"
#include "keskel/store_util.h"

namespace keskel {

// Works on a local session record outside the channel table, so pchan_close never sees it and this
// function has to release it itself.
void cmd_bins(int c, const char* args) {
    const char* r = args ? args : "";
    std::string word = get_nextword(&r);
    const usrrec* u = find_user(word.c_str());
    if (!u) {
        mgr_reply(c, "-ERR %s is not a valid user", word.c_str());
        return;
    }
    pop3chan p;
    cmd_init_pchan(&p);
    p.pswd.clear();
    // Takes the spelling from the user record, not the word typed, for the session check and the
    // paths that follow.
    p.user = std::string(u->name).substr(0, 79);
    int hbna = u->hbna;
    if (cur_user(p.user.c_str()) || expiring(p.user.c_str())) {
        mgr_reply(c, "-ERR %s currently connected", p.user.c_str());
        imsg("%s bins is currently attached", p.user.c_str());
        return;
    }
    set_login_bindir(&p);
    // The blocking look-up is needed because the drop path is used in the very next steps.
    set_drop_dir(&p, "block");
    encode_last(p.drop_dir, pget("invalid_chars"));
    std::string why;
    if (p.drop_dir.empty() || mdrop_check(&p) != 0) {
        mgr_reply(c, "-ERR %s drop check error", p.user.c_str());
    } else if (!mdrop_burst(&p, &why)) {
        mgr_reply(c, "-ERR %s drop burst error - mdrop_burst() said '%s'", p.user.c_str(), why.c_str());
    } else {
        int nbins = p.bins ? static_cast<int>(p.bins->size()) : 0;
        std::vector<std::string> held(static_cast<size_t>(nbins));
        int nmsgs = p.msgs ? static_cast<int>(p.msgs->size()) : 0;
        // Messages 1 and 4 in bin 2 give " 1,4", printed as "( 1,4 )". Messages whose bin number
        // is out of range are left out.
        for (int i = 0; i < nmsgs; i++) {
            int b = (*p.msgs)[static_cast<size_t>(i)].bin;
            if (b < 0 || b >= nbins) continue;
            std::string& h = held[static_cast<size_t>(b)];
            std::string item = (h.empty() ? " " : ",") + std::to_string(i + 1);
            // A number that would pass 511 characters is dropped whole, never cut, which also
            // keeps each line within buf.
            if (h.size() + item.size() <= 511) h += item;
        }
        // A negative value in the session record falls back to the one saved from the user record.
        std::string out = mgr_format("+OK %d %d", nbins, p.hbna >= 0 ? p.hbna : hbna) + "\r\n";
        char buf[700];
        for (int b = 0; b < nbins; b++) {
            const binrec& br = (*p.bins)[static_cast<size_t>(b)];
            snprintf(buf, sizeof buf, "%d %d %d %d (%s )\r\n", b, br.fsize, br.used, br.nmsgs,
                     held[static_cast<size_t>(b)].c_str());
            out += buf;
        }
        mgr_send(c, out + ".\r\n");
    }
    // Reached by the failed check, the failed burst and the good report alike; a return added
    // above would skip the release.
    store_release(&p);
}

}  // namespace keskel
