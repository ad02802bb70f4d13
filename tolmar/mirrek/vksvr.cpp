// vksvr - the watchdog's admin port
//
// A line protocol for the administrators' tool: a challenge ("hash n"), the
// answer (lib_hash of the manager password and n), then start and stop of
// services, transfer of the configuration, list and watch files, their
// dates, and the watchdog's log lines as they are written.  The port runs on
// the channel-loop core: every connection has its own line buffer, so a
// silent or slow client never holds the watch loop; a wrong password delays
// only that connection's reply, and 20 wrong answers from one address
// within an hour bar that address's password checks for 10 minutes (each
// address counts for itself, loopback included).  Text from clients is made printable
// before it is logged.
#include "vksvr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/encrypt.h"
#include "common/evloop.h"
#include "common/fileio.h"
#include "common/failcount.h"
#include "common/libhooks.h"
#include "common/tcplib/tcplib.h"
#include "common/wildrep.h"
#include "mailid/mailid.h"
#include "minion.h"
#include "mrconf.h"
#include "mrlog.h"

namespace mirrek {

namespace {

// Clients get channels 1 to 19, and the channel number is also the index into Port::conns.
constexpr int SLOTS = 20;           // slot 0 is the listening socket
constexpr int MAX_MONITORS = 64;
constexpr long IDLE_LIMIT = 60;     // seconds of silence inside a line or a save
constexpr unsigned WRONG_DELAY_MS = 2000;
constexpr int BAR_AFTER = 20;       // wrong answers within BAR_WINDOW
constexpr long BAR_WINDOW = 3600;
constexpr long BAR_SECONDS = 600;

const char* const kWrongPassword = "error Password incorrect, do you have matching versions of mirrek and vkadmin?";

// State of one channel. It is reset both on accept and on close, because channel numbers are
// reused and the next client must not inherit a login or a half-finished save.
struct Conn {
    bool isauth = false;
    long challenge = 0;
    // While set, serve_channel passes lines to save_line instead of do_request.
    bool saving = false;
    std::string save_name, save_path, save_data;
    int save_lines = 0;
    // In lib_msecs time, which wraps at 32 bits; it has a meaning only while held is not empty.
    uint32_t hold_until = 0;  // a delayed reply goes out then
    std::string held;
    std::string ip;  // the client's address: wrong answers count against it
};

// State shared by the whole port. The loop stays null until vksvr_init succeeds, and to_monitors
// and vksvr_sleep test for that. Wrong answers are kept here by address rather than in Conn, so
// reconnecting does not clear them.
struct Port {
    std::unique_ptr<EvLoop> loop;
    int lsock = -1;
    Conn conns[SLOTS];
    std::vector<int> monitors;
    FailCount guesses;  // wrong answers by client address
};

Port& port() {
    static Port p;
    return p;
}

long fresh_challenge() {
    uint32_t n = 0;
    if (getrandom(&n, sizeof n, 0) != sizeof n) n = static_cast<uint32_t>(lib_msecs()) * 2654435761u;
    // The mask keeps the number between 0 and 2147483647, so it is sent without a sign and fits a
    // long of any size.
    return static_cast<long>(n & 0x7fffffff);
}

// Tries to send at once; vksvr_sleep flushes again when the channel reports that it can be
// written.
void reply(int c, const std::string& text) {
    EvLoop& loop = *port().loop;
    std::string line = text + "\r\n";
    loop.queue(c, line.data(), line.size());
    loop.flush(c);
}

void do_close(int c) {
    Port& p = port();
    if (!p.loop->isopen(c)) return;
    log("** Closing socket handle %d", p.loop->fd(c));
    std::vector<int> keep;
    // The channel must leave the monitor list before it is closed, or later log lines would go to
    // a closed channel or to the next client given the same number.
    for (int m : p.monitors)
        if (m != c) keep.push_back(m);
    p.monitors.swap(keep);
    p.loop->close(c);
    p.conns[c] = Conn{};
}

// Runs inside log through the monitor hook, so it must not call log itself: that would lead back
// here without end.
void to_monitors(const std::string& line) {
    Port& p = port();
    if (!p.loop) return;
    for (int m : p.monitors) {
        std::string text = line + "\r\n";
        p.loop->queue(m, text.data(), text.size());
        p.loop->flush(m);
    }
}

// The files a transfer may name, mapped to their paths; "" for any other.
std::string file_path(const std::string& name) {
    // Names are compared whole, so a name with a directory part matches nothing. The result
    // depends on the settings, not on text taken from the client beyond one of the listed names.
    const MrConf& c = mr_conf();
    if (name == "varnok.conf") return mailid_config();
    if (name == "lists.dat") return c.brusk_path + "/lists.dat";
    for (const char* w : {"keskel.wat", "tolmar.wat", "brusk.wat", "wemble.wat"})
        if (name == w) return c.home + name;
    return "";
}

// Keeps at most tmax - 5 words: do_request passes 10, so five are kept and a sixth brings the
// warning and ends the split. tmax must be at least 5, since the unsigned subtraction would
// otherwise wrap to a huge limit.
std::vector<std::string> token_split(const std::string& line, size_t tmax) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        if (words.size() >= tmax - 5) {
            log("*** Warning *** Too many tokens in this header line");
            break;
        }
        words.push_back(w);
    }
    return words;
}

