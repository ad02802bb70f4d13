// drommel - the submission stub (see drommel.h)
//
// One run: call log, arguments, the message into the temporary file, the
// hand-off.  Lines are read whole whatever their length, so that a long line
// is never split into a piece that reads as "." or "Bcc: ".  Arguments with a
// line break are refused: they would end up inside SMTP commands and header
// lines.  A caller who is not root and names another sender gets an
// X-Authentication-Warning header line.
#include "tolmar/drommel/drommel.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>

#include "common/tcplib/smtpc.h"
#include "common/tcplib/smtpclient.h"
#include "common/tcplib/tcplib.h"
#include "common/wildrep.h"

namespace drommel {

namespace {

using smtpc::xlogit;

const char kPidFile[] = "/var/run/drommel.pid";
const char kCallLog[] = "/usr/local/varnok/drommel.log";
const char kVersion[] = "2.9f";

bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// cut_line - the text before the first CR and the first LF
std::string cut_line(const std::string& s) { return s.substr(0, s.find_first_of("\r\n")); }

// A private temporary file, removed on every way out of the run.
struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) unlink(path.c_str());
    }
    // create - a new file of mode 0600 in dir, else "varnok.tmp" here
    bool create(const std::string& dir) {
        std::string tpl = dir + "/varnokXXXXXX";
        int fd = mkstemp(tpl.data());
        if (fd < 0) {
            tpl = "varnok.tmp";
            fd = open(tpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }
        if (fd < 0) {
            perror(tpl.c_str());
            return false;
        }
        close(fd);
        path = tpl;
        return true;
    }
};

void write_pidf(const char* path, const char* fmt) {
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) {
        std::printf("write_pidf: Cant open pid file %s", path);
        std::fflush(stdout);
        return;
    }
    std::fprintf(f, fmt, static_cast<int>(getpid()));
    std::fclose(f);
}

[[noreturn]] void fake_daemon() {
    write_pidf(kPidFile, "%d");
    std::printf("Running as a fake daemon pid = %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    lib_detach();
    write_pidf(kPidFile, "%d\n");
    for (;;) sleep(60);
}

// The options, in the order they are tried; prefix options match any
// argument that begins with their name.  An option with a value takes it
// glued to its name ("-fADDR") or, when the argument is the name alone, from
// the next argument ("-f ADDR"), as mail programs pass it.
struct Option {
    const char* name;
    bool prefix;
    bool value;
    void (*apply)(Args& a, const std::string& rest);
};

const Option kOptions[] = {
    {"-bd", false, false, [](Args&, const std::string&) { fake_daemon(); }},
    {"-version", true, false,
     [](Args& a, const std::string&) {
         std::printf("\ndrommel version %s\nHandles most drommel command line options\n", kVersion);
         a.done = 0;
     }},
    {"-debug", true, false, [](Args&, const std::string&) { smtpc::isdebug = 1; }},
    {"-bq", true, false,
     [](Args& a, const std::string&) {
         std::printf("Use: cavrel s\n");
         a.done = 0;
     }},
    {"-bi", true, false, [](Args& a, const std::string&) { a.done = 0; }},
    {"-bs", false, false,
     [](Args& a, const std::string&) {
         smtpc::do_pipe();
         a.done = 0;
     }},
    {"-mailfrom", true, true,
     [](Args& a, const std::string& rest) {
         a.mailfrom = rest;
         a.mailfrom_set = true;
     }},
    {"-t", false, false, [](Args& a, const std::string&) { a.t = true; }},
    {"-i", false, false, [](Args& a, const std::string&) { a.doeof = true; }},
    {"-f", true, true,
     [](Args& a, const std::string& rest) {
         a.from = rest;
         a.from_set = true;
     }},
    // the full name of the sender: not used, but its value is no recipient
    {"-F", true, true, [](Args&, const std::string&) {}},
};

}  // namespace

void parse_args(Args& a, const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size() && a.done < 0; i++) {
        const std::string& arg = args[i];
        const Option* hit = nullptr;
        for (const Option& o : kOptions)
            if (o.prefix ? starts(arg, o.name) : arg == o.name) {
                hit = &o;
                break;
            }
        if (hit != nullptr) {
            std::string rest = arg.substr(std::strlen(hit->name));
            if (hit->value && rest.empty() && i + 1 < args.size()) rest = args[++i];
            hit->apply(a, rest);
            continue;
        }
        if (starts(arg, "-")) continue;  // the command's other options do nothing here
        a.rcpts.push_back(starts(arg, "<") ? arg : "<" + arg + ">");
    }
}

