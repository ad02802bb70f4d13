// hash - the alias table (see hash.h).
//
// The compiled file is written under a temporary name and renamed over the
// old one when complete, so a lookup always finds the records of the index
// it was built with.  It is derived data, rebuilt at every start, and so is
// not synced.  Records are read back whole, however long continuations made
// them: a record cut short would hand on a truncated address.
//
// Lists: a list begins at a line whose first word is "list" in any case
// ("list_global" and "listserv" lines begin none); the domain after "@" in
// that line wins over "domain" lines, as the list server reads it, and a
// list_global list has its drops named without the domain.  The paths come
// from listdrop, which the list server's intake shares.
#include "tolmar/util/hash.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/libhooks.h"
#include "common/listdrop.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_HASH
#define VK_LM_BASE 0

namespace tolmar {

namespace {

constexpr int kBuckets = 1024;

// HashEntry - one record of the index
struct HashEntry {
    bool global;      // no domain pattern
    std::string dom;  // the domain pattern of a domain record
    long offset;      // first byte of the record in the compiled file
};
// Each bucket lists its records from the first written to the last; lookups
// walk it backwards.
std::array<std::vector<HashEntry>, kBuckets> g_table;

// FileRecord - one loaded source
struct FileRecord {
    std::string name;  // a global file's path, or a domain file's whole value
    time_t lasttime;   // when it was read, -1 when it could not be
};
std::vector<FileRecord> g_files;
int founddl = 0;     // the last build read lists.dat
std::string g_vkl;   // the compiled file of the last build

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// cut_trailing - cut trailing characters with codes 1 to max
void cut_trailing(std::string& s, unsigned char max) {
    while (!s.empty() && static_cast<unsigned char>(s.back()) >= 1 && static_cast<unsigned char>(s.back()) <= max)
        s.pop_back();
}

bool read_line(FILE* f, std::string& line) {
    line.clear();
    int ch;
    while ((ch = getc(f)) != EOF) {
        if (ch == '\n') return true;
        line += static_cast<char>(ch);
    }
    return !line.empty();
}

void add_chain(int bucket, long offset, const char* dom) {
    g_table[static_cast<size_t>(bucket)].push_back({dom == nullptr, dom ? lower(dom) : std::string(), offset});
}

// put_record - CR LF, then "name:target" indexed under dom
void put_record(FILE* f, const std::string& name, const std::string& target, const char* dom) {
    fputs("\r\n", f);
    long off = ftell(f);
    fprintf(f, "%s:%s", name.c_str(), target.c_str());
    add_chain(hash_number(name), off, dom);
}

FileRecord* alias_findrecord(const std::string& name) {
    for (auto& r : g_files)
        if (r.name == name) return &r;
    return nullptr;
}

void alias_addrecord(const std::string& name, time_t t) { g_files.push_back({name, t}); }

// domain_file - pattern and file of an alias_file_domain value; false when
// the value holds no blank
bool domain_file(const std::string& v, std::string& pat, std::string& file, std::string* suffix = nullptr) {
    size_t sp = v.find(' ');
    if (sp == std::string::npos) return false;
    pat = v.substr(0, sp);
    size_t sp2 = v.find(' ', sp + 1);
    file = v.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
    if (suffix) *suffix = sp2 == std::string::npos ? std::string() : v.substr(sp2 + 1);
    return true;
}

std::string lists_path() {
    const char* bp = vkc_getn(M_BRUSK_PATH, 0);
    if (!bp || !*bp) return std::string();
    std::string p = bp;
    if (p.back() != '/') p += '/';
    return p + "lists.dat";
}

// ListDef - one list of lists.dat
struct ListDef {
    std::string name, domain;
    bool atdom = false;   // the domain came with the name and wins
    bool global = false;  // list_global: drops named without the domain
};

// first_word - the keyword of a lists.dat line (leading codes up to 32
// skipped) and, in rest, the text after it and its blanks and tabs
std::string first_word(const std::string& line, std::string& rest) {
    size_t i = 0;
    while (i < line.size() && static_cast<unsigned char>(line[i]) <= 32) ++i;
    size_t e = i;
    while (e < line.size() && line[e] != ' ' && line[e] != '\t') ++e;
    size_t r = e;
    while (r < line.size() && (line[r] == ' ' || line[r] == '\t')) ++r;
    rest = line.substr(r);
    cut_trailing(rest, 32);
    return line.substr(i, e - i);
}

// read_lists - the lists of an open lists.dat; dropdir becomes the text of
// its last drop_path line, when it has one
std::vector<ListDef> read_lists(FILE* f, std::string& dropdir) {
    std::vector<ListDef> lists;
    std::string line, rest;
    while (read_line(f, line)) {
        std::string key = first_word(line, rest);
        if (strcasecmp(key.c_str(), "list") == 0) {
            ListDef l;
            size_t at = rest.find('@');
            l.name = rest.substr(0, at);
            cut_trailing(l.name, 32);
            if (at != std::string::npos) {
                l.atdom = true;
                l.domain = rest.substr(at + 1);
            }
            lists.push_back(l);
        } else if (strcasecmp(key.c_str(), "domain") == 0) {
            if (!lists.empty() && !lists.back().atdom) lists.back().domain = rest;
        } else if (strcasecmp(key.c_str(), "list_global") == 0) {
            // A flag of the list server: on when its value holds "true".
            if (!lists.empty()) lists.back().global = rest.find("true") != std::string::npos;
        } else if (strcasecmp(key.c_str(), "drop_path") == 0) {
            size_t e = 0;
            while (e < rest.size() && static_cast<unsigned char>(rest[e]) > 32) ++e;
            if (e > 0) {
                dropdir = rest.substr(0, e);
                if (dropdir.back() != '/') dropdir += '/';
            }
        }
    }
    return lists;
}

// usable_name - a list name that can stand before the ":" of a record and
// be asked for as a local part
bool usable_name(const std::string& n) {
    if (n.empty()) return false;
    for (unsigned char ch : n)
        if (ch <= 32 || ch == ':' || ch == ',' || ch == ';' || ch == '@') return false;
    return true;
}

// complete_suffix - the suffix of the first three-field domain file whose
// pattern matches dom and whose suffix is not empty; "" when none
std::string complete_suffix(const std::string& dom) {
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_ALIASDOM, i);
        if (!v) return std::string();
        std::string pat, file, suffix;
        if (!domain_file(v, pat, file, &suffix) || suffix.empty()) continue;
        if (lib_matchdom(pat.c_str(), dom.c_str())) return suffix;
    }
}

