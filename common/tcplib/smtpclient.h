// smtpclient - the blocking SMTP client of the list server, the watchdog,
// the small SMTP programs and the management clients
//
// One SmtpClient holds one connection and its reader (SockReader): connect
// by name or address (with a time-out and a source address), commands sent
// whole with CR LF, replies read whole (every line of a multi-line reply),
// message lines with a leading "." doubled, the final ".", QUIT.  What each
// program makes different is set in its Rules: the longest reply line taken
// at once, the waits, whether a continuation line must begin with three
// digits, and hooks that see each command sent and each reply line read (for
// the program's own debug copies).  Which commands go out, in what order and
// how the replies are judged stays with each program.
//
// Results: open and the commands give the socket or the reply's number (as
// atoi reads the reply), -1 on failure (werrno set, got() says why).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/tcplib/tcplib.h"

struct sockaddr_in;

namespace tcplib {

// dot_stuff - text as a message line: one more "." before a leading "."
std::string dot_stuff(std::string_view text);

class SmtpClient {
public:
    struct Rules {
        size_t line_max = 4096;     // a longer reply line comes in pieces of this many bytes
        size_t reply_max = 0;       // a reply this long is judged as it stands (0: no limit)
        int wait_ms = 300000;       // the wait for a reply (below 0: no limit)
        SockReader::Wait wait = SockReader::Wait::each_read;  // for each read, or each line
        bool digits = false;        // only "DDD-" continues a reply (else any fourth "-")
        bool stop_on_signal = false;  // a signal ends the wait for a reply
        bool exact = false;         // take nothing past a reply from the socket (see SockReader)
        bool partial = false;       // a reply cut short by the end or the wait still has a number
        int send_wait_ms = -1;      // the wait for room to write (below 0: none)
        size_t command_max = 0;     // a longer command (CR LF and all) is cut to this (0: never)
        std::function<void(const std::string& text)> sent;  // each command as sent, CR LF and all
        std::function<void(const std::string& line)> line;  // each reply line read, without its end
    };

    SmtpClient() = default;
    explicit SmtpClient(Rules rules) : rules_(std::move(rules)) {}
    ~SmtpClient() { close(); }
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // open - connect to name (lower-cased, dotted or resolved) at port, as
    // tcp_openx does, waiting at most connect_ms: the socket, or -1
    int open(const std::string& name, int port, int connect_ms = -1);
    // open_addr - connect to to, bound to bind_to when given (*unbound: that
    // bind failed and the connection went on unbound): the socket, or -1
    int open_addr(const sockaddr_in& to, int connect_ms, const sockaddr_in* bind_to = nullptr,
                  bool* unbound = nullptr, bool* no_socket = nullptr);
    // attach - talk over a connected socket that the caller keeps owning
    void attach(int fd);
    void close();
    int fd() const { return fd_; }

    // reply - read one whole reply: its number, or -1 when no whole reply
    // came (with the partial rule: when nothing came at all)
    int reply();
    // text - the last reply as it came (its line ends kept; a line cut short
    // by the end or the wait included); last - its last line without its end
    const std::string& text() const { return text_; }
    const std::string& last() const { return last_; }
    // got - why the last read ended (data after a whole reply)
    SockReader::Got got() const { return got_; }

    // send - the bytes as they stand; line - text and CR LF; both through the
    // sent hook only when told (commands are, message lines are not)
    bool send(std::string_view bytes, bool hook = false);
    bool line(std::string_view text, bool hook = false) { return send(std::string(text) + "\r\n", hook); }
    // command - the command line and its CR LF (through the sent hook), then
    // its reply's number (-1: no reply came); a failed write shows in the reply
    int command(std::string_view text);
    int helo(std::string_view domain) { return command("HELO " + std::string(domain)); }
    int ehlo(std::string_view domain) { return command("EHLO " + std::string(domain)); }
    int mail_from(std::string_view path) { return command("MAIL FROM:" + std::string(path)); }
    int rcpt_to(std::string_view path) { return command("RCPT TO:" + std::string(path)); }
    int data() { return command("DATA"); }
    int quit() { return command("QUIT"); }
    // data_line - one line of a message, dot-stuffed, with CR LF
    bool data_line(std::string_view text) { return line(dot_stuff(text)); }
    // data_end - the lone "." that ends the message, and its reply's number
    int data_end() { return command("."); }
    // some - what has come (at most max bytes, one read), waiting at most
    // wait_ms; "" at the end, after an error or the wait
    std::string some(size_t max, int wait_ms);

    Rules& rules() { return rules_; }

private:
    bool continues(const std::string& raw) const;

    Rules rules_;
    int fd_ = -1;
    bool owned_ = false;
    SockReader in_;
    std::string text_, last_;
    SockReader::Got got_ = SockReader::Got::data;
};

}  // namespace tcplib
