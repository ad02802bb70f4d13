// robot - child processes: the one child starter, robot feeding and reaping
//
// robot_spawn is the server's only way to start a program: it splits the
// command line (quotes, at most 6 arguments, at most 255 characters), makes
// the two pipes through the descriptor monitor and forks.  The child keeps
// only its two pipes and standard error; a robot also gets its environment
// (HOME, USER, MAILFROM, RCPTTO, MSGSIZE), optionally a changed root, and the
// recipient's groups, gid and uid before the exec.  A child that fails before
// the exec ends with _exit(1).
//
// A robot delivery writes the robot input file with robot_preparefile,
// starts the program and registers it with robot_add.  robot_tryemall, run
// after every pass of the loop, then feeds the file into the robot's standard
// input without ever blocking, gives up after robot_try seconds without a
// successful write and forgets the robot robot_wait seconds after its last
// write (killing it first).  Killing never waits: SIGKILL is sent and the
// record is reaped on later passes.  robot_genocide kills everything at exit.
//
// The authentication pool starts its processes with robot_spawn (kind 0: no
// environment, no privilege change), reads them with robot_isready and
// robot_readln, and ends them with robot_kill; robot_isalive reaps.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tolmar {

// The parent's ends of a child's two pipes (shared with the records of the
// authentication pool).
struct robot_pipes {
    int robread = -1;   // from the child's standard output; -1 closed
    int robwrite = -1;  // to the child's standard input; -1 closed
};

// One started robot.
struct robots : robot_pipes {
    unsigned pid = 0;
    long fpos = 0;        // next byte of the input file to write; -1 feeding over
    long lastrite = 0;    // registration or last successful write (seconds)
    long killed = 0;      // when SIGKILL was sent (0 never): waiting to be reaped
    bool reaped = false;  // the child has been waited for
    bool resisted = false;  // "resisted killing" already logged
    robots* next = nullptr;
};
extern robots* robot1;  // newest first

// Seconds a killed child may take to go before "resisted killing" is logged.
constexpr long ROBOT_KILLWAIT = 50;

// robot_split - the argument vector of a command line: argv[0] is the program
// path, then at most 6 arguments.  1 done; 0 unbalanced quotes (logged);
// -1 command longer than 255 characters (logged); -2 empty command.
int robot_split(const std::string& cmd, std::vector<std::string>& argv, const char* kind = "robot");
// robot_word - the word of cmd that starts at i (up to a blank outside
// quotes; quotes ", ' and ` keep blanks inside, a word in double quotes
// loses them); i is left at the blank after it.  0 for an unbalanced quote
int robot_word(const std::string& cmd, size_t& i, std::string& word);

// robot_spawn - start cmdorg with a pipe on its standard input (robwrite) and
// output (robread); isrobot 1 for a robot (environment, rootpath, ids), 0 for
// an authentication process.  The child's pid, or 0 when nothing started
// (robwrite and robread are then -1).
unsigned robot_spawn(const std::string& cmdorg, int& robwrite, int& robread, int isrobot,
                     const std::string& rootpath = "", int uid = 0, int gid = 0, const std::string& from = "",
                     const std::string& rcpt = "", const std::string& msgsz = "");

// robot_file - path of robot input file n ("%sq_%d.rbt" in work_path)
std::string robot_file(unsigned n);
// robot_preparefile - copy the work file of channel c into robot input file 0,
// adding "X-Rcpt-To" and rewriting host-domain header lines for dom (null:
// an exact copy); its size in bytes, 0 on failure
long robot_preparefile(int c, const char* dom, const std::string& rcpt);
// robot_preparefrom - the same from any source file
long robot_preparefrom(const std::string& src, const char* dom, const std::string& rcpt);

void robot_init();  // forget every record (start-up)
// robot_add - register a started robot, fpos 0 and lastrite now
void robot_add(int robread, int robwrite, unsigned pid);
// robot_feed - write what the pipe takes of the robot's input file
void robot_feed(robots& r);
void robot_tryemall();  // one pass: feed, give up, forget, reap
// robot_genocide - SIGKILL every listed child; only kill(2), so the crash
// handler may call it; does nothing in a forked child
void robot_genocide();
// robot_kill - SIGKILL a live child; it is reaped now or on a later pass; 1
int robot_kill(unsigned pid);
// robot_isalive - 1 while the child runs; 0 when it has ended (reaped now)
// or there is no such child
int robot_isalive(unsigned pid);
// robot_closehandles - close robwrite, then robread, and set both to -1
void robot_closehandles(robot_pipes& p);
// robot_readln - one line from pipe f into b (len bytes with the terminator):
// bytes up to and including a LF or CR, len-1 bytes, or what the pipe has;
// the number of bytes read
int robot_readln(int f, char* b, size_t len);
// robot_isready - bytes waiting on pipe f; -1 when that cannot be told
int robot_isready(int f);

// The loop mode of tasko_magic.
void robot_setfd(std::vector<pollfd>& fds);  // write ends of robots being fed
void robot_tryemall_qx();                    // feed those writable now
void robot_background_qx();                  // once a second: give up, forget, reap

}  // namespace tolmar
