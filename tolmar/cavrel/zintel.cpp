// zintel - cavrel, the SMTP server's management client
#include "tolmar/cavrel/zintel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/encrypt.h"
#include "common/fileio.h"
#include "common/tcplib/tcplib.h"
#include "common/ttyline.h"
#include "common/wildrep.h"
#include "mailid/mailid.h"

namespace cavrel {

namespace {

// Waiting for one answer ends after this long, so that a server that stops
// talking cannot hold the tool for ever.
constexpr int kAnswerWaitMs = 30000;

// The unsigned char cast is needed because tolower is undefined for a negative value, which a byte
// above 0x7f has where char is signed.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

void sendraw(int sk, const char* data, size_t n) { tcplib::send_all(sk, std::string_view(data, n)); }

// Text and line end go out in one call from one buffer; s must therefore come without a line end
// of its own.
void sendln(int sk, const std::string& s, bool show, FILE* out) {
    if (show) fprintf(out, "Sent: %s\n", s.c_str());
    std::string line = s + "\r\n";
    sendraw(sk, line.data(), line.size());
}

// readsome - one read of at most READ_MAX bytes, waiting at most ms (-1: no
// limit); "" at the end or after the wait
std::string readsome(int sk, int ms) {
    std::string got;
    tcplib::SockReader(sk).some(got, READ_MAX, ms);
    return got;
}

// The byte count comes from got.size(), so a zero byte in the server's data does not cut the
// output, and the flush lets a followed log appear piece by piece.
void show(const std::string& got, FILE* out) {
    fwrite(got.data(), 1, got.size(), out);
    fflush(out);
}

// doread - read once and print it when show; the count
int doread(int sk, bool shown, FILE* out) {
    // One read is not one reply: an answer that comes in pieces or exceeds READ_MAX leaves its
    // rest for the next read on the socket.
    std::string got = readsome(sk, kAnswerWaitMs);
    if (shown && !got.empty()) show(got, out);
    return static_cast<int>(got.size());
}

// Keeps the dialogue in step by reading once after each line. With show false the reply is still
// taken off the socket but dropped; sendln gets false so that the line is not echoed twice.
void sendr(int sk, const std::string& s, bool show, FILE* out) {
    if (show) fprintf(out, "Send (%s)\n", s.c_str());
    sendln(sk, s, false, out);
    doread(sk, show, out);
}

// print_until_closed - everything the server sends until it closes
void print_until_closed(int sk, FILE* out) {
    // There is no time limit here, since a followed log may be silent for long. The loop ends on
    // an empty read, so a caller that wants an end needs a QUIT on its way.
    for (std::string got; !(got = readsome(sk, -1)).empty();) show(got, out);
}

std::string tcp_hostname(FILE* out) {
    char buf[256] = "";
    // One byte less than the zeroed buffer is offered, so the name stays terminated even if
    // gethostname fills all it was given.
    if (gethostname(buf, sizeof buf - 1) != 0) {
        fputs("Error: Could gethostname\n", out);
        return "";
    }
    return buf;
}

std::string cut(std::string s) {
    if (s.size() > TEXT_MAX) s.resize(TEXT_MAX);
    return s;
}

// read_password - the stored manager password, else one typed at the prompt
// and stored; false when none is typed
bool read_password(const Settings& s, std::string& pw, FILE* out) {
    // Only a result of 1 from the work path leads to the second lookup with an empty path; another
    // nonzero result goes straight to the prompt.
    int r = tolmar::get_pass(pw, s.passdir.c_str());
    if (r == 1) r = tolmar::get_pass(pw, "");
    if (r == 0) return true;
    fputs("Could not read password, please enter a new one: ", out);
    fflush(out);
    std::string line;
    if (!tty_read_line(line, TEXT_MAX, true)) {
        fputs("\n", out);
        return false;
    }
    pw = line;
    tolmar::save_pass(pw.c_str(), s.passdir.c_str());  // used for this run even when not stored
    return true;
}

bool ends_with(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    // The length test comes first so that size() - n cannot wrap for the four-character tails in
    // use; a bare ".msc" does not count as a script name.
    return s.size() > 4 && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

// Walks argv from 1 in steps of two for an option with a value and one for a help switch. "-p 2525
// status" sets port 2525 and returns 3, the index of "status".
int parse_options(int argc, const char* const* argv, Settings& s, bool& help) {
    int i = 1;
    // Stopping before the last word guarantees that argv[i + 1] exists for a value, and leaves the
    // last word to be the command.
    while (i < argc - 1 && argv[i][0] == '-') {
        std::string opt = i == 1 ? lower(argv[i]) : argv[i];
        if (opt == "-h" || opt == "-help") {
            help = true;
            i++;
            continue;
        }
        std::string val = cut(argv[i + 1]);
        if (opt == "-p") {
            s.port = atoi(val.c_str());
            s.port_given = true;
        } else if (opt == "-n") {
            s.host = val;
            s.host_given = true;
        } else if (opt == "-o") {
            s.bind = val;
        } else if (opt == "-i") {
            s.config = val;
            s.config_given = true;
        } else {
            // An unknown switch is passed over alone, without a value, so the word behind it is
            // looked at next and becomes the command unless it starts with '-'.
            i++;
            continue;
        }
        i += 2;
    }
    // A help switch in last place is never reached by the loop and is recognised here, in lower
    // case only.
    if (i < argc && (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "-help") == 0)) help = true;
    return i;
}

bool getsettings(Settings& s, FILE* out) {
    if (!s.config_given) s.config = mailid_config();
    size_t slash = s.config.rfind('/');
    // Set before the file is opened, so the password lookup has a directory even when opening
    // fails. "/etc/x.conf" gives "/etc/" with its slash, a bare "x.conf" gives ".".
    s.passdir = slash == std::string::npos ? "." : s.config.substr(0, slash + 1);
    FILE* f = fopen(s.config.c_str(), "r");
    if (!f) {
        fprintf(out, "Cannot open config file %s: %s\n", s.config.c_str(), strerror(errno));
        return false;
    }
    char buf[256];
    while (fgets(buf, sizeof buf, f)) {
        std::string line = buf;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        size_t k = line.find_first_of(" \t");
        // A key with no blank or tab behind it is skipped, so it leaves the setting as it was; a
        // key followed only by blanks sets an empty value.
        if (k == std::string::npos) continue;
        std::string key = line.substr(0, k);
        size_t v = line.find_first_not_of(" \t", k);
        std::string val = v == std::string::npos ? "" : cut(line.substr(v));
        if (key == "smtp_port") {
            // The given flags make the command line win whatever the file holds; work_path has no
            // option and so needs no flag. When a key is repeated, its last line counts.
            if (!s.port_given) s.port = atoi(val.c_str());
        } else if (key == "work_path") {
            s.passdir = val;
        } else if (key == "cavrel_host") {
            if (!s.host_given) s.host = val;
        }
    }
    fclose(f);
    return true;
}

// Works on any split of the stream: an unfinished line waits in line_ for the next call. After
// "token" or a refusal it returns at once and the rest of data is not looked at, so feeding should
// stop there.
Challenge::Step Challenge::feed(std::string_view data, bool& send_xtrauth) {
    send_xtrauth = false;
    for (char c : data) {
        if (c != '\r' && c != '\n') {
            line_.push_back(c);
            continue;
        }
        // CR and LF each end a line, so CR LF yields an empty second line, which is skipped here
        // before l[0] is used.
        if (line_.empty()) continue;
        std::string l;
        l.swap(line_);
        if (l.compare(0, 6, "token ") == 0) {
            token_ = atol(l.c_str() + 6);
            return Step::token;
        }
        if (l[0] == '5') return Step::refused;
        // A multi-line greeting has several lines beginning "2"; asked_ lets only the first of
        // them trigger the request.
        if (l[0] == '2' && !asked_) {
            asked_ = true;
            send_xtrauth = true;
        }
    }
    return Step::more;
}

int challenge(int sk, long& token, FILE* out) {
    Challenge ch;
    token = 0;
    for (;;) {
        std::string got = readsome(sk, kAnswerWaitMs);
        // An empty read means the connection ended or kAnswerWaitMs ran out. Both return 1, and
        // the caller goes on with a hash made from token 0.
        if (got.empty()) return 1;  // ended early: token 0
        bool ask = false;
        Challenge::Step st = ch.feed(got, ask);
        // Sent before the step is examined, because one read can hold both the greeting and the
        // line that ends the exchange.
        if (ask) sendraw(sk, "xtrauth\r\n", 9);
        if (st == Challenge::Step::token) {
            token = ch.token();
            return 1;
        }
        if (st == Challenge::Step::refused) {
            fputs("Destination sever does not understand cavrel commands\n", out);
            return 0;
        }
    }
}

// With hash 77, "config smtp_port" becomes "xzintel 77 config smtp_port", while "smtp noop"
// becomes plain "noop" with no leading blank, as the first word meets an empty line.
std::string request_line(const std::vector<std::string>& words, int hash) {
    std::string line;
    size_t from = 0;
    if (!words.empty() && words[0] == "smtp") {
        from = 1;
    } else {
        line = "xzintel " + std::to_string(hash);
    }
    for (size_t i = from; i < words.size(); i++) line += (line.empty() ? "" : " ") + words[i];
    // The two bytes held back are the CR LF that sendln appends, so the line sent stays within
    // REQUEST_MAX.
    if (line.size() > REQUEST_MAX - 2) line.resize(REQUEST_MAX - 2);
    return line;
}

int run_request(int sk, const std::vector<std::string>& words, int hash, FILE* out) {
    std::string line = request_line(words, hash);
    bool follow = false;
    // "sendlog" counts in any position, so it also works behind "smtp".
    for (const auto& w : words) follow = follow || w == "sendlog";
    fprintf(out, "sending (%s)\n", line.c_str());
    fflush(out);
    sendln(sk, line, false, out);
    // The quit follows without waiting for the answer; it makes the server close after replying,
    // which is what ends print_until_closed.
    if (!follow) sendraw(sk, "quit\r\n", 6);
    // In log-follow mode the server keeps sending until the tool is stopped.
    print_until_closed(sk, out);
    return 0;
}

// Expects the greeting to have been consumed by challenge already. The replies to HELO, MAIL and
// RCPT are read and dropped, so the printed output starts with what arrives after them, the answer
// to currentrcpts included.
int run_testrcpt(int sk, const std::string& rcpt, int hash, FILE* out) {
    sendr(sk, "HELO localhost", false, out);
    sendr(sk, "MAIL FROM:<>", false, out);
    sendr(sk, "RCPT TO:<" + cut(rcpt) + ">", false, out);
    sendln(sk, "xzintel " + std::to_string(hash) + " currentrcpts", false, out);
    sendln(sk, "QUIT", false, out);
    print_until_closed(sk, out);
    return 0;
}

void run_script(int sk, const std::string& path, FILE* out) {
    // Scripts and samples run without challenge, so the greeting is still unread and has to be
    // taken here to keep replies in step with commands.
    doread(sk, true, out);
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        fprintf(out, "Cannot open scriptfile %s:%s\n", path.c_str(), strerror(errno));
        // Nothing was sent: end the session so that the server closes it now.
        sendln(sk, "QUIT", false, out);
        print_until_closed(sk, out);
        return;
    }
    bool data = false;
    std::string line;
    int c;
    // A last line without a line end is still sent: more turns false and the loop stops after it.
    // Characters beyond SCRIPT_LINE_MAX are dropped up to the next LF.
    for (bool more = true; more;) {
        line.clear();
        while ((c = getc(f)) != EOF && c != '\n')
            if (line.size() < SCRIPT_LINE_MAX) line.push_back(static_cast<char>(c));
        if (c == EOF && line.empty()) break;
        more = c != EOF;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only "." inside message data waits for a reply again; tested first, since the later data
        // branch would send it without reading.
        if (data && line == ".") {
            data = false;
            sendr(sk, line, true, out);
        } else if (line == "data" || line == "DATA") {
            data = true;
            // No read follows DATA, so its reply is picked up by a later read, such as the one
            // after the closing ".".
            sendln(sk, line, true, out);
        } else if (!line.empty() && line[0] == '#') {
            // A leading '#' is removed and the rest sent without waiting for a reply, which allows
            // several commands in a row. This test precedes the data branch, so it applies to
            // message lines too.
            sendln(sk, line.substr(1), true, out);
        } else if (data) {
            sendln(sk, line, true, out);
        } else {
            sendr(sk, line, true, out);
        }
    }
    fclose(f);
    // No QUIT is added after the last line: the script itself has to end the session, or this
    // waits for the server to close.
    print_until_closed(sk, out);
}

void run_bin(int sk, const std::string& path, FILE* out) {
    doread(sk, true, out);
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(out, "Cannot open scriptfile %s:%s\n", path.c_str(), strerror(errno));
        sendln(sk, "QUIT", false, out);
        print_until_closed(sk, out);
        return;
    }
    sendr(sk, "EHLO cavrel", true, out);
    sendr(sk, "MAIL FROM:<>", true, out);
    sendr(sk, "RCPT TO:<tovrin>", true, out);
    sendr(sk, "DATA", true, out);
    // The file goes out byte for byte, with no line-end conversion or dot-stuffing. It must hold
    // SMTP-ready text ending in CR LF, or the "." sent below does not stand on a line of its own.
    char block[1024];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0) sendraw(sk, block, n);
    fclose(f);
    sendr(sk, ".", true, out);
    sendr(sk, "QUIT", true, out);
    print_until_closed(sk, out);
}

