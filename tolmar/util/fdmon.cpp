// fdmon - descriptor monitor and failure counters (see fdmon.h)
//
// The records are a plain array indexed by descriptor number, so every check
// is O(1); only show_files walks them.  The message texts are read by people
// hunting leaks and are kept exactly.

#include "tolmar/util/fdmon.h"

#include <cerrno>
#include <unistd.h>
#include <vector>

#include "common/libhooks.h"
#include "tolmar/util/maillib.h"

// Opens and closes are noted in one shared table of records, indexed by descriptor number, through
// note_open and note_close. The stream openers act on the answer of note_open and give up the
// stream when it is false; the socket and pipe wrappers ignore that answer and hand the descriptor
// back. Closers note the close first and then call the system. The failure counters further down
// are a separate list that shares nothing with the descriptor table.
#define VK_LM_FILE ::tolmar::LM_LIB
#define VK_LM_BASE 10000

namespace tolmar {
namespace {

// The values index fdnames, so both lists must keep the same order.
enum { T_UNKNOWN = 0, T_FILE = 1, T_SOCKET = 2, T_PIPE = 3 };
const char* const fdnames[] = {"unknown", "file", "socket", "pipe"};

struct fdrecord {
    bool seen = false;  // absent until the descriptor is first used
    int open = 0;
    long time = 0;      // files only: when opened
    int type = T_UNKNOWN;
    std::string file;   // module of the last opener or closer
    int line = 0;
};

// Built on first use and never resized, so a reference to a record stays valid.
std::vector<fdrecord>& records() {
    static std::vector<fdrecord> r(FD_RECORDS);
    return r;
}

struct fail_entry {
    std::string text;
    int count = 0;
};
std::vector<fail_entry> g_fails;  // used entries only, in order of first use

const char* nz(const char* s) { return s ? s : ""; }

// Record an open of fd; false when the record says it is open already.
bool note_open(const char* module, int line, int fd, int type) {
    const char* what = fdnames[type];
    // A number outside the table has no record: it is logged, yet true is returned so that a
    // stream on it is not refused. Descriptor 9999 is the last one recorded; 10000 takes the
    // "unusually big" branch.
    if (fd < 0) {
        LOG_ERR("***FDWARNING*** fd %d (%s opened by %s:%d) is invalid", fd, what, nz(module), line);
        return true;
    }
    if (fd >= FD_RECORDS) {
        LOG_ERR("***FDWARNING*** fd %d (%s opened by %s:%d) is unusually big", fd, what, nz(module), line);
        return true;
    }
    fdrecord& r = records()[fd];
    // On a conflict the record is left untouched and keeps naming the earlier opener. Further
    // opens on this number fail the same way until a close is noted or fd_init runs.
    if (r.seen && r.open) {
        LOG_ERR("***FDERROR*** fd %d (%s wanted by %s:%d) is already open (%s for %s:%d)", fd, what, nz(module),
                line, fdnames[r.type], r.file.c_str(), r.line);
        return false;
    }
    r.seen = true;
    r.open = 1;
    r.type = type;
    r.time = type == T_FILE ? static_cast<long>(lib_timesec()) : 0;
    r.file = nz(module);
    r.line = line;
    return true;
}

void note_close(const char* module, int line, int fd, int type) {
    const char* what = fdnames[type];
    if (fd < 0) {
        LOG_ERR("***FDWARNING*** fd %d (%s closed by %s:%d) is invalid", fd, what, nz(module), line);
        return;
    }
    if (fd >= FD_RECORDS) {
        LOG_ERR("***FDWARNING*** fd %d (%s closed by %s:%d) is unusually big", fd, what, nz(module), line);
        return;
    }
    fdrecord& r = records()[fd];
    // A descriptor never recorded gets a warning only; one closed before still holds its last
    // closer, which the next check names.
    if (!r.seen) {
        LOG_ERR("***FDWARNING*** fd %d (%s closed by %s:%d) has not been recorded as open", fd, what, nz(module),
                line);
        return;
    }
    if (!r.open) {
        LOG_ERR("***FDERROR*** fd %d (%s closed by %s:%d) was recorded as an already closed %s by %s:%d", fd, what,
                nz(module), line, fdnames[r.type], r.file.c_str(), r.line);
        return;
    }
    // A wrong type is reported but the close still counts. This must precede the assignments
    // below, which replace the opener's module and line with the closer's.
    if (r.type != type)
        LOG_ERR("***FDERROR*** fd %d (%s opened by %s:%d) was closed as a %s by %s:%d", fd, fdnames[r.type],
                r.file.c_str(), r.line, what, nz(module), line);
    r.open = 0;
    r.file = nz(module);
    r.line = line;
}

FILE* monitor_stream(const char* module, int line, FILE* f) {
    int fd = fileno(f);
    if (!note_open(module, line, fd, T_FILE)) {
        // Plain fclose is used because fclosemonitor would mark the earlier opener's record as
        // closed.
        fclose(f);  // the record is right and the system is not: refuse
        return nullptr;
    }
    return f;
}

void dash_line(int c) { LOG_REPLY(c, "-------------------------------------------------"); }

}  // namespace

void fd_init() {
    // Only the records are forgotten; no descriptor is closed.
    for (auto& r : records()) r = fdrecord();
}

FILE* fopenmonitor(const char* module, int line, const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    // "e" opens with O_CLOEXEC: the descriptor is never open across an exec,
    // and no further system call is needed to mark it
    std::string m = mode;
    // For example, "wbx" becomes "wbxe", while a mode that already has the letter is unchanged.
    if (m.find('e') == std::string::npos) m += 'e';
    FILE* f = fopen(path, m.c_str());
    if (!f) return nullptr;
    return monitor_stream(module, line, f);
}

FILE* fdopenmonitor(const char* module, int line, int fd, const char* mode) {
    if (fd < 0 || !mode) return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) {
        // A failed fdopen leaves the descriptor open. Nothing has been recorded yet, so a direct
        // close is enough.
        close(fd);
        return nullptr;
    }
    return monitor_stream(module, line, f);
}

