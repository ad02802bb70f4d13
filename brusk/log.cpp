// log - the list server's log (see log.h)
#include "brusk/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "brusk/ini.h"
#include "common/libhooks.h"
#include "common/logfile.h"

namespace brusk {

namespace {

// Turns log calls into stamped lines appended to one file. The printf-style calls pass through
// vlog and the library hooks come in directly, but both end in do_log, which decides on level,
// rotation and writing. Level, path and byte count are shared by the whole process. The index in
// this table is the level number.
const char* const level_str[] = {"debug", "info", "warn", "error"};
constexpr size_t kTextMax = 15999;

int cur_level = 1;
std::string log_path;      // fixed by the first line written
long log_count = 0;        // bytes written since start or the last rotation
long rotated_count = 0;    // the count at the last rotation, for its notice
bool just_rotated = false;
bool last_failed = false;
void (*listener)(const std::string& line) = nullptr;

void vlog(int level, const char* fmt, va_list ap) {
    // The text is formatted before do_log tests the level, so the arguments must be valid even for
    // lines that are then dropped.
    std::string text = lib_vformat(fmt, ap);
    if (text.size() > kTextMax) text.resize(kTextMax);
    do_log(level, text);
}

// The hooks pass their text as data, not as a format, so a "%" in it is written as it stands.
void hook_err(const char* t) { do_log(3, t); }
void hook_info(const char* t) { do_log(1, t); }
void hook_debug(const char* t) { do_log(0, t); }

}  // namespace

void dmsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(0, fmt, ap);
    va_end(ap);
}

void imsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(1, fmt, ap);
    va_end(ap);
}

void emsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(3, fmt, ap);
    va_end(ap);
}

void log_install() { lib_set_msg_hooks(hook_err, hook_info, hook_debug); }

std::string log_time() {
    time_t now = lib_timesec();
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%2d %02d:%02d:%02d ", tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void do_log(int level, const std::string& text) {
    if (level < cur_level) return;
    if (level < 0 || level > 3) level = 3;
    if (log_path.empty()) log_path = log_name(0);
    std::string line = log_time() + " " + level_str[level] + ": " + text;
    log_count += static_cast<long>(line.size()) + 1;
    if (log_count > ini_rotate_limit()) {
        log_rotate();
        // With a limit of 60000 and a count of 59980, a 49-character line makes 60030: the files
        // rotate, the notice says 60kbytes, and the count restarts at 50 for this line.
        rotated_count = log_count;
        log_count = static_cast<long>(line.size()) + 1;
        just_rotated = true;
    }
    // Opening and closing the file for each line leaves no handle on a file that rotation has
    // renamed.
    FILE* f = logfile_fopen(log_path, logfile_readers::owner);
    if (f == nullptr) {
        last_failed = true;
        return;
    }
    if (last_failed) {
        std::fputs("Last log write failed for some reason\n", f);
        last_failed = false;
    }
    if (just_rotated) {
        std::fprintf(f, "%s Brusk log rotated (%ldkbytes) %s\n", log_time().c_str(), rotated_count / 1000,
                     BRUSK_VERSION);
        just_rotated = false;
    }
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
    // A listener that itself logs a passing line on each call would enter do_log again without
    // end.
    if (listener != nullptr) listener(line);
}

void log_set(const char* name) {
    // Setting info first covers null and unknown names; the loop stops before "error", so that
    // name gives info too.
    cur_level = 1;
    std::string n(name == nullptr ? "" : name);
    for (int i = 0; i < 3; i++) {
        if (n == level_str[i]) cur_level = i;
    }
}

const char* log_getlvl() { return level_str[cur_level]; }

void log_rotate() {
    logfile_rotate(log_name, 4, logfile_clear::each);
}

std::string log_name(int n) {
    if (n <= 0) return log_dir() + "/brusk.log";
    return log_dir() + "/brusk" + std::to_string(n) + ".log";
}

void log_set_listener(void (*fn)(const std::string& line)) { listener = fn; }

void log_forget_path() {
    log_path.clear();
    // The count belongs to the file being left, so it restarts along with the path.
    log_count = 0;
}

}  // namespace brusk
