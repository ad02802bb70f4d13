// pop3_tcp - the POP3 server's listening socket, channel table and loop
//
// One listening socket and 1024 channels in parallel arrays by channel
// number (the same numbers index pchan).  tcp_wait runs the loop for ever:
// poll(2) over every channel, accept and admit, hand each complete input line
// to the dispatcher (one line per channel per pass), flush output, run the
// continuation step of long outputs, idle time-outs, the requested shutdown,
// and the background work once a pass.
//
// Output contract: tcp_write writes through; when output is still pending it
// writes and keeps nothing and answers 0, which the long outputs (LIST, UIDL,
// RETR, TOP) take as "send this again next turn".  At most 9999 bytes are kept.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <ctime>
#include <string>
#include <vector>

#include "keskel/pop3_reply.h"

namespace keskel {

enum { T_CLOSED = 0, T_WAITCMD = 1, T_SLEEP = 2, T_NEXTCMD = 3, T_INCMD = 4, T_CLOSING = 5,
       T_EAGAIN = 6, T_INAUTH = 7,
       T_PWCHECK = 8,    // crypt of its PASS runs on the pool (pop3_login)
       T_QUITSYNC = 9 }; // its QUIT's index syncs run on the workers (pop3_cmd)

inline constexpr int TCP_INBUF = 2000;
inline constexpr int TCP_OUTBUF = 9999;

void tcp_startup();
// tcp_init - open the listener (listen >= 0: use that descriptor); 1, or 0
// after the failure was logged (the caller ends the process)
int tcp_init(int listen);
// tcp_wait - the loop; never returns
[[noreturn]] void tcp_wait();
// tcp_pass - one pass of the loop with the given poll time-out (ms, -1 default)
void tcp_pass();
int tcp_getchan();
void tcp_chan_init(int chan);
// tcp_attach - put a connected socket on a fresh slot (admission skipped); the slot
int tcp_attach(int fd, const sockaddr_in& peer);
int tcp_read(int chan, char* buf, int size);
void tcp_doread(int chan);
void tcp_nextcmd(int chan);
int tcp_write(int chan, const char* data, int len);
// tcp_send_now - send what the socket takes of data, keeping nothing: the
// bytes sent (0 when it would block); -1 when output is still pending or the
// channel is not open, or when the send failed (the channel is then closed)
int tcp_send_now(int chan, const char* data, int len);
// tcp_write_all - write all of data (after what is pending), waiting for the
// socket up to seconds in all; the bytes of data sent, -1 when the channel
// failed or is a pseudo-channel.  For manager listings, which hold the loop.
int tcp_write_all(int chan, const std::string& data, int seconds);
int tcp_buff(int chan, const char* data, int len);
int tcp_write_bf(int chan);
int tcp_outlen(int chan);
void tcp_close(int chan);
void tcp_doclose(int chan);
void tcp_except(int chan);
void tcp_sleep(int chan, int seconds);
time_t tcp_timeout(int chan);
time_t tcp_get_timeout(int chan);
void tcp_init_poptimeout();
int tcp_state(int chan);
void tcp_set_state(int chan, int state);
int tcp_isopen(int chan);
int tcp_valid_chan(int chan);
const char* tcp_ip_num(int chan);
const char* tcp_ip_name(int chan);
std::string tcp_to(int chan);
int tcp_busy_chans();
int tcp_active_chans();
int tcp_max_nchan();
int tcp_nchan();
int tcp_get_maxchans();
int tcp_stop_listen();
int tcp_listen_fd();
void tcp_set_maxchans();
int mygetdtablesize();
std::string tcp_hostname();
int tcp_getname(std::string& name, const sockaddr_in& addr);
int tcp_getaddr(const char* name, sockaddr_in& addr);
void tcp_write_noerrors(int flag);
// fmt_welcome - the greeting line of chan from a template, with CR LF
std::string fmt_welcome(const char* tmpl, int chan);
void tcp_newchan_all();
void tcp_newchan();
// lport - the listening port ("-port" text when given, else pop_port)
int lport();
void tcp_set_port_text(const std::string& port);
void tcp_set_shutdown(time_t when);
time_t tcp_get_shutdown();
// reply_fmt - the translated form of a reply format, the English one when the
// translation would take other values
std::string reply_fmt(const char* english);
// tcp_set_exit_hook - what the loop runs to end the process at shutdown
void tcp_set_exit_hook(void (*fn)());

// The layers above reach the loop through hooks, which their modules set
// from static initialisers (so any program or test that links the module
// has it wired): the line handler for each complete input line, the next
// turn of a long output once the channel is writable, the background step
// after every pass and the reload a refused address asks for.  Unset hooks
// are skipped.
void tcp_set_line_hook(void (*fn)(int chan, const std::string& line));
void tcp_set_more_hook(void (*fn)(int chan));
void tcp_set_background_hook(void (*fn)());
void tcp_set_reload_hook(void (*fn)());
// Worker pools whose finished jobs wake the loop, polled in slot order: fd
// is readable when some are done (-1 while none is out), poll collects them
// and answers how many it finished.
enum { TW_PASSCHECK = 0, TW_QUITSYNC = 1, TW_COUNT = 2 };
void tcp_set_worker(int slot, int (*fd)(), int (*poll)());
// tcp_set_watch_hook - fn adds descriptors whose input should wake the loop
// (each pass, before it waits); what they bring is read by the background
// work, as before
void tcp_set_watch_hook(void (*fn)(std::vector<pollfd>& fds));

}  // namespace keskel
