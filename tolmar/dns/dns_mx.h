// dns_mx - the SMTP server's asynchronous resolver: lookup table and resolution rounds
//
// A caller queues a name with mx_lookup_que and a callback; mx_bkgnd, run from
// the server loop, answers it later from the memory cache, from the name
// servers (dns_bk), or, when they fail, from the disk cache (dns_cache).  The
// answer is one text: "a.b.c.d " addresses of the name's mail hosts, best
// preference first; "" for a (temporary) failure; "invalid_domain" when the
// name does not exist.  The rounds: an MX query, then one A query per round for
// hosts without an address, a CNAME target gets an MX query, and a name without
// MX records answers its own address (preference 120).
//
// Callers: the outbound client (mx_lookup_que(domain, send_step, n, 0, 0),
// mx_freechan(n) when it frees a send record) and connection admission
// (mx_lookup_que(rblname, fn, c, 1, 0), mx_cancel(c, fn) when the connection
// closes first).  Callbacks run inside mx_bkgnd or the answer processing; the
// slot is already free when the callback runs, so it may queue or cancel
// lookups freely.
#pragma once

#include <array>
#include <poll.h>
#include <ctime>
#include <string>
#include <vector>

namespace tolmar {

// The resolver's callback: the caller's number and the result text.
using MxFn = int (*)(int n, const char* result);

constexpr int MX_MAXCHAN = 200;   // lookup slots
constexpr int MX_MAXOPEN = 10;    // DNS sockets open at once
constexpr int MX_MAXRESULT = 4086;

enum { BK_IDLE = 0, BK_START = 1, BK_SEND = 2, BK_READ = 3, BK_READY = 4, BK_FAILED = 5 };
enum { QT_A = 1, QT_CNAME = 5, QT_PTR = 12, QT_MX = 15 };

struct MXREC {
    std::string name;  // host name with its final '.'
    std::string addr;  // dotted quad, or empty
    int pri = 0;       // preference; 120 for an address of the asked name itself
    bool need_a = false;
};

struct Done {
    std::string s;
    int mask = 0;  // 1 A query done, 2 MX query done
};

struct Mxchan {
    int nocache = 0;        // 1: no disk-cache fallback on failure
    int retry = 0;          // restarts after name-server switches
    std::string oname;      // name as queued, with its final '.': the cache key
    int nask = 0;           // queries sent and not yet answered
    int loop = 0;           // rounds that asked for a follow-up
    time_t at = 0;          // time-out clock
    int state = BK_IDLE;
    int invalid = 0;        // the name does not exist
    int nxdomain = 0;       // a server answered "no such name" for the queued name
    std::vector<Done> done; // names asked in this lookup, newest first
    std::vector<MXREC> mx;  // records collected so far
    int n = -1;             // caller's number; -1 when free
    std::string name;       // name of the query in progress
    MxFn fn = nullptr;
    int last_type = 0;
    int type = 0;
    int type_want = 0;      // 0 addresses, 12 names (reverse lookups)
    int twice = 0;          // the extra MX query of a slow empty answer was sent
    unsigned serial = 0;    // changes whenever the slot is queued or freed
};

extern std::array<Mxchan, MX_MAXCHAN> mx;
extern int nchan;  // one more than the highest slot ever used
extern int mxnew;

// One record of an answer, as the parser hands it over.
struct BkRR {
    int type = 0;
    std::string owner;
    std::string data;  // dotted quad for A, target name otherwise
    int pref = 0;      // MX only
};

int mx_lookup_que(const char* name, MxFn fn, int n, int nocache, int type_want);
void mx_init_one(int x);
void mx_bkgnd();
// mx_setfd - add every open DNS socket to the loop's poll set (read interest)
void mx_setfd(std::vector<pollfd>& fds);
int mx_freechan(int n);          // cancel lookups of send record n (those with disk-cache fallback)
int mx_cancel(int n, MxFn fn);   // cancel lookups of caller n queued with callback fn
void mx_freeall(int x);
void mx_success(int x, const std::string& result, int addcache);
void mx_failed(int x, const char* reason);
int mx_gotsome(int x);
void mx_retry_all(int x);
std::string mx_status();
int mx_any_busy();
void mx_fail_all();
void mx_reset();  // free every slot and zero the counters (start-up and tests)

// The decision logic for one well-formed answer of slot x (from dns_bk).
// qtype is the type of the question, rcode the answer's response code.
void mx_answer(int x, const std::vector<BkRR>& rrs, int qtype, int rcode, int id, int qdcount,
               const std::string& qname);

// Record helpers on the current work table.
int mx_add_name(const std::string& name, int pri);
int mx_add_addr(const std::string& name, const std::string& addr);
int mx_replace(const std::string& oldname, const std::string& newname);
int is_digits(const std::string& s);
int bk_havedone(int x, const std::string& name, int mask);
void bk_donedid(int x, const std::string& name, int mask);

// Counters for the status line.
extern int mx_nok, mx_nfail, mx_ncached, mx_ncached_fails, ngood;
extern time_t mx_start;

}  // namespace tolmar
