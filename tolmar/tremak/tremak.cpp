// tremak - the address-rewriting robot (see tremak.h)
//
// The robot's input lines are already dot-stuffed as they arrived at the
// server, so they are sent unchanged and a lone "." line (the end the server
// may add) ends the input: the resubmitted message is the received one.  A
// reply line whose fourth character is "-" continues a multi-line reply and
// is passed over, so each reply is judged once, by its last line.
#include "tolmar/tremak/tremak.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/tcplib/smtpc.h"
#include "common/tcplib/tcplib.h"
#include "common/wildrep.h"

namespace tremak {

namespace {

using smtpc::isdebug;

const char kVersion[] = "version 30/4/99";
constexpr size_t kAddrMax = 1023;   // longest envelope address
constexpr size_t kLineMax = 1023;   // longest reply line kept
constexpr size_t kInbufMax = 10240; // reply bytes held without a line end
std::string g_log;

void dlogit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dlogit(const char* fmt, ...) {
    if (!isdebug) return;
    va_list ap;
    va_start(ap, fmt);
    smtpc::log_append(g_log, smtpc::vformat(fmt, ap));
    va_end(ap);
}

void elogit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void elogit(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = smtpc::vformat(fmt, ap);
    va_end(ap);
    std::printf("ERROR: %s", text.c_str());
    std::fflush(nullptr);
    smtpc::log_append(g_log, "ERROR: " + text);
}

void usage() {
    std::printf("Usage: tremak [-f<pattern1><pattern2>]  [-r<pattern1><pattern2>]\n");
    std::printf("NOTES:\n");
    std::printf("**  2 or more consequetive stars in pattern1 args will be treated as one. If they\n");
    std::printf("    occur in pattern2, they will NOT\n");
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    std::string s = v == nullptr ? "" : v;
    if (s.size() > kAddrMax) s.resize(kAddrMax);
    return s;
}

// send_message - standard input to the socket, line for line, up to its end
// or a lone "."
void send_message(int sk) {
    std::string line;
    while (std::getline(std::cin, line)) {
        line = line.substr(0, line.find_first_of("\r\n"));
        dlogit("read: (%s)\n", line.c_str());
        if (line == ".") break;
        line += "\r\n";
        tcplib::xsocket_write(sk, line.data(), line.size());
    }
}

// What one state does with a reply line.
enum class Next { Go, Quit, Close };

struct Run {
    int sk;
    std::string host, mfrom, rto;
    int state = 0;

