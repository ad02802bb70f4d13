// pop3_mgr - the manager's list of disabled users (see pop3_mgr.h)

#include "keskel/pop3_mgr.h"

#include <algorithm>
#include <deque>
#include <string>

#include "keskel/pop3_keys.h"
#include "keskel/store_log.h"

namespace keskel {

namespace {
std::deque<std::string> g_disabled;  // newest first
std::deque<std::string> g_single;    // users whose expiry is running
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
    if (ptrue("no_disable")) {
        dmsg("not reporting user %s as disabled", user);
        return 0;
    }
    std::string u = std::string(user).substr(0, 511);
    if (std::find(g_single.begin(), g_single.end(), u) != g_single.end()) return 1;
    return std::find(g_disabled.begin(), g_disabled.end(), u) != g_disabled.end();
}

void single_disable(const char* user) { g_single.emplace_back(std::string(user).substr(0, 511)); }

void single_enable(const char* user) {
    auto it = std::find(g_single.begin(), g_single.end(), std::string(user).substr(0, 511));
    if (it != g_single.end()) g_single.erase(it);
}

int disabled_count() { return static_cast<int>(g_disabled.size()); }

}  // namespace keskel
