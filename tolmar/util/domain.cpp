// domain - local-domain tables and address patterns (see domain.h)
//
// A table is 256 buckets indexed by the product of the first two byte codes
// of the lowercase name; a later entry of a name hides an earlier one, so a
// bucket is walked newest first.  lib_isme runs for every recipient and every
// keyword pattern: a bucket walk of exact comparisons, nothing more.

#include "tolmar/util/domain.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/wildrep.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "vk_conf/vk_conf.h"

// Decides whether a domain is local and matches domains, addresses and IPs against configured
// patterns. lib_prepdomtable fills two shared tables from the settings, and lib_isme_add may add
// to them afterwards; lib_isme looks names up there and returns a class that the pattern keywords
// are tested against. Lookups and keyword matches therefore depend on the tables having been
// filled first. lib_gateget picks gateway hosts through the same matching, while lib_checkvarious
// inspects and edits the settings themselves, not the tables.
#define VK_LM_FILE ::tolmar::LM_LIB
#define VK_LM_BASE 20000

namespace tolmar {
namespace {

struct dom_entry {
    std::string name;  // lowercase, IP literals without brackets
    int primary;       // 1 for the first host_domain value
};

// Each bucket holds its entries oldest first; lookups walk it backwards.
using dom_table = std::array<std::vector<dom_entry>, 256>;
// Host domains, found as class 1 or 2; this table is searched before g_vdomtable, whose names are
// class 3.
dom_table g_domtable;
dom_table g_vdomtable;

// Changes ASCII letters only, whatever the locale, so other bytes compare as they were given.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return s;
}

// For "ab" this is 97 * 98 = 9506, bucket 34. Names shorter than two bytes fall into bucket 0.
// lib_isme_fast repeats the formula inline, so a change must be made in both places or lookups
// miss.
unsigned bucket_of(const std::string& s) {
    unsigned c1 = s.empty() ? 0 : static_cast<unsigned char>(s[0]);
    unsigned c2 = s.size() < 2 ? 0 : static_cast<unsigned char>(s[1]);
    return (c1 * c2) % 256;
}

// An IP literal loses its brackets; a name is only lowercased.
std::string table_name(const char* host, size_t maxlen) {
    std::string s(host, strnlen(host, maxlen));
    s = lower(s);
    if (lib_isip(s.c_str())) {
        if (!s.empty() && s.back() == ']') s.pop_back();
        if (!s.empty() && s[0] == '[') s.erase(0, 1);
    }
    return s;
}

void table_push(dom_table& t, const std::string& name, int primary) {
    t[bucket_of(name)].push_back({name, primary});
}

// The third blank-separated field of a legacy vdomain line, "" when none.
std::string vdomain_field(const char* line) {
    // Each single blank ends a field, so two in a row enclose an empty one. "a b shop.example x"
    // gives "shop.example".
    std::string s = line ? line : "";
    size_t b1 = s.find(' ');
    if (b1 == std::string::npos) return std::string();
    size_t b2 = s.find(' ', b1 + 1);
    if (b2 == std::string::npos) return std::string();
    size_t b3 = s.find(' ', b2 + 1);
    return s.substr(b2 + 1, b3 == std::string::npos ? std::string::npos : b3 - b2 - 1);
}

// cls is a lib_isme result: 0 unknown, 1 first host domain, 2 other host domain, 3 virtual domain.
// An unknown word is false for every class, so callers ask is_keyword first, and a new keyword has
// to go into both functions.
bool keyword_fits(const char* kw, int cls) {
    if (!strcmp(kw, "remote")) return cls == 0;
    if (!strcmp(kw, "local")) return cls != 0;
    if (!strcmp(kw, "hostdomains")) return cls == 1 || cls == 2;
    if (!strcmp(kw, "vdomains")) return cls == 3;
    return false;
}

bool is_keyword(const char* s) {
    return !strcmp(s, "remote") || !strcmp(s, "local") || !strcmp(s, "hostdomains") || !strcmp(s, "vdomains");
}

// Stops at the first character that is not a digit, so "12-20" gives 12 and a text without leading
// digits gives 0. The cap inside the loop keeps a long digit string from overflowing.
int leading_number(const char* s) {
    long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        if (v > 100000) v = 100000;  // octets stop mattering long before
    }
    return static_cast<int>(v);
}

