// svr - the admin port (see svr.h)
#include "brusk/svr.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "brusk/ini.h"
#include "brusk/log.h"
#include "brusk/stop.h"
#include "common/encrypt.h"
#include "common/evloop.h"
#include "common/failcount.h"
#include "common/libhooks.h"
#include "common/tcplib/tcplib.h"
#include "common/wildrep.h"

namespace brusk {

namespace {

// The wait follows every attempt but the last, so vksvr_init spends 29 times 5 seconds, or 145
// seconds, waiting before it gives up.
constexpr int kAttempts = 30;
constexpr unsigned kRetryMs = 5000;
constexpr size_t kLineMax = 924;     // longest request line
constexpr long kLineWaitSecs = 10;   // a started line must be finished within this
constexpr int kMaxWords = 5;
constexpr long kGuessHour = 3600;
// Compared with ">": a count of 10 still lets a try through, so 11 wrong answers are taken and the
// next try is refused. sendlog uses the same counter with its own higher limit.
constexpr int kPasswordGuesses = 10;
constexpr int kSendlogGuesses = 20;

void (*g_shutdown_hook)() = nullptr;  // run by "shutdown" before the stop

// State of one connection, under the same index as its channel in loop(). Assigning Slot{} at
// accept and at close keeps a new client from inheriting the login of the last one.
struct Slot {
    bool isauth = false;  // list_isauth
    long h = 0;           // list_h: the challenge
    bool dolog = false;   // list_dolog
    std::string ip;       // the client's address: wrong answers count against it
};

// Built at the first call, so it does not depend on the order in which static objects are
// initialized.
EvLoop& loop() {
    static EvLoop l(SVR_SLOTS, EvLines{kLineMax + 100, kLineMax, false, true, false, 64 * 1024});
    return l;
}

int lsock = -1;
Slot slots[SVR_SLOTS];
// One above the highest slot used so far; it grows and never shrinks, and the loops over clients
// stop at it. Slot 0 is not given to clients, hence the start at 1.
int nlist = 1;
// nguess and lastguess, one pair per client address: an outsider's guesses
// bar that outsider, never the administrator on another address
FailCount& guesses() {
    static FailCount g;
    return g;
}

// svr_send - the one reply path of the port
void svr_send(int slot, const std::string& text) {
    // What the socket does not take at once waits in the queue, and serve_ready flushes again when
    // the channel becomes writable.
    loop().queue(slot, text.data(), text.size());
    loop().flush(slot);
}

void reply(int slot, const char* text) { svr_send(slot, std::string(text) + "\r\n"); }

void on_accept(EvLoop& l, int, int fd, const sockaddr_in& peer, int, void*) {
    if (fd < 0) return;
    imsg("Processing incoming connection");
    // Takes the lowest free slot from 1 up. When all are open the new connection is closed and the
    // existing ones are left alone.
    int slot = 1;
    while (slot < SVR_SLOTS && l.isopen(slot)) slot++;
    if (slot >= SVR_SLOTS) {
        imsg("No free slot for a new connection, closing it");
        close(fd);
        return;
    }
    // All clients share one loop, so a blocking socket would let a slow one hold up the rest.
    tcplib::tcp_setblock(fd, 0);
    tcplib::close_on_exec(fd);
    l.attach(slot, fd);
    l.want(slot, EV_READ);
    if (slot >= nlist) nlist = slot + 1;
    imsg("Got new connection [%d]", slot);
    // Must come before the address and the challenge are stored, or it would wipe them.
    slots[slot] = Slot{};
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    slots[slot].ip = ip;
    // Drawn once per connection and kept until it closes: answer_right checks against it, and
    // xtrauth repeats it.
    slots[slot].h = lib_challenge();
    svr_send(slot, "hash " + std::to_string(slots[slot].h) + "\r\n");
    imsg("Processing incoming connection - done");
}

// answer_right - answer is the decimal challenge hash of the stored password
bool answer_right(int slot, const std::string& answer) {
    std::string pass;
    // With no readable password, or an empty one, every answer is wrong.
    if (brusk::get_pass(pass, ini_get(I_WORK_PATH).c_str()) != 0 || pass.empty()) return false;
    long got = -1;
    const char* b = answer.data();
    const char* e = b + answer.size();
    auto [p, ec] = std::from_chars(b, e, got);
    // The whole word must be one number that fits a long: "12x", "+12" and an overflowing value
    // are all refused.
    if (ec != std::errc() || p != e) return false;
    return got == lib_hash(pass, slots[slot].h);
}

// nguess - the wrong answers of the slot's address, none once an hour has
// passed since its last one
int nguess(int slot) { return guesses().count(slots[slot].ip, lib_timesec(), kGuessHour); }

void count_guess(int slot) { guesses().add(slots[slot].ip, lib_timesec(), kGuessHour); }

void cmd_help(int slot) {
    reply(slot, "password xxxx\tAuthenticate connection");
    reply(slot, "shutdown\tStart the specified service");
    reply(slot, "sendlog\tSend the log file to this channel");
}

// password and sendlog are open to any client because they check the answer themselves.
enum class When { any, unauth, auth };
struct Verb {
    const char* name;
    When when;
    void (*run)(int slot, const std::string& arg);
};
const Verb kVerbs[] = {
    {"password", When::any, [](int s, const std::string& a) { cmd_password(s, a); }},
    {"sendlog", When::any, [](int s, const std::string& a) { cmd_sendlog(s, a); }},
    {"xtrauth", When::unauth, [](int s, const std::string&) { cmd_xtrauth(s); }},
    {"shutdown", When::auth, [](int s, const std::string&) { cmd_shutdown(s); }},
    {"help", When::auth, [](int s, const std::string&) { cmd_help(s); }},
};

void serve_ready(int n) {
    std::vector<int> readable;
    for (int i = 0; i < n; i++) {
        EvReady r = loop().ready(i);
        if (r.events & EV_WRITE) loop().flush(r.chan);
        // A hangup or an error is handled as readable, so that the read below can report the end
        // and the slot gets closed.
        if (r.events & (EV_READ | EV_HUP | EV_ERROR)) readable.push_back(r.chan);
    }
    if (readable.empty()) return;
    // Served in slot order, not in the order the events came.
    for (int slot = 1; slot < nlist; slot++) {
        imsg("Process request on chan %d", slot);
        bool ready = false;
        for (int c : readable) ready = ready || c == slot;
        if (ready && loop().isopen(slot)) {
            if (loop().read(slot) < 0) {
                do_close(slot);
            } else {
                std::string line;
                while (loop().isopen(slot) && loop().line(slot, line)) do_request(slot, line);
            }
        }
        imsg("Process request on chan %d - done", slot);
    }
}

// drop_stalled - close connections that started a line and went silent
void drop_stalled() {
    time_t now = lib_timesec();
    for (int slot = 1; slot < nlist; slot++) {
        // Buffered input means a line without its end. A client that has sent nothing more is left
        // connected however long it is silent, as a log listener usually is.
        if (loop().isopen(slot) && !loop().input(slot).empty() && loop().expired(slot, now, kLineWaitSecs))
            do_close(slot);
    }
}

}  // namespace

int vksvr_init(int port) {
    if (port == 0) port = 7110;
    imsg("Listening for vkadmin on port %d", port);
    for (int attempt = 1; attempt <= kAttempts; attempt++) {
        lsock = tcplib::tcp_listen(port);
        if (lsock >= 0) break;
        // Tested before the message and the wait, so the last failure returns at once.
        if (attempt == kAttempts) return 0;
        emsg("Attempts %d of 30, could not listen on socket %s", attempt, tcplib::tcperror().c_str());
        lib_sleep_ms(kRetryMs);
    }
    tcplib::tcp_setblock(lsock, 0);
    loop().listen(lsock, on_accept, SVR_SLOTS);
    // Set only when the port is open; from here on svr_log gets the log lines.
    log_set_listener(svr_log);
    return 1;
}

// The pause in which the port gets served: requests are handled while the time runs out.
void vksvr_sleep(int seconds) {
    uint32_t start = lib_msecs();
    uint32_t limit = static_cast<uint32_t>(seconds) * 1000;
    for (;;) {
        // The unsigned difference stays right when the counter wraps: from 4294967000 to 704 it
        // gives 1000.
        uint32_t spent = lib_msecs() - start;
        if (spent > limit) return;
        // The added 1 keeps the wait above zero and carries it past limit, where the loop ends.
        int wait = static_cast<int>(limit - spent) + 1;
        // At most a second per poll, so drop_stalled runs regularly even when no client sends
        // anything.
        int n = loop().poll(wait < 1000 ? wait : 1000);
        if (n > 0) serve_ready(n);
        drop_stalled();
    }
}

void vksvr_close() {
    // Taken off first, because do_close logs and those lines would otherwise go to the connections
    // being closed.
    log_set_listener(nullptr);
    for (int slot = 1; slot < SVR_SLOTS; slot++) {
        if (loop().isopen(slot)) do_close(slot);
    }
    if (lsock >= 0) {
        // Removed from the loop before the descriptor is closed, so the loop does not keep a
        // number that may be reused.
        loop().unlisten(lsock);
        close(lsock);
        lsock = -1;
    }
}

void svr_log(const std::string& line) {
    std::string text = "log " + line.substr(0, 200) + "\r\n";
    for (int slot = 1; slot < nlist; slot++) {
        if (!slots[slot].dolog || !loop().isopen(slot)) continue;
        // a listener that does not keep up loses whole lines, never parts
        if (loop().outlen(slot) + text.size() > loop().rules().out_max) continue;
        svr_send(slot, text);
    }
}

// Splits at runs of spaces: "password  123 " gives "password" and "123". Words after the fifth are
// dropped and the request still runs; the verbs get the second word alone.
void do_request(int slot, const std::string& line) {
    if (line.empty()) return;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') i++;
        size_t b = i;
        while (i < line.size() && line[i] != ' ') i++;
        if (i == b) break;
        if (static_cast<int>(words.size()) == kMaxWords) {
            dmsg("Too many tokens in this header line");
            break;
        }
        words.push_back(line.substr(b, i - b));
    }
    if (words.empty()) return;
    // the command word only: the rest may be a manager credential
    std::printf("Got %d tokens (%.180s) \n", static_cast<int>(words.size()), words[0].c_str());
    std::fflush(stdout);
    const std::string arg = words.size() > 1 ? words[1] : "";
    bool auth = slots[slot].isauth;
    for (const Verb& v : kVerbs) {
        if (words[0] != v.name) continue;
        // Leaves the loop for the error reply. A client that has not logged in thus gets the same
        // answer to "shutdown" as to an unknown word.
        if ((v.when == When::unauth && auth) || (v.when == When::auth && !auth)) break;
        v.run(slot, arg);
        return;
    }
    reply(slot, auth ? "error unknown command, try help" : "error NOT AUTHORIZED YET");
}

