// store_vdom - virtual domains of the POP side (see store_vdom.h)

#include "keskel/store_vdom.h"

#include <cstring>
#include <vector>

#include "common/wildrep.h"
#include "keskel/store_log.h"
#include "vk_conf/vk_conf.h"

// Keeps two tables, one of virtual domains and one of per-domain password file paths, and maps
// login names, addresses and domains onto one another. init_vdm empties both and sets their limit,
// so it has to run before add_vdomain and vpath_add, which append one configuration line each.
// Name lookups split at the first separator and search for the text before it, while address
// lookups compare the second word of the line. Searches are linear and the first fitting entry
// wins.
int gvdms = 0;

namespace {

struct VDom {
    std::string vl;     // prefix
    std::string vip;    // local address or name suffix
    std::string vdom;   // domain
    std::string vdrop;  // drop path
};
std::vector<VDom> g_vd;
// Limit for each of the two tables; it is 0 until init_vdm runs, so lines added earlier are
// refused.
size_t g_cap = 0;
size_t g_max_vdm = 0;
struct VPath {
    std::string dom, path;
};
std::vector<VPath> g_vp;
// -1 means not read yet. init_vdm leaves it alone, so a reload keeps the separator.
int g_sep = -1;

size_t capacity() {
    const char* s = vkc_get(M_MAX_VDOMAINS);
    // atol gives 0 for text without a leading number, so such a setting falls back to 2048 just
    // like 0 or a negative one.
    long v = atol(s);
    if (v <= 0) {
        imsg("Ivalid setting for max_vdomains = %s using 2048", s);
        v = 2048;
    }
    return static_cast<size_t>(v);
}

// Runs of blanks count as one gap, so no word is ever empty. Text past maxlen is cut first, which
// can shorten the last word.
std::vector<std::string> words(const char* line, size_t maxlen = std::string::npos) {
    std::string l(line);
    if (l.size() > maxlen) l.resize(maxlen);
    std::vector<std::string> out;
    size_t i = 0;
    while (i < l.size()) {
        while (i < l.size() && strchr(" \t\r\n", l[i])) i++;
        size_t s = i;
        while (i < l.size() && !strchr(" \t\r\n", l[i])) i++;
        if (i > s) out.push_back(l.substr(s, i - s));
    }
    return out;
}

// Case-sensitive match. The pointer goes into g_vd and is good only until the table next changes.
const VDom* by_prefix(const std::string& prefix) {
    for (const auto& d : g_vd)
        if (d.vl == prefix) return &d;
    return nullptr;
}

std::string keskel_host() { return vkc_get(C_KESKEL_HOST); }

}  // namespace

char vdm_sep() {
    if (g_sep < 0) {
        const char* s = vkc_get(M_VDOMSEP);
        // The cast keeps a character above 127 from becoming negative and being taken for the
        // unread mark.
        g_sep = (s && *s) ? static_cast<unsigned char>(s[0]) : '_';
    }
    return static_cast<char>(g_sep);
}

int vdm_count() { return static_cast<int>(g_vd.size()); }

int init_vdm() {
    g_vd.clear();
    gvdms = 0;
    g_max_vdm = 0;
    g_cap = capacity();
    vpath_init();
    return 1;
}

void vpath_init() { g_vp.clear(); }

int add_vdomain(const char* line) {
    if (g_vd.size() >= g_cap) {
        imsg("Too many virtual domains ignoring line: %s", line ? line : "");
        return 0;
    }
    if (!line || !*line) {
        imsg("Faulty vdomain line ignored. blank or null");
        return 0;
    }
    auto w = words(line);
    if (w.empty()) {
        imsg("Faulty vdomain line ignored. blank or null");
        return 0;
    }
    // g_max_vdm never passes 64, so a longer prefix always enters this branch: one of 70
    // characters is cut to 64 and stored that way.
    if (w[0].size() > g_max_vdm) {
        if (w[0].size() > 64) {
            emsg("VDM prefix too long %s truncated to 64 chars", w[0].c_str());
            w[0].resize(64);
        }
        g_max_vdm = w[0].size();
        dmsg("Max length vdm prefix = %zu,  {%s}", g_max_vdm, w[0].c_str());
    }
    if (w.size() < 2) {
        emsg("Faulty vdomain line ignored = %s", line);
        return 0;
    }
    if (w.size() < 3) {
        imsg("Faulty vdomain line ignored = %s", line);
        return 0;
    }
    // Without a fourth word the present drop directory is copied in, so a later change of that
    // setting shows only once the table is rebuilt.
    VDom d{w[0], w[1], w[2], w.size() > 3 ? w[3] : std::string(vkc_get(M_DROPDIR))};
    g_vd.push_back(std::move(d));
    gvdms = 1;
    return 1;
}

void vpath_add(const char* line) {
    if (g_vp.size() >= g_cap || !line || !*line) return;
    auto w = words(line, 511);
    if (w.size() < 2) {
        emsg("Invalid vdomain_passwd line (%s)", line);
        return;
    }
    g_vp.push_back({w[0], w[1]});
}

std::string vpath_get(const char* domain) {
    if (!domain || !*domain) return std::string();
    for (const auto& v : g_vp)
        if (strcmpnc(v.dom.c_str(), domain) == 0) return v.path;
    return std::string();
}