// Split a dotted text at its first three dots; false when it has fewer.
bool four_parts(const std::string& s, std::string out[4]) {
    // Further dots stay in the last part: "1.2.3.4.5" ends with "4.5". On false, out may be partly
    // filled.
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        size_t d = s.find('.', pos);
        if (d == std::string::npos) return false;
        out[i] = s.substr(pos, d - pos);
        pos = d + 1;
    }
    out[3] = s.substr(pos);
    return true;
}

}  // namespace

void lib_prepdomtable(int reload) {
    (void)reload;  // both tables are rebuilt whole either way
    // Names added through lib_isme_add are lost here too and must be added again after a rebuild.
    for (auto& b : g_domtable) b.clear();
    for (auto& b : g_vdomtable) b.clear();
    conf_global g;
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_DOMAIN, i);
        if (!v) break;
        std::string name = table_name(v, 255);
        // names starting with a star in either of the first two places can
        // never be found by an exact lookup: they are left out
        if ((!name.empty() && name[0] == '*') || (name.size() > 1 && name[1] == '*')) continue;
        // Primary goes by position in the settings, not in the table: if the first value was
        // skipped for its star, no entry is primary.
        table_push(g_domtable, name, i == 0 ? 1 : 0);
    }
    int nv = vkc_n(M_VDOMAIN);
    for (int i = 0; i < nv; ++i) {
        std::string dom = lower(vdomain_field(vkc_sgetn(M_VDOMAIN, i)));
        if (!dom.empty()) table_push(g_vdomtable, dom, 0);
    }
}

// The new entry is never primary and hides older ones, so adding the primary host name again turns
// its class from 1 into 2.
void lib_isme_add(const char* host, int vdom) {
    if (!host) return;
    table_push(vdom ? g_vdomtable : g_domtable, table_name(host, 255), 0);
}

// Returns 1 for the primary host domain, 2 for another one, 3 for a virtual domain and 0 for an
// unknown or null name. The clean-up of the name has to give the same form as table_name, or
// stored names are not found.
int lib_isme_fast(const char* host) {
    if (!host) return 0;
    // runs for every recipient: a stack copy, no allocation
    char buf[4096];
    ncpy(buf, host, sizeof buf - 1);
    char* s = buf;
    size_t n = strlen(s);
    if (lib_isip(s)) {
        if (*s == '[') {
            ++s;
            --n;
        }
        if (n > 0 && s[n - 1] == ']') s[--n] = '\0';
    }
    for (size_t i = 0; i < n; ++i)
        if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] + ('a' - 'A'));
    // Must come before the hash and the comparison, since a line end left on the name would spoil
    // both.
    if (n > 0 && s[n - 1] == '\n') s[--n] = '\0';
    unsigned c1 = n > 0 ? static_cast<unsigned char>(s[0]) : 0;
    unsigned c2 = n > 1 ? static_cast<unsigned char>(s[1]) : 0;
    unsigned b = (c1 * c2) % 256;
    // Searching this table first means a name present in both counts as a host domain.
    const auto& hb = g_domtable[b];
    for (auto it = hb.rbegin(); it != hb.rend(); ++it)
        if (it->name == s) return it->primary ? 1 : 2;
    const auto& vb = g_vdomtable[b];
    for (auto it = vb.rbegin(); it != vb.rend(); ++it)
        if (it->name == s) return 3;
    return 0;
}

int lib_isme(const char* host) { return lib_isme_fast(host); }