// A missing word reads as "", so the commands need no count check; a "tail" without a number gives
// atol("") = 0.
std::string arg(const std::vector<std::string>& w, size_t i) { return i < w.size() ? w[i] : ""; }

bool passes_allow_list(const std::string& ip) {
    const std::string& managers = mr_conf().managers;
    // Without any manager_ip_address line every address may connect, and the password alone
    // decides.
    if (managers.empty()) return true;
    std::istringstream in(managers);
    std::string pat;
    while (in >> pat)
        if (match_wild(pat.c_str(), ip.c_str())) return true;
    return false;
}

// The descriptor belongs to this function until attach hands it to the loop, so each earlier
// return closes it.
void on_accept(EvLoop& loop, int, int fd, const sockaddr_in& peer, int, void*) {
    if (fd < 0) return;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    if (!passes_allow_list(ip)) {
        log("** Rejected connection from %s", ip);
        const char* sorry = "Sorry. You're not allowed to connect here.\r\n";
        // Written directly because the socket has no channel yet and reply needs one.
        ssize_t ignored = write(fd, sorry, strlen(sorry));
        (void)ignored;
        close(fd);
        return;
    }
    // Channel 0 is the listener, so the search starts at 1; with all 19 client channels in use the
    // new connection is closed without a message.
    int c = 1;
    while (c < SLOTS && loop.isopen(c)) c++;
    if (c == SLOTS) {
        close(fd);
        return;
    }
    loop.attach(c, fd);
    loop.want(c, EV_READ);
    loop.touch(c);
    Conn& conn = port().conns[c];
    // The reset comes before the address and the challenge are stored, as it would wipe them.
    conn = Conn{};
    conn.ip = ip;
    conn.challenge = fresh_challenge();
    log("** Got new connection [%d] ", c);
    char hash[64];
    snprintf(hash, sizeof hash, "hash %ld", conn.challenge);
    reply(c, hash);
}