// The prefix is not checked against the table: with separator "_", "x_ann_lee" gives "ann_lee"
// even when no domain has prefix x.
std::string vdm(const char* user) {
    if (!gvdms) return user;
    const char* s = strchr(user, vdm_sep());
    return s ? std::string(s + 1) : std::string(user);
}

std::string vdm1(const char* user) {
    if (vkc_true(M_DROPPRE)) return user;
    return vdm(user);
}

int check_vdsufix(std::string& user) {
    if (!gvdms) return 0;
    for (const auto& d : g_vd) {
        if (d.vip.empty()) continue;
        size_t pos = user.find(d.vip);
        if (pos == std::string::npos || pos + d.vip.size() != user.size()) continue;
        dmsg("suffix_matched %s->%s{%s%c}", user.c_str(), d.vdom.c_str(), d.vl.c_str(), vdm_sep());
        std::string out = d.vl + vdm_sep() + user.substr(0, pos);
        // The cut takes characters off the end of the name; a prefix of at most 64 and the
        // separator stay whole.
        if (out.size() > 79) {
            out.resize(79);
            imsg("vdm prefix + username too long truncated to {%s}", out.c_str());
        }
        user = out;
        return 1;
    }
    return 0;
}

std::string get_vdn(const char* gvip) {
    if (!gvdms) return std::string();
    for (const auto& d : g_vd) {
        if (d.vip == gvip) {
            dmsg("matched %s->%s{%s%c}", gvip, d.vdom.c_str(), d.vl.c_str(), vdm_sep());
            return (d.vl + vdm_sep()).substr(0, 99);
        }
    }
    dmsg("No match for {%s} searched %d", gvip, vdm_count());
    return std::string();
}

std::string get_vdomain(const char* gvip) {
    if (!gvdms) return keskel_host();
    for (const auto& d : g_vd) {
        if (d.vip == gvip) {
            imsg("matched %s->%s", gvip, d.vdom.c_str());
            return d.vdom;
        }
    }
    imsg("No match for {%s} searched %d", gvip, vdm_count());
    return keskel_host();
}

std::string get_vdn_dom(const char* username, std::string* ruser) {
    const char* s = strchr(username, vdm_sep());
    if (!s) return std::string();
    // Set before gvdms is tested, so the caller can get the bare name even when the result is
    // empty.
    if (ruser) *ruser = s + 1;
    if (!gvdms) return std::string();
    const VDom* d = by_prefix(std::string(username, static_cast<size_t>(s - username)));
    return d ? d->vdom : std::string();
}

std::string get_vdrop(const char* username) {
    const char* s = strchr(username, vdm_sep());
    if (!s || !gvdms) return vkc_get(M_DROPDIR);
    const VDom* d = by_prefix(std::string(username, static_cast<size_t>(s - username)));
    if (!d) {
        dmsg("No match for {%s} searched %d", username, vdm_count());
        return vkc_get(M_DROPDIR);
    }
    return d->vdrop;
}

std::string get_vdn_name(const char* username) {
    if (!vkc_true(M_AUTHDOM)) return username;
    std::string out;
    const char* s = strchr(username, vdm_sep());
    if (!s || !gvdms) {
        out = std::string(username) + "@" + keskel_host();
    } else {
        const VDom* d = by_prefix(std::string(username, static_cast<size_t>(s - username)));
        std::string dom;
        if (d) {
            dom = d->vdom;
        } else {
            dmsg("No match for {%s} searched %d", username, vdm_count());
            // vdm below still strips an unknown prefix, but the name then gets the first M_DOMAIN
            // entry, not keskel_host as a name without a separator does.
            dom = vkc_sgetn(M_DOMAIN, 0);
        }
        out = vdm(username) + "@" + dom;
    }
    return out.substr(0, 127);
}

int get_email_address(const char* username, const char* domain, std::string& result) {
    const char* s = strchr(username, vdm_sep());
    std::string dom, user;
    if (s && gvdms) {
        const VDom* d = by_prefix(std::string(username, static_cast<size_t>(s - username)));
        dom = d ? d->vdom : keskel_host();
        user = s + 1;
    } else {
        dom = keskel_host();
        user = username;
    }
    // result is written only after a match, so on 0 the caller's string stays as it was.
    if (!match_wild(domain, dom.c_str())) return 0;
    result = (user + "@" + dom).substr(0, 511);
    return 1;
}

// user stays unchanged when no domain matches. A prefix already present is not noticed, so a
// second call adds another.
void add_vprefix(std::string& user, const char* domain) {
    for (const auto& d : g_vd) {
        if (d.vdom == domain) {
            dmsg("Adding prefix %s%c for drop user %s@%s", d.vl.c_str(), vdm_sep(), user.c_str(),
                 domain);
            user = (d.vl + vdm_sep() + user).substr(0, 79);
            return;
        }
    }
}

int check_vdomain_exists(const char* domain) {
    for (const auto& d : g_vd)
        if (match_wild(domain, d.vdom.c_str())) return 1;
    // Tried after the table, so the answer can be 1 with no virtual domains at all.
    const char* hd = vkc_sgetn(M_DOMAIN, 0);
    return match_wild(domain, hd) ? 1 : 0;
}
