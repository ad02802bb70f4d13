// pop3_spawn - child processes reached through two pipes (see pop3_spawn.h)

#include "keskel/pop3_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/libhooks.h"
#include "keskel/store_log.h"

namespace keskel {

namespace {

// Starts child processes on a pair of pipes, exchanges text with them and cleans up after them.
// lib_spawn gives the caller a pid and two descriptors, lib_sp_write sends requests, and the
// readers differ in how long they wait: lib_sp_bread not at all, lib_sp_read in one-second polls,
// lib_sp_read_until up to a deadline. spawn_stop does not wait for the child to end; a pid it
// could not collect goes to g_unreaped, and spawn_reap has to be called later to clear it.
std::vector<int> g_unreaped;  // children sent SIGTERM, not yet collected

void cloexec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Moves pos past the word, so repeated calls walk the string: "a  b" gives "a", "b" and then "",
// which marks the end.
std::string next_word(const std::string& s, size_t& pos) {
    while (pos < s.size() && is_blank(s[pos])) pos++;
    size_t b = pos;
    while (pos < s.size() && !is_blank(s[pos])) pos++;
    return s.substr(b, pos - b);
}

// "+OK joe done\r\n" gives "+OK" and "joe done"; blanks inside rest are kept. A blank line leaves
// first empty.
AnswerWords answer_split(const std::string& line) {
    AnswerWords w;
    size_t pos = 0;
    w.first = next_word(line, pos);
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) pos++;
    w.rest = line.substr(pos);
    while (!w.rest.empty() && (w.rest.back() == '\n' || w.rest.back() == '\r')) w.rest.pop_back();
    return w;
}

int lib_spawn(const std::string& command, char* const* env, int* pin, int* pout, std::string& err) {
    std::vector<std::string> words;
    size_t pos = 0;
    // Takes at most 99 words; further ones are dropped without an error.
    for (std::string w; words.size() < 99 && !(w = next_word(command, pos)).empty();) words.push_back(w);
    if (words.empty()) {
        err = "empty command line";
        return 0;
    }
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change from here to execve.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // everything the child writes is prepared here: it only calls async-signal-safe functions
    std::string failline = "-ERR Spawn error on exec " + words[0] + " ";
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0) {
        err = strerror(errno);
        return 0;
    }
    if (pipe(from_child) != 0) {
        err = strerror(errno);
        close(to_child[0]);
        close(to_child[1]);
        return 0;
    }
    // dup2 does not copy the close-on-exec flag, so the child's new input and output survive
    // execve while the originals listed here are closed by it.
    for (int fd : {to_child[1], from_child[0], 0, 1, 2}) cloexec(fd);
    pid_t pid = fork();
    if (pid < 0) {
        err = strerror(errno);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
        return 0;
    }
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        // the server's log, stats file and sockets stay out of the child
        if (syscall(SYS_close_range, 3U, ~0U, 0) != 0)
            for (int fd = 3; fd < 1024; fd++) close(fd);
        // Returns only on failure. The reason then goes down the answer pipe as one -ERR line,
        // which the server reads like an answer.
        execve(argv[0], argv.data(), env);
        const char* why = strerror(errno);
        ssize_t r = write(1, failline.data(), failline.size());
        r = write(1, why, strlen(why));
        r = write(1, "\n", 1);
        (void)r;
        // _exit skips the exit handlers and the stdio buffers that fork copied from the server.
        _exit(0);
    }
    // The server has to drop its copies of the child's ends: with from_child[1] open here, the
    // child's end would never show as a hang-up.
    close(to_child[0]);
    close(from_child[1]);
    *pin = to_child[1];
    *pout = from_child[0];
    return static_cast<int>(pid);
}

int spawn_read(int fd, char* buf, int n) { return static_cast<int>(read(fd, buf, static_cast<size_t>(n))); }
int spawn_write(int fd, const char* buf, int n) {
    return static_cast<int>(write(fd, buf, static_cast<size_t>(n)));
}

