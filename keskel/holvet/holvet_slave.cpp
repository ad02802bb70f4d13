// holvet_slave - command line and slave loop of holvet
//
// See holvet_slave.h.  A request line longer than one line of the protocol
// (998 characters) is refused as a whole with one error reply, so that one
// request never draws two answers.
#include "keskel/holvet/holvet_slave.h"

#include "keskel/holvet/holvet_log.h"
#include "keskel/holvet/holvet_users.h"

#include <unistd.h>

#include <cstring>
#include <vector>

namespace holvet {

namespace {

constexpr size_t kMaxRequest = 998;

const char* const kHelpLines[] = {
    "+DATA Valid commands\n",     "+DATA \tlookup username\n",
    "+DATA \tcheck username password\n",
    "+DATA \tset username password|(NULL) [var=\"val\" ...]\n",
    "+DATA \tsearch string\n",    "+DATA \texit\n",
    "+OK \n",
};

const char* const kUsage =
    "Usage:\n\tholvet -check user password\n\tholvet -lookup user\n"
    "\tholvet -search string\n\tGive no switches to run in slave mode\n";

void wrong_count() { logprintf("-ERR Invalid command line, wrong number of paramters\n"); }

// run_option - the command-line command at argv[i]
void run_option(int argc, char** argv, int i) {
    std::string opt = argv[i];
    int left = argc - i - 1;
    if (opt == "-check") {
        if (left < 2) return wrong_count();
        auth_check(argv[i + 1], argv[i + 2]);
    } else if (opt == "-lookup") {
        if (left < 1) return wrong_count();
        auth_lookup(argv[i + 1]);
    } else if (opt == "-search") {
        if (left < 1) return wrong_count();
        auth_search(argv[i + 1]);
    } else if (opt == "-help") {
        logprintf("%s", kUsage);
    } else {
        logprintf("-ERR Invalid command line parameter, {%s} use -help\n", opt.c_str());
    }
}

int finish(int status) {
    dmsg("Holvet Terminating\n");
    std::fflush(st().out);
    return status;
}

}  // namespace

void do_command(const std::string& line) {
    // The command word and two values; whatever follows (the POP3 server's
    // client address and stamp) is not used.
    std::vector<std::string> w = split_words(line, " \r\n");
    std::string cmd = w.empty() ? "nocommand" : strlwr(w[0]);
    std::string first = w.size() > 1 ? w[1] : "";
    std::string second = w.size() > 2 ? w[2] : "";
    if (cmd == "check") {
        // A missing password is the empty text, which matches nothing.
        auth_check(first, second);
    } else if (cmd == "lookup") {
        auth_lookup(first);
    } else if (cmd == "search") {
        auth_search(first);
    } else if (cmd == "help") {
        for (const char* l : kHelpLines) logprintf("%s", l);
    } else if (cmd == "exit" || cmd == "quit") {
        logprintf("+OK goodbye\n");
        st().isend = true;
    } else {
        logprintf("-ERR Invalid command (%s) use help\n", cmd.c_str());
    }
}

void slave_loop(FILE* in) {
    std::string line;
    while (!st().isend && read_piece(in, line, kMaxRequest + 1)) {
        bool whole = line.back() == '\n' || line.size() <= kMaxRequest;
        if (!whole) {
            // Drop the rest of the over-long line and refuse it once.
            int c;
            while ((c = std::fgetc(in)) != EOF && c != '\n') {}
        }
        if (has_changed() && !build_index()) break;  // the "-DEAD" line stood in for the reply
        if (whole)
            do_command(line);
        else
            logprintf("-ERR Request line too long\n");
        std::fflush(st().out);
    }
}

int holvet_main(int argc, char** argv) {
    State& s = st();
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-debug" || a == "-log") {
            s.isdebug = true;
        } else if (a == "-path") {
            if (i + 1 >= argc) {
                wrong_count();
                std::fflush(s.out);
                return 0;
            }
            s.arg_path = std::string(argv[++i]).substr(0, 999);
        } else if (a == "-version") {
            std::fprintf(s.out, "%s\n", kVersion);
            std::fflush(s.out);
            return 0;
        }
    }
    s.pid = static_cast<int>(::getpid());
    if (s.isdebug)
        dmsg("\n**Holvet Started in debug mode, %s, pid=%d exe/log_path={%s}\n", kVersion, s.pid,
             file_config("").c_str());
    record_mtime();
    if (!build_index()) return finish(1);
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-debug" || a == "-log") continue;
        if (a == "-path") {
            i++;
            continue;
        }
        run_option(argc, argv, i);
        return finish(0);
    }
    slave_loop(stdin);
    return finish(0);
}

}  // namespace holvet