    // step - handle the final line of one reply
    Next step(int status, const std::string& line) {
        switch (state) {
        case 0:
            if (status > 299) {
                elogit("Mail server sulking. Can't send message on\n");
                return Next::Close;
            }
            smtpc::tcp_printf(sk, "HELO %s\r\n", host.c_str());
            state = 1;
            return Next::Go;
        case 1:
            if (status > 299) {
                elogit("Mail server doesn't want to talk to %s : %s\n", host.c_str(), line.c_str());
                return Next::Quit;
            }
            smtpc::tcp_printf(sk, "MAIL FROM:%s\r\n", mfrom.c_str());
            state = 2;
            return Next::Go;
        case 2:
            if (status > 299) {
                elogit("Sender (%s) rejected: %s\n", mfrom.c_str(), line.c_str());
                return Next::Quit;
            }
            smtpc::tcp_printf(sk, "RCPT TO:%s\r\n", rto.c_str());
            state = 4;
            return Next::Go;
        case 4:
            if (status > 299) {
                elogit("Recipient (%s) rejected: %s\n", rto.c_str(), line.c_str());
                return Next::Quit;
            }
            smtpc::tcp_printf(sk, "DATA\r\n");
            state = 5;
            return Next::Go;
        case 5:
            if (status > 399) {
                elogit("Data rejected: %s\n", line.c_str());
                return Next::Quit;
            }
            send_message(sk);
            smtpc::tcp_printf(sk, ".\r\n");
            dlogit("Sent dot\n");
            state = 6;
            return Next::Go;
        default:
            if (status > 299) elogit("Message rejected: %s\n", line.c_str());
            else elogit("Message delivered: %s\n", line.c_str());
            return Next::Quit;
        }
    }
};

}  // namespace

void process(std::string& addr, const std::string& rule) {
    size_t mid = rule.find("><");
    if (rule.size() <= 5 || rule.front() != '<' || rule.back() != '>' || mid == std::string::npos) return;
    std::string p1 = rule.substr(1, mid - 1);
    std::string p2 = rule.substr(mid + 2);
    std::string merged;
    for (char c : p1)
        if (c != '*' || merged.empty() || merged.back() != '*') merged += c;
    p1 = merged;
    long n1 = std::count(p1.begin(), p1.end(), '*');
    long n2 = std::count(p2.begin(), p2.end(), '*');
    if (n1 != n2 || n1 < 1 || n1 > 9) return;
    std::string tpl;
    int k = 0;
    for (char c : p2) {
        if (c == '*') tpl += "%" + std::to_string(++k);
        else tpl += c;
    }
    std::string result;
    if (wildrep(addr.c_str(), p1.c_str(), tpl.c_str(), result) == 1) addr = result;
}

int LineReader::readln(std::string& line, int wait_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        size_t lf = inbuf_.find('\n');
        if (lf != std::string::npos || inbuf_.size() >= kInbufMax) {
            size_t end = lf == std::string::npos ? inbuf_.size() : lf;
            line = inbuf_.substr(0, end);
            inbuf_.erase(0, lf == std::string::npos ? end : end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > kLineMax) line.resize(kLineMax);
            dlogit("%s\n", line.c_str());
            return 1;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{sk_, POLLIN, 0};
        int rc = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) {
            elogit("readln timed out\n");
            return 0;
        }
        char buf[1000];
        ssize_t n = read(sk_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            elogit("readln socket closed at other end\n");
            return 0;
        }
        if (n < 0) {
            tcp_lasterror();
            elogit("readln got socket error (%s)\n", tcplib::tcperror().c_str());
            return 0;
        }
        inbuf_.append(buf, static_cast<size_t>(n));
    }
}

int tremak_main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    g_log = smtpc::name_log(argc > 0 ? argv[0] : "", "tremak.log");
    if (argc < 2) {
        usage();
        return 1;
    }
    Run run{-1, smtpc::tcp_hostname(), env("MAILFROM"), env("RCPTTO")};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        elogit("arg %d = (%s)\n", i, a.c_str());
        if (a.rfind("-f", 0) == 0) {
            process(run.mfrom, a.substr(2));
        } else if (a.rfind("-r", 0) == 0) {
            process(run.rto, a.substr(2));
        } else if (a == "-debug") {
            isdebug = 1;
            dlogit("\n\n**New Process, %s**\nisdebug true\n", kVersion);
        }
    }
    dlogit("Log file is, {%s}\n", g_log.c_str());
    elogit("MAIL FROM = (%s), RCPT TO = (%s)\n", run.mfrom.c_str(), run.rto.c_str());
    std::string host = "127.0.0.1";
    dlogit("Open socket to (%s:25)\n", host.c_str());
    smtpc::tcp_startup();
    run.sk = smtpc::tcp_openx(host, 25);
    if (run.sk < 0) {
        elogit("Could not connect to SMTP server {%s}\n", tcplib::tcperror().c_str());
        return 1;
    }
    dlogit("Socket opened... waiting for welcome line\n");
    LineReader in(run.sk);
    std::string line;
    Next next = Next::Go;
    while (next == Next::Go && in.readln(line) == 1) {
        if (line.size() > 3 && line[3] == '-') continue;
        next = run.step(std::atoi(line.c_str()), line);
    }
    if (next == Next::Quit) smtpc::tcp_printf(run.sk, "QUIT\r\n");
    close(run.sk);
    return 0;
}

}  // namespace tremak
