// vkc_store - the configuration value store, its getters and setters
//
// Every key has one list of values per domain id (0 = the global settings);
// the getters answer for the current domain id, falling back to the global
// list and then to the key's default.  The legacy view of key 46 (vdomain)
// turns the domain blocks back into one-line "prefix key name drop" forms.
// The reader (vkc_read.cpp) fills the store; programs read it by key number.
//
// Lists are std::list, so a text handed out stays where it is while values
// are appended; it moves only when its own value is replaced or removed.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/wildrep.h"
#include "vk_conf/vk_conf.h"
#include "vk_conf/vkc_internal.h"

namespace {

using VList = std::list<std::string>;

// Both vectors are indexed by domain id and have the same length, set by vkc_store_alloc and grown
// by ensure_did. An empty list means the domain has no value of its own, while a list holding one
// empty text is a value.
struct KeyValues {
    std::vector<VList> val;  // by domain id
    std::vector<char> set;   // by domain id: a file line gave the key
};

constexpr int kDidStep = 100;

std::vector<KeyValues> g_store;  // C_LAST entries once allocated
// The current domain, which getters and setters use without being told. vkc_set_did keeps it below
// g_max_did, so setters can index the arrays with it.
int g_did = 0;
// The next domain id to hand out, not a count of blocks. It starts at 1 because id 0 is the global
// settings.
int g_nvdid = 1;
// How many domain slots the arrays have, not the highest id in use. Loops up to it must expect
// empty lists.
int g_max_did = kDidStep;

// Caches, all forgotten by vkc_forget_caches whenever a value changes.
struct {
    int key = -1, did = -1, n = 0;
} g_ncache;
// Where the last vkc_getn call stopped. The iterator points into a stored list, so it must be
// dropped before that node is erased.
struct {
    int key = -1, did = -1, idx = -1;
    const VList* list = nullptr;
    VList::const_iterator it;
} g_getn;
struct {
    int key = -1, did = -1;
    std::string text;
} g_listcache;
// A line without a value stands for a block that has no prefix. The count is kept apart from the
// lines: a block with to_ip but no suffix adds to count yet makes no line, so a walk up to count
// must expect null.
struct Legacy {
    bool valid = false;
    std::vector<std::optional<std::string>> lines;
    int count = 0;
} g_legacy;

// Returns null for an empty list as well as for an id out of range, so callers need one test for
// "no value here". The key is not checked; callers must pass a valid one.
const VList* own_list(int key, int did)
{
    if (g_store.empty() || did < 0 || did >= (int)g_store[key].val.size()) return nullptr;
    const VList& l = g_store[key].val[did];
    return l.empty() ? nullptr : &l;
}

const char* first_of(int key, int did)
{
    const VList* l = own_list(key, did);
    return l ? l->front().c_str() : nullptr;
}

// The list vkc_getn walks: the domain's own, else (domain != 0) the global one.
const VList* lookup_list(int key)
{
    // A domain's own list replaces the global one as a whole; the two are not merged.
    const VList* l = own_list(key, g_did);
    if (!l && g_did != 0) l = own_list(key, 0);
    return l;
}

bool ends_with_sep(const std::string& s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

// A run of spaces and tabs becomes one space, also at the ends of the text: two spaces, "a", a
// tab, a space and "b" give " a b".
std::string collapse_blanks(const char* text)
{
    std::string out;
    bool inrun = false;
    for (const char* p = text; *p; p++) {
        if (*p == ' ' || *p == '\t') {
            if (!inrun) out += ' ';
            inrun = true;
        } else {
            out += *p;
            inrun = false;
        }
    }
    return out;
}

// The value as the setters store it: blanks collapsed, a directory ended by
// "/".  Appended values have always taken a "/" after a closing "\" as well.
std::string prepare(int key, const char* text, bool appending)
{
    int fl = ini[key].flags;
    std::string v = (fl & F_KEEP_BLANKS) ? std::string(text) : collapse_blanks(text);
    if ((fl & F_PATH) && !v.empty() && (appending ? v.back() != '/' : !ends_with_sep(v))) v += '/';
    return v;
}

// int_mismatch - true when the decimal form of the value's leading integer is
// not inside the value (the number was cut or the value is no number at all)
bool int_mismatch(const std::string& v, int* as_int)
{
    // The number is clamped to int and then looked up as text. "3000000000" becomes 2147483647,
    // which the text lacks, so it is a mismatch; "12 abc" gives 12 and passes; "abc" gives 0 and
    // is a mismatch.
    errno = 0;
    long long n = std::strtoll(v.c_str(), nullptr, 10);
    if (n > INT_MAX) n = INT_MAX;
    if (n < INT_MIN) n = INT_MIN;
    *as_int = (int)n;
    return v.find(std::to_string(*as_int)) == std::string::npos;
}

bool ensure_did(int did)
{
    if (did >= g_max_did) vkc_forget_caches();  // the lists are about to move
    while (did >= g_max_did) {
        try {
            for (auto& k : g_store) {
                k.val.resize(g_max_did + kDidStep);
                k.set.resize(g_max_did + kDidStep, 0);
            }
        } catch (const std::bad_alloc&) {
            vk_emsg("grow_val_arrays: Can't allocate %d bytes for val array aborting",
                    (int)((g_max_did + kDidStep) * sizeof(VList)));
            return false;
        }
        // Raised after the arrays of all keys have grown. If memory runs out halfway, g_max_did
        // still gives a size that every key has, and a later call can repeat the step. Asking for
        // id 100 with 100 slots grows them to 200.
        g_max_did += kDidStep;
    }
    return true;
}

// Setters may be used before any file was read (tools, tests): the arrays are
// made on first use.
bool ensure_store()
{
    if (!g_store.empty()) return true;
    vkc_store_alloc();
    return !g_store.empty();
}

// Rebuilds the lines block by block, the domain name first and then its aliases, each with the
// suffix and then a differing to_ip. With prefix p, suffix s, to_ip t, name n, alias m and no drop
// directory the lines are "p s n", "p t n", "p s m" and "p t m", and count is 4.
void build_legacy()
{
    Legacy& lg = g_legacy;
    lg.lines.clear();
    lg.count = 0;
    lg.valid = true;
    for (int d = 1; d < g_max_did; d++) {
        const VList* doml = own_list(D_DOMAIN, d);
        // Ids are handed out without gaps, so the first one without a domain name ends the walk.
        // Blocks behind it would not be seen.
        if (!doml) break;
        const char* prefix = first_of(D_PREFIX, d);
        const char* suffix = first_of(D_SUFFIX, d);
        const char* to_ip = first_of(D_TO_IP, d);
        const char* drop = first_of(M_DROPDIR, d);
        const VList* aliases = own_list(D_ALIAS, d);
        int naliases = aliases ? (int)aliases->size() : 0;

        if (suffix) lg.count += 1 + naliases;
        if (to_ip) lg.count += 1 + naliases;
        // Equal suffix and to_ip give one line per name, not two, so one of the two shares added
        // above is taken back. With one alias that is 2 + 2 - 2 = 2.
        if (suffix && to_ip && std::strcmp(suffix, to_ip) == 0) lg.count -= 1 + naliases;
        if (!suffix) continue;

        bool second = to_ip && std::strcmp(to_ip, suffix) != 0;
        auto add = [&](const char* keytext, const char* name) {
            if (!prefix) {
                // The block keeps its line numbers even without a prefix, so later lines do not
                // shift; vkc_getn answers null for these.
                lg.lines.emplace_back(std::nullopt);
                return;
            }
            std::string line = prefix;
            line += ' ';
            line += keytext;
            line += ' ';
            // The line is read by its blanks, so an empty name would make the drop directory look
            // like the third word.
            line += (name && *name) ? name : "blank_alias";
            if (drop && *drop) {
                line += ' ';
                line += drop;
            }
            lg.lines.emplace_back(std::move(line));
        };
        add(suffix, doml->front().c_str());
        if (second) add(to_ip, doml->front().c_str());
        if (aliases) {
            for (const auto& a : *aliases) {
                add(suffix, a.c_str());
                if (second) add(to_ip, a.c_str());
            }
        }
    }
}

const Legacy& legacy()
{
    if (!g_legacy.valid) build_legacy();
    return g_legacy;
}

// Legacy line n, or null (also for a line of a block without prefix).
const char* legacy_line(int n)
{
    const Legacy& lg = legacy();
    if (n < 0 || n >= (int)lg.lines.size()) return nullptr;  // vdomain has no default
    return lg.lines[n] ? lg.lines[n]->c_str() : nullptr;
}

// Matching of the configuration library's own: an empty text never matches a
// pattern other than "*".
int conf_domatch(const char* t, const char* p)
{
    // Takes the text first and the pattern second, the other way round from vkc_match_wild. Both
    // pointers advance together until a star, where the rest is tried by recursion.
    for (;;) {
        if (*p == '\0') return *t == '\0';
        if (*p == '*') {
            while (*p == '*') p++;
            if (*p == '\0') return 1;
            // The empty rest of the text need not be tried: the pattern still has something other
            // than a star to match here, and that takes at least one character.
            for (const char* s = t; *s; s++)
                if (conf_domatch(s, p)) return 1;
            return 0;
        }
        if (*t == '\0') return 0;
        if (*p == '?') {
            p++;
            t++;
            continue;
        }
        if (*p == '[') {
            const char* q = p + 1;
            bool negate = false;
            if (*q == '^') {
                negate = true;
                q++;
            }
            bool hit = false;
            // A "]" directly after "[" or "[^" is a member of the set, not its end, so "[]x]"
            // matches "]" or "x".
            bool first = true;
            unsigned char c = (unsigned char)*t;
            for (;;) {
                if (*q == '\0') return 0;  // a set never closed matches nothing
                if (*q == ']' && !first) break;
                unsigned char lo = (unsigned char)*q;
                // A "-" just before the closing "]" is an ordinary member: "[a-]" matches "a" or
                // "-", while "[a-c]" is a range.
                if (q[1] == '-' && q[2] != ']' && q[2] != '\0') {
                    unsigned char hi = (unsigned char)q[2];
                    if (c >= lo && c <= hi) hit = true;
                    q += 3;
                } else {
                    if (c == lo) hit = true;
                    q++;
                }
                first = false;
            }
            // Fails when a plain set has no hit or a negated set has one.
            if (hit == negate) return 0;
            p = q + 1;
            t++;
            continue;
        }
        // A backslash makes the next pattern character literal, so "\*" matches a star. At the
        // very end of the pattern it stands for itself.
        if (*p == '\\' && p[1]) p++;
        if (*p != *t) return 0;
        p++;
        t++;
    }
}

// Answers the lowest domain id with a matching value. The search starts at 1, so 0 means "not
// found" and at the same time names the global settings. The stored value is handed to same as its
// first argument, which matters for wildcards.
int find_did_by(int key, const char* text, int (*same)(const char* stored, const char* text))
{
    if (!vkc_valid_key(key) || !text || !*text || g_store.empty()) return 0;
    for (int d = 1; d < g_max_did; d++) {
        const VList* l = own_list(key, d);
        if (!l) continue;
        for (const auto& v : *l)
            if (same(v.c_str(), text)) return d;
    }
    return 0;
}

// Empties the key's lists in all domains but keeps their slots, so domain ids remain usable. The
// set flags are not touched.
int remove_all_of(int key)
{
    int count = 0;
    if (g_store.empty()) return 0;
    for (auto& l : g_store[key].val) {
        count += (int)l.size();
        l.clear();
    }
    return count;
}

}  // namespace

// ---- Services for the reader ---------------------------------------------

bool vkc_store_ready() { return !g_store.empty(); }

// The new arrays are built aside and swapped in when complete. If memory runs out the store is
// left empty, which vkc_store_ready reports. The current domain id is left alone, so vkc_read
// resets it first.
void vkc_store_alloc()
{
    vkc_forget_caches();
    try {
        std::vector<KeyValues> fresh(C_LAST);
        for (auto& k : fresh) {
            k.val.resize(g_max_did);
            k.set.resize(g_max_did, 0);
        }
        g_store.swap(fresh);
        g_nvdid = 1;  // fresh arrays hold no domain blocks
    } catch (const std::bad_alloc&) {
        g_store.clear();
        vk_smsg("ini_val_arrays: Can't allocate %d bytes for val array aborting",
                (int)(g_max_did * sizeof(VList)));
    }
}

bool vkc_has_own(int key, int did) { return vkc_valid_key(key) && own_list(key, did) != nullptr; }

const char* vkc_own_first(int key, int did) { return vkc_valid_key(key) ? first_of(key, did) : nullptr; }

// Kept apart from storing, because vkc_put also serves programs and the fallback pass, whose
// values did not come from a file line.
void vkc_mark_set(int key, int did)
{
    if (vkc_valid_key(key) && !g_store.empty() && did >= 0 && did < (int)g_store[key].set.size())
        g_store[key].set[did] = 1;
}

int vkc_new_domain()
{
    if (!ensure_store()) return -1;
    int id = g_nvdid < 1 ? 1 : g_nvdid;
    // The slot must exist before g_nvdid moves on, so a failed growth uses up no id. The new
    // domain is not selected; the caller does that.
    if (!ensure_did(id)) return -1;
    g_nvdid = id + 1;
    vkc_forget_caches();
    return id;
}

int vkc_max_did() { return g_max_did; }

// Setting key to -1 is enough to void a cache, since no valid key is negative. Clearing the joined
// text also ends the life of what vkc_get_list returned, so callers must copy it before changing a
// value.
void vkc_forget_caches()
{
    g_ncache.key = -1;
    g_getn.key = -1;
    g_getn.list = nullptr;
    g_listcache.key = -1;
    g_listcache.text.clear();
    g_legacy.valid = false;
}

int vkc_domain_malformed()
{
    for (int d = 1; d < g_max_did; d++) {
        if (!own_list(D_DOMAIN, d)) break;
        if (!own_list(D_SUFFIX, d) && !own_list(D_TO_IP, d)) return d;
    }
    return 0;
}

int vkc_match_wild(const char* pattern, const char* text)
{
    if (!pattern) return 0;
    // Tested before the text, so "*" matches even a null or empty text. No other pattern does, not
    // even "**".
    if (std::strcmp(pattern, "*") == 0) return 1;
    if (!text || !*text) return 0;
    return conf_domatch(text, pattern);
}

// ---- Domain selection ---------------------------------------------------

int vkc_set_did(int id)
{
    if (id >= 0 && id < g_max_did) {
        g_did = id;
        return 1;
    }
    // An id out of range selects the global settings instead of keeping the previous domain.
    g_did = 0;
    return 0;
}

int vkc_get_did() { return g_did; }

int vkc_get_nvdid() { return g_nvdid; }

int vkc_set_domain(const char* name)
{
    // An unknown name yields id 0 and so selects the global settings. The result is 1 either way;
    // vkc_get_did tells the two cases apart.
    vkc_set_did(vkc_find_did(D_DOMAIN, name));
    return 1;
}

int vkc_find_did(int key, const char* text)
{
    return find_did_by(key, text, [](const char* s, const char* t) { return std::strcmp(s, t) == 0 ? 1 : 0; });
}

int vkc_findnc_did(int key, const char* text)
{
    return find_did_by(key, text, [](const char* s, const char* t) { return strcmpnc(s, t) == 0 ? 1 : 0; });
}

int vkc_match_did(int key, const char* text)
{
    // The stored value is the pattern and the caller's text is taken literally.
    return find_did_by(key, text, [](const char* s, const char* t) { return vkc_match_wild(s, t); });
}

// ---- Getters ------------------------------------------------------------

const char* vkc_get(int key)
{
    if (!vkc_valid_key(key)) return "";
    if (key == M_VDOMAIN) {
        const char* l = legacy_line(0);
        return l ? l : "";
    }
    const char* v = first_of(key, g_did);
    if (!v && g_did != 0) v = first_of(key, 0);
    if (!v) v = ini[key].dflt;
    return v ? v : "";
}

// Cuts the closing separator from the current domain's own directory values only; a value from the
// global list or the default comes back as stored. The cut text lives in one static buffer that
// the next such call overwrites.
const char* ini_get(int key)
{
    static std::string buf;
    if (!vkc_valid_key(key)) return "";
    const char* own = first_of(key, g_did);
    if (own && (ini[key].flags & F_PATH)) {
        buf = own;
        if (ends_with_sep(buf)) buf.pop_back();
        return buf.c_str();
    }
    if (own) return own;
    const char* v = g_did != 0 ? first_of(key, 0) : nullptr;
    if (!v) v = ini[key].dflt;
    return v ? v : "";
}

const char* vkc_xget(int key)
{
    // Unlike vkc_get, this answers null when nothing is found, and also while the store is empty
    // even if the key has a default.
    if (!vkc_valid_key(key) || g_store.empty()) return nullptr;
    if (key == M_VDOMAIN) return legacy_line(0);
    const char* v = first_of(key, g_did);
    if (!v && g_did != 0) v = first_of(key, 0);
    if (!v) v = ini[key].dflt;
    return v;
}

// Looks at the current domain alone, with neither the global list nor the default behind it.
const char* vkc_get_nodefault(int key)
{
    if (!vkc_valid_key(key)) return nullptr;
    if (key == M_VDOMAIN) return legacy_line(0);
    return first_of(key, g_did);
}

const char* vkc_getn(int key, int n)
{
    if (!vkc_valid_key(key) || n < 0) return nullptr;
    if (key == M_VDOMAIN) return legacy_line(n);
    const VList* l = lookup_list(key);
    if (!l || n >= (int)l->size()) {
        g_getn.key = -1;
        // The default counts as a one-value list: index 0 gives it and index 1 gives null, so a
        // walk until null ends properly.
        return n == 0 ? ini[key].dflt : nullptr;
    }
    // A caller walking the list index by index continues from the last node.
    bool same = g_getn.key == key && g_getn.did == g_did && g_getn.list == l;
    // Stepping on from the last node keeps a walk over the whole list linear. Any other index is
    // counted again from the front.
    if (same && n == g_getn.idx + 1) {
        ++g_getn.it;
    } else if (!(same && n == g_getn.idx)) {
        g_getn.it = l->begin();
        std::advance(g_getn.it, n);
    }
    g_getn.key = key;
    g_getn.did = g_did;
    g_getn.list = l;
    g_getn.idx = n;
    return g_getn.it->c_str();
}

const char* vkc_sgetn(int key, int n)
{
    const char* v = vkc_getn(key, n);
    return v ? v : "";
}

int vkc_n(int key)
{
    if (!vkc_valid_key(key)) return 0;
    if (g_ncache.key == key && g_ncache.did == g_did) return g_ncache.n;
    int n;
    if (key == M_VDOMAIN) {
        n = legacy().count;
    } else {
        // Counts the domain's own values and does not look at the global list, although vkc_getn
        // does. To visit inherited values too, walk vkc_getn until it returns null.
        const VList* l = own_list(key, g_did);
        n = l ? (int)l->size() : 0;
        if (n == 0 && ini[key].dflt) n = 1;
    }
    g_ncache.key = key;
    g_ncache.did = g_did;
    g_ncache.n = n;
    return n;
}

int vkc_true(int key)
{
    if (!vkc_valid_key(key)) return 0;
    const char* v = first_of(key, g_did);
    if (!v && g_did != 0) v = first_of(key, 0);
    if (!v) v = ini[key].dflt;
    return v && strcmpnc(v, "true") == 0 ? 1 : 0;
}

int vkc_match(int key, const char* text)
{
    if (!vkc_valid_key(key) || !text) return 0;
    if (const VList* l = own_list(key, g_did))
        for (const auto& v : *l)
            if (v == text) return 1;
    // The default matches even when the domain has other values of its own. The global list is not
    // consulted.
    return ini[key].dflt && std::strcmp(ini[key].dflt, text) == 0 ? 1 : 0;
}

const char* vkc_get_list(int key)
{
    constexpr size_t kMax = 1999;  // the joined text has always been held in 2000 bytes
    if (!vkc_valid_key(key)) {
        vk_emsg("vkc_get_list: Invalid id passed %d", key);
        return "";
    }
    if (g_listcache.key == key && g_listcache.did == g_did) return g_listcache.text.c_str();
    std::string out;
    for (int i = 0;; i++) {
        // Going through vkc_getn brings in the global list and the default when the domain has no
        // values.
        const char* v = vkc_getn(key, i);
        if (!v) break;
        if (i > 0) out += ',';
        out += v;
        // The cut is made by length, so the last value may be incomplete.
        if (out.size() >= kMax) {
            out.resize(kMax);
            break;
        }
    }
    if (out.empty()) vk_dmsg("vkc_get_list: returned empty list");
    if (!(ini[key].flags & F_MULTI)) vk_emsg("vkc_get_list: Not F_MULTI %s", ini[key].name);
    if (!(ini[key].flags & F_COMMA_SEP)) vk_emsg("vkc_get_list: Not F_COMMA_SEP %s", ini[key].name);
    g_listcache.key = key;
    g_listcache.did = g_did;
    g_listcache.text = std::move(out);
    return g_listcache.text.c_str();
}

// A unit letter in the value wins over the key's flags. "10 k" gives 10000; for an F_MBYTES key
// "5" gives 5000000 but "5b" gives 5. Units are decimal, only the first letter is read, and a text
// without a number gives 0.
double vkc_nget(int key)
{
    const char* v = vkc_get(key);
    while (*v == ' ' || *v == '\t') v++;
    std::string num;
    while ((*v >= '0' && *v <= '9') || *v == '.' || *v == '-' || *v == '+') num += *v++;
    double d = std::atof(num.c_str());
    while (*v == ' ' || *v == '\t') v++;
    switch (*v) {
    case 'k':
    case 'K': return d * 1000;
    case 'm':
    case 'M': return d * 1000000;
    case 'b':
    case 'B': return d;
    default: break;
    }
    int fl = vkc_flags(key);
    if (fl > 0 && (fl & F_KBYTES)) return d * 1000;
    if (fl > 0 && (fl & F_MBYTES)) return d * 1000000;
    return d;
}

namespace {
// Converting a double outside the range of int is undefined in C++, so the limits are applied
// before the cast. The cast drops the fraction: "1500" read by vkc_kget is 1.5 and becomes 1.
int to_int(double d, const char* who)
{
    if (std::isnan(d)) return 0;
    if (d > 2147483647.0) {
        vk_emsg("%s: value overflow returned %d instead of %f", who, INT_MAX, d);
        return INT_MAX;
    }
    if (d < -2147483648.0) return INT_MIN;
    return (int)d;
}
}  // namespace

int vkc_bget(int key) { return vkc_valid_key(key) ? to_int(vkc_nget(key), "vkc_bget") : -1; }
int vkc_kget(int key) { return vkc_valid_key(key) ? to_int(vkc_nget(key) / 1000, "vkc_kget") : -1; }
int vkc_mget(int key) { return vkc_valid_key(key) ? to_int(vkc_nget(key) / 1000000, "vkc_mget") : -1; }

int vkc_isset(int key)
{
    // A flag on the global settings does not count for a domain; there is no fallback here.
    if (!vkc_valid_key(key) || g_store.empty() || g_did >= (int)g_store[key].set.size()) return 0;
    return g_store[key].set[g_did] ? 1 : 0;
}

const char* vkc_show(int key)
{
    const char* v = vkc_get(key);
    // An empty secret is shown as empty, so one can still see that it is not set.
    if (vkc_is_secret(key) && *v) return "xxxx";
    return v;
}

// ---- Setters ------------------------------------------------------------

int vkc_put(int key, const char* text)
{
    if (!vkc_valid_key(key)) return -1;
    if (!ensure_store() || !ensure_did(g_did)) return -1;
    vkc_forget_caches();
    try {
        // The text is copied before the old value goes, so it may itself point at the value being
        // replaced.
        std::string v = prepare(key, text ? text : "", false);
        VList& l = g_store[key].val[g_did];
        // Replaces the first value and leaves the rest: a list of a and b becomes c and b.
        if (l.empty())
            l.push_back(std::move(v));
        else
            l.front() = std::move(v);
    } catch (const std::bad_alloc&) {
        vk_emsg("vkc_put: no memory for strdup");
        return 1;
    }
    if (ini[key].flags & F_INT) {
        int n;
        const std::string& stored = g_store[key].val[g_did].front();
        if (int_mismatch(stored, &n)) {
            vk_emsg("vkc_put: F_INT value too large %s becomes %d\n", stored.c_str(), n);
            // The value has been stored all the same; 2 is a warning here, whereas in vkc_putn it
            // means the value was refused.
            return 2;
        }
    }
    return 0;
}

int vkc_putn(int key, const char* text)
{
    if (!vkc_valid_key(key)) return -1;
    if (!ensure_store() || !ensure_did(g_did)) return -1;
    if (!text) text = "";
    int fl = ini[key].flags;
    std::string v;
    try {
        v = prepare(key, text, true);
    } catch (const std::bad_alloc&) {
        vk_smsg("vkc_put: no memory for malloc");
        return 1;
    }
    if (fl & F_INT) {
        int n;
        if (int_mismatch(v, &n)) {
            vk_smsg("vkc_put: F_INT value too large %s becomes %d\n", v.c_str(), n);
            return 2;
        }
    }
    VList& l = g_store[key].val[g_did];
    if (fl & F_UNIQUE) {
        // Uniqueness goes by the first word: with "host1 a" stored, "host1 b" is refused, since
        // the stored value begins with "host1".
        size_t len = std::strcspn(text, " \t\r");
        if (len > 1999) len = 1999;
        std::string word(text, len);
        for (const auto& have : l) {
            bool same = word.empty() ? have.empty() : have.compare(0, word.size(), word) == 0;
            if (same) {
                vk_smsg("vkc_put: %s F_UNIQUE duplicate value ignored {%s} matches {%s}", ini[key].name,
                        word.c_str(), text);
                return 3;
            }
        }
    }
    // Done after the checks, so a refused value leaves the caches in place.
    vkc_forget_caches();
    try {
        l.push_back(std::move(v));
    } catch (const std::bad_alloc&) {
        vk_smsg("vkc_put: no memory for strdup");
        return 1;
    }
    return 0;
}

int vkc_remove(int key)
{
    if (!vkc_valid_key(key)) {
        vk_emsg("vkc_remove: invalid index = %d", key);
        return -1;
    }
    vkc_forget_caches();
    // Works on all domains, not just the current one, and returns how many values went.
    // vkc_removen takes one value from the current domain.
    return remove_all_of(key);
}

int vkc_removen(int key, int n)
{
    if (!vkc_valid_key(key)) {
        vk_emsg("vkc_removen: invalid index = %d", key);
        return -1;
    }
    if (g_store.empty() || g_did >= (int)g_store[key].val.size()) return 0;
    VList& l = g_store[key].val[g_did];
    if (l.empty()) return 0;
    if (n < 0 || n >= (int)l.size()) return 1;
    // Must come before the erase, because the walk cache may point at this very node.
    vkc_forget_caches();
    auto it = l.begin();
    std::advance(it, n);
    l.erase(it);
    return 0;
}

int vkc_clear()
{
    vkc_forget_caches();
    smsg_clear();
    int count = 0;
    for (int k = 0; k < (int)g_store.size(); k++) count += remove_all_of(k);
    // Swapping with an empty vector gives the memory back, which clear() need not do. g_max_did
    // has to go back with it, as the next vkc_store_alloc sizes its arrays by that number.
    std::vector<KeyValues>().swap(g_store);
    g_nvdid = 1;
    g_did = 0;
    g_max_did = kDidStep;
    return count;
}

int add_trailing_separator(int key)
{
    // An empty value stays empty: "/" would turn "not set" into the root directory.
    std::string v = vkc_get(key);
    if (v.empty() || ends_with_sep(v)) return 0;
    v += '/';
    // vkc_get may have answered from the global list or the default. The put then gives the
    // current domain its own copy and leaves the source unchanged.
    return vkc_put(key, v.c_str());
}

const char* remove_trailing_separator(int key)
{
    static std::string buf;
    if (!vkc_valid_key(key)) return nullptr;
    int d = g_did;
    // Without an own value the global one is edited in place, so the change shows in all domains
    // that fall back to it.
    if (!own_list(key, d) && d != 0) d = 0;
    if (own_list(key, d)) {
        std::string& v = g_store[key].val[d].front();
        if (ends_with_sep(v)) {
            vkc_forget_caches();
            v.pop_back();
        }
        return v.c_str();
    }
    if (!ini[key].dflt) return nullptr;
    // The default is shared by the whole key table, so the cut is made in a copy that lasts until
    // the next such call.
    buf = ini[key].dflt;
    if (ends_with_sep(buf)) buf.pop_back();
    return buf.c_str();
}

std::string safestrdup(const char* text) { return text ? std::string(text) : std::string(); }

// ---- Legacy vdomain lines -----------------------------------------------

int vdomain_add(const char* line)
{
    if (!line || !*line) {
        vk_smsg("vdomain line blank or null");
        return 0;
    }
    std::vector<std::string> w;
    for (const char* p = line; *p;) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) break;
        const char* s = p;
        while (*p && *p != ' ' && *p != '\t') p++;
        w.emplace_back(s, p - s);
    }
    if (w.size() < 1) {
        vk_smsg("vdomain line (no prefix) ignored = %s", line);
        return 0;
    }
    if (w.size() < 2) {
        vk_smsg("vdomain line (no suffix or to_ip) ignored = %s", line);
        return 0;
    }
    if (w.size() < 3) {
        vk_smsg("vdomain line (no domain) ignored = %s", line);
        return 0;
    }
    // The setters write to the current domain, so the new one is selected for the time being and
    // the caller's choice is put back at the end.
    int saved = g_did;
    int id = vkc_new_domain();
    if (id < 0) return 0;
    g_did = id;
    // The second word is stored as both to_ip and suffix. Because they are equal, build_legacy
    // turns the block back into a single line.
    const std::pair<int, const std::string*> parts[] = {
        {D_PREFIX, &w[0]}, {D_TO_IP, &w[1]}, {D_SUFFIX, &w[1]}, {D_DOMAIN, &w[2]},
    };
    for (const auto& [key, value] : parts) {
        vkc_put(key, value->c_str());
        vkc_mark_set(key, id);
    }
    // An empty value is stored even when the line names no drop directory. The domain then has a
    // value of its own, which satisfies the check in vkc_read and keeps the fallback pass away;
    // the set flag still tells that no line gave it.
    vkc_put(M_DROPDIR, w.size() > 3 ? w[3].c_str() : "");
    if (w.size() > 3) vkc_mark_set(M_DROPDIR, id);
    g_did = saved;
    return 1;
}
