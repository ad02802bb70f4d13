// rulvo - the auto-responder robot (see rulvo.h)
//
// One run per message: arguments, header scan, checks, then one SMTP
// dialogue.  Replies are read whole (every line of a multi-line reply) before
// they are judged; DATA must get a 3xx and the final dot a 2xx, or the run
// ends with status 1, so that a refused reply never counts as sent.  Printing
// to a closed standard output (the server does not read it) never stops a
// run: SIGPIPE is ignored and the log line is written anyway.
#include "tolmar/rulvo/rulvo.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "common/tcplib/smtpc.h"
#include "common/tcplib/smtpclient.h"
#include "common/tcplib/tcplib.h"
#include "common/wildrep.h"

namespace rulvo {

namespace {

using smtpc::isdebug;

const char kVersion[] = "version 15Dec2000";
// Both logging functions append to this path, so rulvo_main sets it before parse_args, which may
// already log.
std::string g_log;  // the log beside the program

void dlogit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Does nothing until parse_args has seen -debug; the text then goes to standard output and to the
// log.
void dlogit(const char* fmt, ...) {
    if (!isdebug) return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = smtpc::vformat(fmt, ap);
    va_end(ap);
    std::fputs(text.c_str(), stdout);
    std::fflush(nullptr);
    smtpc::log_append(g_log, text);
}

void elogit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Unlike dlogit this does not look at isdebug, so errors are printed and logged in every run.
void elogit(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = smtpc::vformat(fmt, ap);
    va_end(ap);
    std::printf("ERROR: %s", text.c_str());
    std::fflush(nullptr);
    smtpc::log_append(g_log, "ERROR: " + text);
}

// Cuts at the first CR or LF. Text without either is kept whole, because find_first_of then gives
// npos. getline removes only the LF, so "Subject: hi" sent with CR LF arrives with its CR and
// loses it here.
std::string cut_line(const std::string& s) { return s.substr(0, s.find_first_of("\r\n")); }

bool starts_nc(const std::string& s, const char* prefix) {
    return strncmpnc(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

struct Options {
    std::string rfile;
    int msg_files = 0;
    bool hasheader = false, echo = false;
    std::string subject = "Auto-Responder";
    std::string from;
};

void usage() {
    std::printf("Usage: rulvo file.name [-debug] [-hasheader] [-subject \"string\"] [-from person@domain]\n");
    std::printf("Used as mail robot as a simple auto responder\n");
    std::printf("NOTES:\n");
    std::printf("1. file.name is name of file containing response body\n");
    std::printf("2. any multiple word argument must be in quotes, e.g. -subject \"multiple words\"\n");
}

// Takes the arguments from left to right; a repeated -subject or -from replaces the earlier value.
// Nothing is refused here: rulvo_main judges msg_files afterwards.
void parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-debug") {
            isdebug = 1;
            dlogit("\n\n**New Process, %s**\nisdebug true\n", kVersion);
        } else if (a == "-hasheader" || a == "-hasheaders") {
            o.hasheader = true;
        } else if (a == "-echo") {
            o.echo = true;
        } else if (a == "-subject" || a == "-from") {
            // The value is consumed by ++i so that it is not taken for a file name. As the last
            // argument the option has no value, and the default stays.
            if (i + 1 < argc) (a == "-subject" ? o.subject : o.from) = argv[++i];
        } else {
            // Whatever is not a known option counts as a file name. With -subject Out of office
            // reply.txt the subject is "Out" and msg_files becomes 3, which makes rulvo_main stop
            // before it reads the message.
            o.rfile = a;
            o.msg_files++;
        }
    }
}

// The SMTP side of one run; every command (behind "-->") and every reply
// is logged.
struct Dialogue {
    int sk;
    // The rules go in when the client is built, before the constructor body attaches the socket;
    // rules() is static, so it needs no finished Dialogue.
    tcplib::SmtpClient client{rules()};
    std::string resp;
    explicit Dialogue(int fd) : sk(fd) { client.attach(fd); }
    static tcplib::SmtpClient::Rules rules() {
        tcplib::SmtpClient::Rules r = smtpc::client_rules();
        // The capture copies the old sent hook before the assignment replaces it, so both the log
        // line and the former hook get every text.
        r.sent = [debug_copy = r.sent](const std::string& text) {
            dlogit("--> %s", text.c_str());
            debug_copy(text);
        };
        return r;
    }
    // got - the reply a client call just read, logged; its number
    int got(int code) {
        // Kept for the caller's error lines, such as "Data rejected:", until the next reply
        // replaces it. A negative code is logged as the end of the process but still returned, so
        // the caller has to stop the run.
        resp = client.text();
        if (code >= 0) dlogit("%s", resp.c_str());
        else dlogit("\n\n**Process Ends**\n");
        return code;
    }
    // line - one line of the message in one write, CR LF added; false when short
    bool line(const std::string& text) { return client.line(text); }
};

bool refused(int code) { return code < 0 || code > 400; }

// send_body - the reply's header and the response file; false on a short write
bool send_body(Dialogue& d, const Options& o, const Headers& h, const std::string& reply, std::istream& file) {
    bool ok = true;
    if (!o.hasheader) {
        // The default sender holds "autoresponder@", one of the names is_bounce looks for, so an
        // answer to this reply from another such robot is not answered again.
        std::string from = o.from.empty() ? "autoresponder@" + smtpc::tcp_hostname() : o.from;
        ok = d.line("From: " + from) && d.line("To: " + reply) &&
             d.line("Subject: " + (o.echo ? h.o_subject : o.subject));
    } else {
        dlogit("hasheader true so assuming valid From: and Subject: lines in message file.\n");
        ok = d.line("To: " + reply);
    }
    if (ok && !h.o_from.empty()) ok = d.line("X-From: " + h.o_from);
    // scan_headers treats this header as a loop mark, which keeps two responders from answering
    // each other without end.
    ok = ok && d.line("X-Autoresponder: Rulvo");
    // Ends the header. With hasheader it must not be sent here, or the file's own header lines
    // would become body text; the file's first empty line does this job instead.
    if (ok && !o.hasheader) ok = d.line("");
    bool inhead = o.hasheader, ishtml = false, gotfrom = false;
    std::string line;
    while (ok && std::getline(file, line)) {
        line = cut_line(line);
        dlogit("read > %s\n", line.c_str());
        if (inhead) {
            // An html= line is an instruction to this program and is never sent. "html=on" sets
            // ishtml, and a later html= line cannot clear it again.
            if (line.rfind("html=", 0) == 0) {
                ishtml = ishtml || line.find("on") != std::string::npos;
                continue;
            }
            if (starts_nc(line, "From:")) gotfrom = true;
            // The last chance to add header lines: a file without From: gets the address the
            // incoming message was sent to. The empty line itself goes out below, after these
            // additions.
            if (line.empty()) {
                inhead = false;
                if (!gotfrom) ok = d.line("From: " + h.h_to);
                if (ishtml) ok = ok && d.line("Content-type: text/html");
            }
        }
        // This test only logs; the line is handed to data_line unchanged.
        if (line.rfind(".", 0) == 0) dlogit("dotstuffing this line\n");
        ok = ok && d.client.data_line(line);
    }
    return ok;
}

}  // namespace

