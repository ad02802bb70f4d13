// fdmon - descriptor monitor and failure counters of the SMTP server
//
// Every file, socket and pipe that the server opens or closes goes through
// the pairs below, naming the caller's module and call site.  The monitor
// keeps one record per descriptor number below 10000 and trusts it over the
// system: a file opened on a descriptor it still holds as open is refused
// ("***FDERROR*** ... is already open"), which points at a descriptor closed
// behind its back.  Files it opens are opened close-on-exec; a descriptor
// handed to fdopenmonitor is the caller's to open with O_CLOEXEC (the child
// starters also mark every descriptor above 2 before an exec).  Warnings and
// errors are logged at level 4.
//
// The failure counters tally the reasons why channels were refused, closed or
// had commands rejected ("Connection refused: low diskspace", ...); the day
// statistics print them and managers can see them.
#pragma once

#include <cstdio>
#include <string>

namespace tolmar {

constexpr int FD_RECORDS = 10000;
constexpr int FAIL_TYPES = 100;

void fd_init();
// fopenmonitor - fopen with a record; null for no path, a failed open or a refusal
FILE* fopenmonitor(const char* module, int line, const char* path, const char* mode);
// fdopenmonitor - the same for a descriptor the caller opened itself (for
// O_NOFOLLOW / O_EXCL opens, always with O_CLOEXEC); on null the descriptor
// has been closed
FILE* fdopenmonitor(const char* module, int line, int fd, const char* mode);
// fclosemonitor - close the stream whatever its record says; the fclose result
int fclosemonitor(const char* module, int line, FILE* f);
int socketopenmonitor(const char* module, int line, int fd);   // fd
int socketclosemonitor(const char* module, int line, int fd);  // close result
int openmonitor(const char* module, int line, int fd);         // pipes: fd
int closemonitor(const char* module, int line, int fd);        // pipes: close result
// show_files - the open files as replies on channel c (-20: nothing sent)
void show_files(int c);
// fd_isopen - 1 when descriptor fd is recorded as open (for tests and checks)
int fd_isopen(int fd);

// monfile - owns a monitored stream and closes it through the monitor
class monfile {
public:
    monfile() = default;
    monfile(const char* module, int line, const char* path, const char* mode)
        : f_(fopenmonitor(module, line, path, mode)), module_(module), line_(line) {}
    // monfile - take over a stream already opened through the monitor
    monfile(const char* module, int line, FILE* f) : f_(f), module_(module), line_(line) {}
    ~monfile() { close(); }
    monfile(const monfile&) = delete;
    monfile& operator=(const monfile&) = delete;
    FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    int close() {
        int r = 0;
        if (f_) r = fclosemonitor(module_, line_, f_);
        f_ = nullptr;
        return r;
    }

private:
    FILE* f_ = nullptr;
    const char* module_ = "";
    int line_ = 0;
};

// Failure counters.
void fail_init();
void fail_add(const char* text);
// lib_printfails - "TCP channel history" with the counts; frag 1 empties the table
void lib_printfails(FILE* f, int frag);
void lib_showfails(int c);  // the same as replies on channel c (-20: nothing)
int fail_count(const char* text);  // the count of one text, 0 when absent

}  // namespace tolmar
