// access - who may post, join, list the members or fetch files of a list
//
// Each action has its list key (access_post, access_join, access_who,
// access_get) and a rule for an empty key.  A rule is "noone", "anyone",
// "member...", "moderator...", "password..." or a pattern list; access_block
// refuses its senders everything.  A message approved with the list
// password passes every rule.  Used by posting, joining and the commands.
#include "brusk/access.h"


#include "brusk/ini.h"
#include "brusk/lib.h"
#include "brusk/list.h"
#include "brusk/log.h"
#include "brusk/msgstate.h"
#include "common/lang.h"
#include "common/libhooks.h"
#include "common/wildrep.h"

namespace brusk {

namespace {

constexpr size_t kPatternMax = 100;
constexpr size_t kMatchTextMax = 990;

// tr - a text meant for people, in the current list's language
const char* tr(const char* text) { return lang_get(text); }

// The rule of each access action, and what an empty rule means.
struct AccessRule {
    int key;
    const char* empty;
};
const AccessRule kAccess[] = {
    {L_ACCESS_POST, "member"},
    {L_ACCESS_JOIN, "anyone"},
    {L_ACCESS_WHO, "anyone"},
    {L_ACCESS_GET, "anyone"},
};

std::string access_rule(const List* list, int action) {
    if (action < A_POST || action > A_GET) return std::string();
    const std::string& v = l_str(list, kAccess[action].key);
    return lower(v.empty() ? kAccess[action].empty : v);
}

}  // namespace

int access_test(List* list, const std::string& sender, int action, std::string& reason) {
    reason.clear();
    MsgState& m = message;
    if (m.isapproved) return 1;
    std::string rule = access_rule(list, action);
    std::string who = lower(sender);
    const std::string& block = l_str(list, L_ACCESS_BLOCK);
    if (!block.empty() && match_list(block, who)) {
        imsg("Rejecting command from access_block'ed user %.200s", who.c_str());
        return 0;
    }
    if (rule == "noone") {
        reason = tr("this action is not allowed on this group by anyone");
        return 0;
    }
    if (rule == "anyone") return 1;
    if (rule.compare(0, 6, "member") == 0) {
        User* u = nullptr;
        if (list != nullptr) {
            Users& chain = list_users_read(list);
            u = users_find(chain, who);
            if (u == nullptr) u = users_find(chain, m.h_from);
        }
        if (u != nullptr && !u->disabled) return 1;
        reason = u != nullptr
                     ? strf(tr("%.200s is currently disabled so cannot post, possibly you have not responded to the "
                               "cookie yet"),
                            who.c_str())
                     : strf(tr("%.200s is not a member of the list"), who.c_str());
        return 0;
    }
    if (rule.compare(0, 9, "moderator") == 0) {
        if (list_ismod(list, m.h_user)) return 1;
        reason = strf(tr("%.200s is not a list moderator"), who.c_str());
        return 0;
    }
    if (match_list(rule, who)) return 1;
    reason = strf(tr("%.200s does not match the access rules for this action"), who.c_str());
    imsg("a_t: Not permitting action from (%.200s) didn't match (%.200s)", who.c_str(), rule.c_str());
    return 0;
}

int access_forward(List* list, const std::string& sender, int action) {
    if (message.isapproved) {
        imsg("ac: No, it's already password approved");
        return 0;
    }
    if (action != A_POST && action != A_JOIN && action != A_WHO) {
        imsg("ac: No, this action is never moderated");
        return 0;
    }
    std::string rule = access_rule(list, action);
    if (rule.compare(0, 8, "password") != 0 && rule.compare(0, 9, "moderator") != 0) {
        imsg("ac: No, the rule (%.200s) needs no moderator", rule.c_str());
        return 0;
    }
    if (list_ismod(list, sender)) {
        imsg("ac: No, (%.200s) is a moderator", sender.c_str());
        return 0;
    }
    imsg("ac: Yes, forward to the moderator, rule (%.200s)", rule.c_str());
    return 1;
}

bool match_list(const std::string& patterns, const std::string& text) {
    std::string t = lower(text.substr(0, kMatchTextMax));
    bool result = false;
    size_t p = 0;
    while (p < patterns.size()) {
        size_t comma = patterns.find(',', p);
        std::string pat = patterns.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
        p = comma == std::string::npos ? patterns.size() : comma + 1;
        pat = lower(pat.substr(0, kPatternMax));
        if (pat.empty()) continue;
        bool negative = pat[0] == '!';
        if (negative) pat.erase(0, 1);
        if (match_wild(pat.c_str(), t.c_str())) result = !negative;
    }
    return result;
}

}  // namespace brusk
