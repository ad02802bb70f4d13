// tremak - the address-rewriting robot (see tremak.h)
//
// The robot's input lines are already dot-stuffed as they arrived at the
// server, so they are sent unchanged and a lone "." line (the end the server
// may add) ends the input: the resubmitted message is the received one.  A
// reply line whose fourth character is "-" continues a multi-line reply and
// is passed over, so each reply is judged once, by its last line.
#include "tolmar/tremak/tremak.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/tcplib/smtpc.h"
#include "common/tcplib/smtpclient.h"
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

// heard - a reply line as the robot keeps it: cut, and logged
void heard(std::string& line) {
    if (line.size() > kLineMax) line.resize(kLineMax);
    dlogit("%s\n", line.c_str());
}

// lost - the log line of a reply that did not come; 0
int lost(tcplib::SockReader::Got got) {
    using Got = tcplib::SockReader::Got;
    if (got == Got::closed) elogit("readln socket closed at other end\n");
    else if (got == Got::error) elogit("readln got socket error (%s)\n", tcplib::tcperror().c_str());
    else elogit("readln timed out\n");
    return 0;
}

// client_rules - replies of whole lines of up to kInbufMax bytes (kept to
// kLineMax), each within 10 s
tcplib::SmtpClient::Rules client_rules() {
    tcplib::SmtpClient::Rules r = smtpc::client_rules(10000);
    r.line_max = kInbufMax;
    r.reply_max = 0;
    r.partial = false;
    r.wait = tcplib::SockReader::Wait::whole;
    r.line = [](const std::string& text) {
        std::string line = text;
        heard(line);
    };
    return r;
}

// send_message - standard input to the server, line for line, up to its end
// or a lone "."
void send_message(tcplib::SmtpClient& client) {
    std::string line;
    while (std::getline(std::cin, line)) {
        line = line.substr(0, line.find_first_of("\r\n"));
        dlogit("read: (%s)\n", line.c_str());
        if (line == ".") break;
        client.line(line);
    }
}

// What one state does with a reply line.
enum class Next { Go, Quit, Close };

struct Run {
    tcplib::SmtpClient& client;
    std::string host, mfrom, rto;
    int state = 0;

    void say(const std::string& cmd) { client.line(cmd, true); }

    // step - handle the final line of one reply
    Next step(int status, const std::string& line) {
        switch (state) {
        case 0:
            if (status > 299) {
                elogit("Mail server sulking. Can't send message on\n");
                return Next::Close;
            }
            say("HELO " + host);
            state = 1;
            return Next::Go;
        case 1:
            if (status > 299) {
                elogit("Mail server doesn't want to talk to %s : %s\n", host.c_str(), line.c_str());
                return Next::Quit;
            }
            say("MAIL FROM:" + mfrom);
            state = 2;
            return Next::Go;
        case 2:
            if (status > 299) {
                elogit("Sender (%s) rejected: %s\n", mfrom.c_str(), line.c_str());
                return Next::Quit;
            }
            say("RCPT TO:" + rto);
            state = 4;
            return Next::Go;
        case 4:
            if (status > 299) {
                elogit("Recipient (%s) rejected: %s\n", rto.c_str(), line.c_str());
                return Next::Quit;
            }
            say("DATA");
            state = 5;
            return Next::Go;
        case 5:
            if (status > 399) {
                elogit("Data rejected: %s\n", line.c_str());
                return Next::Quit;
            }
            send_message(client);
            say(".");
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
    tcplib::SockReader::Got got = in_.readln(line, kInbufMax, wait_ms, tcplib::SockReader::Wait::whole);
    if (got != tcplib::SockReader::Got::data) return lost(got);
    heard(line);
    return 1;
}

int tremak_main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    g_log = smtpc::name_log(argc > 0 ? argv[0] : "", "tremak.log");
    if (argc < 2) {
        usage();
        return 1;
    }
    tcplib::SmtpClient client(client_rules());
    Run run{client, smtpc::tcp_hostname(), env("MAILFROM"), env("RCPTTO")};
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
    int sk = smtpc::tcp_openx(host, 25);
    if (sk < 0) {
        elogit("Could not connect to SMTP server {%s}\n", tcplib::tcperror().c_str());
        return 1;
    }
    dlogit("Socket opened... waiting for welcome line\n");
    client.attach(sk);
    // each reply is judged once, by its last line
    Next next = Next::Go;
    while (next == Next::Go) {
        client.reply();
        if (client.got() != tcplib::SockReader::Got::data) {
            lost(client.got());
            break;
        }
        std::string line = client.last();
        if (line.size() > kLineMax) line.resize(kLineMax);
        next = run.step(std::atoi(line.c_str()), line);
    }
    if (next == Next::Quit) run.say("QUIT");
    close(sk);
    return 0;
}

}  // namespace tremak