void cmd_password(int c, const std::string& answer) {
    Port& p = port();
    Conn& conn = p.conns[c];
    time_t now = lib_timesec();
    qlog("** Checking password for challenge %ld", conn.challenge);
    bool right = false;
    // a barred address adds no failures: its count holds BAR_AFTER from its
    // last failure until the bar ends, and then starts again
    bool barred = p.guesses.locked(conn.ip, BAR_AFTER, now, BAR_SECONDS - 1);
    // Asked with the hour's window, this finds a full count whose 10-minute bar is over;
    // forgetting it gives the address a new set of 20 tries.
    if (!barred && p.guesses.locked(conn.ip, BAR_AFTER, now, BAR_WINDOW)) p.guesses.forget(conn.ip);
    // During a bar the answer is not examined at all: even the right one gets the wrong-password
    // reply, so the client cannot tell the two cases apart.
    if (!barred) {
        std::string pass;
        // An unreadable or empty password leaves right false, so nobody can log in until one is
        // set. The client sends its hash as a decimal number.
        if (tolmar::get_pass(pass, mr_conf().work_path.c_str()) == 0 && !pass.empty())
            right = lib_hash(pass, conn.challenge) == atol(answer.c_str());
    }
    if (right) {
        conn.isauth = true;
        reply(c, "ok Password correct");
        return;
    }
    log("** Wrong password sent");
    // Compared for equality so that the warning is logged when the count reaches 20, not again for
    // a higher count.
    if (!barred && p.guesses.add(conn.ip, now, BAR_WINDOW) == BAR_AFTER) {
        log("*** Warning *** %d wrong passwords from %s: its password checks barred for %ld seconds", BAR_AFTER,
            conn.ip.c_str(), BAR_SECONDS);
    }
    // The reply is only stored here. Pausing stops serve_channel from taking more lines of this
    // client, so further guesses wait too, until housekeeping sends the text about two seconds
    // later.
    conn.held = kWrongPassword;
    conn.hold_until = lib_msecs() + WRONG_DELAY_MS;
    p.loop->pause(c, true);
}

void cmd_start(int c, std::string name) {
    // Keeps the client's own word for the messages and for minion_spawnpid, while name is handed
    // to minion_findpid.
    std::string given = name;
    int pid = minion_findpid(name, 0);
    if (pid == -100) {
        log("*** Warning *** Couldn't figure out how to start %s", given.c_str());
        reply(c, "err Could not find service (" + given + ") ");
        return;
    }
    // Results from -9 to -1 name no process to test, so they go straight on to the spawn; 0 and
    // above, or -10 and below, are first checked for life.
    if ((pid >= 0 || pid < -9) && minion_isalive(pid)) {
        log("** Start requested for alive service (%s)", given.c_str());
        reply(c, "ok Service (" + given + ") already running");
        return;
    }
    int got = minion_spawnpid(given);
    if (got == -1 || got == 0) {
        log("*** Warning *** Could not start %s", given.c_str());
        reply(c, "err Could start service (" + given + ") ");
        return;
    }
    log("** Start service (%s)", given.c_str());
    reply(c, "ok Service (" + given + ") started");
}

void cmd_stop(int c, std::string name) {
    std::string given = name;
    int pid = minion_findpid(name, 1);
    if (pid == -100) {
        log("*** Warning *** Couldn't figure out how to stop %s", given.c_str());
        reply(c, "err Could not find service (" + given + ") ");
        return;
    }
    // Results from -8 to -1 mean the service is already shut down: it is reported as stopped and
    // nothing is killed.
    if (pid >= -8 && pid <= -1) {
        log("** Stop requested for shutdown service (%s)", given.c_str());
        reply(c, "ok Service (" + given + ") already stopped");
        return;
    }
    if (!minion_isalive(pid)) {
        log("** Stop requested for dead service (%s) ", given.c_str());
        reply(c, "ok Service (" + given + ") already stopped");
        return;
    }
    // Compares with name as it stands after minion_findpid, not with given, and kills every entry
    // that has this pid file.
    for (const Mlist& m : minion_list())
        if (m.pidf == name) minion_kill(m);
    log("** Stop service (%s)", given.c_str());
    reply(c, "ok service (" + given + ") stopped ");
}