// complete_targets - every address target of bf whose domain has no "."
// gets the suffix of its domain's alias file
void complete_targets(std::string& bf) {
    std::string out;
    bool first = true;
    size_t start = 0;
    while (start <= bf.size()) {
        size_t comma = bf.find(',', start);
        std::string t = bf.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? bf.size() + 1 : comma + 1;
        size_t at = t.find('@');
        bool special = t.find('/') != std::string::npos || t.find('|') != std::string::npos ||
                       t.compare(0, 9, ":include:") == 0;
        if (at != std::string::npos && !special) {
            std::string dom = t.substr(at + 1);
            if (!dom.empty() && dom.find('.') == std::string::npos) {
                std::string suffix = complete_suffix(dom);
                if (!suffix.empty()) t += (suffix[0] == '.' ? "" : ".") + suffix;
            }
        }
        if (!first) out += ",";
        first = false;
        out += t;
    }
    bf = out;
}

}  // namespace

const std::string& alias_compiled() { return g_vkl; }

int hash_number(const std::string& s2) {
    int h = 0;
    size_t n = s2.size() < 4095 ? s2.size() : 4095;
    for (size_t i = 0; i < n; ++i) {
        int c = static_cast<signed char>(tolower(static_cast<unsigned char>(s2[i])));
        h = 3 * h + (c < 0 ? -c : c);
        while (h > kBuckets - 1) h -= kBuckets;
    }
    return h;
}

void strip_spaces(std::string& bf) {
    std::string out;
    bool inq = false;
    for (size_t i = 0; i < bf.size(); ++i) {
        char ch = bf[i];
        if (ch == '"') {
            char next = i + 1 < bf.size() ? bf[i + 1] : '\0';
            if (!inq) {
                inq = true;
                continue;
            }
            if (next == '\0' || next == ' ' || next == '\t' || next == ',') {
                inq = false;
                continue;
            }
            out += ch;
            continue;
        }
        if (!inq && (ch == ' ' || ch == '\t')) continue;
        out += ch;
    }
    bf = out;
}

int alias_findconfig(const std::string& xname) {
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_FILE_ALIAS, i);
        if (!v) break;
        if (xname == v) return 1;
    }
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_ALIASDOM, i);
        if (!v) break;
        if (xname == v) return 2;
    }
    return 0;
}

