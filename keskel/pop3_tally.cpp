// pop3_tally - the login counters, the failed-guess list and the online switch
//
// Good and refused connections are counted for the status report; the
// failed-guess list bars a client address that keeps guessing one name's
// password; the online switch refuses new logins with its reason.  The
// channel layer, the pools and the login all count here.
#include "keskel/pop3_tally.h"

#include <ctime>
#include <deque>

#include "common/libhooks.h"
#include "keskel/pop3_keys.h"
#include "keskel/store_log.h"

namespace keskel {

namespace {

struct Guess {
    std::string key;
    time_t time = 0;
    int nfails = 0;
};
std::deque<Guess> g_guess;  // newest first, at most 100
unsigned g_good = 0, g_bad = 0;
int g_online = 1;
std::string g_offline_reason = "offline";

Guess* guess_find(const std::string& key) {
    for (auto& g : g_guess)
        if (g.key == key) return &g;
    return nullptr;
}

}  // namespace

unsigned gcons() { return g_good; }
unsigned bcons() { return g_bad; }
void inc_gcons() { g_good++; }
void inc_bcons() { g_bad++; }
int pop3_is_online() { return g_online; }
const std::string& pop3_offline_reason() { return g_offline_reason; }
void pop3_set_online(int on, const char* reason) {
    g_online = on;
    if (reason) g_offline_reason = reason;
    if (on) imsg("KESKEL online");
}

void pass_fail_clear() { g_guess.clear(); }

int pass_fail_recent(const char* ip, const char* user) {
    if (ptrue("guessing_allow")) return 0;
    std::string key = std::string(ip) + " " + user;
    if (key.size() > 100) return 0;
    Guess* g = guess_find(key);
    if (!g) return 0;
    time_t now = lib_timesec();
    if (now - g->time > 59) return 0;
    if (g->nfails >= 10) {
        emsg("login: %d failed logins from (%s) in the last 10 minute, disable with GUESSING_ALLOW true\n",
             g->nfails, key.c_str());
        g->time = now;
        return 1;
    }
    return 0;
}

void pass_fail_add(const char* ip, const char* user) {
    std::string key = std::string(ip) + " " + user;
    if (key.size() > 100) return;
    time_t now = lib_timesec();
    Guess* g = guess_find(key);
    if (g) {
        if (now - g->time > 60) g->nfails = 0;
        g->time = now;
        g->nfails++;
        return;
    }
    g_guess.push_front({key, now, 1});
    if (g_guess.size() > 100) g_guess.pop_back();
}

}  // namespace keskel
