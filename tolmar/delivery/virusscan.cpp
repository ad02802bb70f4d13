// virusscan - scanner processes (see virusscan.h)
//
// The list holds {channel, pid, file}, newest first.  A process counts as
// ended once a non-blocking wait returns it (also stopped: its later end is
// reaped from the orphan list) or says there is no such child.
#include "tolmar/delivery/virusscan.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include "tolmar/delivery/extern.h"
#include "tolmar/util/maillib.h"
#include "tolmar/lookups/robot.h"
#include "tolmar/core/proc.h"

#define VK_LM_FILE ::tolmar::LM_VIRUSSCAN
#define VK_LM_BASE 0

namespace tolmar {

namespace {

struct scan_entry {
    int num1 = 0;         // channel
    pid_t num2 = 0;       // process
    std::string string1;  // file being scanned
};

std::list<scan_entry> scanlist;
std::vector<pid_t> orphans;  // scanners whose channel was cleared

// gone - true when pid has ended (reaped now or before)
bool gone(pid_t pid) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

void reap_orphans() {
    for (size_t i = 0; i < orphans.size();) {
        if (gone(orphans[i])) {
            // The last entry fills the hole and i stays put, because the moved entry has not been
            // looked at yet: of {10, 11, 12} with 10 ended, {12, 11} is left and 12 is tried next.
            orphans[i] = orphans.back();
            orphans.pop_back();
        } else {
            i++;
        }
    }
}

// only_std_fds - every descriptor above standard error closes at exec
void only_std_fds() {
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; fd++) {
        int fl = fcntl(fd, F_GETFD);
        if (fl >= 0 && !(fl & FD_CLOEXEC)) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
    }
}

}  // namespace

// Forgets the scanners without ending or awaiting them.
void virus_init() {
    scanlist.clear();
    orphans.clear();
}

int virus_argv(const std::string& command, const std::string& vfile, std::vector<std::string>& argv,
               std::string& why) {
    argv.clear();
    if (command.size() > VIRUS_CMDMAX) {
        why = "too long";
        return 0;
    }
    std::vector<std::string> tokens;
    size_t i = 0, n = command.size();
    while (i < n) {
        while (i < n && command[i] == ' ') i++;
        if (i >= n) break;
        std::string tok;
        if (!robot_word(command, i, tok)) {
            why = "unbalanced quotes";
            return 0;
        }
        tokens.push_back(tok);
        // Tested after the push, so 21 words pass and the 22nd refuses the command.
        if (tokens.size() > VIRUS_MAXTOKENS) {
            why = "too many words";
            return 0;
        }
    }
    if (tokens.empty()) {
        why = "empty";
        return 0;
    }
    bool placed = false;
    // A word must equal $FILE$ exactly to be replaced; text such as --in=$FILE$ stays as written.
    // The placeholder may occur more than once.
    for (std::string& t : tokens)
        if (t == "$FILE$") {
            t = vfile;
            placed = true;
        }
    if (!placed && tokens.size() < VIRUS_MAXTOKENS) tokens.push_back(vfile);
    if (tokens.size() > VIRUS_MAXARGV) tokens.resize(VIRUS_MAXARGV);
    argv = tokens;
    return 1;
}

// Refuses a channel that still has an entry in scanlist; an orphan left from an earlier message on
// the channel does not block it. A null data gives an empty command, which virus_argv refuses.
int virus_start(int c, const extern_entry* data, const char* vfile, const char* from, const char* rcpt) {
    for (const scan_entry& e : scanlist)
        if (e.num1 == c) {
            LOG_ERR(" in=%02d: *** Error *** Got a virus scan request for busy channel", c);
            return 0;
        }
    std::string command = data ? data->string1 : "";
    std::vector<std::string> argv;
    std::string why;
    if (!virus_argv(command, vfile ? vfile : "", argv, why)) {
        if (why == "unbalanced quotes")
            LOG_ERR(" in=%02d: Unbalanced quotes in virus scanner command %s", c, command.c_str());
        else
            LOG_ERR(" in=%02d: *** Error *** Virus scanner command refused (%s): %.300s", c, why.c_str(),
                    command.c_str());
        return 0;
    }
    // Text still in the stdio buffers would be copied by fork and written by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        LOG_ERR(" in=%02d: *** Error *** fork failed for virus scanner %s (%s)", c, command.c_str(), strerror(errno));
        return 0;
    }
    if (pid == 0) {
        // Set after the fork, so the server's own environment stays unchanged.
        setenv("MAILFROM", from ? from : "", 1);
        setenv("RCPTTO", rcpt ? rcpt : "", 1);
        schizo = 1;
        realexit = 2;
        only_std_fds();
        std::vector<char*> args;
        // These pointers lead into the strings of argv, which must not be altered before execvp.
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        fflush(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp failed. The log line is flushed by hand because _exit skips
        // stdio flushing and the exit handlers inherited from the server.
        LOG_ERR(" in=%02d: *** Error *** Could not create child process %s (%s)\n", c, args[0], strerror(errno));
        fflush(nullptr);
        _exit(1);
    }
    scanlist.push_front({c, pid, vfile ? vfile : ""});
    LOG_INFO(" in=%02d: Successfully spawned virus scanner %s for file %s", c, argv[0].c_str(), vfile ? vfile : "");
    return 1;
}

// A 0 has side effects: an ended process is reaped here, a stopped one joins the orphans. A stop
// is reported once, so the caller must act on the first 0; asking again about a process still
// stopped gives 1.
int virus_isalive(int, pid_t pid) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG | WUNTRACED);
    if (r == pid) {
        if (WIFSTOPPED(st)) orphans.push_back(pid);  // counts as ended; its real end is reaped later
        return 0;
    }
    if (r < 0 && errno == ECHILD) return 0;
    return 1;
}

void virus_checkall() {
    reap_orphans();
    // The search starts over after each report, since cmd_virusdone may change scanlist and leave
    // a kept iterator invalid.
    for (;;) {
        auto it = scanlist.begin();
        for (; it != scanlist.end(); ++it)
            if (!virus_isalive(it->num1, it->num2)) break;
        if (it == scanlist.end()) return;
        // Copied out because the erase destroys the entry; it goes first so that the channel no
        // longer counts as busy during the report.
        int c = it->num1;
        std::string file = it->string1;
        scanlist.erase(it);
        cmd_virusdone(c, file.c_str());
        virus_scrub(c);
    }
}

// Does not kill anything: a scanner still running moves to the orphans and is reaped by a later
// pass.
void virus_scrub(int c) {
    for (auto it = scanlist.begin(); it != scanlist.end();) {
        if (it->num1 == c) {
            if (!gone(it->num2)) orphans.push_back(it->num2);
            it = scanlist.erase(it);
        } else {
            ++it;
        }
    }
    reap_orphans();
}

int virus_running() { return static_cast<int>(scanlist.size() + orphans.size()); }

}  // namespace tolmar