int alias_readfile(const std::string& name, FILE* newfile, const char* dom) {
    LOG_ERR("** Loading alias file (%s) domain (%s)", name.c_str(), dom ? dom : "none");
    if (name.empty()) return 0;
    monfile in("hash", VK_LM_BASE + __LINE__, name.c_str(), "r");
    if (!in) {
        LOG_ERR("*** ERROR *** Cannot open alias file %s:%s", name.c_str(), filemsg().c_str());
        return 0;
    }
    bool open = false;
    std::string line;
    while (read_line(in.get(), line)) {
        cut_trailing(line, 31);
        if (line.empty()) continue;
        if (line[0] == '#') {
            if (open) fputs("\r\n", newfile);
            open = false;
            continue;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            if (!open) continue;
            strip_spaces(line);
            fputs(line.c_str(), newfile);
            continue;
        }
        strip_spaces(line);
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        if (open) fputs("\r\n", newfile);
        long off = ftell(newfile);
        fputs(line.c_str(), newfile);
        add_chain(hash_number(line.substr(0, colon)), off, dom);
        open = true;
    }
    return 1;
}

void alias_brusk(FILE* afile) {
    std::string path = lists_path();
    if (path.empty()) return;
    monfile in("hash", VK_LM_BASE + __LINE__, path.c_str(), "r");
    if (!in) {
        LOG_ERR("** Couldn't open %s: %s", path.c_str(), filemsg().c_str());
        founddl = 0;
        return;
    }
    founddl = 1;
    LOG_INFO("** Opened %s", path.c_str());
    std::string dropdir = vkc_sgetn(M_DROPDIR, 0);
    if (!dropdir.empty() && dropdir.back() != '/') dropdir += '/';
    std::vector<ListDef> lists = read_lists(in.get(), dropdir);
    std::string invalid = vkc_get(M_INVALID_CHARS);
    int level = atoi(vkc_get(M_HASH));
    int made = 0;
    for (const ListDef& l : lists) {
        ListDrops d;
        if (!usable_name(l.name) ||
            !list_drop_paths(dropdir, l.name, l.domain, l.global, invalid.c_str(), level, d)) {
            LOG_ERR("*** Warning *** list (%s) of %s gets no addresses: no drop file can be named for it",
                    l.name.c_str(), path.c_str());
            continue;
        }
        const char* dom = l.domain.empty() ? nullptr : l.domain.c_str();
        put_record(afile, l.name, d.post, dom);
        put_record(afile, l.name + "-request", d.request, dom);
        put_record(afile, l.name + "-bounce", d.bounce, dom);
        ++made;
    }
    const char* robot = vkc_getn(M_BRUSK_ROBOT, 0);
    if (robot && *robot) {
        std::string target = list_drop_file(dropdir, robot, robot, invalid.c_str(), level);
        if (target.empty() || !usable_name(robot))
            LOG_ERR("*** Warning *** no drop file can be named for brusk_robot (%s)", robot);
        else
            put_record(afile, robot, target, nullptr);
    }
    fputs("\r\n", afile);
    const char* fu = vkc_getn(M_FILEUID, 0);
    if (made > 0 && fu && atoi(fu) == -1)
        LOG_ERR("*** Warning *** writetofile_default_user is -1: mail to the lists of %s will not be delivered",
                path.c_str());
}

void alias_init(int time1) {
    (void)time1;  // at a rebuild the loaded-source names go as well: both cases start empty
    for (auto& b : g_table) b.clear();
    g_files.clear();
    conf_global g;
    g_vkl = std::string(vkc_get(M_WORK)) + "aliases.vkl";
    std::string tmp = g_vkl + ".new";
    unlink(tmp.c_str());
    FILE* out = fopenmonitor("hash", VK_LM_BASE + __LINE__, tmp.c_str(), "wbx");
    if (!out) {
        LOG_ERR("*** Error *** TOLMAR cannot open copy of alias file (%s):%s", g_vkl.c_str(), filemsg().c_str());
        return;
    }
    // the aliases name programs and files the mail goes to: the server's own
    if (fchmod(fileno(out), 0600) != 0) { /* the umask's mode stays */ }
    fprintf(out, "Postmaster:%s\r\n", vkc_sgetn(M_SYSADMIN, 0));
    add_chain(hash_number("Postmaster"), 0, nullptr);
    time_t now = lib_timesec();
    bool first = true;
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_FILE_ALIAS, i);
        if (!v) break;
        if (!*v || alias_findrecord(v)) continue;
        if (!first) fputs("\r\n", out);
        first = false;
        alias_addrecord(v, alias_readfile(v, out, nullptr) ? now : -1);
    }
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_ALIASDOM, i);
        if (!v) break;
        std::string pat, file;
        if (!domain_file(v, pat, file) || alias_findrecord(v)) continue;
        fputs("\r\n", out);
        alias_addrecord(v, alias_readfile(file, out, pat.c_str()) ? now : -1);
    }
    alias_brusk(out);
    bool ok = fflush(out) == 0 && !ferror(out);
    if (fclosemonitor("hash", VK_LM_BASE + __LINE__, out) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), g_vkl.c_str()) != 0) {
        LOG_ERR("*** Error *** TOLMAR cannot open copy of alias file (%s):%s", g_vkl.c_str(), filemsg().c_str());
        unlink(tmp.c_str());
        for (auto& b : g_table) b.clear();
    }
}