// A keyword is answered from the class of dom; other patterns are compared as wildcards, with both
// sides lowercased and cut to 255 bytes.
int lib_matchdom(const char* wild, const char* dom) {
    if (!wild || !dom) return 0;
    if (is_keyword(wild)) return keyword_fits(wild, lib_isme(dom)) ? 1 : 0;
    std::string w = lower(std::string(wild, strnlen(wild, 255)));
    std::string d = lower(std::string(dom, strnlen(dom, 255)));
    return match_wild_s(w.c_str(), d.c_str());
}

int lib_matchaddr(const char* xwild, const char* xaddr) {
    if (!xwild || !xaddr || !*xwild || !*xaddr) return 0;
    std::string wild(xwild, strnlen(xwild, 255));
    std::string addr(xaddr, strnlen(xaddr, 255));
    if (!wild.empty() && wild[0] == '<') wild.erase(0, 1);
    if (!wild.empty() && wild.back() == '>') wild.pop_back();
    if (!addr.empty() && addr[0] == '<') addr.erase(0, 1);
    if (!addr.empty() && addr.back() == '>') addr.pop_back();
    size_t at = wild.find('@');
    if (at != std::string::npos && at + 1 < wild.size()) {
        std::string wdom = lower(wild.substr(at + 1));
        wild = wild.substr(0, at + 1) + wdom;
        if (wdom.find('*') == std::string::npos && is_keyword(wdom.c_str())) {
            size_t aat = addr.find('@');
            // An address without a domain has no class, so it cannot fit a keyword pattern.
            if (aat == std::string::npos) return 0;
            if (!keyword_fits(wdom.c_str(), lib_isme(addr.substr(aat + 1).c_str()))) return 0;
            return match_wild_s(wild.substr(0, at).c_str(), addr.substr(0, aat).c_str());
        }
    }
    return match_wild_s(wild.c_str(), addr.c_str());
}

int lib_matchipconf(int setting, const char* ip) {
    if (!ip) return 0;
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(setting, i);
        if (!v) break;
        if (strchr(v, '-') ? match_ip_range(v, ip) : match_wild_s(v, ip)) return 1;
    }
    return 0;
}

int match_ip_range(const char* xwild, const char* xip) {
    if (!xwild || !xip) return 0;
    std::string wild(xwild, strnlen(xwild, 49));
    std::string ip(xip, strnlen(xip, 49));
    // An empty octet would otherwise be read as 0.
    if (wild.find("..") != std::string::npos || ip.find("..") != std::string::npos) return 0;
    std::string w[4], a[4];
    if (!four_parts(wild, w) || !four_parts(ip, a)) return 0;
    for (int i = 0; i < 4; ++i)
        if (!match_dash(w[i].c_str(), a[i].c_str())) return 0;
    return 1;
}

int match_dash(const char* dash, const char* num) {
    if (!dash || !num) return 0;
    int value = leading_number(num);
    const char* minus = strchr(dash, '-');
    if (!minus) return leading_number(dash) == value ? 1 : 0;
    // An open end takes the octet's limit: "-9" is 0 to 9 and "5-" is 5 to 255. Both ends are
    // included.
    int low = dash[0] == '-' ? 0 : leading_number(dash);
    int high = minus[1] == '\0' ? 255 : leading_number(minus + 1);
    return (low <= value && value <= high) ? 1 : 0;
}

// Works in two ways. With src empty it stores the gateway host for dst in src; with src filled it
// only confirms that src is a gateway for dst and leaves it alone. Equal names, two empty ones
// included, return 1 without reading the settings.
int lib_gateget(std::string& src, const char* dst) {
    std::string d = dst ? dst : "";
    if (src.empty() && d.empty()) return 1;
    if (!src.empty() && src == d) return 1;
    conf_global g;
    // Fixed before the loop, because a lookup writes src on its first match and would otherwise
    // turn into a confirmation.
    const bool confirm = !src.empty();
    bool found = false;
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_GATEWAY, i);
        if (!v) break;
        std::string line(v, strnlen(v, 4095));
        size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        std::string pattern = line.substr(0, blank);
        std::string host = line.substr(blank + 1);
        if (!lib_matchdom(pattern.c_str(), d.c_str())) continue;
        if (confirm) {
            // The whole rest of the line is compared, so a ":port" in the setting must be in src
            // as well.
            if (host == src) return 1;
            continue;
        }
        found = true;
        src = host;  // the last matching line wins
    }
    return found ? 1 : 0;
}

