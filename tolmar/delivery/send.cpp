// send - outbound channels and the outbound SMTP client (see send.h)
//
// A record goes S_INIT -> address finding -> connection -> transaction ->
// S_IQUIT, then is freed or, with another message for the same destination
// waiting, goes through RSET back to S_INIT on the same connection.  Reply
// lines come from the peer and are untrusted: codes are parsed with a bound,
// result texts are cut to 199 characters, and an unexpected line is a retry,
// never a crash.  A message leaves the queue only when the peer answered the
// final dot with 2xx (send_bounce hands that to the queue-file rewrite).
#include "tolmar/delivery/send.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "common/libhooks.h"
#include "common/wildrep.h"
#include "tolmar/util/authplain.h"
#include "tolmar/util/counters.h"
#include "tolmar/util/dates.h"
#include "tolmar/dns/dns_mx.h"
#include "tolmar/util/domain.h"
#include "tolmar/delivery/dsn.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/misc.h"
#include "tolmar/delivery/qfile.h"
#include "tolmar/delivery/qlog.h"
#include "tolmar/delivery/que.h"
#include "tolmar/util/stats.h"
#include "tolmar/core/tcp.h"
#include "tolmar/core/proc.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_SEND
#define VK_LM_BASE 0

namespace tolmar {

Out* outs[SEND_MAXOUT];
int nbusy = 0, max_busy = 10;
int rtysent[20];

const char* const snames[27] = {
    "S_FREE", "S_INIT", "S_MXLOOKUP_R", "S_DNSLOOKUP", "S_DNSLOOKUP_R", "S_USRLOOKUP",
    "USR_LOOKUP_R", "S_OPEN", "S_OPEN_R", "S_PROXY", "S_PROXY_R", "S_HELO", "S_HELO_R",
    "S_IFROM", "S_FROM_R", "S_ITO", "S_TO_R", "S_IDATA", "S_DATA_R", "S_DATA_SEND",
    "S_DATA_SEND_R", "S_IQUIT", "S_QUIT_R", "S_RSET", "S_RSET_R", "S_RETRYMX", "S_AUTH_R",
};
const char* const f_names[6] = {"NONE", "CUR", "FAILED", "RETRY", "SENT", "BORK"};

namespace {

time_t g_lastpass = 0;

// ---- the real world behind send_io ------------------------------------------

int real_open(const char* addr, int n, int port) { return tcp_open(addr, send_step, n, port); }
void real_sending(int c, int on, int n) { tcp_sending(c, on ? send_step : nullptr, n); }

// The resolver's callback carries a const text; the client may rewrite its
// line, so it gets a copy.
int mx_answer_cb(int n, const char* result) {
    std::string bf = result ? result : "";
    if (bf.size() > 4095) bf.resize(4095);
    std::vector<char> line(bf.begin(), bf.end());
    line.resize(4096, '\0');
    send_step(n, line.data());
    return 0;
}
int real_mx_que(const char* name, int n) { return mx_lookup_que(name, mx_answer_cb, n, 0, 0); }
void real_mx_free(int n) { mx_freechan(n); }
int real_gotdns() { return gotdns; }

int real_readidx(int n, Out&) { return send_readidx(n) == 1 ? 0 : -1; }

send_io default_io() {
    send_io io;
    io.open = real_open;
    io.write = tcp_write;
    io.close = tcp_close;
    io.isclosing = tcp_isclosing;
    io.sending = real_sending;
    io.cork = tcp_cork;
    io.checksleepy = tcp_checksleepy;
    io.mx_que = real_mx_que;
    io.mx_free = real_mx_free;
    io.readidx = real_readidx;
    io.qitm = file_qitm;
    io.que_nextdom = que_nextdom;
    io.que_removenum = que_removenum;
    io.que_dead = que_dead;
    io.que_reread = que_reread;
    io.rewrite = send_rewrite;
    io.gotdns = real_gotdns;
    io.abort = tcp_disable;
    io.stall_limit = tcp_timeout_out;
    io.stream_turn = tcp_stream_turn;
    return io;
}

send_io g_io = default_io();

// ---- small helpers ------------------------------------------------------------

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char bf[4096];
    va_list ap;
    va_start(ap, f);
    vsnprintf(bf, sizeof bf, f, ap);
    va_end(ap);
    return bf;
}

void putline(Out& o, const std::string& text, int loud = 1) {
    std::string s = text + "\r\n";
    g_io.write(o.out, s.data(), static_cast<int>(s.size()), loud);
}

bool iscont(const char* line) { return strlen(line) >= 4 && line[3] == '-'; }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// result - a reply line as the recipients' status text
std::string result(const Out& o, const char* line) {
    std::string s = fmt("%s (from %s:%s)", line, o.dst.c_str(), o.dstip.c_str());
    if (s.size() > 199) s.resize(199);
    return s;
}

// closeconn - forget the channel first: a close that frees it at once must
// not report back to this record
void closeconn(Out& o) {
    int c = o.out;
    o.out = -1;
    if (c >= 0) g_io.close(c);
}

// idle_quit - let an idle connection go: QUIT (when it is still up) and close
void idle_quit(Out& o) {
    if (o.out >= 0 && !g_io.isclosing(o.out)) {
        putline(o, "QUIT");
        fail_add("Connection closed:(out) tolmar told it to");
    }
    closeconn(o);
    o.idlesince = 0;
}

// isidle - record o is free and holds an idle connection
bool isidle(const Out& o) { return o.state == S_FREE && o.out >= 0 && o.idlesince != 0; }

int idlecount() {
    int k = 0;
    for (const Out* o : outs)
        if (o && isidle(*o)) ++k;
    return k;
}

// lost - the connection went away before (greeting 0: minus one connection)
// or at the greeting; the next address follows
void lost_before(int n, Out& o, int greeting) {
    fail_add("Connection closed:(out) unexpected isclosing()");
    LOG_DEBUG("out=%02d: tcp_isclosing %d", n, o.out);
    closeconn(o);
    if (!greeting) --o.connections;
    o.state = S_DNSLOOKUP;
}

void lost_in(int n, Out& o) {
    fail_add("Connection closed:(out) unexpected isclosing()");
    closeconn(o);
    send_bounce(n, F_RETRY, fmt("442 Remote end unexpectedly disconnected (from %s:%s)",
                                o.dst.c_str(), o.dstip.c_str()).c_str());
    stats_add(4, 4, 0);
    o.state = S_IQUIT;
}

// greetname - the name for HELO/EHLO: the sender's domain when it is ours
std::string greetname(const Out& o) {
    size_t at = o.revpath.find('@');
    if (at != std::string::npos) {
        std::string d = o.revpath.substr(at + 1);
        if (!d.empty() && d.back() == '>') d.pop_back();
        if (!d.empty() && lib_isme(d.c_str())) return d;
    }
    return lib_domainname();
}

void send_mailfrom(Out& o) {
    std::string cmd;
    size_t colon = o.revpath.find(':');
    if (o.triedbarefrom && colon != std::string::npos)
        cmd = "MAIL FROM:<" + o.revpath.substr(colon + 1);
    else
        cmd = "MAIL FROM:" + o.revpath;
    if ((o.flags & 1) && o.got8bit && o.esmtp) cmd += " BODY=8BITMIME";
    if (o.gotdsn && o.esmtp) {
        if (o.flags & 2)
            cmd += " RET=FULL";
        else if (o.flags & 4)
            cmd += " RET=HDRS";
        if (!o.envid.empty()) cmd += " ENVID=" + o.envid;
    }
    if (o.esmtp && vkc_true(M_USEFROMSIZE) && o.size > 0) cmd += fmt(" SIZE=%d", o.size);
    putline(o, cmd);
}

void send_rcptto(Out& o, const OutRcpt& r) {
    std::string cmd = "RCPT TO:" + r.path;
    if (o.gotdsn && o.esmtp) {
        if (r.flags & 0x78) {
            cmd += " NOTIFY=";
            if (r.flags & 8) {
                cmd += "NEVER";
            } else {
                std::string names;
                if (r.flags & 0x10) names += ",SUCCESS";
                if (r.flags & 0x40) names += ",DELAY";
                if (r.flags & 0x20) names += ",FAILURE";
                cmd += names.empty() ? "" : names.substr(1);
            }
        }
        if (!r.orcpt.empty()) cmd += " ORCPT=" + r.orcpt;
    }
    putline(o, cmd);
}

// authline - the AUTH PLAIN command for dst, or empty when none is configured
std::string authline(const Out& o) {
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_AUTHOUT, i);
        if (!v) break;
        std::string s = v;
        size_t b1 = s.find(' ');
        if (b1 == std::string::npos) continue;
        size_t b2 = s.find(' ', b1 + 1);
        if (b2 == std::string::npos) continue;
        std::string pat = s.substr(0, b1), user = s.substr(b1 + 1, b2 - b1 - 1), pass = s.substr(b2 + 1);
        if (pat.empty() || user.empty() || pass.empty()) continue;
        if (!lib_matchdom(pat.c_str(), o.dst.c_str())) continue;
        std::string resp = send_authplain(user, pass);
        if (resp.empty()) return "";
        return "AUTH PLAIN " + resp;
    }
    return "";
}

