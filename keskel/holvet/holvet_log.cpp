// holvet_log - process state, file locations and the log of holvet
//
// See holvet_log.h.  Each log line is written with one open, write and close,
// so that several copies of the program can share the file.
#include "keskel/holvet/holvet_log.h"

#include "keskel/holvet/holvet_users.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <vector>

namespace holvet {

// Keeps one process-wide state object that supplies the paths, the clock and the debug switch to
// the rest. A path is built from arg_path when that is set, else from a directory read out of a
// configuration file and kept in the state. Messages are formatted in full first, then go to the
// out stream, the log file or both; the log file is located by the same path lookup.
const char* const kVersion = "version 1.0c";

State& st() {
    static State s;
    return s;
}

time_t now() { return st().clock ? st().clock() : std::time(nullptr); }

namespace {

std::string vformat(const char* fmt, va_list ap) {
    // Measuring uses up an argument list, so it runs on a copy and leaves ap for the real pass.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string in_dir(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

}  // namespace

std::string conf_word(const std::string& file, const std::string& key) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return {};
    std::string found, line;
    while (read_piece(f, line, 998)) {
        std::vector<std::string> w = split_words(line, " \t\r\n");
        // A key without a value is skipped, and the last line that has one wins.
        if (w.size() >= 2 && strlwr(w[0]) == key) found = w[1];
    }
    std::fclose(f);
    return found;
}

std::string file_config(const std::string& name) {
    State& s = st();
    if (!s.arg_path.empty()) return s.arg_path + "/" + name;
    // An empty answer is not remembered: the next call reads the file again, and name stays
    // relative to the current directory.
    if (s.varnok_dir.empty()) s.varnok_dir = conf_word(s.varnok_conf, "tolmar_path");
    return in_dir(s.varnok_dir, name);
}

std::string file_config_pellor(const std::string& name) {
    State& s = st();
    if (!s.arg_path.empty()) return s.arg_path + "/" + name;
    if (s.pellor_dir.empty()) s.pellor_dir = conf_word(s.pellor_conf, "config");
    return in_dir(s.pellor_dir, name);
}

void log_file(const std::string& s) {
    // Without isdebug each call empties the file first, so just the latest message remains.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (st().isdebug ? O_APPEND : O_TRUNC);
    int fd = ::open(file_config("holvet.log").c_str(), flags, 0600);
    if (fd < 0) return;
    time_t t = now();
    char date[64] = "";
    ctime_r(&t, date);
    date[std::strcspn(date, "\n")] = '\0';
    // No line end is added, so s must bring its own.
    std::string line = std::to_string(st().pid) + " " + date + " " + s;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        // A write may take only part: after 60 of 100 bytes the next starts at 60 with 40 left.
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

void logprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    std::fwrite(text.data(), 1, text.size(), st().out);
    // With isdebug off, "-x" still reaches the log file, "x" just the stream.
    if (st().isdebug || (!text.empty() && text[0] == '-')) log_file(" --> " + text);
}

void dmsg(const char* fmt, ...) {
    if (!st().isdebug) return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    log_file(text);
}

}  // namespace holvet
