// dns_bk - the resolver's wire side: name servers, TCP exchange, query and answer parsing
//
// Keeps the name-server list (dns_host, else the "nameserver" lines of
// /etc/resolv.conf), opens one non-blocking TCP connection to port 53 per
// running lookup (never UDP), builds standard queries, reads length-prefixed
// answers and parses them into records for the rounds of dns_mx.  It also
// enforces each lookup's time-out and moves all lookups to the next server
// when one misbehaves.
//
// The parser reads untrusted bytes: every read is bounds-checked, labels are
// 0-63 bytes, compression pointers (0xC0) may only point backwards and are
// followed at most BK_MAXHOPS times; anything else is bad data, which fails
// the lookup with a log line.  Everything lives in namespace tolmar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "tolmar/dns/dns_mx.h"

namespace tolmar {

constexpr int BK_MAXNS = 10;
constexpr int BK_ANSMAX = 32768;
constexpr int BK_MAXHOPS = 32;

// Parse result of one answer (bk_parse).
struct BkAnswer {
    int id = 0;
    int flags = 0;
    int qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
    struct Question {
        std::string name;
        int type = 0;
        int qclass = 0;
    };
    std::vector<Question> questions;
    std::vector<BkRR> rrs;  // A, CNAME, PTR and MX records of all three sections, in order
    int rcode() const { return flags & 0x0f; }
};

int bk_init();
int bk_lookup(int x, const char* name);
int bk_start(int x, const std::string& name, int type, int isnew);
void bk_tick(int x);
int bk_open(int x);
int bk_send(int x);
int bk_read(int x);
int bk_reading(int x);
void bk_close(int x);
int bk_nextns(int x, const char* reason);
int bk_timeout(int x);

int bk_mkquery(int id, int opcode, const char* name, int qclass, int type, uint8_t* buffer, int size);
int bk_comp(const char* name, uint8_t* out, int size);
void bk_putshort(unsigned value, uint8_t* out);

// bk_parse - parse one whole answer; 1 well formed, 0 bad data (reason in why).
int bk_parse(const uint8_t* msg, size_t len, BkAnswer& out, std::string& why);
// bk_process - take one answer: check that it belongs to a waiting query (of
// slot from_slot when that is not -1), parse it and hand it to the rounds.
// 1 taken, 0 dropped or bad.
int bk_process(const uint8_t* answer, size_t length, int from_slot = -1);

// State shown in messages and used by dns_mx.
int bk_nservers();
int bk_nsindex();       // the server in use
const std::string& bk_current_dns();
int bk_nopen();
int bk_reqid(int x);    // the slot's request counter (last two digits of its query id)
int bk_socket(int x);   // the slot's socket, -1 for none
int bk_timeout_secs();
void bk_reset_fails();  // a success from DNS ends the run of consecutive time-outs
int bk_fails();
// bk_set_servers - replace the server list (start-up reads it through bk_init).
void bk_set_servers(const std::vector<std::string>& hosts);
// bk_adopt_socket - give slot x an already connected socket (a test seam).
void bk_adopt_socket(int x, int fd);
// bk_set_resolv_path - the resolver file bk_init reads without dns_host
void bk_set_resolv_path(const char* path);

// Cursor over one message.  Linear reads stop at `end` (the end of the
// message, or of the record data being read); compression pointers may reach
// anywhere before them in the message.
struct BkCursor {
    const uint8_t* msg;
    size_t len;  // bytes of the whole message
    size_t pos;
    size_t end;  // linear reads never pass this (end <= len)
    bool bad = false;
};

int get_short(BkCursor& c);        // -1 past the end
long long get_long(BkCursor& c);   // -1 past the end
// get_string - a possibly compressed name; "" for the root; sets c.bad on bad data.
std::string get_string(BkCursor& c);
std::string rr_a(BkCursor& c, int rdlength);
std::string rr_cname(BkCursor& c);
std::string rr_mx(BkCursor& c, int& pref);
int show_q(BkCursor& c, BkAnswer& out, std::string& why);
int show_rr(BkCursor& c, BkAnswer& out, std::string& why);
const char* type_name(int type);

}  // namespace tolmar