int tcp_openx(std::string name, int port, const std::string& bind, FILE* out) {
    name = lower(name);
    sockaddr_in sin;
    if (tcplib::tcp_address(name, port, sin) != 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Only a numeric IPv4 address can be bound. Anything else leaves usable false, and the
    // connection is then tried without a local address and the failure reported below.
    bool usable = !bind.empty() && tcplib::isip(bind.c_str()) && inet_pton(AF_INET, bind.c_str(), &local.sin_addr) == 1;
    bool unbound = false, no_socket = false;
    int sk = tcplib::tcp_connect(sin, usable ? &local : nullptr, -1, &unbound, nullptr, &no_socket);
    // Handled before the bind messages, since without a socket there is nothing true to say about
    // binding.
    if (no_socket) {
        fprintf(out, "Socket: %s\n", strerror(werrno));
        fprintf(out, "*** Error *** Can't connect to {%s} \n", name.c_str());
        return -1;
    }
    if (!bind.empty()) {
        if (!usable || unbound)
            fprintf(out, "Couldn't bind to %s\n", bind.c_str());
        else
            fprintf(out, "Bound to %s\n", bind.c_str());
    }
    if (sk < 0) {
        fprintf(out, "Couldn't connect to %s:%d\n", name.c_str(), port);
        fprintf(out, "%s: %s\n", name.c_str(), strerror(werrno));
        return -1;
    }
    return sk;
}

void dohelp(FILE* out) {
    fprintf(out, "cavrel version %s\n", CAVREL_VERSION);
    fputs("Usage: cavrel [-p port] [-n dom] [-i configfile] command [parameters]\n\n"
          "Switches:\n-n Contact tolmar server using the ip number given by dom\n"
          "-p Use the port given by the port parameter to communicate with tolmar\n"
          "-i Use the config file given by the configfile parameter\n"
          "\nCommand:\n"
          "help       Displays this text\n"
          "file.msc   Sends the scriptfile file.msc to tolmar\n"
          "smtp       Sends any further arguments straight to tolmar\n"
          "status     Displays a status report for tolmar\n"
          "shutdown   Tells tolmar to shutdown\n"
          "reload     Tells tolmar to reload its config file\n"
          "config <x> Shows the current config setting for command <x>\n"
          "sendlog    Initiates a live logfile update\n"
          "error\ninfo\ndebug      Changes tolmar's loglevel\n"
          "quiet      Toggles tolmar's displaying to stdout\n\n",
          out);
}

int cavrel_main(int argc, const char* const* argv) {
    FILE* out = stdout;
    // Writing to a connection the server has closed would otherwise kill the process by signal
    // before the remaining output is printed.
    signal(SIGPIPE, SIG_IGN);
    const char* usage = "Usage: cavrel [-p port] [-n dom] [-i configfile] command [parameters]\n";
    if (argc < 2) {
        fprintf(out, "cavrel version %s\n", CAVREL_VERSION);
        fputs(usage, out);
        return 0;
    }
    Settings s;
    bool help = false;
    int i = parse_options(argc, argv, s, help);
    if (help) {
        dohelp(out);
        return 0;
    }
    if (i >= argc) {
        fputs(usage, out);
        return 0;
    }
    std::vector<std::string> words;
    // Only argv[1] is lowercased, so "STATUS" works as the first word, while a command or file
    // name after options is taken as typed.
    for (int k = i; k < argc; k++) words.emplace_back(k == 1 ? lower(argv[k]) : argv[k]);
    const std::string& cmd = words[0];
    if (cmd == "help" || cmd[0] == '?' || (cmd.size() > 1 && cmd[1] == '?')) {
        dohelp(out);
        return 0;
    }
    bool script = ends_with(cmd, ".msc"), sample = ends_with(cmd, ".bin");
    if (cmd == "testrcpt" && words.size() < 2) {
        fputs("Need a recipient to test\n", out);
        return 0;
    }
    // The result is not needed: without a readable file the run goes on with the options given,
    // port 25 by default and this host's name.
    getsettings(s, out);
    if (s.host.empty()) s.host = cut(tcp_hostname(out));

    std::string pw;
    // Scripts and samples skip the challenge and so need no password. Asking before connecting
    // keeps an open session from waiting on the prompt.
    if (!script && !sample && !read_password(s, pw, out)) return 1;

    int sk = tcp_openx(s.host, s.port, s.bind, out);
    if (sk < 0) {
        fprintf(out, "TOLMAR may not be running on %s.\n", s.host.c_str());
        return 1;
    }
    UniqueFd own(sk);
    if (script) {
        run_script(sk, cmd, out);
        return 0;
    }
    if (sample) {
        run_bin(sk, cmd, out);
        return 0;
    }
    long token = 0;
    // A refusal has already been printed by challenge and ends the run with status 0, as only
    // connection and password failures give 1.
    if (!challenge(sk, token, out)) return 0;
    int hash = lib_hash(pw, token);
    if (cmd == "testrcpt") return run_testrcpt(sk, words[1], hash, out);
    return run_request(sk, words, hash, out);
}

}  // namespace cavrel