void archive_choice(Out& o, const OutRcpt& r) {
    if (vkc_n(M_ARCOUTTO) == 0 || !vkc_getn(M_ARCOUTTO, 0)) {
        o.archive = 1;
        return;
    }
    for (int i = 0;; ++i) {
        const char* v = vkc_getn(M_ARCOUTTO, i);
        if (!v) break;
        std::string pat = std::string("<") + v + ">";
        if (lib_matchaddr(pat.c_str(), r.path.c_str())) {
            o.archive = 1;
            return;
        }
    }
}

// proxycode - where a proxy's output holds the start of a reply, or -1
int proxycode(const char* s) {
    size_t len = strlen(s);
    size_t i = 0;
    while (i < len) {
        if (isdigit(static_cast<unsigned char>(s[i])) && len - i > 3) {
            if (!isdigit(static_cast<unsigned char>(s[i + 1]))) {
                i += 2;
            } else if (!isdigit(static_cast<unsigned char>(s[i + 2]))) {
                i += 3;
            } else if (s[i + 3] == ' ' || s[i + 3] == '-') {
                return static_cast<int>(i);
            } else {
                i += 3;
            }
        } else {
            ++i;
        }
    }
    return -1;
}

// The message file as read ahead: one buffer for the whole client, trusted
// only within one streaming turn of the loop, where the batches of one
// record follow each other; no record holds file data between turns, and a
// file is read again in every turn.
struct ReadAhead {
    int n = -1;          // record it was read for, -1 none
    int msg = 0;
    long turn = 0;       // the streaming turn it was read in
    off_t at = 0;        // file offset of data[0]
    std::string data;
    bool end = false;    // data reaches the end of the file
};
ReadAhead g_ahead;
constexpr size_t kReadAhead = 65536;  // a turn's batches: one read

