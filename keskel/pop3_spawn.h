// pop3_spawn - child processes reached through two pipes
//
// The authentication pool and the slave pool start their processes with
// lib_spawn: the command line is split at white space (no shell, no search
// path), the child's standard input and output are pipes to the server and
// its standard error is /dev/null.  ProcChan is one table entry of either
// pool.  Readers: lib_sp_bread takes what is waiting without blocking,
// lib_sp_read waits (at most about ten seconds) for one line.  A stopped
// child is sent SIGTERM and reaped later by spawn_reap, so none is left a
// zombie.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace keskel {

// One pool entry.  status values are the pool's own (A_* or SLV_*, 0 = none).
struct ProcChan {
    int chan = -1;        // POP channel served; -1 none or gone
    int pid = 0;          // process id; 0 none
    int pin = -1;         // pipe to the child's standard input
    int pout = -1;        // pipe from its standard output
    int status = 0;
    std::string abuf;     // partial answer
    time_t req_time = 0;  // when the pending request was written
    std::string user;     // name the pending request was made for
};

// lib_spawn - start command with env; the child's pid, or 0 with err filled
int lib_spawn(const std::string& command, char* const* env, int* pin, int* pout, std::string& err);
// lib_sp_write - write the whole text; the write's result, -1 on failure
int lib_sp_write(int fd, const std::string& text);
// lib_sp_read - one line (LF kept) into buf, waiting; its length, -1 on error
int lib_sp_read(int fd, std::string& buf, int max);
// lib_sp_bread - append what is waiting; 1 when it ends with LF, 0 not yet, -1 error
int lib_sp_bread(int fd, std::string& buf, int max);
// spawn_read / spawn_write - the plain reads and writes of the readers above
int spawn_read(int fd, char* buf, int n);
int spawn_write(int fd, const char* buf, int n);
// spawn_stop - close both pipes, SIGTERM the child and queue it for reaping
void spawn_stop(ProcChan& e, const char* kill_text);
// spawn_reap - collect children stopped earlier; number reaped
int spawn_reap();
// spawn_drain - what a child wrote before it was asked anything ("" none)
// lib_sp_read_until - what fd sends until the time until (lib_msecs) or its
// end of file, at most 502 characters; one line (without its end) when line
// is set.  Shutdown reads answers this way, so a busy child cannot hold it.
std::string lib_sp_read_until(int fd, uint32_t until, bool line);
std::string spawn_drain(ProcChan& e, int max);
// line_words - the answer split at blanks, tabs, CR and LF
struct AnswerWords {
    std::string first;  // first word
    std::string rest;   // the line after the first word and its blanks
};
AnswerWords answer_split(const std::string& line);
// next_word - take the next word of s from pos on ("" at the end)
std::string next_word(const std::string& s, size_t& pos);

}  // namespace keskel
