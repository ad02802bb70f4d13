// store_log - the POP side's message and log-level hooks
//
// Formats a line and hands it to the common library's hooks, gated by the
// process's log level.  The POP3 server installs its log writer behind
// libhooks; tests and tools get the library's stderr defaults.

#include "keskel/store_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/libhooks.h"

namespace {

int g_level = LOG_ERROR;
int g_flush = 0;

}  // namespace

void emsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string t = lib_vformat(fmt, ap);
    va_end(ap);
    lib_emsg("%s", t.c_str());
}

void imsg(const char* fmt, ...) {
    if (g_level < LOG_INFO) return;
    va_list ap;
    va_start(ap, fmt);
    std::string t = lib_vformat(fmt, ap);
    va_end(ap);
    lib_imsg("%s", t.c_str());
}

void dmsg(const char* fmt, ...) {
    if (g_level < LOG_DEBUG) return;
    va_list ap;
    va_start(ap, fmt);
    std::string t = lib_vformat(fmt, ap);
    va_end(ap);
    lib_dmsg("%s", t.c_str());
}

void filemsg(const char* fmt, ...) {
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    std::string t = lib_vformat(fmt, ap);
    va_end(ap);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    lib_emsg("%s - %s", t.c_str(), strerror(saved));
    errno = saved;
}

int get_loglvl() { return g_level; }

void set_loglvl(int level) {
    if (level >= 0) g_level = level;
}

const char* get_loglvl_name(int level) {
    switch (level) {
    case LOG_ERROR: return "error";
    case LOG_DEBUG: return "debug";
    default: return "info";
    }
}

int get_loglvl_id(const char* name) {
    if (!name) return -1;
    if (!strcmp(name, "error")) return LOG_ERROR;
    if (!strcmp(name, "info")) return LOG_INFO;
    if (!strcmp(name, "debug")) return LOG_DEBUG;
    return -1;
}

void set_log_flush(int flag) { g_flush = flag; }
int log_flush() { return g_flush; }

void store_vkc_emsg(const char* text) { emsg("%s", text); }
void store_vkc_imsg(const char* text) { imsg("%s", text); }
void store_vkc_dmsg(const char* text) { dmsg("%s", text); }