// Reads on through the body up to the end or the "." line, though only header lines are evaluated.
// When a field occurs twice the last one wins. A folded continuation line starts with a blank and
// so matches no name.
void scan_headers(std::istream& in, Headers& h) {
    // raw receives the text behind the colon as it stands, leading blank included, and addr the
    // same text after fix_email; a null pointer means that form is not kept.
    struct Field { const char* name; std::string Headers::*raw; std::string Headers::*addr; };
    static const Field kFields[] = {
        {"To:", nullptr, &Headers::h_to},          {"X-Rcpt-To:", nullptr, &Headers::h_xrcpt},
        {"From:", &Headers::o_from, &Headers::h_from}, {"Sender:", nullptr, &Headers::h_sender},
        {"Reply-To:", nullptr, &Headers::h_reply}, {"Subject:", &Headers::o_subject, nullptr},
        {"Return-Path:", nullptr, &Headers::h_return},
    };
    static const char* const kLoops[] = {"X-Mailing-List:", "X-Autoresponder:"};
    bool inhead = true;
    std::string raw;
    while (std::getline(in, raw)) {
        std::string line = cut_line(raw);
        dlogit("got > {%s}\n", line.c_str());
        if (line == ".") {
            dlogit("found .\n");
            break;
        }
        if (!inhead) continue;
        if (line.empty()) {
            inhead = false;
            continue;
        }
        for (const Field& f : kFields) {
            if (!starts_nc(line, f.name)) continue;
            std::string value = line.substr(std::strlen(f.name));
            if (f.raw) h.*f.raw = value;
            if (f.addr) h.*f.addr = smtpc::fix_email(value);
            break;
        }
        // Checked apart from the field table, since these names only set a flag and carry no value
        // that is used.
        for (const char* name : kLoops) {
            if (starts_nc(line, name)) {
                elogit("bounce header found %s\n", name);
                h.isbounce = true;
            }
        }
    }
}