int fclosemonitor(const char* module, int line, FILE* f) {
    if (!f) return 0;
    // The descriptor number must be read before fclose, which invalidates the stream.
    note_close(module, line, fileno(f), T_FILE);
    return fclose(f);
}

int socketopenmonitor(const char* module, int line, int fd) {
    note_open(module, line, fd, T_SOCKET);
    return fd;
}

int socketclosemonitor(const char* module, int line, int fd) {
    note_close(module, line, fd, T_SOCKET);
    // A negative descriptor has already been logged by note_close; it gives 0 without a system
    // call.
    if (fd < 0) return 0;
    return close(fd);
}

int openmonitor(const char* module, int line, int fd) {
    note_open(module, line, fd, T_PIPE);
    return fd;
}

int closemonitor(const char* module, int line, int fd) {
    note_close(module, line, fd, T_PIPE);
    if (fd < 0) return 0;
    return close(fd);
}

int fd_isopen(int fd) {
    if (fd < 0 || fd >= FD_RECORDS) return 0;
    const fdrecord& r = records()[fd];
    return r.seen && r.open ? 1 : 0;
}

void show_files(int c) {
    if (c == -20) return;
    dash_line(c);
    long now = static_cast<long>(lib_timesec());
    int count = 0;
    const auto& recs = records();
    for (int fd = 0; fd < FD_RECORDS; ++fd) {
        const fdrecord& r = recs[fd];
        // Sockets and pipes are left out; their records carry no opening time.
        if (!r.seen || !r.open || r.type != T_FILE || r.file.empty()) continue;
        LOG_REPLY(c, "file %d opened by %s:%d %ld seconds ago", fd, r.file.c_str(), r.line, now - r.time);
        ++count;
    }
    if (count > 0) {
        dash_line(c);
        LOG_REPLY(c, "%d files currently open", count);
    } else {
        LOG_REPLY(c, "None");
    }
    dash_line(c);
}

// ---- failure counters -------------------------------------------------

void fail_init() { g_fails.clear(); }

void fail_add(const char* text) {
    if (!text) return;
    // Texts are compared by content, and before the limit is checked, so a known text is still
    // counted when the table is full.
    for (auto& e : g_fails) {
        if (e.text == text) {
            ++e.count;
            return;
        }
    }
    // With 100 different texts stored, a new one is logged and dropped.
    if (g_fails.size() >= FAIL_TYPES) {
        LOG_ERR("*** Error *** Too many error types (programmer's fault!)");
        return;
    }
    g_fails.push_back({text, 1});
}

int fail_count(const char* text) {
    if (!text) return 0;
    for (const auto& e : g_fails)
        if (e.text == text) return e.count;
    return 0;
}

void lib_printfails(FILE* f, int frag) {
    // Entries start at 1 and only grow, so the first count stands for the whole list.
    if (!f || g_fails.empty() || g_fails[0].count <= 0) return;
    fputs("\nTCP channel history\n", f);
    for (const auto& e : g_fails) fprintf(f, "%03d %s\n", e.count, e.text.c_str());
    // Reached only after printing: a null stream returns earlier and keeps the counts.
    if (frag == 1) g_fails.clear();
}

void lib_showfails(int c) {
    if (c == -20 || g_fails.empty() || g_fails[0].count == 0) return;
    LOG_REPLY(c, "\nTCP channel history");
    dash_line(c);
    for (const auto& e : g_fails) LOG_REPLY(c, "%03d %s", e.count, e.text.c_str());
    dash_line(c);
}

}  // namespace tolmar