void cmd_send_tail(int c, const std::string& path, long n) {
    log("** Send file %s", path.c_str());
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        reply(c, "error cannot read file (" + path + ") " + strerror(errno));
        return;
    }
    struct stat st;
    // n counts bytes from the end: with 1000 bytes and n = 20 reading starts at 980, perhaps in
    // the middle of a line. With 0, a negative n or one not below the size, the whole file is
    // sent.
    if (n > 0 && fstat(fileno(f), &st) == 0 && n < st.st_size) fseek(f, st.st_size - n, SEEK_SET);
    EvLoop& loop = *port().loop;
    // Replies still queued are taken over and put before the file, because the text below bypasses
    // the loop's queue; without this they could arrive after the data or twice.
    std::string out = loop.output(c);
    loop.drop_output(c);
    // A line longer than 998 bytes is sent in pieces, each with its own "data " prefix, so the
    // receiver sees several lines.
    char buf[999];
    while (fgets(buf, sizeof buf, f)) {
        std::string line = buf;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        out += "data " + line + "\r\n";
    }
    fclose(f);
    out += "dataend\r\n";
    int fd = loop.fd(c);
    tcplib::tcp_setblock(fd, 1);
    write_all(fd, out);
    tcplib::tcp_setblock(fd, 0);
}

void cmd_date(int c, const std::string& name) {
    std::string path = file_path(name);
    if (path.empty()) {
        reply(c, "error not allowed to examine that file (" + name + ")");
        return;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        reply(c, std::string("error could not open file ") + strerror(errno));
        return;
    }
    log("Sent date of %ld for (%s)", static_cast<long>(st.st_mtime), path.c_str());
    // The date is given in seconds since 1970, as stat reports it.
    reply(c, "ok date " + std::to_string(static_cast<long>(st.st_mtime)) + " for file");
}

// Success gets no reply yet: the next lines of this connection are the content, and the answer
// follows "dataend". The text is gathered in memory, so a connection lost on the way leaves the
// target as it was.
void cmd_save(int c, const std::string& name) {
    std::string path = file_path(name);
    if (path.empty()) {
        reply(c, "error could not open THAT file (" + name + ")");
        return;
    }
    Conn& conn = port().conns[c];
    conn.saving = true;
    conn.save_name = name;
    conn.save_path = path;
    conn.save_data.clear();
    conn.save_lines = 0;
}

// A line of a save in progress; at "dataend" the target is replaced whole.
void save_line(int c, const std::string& line) {
    Conn& conn = port().conns[c];
    if (line.compare(0, 7, "dataend") != 0) {
        // Drops the five characters of "data ": "data port 25" stores "port 25", and a line of
        // five characters or fewer stores an empty line.
        conn.save_data += (line.size() > 5 ? line.substr(5) : "") + "\n";
        conn.save_lines++;
        return;
    }
    // Cleared before the checks, so that after a refusal too the next line is read as a command.
    conn.saving = false;
    std::string newname = conn.save_path + "_new";
    log("Closing file (%s)", newname.c_str());
    // Only the main configuration has this minimum: 9 lines are refused and 10 accepted, which
    // keeps a transfer cut short from replacing it.
    if (conn.save_name.find("varnok.conf") != std::string::npos && conn.save_lines < 10) {
        log("Not over-writing file as we only wrote %d lines", conn.save_lines);
        reply(c, "error file too short");
        return;
    }
    // These values serve a target that does not exist yet; an existing one passes on its own mode
    // and owner.
    ReplaceMode how;
    how.mode = 0600;
    how.uid = 0;
    how.gid = 0;
    struct stat st;
    if (stat(conn.save_path.c_str(), &st) == 0) {
        how.mode = st.st_mode & 07777;
        how.uid = static_cast<int>(st.st_uid);
        how.gid = static_cast<int>(st.st_gid);
    }
    // Without root rights a file cannot be given to root, so -1 is passed in place of the owner
    // and group.
    if (geteuid() != 0 && how.uid == 0) how.uid = how.gid = -1;
    how.scratch = newname.c_str();
    ReplaceStep step = replace_file(conn.save_path, conn.save_data, how);
    // This step means the scratch file could not be created; every other failure is reported as a
    // failed rename.
    if (step == ReplaceStep::create) {
        reply(c, std::string("error could not open file ") + strerror(errno));
        return;
    }
    if (step != ReplaceStep::done) {
        log("Could not rename (%s) (%s) ", newname.c_str(), strerror(errno));
        reply(c, std::string("error could not rename file ") + strerror(errno));
    } else {
        reply(c, "ok file saved");
    }
    log("Renamed to (%s)", conn.save_path.c_str());
}