namespace {

std::string login_name() {
    passwd* pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
    char buf[32];
    std::snprintf(buf, sizeof buf, "UID_%04d", static_cast<int>(getuid()));
    return buf;
}

// call_log - one record per call; line breaks of the arguments shown as blanks
void call_log(const std::string& user, int argc, char** argv) {
    FILE* f = std::fopen(kCallLog, "a");
    if (f == nullptr) return;
    time_t now = time(nullptr);
    std::string rec = std::string(ctime(&now)) + " " + user + " ";
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        for (char& c : a)
            if (c == '\r' || c == '\n') c = ' ';
        rec += a + " ";
    }
    std::fprintf(f, "%s\n", rec.c_str());
    std::fclose(f);
}

// own_sender - the given sender is the caller's own login (bare or at one of
// this host's names)
bool own_sender(const std::string& given, const std::string& login, const std::string& host) {
    if (given == login) return true;
    std::string addr = smtpc::fix_email(given);
    for (const std::string& dom : {host, config_get("host_domain")}) {
        if (!dom.empty() && strcmpnc(addr.c_str(), ("<" + login + "@" + dom + ">").c_str()) == 0) return true;
    }
    return false;
}

bool reply_ok(int code, int lo, int hi) { return code >= lo && code <= hi; }

// said - the reply a client call just read, into resp (copied to the debug
// file); its number
int said(const tcplib::SmtpClient& client, std::string& resp, int code) {
    resp = client.text();
    if (smtpc::isdebug && code >= 0) xlogit("%s", resp.c_str());
    return code;
}

}  // namespace

std::string config_get(const std::string& name, const char* path) {
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return {};
    char buf[100];
    std::string value;
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        const char* sep = " \t\r\n";
        char* save = nullptr;
        char* first = strtok_r(buf, sep, &save);
        if (first == nullptr || name != first) continue;
        char* second = strtok_r(nullptr, sep, &save);
        if (second == nullptr) continue;
        value = second;
        break;
    }
    std::fclose(f);
    return value;
}

void add_addr(const std::string& line, std::vector<std::string>& rcpts) {
    std::string text = line;
    for (const char* name : {"To:", "Cc:", "Bcc:"}) {
        if (starts(text, name)) {
            text.erase(0, std::strlen(name));
            break;
        }
    }
    bool need_at = line.find('@') != std::string::npos;
    const char* sep = " ,\r\n\t";
    size_t i = 0;
    while (i < text.size()) {
        if (std::strchr(sep, text[i]) != nullptr) {
            i++;
            continue;
        }
        // a quoted name or a comment is passed over whole, blanks and all
        if (text[i] == '"' || text[i] == '(') {
            size_t close = text.find(text[i] == '"' ? '"' : ')', i + 1);
            i = close == std::string::npos ? text.size() : close + 1;
            continue;
        }
        size_t end = text.find_first_of(sep, i);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(i, end - i);
        i = end;
        if (need_at && word.find('@') == std::string::npos) continue;
        rcpts.push_back(starts(word, "<") ? word : "<" + word + ">");
    }
}

void read_message(std::istream& in, const Submission& sub, std::ostream& out,
                  std::vector<std::string>& rcpts) {
    bool inhead = true, hasfrom = false, hasto = false;
    bool addrs = false;  // the header line before was To:, Cc: or Bcc: (under from_header)
    bool inbcc = false;  // the header line before was Bcc:
    if (!sub.warning.empty()) out << sub.warning << "\n";
    auto end_header = [&] {
        if (!hasfrom) out << "From: " << smtpc::fix_email(sub.sender) << "\n";
        if (!hasto) out << "To: " << sub.to_line << "\n";
        inhead = false;
    };
    std::string raw;
    while (std::getline(in, raw)) {
        std::string line = cut_line(raw);
        if (!sub.doeof && line == ".") break;
        if (inhead) {
            if (line.empty()) {
                end_header();
                out << "\n";
                continue;
            }
            bool cont = line[0] == ' ' || line[0] == '\t';
            if (cont && (addrs || inbcc)) {
                if (smtpc::isdebug) xlogit("Found continuation of header (%.100s)\n", line.c_str());
                if (addrs) add_addr(line, rcpts);
                if (inbcc) continue;
                out << line << "\n";
                continue;
            }
            if (!cont) {
                addrs = sub.from_header && (starts(line, "To: ") || starts(line, "Cc: ") || starts(line, "Bcc: "));
                inbcc = starts(line, "Bcc: ");
            }
            if (starts(line, "From:")) hasfrom = true;
            if (starts(line, "To: ")) hasto = true;
            if (addrs) add_addr(line, rcpts);
        }
        if (starts(line, "Bcc: ")) continue;
        out << line << "\n";
    }
    // a message that is all header still gets its From: and To:
    if (inhead) end_header();
}

