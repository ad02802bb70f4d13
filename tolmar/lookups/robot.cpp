// robot - child processes: the one child starter, robot feeding and reaping
// (see robot.h)
//
// Nothing here waits on a child: feeding writes what a non-blocking pipe
// takes and remembers where it stopped, a killed child stays listed until a
// later pass reaps it, and every wait is WNOHANG.  A stalled or dying robot
// therefore never holds up the loop that serves every other connection.
#include "tolmar/lookups/robot.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/libhooks.h"
#include "common/wildrep.h"
#include "tolmar/core/crash.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/core/proc.h"
#include "tolmar/core/tcp.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_ROBOT
// Added to __LINE__ in the calls below, so each descriptor opened or closed is passed along with
// the place that did it.
#define VK_LM_BASE 0

namespace tolmar {

// Head of the singly linked list of child records. The list owns them: robot_add and robot_kill
// push at the front, robot_pass and robot_init unlink and delete.
robots* robot1 = nullptr;

namespace {

constexpr size_t kMaxCommand = 255;  // longest command line taken
constexpr int kMaxTokens = 10;       // tokens the split looks at
constexpr int kMaxArgv = 7;          // argument zero and six arguments
constexpr size_t kLine = 4095;       // line buffer of the input file copy
constexpr size_t kFeedBlock = 65536;  // bytes offered to a pipe per write

const char* kind_word(int isrobot) { return isrobot == 1 ? "robot" : "authent"; }

// An unset or empty setting gives dflt; text that does not start with a number gives 0 through
// atol.
long conf_seconds(int key, long dflt) {
    conf_global g;
    const char* v = vkc_xget(key);
    return v && *v ? atol(v) : dflt;
}

// reap - a non-blocking wait for r; true once the child has ended
bool reaped_now(robots& r) {
    if (r.reaped) return true;
    // These values must not reach waitpid: 0 would wait for any child of the process group, and a
    // number above INT_MAX would turn negative and name a group too. Such a record counts as
    // ended.
    if (r.pid == 0 || r.pid > static_cast<unsigned>(INT_MAX)) {
        r.reaped = true;
        return true;
    }
    int st = 0;
    pid_t w = waitpid(static_cast<pid_t>(r.pid), &st, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it was reaped elsewhere. A result
    // of 0 means it still runs. The flag stays set, because the kernel may give the pid to a new
    // child afterwards.
    if (w == static_cast<pid_t>(r.pid) || (w < 0 && errno == ECHILD)) r.reaped = true;
    return r.reaped;
}

// Reaped records are skipped because their pid may since belong to another process.
robots* find_live(unsigned pid) {
    for (robots* r = robot1; r; r = r->next)
        if (r->pid == pid && !r->reaped) return r;
    return nullptr;
}

void mark_reaped(unsigned pid) {
    for (robots* r = robot1; r; r = r->next)
        if (r->pid == pid) r->reaped = true;
}

// The child's side of robot_spawn, from the fork to the exec.  Only the two
// pipes and standard error reach the program.
[[noreturn]] void child_fail(const std::string& path, const char* what) {
    // Saved first, since building the log line may change errno.
    int e = errno;
    LOG_ERR("*** Error *** Could not create child process %s %s (%s)\n", path.c_str(), strerror(e), what);
    // With _exit the child runs none of the server's exit handlers and does not flush stdio
    // buffers copied by the fork.
    _exit(1);
}

// keep_only_stdio - every descriptor above 2 is closed at the exec
void keep_only_stdio() {
    // The flag only marks the descriptors, so they stay usable up to the exec and child_fail can
    // still log. Where the call fails, the loop below marks them one at a time.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    long maxfd = sysconf(_SC_OPEN_MAX);
    // Bounds the loop when the limit is unknown or huge.
    if (maxfd < 0 || maxfd > 65536) maxfd = 65536;
    for (int fd = 3; fd < maxfd; fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The order matters: the password entry is read before the chroot hides the system's files, the
// pipes are in place before that too, and the ids change last because chroot needs privilege. A
// child that is not a robot keeps the server's ids and environment.
[[noreturn]] void child_run(const std::vector<std::string>& argv, int in_r, int out_w, int isrobot,
                            const std::string& rootpath, int uid, int gid, const std::string& from,
                            const std::string& rcpt, const std::string& msgsz) {
    // With schizo set, robot_genocide returns at once, so a fault in this copy of the server
    // cannot kill its sibling processes.
    schizo = 1;
    realexit = 2;
    if (isrobot == 1) {
        struct passwd* pw = getpwuid(static_cast<uid_t>(uid));
        // A uid without a password entry takes HOME and USER from the entry of uid 0; the ids set
        // further down stay as given.
        if (!pw) pw = getpwuid(0);
        if (pw) {
            setenv("HOME", pw->pw_dir ? pw->pw_dir : "", 1);
            setenv("USER", pw->pw_name ? pw->pw_name : "", 1);
        }
        setenv("MAILFROM", from.c_str(), 1);
        setenv("RCPTTO", rcpt.c_str(), 1);
        setenv("MSGSIZE", msgsz.c_str(), 1);
        if (pw)
            LOG_INFO("** Setting HOME=%s, USER=%s, uid=%d, gid=%d", pw->pw_dir ? pw->pw_dir : "",
                     pw->pw_name ? pw->pw_name : "", uid, gid);
    }
    // The program runs with the default signal dispositions, not with the
    // server's ignored SIGPIPE and SIGHUP.
    for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGXFSZ, SIGVTALRM, SIGPROF, SIGALRM})
        signal(s, SIG_DFL);
    // The signal mask survives an exec, so a signal blocked in the server would stay blocked in
    // the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // Lifted above 2 first, so that neither end can be overwritten by the other's dup2.
    int in = fcntl(in_r, F_DUPFD_CLOEXEC, 3);
    int out = fcntl(out_w, F_DUPFD_CLOEXEC, 3);
    // dup2 leaves close-on-exec off on its copy, so 0 and 1 survive the exec while the lifted
    // originals close.
    if (in < 0 || dup2(in, 0) < 0) child_fail(argv[0], "cant dup stdin");
    if (out < 0 || dup2(out, 1) < 0) child_fail(argv[0], "cant dup stdout");
    keep_only_stdio();

    if (!rootpath.empty()) {
        // Into the directory first, so no working directory stays outside the new root.
        if (chdir(rootpath.c_str()) != 0 || chroot(".") != 0 || chdir("/") != 0)
            child_fail(argv[0], "cant chroot");
    }
    if (isrobot == 1) {
        // A server that is not root can only run robots under its own ids.
        bool same = geteuid() != 0 && static_cast<uid_t>(uid) == geteuid() && static_cast<gid_t>(gid) == getegid();
        if (!same) {
            gid_t g = static_cast<gid_t>(gid);
            // Groups go before the uid: once setuid has given up root, setgroups and setgid would
            // be refused. setgroups also replaces the supplementary groups inherited from the
            // server.
            if (setgroups(1, &g) != 0) child_fail(argv[0], "cant setgroups");
            if (setgid(g) != 0) child_fail(argv[0], "cant setgid");
            if (setuid(static_cast<uid_t>(uid)) != 0) child_fail(argv[0], "cant setuid");
        }
    }
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    // execv does not search PATH, so the first word must be a path, and with a root path set it is
    // looked up inside the new root.
    execv(av[0], av.data());
    child_fail(argv[0], "couldnt execl");
}

void pipe_failure(int n, const char* kind, const std::string& prog) {
    // Reads the errno left by pipe2, so a caller must restore it if other calls came between.
    const char* why = errno == EMFILE ? "No more handles" : errno == ENFILE ? "table overflow" : "unknown error";
    LOG_ERR("*** Error *** couldn't create pipe %d for %s %s (%s)", n, kind, prog.c_str(), why);
}

// One pass over the list; feed false for the once-a-second pass of the
// tasko_magic mode, which only gives up, forgets and reaps.
void robot_pass(bool feed) {
    long now = static_cast<long>(lib_timesec());
    long rtry = conf_seconds(M_WRTTIMEOUT, 120), rwait = conf_seconds(M_ROBTIMEOUT, 600);
    for (robots* r = robot1; r; r = r->next) {
        // fpos is the feeding state: 0 or more is the next byte to send, -1 means feeding is over.
        if (r->fpos < 0 || r->killed) continue;
        // lastrite is the time of the last write that succeeded, or of robot_add. With the default
        // 120 and a last write at 1000, the robot is still fed at 1120 and given up at 1121. The
        // record stays, and the longer wait below goes on counting from the same time.
        if (now - r->lastrite > rtry) {
            LOG_ERR("** Gave up trying to feed robot %d", static_cast<int>(r->pid));
            unlink(robot_file(r->pid).c_str());
            robot_closehandles(*r);
            r->fpos = -1;
        } else if (feed) {
            robot_feed(*r);
        }
    }
    // pp points at the link that leads to the current record, so the head and a middle record are
    // unlinked alike.
    robots** pp = &robot1;
    while (*pp) {
        robots* r = *pp;
        bool drop = false;
        if (r->killed) {
            // robot_genocide leaves -1 instead of a time, so the wait for ROBOT_KILLWAIT starts at
            // the first pass that sees it.
            if (r->killed < 0) r->killed = now;  // killed by robot_genocide
            if (reaped_now(*r)) {
                drop = true;
            } else if (!r->resisted && now - r->killed >= ROBOT_KILLWAIT) {
                LOG_ERR("** Process %d resisted killing", static_cast<int>(r->pid));
                // Limits the message to one per record; later passes keep trying to reap it.
                r->resisted = true;
            }
        } else if (r->fpos >= 0 || now - r->lastrite < rwait) {
            // Collects an ended child so that no zombie stays, but keeps the record. With the
            // default 600, a fully fed robot stays listed until 600 seconds after its last write,
            // even if it ended sooner.
            reaped_now(*r);
        } else {
            // A reaped pid may already belong to another child: never signal it.
            if (!r->reaped) robot_kill(r->pid);
            robot_closehandles(*r);
            // True at once if the child was already reaped or robot_kill caught its end. Otherwise
            // robot_kill has set killed, and a later pass takes the first branch.
            drop = reaped_now(*r);
        }
        if (drop) {
            robot_closehandles(*r);
            *pp = r->next;
            delete r;
        } else {
            pp = &r->next;
        }
    }
}

// A line of the input file copy: the header rules look only at the start of
// a physical line, never at the later pieces of a long one.
struct prep_state {
    // True until the first empty line has been read.
    bool inhdr = true;
    bool has_xrcpt = false;
    // True when the previous piece ended in a newline, so the next one begins a physical line.
    bool linestart = true;
};

}  // namespace

// Takes one word from position i and leaves i on the blank behind it or at the end. Blanks inside
// quotes belong to the word. For the command "/opt/x y" -a, the quotes included, the word becomes
// /opt/x y and i ends at 10. Returns 0 if a quote is not closed.
int robot_word(const std::string& cmd, size_t& i, std::string& word) {
    word.clear();
    size_t n = cmd.size();
    while (i < n && cmd[i] != ' ') {
        char q = cmd[i];
        if (q == '"' || q == '\'' || q == '`') {
            size_t close = cmd.find(q, i + 1);
            if (close == std::string::npos) return 0;
            word.append(cmd, i, close - i + 1);
            i = close + 1;
        } else {
            word += q;
            i++;
        }
    }
    // Only double quotes at both ends are removed; single quotes, backquotes and quotes within the
    // word are passed on as they stand.
    if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
    return 1;
}

// Returns 1 with argv filled, 0 for unbalanced quotes, -1 for a command that is too long and -2
// for an empty one. The -2 case is not logged here; robot_spawn does that.
int robot_split(const std::string& cmd, std::vector<std::string>& argv, const char* kind) {
    argv.clear();
    if (cmd.size() > kMaxCommand) {
        LOG_ERR("*** Error *** Command for %s too long (%d characters, at most %d): %.60s...", kind,
                static_cast<int>(cmd.size()), static_cast<int>(kMaxCommand), cmd.c_str());
        return -1;
    }
    std::vector<std::string> tok;
    size_t i = 0, n = cmd.size();
    while (static_cast<int>(tok.size()) < kMaxTokens) {
        size_t start = i;
        std::string t;
        if (!robot_word(cmd, i, t)) {
            LOG_ERR("*** Unbalanced quotes in robot %s", cmd.c_str() + start);
            return 0;
        }
        // Two blanks in a row make an empty argument: a, two blanks, b gives three tokens, the
        // middle one empty, while a with one trailing blank gives one.
        tok.push_back(t);
        // Each blank ends one token; a blank at the very end begins none.
        if (i >= n || ++i >= n) break;
    }
    // A command that is empty or starts with a blank ends here, since its first token is empty.
    if (tok.empty() || tok[0].empty()) return -2;
    // Tokens behind the seventh are dropped silently: a command of nine words passes the program
    // and its first six arguments.
    for (size_t k = 0; k < tok.size() && static_cast<int>(k) < kMaxArgv; k++) argv.push_back(tok[k]);
    return 1;
}

// Returns the pid, or 0 with both handles at -1. A pid only proves the fork: if the exec fails,
// the child exits with 1 and the caller learns it later through robot_isalive. No record is made
// here; a robot to be fed needs robot_add.
unsigned robot_spawn(const std::string& cmdorg, int& robwrite, int& robread, int isrobot, const std::string& rootpath,
                     int uid, int gid, const std::string& from, const std::string& rcpt, const std::string& msgsz) {
    robwrite = robread = -1;
    const char* kind = kind_word(isrobot);
    std::vector<std::string> argv;
    int s = robot_split(cmdorg, argv, kind);
    if (s == -2) LOG_ERR("*** Error *** Empty command for %s", kind);
    if (s != 1) return 0;
    const std::string& prog = argv[0];

    int p1[2], p2[2];
    // p1 carries the server's writes to the child's input, p2 the child's output back.
    // Close-on-exec keeps the ends out of programs started later, where a stray write end would
    // hold back end of file.
    if (pipe2(p1, O_CLOEXEC) != 0) {
        pipe_failure(1, kind, prog);
        return 0;
    }
    openmonitor("robot", VK_LM_BASE + __LINE__, p1[0]);
    openmonitor("robot", VK_LM_BASE + __LINE__, p1[1]);
    if (pipe2(p2, O_CLOEXEC) != 0) {
        // The two closes may change errno, which pipe_failure needs for its reason.
        int e = errno;
        closemonitor("robot", VK_LM_BASE + __LINE__, p1[0]);
        closemonitor("robot", VK_LM_BASE + __LINE__, p1[1]);
        errno = e;
        pipe_failure(2, kind, prog);
        return 0;
    }
    openmonitor("robot", VK_LM_BASE + __LINE__, p2[0]);
    openmonitor("robot", VK_LM_BASE + __LINE__, p2[1]);

    fflush(nullptr);  // buffered output must not be written twice
    pid_t pid = fork();
    if (pid == 0) child_run(argv, p1[0], p2[1], isrobot, rootpath, uid, gid, from, rcpt, msgsz);
    // The parent lets go of the child's ends, whether or not the fork worked. Kept open, they
    // would hide the child's death: no end of file on reading and no EPIPE on writing.
    closemonitor("robot", VK_LM_BASE + __LINE__, p1[0]);
    closemonitor("robot", VK_LM_BASE + __LINE__, p2[1]);
    if (pid < 0) {
        LOG_ERR("*** Error *** fork failed on %s %s", kind, prog.c_str());
        closemonitor("robot", VK_LM_BASE + __LINE__, p1[1]);
        closemonitor("robot", VK_LM_BASE + __LINE__, p2[0]);
        return 0;
    }
    robwrite = p1[1];
    robread = p2[0];
    auto arg = [&](size_t k) { return k < argv.size() ? argv[k].c_str() : ""; };
    LOG_INFO("** Created %s %s, arg1 %s, arg2 %s, arg3 %s, arg4 %s, pid %d\n", kind, prog.c_str(), arg(1), arg(2),
             arg(3), arg(4), static_cast<int>(pid));
    return static_cast<unsigned>(pid);
}

// The directory and the name are joined without a separator: with /w/ as the directory, pid 412
// gives /w/q_412.rbt. Number 0 is the copy written by robot_preparefrom before a pid is known;
// robot_feed opens the name with the pid, so the copy must bear that name by the first feed.
std::string robot_file(unsigned n) {
    conf_global g;
    return std::string(vkc_get(M_WORK)) + "q_" + std::to_string(n) + ".rbt";
}

long robot_preparefile(int c, const char* dom, const std::string& rcpt) {
    return robot_preparefrom(file_tmp(c), dom, rcpt);
}

// Writes the robot's input to robot_file(0) and returns its size, or 0 on failure. With a null dom
// the text is copied unchanged; otherwise the header gains X-Rcpt-To and may have its domain
// replaced. All calls share one target name, so a copy must be taken away before the next is made.
long robot_preparefrom(const std::string& src, const char* dom, const std::string& rcpt) {
    monfile in("robot", VK_LM_BASE + __LINE__, src.c_str(), "r");
    if (!in) {
        LOG_ERR("*** Error *** cannot open file %s to give to robot:%s", src.c_str(), filemsg().c_str());
        return 0;
    }
    std::string dst = robot_file(0);
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, and mode 0600 gives a newly
    // created copy to the owner alone.
    int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* of = fd >= 0 ? fdopenmonitor("robot", VK_LM_BASE + __LINE__, fd, "w") : nullptr;
    if (!of) {
        LOG_ERR("*** Error *** cannot open file %s to give to robot", dst.c_str());
        return 0;
    }
    std::string prim = lib_domainname();
    bool subst = dom && *dom && !prim.empty() && vkc_true(M_VDOMSUBST) && strcasecmp(dom, prim.c_str()) != 0;
    // The blanks make the domain match only as a separate word: with prim a.org and dom b.org the
    // pattern is "* a.org *" and the template "%1 b.org %2".
    std::string wild = "* " + prim + " *", tpl = std::string("%1 ") + (dom ? dom : "") + " %2";
    prep_state st;
    char buf[kLine + 1];
    bool werr = false;
    while (fgets(buf, sizeof buf, in.get())) {
        size_t len = strlen(buf);
        bool start = st.linestart;
        // Set for the next piece, after start was taken for this one. A line of 5000 characters
        // arrives as 4095 and 905; the second piece is not a line start and is copied as it is.
        st.linestart = len > 0 && buf[len - 1] == '\n';
        if (!dom || !st.inhdr || !start) {
            werr |= fwrite(buf, 1, len, of) != len;
            continue;
        }
        if (strcmp(buf, "\n") == 0) {
            st.inhdr = false;
            // Written just before the empty line, so that it is still part of the header. A header
            // that already has the field keeps its own.
            if (!st.has_xrcpt) werr |= fprintf(of, "X-Rcpt-To: %s\n", rcpt.c_str()) < 0;
            werr |= fputs(buf, of) < 0;
            continue;
        }
        if (strncmp(buf, "X-Rcpt-To", 9) == 0) st.has_xrcpt = true;
        if (subst && strstr(buf, prim.c_str())) {
            std::string out;
            if (wildrep(buf, wild.c_str(), tpl.c_str(), out) && out != buf) {
                std::string a = buf, b = out;
                strip_crlf(a);
                strip_crlf(b);
                LOG_INFO("** Robot turned: %s into %s", a.c_str(), b.c_str());
            }
            werr |= fputs(out.c_str(), of) < 0;
            continue;
        }
        werr |= fputs(buf, of) < 0;
    }
    // fgets returns null at end of file and on an error alike; only ferror tells a complete copy
    // from a cut one.
    bool rerr = ferror(in.get()) != 0;
    // Must come before fstat, or bytes still in the stdio buffer would be missing from the size.
    werr |= fflush(of) != 0;
    struct stat sb{};
    long size = fstat(fileno(of), &sb) == 0 ? static_cast<long>(sb.st_size) : 2048;
    // Closing can be the first step to report a write error, so its result counts as well.
    werr |= fclosemonitor("robot", VK_LM_BASE + __LINE__, of) != 0;
    if (werr || rerr) {
        LOG_ERR("*** Error *** Cannot %s robot input file %s", werr ? "write to" : "read for", dst.c_str());
        unlink(dst.c_str());
        return 0;
    }
    return size;
}

// Forgets every record and closes its pipes, without signalling or reaping the processes.
void robot_init() {
    while (robot1) {
        robots* r = robot1;
        robot1 = r->next;
        robot_closehandles(*r);
        delete r;
    }
}

// Hands both pipe ends to the list. The read end comes first here, while robot_spawn gives the
// write end first. Position 0 makes the next pass start feeding, and the current time starts the
// feed time-out.
void robot_add(int robread, int robwrite, unsigned pid) {
    auto* r = new robots;
    r->robread = robread;
    r->robwrite = robwrite;
    r->pid = pid;
    r->fpos = 0;
    r->lastrite = static_cast<long>(lib_timesec());
    r->next = robot1;
    robot1 = r;
}

void robot_closehandles(robot_pipes& p) {
    if (p.robwrite >= 0) closemonitor("robot", VK_LM_BASE + __LINE__, p.robwrite);
    if (p.robread >= 0) closemonitor("robot", VK_LM_BASE + __LINE__, p.robread);
    // The -1 makes a second call harmless; otherwise it could close a descriptor number that has
    // been reused.
    p.robwrite = p.robread = -1;
}

// Sends as much of the input file as the pipe takes now and keeps the position in fpos for the
// next call. Every path that ends the feeding closes the pipes and sets fpos to -1, but the record
// stays listed, so callers may go on to r.next.
void robot_feed(robots& r) {
    trace_add(__LINE__, "robot");
    int pid = static_cast<int>(r.pid);
    if (reaped_now(r) || r.robwrite < 0) {
        LOG_INFO("** cannot feed dead robot %d", pid);
        robot_closehandles(r);
        r.fpos = -1;
        return;
    }
    std::string path = robot_file(r.pid);
    monfile f("robot", VK_LM_BASE + __LINE__, path.c_str(), "r");
    if (!f) {
        LOG_ERR("*** Error *** cannot open file %s for robot: %s", path.c_str(), filemsg().c_str());
        robot_closehandles(r);
        r.fpos = -1;
        return;
    }
    LOG_INFO("** feeding robot %d, file %d", pid, r.robwrite);
    int fl = fcntl(r.robwrite, F_GETFL);
    // Without this a full pipe would block the whole server in write. The child's end is not
    // affected.
    if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(r.robwrite, F_SETFL, fl | O_NONBLOCK);
    struct stat sb{};
    long size = fstat(fileno(f.get()), &sb) == 0 ? static_cast<long>(sb.st_size) : 0;
    bool dot = vkc_true(M_DOTROB) != 0;
    // With a file of 1000 bytes the total is 1002: position 1000 sends both bytes of the ending
    // and position 1001 only the newline.
    long total = size + (dot ? 2 : 0);  // the final ".\n" counts as two more bytes
    static std::vector<char> buf(kFeedBlock);
    trace_add(__LINE__, "robot");
    while (r.fpos < total) {
        size_t want;
        if (r.fpos < size) {
            want = static_cast<size_t>(std::min<long>(static_cast<long>(buf.size()), size - r.fpos));
            // The file is opened afresh at each call, so the read names its own offset instead of
            // relying on a file position.
            ssize_t got = pread(fileno(f.get()), buf.data(), want, r.fpos);
            // Reading nothing below the size found above means the file has shrunk; the feeding
            // ends rather than looping.
            if (got <= 0) {
                LOG_ERR("*** Error *** Cannot read from file %s for robot %d", path.c_str(), pid);
                robot_closehandles(r);
                r.fpos = -1;
                return;
            }
            want = static_cast<size_t>(got);
        } else {
            if (r.fpos == size) LOG_INFO("** Sent dot to robot %d\n", pid);
            static const char kDot[] = ".\n";
            want = static_cast<size_t>(total - r.fpos);
            memcpy(buf.data(), kDot + (r.fpos - size), want);
        }
        ssize_t w = write(r.robwrite, buf.data(), want);
        if (w < 0) {
            // A signal interrupted the write before any byte went, so the same block is offered
            // again.
            if (errno == EINTR) continue;
            int e = errno;
            std::string first(buf.data(), std::min<size_t>(want, 60));
            strip_crlf(first);
            LOG_INFO("*** Warning *** robot %d choked on %d bytes (%s):%s", pid, static_cast<int>(want),
                     first.c_str(), strerror(e));
            // Other errors, such as EAGAIN from a full pipe, keep the pipes, fpos and lastrite.
            // The next pass tries again while the feed time-out in robot_pass runs on.
            if (e == EPIPE) {  // the robot closed its input: nothing more will go
                robot_closehandles(r);
                r.fpos = -1;
                f.close();
                unlink(path.c_str());
            }
            return;
        }
        r.lastrite = static_cast<long>(lib_timesec());
        r.fpos += w;
        // If 65536 bytes were offered and 4096 taken, the pipe is full; fpos has moved on by 4096.
        if (static_cast<size_t>(w) < want) return;  // the next pass resumes here
    }
    LOG_INFO("** Done writing %d bytes to robot %d\n", static_cast<int>(size), pid);
    // Closing the write end gives the robot its end of file. From here robot_pass counts the wait
    // for the robot from lastrite.
    robot_closehandles(r);
    r.fpos = -1;
    f.close();
    unlink(path.c_str());
}

void robot_tryemall() { robot_pass(true); }

void robot_background_qx() { robot_pass(false); }

void robot_setfd(std::vector<pollfd>& fds) {
    for (robots* r = robot1; r; r = r->next)
        if (r->fpos >= 0 && !r->killed && r->robwrite >= 0 && !reaped_now(*r))
            fds.push_back({r->robwrite, POLLOUT, 0});
}

void robot_tryemall_qx() {
    for (robots* r = robot1; r; r = r->next) {
        if (r->fpos < 0 || r->killed || r->robwrite < 0) continue;
        // The zero timeout makes this a mere look. A pipe whose reader is gone counts as ready
        // too, so robot_feed gets to see the error and end the feeding.
        pollfd p{r->robwrite, POLLOUT, 0};
        if (poll(&p, 1, 0) == 1) robot_feed(*r);
    }
}

// Only signals and marks: nothing is freed, closed or waited for here, as this is also the hook
// that runs on a fault. robot_pass does the rest.
void robot_genocide() {
    if (schizo) return;
    // Every record goes: the live ones once a later pass has reaped them.
    for (robots* r = robot1; r; r = r->next) {
        if (!r->reaped && r->pid > 0 && r->pid <= static_cast<unsigned>(INT_MAX))
            kill(static_cast<pid_t>(r->pid), SIGKILL);
        r->fpos = -1;
        // A kill time already set is kept, so its wait does not start over.
        if (!r->killed) r->killed = -1;
    }
}

// Returns 1 on every path, so the result does not tell whether the process is gone.
int robot_kill(unsigned pid) {
    trace_add(__LINE__, "robot");
    // robot_isalive also reaps, so a child that has already ended is settled here and its pid is
    // not signalled.
    if (!robot_isalive(pid)) return 1;
    LOG_DEBUG("*** Warning *** Killing slave process, handle %d", static_cast<int>(pid));
    if (kill(static_cast<pid_t>(pid), SIGKILL) != 0)
        LOG_ERR("*** Warning *** kill(%d) Failed, %s", static_cast<int>(pid), strerror(errno));
    int st = 0;
    pid_t w = waitpid(static_cast<pid_t>(pid), &st, WNOHANG);
    if (w == static_cast<pid_t>(pid) || (w < 0 && errno == ECHILD)) {
        mark_reaped(pid);
        return 1;
    }
    if (w < 0) {
        LOG_ERR("** Error killing process %d: %s", static_cast<int>(pid), strerror(errno));
        return 1;
    }
    // Reaped by a later pass, so the loop never waits for the child to go.
    robots* r = find_live(pid);
    // Processes started without robot_add, such as the authent ones, have no record yet. They get
    // one just for the reaping, with fpos at -1 so that no pass tries to feed it.
    if (!r) {
        r = new robots;
        r->pid = pid;
        r->fpos = -1;
        r->next = robot1;
        robot1 = r;
    }
    // Moves the record to the killed branch of robot_pass and starts its ROBOT_KILLWAIT.
    r->killed = static_cast<long>(lib_timesec());
    return 1;
}

// Asking has a side effect: a child that has ended is reaped and its records are marked, so after
// a 0 the pid must not be used again. Errors other than ECHILD count as running.
int robot_isalive(unsigned pid) {
    if (pid == 0 || pid > static_cast<unsigned>(INT_MAX)) return 0;
    int st = 0;
    pid_t w = waitpid(static_cast<pid_t>(pid), &st, WNOHANG);
    if (w == static_cast<pid_t>(pid) || (w < 0 && errno == ECHILD)) {
        mark_reaped(pid);
        return 0;
    }
    return 1;
}

// Reads byte by byte, so nothing behind the line end is taken from the pipe and lost. The line end
// is kept, and a line closed by CR LF leaves the LF for the next call. With len 100 at most 99
// bytes are stored. An empty blocking pipe makes it wait, so ask robot_isready first.
int robot_readln(int f, char* b, size_t len) {
    if (!b || len == 0) return 0;
    size_t n = 0;
    while (n + 1 < len) {
        char ch;
        ssize_t r = read(f, &ch, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r != 1) break;
        b[n++] = ch;
        if (ch == '\n' || ch == '\r') break;
    }
    b[n] = '\0';
    return static_cast<int>(n);
}

// A pipe closed by its writer also reports 0 once drained; robot_isalive tells an ended process
// from a silent one.
int robot_isready(int f) {
    int n = 0;
    if (ioctl(f, FIONREAD, &n) != 0) return -1;
    return n;
}

namespace {

// The loop polls the robots being fed and gives them their passes; a fault
// ends them.
[[maybe_unused]] const bool g_on_loop = [] {
    // Runs while the program's static objects are initialised, so the hooks are set without anyone
    // calling a registration function.
    tcp_pass_hooks& h = tcp_pass();
    h.watch_robots = robot_setfd;
    h.robots = robot_tryemall;
    h.robots_qx = robot_tryemall_qx;
    h.robots_slow_qx = robot_background_qx;
    crash_kills().robots = robot_genocide;
    return true;
}();

}  // namespace

}  // namespace tolmar