std::string lib_domainname() {
    conf_global g;
    return vkc_sgetn(M_DOMAIN, 0);
}

// Only a bad drop path makes the result 0; the two calls at the end may change the settings but do
// not affect it.
int lib_checkvarious() {
    int result = 1;
    {
        conf_global g;
        int ndid = vkc_get_nvdid();
        for (int d = 0; d < ndid; ++d) {
            vkc_set_did(d);
            const char* v = vkc_get_nodefault(M_DROPDIR);
            // A tilde is accepted as the first character only: "~/drop" passes, "/var/~x" does
            // not. The test on *v keeps the search inside an empty string.
            if (v && strchr(v + (*v ? 1 : 0), '~')) {
                printf("** Invalid character in drop_path setting %s\n", v);
                result = 0;
            }
        }
        // The loop leaves the last domain selected, so the selection is put back to 0.
        vkc_set_did(0);
    }
    lib_removehostvdom();
    lib_checkgateways();
    return result;
}

// The host value is the pattern here: "*.shop.example" is removed when a virtual domain
// a.shop.example exists. Only the settings change; the lookup tables follow at the next
// lib_prepdomtable.
void lib_removehostvdom() {
    conf_global g;
    if (!vkc_get_nodefault(M_DOMAIN) || vkc_n(M_VDOMAIN) <= 0) return;
    std::vector<std::string> vdoms;
    int nv = vkc_n(M_VDOMAIN);
    for (int i = 0; i < nv; ++i) {
        std::string dom = vdomain_field(vkc_sgetn(M_VDOMAIN, i));
        if (!dom.empty()) vdoms.push_back(dom);
    }
    std::vector<std::string> hosts;
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_DOMAIN, i);
        if (!v) break;
        hosts.emplace_back(v);
    }
    // remove from the end, so the indexes of the values still to go hold
    for (int i = static_cast<int>(hosts.size()) - 1; i >= 0; --i) {
        for (const auto& dom : vdoms) {
            if (match_wild_s(hosts[i].c_str(), dom.c_str())) {
                vkc_removen(M_DOMAIN, i);
                // One removal per host value; a second match would remove whichever value had
                // moved to index i.
                break;
            }
        }
    }
}

void lib_checkgateways() {
    conf_global g;
    // every pass removes one value or ends; the bound only guards the store
    int passes = vkc_n(M_GATEWAY) + 1;
    bool removed = true;
    while (removed && passes-- > 0) {
        removed = false;
        for (int i = 0;; ++i) {
            const char* v = vkc_getn(M_GATEWAY, i);
            if (!v) break;
            std::string line(v, strnlen(v, 4095));
            size_t blank = line.find(' ');
            if (blank == std::string::npos) continue;
            std::string pattern = line.substr(0, blank);
            std::string host = line.substr(blank + 1);
            // The port defaults to 25 and is split off at the first colon: "mx.example:2525" gives
            // host mx.example and port 2525.
            std::string port = "25";
            size_t colon = host.find(':');
            if (colon != std::string::npos) {
                port = host.substr(colon + 1);
                host.erase(colon);
            }
            bool ours = false;
            for (int k = 0;; ++k) {
                const char* p = vkc_getn(M_SMTP_PORT, k);
                if (!p) break;
                if (port == p) ours = true;
            }
            if (ours || lib_isme(host.c_str()) == 0) continue;
            LOG_SHOW("*** Error *** mis-used gateway command %s %s", pattern.c_str(), host.c_str());
            vkc_removen(M_GATEWAY, i);
            removed = true;
            // Removing a value shifts the later indexes, so the scan starts again from the first
            // line.
            break;
        }
    }
}

}  // namespace tolmar
