// mailer - the SMTP client and the command processing log (see mailer.h)
//
// One connection per email_message call.  The dialogue keeps to what the
// system's SMTP server promises a local client: HELO, MAIL FROM, RCPT TO,
// DATA, RSET and QUIT with their usual codes.  The state of a send (which
// recipient, how often its transaction lost the connection) lives in one
// Send record, so "start again at the recipient being served" is a loop over
// that record rather than a jump.
#include "brusk/mailer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "brusk/footer.h"
#include "brusk/ini.h"
#include "brusk/log.h"
#include "brusk/msgstate.h"
#include "brusk/stop.h"
#include "brusk/svr.h"
#include "common/base64.h"
#include "common/lang.h"
#include "common/tcplib/smtpclient.h"
#include "common/tcplib/tcplib.h"
#include "common/wildrep.h"

namespace brusk {

namespace {

constexpr size_t kResponseMax = 999;
constexpr size_t kFormatMax = 15999;
constexpr int kLostLimit = 10;  // lost connections running before a recipient is given up
const char kDefaultSubject[] = "BRUSK: Command processing log";

Words refused;
Words rlist;
std::string next_subject;
std::string last_response;

// client - the connection of the send under way: reply lines of at most
// 999 bytes with up to 10 s for each piece, a signal (a stop) ends a wait,
// and the data log sees every command and reply line
tcplib::SmtpClient& client() {
    static tcplib::SmtpClient c([] {
        tcplib::SmtpClient::Rules r;
        r.line_max = kResponseMax;
        r.wait_ms = 10000;
        r.digits = true;
        r.stop_on_signal = true;
        r.sent = [](const std::string& text) {
            if (ini_true(I_LOG_DATA)) dmsg("-> %.100s", text.c_str());
        };
        r.line = [](const std::string& line) { dmsg("<-- %.200s", line.c_str()); };
        return r;
    }());
    return c;
}

std::string vformat(const char* fmt, va_list ap) {
    std::string out(kFormatMax + 1, '\0');
    int n = std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), kFormatMax));
    return out;
}

void close_sk() { client().close(); }

// send_all - every byte, without SIGPIPE; false when the write failed
bool send_all(const char* data, size_t n) { return client().send(std::string_view(data, n)); }

// command - one SMTP command line (without its CR LF), sent whole
bool command(const std::string& line) { return client().line(line, true); }

// stop_requested - the server was told to stop (a signal, the admin port,
// or brusk.exit, which the main loop would see only after the send)
bool stop_requested() {
    if (shutting_down()) return true;
    if (!exit_file_seen()) return false;
    imsg("Found brusk.exit, shutting down");
    set_shutdown();
    return true;
}

// open_connection - connect, retrying once a second while serving the admin
// port; false only when the server was told to stop meanwhile
bool open_connection(const std::string& host, int port) {
    if (client().open(host, port) >= 0) return true;
    emsg("Could not connect to SMTP server %.200s:%d %.200s, will keep trying", host.c_str(), port,
         tcplib::tcperror().c_str());
    for (long retry = 1;; retry++) {
        vksvr_sleep(1);
        if (stop_requested()) {
            emsg("Stopped waiting for SMTP server %.200s:%d, the server is shutting down", host.c_str(), port);
            return false;
        }
        if (retry == 4 || (retry > 4 && (retry - 4) % 100 == 0))
            emsg("Still trying to open connection %.200s\n", tcplib::tcperror().c_str());
        if (client().open(host, port) >= 0) return true;
    }
}

// One send: the recipients, where it stands, the losses of the current one.
struct Send {
    FILE* file;
    const Users& rcpts;
    std::string sender;
    List* list;
    const SendLog* log;
    size_t next = 0;        // the recipient being served
    int lost = 0;           // lost connections running for it
    bool text_out = false;  // its text went out whole
};

// skip_invalid - pass over recipients that may not be written into a
// command, and those that an earlier send gave the text already
void skip_invalid(Send& s) {
    while (s.next < s.rcpts.size()) {
        const std::string& rcpt = s.rcpts[s.next].name;
        if (!address_ok(rcpt)) {
            emsg("Not sending to invalid address (%.200s)", rcpt.c_str());
        } else if (s.log != nullptr && s.log->done && s.log->done(rcpt)) {
            imsg("Already sent to %.200s", rcpt.c_str());
        } else {
            return;
        }
        s.next++;
    }
}

// Outcome of one step of the dialogue.  lost: the connection failed and the
// recipient being served is tried again; passed: it failed after a
// recipient's text had gone out, so the send goes on with the next one.
enum class Step { ok, lost, passed, fatal };

// greet - the greeting and HELO of a fresh connection
Step greet() {
    if (!readln_ok("Welcome")) return Step::lost;
    if (!command("HELO " + tcplib::tcp_hostname().substr(0, 200))) return Step::lost;
    if (!readln_ok("Helo response")) return Step::lost;
    if (response_code(last_response) >= 4) {
        emsg("Bad helo response %.200s", last_response.c_str());
        return Step::lost;
    }
    return Step::ok;
}