// datasend - one batch of the message file; 1 when the final dot went out
void datasend(int n, Out& o) {
    if (!o.f) return;
    // Read at the batch's own offset, past the stream's buffer: no seek and
    // no status call per batch, and a short read is the end of the file.
    int fd = fileno(o.f);
    bool seekfail = fd < 0 || o.f_seek < 0;
    std::string batch;
    batch.reserve(4100);
    int lines = 0;
    bool eof = false;
    // The file is read in blocks and cut at its line ends here: a byte at a
    // time through getc cost most of the loop's work for large messages.
    // Within a streaming turn the next batches take what the first one read.
    ReadAhead& ra = g_ahead;
    long turn = g_io.stream_turn(o.out);
    if (seekfail || turn == 0 || ra.n != n || ra.msg != o.msg || ra.turn != turn || o.f_seek < ra.at ||
        o.f_seek > ra.at + static_cast<off_t>(ra.data.size())) {
        ra.n = n;
        ra.msg = o.msg;
        ra.turn = turn;
        ra.at = seekfail ? 0 : o.f_seek;
        ra.data.clear();
        ra.end = false;
    }
    std::string& in = ra.data;
    std::string line;
    size_t ip = static_cast<size_t>((seekfail ? 0 : o.f_seek) - ra.at);  // next unread byte of in
    long consumed = 0;     // file bytes taken into this batch
    bool readfail = false; // the file could not be read on: the message must not end here
    auto fill = [&]() {
        if (ra.end) return false;
        in.erase(0, ip);
        ra.at += static_cast<off_t>(ip);
        ip = 0;
        size_t want = turn ? kReadAhead : 4096, old = in.size();
        in.resize(old + want);
        ssize_t r;
        do r = pread(fd, in.data() + old, want, ra.at + static_cast<off_t>(old));
        while (r < 0 && errno == EINTR);
        if (r < 0) readfail = true;
        size_t got = r > 0 ? static_cast<size_t>(r) : 0;
        in.resize(old + got);
        if (got < want) ra.end = true;
        return got > 0;
    };
    while (!seekfail && lines < 100 && 4000 - batch.size() >= 256) {
        // Read at most the room left, so a long line continues in the next batch.
        size_t room = 4000 - batch.size() - 2;
        line.clear();
        bool gotlf = false;
        while (line.size() < room) {
            if (ip == in.size() && !fill()) break;
            size_t lim = std::min(in.size() - ip, room - line.size());
            const char* p = in.data() + ip;
            const char* nl = static_cast<const char*>(memchr(p, '\n', lim));
            size_t take = nl ? static_cast<size_t>(nl - p) : lim;
            line.append(p, take);
            ip += take + (nl ? 1 : 0);
            consumed += static_cast<long>(take + (nl ? 1 : 0));
            if (nl) {
                gotlf = true;
                break;
            }
        }
        if (line.empty() && !gotlf) {
            eof = true;
            break;
        }
        // Line-start rules apply only where a real line starts.
        if (o.lastlf && gotlf && line.compare(0, 14, "Received: from") == 0 && !o.localname.empty() &&
            vkc_true(M_VDOMSUBST)) {
            std::string pat = "* " + lib_domainname() + " *";
            std::string tpl = "%1 " + o.localname + " %2";
            std::string repl;
            if (wildrep(line.c_str(), pat.c_str(), tpl.c_str(), repl)) {
                LOG_INFO("out=%02d: turned %s into %s", n, line.c_str(), repl.c_str());
                line = repl;
            }
        }
        if (logdata == 2) LOG_INFO("out=%02d: Data %s", n, line.c_str());
        batch += line;
        if (gotlf) {
            batch += "\r\n";
            ++lines;
            o.lastlf = 1;
        } else {
            o.lastlf = 0;
            if (line.size() < room) {  // end of file inside the line
                eof = true;
                break;
            }
        }
    }
    // local_error - the file let the message down: as if the peer had
    // answered "450 Local file error"; with drop the connection goes too
    auto local_error = [&](bool drop) {
        ra.n = -1;
        fclose(o.f);
        o.f = nullptr;
        int c = o.out;
        if (drop) o.out = -1;
        g_io.sending(c, 0, n);
        if (drop) g_io.abort(c);
        send_bounce(n, F_RETRY, result(o, "450 Local file error").c_str());
        stats_add(4, 5, 0);
        o.state = S_IQUIT;
    };
    if (readfail) {
        // A final dot now would have the peer accept a message cut short:
        // the connection goes instead, which ends the transaction unfinished.
        LOG_ERR("out=%02d: *** Warning *** cannot read the message file: %s", n, strerror(errno));
        local_error(true);
        return;
    }
    // The final dot goes out in the same write as the last lines: sent on
    // its own, the small segment would wait for the peer's delayed
    // acknowledgement of the one before (tens of milliseconds a message).
    // A file whose last line lacks its LF still ends the data properly.
    bool ending = eof && !seekfail;
    if (ending) batch += o.lastlf ? ".\r\n" : "\r\n.\r\n";
    // A message that goes in one batch, dot included, needs no cork; a
    // longer one is corked from its first batch on.
    if (!ending && o.datahack == 0) g_io.cork(o.out);
    int blocked = 0;
    if (!batch.empty()) {
        if (g_io.write(o.out, batch.data(), static_cast<int>(batch.size()), 0) < 1)
            blocked = 1;
        else
            o.lastwrite = lib_timesec();
    }
    if (ending) {
        // what the socket did not take yet stays queued on the channel
        o.state = S_DATA_SEND_R;
        g_io.sending(o.out, 0, n);
        ra.n = -1;
        fclose(o.f);
        o.f = nullptr;
        LOG_INFO("out=%02d: DATA: Finished, waiting for response from %s.", n, o.dst.c_str());
        return;
    }
    ++o.datahack;
    long pos = seekfail ? -1 : o.f_seek + consumed;
    if (pos < 0) {
        LOG_ERR("out=%02d: *** Warning *** ftell returned %d: %s", n, static_cast<int>(pos), strerror(errno));
        local_error(false);
        return;
    }
    o.f_seek = pos;
    if (blocked && o.datahack % 10 == 0) LOG_DEBUG("out=%02d: DATA Waiting for unblocked state %d", n, 1);
}

// endtrans - release the message, reuse the connection or close it
void endtrans(int n, Out& o) {
    std::string dst = o.dst;
    // The address and the greeting name belong to the connection: a message
    // sent on it after RSET reports the same server and rewrites its
    // Received line with the same name.
    std::string dstip = o.dstip, localname = o.localname;
    int out = o.out;
    long tt = o.tottime;
    bool took = o.tookmsg;
    send_free(n);
    if (tt) stats_add(4, 6, static_cast<int>(lib_timesec() - tt));
    --nbusy;
    if (out >= 0 && !g_io.isclosing(out)) {
        int next = g_io.que_nextdom(dst.c_str(), o.msg);
        if (next > 0) {
            o.msg = next;
            o.dstip = dstip;
            o.localname = localname;
            g_io.que_removenum(next);
            // A peer that took the message is between transactions: the next
            // one starts with MAIL FROM at once, as on an idle connection
            // (a close or 421 then is no failed attempt).  After a message it
            // did not take, RSET clears what is left.
            if (took) {
                o.fromidle = 1;
                o.state = S_INIT;
            } else {
                o.state = S_RSET;
            }
            return;
        }
        // Kept for the destination's next message while the connections,
        // busy and idle, stay within max_send; the peer is between
        // transactions only after it took the message.
        if (took && nbusy + idlecount() < max_busy) {
            o.dstip = dstip;
            o.localname = localname;
            o.idlesince = std::max<long>(1, lib_timesec());
            LOG_DEBUG("out=%02d: connection to %s kept for the next message", n, dstip.c_str());
            return;
        }
    }
    if (out >= 0 && !g_io.isclosing(out)) putline(o, "QUIT");
    o.dst.clear();
    if (out >= 0) {
        fail_add("Connection closed:(out) tolmar told it to");
        o.out = -1;
        g_io.close(out);
    }
}

// giveback - the reused connection failed before the next message started
void giveback(int n, Out& o, bool refused) {
    if (refused) {
        putline(o, "QUIT");
    } else {
        fail_add("Connection closed:(out) unexpected isclosing()");
        LOG_DEBUG("out=%02d: tcp_isclosing %d", n, o.out);
    }
    closeconn(o);
    o.dst.clear();
    g_io.que_reread(o.msg, 0);
    o.state = S_FREE;
}

bool route(int n, Out& o, char* line);

// start - S_INIT: read the index and classify the recipients; false when the
// step is over
bool start(int n, Out& o, char* line) {
    ++nbusy;
    o.tottime = 0;
    g_io.que_removenum(o.msg);
    if (g_io.readidx(n, o) != 0) {
        LOG_ERR("out=%02d: Couldn't read %d idx file", n, o.msg);
        if (o.out < 0) {
            --nbusy;
            int q = o.msg;
            send_free(n);
            o.dst.clear();
            g_io.que_dead(q);
            return false;
        }
        o.state = S_IQUIT;
        return true;
    }
    o.tottime = lib_timesec();
    o.connections = 0;
    stats_add(4, 0, 0);
    for (auto& r : o.rcpts) {
        std::string hop = lower(path_next(r.path.c_str()));
        std::string gw;
        r.cur = (hop == o.dst || lib_gateget(gw = o.dst, hop.c_str()) == 1) ? 1 : 0;
        r.state = F_NONE;
        r.fresh = 0;
        switch (r.uinfo.empty() ? 0 : r.uinfo[0]) {
        case '2': r.state = F_SENT; r.cur = 0; break;
        case '4': r.state = F_RETRY; break;
        case '5': r.state = F_FAILED; break;
        default: break;
        }
    }
    o.tookmsg = 0;
    if (o.out >= 0) {
        // A connection greeted with HELO for a plain message cannot carry
        // this one's parameters: one kept idle or reset after the last
        // message is let go for a fresh greeting.
        if (!(o.flags != 0 && o.esmtp == 0)) {
            o.state = S_IFROM;
            return true;
        }
        idle_quit(o);
    }
    return route(n, o, line);
}

