// robot_dlv - robot deliveries (see robot_dlv.h)
#include "tolmar/delivery/robot_dlv.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "tolmar/delivery/deliver.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/delivery/maildir.h"
#include "tolmar/util/maillib.h"
#include "tolmar/lookups/robot.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 21000

namespace tolmar {

// Walks the M_DOMCHROOT entries in order, each split at its first space into a domain and a path,
// and the first match wins. An entry without a space is skipped, and out stays empty when nothing
// matches.
void cmd_getchroot(const std::string& domain, std::string& out) {
    out.clear();
    for (int i = 0;; i++) {
        const char* v = vkc_getn(M_DOMCHROOT, i);
        if (!v) break;
        const char* sp = strchr(v, ' ');
        if (!sp) continue;
        // The whole domain must equal the text before the space, case included: "a.com" does not
        // match the entry "a.com.au /jail".
        if (domain.compare(0, std::string::npos, v, static_cast<size_t>(sp - v)) == 0) {
            out = sp + 1;
            return;
        }
    }
}

// DLV_OK means the robot was started and its input file put in place, not that it has finished.
// Each failure on the way returns DLV_TEMP.
int cmd_deliver_robot(int c, const std::string& robot, int uid, int gid, const std::string& from,
                      const std::string& rcpt) {
    size_t b = robot.find_first_not_of(" \t");
    std::string cmd = b == std::string::npos ? "" : robot.substr(b);
    if (cmd.empty()) {
        LOG_ERR(" in=%02d: Blank robot", c);
        return DLV_TEMP;
    }
    // Only a uid of 0 is replaced; with any other, the caller's uid and gid stand.
    if (uid == 0) {
        const char* du = vkc_xget(M_ROBOTDEFUID);
        if (du && *du) {
            if (isalpha(static_cast<unsigned char>(du[0]))) {
                std::string name = du;
                lookup_passwd* pw = mygetpwnam(name, "");
                if (!pw) {
                    LOG_ERR(" in=%02d: Cannot get uid for robot_defaultuser %s", c, du);
                    return DLV_TEMP;
                }
                // An account stands for its group as well as its uid.
                uid = pw->uid;
                gid = pw->gid;
            } else {
                // A numeric setting changes the uid alone and leaves gid as passed in; a negative
                // one refuses the run.
                int n = atoi(du);
                if (n < 0) {
                    LOG_INFO(" in=%02d: Robot has root's uid. Non-execution requested.", c);
                    return DLV_TEMP;
                }
                if (n == 0)
                    LOG_INFO(" in=%02d: robot_defaultuser has requested that this robot be run as root (%s).", c,
                             cmd.c_str());
                uid = n;
            }
            LOG_INFO(" in=%02d: Root-robot acquired uid of %d from robot_defaultuser", c, uid);
        }
    }
    std::string dom, root;
    // A command "prog x|a.com>" is cut to "prog x" and looks up the chroot of a.com; with no bar,
    // dom and root stay empty.
    size_t bar = cmd.find('|');
    if (bar != std::string::npos) {
        dom = cmd.substr(bar + 1);
        cmd.resize(bar);
        if (!dom.empty() && dom.back() == '>') dom.pop_back();
        cmd_getchroot(dom, root);
        LOG_INFO(" in=%02d: Looking up chroot for domain %s, got %s", c, dom.c_str(), root.c_str());
    }
    const char* pre = vkc_xget(M_SHELLPREF);
    // With the prefix "sh -c", the command "prog x" becomes sh -c "prog x".
    std::string line = pre && *pre ? std::string(pre) + " \"" + cmd + "\"" : cmd;
    long size = robot_preparefile(c, dom.c_str(), rcpt);
    // A size of zero counts as a failure too.
    if (size <= 0) {
        LOG_ERR(" in=%02d: File system error. Cannot spawn robot", c);
        return DLV_TEMP;
    }
    LOG_DEBUG(" in=%02d: Calling robot cmd=%s, uid=%d, gid=%d", c, line.c_str(), uid, gid);
    int w = -1, r = -1;
    unsigned pid = robot_spawn(line, w, r, 1, root, uid, gid, from, rcpt, std::to_string(size));
    // The pid is unknown until the spawn, so the input file waits under number 0 and is renamed
    // afterwards.
    std::string q0 = robot_file(0);
    if (pid == 0) {
        unlink(q0.c_str());
        return DLV_TEMP;
    }
    robot_add(r, w, pid);
    if (rename(q0.c_str(), robot_file(pid).c_str()) != 0) {
        LOG_ERR(" in=%02d: Cannot move %s to the robot's input file:%s", c, q0.c_str(), filemsg().c_str());
        unlink(q0.c_str());
        // Without the kill, the robot would run on for a delivery reported as failed.
        robot_kill(pid);
        return DLV_TEMP;
    }
    return DLV_OK;
}

// Hands both writers over in one hooks structure, so deliveries can reach them without calling
// them by name.
void delivery_writers_install() {
    deliver_hooks h;
    h.maildir = cmd_deliver_maildir;
    h.robot = cmd_deliver_robot;
    deliver_set_hooks(h);
}

}  // namespace tolmar
