// tanvik_log - the slave's log file (see tanvik_log.h)

#include "keskel/tanvik/tanvik_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/libhooks.h"
#include "common/logfile.h"
#include "vk_conf/vk_conf.h"

namespace tanvik {

namespace {

// Appends time-stamped lines to a log file that several processes may share, and rotates it by
// size. Messages arrive through the library hooks, get their label and length limit in log_line,
// and end in logit, which opens the file on demand. A null g_log means closed, and the next logit
// opens the file again.
FILE* g_log = nullptr;
// Size of the file when opened plus what this process has written since.
long g_written = 0;

std::string gen_name(int n) {
    return log_dir() + "/tanvik" + (n ? std::to_string(n) : std::string()) + ".log";
}

// The open stream no longer is the file the path names (another slave rotated).
bool log_moved() {
    if (!g_log) return false;
    struct stat a, b;
    if (fstat(fileno(g_log), &a) != 0) return true;
    // A path that cannot be looked up counts as moved, so logit closes the stream and opens the
    // path afresh.
    if (stat(gen_name(0).c_str(), &b) != 0) return true;
    return a.st_ino != b.st_ino || a.st_dev != b.st_dev;
}

void write_kind(const char* kind, const char* text) {
    std::string l = log_line(kind, text);
    logit(l.c_str(), static_cast<int>(l.size()));
}

void hook_err(const char* t) { write_kind("Error: ", t); }
void hook_info(const char* t) { write_kind("Info:  ", t); }
void hook_debug(const char* t) { write_kind("Debug: ", t); }

}  // namespace

std::string log_dir() {
    std::string d = vkc_get(M_LOGPATH);
    if (d.empty()) d = "./log/";
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}

std::string log_line(const char* kind, const char* text) {
    std::string l = std::string(kind) + text;
    // The cut comes before the line end is added: 250 characters become 199 plus a newline, 200 in
    // all.
    if (l.size() > 199) l.resize(199);
    if (l.empty() || l.back() != '\n') l += '\n';
    return l;
}

void tanvik_log_install() { lib_set_msg_hooks(hook_err, hook_info, hook_debug); }

int logit(const char* output, int len) {
    time_t now = lib_timesec();
    if (log_moved()) close_log();
    long max = atol(vkc_get(C_MAX_LOG_SIZE));
    if (max <= 0) max = 3000000;
    if (!g_log) {
        struct stat st;
        // With no stream open the size comes from the path, so a file already near the limit is
        // rotated before this line goes in.
        if (stat(gen_name(0).c_str(), &st) == 0) g_written = st.st_size;
    }
    if (g_written + len > max) {
        g_written = 0;
        rotate_logs();
    }
    if (!g_log) {
        g_log = fopen(gen_name(0).c_str(), "a");
        if (!g_log) return 0;
        struct stat st;
        g_written = fstat(fileno(g_log), &st) == 0 ? st.st_size : 0;
    }
    struct tm tmv;
    localtime_r(&now, &tmv);
    char stamp[16];
    snprintf(stamp, sizeof stamp, "%2d %02d:%02d:%02d ", tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    if (fputs(stamp, g_log) < 0 || fwrite(output, 1, static_cast<size_t>(len), g_log) != static_cast<size_t>(len))
        return 0;
    fflush(g_log);
    // 12 is the length of the stamp: 2 for the day, a blank, 8 for the clock, a blank.
    g_written += len + 12;
    return len;
}

int rotate_logs() {
    close_log();
    return logfile_rotate(gen_name, 4) == 0 ? 1 : 0;
}

void close_log() {
    if (g_log) fclose(g_log);
    g_log = nullptr;
}

int inilog() {
    struct stat st;
    if (stat(gen_name(0).c_str(), &st) != 0) return 0;
    return rotate_logs();
}

}  // namespace tanvik