// route - the addresses of a message that has no connection yet; false when
// the step is over
bool route(int n, Out& o, char* line) {
    o.fromidle = 0;
    LOG_INFO("out=%02d: New dest %s", n, o.dst.c_str());
    o.state = S_MXLOOKUP_R;
    o.fromdns = 0;
    if (lib_isme(o.dst.c_str())) {
        LOG_DEBUG("out=%02d: local delivery from queue file", n);
        const char* b = vkc_getn(M_BIND_IN, 0);
        snprintf(line, 4096, "%s", b && *b ? b : "127.0.0.1");
        rev_add(o.revpath, lib_domainname().c_str());
    } else if (lib_isip(o.dst.c_str())) {
        LOG_INFO("out=%02d: dest is already ip (%s)", n, o.dst.c_str());
        std::string a = o.dst;
        if (!a.empty() && a[0] == '[') a.erase(0, 1);
        if (!a.empty() && a.back() == ']') a.pop_back();
        snprintf(line, 4096, "%s", a.c_str());
        rev_add(o.revpath, lib_domainname().c_str());
    } else {
        o.state = S_RETRYMX;
    }
    return true;
}

// findaddr - S_RETRYMX; false when the step waits for the resolver
bool findaddr(int n, Out& o, char* line) {
    o.state = S_MXLOOKUP_R;
    o.port = 25;
    o.fromdns = 0;
    std::string gw;
    int have = lib_gateget(gw, o.dst.c_str()) && !gw.empty();
    if (have) {
        size_t colon = gw.find(':');
        if (colon != std::string::npos) {
            int p = atoi(gw.c_str() + colon + 1);
            if (p >= 1 && p <= 65535) o.port = p;
            size_t end = gw.find(' ', colon);
            gw.erase(colon, end == std::string::npos ? std::string::npos : end - colon);
        }
    }
    std::string first = have ? gw.substr(0, gw.find(' ')) : "";
    if (!have || !lib_isip(first.c_str())) {
        if (!g_io.gotdns()) {
            LOG_INFO("out=%02d: No dns_host, no gateway. Failing message for %s", n, o.dst.c_str());
            send_bounce(n, F_FAILED, fmt("512X could not look up destination domain (%s)", o.dst.c_str()).c_str());
            stats_add(4, 1, 0);
            o.state = S_IQUIT;
            return true;
        }
        std::string name = have ? gw : o.dst;
        LOG_INFO("out=%02d: Call%s mx lookup for (%s)", n, have ? " gatewayed" : "", name.c_str());
        rev_add(o.revpath, lib_domainname().c_str());
        stats_add(2, 0, 0);
        o.fromdns = 1;
        if (g_io.mx_que(name.c_str(), n) == 2) o.state = S_RETRYMX;
        return false;
    }
    LOG_INFO("out=%02d: gateway lookup of %s returns %s", n, o.dst.c_str(), gw.c_str());
    std::string list, hop;
    size_t par = gw.find('(');
    if (par != std::string::npos) {
        size_t close = gw.find(')', par);
        list = gw.substr(par + 1, close == std::string::npos ? std::string::npos : close - par - 1);
        if (list.empty() || list.back() != ' ') list += ' ';
        if (close != std::string::npos) {
            size_t b = gw.find(' ', close);
            if (b != std::string::npos) {
                const char* rest = nullptr;
                hop = get_nextword(gw.c_str() + b, &rest);
            }
        }
    } else {
        size_t b = gw.find(' ');
        list = gw.substr(0, b);
        if (b != std::string::npos) hop = gw.substr(b + 1);
    }
    while (!hop.empty() && hop[0] == ' ') hop.erase(0, 1);
    rev_add(o.revpath, hop.empty() ? lib_domainname().c_str() : hop.c_str());
    snprintf(line, 4096, "%s", list.c_str());
    return true;
}

// tryaddr - S_DNSLOOKUP; false when the step waits for the connection
bool tryaddr(int n, Out& o) {
    for (;;) {
        ++o.mxupto;
        std::string addr = mx_get(o.mx.c_str(), o.mxupto);
        if (addr.empty()) {
            if (o.mxupto == 1) {
                send_bounce(n, F_RETRY, fmt("412X could not look up destination domain (%s), DNS server not responding",
                                            o.dst.c_str()).c_str());
                stats_add(4, 1, 0);
            } else {
                send_bounce(n, F_RETRY,
                            fmt(o.connections == 0
                                    ? "441X could not connect to destination domain (%s), destination server not responding"
                                    : "441X could not connect to destination domain (%s), destination server denied connection",
                                o.dst.c_str()).c_str());
                stats_add(4, 2, 0);
                o.connections = 0;
            }
            o.state = S_IQUIT;
            return true;
        }
        int dstlocal = lib_isme(o.dst.c_str());
        // Loopback answers from DNS are refused; a configured gateway on
        // loopback is the administrator's choice.
        if (o.fromdns && addr.compare(0, 8, "127.0.0.") == 0 && !dstlocal) {
            LOG_ERR("out=%02d: MX lookup for %s resolved to a 127.0.0.* address, which is invalid.", n,
                    o.dst.c_str());
            continue;
        }
        if (addr == "invalid_domain") {
            if (vkc_true(M_RTYINVDOM))
                send_bounce(n, F_RETRY, fmt("412X could not look up destination domain (%s), invalid domain name",
                                            o.dst.c_str()).c_str());
            else
                send_bounce(n, F_FAILED, fmt("512X could not look up destination domain (%s), invalid domain name",
                                             o.dst.c_str()).c_str());
            stats_add(4, 1, 0);
            o.state = S_IQUIT;
            return true;
        }
        LOG_INFO("out=%02d: Attempting send to %s, (%d in %s)", n, addr.c_str(), o.mxupto, o.mx.c_str());
        int me = lib_isme(addr.c_str());
        // Never connect to ourselves for a remote domain: a later place of
        // ours means no better host is left, and so does the first place when
        // the domain may not become ours.
        bool becomes_local = o.mxupto == 1 && !vkc_true(M_NOAUTOHOST) && (me == 1 || me == 2) && !dstlocal;
        if (me && !dstlocal && !becomes_local) {
            send_bounce(n, F_RETRY, fmt("441X could not connect to destination domain (%s) no better host than self",
                                        o.dst.c_str()).c_str());
            stats_add(4, 1, 0);
            o.state = S_IQUIT;
            return true;
        }
        if (becomes_local) {
            autohost_store(o.dst.c_str());
            LOG_INFO("out=%02d: Adding %s to host_domain list (acquired via mx lookup)", n, o.dst.c_str());
            vkc_putn(M_DOMAIN, o.dst.c_str());
            lib_isme_add(o.dst.c_str(), 0);
        }
        o.dstip = addr;
        o.proxycmd.clear();
        o.proxymode = 0;
        for (int i = 0;; ++i) {
            const char* v = vkc_getn(M_PROXYDOM, i);
            if (!v) break;
            const char* rest = nullptr;
            std::string pat = get_nextword(v, &rest);
            if (!lib_matchdom(pat.c_str(), o.dst.c_str())) continue;
            std::string host = get_nextword(rest, &rest);
            while (*rest == ' ') ++rest;
            std::string req = rest;
            if (req.compare(0, 9, "waitline ") == 0) {
                o.proxymode = 1;
                req.erase(0, 9);
            } else if (req.compare(0, 10, "immediate ") == 0) {
                req.erase(0, 10);
            }
            if (req.empty()) break;
            size_t ip = req.find("$IP");
            if (ip != std::string::npos) req.replace(ip, 3, addr);
            if (req.size() > 255) req.resize(255);
            o.proxycmd = req;
            LOG_INFO("out=%02d: Proxying domain %s through %s, request will be (%s)", n, o.dst.c_str(),
                     host.c_str(), req.c_str());
            size_t colon = host.find(':');
            if (colon != std::string::npos) {
                int p = atoi(host.c_str() + colon + 1);
                o.port = p == 0 ? 23 : p;
                host.resize(colon);
            }
            o.dstip = host;
            break;
        }
        if (vkc_true(M_CHECKSLUGS) && g_io.checksleepy(addr.c_str())) {
            LOG_ERR("out=%02d: Destination ip %s has been too sluggish lately... skipping it", n, addr.c_str());
            continue;
        }
        o.out = g_io.open(o.dstip.c_str(), n, o.port);
        if (o.out < 0) {
            o.out = -1;
            continue;
        }
        o.state = S_HELO;
        if (!o.proxycmd.empty()) {
            if (o.proxymode == 0) {
                putline(o, o.proxycmd);
                o.state = S_PROXY_R;
            } else {
                o.state = S_PROXY;
            }
        }
        fail_add("Connection opened:(out) processing qfile");
        return false;
    }
}

