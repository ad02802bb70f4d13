// pop3_mgr - the manager's list of disabled users and the online switch
// (see pop3_mgr.h)

#include "keskel/pop3_mgr.h"

#include <algorithm>
#include <deque>
#include <string>

#include "keskel/pop3_keys.h"
#include "keskel/pop3_reply.h"
#include "keskel/pop3_tally.h"
#include "keskel/store_log.h"

namespace keskel {

namespace {
std::deque<std::string> g_disabled;  // newest first
// One entry stands for one running expiry, so a name may appear here several times, unlike in
// g_disabled, where disable refuses duplicates.
std::deque<std::string> g_single;    // users whose expiry is running
std::string g_offline_reason;        // "" while online
}  // namespace

int disable(const char* user) {
    if (std::find(g_disabled.begin(), g_disabled.end(), user) != g_disabled.end()) return 0;
    g_disabled.emplace_front(user);
    dmsg("User %s disabled", user);
    return 1;
}

int enable(const char* user) {
    auto it = std::find(g_disabled.begin(), g_disabled.end(), user);
    if (it == g_disabled.end()) return 0;
    g_disabled.erase(it);
    return 1;
}

int disabled(const char* user) {
    // This test comes before both lists, so no_disable lifts expiry marks as well as the manager's
    // entries. Code that must know about a running expiry regardless asks expiring instead.
    if (ptrue("no_disable")) {
        dmsg("not reporting user %s as disabled", user);
        return 0;
    }
    std::string u = std::string(user).substr(0, 511);
    if (std::find(g_single.begin(), g_single.end(), u) != g_single.end()) return 1;
    return std::find(g_disabled.begin(), g_disabled.end(), u) != g_disabled.end();
}

// No duplicate check is made on purpose of the count: after two calls for one name, the first
// single_enable erases one entry and the name stays marked until the second. The cut to 511 bytes
// must match the one in single_enable, disabled and expiring, or a long name would not be found
// again.
void single_disable(const char* user) { g_single.emplace_back(std::string(user).substr(0, 511)); }

void single_enable(const char* user) {
    auto it = std::find(g_single.begin(), g_single.end(), std::string(user).substr(0, 511));
    if (it != g_single.end()) g_single.erase(it);
}

int expiring(const char* user) {
    std::string u = std::string(user ? user : "").substr(0, 511);
    return std::find(g_single.begin(), g_single.end(), u) != g_single.end();
}

int disabled_count() { return static_cast<int>(g_disabled.size()); }

void listdisabled(int c) {
    // Only the heading goes through mgr_format, whose buffer is limited; the names are appended
    // straight to the string, so a long list is not cut. Expiry marks are not listed or counted.
    std::string out = mgr_format("+OK %d disabled users:", static_cast<int>(g_disabled.size())) + "\r\n";
    for (const auto& u : g_disabled) out += "User " + u + " disabled\r\n";
    mgr_send(c, out + ".\r\n");
}

void disabled_clear() {
    g_disabled.clear();
    g_single.clear();
}

void online() {
    g_offline_reason.clear();
    pop3_set_online(1, "");
}

void offline(const char* reason) {
    g_offline_reason = std::string("Offline: (") + (reason ? reason : "") + ")";
    // The limit covers the prefix too: a 300-byte reason makes 311 bytes with "Offline: (" and
    // ")", and the cut to 255 keeps 245 bytes of the reason and drops the closing parenthesis.
    g_offline_reason.resize(std::min<size_t>(g_offline_reason.size(), 255));
    pop3_set_online(0, g_offline_reason.c_str());
    imsg("%s", g_offline_reason.c_str());
}

int test_online() { return pop3_is_online(); }

const std::string& offline_msg() { return g_offline_reason; }

}  // namespace keskel
