// send - outbound channels and the outbound SMTP client
//
// The table `outs` holds up to 500 send records; each runs one message (one
// queue pair) to one destination domain through send_step, a state machine
// driven by the loop: the resolver answers a lookup, the TCP layer hands over
// reply lines, "" while the connection can take more message data, and
// "Channel closed".  send_background starts due queue entries within
// max_send; send_bounce records each attempt's result for the recipients that
// took part.  Connections are reused through RSET for the next message to the
// same destination; a connection whose last message the peer took, with no
// message for its destination waiting, is kept open for SEND_IDLE_KEEP
// seconds (a free record still holding it) and the next send to that
// destination starts on it with MAIL FROM.  A peer that let such a
// connection go costs the message nothing: it goes out on a new one.
//
// Everything the client does to the world goes through send_io, so that
// tests can drive the dialogue with scripted replies; the defaults are the
// real channel table, resolver and queue.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tolmar {

constexpr int SEND_MAXOUT = 500;
// Seconds an idle connection waits for its destination's next message.
constexpr int SEND_IDLE_KEEP = 5;

enum : int {
    S_FREE = 0, S_INIT, S_MXLOOKUP_R, S_DNSLOOKUP, S_DNSLOOKUP_R, S_USRLOOKUP, S_USRLOOKUP_R,
    S_OPEN, S_OPEN_R, S_PROXY, S_PROXY_R, S_HELO, S_HELO_R, S_IFROM, S_FROM_R, S_ITO, S_TO_R,
    S_IDATA, S_DATA_R, S_DATA_SEND, S_DATA_SEND_R, S_IQUIT, S_QUIT_R, S_RSET, S_RSET_R,
    S_RETRYMX, S_AUTH_R,
};

// Recipient states.
enum : int { F_NONE = 0, F_CUR = 1, F_FAILED = 2, F_RETRY = 3, F_SENT = 4, F_BORK = 5 };

// OutRcpt - one recipient of the message being sent
struct OutRcpt {
    std::string path;   // address in angle brackets
    std::string uinfo;  // last result text ("None" before the first attempt)
    std::string orcpt;  // ORCPT, or empty
    std::string env;    // "recipient/revpath" for local recipients, else empty
    int flags = 0;      // NOTIFY bits: 8 NEVER, 0x10 SUCCESS, 0x20 FAILURE, 0x40 DELAY
    int rty = 0;        // attempts made
    long time = 0;      // time of the last attempt
    int state = F_NONE;
    int cur = 0;        // 1: takes part in the current transaction
    int fresh = 0;      // its result was set in the current transaction
};

// Out - one send record; texts are owned, empty means none
struct Out {
    int size = 0;        // message size in bytes (SIZE=, log lines)
    int archive = 0;     // copy to the outgoing archive when finished
    long tottime = 0;    // start of the current transaction, 0 before
    int msg = 0;         // queue number of the message
    int state = S_FREE;
    int failed = 0;
    int port = 25;
    std::string localname;  // name given in HELO/EHLO on this connection
    std::string domain;
    std::string proxycmd;   // request line for a proxy, empty when none
    int proxymode = 0;      // 1: wait for the proxy's first line
    std::string revpath;
    std::string msgid;
    std::string envid;
    std::vector<OutRcpt> rcpts;  // the message's recipients, in chain order
    int fupto = -1;              // index of the recipient whose RCPT is outstanding
    FILE* f = nullptr;           // the message file while DATA is streamed
    std::string dst;             // destination domain, lower case; kept across reuse
    std::string dstip;           // address tried
    std::string mx;              // address list being tried
    int mxupto = -1;
    int out = -1;                // TCP channel, -1 when none
    int nsent = 0;               // recipients accepted in this transaction
    long f_seek = 0;
    int gotbody = 0;
    int flags = 0;               // MAIL FROM bits: 1 8BITMIME, 2 RET=FULL, 4 RET=HDRS, 0x400 NOTIFY
    long time = 0;               // when the record was taken
    int datahack = 0;            // DATA batches written in this transaction
    int connections = 0;
    int blocktime = 0;
    int got8bit = 0;
    int gotdsn = 0;
    int gotauthplain = 0;
    int esmtp = 0;               // 2 after the greeting, 1 EHLO sent, 0 HELO sent
    int triedbarefrom = 0;
    int lastlf = 1;              // the last message byte sent was a LF
    int fromdns = 0;             // mx came from the resolver (not a configured address)
    long lastwrite = 0;          // last time message data went out (stall guard)
    long idlesince = 0;          // free and holding an idle connection since then; 0 not idle
    int fromidle = 0;            // this message took an idle connection: its MAIL FROM is the first word on it
    int tookmsg = 0;             // the peer answered this message's final dot with 2xx
};

// send_io - the client's view of the channel table, resolver and queue
struct send_io {
    int (*open)(const char* addr, int n, int port) = nullptr;  // channel or -1
    int (*write)(int c, const char* data, int len, int loud) = nullptr;
    void (*close)(int c) = nullptr;
    int (*isclosing)(int c) = nullptr;
    void (*sending)(int c, int on, int n) = nullptr;  // sending mode with send_step, or off
    void (*cork)(int c) = nullptr;                     // gather the message's batches until sending is off
    int (*checksleepy)(const char* ip) = nullptr;
    int (*mx_que)(const char* name, int n) = nullptr;  // 0 queued, 2 no free slot
    void (*mx_free)(int n) = nullptr;
    int (*readidx)(int n, Out& o) = nullptr;           // 0 read, else failure
    std::string (*qitm)(int q) = nullptr;              // path of the message file
    int (*que_nextdom)(const char* dst, int msg) = nullptr;  // next message or -1
    void (*que_removenum)(int q) = nullptr;
    void (*que_dead)(int q) = nullptr;
    void (*que_reread)(int q, int flag) = nullptr;
    int (*rewrite)(int n, int skipping) = nullptr;     // 1 when the queue pair was removed
    int (*gotdns)() = nullptr;
    void (*abort)(int c) = nullptr;                    // close at once, pending output dropped
    int (*stall_limit)() = nullptr;                    // seconds a data stream may make no progress
    long (*stream_turn)(int c) = nullptr;              // the loop's streaming turn of c, 0 outside one
};
void send_set_io(const send_io& io);  // null members keep the real functions
void send_reset_io();

extern Out* outs[SEND_MAXOUT];
extern int nbusy, max_busy;
extern int rtysent[20];
extern const char* const snames[27];
extern const char* const f_names[6];

void send_init();
void send_background();
// send_arrived - a queue entry was just loaded: the next send_background of
// the same second starts due entries too, instead of leaving them for the
// next second
void send_arrived();
int send_new(int q, const char* dst);
void send_free(int n);
void send_show(int c);
// send_step - the client: one event of record n (see the module comment)
void send_step(int n, char* line);
int send_isfree(int n);           // 1 while record n has no connection
// send_closeidle - QUIT and close the idle connections whose time is up
// (all 1: every one, at orderly exit); once a second from send_background
void send_closeidle(int all);
int send_idlecount();             // idle connections held
int send_usechan(int n, int c);   // 1 when busy record n still uses channel c
int send_bounce(int n, int state, const char* reason);
void send_printrty(FILE* f, int frag);  // the retry table of the day statistics

// send_replycode - the leading number of a reply line, 0 when none
int send_replycode(const char* line);
// send_authplain - the AUTH PLAIN response for user and password (empty
// when the two are too long to send)
std::string send_authplain(const std::string& user, const std::string& pass);

}  // namespace tolmar