void alias_reload(time_t time, int checkconf) {
    conf_global g;
    bool need = false;
    if (checkconf)
        for (const auto& r : g_files)
            if (!alias_findconfig(r.name)) need = true;
    // A source needs a rebuild when it is new, changed since it was read,
    // readable again, or gone although it was read.
    auto changed = [](const std::string& name, const std::string& file) {
        FileRecord* r = alias_findrecord(name);
        if (!r) return true;
        struct stat st {};
        if (stat(file.c_str(), &st) != 0) return r->lasttime != -1;
        return st.st_mtime >= r->lasttime;
    };
    for (int i = 0; !need; ++i) {
        const char* v = vkc_getn(M_FILE_ALIAS, i);
        if (!v) break;
        if (*v && changed(v, v)) need = true;
    }
    for (int i = 0; !need; ++i) {
        const char* v = vkc_getn(M_ALIASDOM, i);
        if (!v) break;
        std::string pat, file;
        if (domain_file(v, pat, file) && changed(v, file)) need = true;
    }
    std::string lists = lists_path();
    bool exists = false;
    if (!lists.empty()) {
        struct stat st {};
        exists = stat(lists.c_str(), &st) == 0;
        if ((exists && st.st_mtime >= time) || exists != (founddl != 0)) need = true;
    }
    if (!need) return;
    for (auto& b : g_table) b.clear();
    founddl = exists ? 1 : 0;
    alias_init(0);
}

int get_alias(const std::string& xuser, std::string& bf, const char* dom2) {
    std::string user = strcasecmp(xuser.c_str(), "postmaster") == 0 ? std::string("Postmaster") : xuser;
    bf.clear();
    std::string dom = dom2 ? lower(dom2) : std::string();
    bool nocare = dom2 && dom == "nocare";
    const auto& bucket = g_table[static_cast<size_t>(hash_number(user))];
    if (bucket.empty()) return 0;
    monfile in("hash", VK_LM_BASE + __LINE__, g_vkl.c_str(), "rb");
    if (!in) {
        LOG_ERR("** Couldn't open aliasfile %s", g_vkl.c_str());
        return 0;
    }
    bool exact = false;
    std::string rec;
    for (auto it = bucket.rbegin(); it != bucket.rend(); ++it) {
        if (fseek(in.get(), it->offset, SEEK_SET) != 0 || !read_line(in.get(), rec)) continue;
        cut_trailing(rec, 31);
        size_t colon = rec.find(':');
        if (colon == std::string::npos) continue;
        std::string name = rec.substr(0, colon);
        if (strcasecmp(name.c_str(), user.c_str()) != 0) continue;
        if (!nocare) {
            if (!dom2 && !it->global) continue;
            if (dom2 && (it->global || !lib_matchdom(it->dom.c_str(), dom.c_str()))) continue;
        }
        // Once the exact spelling was taken, other spellings no longer count.
        if (exact && name != user) continue;
        if (name == user) exact = true;
        size_t t = colon + 1;
        while (t < rec.size() && (rec[t] == ' ' || rec[t] == '\t')) ++t;
        if (t >= rec.size()) continue;
        if (!bf.empty()) bf += ",";
        bf += rec.substr(t);
    }
    if (bf.find('@') != std::string::npos) {
        conf_global g;
        complete_targets(bf);
    }
    return bf.empty() ? 0 : 1;
}

}  // namespace tolmar