std::string reply_address(const Headers& h) {
    for (const std::string* s : {&h.h_reply, &h.h_from, &h.h_sender})
        if (!s->empty()) return *s;
    return {};
}

// Empty text counts too, because find_first_not_of then finds nothing. "<>" and "< >" give true,
// while "nobody", the default of h_return, gives false.
bool just_angle_brackets(const std::string& text) {
    return text.find_first_not_of("<> ") == std::string::npos;
}

// Does not stop at the first hit, so the log shows every reason. The sender names are searched for
// anywhere in a lowercased copy of h_from.
bool is_bounce(const Headers& h, const char* mailfrom) {
    bool bounce = h.isbounce;
    std::string from = h.h_from;
    smtpc::mystrlwr(from);
    for (const char* who : {"postmaster@", "mailer-daemon@", "autoresponder@"}) {
        if (from.find(who) != std::string::npos) {
            elogit("bounce detect: %s\n", who);
            bounce = true;
        }
    }
    // A message without the header keeps "nobody" and passes; a field that came out empty or as
    // bare brackets is a bounce.
    if (just_angle_brackets(h.h_return)) {
        elogit("no Return-Path: header\n");
        bounce = true;
    }
    // An unset variable decides nothing, but one that is set and empty counts as the null sender.
    if (mailfrom == nullptr) {
        dlogit("failed to get MAILFROM environment variable\n");
    } else if (just_angle_brackets(mailfrom)) {
        elogit("bounce detect; 'MAIL FROM:%s' given to TOLMAR\n", mailfrom);
        bounce = true;
    }
    return bounce;
}

std::string fix_email_envelope(const std::string& addr) {
    if (addr.empty()) {
        elogit("Invalid email address (it is blank).\n");
        return {};
    }
    // min keeps substr in range when the text is all blanks: npos would throw, while the size
    // gives an empty string, which then leaves as "<>".
    std::string s = addr.substr(std::min(addr.find_first_not_of(" \t"), addr.size()));
    if (s.find('@') == std::string::npos) {
        dlogit("fix_email_envelope: Is bounce address <>");
        return "<>";
    }
    // up_to_blank - from pos to the next blank, tab or the end
    auto up_to_blank = [&](size_t pos) { return s.substr(pos, s.find_first_of(" \t", pos) - pos); };
    std::string word, result;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '"') {
            size_t close = s.find('"', i + 1);
            if (close == std::string::npos) {
                elogit("Invalid email address (mis-matched quotes in line): (%s).\n", s.c_str());
                return {};
            }
            // A quoted part directly before "@" is the local part and keeps its quotes. Any other
            // quoted part is a display name and is skipped whole, so an "@" or "<" inside it is
            // not taken for the address.
            if (close + 1 < s.size() && s[close + 1] == '@') {
                result = s.substr(i, close + 1 - i) + "@" + up_to_blank(close + 2);
                break;
            }
            word.clear();
            i = close;
        } else if (c == '<') {
            size_t gt = s.find('>', i + 1);
            if (gt == std::string::npos) {
                elogit("Invalid email address (mis-matched angle brackets): {%s}.\n", s.c_str());
                return {};
            }
            std::string section = s.substr(i, gt + 1 - i);
            // An odd count means the ">" found lies inside quotes. For <"a>b"@example.org> the
            // section is <"a> with one quote, and the address is refused.
            if (std::count(section.begin(), section.end(), '"') % 2 != 0) {
                elogit("Invalid email address (mis-matched quotes in local part): {%s}.\n", s.c_str());
                return {};
            }
            result = section;
            break;
        } else if (c == '@') {
            result = word + "@" + up_to_blank(i + 1);
            break;
        } else if (c == ' ' || c == '\t') {
            word.clear();
        } else {
            word += c;
        }
    }
    return result.rfind("<", 0) == 0 ? result : "<" + result + ">";
}

