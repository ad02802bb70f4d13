// freespace - the free-space rule (see freespace.h)
#include "tolmar/delivery/freespace.h"

#include <sys/statvfs.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_map>

#include "common/libhooks.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/notice.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 4000

namespace tolmar {

long last_fnag = 0;

long lib_freespace(const char* s) {
    struct statvfs sv{};
    if (!s || statvfs(s, &sv) != 0) return -1;
    unsigned long bs = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    return static_cast<long>((bs / 512) * sv.f_bfree / 2);
}

namespace {

// recent_freespace - lib_freespace, asked at most once a second per path.
// The MAIL command asks for the same work file every time and a delivery for
// its drop: a reading of the same second is as good as a new one, and the
// answers of the last second are all that is kept.
long recent_freespace(const char* fname) {
    if (!fname) return lib_freespace(fname);
    static time_t second = 0;
    static std::unordered_map<std::string, long> seen;
    time_t now = lib_timesec();
    if (now != second || seen.size() >= 256) {
        seen.clear();
        second = now;
    }
    auto it = seen.find(fname);
    if (it != seen.end()) return it->second;
    long f = lib_freespace(fname);
    seen.emplace(fname, f);
    return f;
}

long (*g_freespace)(const char*) = recent_freespace;

}  // namespace

void cmd_freespace_hook(long (*fn)(const char*)) { g_freespace = fn ? fn : recent_freespace; }

int cmd_checkfreespace(const char* fname) {
    const char* ms = vkc_getn(M_MINSPACE, 0);
    long m = ms ? atol(ms) * 1024 : 4096;
    long f = g_freespace(fname);
    if (f < 0) f = m;
    if (f < m) {
        const char* rt = vkc_getn(M_NAGTIME, 0);
        long remind = rt && *rt ? atol(rt) : 3600;
        long now = static_cast<long>(lib_timesec());
        if (now - last_fnag > remind) {
            last_fnag = now;
            nagadmin_dfull(fname);
            LOG_ERR("*** Warning *** Available disk space for %s (%ld) is less the the minimum setting (%ld)", fname,
                    f, m);
        }
    }
    if (f >= m * 4 / 5) return 1;
    LOG_ERR("*** Error *** Available disk space critically low. Refusing all incoming connections");
    return 0;
}

}  // namespace tolmar