// deliv_log - the delivery line of one recipient: 0 sent, 1 out of
// retries, 2 failed
void deliv_log(int n, const Out& o, const OutRcpt& r, int kind) {
    if (vkc_true(M_ONELINESTAT)) {
        LOG_DAY("%s date %s from %s to %s size %09d msgid %s ipnum %s", kind == 0 ? "sent    " : "failed  ",
                log_date().c_str(), o.revpath.c_str(), r.path.c_str(), o.size,
                o.msgid.empty() ? "(unknown)" : o.msgid.c_str(), o.dstip.empty() ? "0.0.0.0" : o.dstip.c_str());
    } else if (kind == 0) {
        LOG_DAY("out=%02d: Sent message from %s to %s", n, o.revpath.c_str(), r.path.c_str());
    } else {
        LOG_DAY("out=%02d: Could not deliver message from %s to %s (%s)", n, o.revpath.c_str(), r.path.c_str(),
                kind == 1 ? "no more retries" : "failed");
    }
}

void panic(Out& o) {
    printf("***PANIC*** Heinous error, unknown ch->state=%2d\n", o.state);
    LOG_ERR("***PANIC*** Heinous error, unknown ch->state=%2d", o.state);
    do_die();
}

}  // namespace

void send_set_io(const send_io& io) {
    send_io d = default_io();
#define TAKE(m) g_io.m = io.m ? io.m : d.m
    TAKE(open); TAKE(write); TAKE(close); TAKE(isclosing); TAKE(sending); TAKE(cork); TAKE(checksleepy);
    TAKE(mx_que); TAKE(mx_free); TAKE(readidx); TAKE(qitm); TAKE(que_nextdom);
    TAKE(que_removenum); TAKE(que_dead); TAKE(que_reread); TAKE(rewrite); TAKE(gotdns);
    TAKE(abort); TAKE(stall_limit); TAKE(stream_turn);
#undef TAKE
}
void send_reset_io() { g_io = default_io(); }

// ---- the table ------------------------------------------------------------------

void send_init() {
    nbusy = 0;
    for (int& r : rtysent) r = 0;
}

namespace {

bool g_arrived = false;  // a queue entry was loaded since the last start_due

// start_due - due queue entries started while fewer than max_send run
void start_due() {
    int lim = vkc_bget(M_MAXSEND);
    if (lim < 4) lim = 4;
    if (lim > 450) lim = 450;
    max_busy = lim;
    while (nbusy < max_busy) {
        std::string dst;
        int q = que_next(dst);
        if (q <= 0) break;
        if (send_new(q, dst.c_str()) != 1) break;
    }
}

}  // namespace

void send_arrived() { g_arrived = true; }

void send_background() {
    time_t now = lib_timesec();
    if (now == g_lastpass) {
        // Within the second only mail that has just been queued is started,
        // so that it does not wait for the next second while sends are free.
        if (!g_arrived) return;
        g_arrived = false;
        if (suspend != 1) start_due();
        return;
    }
    g_lastpass = now;
    g_arrived = false;
    send_closeidle(0);
    qlog_tick();
    if (suspend == 1) return;
    // Records that found the lookup table full try again once a second.
    // A peer that stops taking message data gets no time-out from the
    // channel table (it waits for output to drain), so the stream is given
    // up here and the message retried; the peer never saw the final dot.
    int stall = g_io.stall_limit();
    for (int i = 0; i < SEND_MAXOUT; ++i) {
        if (!outs[i]) continue;
        Out& o = *outs[i];
        if (o.state == S_RETRYMX) {
            char line[4096] = "";
            send_step(i, line);
        } else if (o.state == S_DATA_SEND && o.out >= 0 && stall > 0 && now - o.lastwrite > stall) {
            LOG_ERR("out=%02d: DATA stalled for %d seconds, closing the connection to %s", i,
                    static_cast<int>(now - o.lastwrite), o.dstip.c_str());
            if (o.f) fclose(o.f);
            o.f = nullptr;
            int c = o.out;
            o.out = -1;
            g_io.sending(c, 0, i);
            g_io.abort(c);
            fail_add("Connection closed:(out) unexpected isclosing()");
            send_bounce(i, F_RETRY, fmt("442 Remote end unexpectedly disconnected (from %s:%s)", o.dst.c_str(),
                                        o.dstip.c_str()).c_str());
            stats_add(4, 4, 0);
            o.state = S_IQUIT;
            char line[4096] = "";
            send_step(i, line);
        }
    }
    start_due();
}

