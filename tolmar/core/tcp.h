// tcp - the SMTP server's channel table, its one loop, and connection admission
//
// Every socket of the server except the resolver's and the child pipes lives
// in a numbered channel (0..1999): listeners feed tcp_newchan, which admits
// inbound connections (reverse name through the host-name cache, channel
// limits, block lists) and announces them to the session module; tcp_open
// makes outbound ones for the delivery side.  Input is cut into lines and
// handed either to the channel's ChanFn or to the session registered at
// start-up (tcp_set_session); output is queued per channel (at most 9999
// bytes) and written as soon as the socket takes it.  Sockets, buffers and
// the descriptor set are the common loop core's (common/evloop.h); the loop
// takes every queued connection up to 256 a pass, and rests while the
// process is out of descriptors.  tcp_wait polls everything, applies idle
// time-outs and runs the background work after each pass; it never returns.
//
// A connection is not read before it has been announced to the session, so
// no client line can reach a session record that does not belong to it yet;
// a peer that hangs up meanwhile is noticed and closed.
//
// Callbacks run inside the loop and may open, pause, close or disable any
// channel, their own included.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstdarg>
#include <string>
#include <vector>

namespace tolmar {

constexpr int TCP_MAXCHAN = 2000;
constexpr int TCP_MAXLISTEN = 20;
constexpr int TCP_INMAX = 4096;    // input bytes held per channel
constexpr int TCP_LONGLINE = 4089; // a line without LF this long is handed out as it is
constexpr int TCP_OUTMAX = 9999;   // output bytes held per channel

enum : int {
    T_CLOSED = 0,   // slot free, no socket
    T_WAITCMD = 1,  // waiting for input
    T_NEXTCMD = 2,  // buffered lines being handed out; outbound connect in progress
    T_INCMD = 3,    // sending mode: chan_sendfn is called while the socket takes data
    T_CLOSING = 4,  // close requested or socket gone; freed once output is sent
    T_EAGAIN = 5,   // a read would block: not read again before the next second
    T_PAUSED = 6,   // the session waits for an asynchronous answer
};

// The channel callback: one input line without its line end; "" for a socket
// exception and for the writable signal of sending mode; "Channel closed"
// when the channel is freed.
using ChanFn = void (*)(int p1, char* line);

// Set-up, in this order at start.
void tcp_startup();
void tcp_init();         // listeners on smtp_port; a failure ends the process
int tcp_listen(int port);  // 0 done, -1 failed (logged)

// Channels.
int tcp_getchan(int use);  // use 1 outbound, 2 inbound; the channel or -1
void tcp_chan_init(int i, int use);
int tcp_open(const char* dst_name, ChanFn fn, int p1, int xport);
int tcp_bind_out(sockaddr_in& sin);
void tcp_setaddr(const char* dst, sockaddr_in& sin);
void tcp_close(int c);
void tcp_disable(int c);
void tcp_doclose(int c);
void tcp_except(int c);
// tcp_pause - the channel is not read until tcp_unpause; a peer that hangs up
// meanwhile is noticed (the channel is dropped), unless hold: then what the
// peer sent before it hung up is still answered once the channel goes on (a
// short wait, such as a sync, that must not lose a pipelined QUIT)
void tcp_pause(int c, bool hold = false);
void tcp_unpause(int c);
// tcp_sending - the channel streams through fn (null: it stops, and a cork
// set by tcp_cork is taken off, so the end goes out at once)
void tcp_sending(int c, ChanFn fn, int n);
// tcp_cork - an outbound channel's socket gathers what is written into full
// segments until sending stops (TCP_CORK, where there is one).  For a message
// streamed in more than one batch: without it, on a connection that carries
// message after message the Nagle delay holds every batch after the first
// until the peer's delayed acknowledgement (tens of milliseconds a message),
// as the peer answers only the final dot.  It must be set before the first
// batch: taken off with data of the message still unacknowledged, the rest
// would wait for that acknowledgement all the same.
void tcp_cork(int c);
// tcp_stream_turn - while the loop gives streaming channel c its batches
// back to back, the number of that turn (a new one each time); 0 otherwise.
// What a callback read for one batch may serve the next ones of the turn.
long tcp_stream_turn(int c);
// tcp_attach - take an already connected socket as a channel of the given use;
// an inbound one is admitted as a connection from ip (block lists, then the
// announcement).  The channel, or -1 (the socket is then closed).  Used by
// tests and local hand-overs.
int tcp_attach(int fd, int use, const char* ip);

int tcp_isopen(int c);
// tcp_chan_is - 1 while channel c is open and still serves callback fn with p1
int tcp_chan_is(int c, ChanFn fn, int p1);
int tcp_isclosing(int c);
int tcp_isblocked(int c);
const char* tcp_chan_ipnum(int c);
const char* tcp_chan_ipname(int c);
const char* tcp_realname(int c);
std::string tcp_get_tcpin(int c);
int tcp_max_chans();
int mygetdtablesize();
void tcp_chan_show(int c);
int tcp_state(int c);      // chan_state, T_CLOSED out of range
int tcp_outlen(int c);     // bytes of output pending
int tcp_nchan();           // slots handed out at least once
int tcp_listen_socket(int i);  // socket of listener i, -1 when none

// Output.
int tcp_write(int c, const char* data, int len, int loud);
int tcp_write_s(int c, const char* text);
// tcp_vformat - the text of a formatted write to c, cut to 2000 characters
// (with its line end, and a log line) as every formatted write is
std::string tcp_vformat(int c, const char* fmt, va_list ap);
// tcp_logdata - the data-log line of text written to c (log_data "true")
void tcp_logdata(int c, const char* data, int len);
int tcp_printf(int c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int tcp_write_bf(int c);

// Input.
// tcp_maskline - a client or server line as the data log may show it:
// "xxxx" for a secret line (one that answers an AUTH prompt), "auth <mech>
// xxxx" for an AUTH with anything after a PLAIN or LOGIN mechanism ("auth
// xxxx" after any other word), "xzintel xxxx <verb>" for a management
// login, "X-BRUSK-Approved: xxxx" for the header that approves a list post
std::string tcp_maskline(const char* line, int secret);
// tcp_crlfline - 1 when the line being handed out on c and the line before
// it both ended in CR LF: only such a "." ends message data
int tcp_crlfline(int c);
int tcp_read(int c, char* bf, int sz);
void tcp_doread(int c);
void tcp_nextcmd(int c);

// Loop.
[[noreturn]] void tcp_wait();
void tcp_wait_setup();  // time-out limits and profile start of tcp_wait
void tcp_wait_pass();   // one pass of tcp_wait (tests drive the loop with it)
void tcp_background();
void tcp_background_qx();
int tcp_timeout_in();   // limit of T_NEXTCMD channels (after tcp_wait_setup)
int tcp_timeout_out();  // limit of T_WAITCMD channels

// Error helpers.
void tcp_perror(const char* text);
void wsock_error(const char* text);
int tcp_errbusy();
int tcp_setblock(int c, int t);
int tcp_setblockraw(int s, int t);
std::string tcp_hostname();

extern long totread, totwrite;  // bytes read from and written to channels since start

// Events handed to the session.
enum : int {
    EV_LINE = 0,          // one client line without its line end
    EV_CONNECT_ORBS = 1,  // new connection, listed by ORBS; cmdline "ip name"
    EV_CONNECT = 2,       // new connection, not listed
    EV_CLOSE = 3,         // the channel is being freed
    EV_TICK = 4,          // scheduler tick (channel 0, no line)
    EV_CONNECT_MAPS = 5,  // new connection, listed by MAPS
};

// Session states as the channel layer sees them.
enum : int { CS_COMMAND = 1, CS_BODY = 2, CS_HEADERS = 3, CS_CLOSED = 4 };

// Where inbound lines and events go: the program registers the session
// module at start-up (tests their own handlers); with none, inbound lines
// and events are dropped and no peer counts as a recent POP3 login.
struct tcp_session_hooks {
    void (*event)(int c, const char* cmdline, int special) = nullptr;
    int (*state)(int c) = nullptr;
    int (*secret)(int c, const char* line) = nullptr;  // 1: the data log shows the line as "xxxx"
    int (*recentpop)(int c, const char* ip) = nullptr;  // exempt from the block lists
};
void tcp_set_session(const tcp_session_hooks& h);
// tcp_session_tick - the scheduler's tick to the registered session (EV_TICK)
void tcp_session_tick();

// What a loop pass runs beside the channels.  The modules above the loop
// (fault watch, lookups, robots, queue syncs, scheduler, outbound) each fill
// their own slots when the program starts (a static registration in the
// module), so the loop names none of them; an empty slot is skipped.
struct tcp_pass_hooks {
    void (*check_fault)() = nullptr;                  // a fault or stop signal waiting
    void (*trace)(int line, const char* where) = nullptr;  // a trace point
    void (*watch_lookups)(std::vector<pollfd>&) = nullptr;  // descriptors to poll besides the channels
    void (*watch_syncs)(std::vector<pollfd>&) = nullptr;
    void (*watch_robots)(std::vector<pollfd>&) = nullptr;   // (qx mode only)
    void (*syncs_release)() = nullptr;  // the pass's sync jobs go to the workers
    void (*syncs_hold)() = nullptr;     // and are held again while the channels are served
    void (*syncs_collect)() = nullptr;  // finished syncs answered, before the channels
    void (*scheduler)() = nullptr;      // the periodic tasks
    void (*outbound)() = nullptr;       // the outbound side's own pass
    void (*lookups)() = nullptr;
    void (*robots)() = nullptr;
    void (*lookups_qx)() = nullptr;     // qx mode: every pass
    void (*robots_qx)() = nullptr;
    void (*lookups_slow_qx)() = nullptr;  // qx mode: once a second
    void (*robots_slow_qx)() = nullptr;
    // The outbound channels' owner: its callback, and whether its job p1
    // still uses channel c (told "Channel closed" when that channel goes).
    ChanFn out_step = nullptr;
    int (*out_owns)(int p1, int c) = nullptr;
    void (*local_address)(const char* ip) = nullptr;  // an own address found at start-up
};
// tcp_pass - the one table of the loop's pass hooks
tcp_pass_hooks& tcp_pass();

// ---- admission ----------------------------------------------------------

void tcp_newchan_all(int listen);
int tcp_newchan_waiting(int listen);
void tcp_newchan(int listen);
int tcp_rblname(const char* ip, std::string& rblname, int isorbs);
int tcp_orbsreturn(int c, const char* line);
int tcp_mapsreturn(int c, const char* line);
// The block-list zones (keys orbs_zone, maps_zone) and the information page
// of each list, "http://<zone>/", for the session's refusal texts.
void tcp_rbl_init();  // read the zones from the configuration (start-up, reload)
void tcp_set_rbl_zones(const char* orbs, const char* maps);
const char* tcp_rbl_info(int isorbs);
int tcp_getname(std::string& name, const sockaddr_in& sin);
int tcp_getaddr(const char* name, sockaddr_in& sin);
void tcp_addsleepy(const char* ip);
int tcp_checksleepy(const char* ip);
void tcp_scrubsleepy();
void names_init();

}  // namespace tolmar