void cmd_help(int c) {
    for (const char* h : {"password xxxx\tAuthenticate connection", "start varnok|keskel|brusk|wemble\tStart the specified service",
                          "send varnok.conf\tSend config file", "tail pellor.log 20\tSend last 20 bytes of log file",
                          "close\tClose this manager link", "ok\t\tStatus message for successfull command",
                          "error\tStatus for failed command"})
        reply(c, h);
}

void do_request(int c, const std::string& line) {
    if (line.empty()) return;
    Port& p = port();
    Conn& conn = p.conns[c];
    // The answer to the challenge is masked here because log also copies its lines to the
    // monitors.
    if (line.compare(0, 8, "password") == 0) log("** svr request (password ********)");
    else if (size_t v = line.find("varnok.conf"); v != std::string::npos)
        log("** svr request (%s config file)", printable(line.substr(0, v)).c_str());
    else log("** svr request (%s)", printable(line).c_str());
    std::vector<std::string> w = token_split(line, 10);
    if (w.empty()) return;
    const std::string& cmd = w[0];
    if (cmd == "password") return cmd_password(c, arg(w, 1));
    // Every command below this line needs a login, help included; a command placed above it would
    // be open to any client that may connect.
    if (!conn.isauth) return reply(c, "error NOT AUTHORIZED YET");
    if (cmd == "start") return cmd_start(c, arg(w, 1).substr(0, 255));
    if (cmd == "stop") return cmd_stop(c, arg(w, 1).substr(0, 255));
    if (cmd == "save") return cmd_save(c, arg(w, 1));
    if (cmd == "date") return cmd_date(c, arg(w, 1));
    if (cmd == "send") {
        std::string path = file_path(arg(w, 1));
        if (path.empty()) return reply(c, "error cannot send that file");
        return cmd_send_tail(c, path, 0);
    }
    if (cmd == "tail") {
        log("** Tail file %s (%ld)", printable(arg(w, 1)).c_str(), atol(arg(w, 2).c_str()));
        // The one name accepted stands for the watchdog's own log, whatever that file is called on
        // disk.
        if (arg(w, 1) != "varnok.log") return reply(c, "error cannot send that file");
        return cmd_send_tail(c, mr_log_base() + ".log", atol(arg(w, 2).c_str()));
    }
    if (cmd == "sendlog") {
        if (static_cast<int>(p.monitors.size()) >= MAX_MONITORS)
            return reply(c, "err too many logfile updates going out already");
        p.monitors.push_back(c);
        return reply(c, "ok sending logfile lines to you");
    }
    // Accepted without any reply.
    if (cmd == "sending") return;
    if (cmd == "close") {
        log("** Close channel %d", c);
        // Must precede do_close, which gives up the channel.
        reply(c, "ok closing connection");
        return do_close(c);
    }
    // Status words from the client are logged and not answered.
    if (cmd == "ok" || cmd == "error") {
        log("%s", printable(line).c_str());
        return;
    }
    if (cmd == "help") return cmd_help(c);
    reply(c, "error unknown command, try help");
}