namespace {

// take_idle - the record holding the newest idle connection to dst, or -1;
// idle connections found closing on the way are let go
int take_idle(const std::string& dst) {
    int best = -1;
    for (int i = 0; i < SEND_MAXOUT; ++i) {
        if (!outs[i] || !isidle(*outs[i]) || outs[i]->dst != dst) continue;
        if (g_io.isclosing(outs[i]->out)) {  // the peer has let it go
            closeconn(*outs[i]);
            outs[i]->idlesince = 0;
            outs[i]->dst.clear();
            continue;
        }
        if (best < 0 || outs[i]->idlesince > outs[best]->idlesince) best = i;
    }
    return best;
}

// make_room - a new connection is about to open: the oldest idle ones go
// while the connections would pass max_send
void make_room() {
    for (int idle = idlecount(); idle > 0 && nbusy + idle >= max_busy; --idle) {
        int old = -1;
        for (int i = 0; i < SEND_MAXOUT; ++i)
            if (outs[i] && isidle(*outs[i]) && (old < 0 || outs[i]->idlesince < outs[old]->idlesince)) old = i;
        if (old < 0) return;
        idle_quit(*outs[old]);
        outs[old]->dst.clear();
    }
}

}  // namespace

void send_closeidle(int all) {
    long now = lib_timesec();
    for (Out* o : outs) {
        if (!o || !isidle(*o) || (!all && now - o->idlesince < SEND_IDLE_KEEP)) continue;
        idle_quit(*o);
        o->dst.clear();
    }
}

int send_idlecount() { return idlecount(); }

int send_new(int q, const char* dst) {
    std::string ldst = lower(dst ? dst : "");
    int n = take_idle(ldst);
    bool idle = n >= 0;
    if (!idle) {
        make_room();
        for (int i = 0; i < SEND_MAXOUT; ++i) {
            if (!outs[i]) {
                outs[i] = new Out();
                LOG_INFO("out=%02d: New channel to %s allocated", i, dst);
                n = i;
                break;
            }
            if (outs[i]->state == S_FREE && outs[i]->out < 0) {
                LOG_INFO("out=%02d: New channel to %s found", i, dst);
                n = i;
                break;
            }
        }
        if (n < 0) {
            LOG_ERR("*** Error *** MAX_SEND exceeded. Couldn't open channel for %s", dst);
            return 0;
        }
    }
    LOG_ERR("out=%02d: New channel to %s", n, dst);
    Out& o = *outs[n];
    if (idle) {
        LOG_INFO("out=%02d: on the idle connection to %s", n, o.dstip.c_str());
        // The port, the address, the greeting name and what the greeting
        // announced belong to the connection and stay.
        o.idlesince = 0;
        o.fromidle = 1;
    } else {
        o.port = 25;
        o.out = -1;
        o.dst = ldst;
        o.dstip.clear();
        o.localname.clear();
    }
    o.time = lib_timesec();
    o.state = S_INIT;
    o.msg = q;
    o.flags = 0;
    o.connections = 0;
    o.domain.clear();
    o.msgid.clear();
    char line[4096] = "";
    send_step(n, line);
    return 1;
}

void send_free(int n) {
    if (n < 0 || n >= SEND_MAXOUT || !outs[n]) return;
    Out& o = *outs[n];
    LOG_ERR("out=%02d: freeing channel", n);
    o.proxycmd.clear();
    o.state = S_FREE;
    o.failed = 0;
    o.revpath.clear();
    o.msgid.clear();
    o.localname.clear();
    o.domain.clear();
    o.dstip.clear();
    o.mx.clear();
    o.envid.clear();
    o.rcpts.clear();
    o.fupto = -1;
    o.mxupto = -1;
    if (o.f) fclose(o.f);
    o.f = nullptr;
    o.flags = 0;
    o.archive = 0;
    o.fromidle = 0;
    g_io.mx_free(n);
}

int send_isfree(int n) {
    if (n < 0 || n >= SEND_MAXOUT || !outs[n]) return 1;
    return outs[n]->out < 0 ? 1 : 0;
}

int send_usechan(int n, int c) {
    if (n < 0 || n >= SEND_MAXOUT || !outs[n]) return 0;
    return outs[n]->out == c ? 1 : 0;
}

void send_show(int c) {
    LOG_REPLY(c, "TOLMAR v%s", TOLMAR_VERSION);
    LOG_REPLY(c, "   ");
    LOG_REPLY(c, "Current seconds: %d, Current busy: %d, Max Busy: %d", static_cast<int>(lib_timesec()), nbusy,
              max_busy);
    int any = 0;
    for (int i = 0; i < SEND_MAXOUT; ++i) {
        if (!outs[i] || outs[i]->state == S_FREE) continue;
        const Out& o = *outs[i];
        ++any;
        LOG_REPLY(c, "Channel %2d, qfile %4d, state %12s, domain %20s, active for %d seconds", i, o.msg,
                  o.state >= 0 && o.state < 27 ? snames[o.state] : "?", o.dst.c_str(),
                  static_cast<int>(lib_timesec() - o.time));
    }
    if (!any) LOG_REPLY(c, "None found");
    LOG_REPLY(c, "   ");
}

// ---- the client -------------------------------------------------------------------