int rulvo_main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    g_log = smtpc::name_log(argc > 0 ? argv[0] : "", "rulvo.log");
    if (argc < 2) {
        usage();
        return 1;
    }
    Options o;
    parse_args(argc, argv, o);
    // Without -debug the old log is removed, before any error of this run can be written to it.
    if (isdebug) dlogit("Log file is, {%s}\n", g_log.c_str());
    else unlink(g_log.c_str());
    if (o.msg_files == 0) {
        elogit("No message file was supplied.\n");
        return 1;
    }
    if (o.msg_files > 1) {
        elogit("More than one filename given for the response message body.\n"
               "Check all mutiple word arguments are within quotes.\n");
        return 0;
    }
    Headers h;
    scan_headers(std::cin, h);
    dlogit("end of message\n");
    std::string reply = reply_address(h);
    if (reply.empty()) {
        elogit("Could not find who to respond to in incoming message, can't find one of From:,Sender: or "
               "Reply-To: headers (case insensitive)\n ");
        return 0;
    }
    // h_to serves only as the From: line of a hasheader file that has none, so its absence is
    // logged but does not end the run.
    if (h.h_to.empty()) h.h_to = h.h_xrcpt;
    if (h.h_to.empty())
        elogit("Could not find one of To: or X-Rcpt-To: headers in incoming message (case insensitive)\n ");
    // Decided before the socket is opened, so an ignored message never causes an SMTP connection.
    if (is_bounce(h, std::getenv("MAILFROM"))) {
        elogit("Looks like a bounce, so ignoring it\n");
        return 0;
    }

    dlogit("Decided incoming message was from: %s\n", reply.c_str());
    dlogit("Using subject: %s\n", o.subject.c_str());
    dlogit("Sending message\n");
    std::string host = "127.0.0.1";
    dlogit("Open socket to (%s:25)\n", host.c_str());
    smtpc::tcp_startup();
    Dialogue d(smtpc::tcp_openx(host, 25));
    if (d.sk < 0) {
        elogit("Could not connect to SMTP server {%s}\n", tcplib::tcperror().c_str());
        return 1;
    }
    dlogit("Opening message file, {%s}\n", o.rfile.c_str());
    std::ifstream file(o.rfile, std::ios::binary);
    // One more try after two seconds covers a file that is just being replaced. A successful open
    // clears the stream's failed state, so no clear() is needed.
    if (!file) {
        dlogit("failed, {%s} ", o.rfile.c_str());
        dlogit(",waiting 2 seconds and then trying to open again.\n");
        sleep(2);
        file.open(o.rfile, std::ios::binary);
    }
    if (!file) {
        // Saved first, because the logging calls below may change errno.
        int err = errno;
        elogit("Could not read message file, {%s}\n", o.rfile.c_str());
        elogit("error is {%s}\n", std::strerror(err));
        return 1;
    }

    dlogit("Waiting for welcome\n");
    if (refused(d.got(d.client.reply()))) return 1;
    if (refused(d.got(d.client.helo(smtpc::tcp_hostname())))) return 1;
    // The null sender keeps a failure notice for this reply from coming back to the robot.
    if (refused(d.got(d.client.mail_from("<>")))) return 1;
    int code = d.got(d.client.rcpt_to(fix_email_envelope(reply)));
    if (code != 250) {
        elogit("Failed to send message to any users\n");
        close(d.sk);
        return 1;
    }
    code = d.got(d.client.data());
    if (code < 300 || code > 399) {
        elogit("Data rejected: %s\n", cut_line(d.resp).c_str());
        return 1;
    }
    dlogit("Sending data\n");
    // On a failed write the run ends without the final dot, so the server does not get a cut-off
    // reply as a complete message.
    if (!send_body(d, o, h, reply, file)) {
        elogit("Could not send the reply: %s\n", tcplib::tcperror().c_str());
        return 1;
    }
    dlogit("sent contents of message file.\n");
    dlogit("Sending terminating dot\n");
    code = d.got(d.client.data_end());
    if (code < 200 || code > 299) {
        elogit("Message rejected: %s\n", cut_line(d.resp).c_str());
        return 1;
    }
    // The message was accepted with the reply to the dot, so the answer to QUIT is logged but
    // cannot change the status.
    d.got(d.client.quit());
    dlogit("\n**Process Ends**\n\n");
    close(d.sk);
    return 0;
}

}  // namespace rulvo