void serve_channel(int c) {
    EvLoop& loop = *port().loop;
    // The result is looked at only after the loop below, so complete lines that arrived just
    // before the end of the connection are still carried out.
    int got = loop.read(c);
    std::string line;
    EvLine how;
    // Open and paused are tested again for each line, because the command just run may have closed
    // the channel or held it back after a wrong password.
    while (loop.isopen(c) && !loop.paused(c) && loop.line(c, line, &how)) {
        // A line ended by LF alone loses its last character, as the tool expects.
        if (!how.crlf && !line.empty()) line.pop_back();
        // Looked up for each line, since a "save" command changes how the very next buffered line
        // is read.
        if (port().conns[c].saving) save_line(c, line);
        else do_request(c, line);
    }
    if (got < 0 && loop.isopen(c)) {
        qlog("Error reading on socket %s", errno ? strerror(errno) : "end of connection");
        do_close(c);
    }
}

// Delayed replies whose time has come, and connections silent too long
// inside a line or a save.
void housekeeping() {
    Port& p = port();
    EvLoop& loop = *p.loop;
    time_t now = lib_timesec();
    for (int c = 1; c < SLOTS; c++) {
        if (!loop.isopen(c)) continue;
        Conn& conn = p.conns[c];
        // The signed difference stays right when the 32-bit clock wraps: at 4294967000 with
        // hold_until 1000 it is -1296, so the reply is not yet due.
        if (!conn.held.empty() && static_cast<int32_t>(lib_msecs() - conn.hold_until) >= 0) {
            reply(c, conn.held);
            conn.held.clear();
            loop.pause(c, false);
            // Lines that came during the pause may already be buffered and would bring no new read
            // event, so they are served now. The channel may be closed afterwards, hence the
            // continue.
            serve_channel(c);
            continue;
        }
        // A client that is silent between commands, such as one only receiving log lines, is not
        // timed out.
        if ((conn.saving || !loop.input(c).empty()) && loop.expired(c, now, IDLE_LIMIT)) {
            if (conn.saving)
                qlog("Error reading on socket %s, Pending %d (%s)", "timed out", static_cast<int>(loop.input(c).size()),
                     printable(loop.input(c)).c_str());
            else qlog("Error reading on socket %s", "timed out");
            do_close(c);
        }
    }
}

}  // namespace

int vksvr_init(int portno) {
    Port& p = port();
    if (portno == 0) portno = 7110;
    log("** Listening for vkadmin on port %d", portno);
    // SOCK_CLOEXEC keeps programs started by the watchdog from inheriting the listening socket,
    // which would otherwise hold the port after the watchdog has ended.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(portno));
    // SO_REUSEADDR allows a restart to bind while old connections of the port are still in
    // TIME_WAIT. Any failure leaves the loop null, so the watchdog runs without the port.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 25) != 0) {
        log("*** Error *** Could not listen on socket %s", strerror(errno));
        if (fd >= 0) close(fd);
        return 0;
    }
    p.loop = std::make_unique<EvLoop>(SLOTS, EvLines{65536, 0, false, true, false, 1 << 20});
    p.loop->listen(fd, on_accept, 1);
    p.lsock = fd;
    p.monitors.clear();
    // Set last, when the loop that to_monitors writes to exists.
    mr_set_monitor_hook(to_monitors);
    return 1;
}

int vksvr_sleep(int seconds) {
    Port& p = port();
    if (!p.loop) return 0;
    uint32_t start = lib_msecs();
    // The unsigned difference survives a wrap of the clock. A call with 0 seconds still serves at
    // least one round, and the 100 ms poll bounds how long signals and delayed replies wait when
    // nothing arrives.
    while (static_cast<long>(lib_msecs() - start) <= seconds * 1000L) {
        int n = p.loop->poll(100);
        for (int i = 0; i < n; i++) {
            EvReady r = p.loop->ready(i);
            // Hang-up and error are handled as reads, because the read in serve_channel reports
            // the end and closes the channel.
            if (r.events & (EV_READ | EV_HUP | EV_ERROR)) serve_channel(r.chan);
            else if (r.events & EV_WRITE) p.loop->flush(r.chan);
        }
        housekeeping();
        vksvr_idle();
    }
    return 1;
}

}  // namespace mirrek