void send_step(int n, char* line) {
    if (n < 0 || n >= SEND_MAXOUT || !outs[n]) {
        LOG_ERR("*** Error *** got send_step for invalid channel");
        return;
    }
    Out& o = *outs[n];
    if (!line) return;
    for (;;) {
        int code = send_replycode(line);
        if (o.state == S_DATA_SEND) {
            if (o.datahack % 10 == 0) LOG_DEBUG("out=%02d: SEND_STEP status=S_DATA_SEND", n);
        } else {
            LOG_DEBUG("out=%02d: SEND_STEP line=%s, status=%d, state=%s", n, line, code,
                      o.state >= 0 && o.state < 27 ? snames[o.state] : "?");
        }
        // The channel table's close notice may come before the socket is gone.
        bool closing = strcmp(line, "Channel closed") == 0 || (o.out >= 0 && g_io.isclosing(o.out) != 0);
        switch (o.state) {
        case S_FREE:
            if (!isidle(o)) {
                panic(o);
                return;
            }
            // Whatever an idle connection says (a 421, or its close), the
            // peer is letting it go.
            LOG_DEBUG("out=%02d: idle connection to %s ended by the peer", n, o.dstip.c_str());
            closeconn(o);
            o.idlesince = 0;
            o.dst.clear();
            return;
        case S_INIT:
            if (!start(n, o, line)) return;
            continue;
        case S_RETRYMX:
            if (!findaddr(n, o, line)) return;
            continue;
        case S_MXLOOKUP_R:
            o.mx = line;
            LOG_DEBUG("out=%02d: lookup mx got (%s) ", n, line);
            o.mxupto = 0;
            o.state = S_DNSLOOKUP;
            continue;
        case S_DNSLOOKUP:
            if (!tryaddr(n, o)) return;
            continue;
        case S_PROXY:
            if (closing) { lost_before(n, o, 0); continue; }
            putline(o, o.proxycmd);
            o.state = S_PROXY_R;
            return;
        case S_PROXY_R: {
            if (closing) { lost_before(n, o, 0); continue; }
            std::string s = line;
            size_t at = s.find(o.proxycmd);
            if (!o.proxycmd.empty() && at != std::string::npos) {
                size_t e = at + o.proxycmd.size();
                while (e < s.size() && static_cast<unsigned char>(s[e]) < '!') ++e;
                s.erase(0, e);
            }
            int p = proxycode(s.c_str());
            if (p < 0) return;
            memmove(line, s.c_str() + p, s.size() - static_cast<size_t>(p) + 1);
            o.state = S_HELO;
            continue;
        }
        case S_HELO:
            if (closing) { lost_before(n, o, 1); continue; }
            if (iscont(line)) return;
            ++o.connections;
            if (code >= 1 && code <= 399) {
                o.got8bit = o.gotdsn = o.gotauthplain = 0;
                o.esmtp = 2;
                o.triedbarefrom = vkc_true(M_ROUTEFROM) ? 0 : 1;
                o.localname = greetname(o);
                // A plain message goes with HELO, but a smarthost that wants a
                // login only hears AUTH after EHLO: without it the message
                // would be refused for want of the login it was configured for.
                if (o.flags == 0 && authline(o).empty()) {
                    putline(o, "HELO " + o.localname);
                    o.esmtp = 0;
                } else {
                    putline(o, "EHLO " + o.localname);
                    o.esmtp = 1;
                }
                o.state = S_HELO_R;
                return;
            }
            fail_add("Connection closed:(out) remote server rejected connection attempt");
            LOG_DEBUG("out=%02d: Connection refused (%s)", n, line);
            closeconn(o);
            o.state = S_DNSLOOKUP;
            continue;
        case S_HELO_R: {
            if (closing) { lost_before(n, o, 0); continue; }
            if (strlen(line) >= 4) {
                const char* kw = line + 4;
                if (strcasecmp(kw, "8BITMIME") == 0) o.got8bit = 1;
                if (strcasecmp(kw, "DSN") == 0) o.gotdsn = 1;
                if (strncasecmp(kw, "AUTH ", 5) == 0 && strstr(kw, "PLAIN")) o.gotauthplain = 1;
            }
            if (iscont(line)) return;
            if ((o.flags & 1) && !o.got8bit && code >= 1 && code <= 399) {
                send_bounce(n, F_FAILED, fmt("533 Destination cannot receive 8BITMIME messages (from %s:%s)",
                                             o.dst.c_str(), o.dstip.c_str()).c_str());
                stats_add(4, 3, 0);
                o.state = S_IQUIT;
                continue;
            }
            if (code >= 1 && code <= 399) {
                o.state = S_IFROM;
                if (o.gotauthplain) {
                    std::string a = authline(o);
                    if (!a.empty()) {
                        putline(o, a, 0);  // never through the data log
                        o.state = S_AUTH_R;
                        return;
                    }
                }
                continue;
            }
            if (o.esmtp == 1) {
                o.esmtp = 0;
                putline(o, "HELO " + o.localname);
                return;
            }
            send_bounce(n, F_RETRY, result(o, line).c_str());
            stats_add(4, 3, 0);
            o.state = S_IQUIT;
            continue;
        }
        case S_AUTH_R:
            if (closing) { lost_before(n, o, 0); continue; }
            if (iscont(line)) return;
            if (code >= 400 || code == 0) LOG_ERR("** Authentication failed for domain %s:%s", o.dst.c_str(), line);
            o.state = S_IFROM;
            continue;
        case S_IFROM:
            // A reused connection greeted a different message: the 8BITMIME
            // check of the greeting applies to this one too.
            if ((o.flags & 1) && !o.got8bit) {
                send_bounce(n, F_FAILED, fmt("533 Destination cannot receive 8BITMIME messages (from %s:%s)",
                                             o.dst.c_str(), o.dstip.c_str()).c_str());
                stats_add(4, 3, 0);
                o.state = S_IQUIT;
                continue;
            }
            send_mailfrom(o);
            o.state = S_FROM_R;
            return;
        case S_FROM_R:
            if (o.fromidle) {
                // The peer let the idle connection go before it heard this
                // message: no attempt was made, the message takes a new one.
                o.fromidle = 0;
                if (closing || code == 421) {
                    LOG_DEBUG("out=%02d: idle connection to %s closed by the peer, opening another", n,
                              o.dstip.c_str());
                    closeconn(o);
                    o.connections = 0;
                    if (!route(n, o, line)) return;
                    continue;
                }
            }
            if (closing) { lost_in(n, o); continue; }
            if (iscont(line)) return;
            if (code >= 400 && o.triedbarefrom == 0) {
                o.triedbarefrom = 1;
                if (o.revpath.find(':') != std::string::npos) {
                    o.state = S_IFROM;
                    continue;
                }
            }
            if (code >= 1 && code <= 399) {
                o.fupto = -1;
                o.nsent = 0;
                o.state = S_ITO;
                continue;
            }
            send_bounce(n, code >= 500 ? F_FAILED : F_RETRY, result(o, line).c_str());
            stats_add(4, 3, 0);
            o.state = S_IQUIT;
            continue;
        case S_ITO: {
            int i = o.fupto + 1;
            while (i < static_cast<int>(o.rcpts.size()) && !o.rcpts[static_cast<size_t>(i)].cur) ++i;
            if (i >= static_cast<int>(o.rcpts.size())) {
                o.state = S_IDATA;
                continue;
            }
            o.fupto = i;
            send_rcptto(o, o.rcpts[static_cast<size_t>(i)]);
            o.state = S_TO_R;
            return;
        }
        case S_TO_R: {
            if (closing) { lost_in(n, o); continue; }
            if (iscont(line)) return;
            OutRcpt& r = o.rcpts[static_cast<size_t>(o.fupto)];
            if (code >= 1 && code <= 399) {
                archive_choice(o, r);
                ++o.nsent;
            } else {
                r.cur = 0;
                r.fresh = 1;
                r.state = code >= 500 ? F_FAILED : F_RETRY;
                r.uinfo = result(o, line);
                r.time = lib_timesec();
                ++r.rty;
            }
            o.state = S_ITO;
            continue;
        }
        case S_IDATA:
            if (closing) { lost_in(n, o); continue; }
            if (o.nsent > 0) {
                putline(o, "DATA");
                o.state = S_DATA_R;
                return;
            }
            send_bounce(n, F_FAILED,
                        fmt("510 No addresses accepted (from %s:%s)", o.dst.c_str(), o.dstip.c_str()).c_str());
            stats_add(4, 3, 0);
            o.state = S_IQUIT;
            continue;
        case S_DATA_R:
            if (closing) { lost_in(n, o); continue; }
            if (iscont(line)) return;
            if (code >= 1 && code <= 299) {
                LOG_DEBUG("out=%02d: DATA response unexpected: %s", n, line);
                return;
            }
            if (code >= 300 && code <= 399) {
                std::string path = g_io.qitm(o.msg);
                o.f = fopen(path.c_str(), "rb");
                if (!o.f) {
                    LOG_ERR("out=%02d: Can't read que item (%s):%s", n, path.c_str(), strerror(errno));
                    send_bounce(n, F_FAILED, fmt("577 can't read que file (from %s:%s)", o.dst.c_str(),
                                                 o.dstip.c_str()).c_str());
                    stats_add(4, 3, 0);
                    o.state = S_IQUIT;
                    continue;
                }
                o.datahack = 0;
                o.lastwrite = lib_timesec();
                o.f_seek = 0;
                o.gotbody = 0;
                o.lastlf = 1;
                g_io.sending(o.out, 1, n);
                if (logdata == 1) LOG_INFO("out=%02d: Sending data to %s.", n, o.dst.c_str());
                o.state = S_DATA_SEND;
                return;  // the first batch goes when the connection can take it
            }
            send_bounce(n, code >= 500 ? F_FAILED : F_RETRY, result(o, line).c_str());
            stats_add(4, 3, 0);
            o.state = S_IQUIT;
            continue;
        case S_DATA_SEND:
            if (closing) {
                if (o.f) fclose(o.f);
                o.f = nullptr;
                lost_in(n, o);
                continue;
            }
            if (!o.f) {
                // blocked after the last batch: only the dot is missing
                putline(o, o.lastlf ? "." : "\r\n.");
                o.state = S_DATA_SEND_R;
                g_io.sending(o.out, 0, n);
                return;
            }
            datasend(n, o);
            if (o.state == S_IQUIT) continue;
            return;
        case S_DATA_SEND_R:
            if (closing) { lost_in(n, o); continue; }
            if (iscont(line)) return;
            if (code >= 300 && code <= 399) {
                LOG_ERR("out=%02d: Possible sync problem after data: %s", n, line);
                return;
            }
            o.tookmsg = code >= 1 && code <= 299;
            send_bounce(n, code >= 1 && code <= 299 ? F_SENT : code >= 500 ? F_FAILED : F_RETRY,
                        result(o, line).c_str());
            stats_add(4, 5, 0);
            o.state = S_IQUIT;
            continue;
        case S_IQUIT:
            endtrans(n, o);
            if (o.state == S_RSET || o.state == S_INIT) continue;
            return;
        case S_RSET:
            putline(o, "RSET");
            o.state = S_RSET_R;
            return;
        case S_RSET_R:
            if (closing) { giveback(n, o, false); return; }
            if (iscont(line)) return;
            if (code >= 1 && code <= 399) {
                o.state = S_INIT;
                continue;
            }
            giveback(n, o, true);
            return;
        default:
            panic(o);
            return;
        }
    }
}