// A pipe may take part of the text at a time, hence the loop. On -1 some of it may already have
// gone out.
int lib_sp_write(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        int n = spawn_write(fd, text.data() + done, static_cast<int>(text.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int lib_sp_bread(int fd, std::string& buf, int max) {
    int avail = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &avail) != 0) return -1;
    if (avail <= 0) {
        // nothing waiting: an ended child shows as end of file
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) return -1;
        return 0;
    }
    // With max 200, 150 characters held and 60 waiting, buf is cut to its first 100 and all 60 are
    // read. With an empty buf and 250 waiting, 199 are read and 51 stay in the pipe.
    if (static_cast<long>(buf.size()) + avail >= max) {
        imsg("Error too many chars available %lu, max %d, throwing some away.\n", static_cast<unsigned long>(avail),
             max);
        if (static_cast<int>(buf.size()) > max / 2) buf.resize(static_cast<size_t>(max / 2));
    }
    int want = avail;
    if (static_cast<int>(buf.size()) + want > max - 1) want = max - 1 - static_cast<int>(buf.size());
    if (want <= 0) return 0;
    std::string chunk(static_cast<size_t>(want), '\0');
    int n = spawn_read(fd, chunk.data(), want);
    if (n < 0) {
        emsg("lib_sp_bread: error on read");
        return -1;
    }
    if (n < want) dmsg("Error only read %d of %lu available\n", n, static_cast<unsigned long>(want));
    buf.append(chunk.data(), static_cast<size_t>(n));
    // Without a closing LF the text stays in buf, and the caller tries again later with the same
    // buf.
    if (n > 0 && buf.back() == '\n') {
        dmsg("lib_sp_bread() returning true.\n");
        return 1;
    }
    return 0;
}

// Reads byte by byte so that nothing after the LF is taken from the pipe. waits adds up silent
// seconds over the whole call; at ten, or at end of file, the partial text is returned.
int lib_sp_read(int fd, std::string& buf, int max) {
    buf.clear();
    int waits = 0;
    while (static_cast<int>(buf.size()) < max - 1) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 1000);
        if (r == 0) {
            imsg("Waiting for data from spawned process waited %d secs\n", ++waits);
            if (waits >= 10) break;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        char c;
        int n = r > 0 ? spawn_read(fd, &c, 1) : -1;
        if (n == 0) break;  // the child ended
        if (n < 0) {
            emsg("lib_sp_read: error on read\n");
            buf.clear();
            return -1;
        }
        buf += c;
        if (c == '\n') break;
    }
    return static_cast<int>(buf.size());
}

std::string lib_sp_read_until(int fd, uint32_t until, bool line) {
    std::string got;
    while (fd >= 0 && got.size() < 502) {
        // The unsigned difference survives a wrap of the clock: until 200 with the clock at
        // 4294967096 leaves 400 ms.
        int left = static_cast<int>(until - lib_msecs());
        if (left <= 0) break;
        pollfd pf{fd, POLLIN, 0};
        int r = poll(&pf, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char c;
        if (read(fd, &c, 1) != 1) break;
        if (line && c == '\n') break;
        got += c;
    }
    return got;
}

std::string spawn_drain(ProcChan& e, int max) {
    std::string out;
    if (e.pout >= 0) lib_sp_bread(e.pout, out, max);
    return out;
}

void spawn_stop(ProcChan& e, const char* kill_text) {
    if (e.pin >= 0) close(e.pin);
    if (e.pout >= 0) close(e.pout);
    e.pin = e.pout = -1;
    e.abuf.clear();
    if (e.pid > 0) {
        emsg(kill_text, e.pid);
        kill(e.pid, SIGTERM);
        // The child has rarely ended this soon after the signal; waitpid then returns 0 and the
        // pid is queued.
        int r = waitpid(e.pid, nullptr, WNOHANG);
        if (r != e.pid) {
            emsg("waitpid returned %d for pid=%d", r, e.pid);
            g_unreaped.push_back(e.pid);
        }
    }
    e.pid = 0;
    e.chan = -1;
}

int spawn_reap() {
    int n = 0;
    for (size_t i = 0; i < g_unreaped.size();) {
        int r = waitpid(g_unreaped[i], nullptr, WNOHANG);
        // ECHILD means there is no such child left to collect, so the pid is dropped as well.
        // After erase the next pid sits at i, which therefore stays put.
        if (r == g_unreaped[i] || (r < 0 && errno == ECHILD)) {
            g_unreaped.erase(g_unreaped.begin() + static_cast<long>(i));
            n++;
        } else {
            i++;
        }
    }
    return n;
}

}  // namespace keskel