// send_text - the file with the recipient's X-listMember line, then footers
bool send_text(FILE* file, const std::string& rcpt, List* list) {
    std::rewind(file);
    char* buf = nullptr;
    size_t cap = 0;
    bool in_header = true;
    bool ok = true;
    ssize_t n;
    while (ok && (n = getline(&buf, &cap, file)) >= 0) {
        std::string_view line(buf, static_cast<size_t>(n));
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        dmsg("data-> %.90s", std::string(line).c_str());
        if (in_header && line.empty()) {
            in_header = false;
            std::string member = "X-listMember: " + rcpt.substr(0, 200) + " [" + serving().substr(0, 200) + "]\r\n";
            ok = send_all(member.data(), member.size());
        }
        std::string out;
        if (!line.empty() && line.front() == '.') out.push_back('.');
        out.append(line);
        out.append("\r\n");
        ok = ok && send_all(out.data(), out.size());
    }
    std::free(buf);
    if (!ok) return false;
    tpl_var_add("list_member", rcpt);
    for (int key : {L_FOOTER_HTML, L_FOOTER}) {
        const std::string& path = l_str(list, key);
        if (path.empty()) continue;
        dmsg("opening footer file, {%.200s}", path.c_str());
        if (!tpl_showfile(path, client().fd())) emsg("Failed to open footer file, {%.200s}", path.c_str());
    }
    return send_all("\r\n.\r\n", 5);
}

// deliver - RCPT, DATA and the text for one recipient: ok when it is done
// with (taken or refused)
Step deliver(Send& s, const std::string& rcpt) {
    imsg("Sending message to %.200s", rcpt.c_str());
    if (!command("RCPT TO:<" + rcpt.substr(0, 200) + ">")) return Step::lost;
    if (!readln_ok("To response")) return Step::lost;
    if (response_code(last_response) != 2) {
        emsg("Invalid destination user %.200s, you might like to REMOVE them from the users.lst file.",
             rcpt.c_str());
        emsg("SMTP server said: %s", last_response.c_str());
        if (last_response.compare(0, 3, "550") == 0) refused.push_back(rcpt);
        return Step::ok;
    }
    if (!command("DATA")) return Step::lost;
    if (!readln_ok("Data response")) return Step::lost;
    if (response_code(last_response) != 3) {
        emsg("DATA refused for %.200s, SMTP server said: %.200s", rcpt.c_str(), last_response.c_str());
        return Step::ok;
    }
    if (!send_text(s.file, rcpt, s.list)) return Step::lost;
    s.text_out = true;
    if (!readln_ok("End of message")) return Step::passed;
    if (response_code(last_response) != 2)
        emsg("Message to %.200s refused, SMTP server said: %.200s", rcpt.c_str(), last_response.c_str());
    return Step::ok;
}

// transaction - MAIL and the delivery to s.rcpts[s.next] (MAIL alone when
// there are no recipients), then RSET when another recipient follows
Step transaction(Send& s) {
    if (!command("MAIL FROM:<" + s.sender.substr(0, 200) + ">")) return Step::lost;
    if (!readln_ok("From response")) {
        emsg("SMTP connection finish un-successfully");
        return Step::fatal;
    }
    if (response_code(last_response) > 3) {
        emsg("Bad from response %.200s", last_response.c_str());
        emsg("SMTP connection finish un-successfully");
        return Step::fatal;
    }
    if (s.next >= s.rcpts.size()) return Step::ok;
    s.text_out = false;
    Step st = deliver(s, s.rcpts[s.next].name);
    if (st == Step::lost) return st;
    if (s.text_out && s.log != nullptr && s.log->note) s.log->note(s.rcpts[s.next].name);
    s.next++;
    s.lost = 0;
    skip_invalid(s);
    if (st == Step::passed) return st;
    if (s.next < s.rcpts.size() && (!command("RSET") || !readln_ok("Rset"))) return Step::passed;
    return Step::ok;
}

}  // namespace

Words& dudusers() { return refused; }

bool address_ok(const std::string& address) {
    if (address.empty()) return false;
    for (unsigned char c : address) {
        if (c < 0x21 || c == 0x7F || c == '<' || c == '>') return false;
    }
    return true;
}

