// hash - the alias table (see hash.h).
#include "tolmar/hash.h"

#include <strings.h>

#include <cctype>
#include <vector>

#include "tolmar/domain.h"
#include "vk_conf/vk_conf.h"

namespace tolmar {

namespace {

struct AliasRec {
    // Lower case, so matching ignores case; empty marks a global record.
    std::string name, targets, dom;
};
std::vector<AliasRec> g_records;  // newest last; searched newest first

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

}  // namespace

void alias_init(int) { g_records.clear(); }
void alias_reload(time_t, int) {}

void alias_define(const std::string& name, const std::string& targets, const std::string& dompat) {
    // A repeated name is not replaced: get_alias joins the targets of both records.
    g_records.push_back({name, targets, lower(dompat)});
}

int get_alias(const std::string& xlocal, std::string& out, const char* domain) {
    out.clear();
    // One spelling for every case variant, so the exact comparisons below favour records named
    // "Postmaster".
    std::string local = strcasecmp(xlocal.c_str(), "postmaster") == 0 ? std::string("Postmaster") : xlocal;
    std::string dom = domain ? lower(domain) : "";
    bool nocare = domain && dom == "nocare";
    auto add = [&](const std::string& t) {
        // Empty targets leave no stray comma, and a match with nothing else still counts as not
        // found.
        if (t.empty()) return;
        if (!out.empty()) out += ",";
        out += t;
    };
    // The sysadmin is the first, global record of every build.
    if (local == "Postmaster" && (!domain || nocare)) add(vkc_sgetn(M_SYSADMIN, 0));
    bool exact = false;
    for (auto it = g_records.rbegin(); it != g_records.rend(); ++it) {
        if (strcasecmp(it->name.c_str(), local.c_str()) != 0) continue;
        if (!nocare) {
            // Global records never answer for a named domain, nor domain records for a null one.
            if (!domain && !it->dom.empty()) continue;
            if (domain && (it->dom.empty() || !lib_matchdom(it->dom.c_str(), dom.c_str()))) continue;
        }
        // Once the exact spelling was taken, other spellings no longer count.
        if (exact && it->name != local) continue;
        // Set only once reached, so a newer "Bob" already joined stays when "bob" is asked for;
        // older variants are skipped.
        if (it->name == local) exact = true;
        add(it->targets);
    }
    return out.empty() ? 0 : 1;
}

void strip_spaces(std::string& text) {
    std::string out;
    bool inq = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (ch == '"') {
            char next = i + 1 < text.size() ? text[i + 1] : '\0';
            if (!inq) {
                inq = true;
                continue;
            }
            // A quote closes only before the end, a blank, a tab or a comma; any other inside is
            // text, so "a"b c" becomes a"b c.
            if (next == '\0' || next == ' ' || next == '\t' || next == ',') {
                inq = false;
                continue;
            }
            out += ch;
            continue;
        }
        // An unclosed quote keeps every later blank.
        if (!inq && (ch == ' ' || ch == '\t')) continue;
        out += ch;
    }
    text = out;
}

}  // namespace tolmar
