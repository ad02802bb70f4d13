// cmd_user - user lookups of local recipients and their drop paths
// (see cmd_user.h).
#include "tolmar/cmd_user.h"

#include "common/libhooks.h"
#include "tolmar/cmd.h"
#include "tolmar/cmd_chan.h"
#include "tolmar/cmd_fwd.h"
#include "tolmar/lib.h"
#include "tolmar/maillib.h"
#include "tolmar/misc.h"
#include "tolmar/tcp.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 9000

namespace tolmar {

// Stand-in until the lookup methods land: the internal method, every local
// name is a user whose drop lies in drop_path.
void user_lookup(const std::string& addr, UserLookupFn, int c, int) {
    Chan* ch = chans[c];
    std::string user, dom;
    split_domain(addr, user, dom);
    std::string dir = vkc_sgetn(M_DROPDIR, 0);
    std::string name = user;
    add_hash(dir, name);
    std::string drop = dir + name;
    std::string uinfo = user + "*" + drop + "*" + drop + ".fwd*0/0";
    LOG_INFO(" in=%02d: sending halvane lookup +OK %s config%s 0/0 to cmd_user_lookup", c, addr.c_str(), user.c_str());
    LOG_DEBUG(" in=%02d: Made userinfo=%s", c, uinfo.c_str());
    ++ch->nusers;
    ++ch->upto;
    add_fwd_u(c, "<" + addr + ">", uinfo, "<" + addr + ">/" + ch->revpath, 0, 0);
    LOG_INFO(" in=%02d: Command RCPT OK (local user exists)", c);
    tcp_write_s(c, "250 Command RCPT User found OK\r\n");
}

void cmd_user_lookup(int, std::string&, int) {}
void cmd_user_lookup_norm(int c, std::string& userinfo) { cmd_user_lookup(c, userinfo, 1); }
void cmd_user_lookup_lwr(int c, std::string& userinfo) { cmd_user_lookup(c, userinfo, 0); }
void user_addprefix(std::string&, const std::string&) {}
void get_altdrop(std::string&, const std::string&) {}
void get_vdomdrop(std::string&, const std::string&, std::string&) {}

}  // namespace tolmar