int email_message(FILE* file, const Users& recipients, const std::string& sender, const std::string& host,
                  List* list, const SendLog* log) {
    std::string h;
    int port;
    smtp_split(host, h, port);
    imsg("Sending through SMTP server %.200s port %d", h.c_str(), port);
    if (list != nullptr) set_template_variables(list);
    Send s{file, recipients, sender, list, log};
    skip_invalid(s);
    for (;;) {
        if (!open_connection(h, port)) return 1;
        Step st = greet();
        while (st == Step::ok) {
            st = transaction(s);
            if (st != Step::ok) break;
            if (s.next >= s.rcpts.size()) {
                command("QUIT");
                readln();
                close_sk();
                return 0;
            }
        }
        close_sk();
        if (st == Step::fatal) return 1;
        if (st == Step::lost) s.lost++;
        emsg("Trying again %d attempts\n", s.lost);
        if (s.next >= s.rcpts.size() && (st == Step::passed || s.lost >= kLostLimit)) return 0;
        if (s.lost >= kLostLimit) {
            emsg("Giving up on %.200s after %d lost connections", s.rcpts[s.next].name.c_str(), s.lost);
            s.next++;
            s.lost = 0;
            skip_invalid(s);
            if (s.next >= s.rcpts.size()) return 0;
        }
        vksvr_sleep(1);
        if (stop_requested()) {
            emsg("Stopped sending, the server is shutting down; %zu recipients not served",
                 s.rcpts.size() - s.next);
            return 1;
        }
    }
}

int email_file(const std::string& path, const std::string& to, const std::string& sender, List* list) {
    refused.clear();
    std::string addr = to.substr(0, to.find(','));
    addr = addr.substr(0, addr.find(' ')).substr(0, 200);
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        emsg("Could not read (%.200s) %.200s", path.c_str(), std::strerror(errno));
        return 1;
    }
    Users one;
    one.push_back(User{addr, "", "", 0, 0, 0});
    int rc = email_message(f, one, sender, smtp_host(), list);
    std::fclose(f);
    return rc;
}

std::string smtp_host() {
    const std::string& h = ini_get(I_SMTP_HOST);
    return h.empty() ? "127.0.0.1" : h;
}

void smtp_split(const std::string& text, std::string& host, int& port) {
    host = "127.0.0.1";
    port = 25;
    size_t c = text.find(':');
    std::string h = text.substr(0, c);
    if (!h.empty()) host = h;
    if (c != std::string::npos) {
        int p = std::atoi(text.c_str() + c + 1);
        if (p > 0 && p < 65536) port = p;
    }
}

int readln() {
    // A reply of several lines ("250-...") is read to its last line, which
    // is the one kept.
    client().reply();
    if (client().got() != tcplib::SockReader::Got::data) {
        last_response.clear();
        return 0;
    }
    last_response = client().last();
    return 1;
}

int readln_ok(const char* what) {
    if (readln()) return 1;
    emsg("Socket closed while expecting %.200s", what);
    return 0;
}

const std::string& response() { return last_response; }

int response_code(const std::string& reply) {
    size_t i = reply.find_first_not_of(" \t");
    char c = i == std::string::npos ? '\0' : reply[i];
    dmsg("response code starts %c", c == '\0' ? ' ' : c);
    return c >= '0' && c <= '9' ? c - '0' : 0;
}

void rmsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat(lang_get(fmt), ap);
    va_end(ap);
    imsg("%.200s", line.c_str());
    rlist.push_back(std::move(line));
}

void rmsg_plain(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat(fmt, ap);
    va_end(ap);
    imsg("%.200s", line.c_str());
    rlist.push_back(std::move(line));
}

void rmsg_free() { rlist.clear(); }

const Words& rmsg_lines() { return rlist; }

void rmsg_subject(const std::string& subject) { next_subject = subject; }

int rmsg_send(List* list) {
    std::string path = file_list("response.txt");
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        emsg("Could not write temp file (%.200s) %.200s", path.c_str(), std::strerror(errno));
        return 0;
    }
    std::fprintf(f, "From: %.200s\n", list_request(list).c_str());
    if (!next_subject.empty()) {
        std::fprintf(f, "Subject: %.200s\n", next_subject.c_str());
        next_subject.clear();
    } else {
        std::fprintf(f, "Subject: %s\n", kDefaultSubject);
    }
    if (list != nullptr) std::fprintf(f, "X-Mailing-List: %.200s\n", list_email(list).c_str());
    std::fprintf(f, "To: %.200s\n\n", message.h_user.c_str());
    for (const std::string& line : rlist) std::fprintf(f, "%s\n", line.c_str());
    bool ok = std::fclose(f) == 0;
    if (!ok) {
        emsg("Could not write temp file (%.200s) %.200s", path.c_str(), std::strerror(errno));
        return 0;
    }
    email_file(path, message.h_user, "", list);
    return 1;
}

int data_send(int sock, std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 8);
    bool at_start = true;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (at_start && c == '.') out.push_back('.');
        at_start = false;
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (c == '\n') {
            out.append("\r\n");
            at_start = true;
            continue;
        }
        out.push_back(c);
    }
    return tcplib::send_all(sock, out) ? 1 : 0;
}

int base64_encode(FILE* in, FILE* out) { return encode_base64_lines(in, out, 60); }

}  // namespace brusk