void do_close(int slot) {
    if (slot <= 0 || slot >= SVR_SLOTS) return;
    if (loop().isopen(slot)) {
        imsg("Closing socket handle %d", loop().fd(slot));
        loop().close(slot);
    }
    // Cleared even when the channel was closed already, so no login or log flag stays behind.
    slots[slot] = Slot{};
}

void cmd_password(int slot, const std::string& answer) {
    if (answer.empty()) return;
    // Tested before the answer, so a barred address is refused even with the right one. Tries
    // refused here are not counted and do not lengthen the bar.
    if (nguess(slot) > kPasswordGuesses) {
        slots[slot].isauth = false;
        reply(slot, "err Password wrong or too many guesses");
        return;
    }
    if (answer_right(slot, answer)) {
        imsg("Password check on chan %d passed", slot);
        slots[slot].isauth = true;
        reply(slot, "ok Password correct");
    } else {
        imsg("Password check on chan %d failed", slot);
        slots[slot].isauth = false;
        count_guess(slot);
        reply(slot, "err Password wrong");
    }
}

void cmd_sendlog(int slot, const std::string& answer) {
    // Wrong answers to password count here as well, since the counter belongs to the address and
    // not to the verb.
    if (nguess(slot) > kSendlogGuesses) {
        slots[slot].isauth = false;
        reply(slot, "err Password wrong or too many guesses");
        return;
    }
    if (!answer.empty() && answer_right(slot, answer)) {
        // A right answer also logs the client in, so "shutdown" and "help" work without a separate
        // password request.
        slots[slot].isauth = true;
        slots[slot].dolog = true;
        std::string text = std::string("ok Brusk ") + BRUSK_VERSION + ", loglevel " + log_getlvl() +
                           ", sending log to this channel";
        reply(slot, text.c_str());
        return;
    }
    reply(slot, "err Password incorrect");
    // A wrong or empty answer also takes away a login gained earlier. dolog goes off before emsg,
    // so this client is not sent that line.
    slots[slot].isauth = false;
    slots[slot].dolog = false;
    emsg("sendlog wrong password, continuing");
    count_guess(slot);
}

void cmd_xtrauth(int slot) { svr_send(slot, "token " + std::to_string(slots[slot].h) + "\r\n"); }

void vksvr_set_shutdown_hook(void (*fn)()) { g_shutdown_hook = fn; }

// The replies are sent first, and the hook runs before the flag is set. set_shutdown does not end
// anything itself; the main loop stops at its next test.
void cmd_shutdown(int slot) {
    reply(slot, "ok Shutting down brusk");
    reply(slot, "ok clearing cache");
    if (g_shutdown_hook) g_shutdown_hook();
    set_shutdown();
}

}  // namespace brusk
