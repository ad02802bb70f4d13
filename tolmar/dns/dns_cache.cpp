// dns_cache - the resolver's memory ring and disk cache
//
// The memory ring is four parallel arrays and a ring position; a failure entry
// carries an empty result and is trusted only from its second failure until
// MXC_FAIL_WINDOW seconds after its first.  The disk list is newest first; the
// file only grows by appended lines between rewrites (start-up, and after more
// than 100 replaced results), and a rewrite replaces it durably (fileio.h).  Names outside the resolver's character set are
// never stored: a name holding '|' or a line break would add lines of its own.

#include "tolmar/dns/dns_cache.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "common/fileio.h"
#include "common/libhooks.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE LM_DNS
#define VK_LM_BASE 4000

namespace tolmar {
namespace {

FILE* mon_fopen(const std::string& path, const char* mode) {
    return fopenmonitor("dns", VK_LM_BASE + __LINE__, path.c_str(), mode);
}
int mon_fclose(FILE* f) { return fclosemonitor("dns", VK_LM_BASE + __LINE__, f); }

std::array<std::string, MXC_SIZE> mxc_name;
std::array<bool, MXC_SIZE> mxc_used{};
std::array<std::string, MXC_SIZE> mxc_res;
std::array<time_t, MXC_SIZE> mxc_time{};
std::array<int, MXC_SIZE> mxc_fails{};
std::array<bool, MXC_SIZE> mxc_noname{};  // every recorded failure was "no such name"
int mxc_next = 0;

struct Dcache {
    std::string name;
    std::string result;
};
std::vector<Dcache> dcache;  // head first
int nfix = 0;

const std::string kEmpty;

bool result_ok(const std::string& r) {
    for (unsigned char ch : r)
        if (!(isalnum(ch) || ch == '.' || ch == '-' || ch == '_' || ch == ' ')) return false;
    return true;
}

}  // namespace

int dns_name_ok(const std::string& name) {
    if (name.empty()) return 0;
    for (unsigned char ch : name)
        if (!(isalnum(ch) || ch == '.' || ch == '-' || ch == '_')) return 0;
    return 1;
}

std::string mxc_strdup(const char* text) { return text ? std::string(text) : std::string(); }

int mxc_find_raw(const std::string& name) {
    for (int i = 0; i < MXC_SIZE; i++)
        if (mxc_used[i] && mxc_name[i] == name) return i;
    return -1;
}

int mxc_find(const std::string& name) {
    time_t now = lib_timesec();
    for (int i = 0; i < MXC_SIZE; i++) {
        if (!mxc_used[i] || mxc_name[i] != name) continue;
        if (!mxc_res[i].empty()) return i;
        if (mxc_fails[i] >= 2 && now - mxc_time[i] <= MXC_FAIL_WINDOW) return i;
    }
    return -1;
}

int mxc_add(const std::string& name, const std::string& result) {
    int i = mxc_next;
    mxc_next = (mxc_next + 1) % MXC_SIZE;
    mxc_used[i] = true;
    mxc_name[i] = name;
    mxc_res[i] = result;
    mxc_time[i] = lib_timesec();
    mxc_fails[i] = result.empty() ? 1 : 0;
    mxc_noname[i] = false;
    return i;
}

int mxc_addok(const std::string& name, const std::string& result) {
    int i = mxc_find_raw(name);
    if (i < 0) return mxc_add(name, result);
    LOG_INFO("dns: Replacing cache entry with good result %s %s", name.c_str(), result.c_str());
    mxc_res[i] = result;
    mxc_time[i] = lib_timesec();
    mxc_fails[i] = 0;
    mxc_noname[i] = false;
    return i;
}

int mxc_addfail(const std::string& name, bool notexist) {
    int i = mxc_find_raw(name);
    if (i < 0) {
        i = mxc_add(name, "");
        mxc_noname[i] = notexist;
    } else {
        mxc_fails[i]++;
        if (!notexist) mxc_noname[i] = false;
    }
    LOG_INFO("Added failure for domain %s to cache %d failures recorded", name.c_str(), mxc_fails[i]);
    return i;
}

void mxc_age() {
    LOG_DEBUG("** Clearing mx cache (had %d entries)", mxc_next);
    for (int i = 0; i < MXC_SIZE; i++) {
        mxc_used[i] = false;
        mxc_name[i].clear();
        mxc_res[i].clear();
        mxc_time[i] = 0;
        mxc_fails[i] = 0;
        mxc_noname[i] = false;
    }
    mxc_next = 0;
}

const std::string& mxc_result(int i) { return (i >= 0 && i < MXC_SIZE) ? mxc_res[i] : kEmpty; }
int mxc_nfail(int i) { return (i >= 0 && i < MXC_SIZE) ? mxc_fails[i] : 0; }
bool mxc_notexist(int i) {
    return i >= 0 && i < MXC_SIZE && mxc_res[i].empty() && mxc_noname[i];
}
int mxc_position() { return mxc_next; }

// ---- disk cache ----

std::string dns_file(const char* name) {
    conf_global g;
    return std::string(vkc_get(M_WORK)) + name;
}

int dns_disk_count() { return static_cast<int>(dcache.size()); }

void dns_disk_clear() {
    dcache.clear();
    nfix = 0;
}

int dns_disk_lookup(const std::string& name, std::string& out) {
    for (const auto& d : dcache)
        if (d.name == name) {
            out = d.result.substr(0, 4095);
            return 1;
        }
    return 0;
}

int dns_disk_write() {
    std::string path = dns_file("dns_disk.dat");
    std::string text;
    for (const auto& d : dcache) text += d.name + "|" + d.result + "\n";
    if (replace_file(path, text, {.mode = 0640}) != ReplaceStep::done) {
        LOG_ERR("** Could not write to %s %s", path.c_str(), strerror(errno));
        return 0;
    }
    return 1;
}

int dns_disk_add(const std::string& name, const std::string& result, int dodisk) {
    if (dcache.size() > DCACHE_MAX) dcache.pop_back();
    if (name.size() < 2 || name.size() > 100 || result.size() > 3996) return 0;
    if (!dns_name_ok(name) || !result_ok(result)) return 0;
    bool found = false;
    for (auto& d : dcache) {
        if (d.name != name) continue;
        if (d.result == result) return 1;
        d.result = result;
        nfix++;
        found = true;
        break;
    }
    if (!found) dcache.insert(dcache.begin(), Dcache{name, result});
    if (!dodisk) return 1;
    std::string path = dns_file("dns_disk.dat");
    FILE* f = mon_fopen(path, "a");
    if (!f) {
        LOG_ERR("** Couldn't write to %s %s", path.c_str(), strerror(errno));
        return 0;
    }
    bool ok = fprintf(f, "%s|%s\n", name.c_str(), result.c_str()) >= 0;
    if (mon_fclose(f) != 0) ok = false;
    if (!ok) {
        LOG_ERR("** Couldn't write to %s %s", path.c_str(), strerror(errno));
        return 0;
    }
    if (nfix > 100) {
        nfix = 0;
        LOG_INFO("** Writing compressed dns disk cache");
        dns_disk_write();
    }
    return 1;
}

int dns_disk_init() {
    std::string path = dns_file("dns_disk.dat");
    FILE* f = mon_fopen(path, "r");
    if (!f) {
        LOG_ERR("** Could not read dns disk cache %s %s", path.c_str(), strerror(errno));
        return 0;
    }
    // Lines longer than the buffer arrive in pieces; only a piece that starts
    // a line is read as a record, so a long line never yields a forged one.
    char buf[4096];
    bool at_line_start = true;
    while (fgets(buf, sizeof buf, f)) {
        bool start = at_line_start;
        size_t len = strlen(buf);
        at_line_start = len > 0 && buf[len - 1] == '\n';
        if (!start) continue;
        char* save = nullptr;
        char* nm = strtok_r(buf, "|\r\n", &save);
        char* res = nm ? strtok_r(nullptr, "|\r\n", &save) : nullptr;
        if (!nm || !res) continue;
        dns_disk_add(std::string(nm).substr(0, 4095), std::string(res).substr(0, 4095), 0);
    }
    mon_fclose(f);
    dns_disk_write();
    return 1;
}

}  // namespace tolmar