// ---- results ------------------------------------------------------------------------

int send_bounce(int n, int state, const char* reason) {
    if (n < 0 || n >= SEND_MAXOUT || !outs[n]) return 1;
    Out& o = *outs[n];
    int R = que_interval() / 60;
    int H = vkc_bget(M_RTYTIME);
    int C = H * 60 / R + 1;
    int W = vkc_bget(M_WARN);
    LOG_INFO("out=%02d: send_bounce called %d, %s", n, state, reason);
    int found = 0, sent = 0, failed = 0, retry = 0, thru = 0, skipping = 0;
    bool first = true, finishing = true;
    for (auto& r : o.rcpts) {
        ++found;
        bool intrans = r.cur == 1;
        if (intrans) {
            r.state = state;
            r.uinfo = reason;
            if (r.uinfo.size() > 511) r.uinfo.resize(511);
            r.time = lib_timesec();
            ++r.rty;
            r.fresh = 1;
        }
        if (r.state == F_RETRY) {
            if (r.rty >= C) {
                r.state = F_FAILED;
                r.fresh = 1;
                deliv_log(n, o, r, 1);
                ++failed;
            } else {
                ++retry;
            }
        } else if (r.state == F_FAILED) {
            // An earlier failure still in the file is counted, not logged again.
            if (r.fresh) deliv_log(n, o, r, 2);
            ++failed;
        } else if (r.state == F_SENT && intrans) {
            deliv_log(n, o, r, 0);
            ++sent;
            if (r.rty >= 0 && r.rty <= 19) ++rtysent[r.rty];
        } else {
            ++thru;
        }
        if (r.state != F_FAILED && r.state != F_SENT) finishing = false;
        if (intrans) r.cur = 0;
        if (first) {
            skipping = r.rty;
            first = false;
        } else if (skipping != r.rty) {
            skipping = -1;
        }
    }
    LOG_DEBUG("out=%02d: Outgoing transaction %d completed: %d found, %d sent, %d failed, %d retry, %d thru", n,
              skipping, found, sent, failed, retry, thru);
    // Reports go out when every recipient had the same number of attempts;
    // a pair whose counts never meet again is reported when it is finished,
    // so that no recipient goes unreported.
    if (skipping > 0)
        send_dsn(o, W > 0 && W < C && W == skipping ? 1 : 0, g_io.qitm(o.msg));
    else if (skipping == -1 && finishing)
        send_dsn(o, 0, g_io.qitm(o.msg));
    if (g_io.rewrite(n, skipping) == 1) {
        if (sent == 0 && failed > 0) {
            LOG_INFO("out=%02d: Outgoing transaction %d completed: FAILED %s", n, o.msg, reason);
            ++tottrash;
        } else {
            LOG_INFO("out=%02d: Outgoing transaction %d completed: OK %s", n, o.msg, reason);
            ++totsend;
        }
    }
    LOG_INFO("out=%02d: exiting send_bounce normally", n);
    return 1;
}

void send_printrty(FILE* f, int frag) {
    if (!f) return;
    fprintf(f, "\n");
    for (int k = 0; k < 20; ++k) {
        fprintf(f, "%5d messages were sent after %2d retries\n", rtysent[k], k);
        if (frag == 1) rtysent[k] = 0;
    }
    fprintf(f, "\n");
}

// ---- reply helpers ------------------------------------------------------------------

int send_replycode(const char* line) {
    if (!line) return 0;
    int code = 0;
    for (int i = 0; i < 9 && isdigit(static_cast<unsigned char>(line[i])); ++i) code = code * 10 + (line[i] - '0');
    return code;
}

std::string send_authplain(const std::string& user, const std::string& pass) {
    std::string out;
    return auth_plain_encode(user, pass, out) ? out : "";
}

namespace {

// The loop gives the outbound side its pass and tells a job when a channel
// it still uses goes.
[[maybe_unused]] const bool g_on_loop = [] {
    tcp_pass_hooks& h = tcp_pass();
    h.outbound = send_background;
    h.out_step = send_step;
    h.out_owns = [](int n, int c) { return !send_isfree(n) && send_usechan(n, c) ? 1 : 0; };
    return true;
}();

}  // namespace

}  // namespace tolmar
