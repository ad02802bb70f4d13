// virtuser - virtual-user tables (see virtuser.h).
//
// Each of pre and post has a user table and a domain table of 1000 buckets;
// a bucket is a vector searched from its end, so that of two entries with
// one key the one read last is found first.  A search reads at most three
// bucket chains and touches no file.
#include "tolmar/util/virtuser.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/maillib.h"
#include "vk_conf/vk_conf.h"

// Rewrites mail addresses from key and value tables held in memory. virt_read passes the
// configured files to virt_readaux, which files the entries under a hash of the local part or the
// domain; virt_search must hash the same part to find them again, and hands the value it finds to
// virt_apply. Reading only appends, so virt_init and virt_reread call virt_clear first. An address
// is rewritten once, and the result is not looked up again.
#define VK_LM_FILE ::tolmar::LM_VIRTUSER
#define VK_LM_BASE 0

namespace tolmar {

int precount = 0, postcount = 0;

namespace {

constexpr int kBuckets = 1000;

struct virt_entry {
    std::string src;   // the key
    std::string dest;  // the value
};
using VirtTable = std::array<std::vector<virt_entry>, kBuckets>;
VirtTable utable_pre, dtable_pre, utable_post, dtable_post;

// Only the first three bytes count: "abc" gives 97, then 389, then 1266 % 1000 = 266. Keys with
// the same beginning share a bucket, so find compares the full key. The cast to unsigned char
// keeps the index from going negative.
int virt_hash(const std::string& s) {
    int h = 0;
    for (size_t i = 0; i < s.size() && i < 3; ++i) h = (3 * h + static_cast<unsigned char>(s[i])) % kBuckets;
    return h;
}

// split - local part and domain of an address (no "@": the primary domain)
void split(const std::string& a, std::string& local, std::string& dom) {
    // The last "@" divides, so "a@b@c" has the local part "a@b". virt_readaux cuts its user keys
    // at the same place, which keeps both hashes equal.
    size_t at = a.rfind('@');
    local = at == std::string::npos ? a : a.substr(0, at);
    dom = at == std::string::npos ? lib_domainname() : a.substr(at + 1);
}

// bucketkey chooses the bucket and key is the full text to compare; they differ because entries
// are filed without their "@" part. The pointer returned is good only until the table is next
// filled or cleared.
const virt_entry* find(const VirtTable& t, const std::string& bucketkey, const std::string& key) {
    const auto& b = t[static_cast<size_t>(virt_hash(bucketkey))];
    for (auto it = b.rbegin(); it != b.rend(); ++it)
        if (it->src == key) return &*it;
    return nullptr;
}

int virt_readaux(const std::string& fname, VirtTable& utable, VirtTable& dtable, int ispre) {
    monfile in("virtuser", VK_LM_BASE + __LINE__, fname.c_str(), "r");
    // Falls back to EIO when errno is 0, so that a failed open is never reported as success.
    if (!in) return errno ? errno : EIO;
    int entries = 0;
    long bytes = 0;
    std::string line;
    // The end of the file is tested only after a line has been handled, so a last line without a
    // line feed still counts.
    for (int ch = 0; ch != EOF;) {
        line.clear();
        while ((ch = getc(in.get())) != EOF && ch != '\n') line += static_cast<char>(ch);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Longer than a table line may be: no entry.
        if (line.size() > 999) continue;
        size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0) continue;
        // Extra blanks and tabs before the value are skipped, while blanks at its end stay part of
        // it.
        size_t v = line.find_first_not_of(" \t", tab);
        if (v == std::string::npos) continue;
        virt_entry e{line.substr(0, tab), line.substr(v)};
        // The search starts at the second character, so the leading "@" of "@example.org" does not
        // make it a user key. Such a key is hashed without its "@" and shares a bucket with plain
        // "example.org".
        size_t at = e.src.find('@', 1);
        if (at != std::string::npos)
            utable[static_cast<size_t>(virt_hash(e.src.substr(0, e.src.rfind('@'))))].push_back(e);
        else
            dtable[static_cast<size_t>(virt_hash(e.src[0] == '@' ? e.src.substr(1) : e.src))].push_back(e);
        ++entries;
        bytes += static_cast<long>(e.src.size() + e.dest.size());
    }
    (ispre ? precount : postcount) += entries;
    LOG_ERR("** virtual user table %s: found %d entries, allocated %ld bytes storage", fname.c_str(), entries, bytes);
    return 0;
}

void virt_read() {
    for (int pre = 1; pre >= 0; --pre) {
        int key = pre ? M_VIRTPRE : M_VIRTPOST;
        // The list ends at the first null, while an empty value is passed over. A file that cannot
        // be read is logged and the next one is still tried; a later file wins over an earlier one
        // for the same key.
        for (int i = 0;; ++i) {
            const char* v = vkc_getn(key, i);
            if (!v) break;
            if (!*v) continue;
            int r = pre ? virt_readpre(v) : virt_readpost(v);
            if (r) LOG_ERR("** Error reading %s: %s", v, strerror(r));
        }
    }
}

}  // namespace

int virt_readpre(const std::string& fname) { return virt_readaux(fname, utable_pre, dtable_pre, 1); }
int virt_readpost(const std::string& fname) { return virt_readaux(fname, utable_post, dtable_post, 0); }

void virt_clear() {
    for (VirtTable* t : {&utable_pre, &dtable_pre, &utable_post, &dtable_post})
        for (auto& b : *t) b.clear();
    precount = postcount = 0;
}

void virt_init() {
    virt_clear();
    virt_read();
}

void virt_reread() {
    virt_clear();
    virt_read();
}

int virt_search(const std::string& xaddrin, std::string& xaddrout, int ispre) {
    std::string a = xaddrin;
    bool br = !a.empty() && a[0] == '<';
    if (br) {
        a.erase(0, 1);
        if (!a.empty() && a.back() == '>') a.pop_back();
    }
    // Completed before the lookup, so a bare user name can match a "user@domain" key of the
    // primary domain.
    if (a.find('@') == std::string::npos) a += "@" + lib_domainname();
    std::string local, dom;
    split(a, local, dom);
    const VirtTable& ut = ispre ? utable_pre : utable_post;
    const VirtTable& dt = ispre ? dtable_pre : dtable_post;
    const virt_entry* e = find(ut, local, a);
    if (!e) e = find(dt, dom, "@" + dom);
    if (!e) e = find(dt, dom, dom);
    if (!e) return 0;
    std::string out;
    virt_apply(a, out, e->dest);
    LOG_DEBUG("** virtual table turned %s into %s", a.c_str(), out.c_str());
    xaddrout = br ? "<" + out + ">" : out;
    return 1;
}

void virt_apply(const std::string& addrin, std::string& addrout, const std::string& rule) {
    std::string a = addrin;
    if (!a.empty() && a.front() == '<') a.erase(0, 1);
    if (!a.empty() && a.back() == '>') a.pop_back();
    std::string local, dom;
    split(a, local, dom);
    // "%1" counts only at the very start and directly before "@"; substr(2) keeps that "@".
    // Elsewhere it is copied as ordinary text.
    if (rule.compare(0, 3, "%1@") == 0)
        addrout = local + rule.substr(2);
    else
        addrout = rule;
    if (addrout.find('@') == std::string::npos) addrout += "@" + dom;
}

}  // namespace tolmar