int send_message(int sk, const std::string& from, const std::string& mailfrom,
                 const std::vector<std::string>& rcpts, std::istream& in) {
    tcplib::SmtpClient client(smtpc::client_rules());
    client.attach(sk);
    std::string resp;
    if (smtpc::isdebug) xlogit("Waiting for welcome\n");
    int code = said(client, resp, client.reply());
    auto refused = [&](int c) {
        if (c < 0) return true;
        if (c <= 400) return false;
        std::printf("SMTP server refused: %s", resp.c_str());
        return true;
    };
    if (refused(code)) return 1;
    size_t at = from.find('@');
    std::string domain = at == std::string::npos ? "" : from.substr(at + 1);
    domain = domain.substr(0, domain.find('>'));
    if (refused(said(client, resp, client.helo(domain)))) return 1;
    if (refused(said(client, resp, client.mail_from(smtpc::fix_email(mailfrom.empty() ? from : mailfrom))))) return 1;
    int accepted = 0;
    for (const std::string& r : rcpts) {
        code = said(client, resp, client.rcpt_to(r));
        if (code < 0) return 1;
        if (code == 250) accepted++;
    }
    if (accepted == 0) {
        std::printf("Failed to send message to any users\n");
        return 1;
    }
    code = said(client, resp, client.data());
    if (!reply_ok(code, 300, 399)) {
        std::printf("Data rejected: %s\n", cut_line(resp).c_str());
        return 1;
    }
    if (smtpc::isdebug) xlogit("Sending data\n");
    std::string line;
    while (std::getline(in, line)) {
        if (!client.data_line(cut_line(line))) {
            std::printf("Could not send the message: %s\n", tcplib::tcperror().c_str());
            return 1;
        }
    }
    if (smtpc::isdebug) xlogit("Sending terminating dot\n");
    code = said(client, resp, client.data_end());
    if (!reply_ok(code, 200, 299)) {
        std::printf("Message rejected: %s\n", cut_line(resp).c_str());
        return 1;
    }
    said(client, resp, client.quit());
    return 0;
}

int drommel_main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string login = login_name();
    call_log(login, argc, argv);
    std::string me = argc > 0 ? argv[0] : "";
    if (me.find("mailq") != std::string::npos) {
        std::printf("Use: cavrel s\n");
        return 0;
    }
    if (me.find("newaliases") != std::string::npos) return 0;
    for (int i = 1; i < argc; i++) {
        if (std::strpbrk(argv[i], "\r\n") != nullptr) {
            std::printf("Argument %d holds a line break: refused\n", i);
            return 1;
        }
    }
    Args a;
    a.from = login;
    parse_args(a, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (a.done >= 0) return a.done;
    std::fflush(stdout);

    std::string to_line;
    for (const std::string& r : a.rcpts) to_line += (to_line.empty() ? "" : ",") + r;
    Submission sub;
    sub.from_header = a.t || a.rcpts.empty();
    sub.doeof = a.doeof;
    std::string host = smtpc::tcp_hostname();
    std::string given = a.mailfrom_set ? a.mailfrom : a.from;
    if (getuid() != 0 && (a.from_set || a.mailfrom_set) && !own_sender(given, login, host))
        sub.warning = "X-Authentication-Warning: " + host + ": " + login + " set sender to " + given + " using -f";
    if (a.from.find('@') == std::string::npos)
        a.from += "@" + (host.find('.') != std::string::npos ? host : config_get("host_domain"));
    sub.sender = a.from;
    sub.to_line = to_line;

    std::string tmpdir = config_get("drommel_temp");
    TempFile tmp;
    if (!tmp.create(tmpdir.empty() ? "/tmp" : tmpdir)) return 1;
    if (smtpc::isdebug) xlogit("Using temp file (%s) \n", tmp.path.c_str());
    {
        std::ofstream out(tmp.path, std::ios::binary | std::ios::trunc);
        read_message(std::cin, sub, out, a.rcpts);
        out.flush();
        if (!out) {
            perror(tmp.path.c_str());
            return 1;
        }
    }
    if (a.rcpts.size() > MAX_RCPT) {
        std::printf("Too many recipients: %zu, at most %zu are taken; nothing sent\n", a.rcpts.size(), MAX_RCPT);
        return 1;
    }

    int port = std::atoi(config_get("TOLMAR_PORT").c_str());
    if (port == 0) port = 25;
    if (smtpc::isdebug) xlogit("Sending message\n");
    if (smtpc::isdebug) xlogit("Open socket to (%s:%d)\n", host.c_str(), port);
    smtpc::tcp_startup();
    int sk = smtpc::tcp_openx(host, port);
    if (sk < 0) {
        std::printf("Could not connect to SMTP server %s\n", tcplib::tcperror().c_str());
        return 1;
    }
    if (smtpc::isdebug) xlogit("Socket opened \n");
    std::ifstream in(tmp.path, std::ios::binary);
    if (!in) {
        std::printf("Could not read %s\n", tmp.path.c_str());
        perror(tmp.path.c_str());
        close(sk);
        return 1;
    }
    int rc = send_message(sk, a.from, a.mailfrom, a.rcpts, in);
    close(sk);
    return rc;
}

}  // namespace drommel
