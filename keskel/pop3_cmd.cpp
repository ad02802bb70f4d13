// pop3_cmd - the POP3 command dispatcher, transaction commands, RETR/TOP, QUIT
//
// Long outputs never hold the loop: a listing turn writes at most about 101
// lines, a transfer turn at most retr_chunk bytes, and a write refused
// because output is still pending ends the turn with nothing lost - the same
// line, or the same stored bytes, are converted and written again next turn.
// A transfer read is at most 4875 stored bytes, so its wire form (every LF
// given a CR, every line-start dot doubled, one Status line) stays below the
// 9999 bytes the channel layer can keep, and a write is never cut.  The
// stored bytes come with one positioned read for several of those reads, and
// a turn's text (with the status reply in front of the first) goes out in
// one write.
#include "keskel/pop3_cmd.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "common/libhooks.h"
#include "keskel/pop3_args.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_drop.h"
#include "keskel/pop3_folder.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_log.h"
#include "keskel/pop3_login.h"
#include "keskel/pop3_reply.h"
#include "keskel/pop3_tcp.h"
#include "keskel/store_conf.h"
#include "keskel/store_files.h"
#include "keskel/store_log.h"
#include "keskel/store_uinfo.h"
#include "keskel/store_util.h"
#include "keskel/store_vdom.h"

namespace keskel {

namespace {

inline constexpr int RETR_READ = 5000 - 125;

int g_uidl_counter1 = 0, g_uidl_counter2 = 0;
time_t g_lock_retry = 0;
void (*g_manager)(int, const char*, int) = nullptr;

pop3chan* P(int c) { return pchan_get(c); }

int nmsgs_of(pop3chan* p) { return p->msgs ? static_cast<int>(p->msgs->size()) : 0; }

msgrec* msg_at(pop3chan* p, int i) {
    if (!p->msgs || i < 0 || i >= static_cast<int>(p->msgs->size())) return nullptr;
    return &(*p->msgs)[static_cast<size_t>(i)];
}


std::string first_word(const char* args) {
    const char* r = args ? args : "";
    return get_nextword(&r);
}

// uidl_text - the stored X-UIDL value of message i, "" when none
std::string uidl_text(int c, int i) {
    msgrec* m = msg_at(P(c), i);
    if (!m || m->uidl == 0) return "";
    std::string buf;
    if (db_get(c, i, buf, m->uidl, 100) <= 0) return "";
    strip_crlf(buf);
    return buf.substr(0, 99);
}

std::string uidl_line(int c, int i, bool first_turn) {
    std::string t = uidl_text(c, i);
    char buf[160];
    if (t.empty()) {
        int& ctr = first_turn ? g_uidl_counter1 : g_uidl_counter2;
        snprintf(buf, sizeof buf, "%d %d", i + 1, ctr++);
    } else {
        snprintf(buf, sizeof buf, "%d %s", i + 1, t.c_str());
    }
    return buf;
}

// listing_turn - one turn of a LIST or UIDL listing from inmid on
//
// The turn's lines go out in one write: a system call (and, without the Nagle
// delay, a packet) for every line made a long listing cost far more than its
// bytes.  The batch stays below what the channel can keep, so the write is
// taken whole or, with output still pending, refused whole; then the same
// lines are made again next turn.
void listing_turn(int c, bool uidl, bool continued) {
    pop3chan* p = P(c);
    int n = nmsgs_of(p);
    int passed = 0;
    int first = p->inmid;
    std::string out;
    bool more = false;
    while (p->inmid < n) {
        int i = p->inmid;
        msgrec* m = msg_at(p, i);
        if (uidl && continued && check_corruption(c, i)) p->corruption = 1;
        if (m->deleted == 0) {
            std::string line;
            if (uidl) {
                line = uidl_line(c, i, !continued);
            } else {
                char b[64];
                snprintf(b, sizeof b, "%d %d", i + 1, db_getlen(c, i));
                line = b;
            }
            line += "\r\n";
            if (out.size() + line.size() + 3 > static_cast<size_t>(TCP_OUTBUF)) {
                more = true;  // this message starts the next turn
                break;
            }
            out += line;
        }
        p->inmid++;
        if (++passed > 100) {
            more = p->inmid < n;
            break;
        }
    }
    if (!more) out += ".\r\n";
    if (!out.empty() && tcp_write(c, out.data(), static_cast<int>(out.size())) == 0) {
        p->inmid = first;
        more = true;
    }
    if (more) {
        tcp_set_state(c, T_INCMD);
        p->incmd = uidl ? I_UIDL : I_LIST;
        return;
    }
    if (continued || tcp_state(c) == T_INCMD) {
        tcp_set_state(c, T_NEXTCMD);
        p->incmd = I_IDLE;
    }
}

void totals(pop3chan* p, int c, int* count, int* size) {
    *count = *size = 0;
    for (int i = 0; i < nmsgs_of(p); i++) {
        if ((*p->msgs)[static_cast<size_t>(i)].deleted == 0) {
            (*count)++;
            *size += db_getlen(c, i);
        }
    }
}

void end_transfer(int c) {
    pop3chan* p = P(c);
    tcp_set_state(c, T_NEXTCMD);
    p->incmd = I_IDLE;
    p->intop = 0;
}

// retr_abort - end a transfer that cannot go on, so the client is not left waiting
void retr_abort(int c) {
    pop3chan* p = P(c);
    msgrec* m = msg_at(p, p->inmid);
    if (m && p->upto < m->size)
        emsg("retr_chunk: msg=%d bin=%d for %s size=%d upto=%d", p->inmid, p->cbin, p->user.c_str(), m->size,
             p->upto);
    if (tcp_write(c, ".\r\n", 3) >= 3) end_transfer(c);
}

void commit_steps(pop3chan* p, bool* failed) {
    close1_midx(p);
    int nc = compact_bins(p);
    if (nc > 0) imsg("%d bins compacted\n", nc);
    *failed = !close_indexes(p);
}

}  // namespace

void cmd_set_manager_hook(void (*fn)(int, const char*, int)) { g_manager = fn; }

int db_lookup(int n) { return n <= 0 ? -1 : n - 1; }

int db_getlen(int c, int i) {
    pop3chan* p = P(c);
    msgrec* m = p ? msg_at(p, i) : nullptr;
    if (!m) return 0;
    int len = m->size;
    if (!p->crlf_stored) len += m->nlines + m->hdrlines;
    if (ptrue("add_status")) len += m->read ? 12 : 11;
    return len;
}

int db_get(int c, int i, std::string& buf, int off, int size) {
    pop3chan* p = P(c);
    buf.clear();
    msgrec* m = p ? msg_at(p, i) : nullptr;
    if (!m || off < 0 || off >= m->size || size < 2) return 0;
    if (!openbin(p, static_cast<long>(m->offset) + off, m->bin)) {
        emsg("db_get: openbin failed\n");
        return 0;
    }
    std::vector<char> b(static_cast<size_t>(size));
    if (!fgets(b.data(), size, p->binf.get())) {
        if (ferror(p->binf.get())) emsg("db_get; fgets failed\n");
        return 0;
    }
    buf = b.data();
    return static_cast<int>(buf.size());
}

int db_get_expect(int c, int i, std::string& buf, int off, int size, const char* text) {
    int tl = static_cast<int>(strlen(text));
    if (off < tl) return 0;
    pop3chan* p = P(c);
    msgrec* m = p ? msg_at(p, i) : nullptr;
    if (!m) return 0;
    if (openbin(p, static_cast<long>(m->offset) + off - tl, m->bin)) {
        std::string got(static_cast<size_t>(tl), '\0');
        if (fread(got.data(), 1, got.size(), p->binf.get()) == got.size() && got == text) return 1;
    }
    db_get(c, i, buf, off, size);
    return 0;
}

int check_corruption(int c, int n) {
    if (!ptrue("check_corruption")) {
        dmsg("Not checking bin files for corruption for user");
        return 0;
    }
    pop3chan* p = pchan_get(c);
    if (!p || !p->msgs || n < 0 || n >= static_cast<int>(p->msgs->size())) return 0;
    dmsg("Checking message %d for UIDL...", n);
    const msgrec& m = (*p->msgs)[static_cast<size_t>(n)];
    if (m.deleted == 1) return 0;
    std::string buf;
    if (m.uidl == 0 || !db_get_expect(c, n, buf, m.uidl, 100, "X-UIDL: ")) {
        emsg("ERROR: Bad UIDL retrieved, corruption found in records");
        return 1;
    }
    return 0;
}

size_t retr_convert(const char* in, size_t n, char prev, bool more, RetrConv& st, std::string& out) {
    size_t end = n;
    // a final LF waits for the byte after it (header end, line-start dot)
    if (more && n > 1 && in[n - 1] == '\n') end = n - 1;
    st.hdr_end = false;
    st.top_done = false;
    bool placed = !st.inhdrs;
    // whole runs between LFs are copied at once; a line-start dot is doubled
    // and a bare LF gets its CR in front
    size_t i = 0;
    while (i < end) {
        if (prev == '\n' && in[i] == '.') out += '.';
        const void* hit = memchr(in + i, '\n', end - i);
        if (!hit) {
            out.append(in + i, end - i);
            break;
        }
        size_t lf = static_cast<size_t>(static_cast<const char*>(hit) - in);
        out.append(in + i, lf - i);
        if ((lf > i ? in[lf - 1] : prev) != '\r') out += '\r';
        out += '\n';
        prev = '\n';
        i = lf + 1;
        if (st.sndlines > 0 && --st.sndlines == 0) {
            st.top_done = true;
            return i;
        }
        if (!placed && i < n && (in[i] == '\r' || in[i] == '\n')) {
            if (st.add_status) out += st.msg_read ? "Status: RO\r\n" : "Status: U\r\n";
            placed = true;
            st.hdr_end = true;
        }
    }
    return end;
}

namespace {

// One turn's wire text goes out in one write.  Each read's share of it is a
// piece, with the transfer state after it: what the socket does not take at
// once is kept up to the end of the piece it stops in (a piece is below what
// the channel can keep), and the pieces after that are dropped, to be read
// and converted again next turn.
struct Piece {
    size_t end;     // end of the piece in the turn's text
    int upto;       // the transfer state once the piece is out
    int sndlines;
    bool hdr_end;
    bool finished;
};

struct Turn {
    std::string text;
    std::vector<Piece> pieces;
    // the stored bytes at hand: message bytes [from, from + len) in data
    // (which only grows, so a turn neither allocates nor clears it)
    std::vector<char> data;
    long from = 0;
    size_t len = 0;
    const msgrec* primed = nullptr;  // read for this message's next turn (RETR's check)
};

// Kept between turns (the loop is single-threaded), so a transfer allocates nothing.
Turn g_turn;

// One system read of a transfer covers several reads of the conversion.
constexpr long TURN_READ = 16384;
// A turn's text is written once it has grown this long (large retr_chunk settings).
constexpr size_t TURN_WRITE = 32768;

// turn_write - write the turn's text and take on the state of the pieces that
// went out or are kept: 1 all written (the turn may go on), 0 the rest waits,
// -1 the channel failed
int turn_write(int c, pop3chan* p, msgrec* m) {
    Turn& t = g_turn;
    if (t.text.empty()) return 1;
    if (tcp_outlen(c) > 0) {
        // refused: the same bytes are read and converted again next turn
        t.text.clear();
        t.pieces.clear();
        return 0;
    }
    // a status reply with no text behind it (the first read failed) is a piece of its own
    if (t.pieces.empty()) t.pieces.push_back({t.text.size(), p->upto, p->sndlines, false, false});
    int n = tcp_send_now(c, t.text.data(), static_cast<int>(t.text.size()));
    if (n < 0) return -1;
    size_t sent = static_cast<size_t>(n);
    size_t taken = t.pieces.size();
    int result = 1;
    for (size_t k = 0; k < t.pieces.size(); k++) {
        if (t.pieces[k].end <= sent) continue;
        // the piece the socket stopped in is kept whole; the later ones are dropped
        size_t rest = t.pieces[k].end - sent;
        if (tcp_buff(c, t.text.data() + sent, static_cast<int>(rest)) != static_cast<int>(rest)) {
            // cannot happen with pieces of this size; ending the transfer is safer than resending
            emsg("cmd_retr_chunk: sent a partial line");
            t.text.clear();
            t.pieces.clear();
            if (m) p->upto = m->size;
            retr_abort(c);
            return 0;
        }
        taken = k + 1;
        result = 0;
        break;
    }
    bool finished = false;
    for (size_t k = 0; k < taken; k++) {
        const Piece& pc = t.pieces[k];
        p->upto = pc.upto;
        p->sndlines = pc.sndlines;
        if (pc.hdr_end) {
            if (!p->intop) m->read = 1;
            p->inhdrs = 0;
        }
        finished = pc.finished;
    }
    t.text.clear();
    t.pieces.clear();
    if (taken > 0) tcp_timeout(c);
    if (finished) {
        end_transfer(c);
        return 0;
    }
    return result;
}

// turn_bytes - the stored bytes [from, from + n) of the message, read ahead
// when they are not at hand; null when they cannot be read (logged)
const char* turn_bytes(pop3chan* p, msgrec* m, long from, int n, int want) {
    Turn& t = g_turn;
    if (from >= t.from && from + n <= t.from + static_cast<long>(t.len)) return t.data.data() + (from - t.from);
    int fd = openbin_fd(p, m->bin);
    if (fd < 0) {
        emsg("db_get: openbin failed\n");
        return nullptr;
    }
    long len = m->size - from < TURN_READ ? m->size - from : TURN_READ;
    if (len < n) len = n;
    if (t.data.size() < static_cast<size_t>(len)) t.data.resize(static_cast<size_t>(len));
    t.from = from;
    t.len = 0;
    size_t got = 0;
    while (got < static_cast<size_t>(len)) {
        ssize_t r = pread(fd, t.data.data() + got, static_cast<size_t>(len) - got,
                          static_cast<off_t>(m->offset) + from + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (got >= static_cast<size_t>(n)) break;
            if (r < 0)
                emsg("retr chunk: fread failed wanted %d bytes", want);
            else
                emsg("retr_chunk: unexpected eof reached wanted %d bytes", want);
            return nullptr;
        }
        got += static_cast<size_t>(r);
    }
    t.len = got;
    return t.data.data();
}

}  // namespace

void cmd_retr_chunk(int c, const std::string& lead) {
    pop3chan* p = P(c);
    msgrec* m = msg_at(p, p->inmid);
    Turn& t = g_turn;
    if (lead.empty() && tcp_outlen(c) > 0) return;  // nothing can be written this turn
    t.text = lead;
    t.pieces.clear();
    if (t.primed != m || !m) t.len = 0;
    t.primed = nullptr;
    if (!m) {
        if (turn_write(c, p, m) > 0) retr_abort(c);
        return;
    }
    int chunk = pint("retr_chunk");
    if (chunk <= 0) chunk = 10000;
    bool add_status = ptrue("add_status");
    int upto = p->upto, sndlines = p->sndlines;
    bool inhdrs = p->inhdrs != 0;
    int sent = 0;
    while (sent < chunk) {
        int left = m->size - upto;
        if (left < 1 || sndlines == 0) {
            // nothing left to convert: only the terminator is due
            t.text += ".\r\n";
            t.pieces.push_back({t.text.size(), upto, sndlines, false, true});
            break;
        }
        int back = upto > 0 ? 1 : 0;
        int want = left < RETR_READ ? left : RETR_READ;
        const char* buf = turn_bytes(p, m, upto - back, want + back, want);
        if (!buf) {
            if (turn_write(c, p, m) > 0) retr_abort(c);
            return;
        }
        char prev = back ? buf[0] : '\n';
        RetrConv st;
        st.sndlines = sndlines;
        st.inhdrs = inhdrs;
        st.add_status = add_status;
        st.msg_read = m->read != 0;
        size_t before = t.text.size();
        bool more = want < left;
        size_t used = retr_convert(buf + back, static_cast<size_t>(want), prev, more, st, t.text);
        if (used == 0) emsg("retr_chunk: in=0?");
        bool finished = st.top_done || upto + static_cast<int>(used) >= m->size;
        if (finished) {
            char last = used > 0 ? buf[static_cast<size_t>(back) + used - 1] : prev;
            if (last != '\n') {
                emsg("retr: [%d]{%s} msg %d not ending with lf sent %d of %d adding crlf %d,%d", c, p->user.c_str(),
                     p->inmid, upto + static_cast<int>(used), m->size, last, 0);
                t.text += "\r\n";
            }
            t.text += ".\r\n";
        }
        upto += static_cast<int>(used);
        sndlines = st.sndlines;
        if (st.hdr_end) inhdrs = false;
        t.pieces.push_back({t.text.size(), upto, sndlines, st.hdr_end, finished});
        if (finished) break;
        sent += static_cast<int>(t.text.size() - before);
        if (t.text.size() >= TURN_WRITE && turn_write(c, p, m) <= 0) return;
    }
    turn_write(c, p, m);
}

namespace {

// first_turn - the status reply and the first turn of a transfer
void first_turn(int c, const std::string& status) {
    if (tcp_outlen(c) == 0) {
        cmd_retr_chunk(c, status);
        return;
    }
    // behind output still pending: the reply waits with it, the text for the next turn
    if (tcp_buff(c, status.data(), static_cast<int>(status.size())) != static_cast<int>(status.size()))
        emsg("retr: [%d] no room for the reply behind the pending output", c);
}

}  // namespace

namespace {

// retr_check - check_corruption for a message about to be sent: when its
// UIDL header lies within the first read of the transfer, that one read
// serves the check and the first turn
int retr_check(int c, pop3chan* p, int i) {
    msgrec* m = msg_at(p, i);
    constexpr int tl = 8;  // "X-UIDL: "
    if (!m || m->deleted == 1 || !ptrue("check_corruption") || m->uidl < tl || m->uidl > m->size ||
        m->uidl > TURN_READ)
        return check_corruption(c, i);
    g_turn.len = 0;
    const char* b = turn_bytes(p, m, 0, m->uidl, m->uidl);
    if (b && memcmp(b + m->uidl - tl, "X-UIDL: ", tl) == 0) {
        g_turn.primed = m;
        return 0;
    }
    g_turn.len = 0;
    return check_corruption(c, i);
}

}  // namespace

void cmd_retr(int c, const char* args) {
    pop3chan* p = P(c);
    int i;
    std::string shown;
    msg_arg(first_word(args), nmsgs_of(p), i, shown);
    if (retr_check(c, p, i)) p->corruption = 1;
    if (pevent("retr")) imsg("%s -> RETR %s", p->user.c_str(), printable(args).c_str());
    msgrec* m = msg_at(p, i);
    if (!m) {
        reply_num(c, "-ERR invalid message number %d", shown);
        return;
    }
    int n = i + 1;
    if (m->deleted != 0) {
        reply_int(c, "-ERR message %d is marked as deleted or moved", n);
        return;
    }
    int len = db_getlen(c, i);
    std::string status = tcp_reply_line(c, reply_format("+OK %d octets", len));
    p->msgs_sent++;
    p->bytes_sent += len;
    if (p->hna < n) p->hna = n;
    tcp_set_state(c, T_INCMD);
    p->sndlines = -1;
    p->incmd = I_RETR;
    p->inmid = i;
    p->upto = 0;
    p->inhdrs = 1;
    p->intop = 0;
    first_turn(c, status);
    g_turn.primed = nullptr;  // a first turn that waits reads again
    m->read = 1;
}

void cmd_top(int c, const char* args) {
    pop3chan* p = P(c);
    const char* r = args ? args : "";
    std::string w1 = get_nextword(&r);
    std::string w2 = get_nextword(&r);
    int lines = count_arg(w2);
    dmsg("nlines = %d\n", lines);
    int i;
    std::string shown;
    msg_arg(w1, nmsgs_of(p), i, shown);
    if (check_corruption(c, i)) p->corruption = 1;
    msgrec* m = msg_at(p, i);
    if (!m) {
        reply_num(c, "-ERR no such message %d", shown);
        return;
    }
    int n = i + 1;
    if (m->deleted != 0) {
        reply_int(c, "-ERR message %d is marked as deleted or moved", n);
        return;
    }
    std::string status = tcp_reply_line(c, reply_format("+OK %d octets", db_getlen(c, i)));
    tcp_set_state(c, T_INCMD);
    long long countdown = static_cast<long long>(lines) + m->hdrlines;
    p->sndlines = countdown > INT_MAX ? INT_MAX : static_cast<int>(countdown);
    p->incmd = I_RETR;
    p->inmid = i;
    p->upto = 0;
    p->inhdrs = 1;
    p->intop = 1;
    first_turn(c, status);
    if (ptrue("top_status")) m->read = 1;
}

void cmd_stat(int c) {
    pop3chan* p = P(c);
    if (p->nmsgs > 1000) dmsg("stat: nmsgs=%d", p->nmsgs);
    if (p->nmsgs > 0 && !p->msgs) {
        emsg("mrec=0");
        reply_text(c, "-ERR internal KESKEL error 1 please report");
        return;
    }
    int count, size;
    totals(p, c, &count, &size);
    char buf[80];
    snprintf(buf, sizeof buf, "+OK %d %d", count, size);
    tcp_write_str(c, buf);
    if (pevent("stat")) imsg("%s -> STAT (%d msgs)", p->user.c_str(), count);
}

// start_listing - the "+OK count (size)" head of a LIST or UIDL listing,
// then its first turn
static void start_listing(int c, pop3chan* p, bool uidl) {
    int count, size;
    totals(p, c, &count, &size);
    char buf[80];
    snprintf(buf, sizeof buf, "+OK %d (%d)", count, size);
    tcp_write_str(c, buf);
    p->inmid = 0;
    listing_turn(c, uidl, false);
}

void cmd_list(int c, const char* args) {
    pop3chan* p = P(c);
    int i;
    std::string shown;
    if (msg_arg(first_word(args), nmsgs_of(p), i, shown) != MsgArg::none) {
        if (pevent("listn")) imsg("%s -> LIST %s (%d msgs)", p->user.c_str(), printable(args).c_str(), nmsgs_of(p));
        msgrec* m = msg_at(p, i);
        if (!m || m->deleted != 0) {
            reply_text(c, "-ERR invalid message number");
            return;
        }
        char buf[80];
        snprintf(buf, sizeof buf, "+OK %d %d", i + 1, db_getlen(c, i));
        tcp_write_str(c, buf);
        return;
    }
    if (pevent("list")) imsg("%s -> LIST (%d msgs)", p->user.c_str(), nmsgs_of(p));
    if (nmsgs_of(p) == 0) {
        tcp_write_str(c, "+OK 0 (0)\r\n.");
        return;
    }
    start_listing(c, p, false);
}

void cmd_list_cont(int c) {
    pop3chan* p = P(c);
    dmsg("cmd_list_cont %d/%d", p->inmid, nmsgs_of(p));
    listing_turn(c, false, true);
}

void cmd_uidl(int c, const char* args) {
    pop3chan* p = P(c);
    if (pevent("uidl")) imsg("%s -> UIDL %s", p->user.c_str(), printable(args).c_str());
    int i;
    std::string shown;
    if (msg_arg(first_word(args), nmsgs_of(p), i, shown) != MsgArg::none) {
        if (i >= 0 && check_corruption(c, i)) p->corruption = 1;
        msgrec* m = msg_at(p, i);
        if (!m || m->deleted != 0) {
            reply_text(c, "-ERR invalid message number");
            return;
        }
        tcp_write_str(c, "+OK " + uidl_line(c, i, true));
        return;
    }
    for (int k = 0; k < nmsgs_of(p); k++)
        if (check_corruption(c, k)) p->corruption = 1;
    start_listing(c, p, true);
}

void cmd_uidl_cont(int c) {
    pop3chan* p = P(c);
    dmsg("cmd_uidl_cont %d/%d", p->inmid, nmsgs_of(p));
    listing_turn(c, true, true);
}

void cmd_dele(int c, const char* args) {
    pop3chan* p = P(c);
    std::string w = first_word(args);
    if (w == "all") {
        // moved messages (-1) stay moved: RSET must give back exactly what was here
        for (int i = 0; i < nmsgs_of(p); i++)
            if ((*p->msgs)[static_cast<size_t>(i)].deleted == 0) (*p->msgs)[static_cast<size_t>(i)].deleted = 1;
        reply_int(c, "+OK %d messages deleted", nmsgs_of(p));
        return;
    }
    int i;
    std::string shown;
    msg_arg(w, nmsgs_of(p), i, shown);
    msgrec* m = msg_at(p, i);
    if (!m) {
        reply_text(c, "-ERR invalid message number");
        return;
    }
    if (m->deleted != 0) {
        reply_int(c, "-ERR message %d already deleted or moved", i + 1);
        return;
    }
    m->deleted = 1;
    tcp_write_str(c, my_lang_get("+OK "));
    if (pevent("dele")) imsg("%s -> DELE %s", p->user.c_str(), printable(args).c_str());
}

void cmd_rset(int c) {
    pop3chan* p = P(c);
    int changed = p->hna != p->s_hna;
    p->hna = p->s_hna;
    for (int i = 0; i < nmsgs_of(p); i++) {
        msgrec& m = (*p->msgs)[static_cast<size_t>(i)];
        if (m.read != m.s_read) changed = 1;
        m.read = m.s_read;
        if (m.deleted == 1) {
            m.deleted = m.s_deleted;
            changed = 1;
        }
    }
    tcp_write_str(c, my_lang_get("+OK "));
    if (pevent("rset")) imsg("%s -> RSET (%d)", p->user.c_str(), changed);
}

void cmd_last(int c) {
    pop3chan* p = P(c);
    if (p->hna > nmsgs_of(p)) {
        emsg("cmd_last: hna for %s too high setting to 0", p->user.c_str());
        p->hna = 0;
    }
    reply_int(c, "+OK %d", p->hna);
    if (pevent("last")) imsg("%s -> LAST", p->user.c_str());
}

namespace {

// A QUIT whose index rewrite is being synced by the workers: the session
// (channel and the wait's id, which the record holds) and the staged files.
// The quota record goes with them when nothing after the reply changes the
// bins.  Bins the commit left empty are removed by a last job once both
// indexes are in place, still before the reply and the release of the user.
struct QuitWait {
    int chan = -1;
    uint64_t serial = 0;    // the record's quitsync while it waits for this
    uint64_t bid = 0, mid = 0, qid = 0;  // the jobs of the two index files and the quota record
    StagedIndexes staged;
    UinfoStaged quota;
    bool quota_done = false;  // the quota record is staged (or says so already)
    std::vector<std::string> emptied;  // bins to remove after the rewrite
    uint64_t eid = 0;       // the job removing them
    int ok = -1;            // the rewrite's result once both index jobs are back
    int left = 2;           // jobs not yet back
};
std::unique_ptr<SyncPool> g_qpool;
SyncPool::Hook g_qhook;
std::map<uint64_t, std::shared_ptr<QuitWait>> g_qwait;  // by job id, both jobs of a QUIT
uint64_t g_qserial = 0;

// quit_end - QUIT after the commit: the reply, the copy-backs, the quota
// record and the close.  trans: the session was in the transaction state.
void quit_end(int c, bool trans, bool failed, bool quota_done = false) {
    pop3chan* p = P(c);
    bool drop_done = false;
    if (!trans) {
        reply_text(c, p->corruption ? "-ERR Fixing corruption - please try again soon" : "+OK bye");
    } else if (failed) {
        uinfo_free();
        pchan_close(c);
        reply_text(c, "-ERR error during quit");
    } else {
        if (p->corruption) {
            reply_text(c, "-ERR Fixing corruption - please try again soon");
        } else {
            char buf[200];
            snprintf(buf, sizeof buf, reply_fmt("+OK bye %s").c_str(), vdm(p->user.c_str()).c_str());
            tcp_write_str(c, buf);
        }
        if (*plist("drop_users") && p->drop_user) {
            imsg("%s is a drop_user, converting msgs to drop file", p->user.c_str());
            cmd_drop(p, 0);
            drop_done = true;
        }
    }
    if (p->corruption == 1 && !drop_done && p->msgs) {
        cmd_drop(p, 0);
        emsg("corruption detected - user %s disconnected and re-dropped", p->user.c_str());
    }
    if (quota_done)
        uinfo_owner(p->uid, p->gid, uinfo_path(p).c_str());
    else if (p->state == S_UPDATE || p->state == S_TRANS)
        save_quota(p);
    uinfo_free();
    pchan_close(c);
    tcp_close(c);
}

// stage_quota - the quota record of a session after its commit into w, to be
// synced with the indexes; not when the reply is followed by a conversion of
// the messages into the drop, which changes the bins
void stage_quota(pop3chan* p, QuitWait& w) {
    if (p->corruption || (*plist("drop_users") && p->drop_user)) return;
    std::string ui = uinfo_path(p);
    int r = uinfo_stage(ui.c_str(), "used", std::to_string(quota_usage(p)).c_str(), w.quota);
    if (r < 0) return;  // logged: quit_end tries again in the loop
    w.quota_done = true;
    if (r == 0) return;
    w.qid = g_qpool->submit(w.quota.job);
    w.left++;
}

void remove_bins(const std::vector<std::string>& bins) {
    for (const std::string& b : bins)
        if (unlink(b.c_str()) != 0 && errno != ENOENT) emsg("compact_bins: Cant delete empty bin %s", b.c_str());
}

// quit_commit - the commit of QUIT; true when its index rewrite went to the
// sync workers (quit_end then runs from quit_sync_poll), else *failed says
// how the rewrite in the loop went
bool quit_commit(int c, pop3chan* p, bool* failed) {
    close1_midx(p);
    auto w = std::make_shared<QuitWait>();
    int nc = compact_bins(p, &w->emptied);
    if (nc > 0) imsg("%d bins compacted\n", nc);
    w->chan = c;
    if (!stage_indexes(p, w->staged)) {
        *failed = !close_indexes(p);
        if (!*failed) remove_bins(w->emptied);
        return false;
    }
    if (!g_qpool) {
        g_qpool = std::make_unique<SyncPool>(4);
        if (g_qhook) g_qpool->set_hook(g_qhook);
    }
    // both jobs name the bin directory: the pool syncs it once for both renames
    w->bid = g_qpool->submit(w->staged.bidx.job);
    w->mid = g_qpool->submit(w->staged.midx.job);
    stage_quota(p, *w);
    w->serial = p->quitsync = ++g_qserial;
    g_qwait[w->bid] = w;
    g_qwait[w->mid] = w;
    if (w->qid) g_qwait[w->qid] = w;
    tcp_set_state(c, T_QUITSYNC);
    return true;
}

}  // namespace

int quit_sync_fd() { return g_qpool && !g_qwait.empty() ? g_qpool->fd() : -1; }

int quit_sync_poll() {
    if (!g_qpool || g_qwait.empty()) return 0;
    int n = 0;
    for (SyncJob& j : g_qpool->take()) {
        auto it = g_qwait.find(j.id);
        if (it == g_qwait.end()) continue;
        std::shared_ptr<QuitWait> w = it->second;
        g_qwait.erase(it);
        if (j.id == w->qid) {
            uinfo_staged_done(w->quota, j);
        } else if (j.id == w->eid) {
            for (size_t i = 0; i < j.unlinked.size() && i < j.unlinks.size(); i++)
                if (j.unlinked[i] != 0 && j.unlinked[i] != ENOENT)
                    emsg("compact_bins: Cant delete empty bin %s", j.unlinks[i].c_str());
        } else {
            StagedIndexes::File& f = j.id == w->bid ? w->staged.bidx : w->staged.midx;
            f.job.err = j.err;
            f.job.failed = j.failed;
            f.job.renamed = j.renamed;
        }
        if (--w->left > 0) continue;
        int c = w->chan;
        pop3chan* p = pchan_get(c);
        // the session may have been ended meanwhile, its channel taken by
        // another (and the user's bins with it: the emptied ones are left to
        // the next commit)
        bool mine = p && tcp_isopen(c) && tcp_state(c) == T_QUITSYNC && p->quitsync == w->serial;
        if (w->ok < 0) {
            w->ok = staged_done(mine ? p : nullptr, w->staged);
            if (mine && w->ok && !w->emptied.empty()) {
                SyncJob e;
                e.unlinks = std::move(w->emptied);
                w->eid = g_qpool->submit(std::move(e));
                g_qwait[w->eid] = w;
                w->left = 1;
                continue;
            }
        }
        int ok = w->ok;
        if (!mine) {
            dmsg("quit commit of %s: its session has gone", w->staged.user.c_str());
            continue;
        }
        p->quitsync = 0;
        setchan(c);
        vkc_set_did(p->did);
        tcp_set_state(c, T_NEXTCMD);
        quit_end(c, true, !ok, w->quota_done);
        vkc_set_did(0);
        n++;
    }
    return n;
}

void quit_sync_set_hook(SyncPool::Hook hook) {
    g_qhook = hook;
    if (g_qpool) g_qpool->set_hook(std::move(hook));
}

size_t quit_sync_pending() { return g_qwait.size(); }

void cmd_quit(int c) {
    pop3chan* p = P(c);
    if (p->state != S_TRANS) {
        quit_end(c, false, false);
        return;
    }
    p->state = S_UPDATE;
    if (p->midxf) {
        emsg("quit: midxf open");
        p->midxf.reset();
    }
    if (p->bidxf) {
        dmsg("quit: bidxf open");
        p->bidxf.reset();
    }
    bool loaded = p->msgs && p->bins;
    if (pevent("quit")) imsg("%s -> QUIT (%d)", p->user.c_str(), (p->clean || !loaded) ? 1 : 0);
    if (p->mhbna) {
        dmsg("writing to user.inf hbna for %s is now %d", p->user.c_str(), p->hbna);
        std::string inf = p->drop_dir.substr(0, 123) + "_inf";
        uinfo_set(inf.c_str(), "hbna", std::to_string(p->hbna).c_str());
        uinfo_owner(p->uid, p->gid, inf.c_str());
    }
    bool failed = false;
    if (!p->clean) {
        if (!loaded)
            dmsg("quit: msg or bin idx not loaded so must be clean");
        else if (quit_commit(c, p, &failed))
            return;
    }
    quit_end(c, true, failed);
}

void cmd_quit2(int c) {
    pop3chan* p = P(c);
    p->hna = p->s_hna;
    for (int i = 0; i < nmsgs_of(p); i++) {
        msgrec& m = (*p->msgs)[static_cast<size_t>(i)];
        m.read = m.s_read;
        if (m.deleted == 1) m.deleted = m.s_deleted;
    }
    if (p->midxf) {
        dmsg("quit2: midxf open");
        p->midxf.reset();
    }
    if (p->bidxf) {
        dmsg("quit2: bidxf open");
        p->bidxf.reset();
    }
    bool loaded = p->msgs && p->bins;
    bool failed = false;
    if (!p->clean && loaded) {
        commit_steps(p, &failed);
        if (failed) {
            // the user's lock and files are released all the same, or they would leak
            emsg("quit2: commit failed for %s", p->user.c_str());
        } else if (p->mhbna) {
            dmsg("writing to user.inf hbna for %s is now %d", p->user.c_str(), p->hbna);
            std::string inf = p->drop_dir.substr(0, 123) + "_inf";
            uinfo_set(inf.c_str(), "hbna", std::to_string(p->hbna).c_str());
            uinfo_owner(p->uid, p->gid, inf.c_str());
        }
    } else if (!p->clean) {
        dmsg("quit2: msg or bin idx not loaded so must be clean");
    }
    if (p->fldrs) imsg("had fldrs");
    p->fldrs.reset();
    if (p->bins) imsg("had bins");
    if (p->binf) imsg("had binf");
    p->binf.reset();
    if (p->mf) imsg("had mf");
    p->mf.reset();
    if (!failed && *plist("drop_users") && p->drop_user) {
        imsg("%s is a drop_user, converting msgs to drop file", p->user.c_str());
        cmd_drop(p, 0);
    }
    p->bins.reset();
    if (p->msgs) imsg("had msgs");
    p->msgs.reset();
    free_user_lock(c);
    save_quota(p);
    uinfo_free();
    pchan_nbinf_reset();
}

void tcp_incmd(int c) {
    pop3chan* p = P(c);
    if (!p) return;
    switch (p->incmd) {
    case I_RETR:
        cmd_retr_chunk(c);
        break;
    case I_LIST:
        cmd_list_cont(c);
        break;
    case I_UIDL:
        cmd_uidl_cont(c);
        break;
    case I_PASS:
        if (p->state == S_LCKWAIT) {
            time_t now = lib_timesec();
            if (now < g_lock_retry) break;
            g_lock_retry = now + 5;
            dmsg("trying lock check for %s again", p->user.c_str());
            int r = other_checks(c, 1);
            if (r == 0) {
                tcp_set_state(c, T_NEXTCMD);
                p->state = S_AUTH2;
                p->incmd = I_NONE;
            } else if (r == 1) {
                tcp_set_state(c, T_NEXTCMD);
                p->state = S_TRANS;
                p->incmd = I_NONE;
            } else if (r == -1) {
                tcp_set_state(c, T_INCMD);
                p->state = S_SLVWAIT;
                p->incmd = I_NONE;
            }
        }
        break;
    default:
        break;
    }
}

// cmd_apop - USER with the name, then PASS with the digest; the process
// checks the digest against the session's stamp
void cmd_apop(int c, const std::string& args) {
    pop3chan* p = P(c);
    p->isapop = 1;
    const char* r = args.c_str();
    std::string user = get_nextword(&r);
    std::string digest = get_nextword(&r);
    dmsg("APOP authorisation, channel = %d,user = {%s}, isapop = %d", c, printable(user).c_str(), p->isapop);
    cmd_user(c, user.c_str());
    if (p->state != S_AUTH2) return;
    dmsg("apop check, chan = %d, digest = {%s}", c, "xxxxxx");
    if (p->isapop) {
        cmd_pass(c, digest.c_str());
    } else {
        reply_text(c, "-ERR apop Fatal error not logged in");
        emsg("-ERR Fatal error not logged in - got to apop check illegally!\n");
    }
}

namespace {

// The session's verbs.  A line runs the first entry with its word whose
// states include the session's; a word with no entry for the state gets that
// state's refusal.  The log flags say how the data log shows the line's
// arguments (credentials are never shown), whatever the state.
enum : unsigned {
    IN_AUTH1 = 1u << S_AUTH1,
    IN_AUTH2 = 1u << S_AUTH2,
    IN_TRANS = 1u << S_TRANS,
    IN_AUTH = IN_AUTH1 | IN_AUTH2,
    IN_OTHER = 0x80u,  // a state value outside the enum
    IN_ANY = 0xffu,    // every state, the waits and S_IDLE too
    IN_NOT_QUITTABLE = IN_ANY & ~(IN_AUTH1 | IN_TRANS),
};
enum : unsigned {
    V_READS = 1,         // the session is no longer clean (QUIT rewrites its indexes)
    V_LOG_NONE = 2,      // "PASS xxxxxx"
    V_LOG_FIRST = 4,     // the first argument, the rest masked (a digest)
    V_LOG_NOT_FIRST = 8, // the first argument masked (an answer to a challenge)
    V_LOG_ONLY_FIRST = 16,  // the first argument alone (an AUTH mechanism)
    V_ENDS = 32,         // the connection is closed: nothing follows the handler
};
struct Verb {
    const char* word;
    void (*run)(int c, pop3chan* p, const std::string& args);
    unsigned states;
    unsigned flags;
};

// quit_unready - QUIT before a login finished or after the update began:
// nothing to commit, the connection just ends
void v_quit_unready(int c, pop3chan* p, const std::string&) {
    tcp_write_str(c, "+OK");
    imsg("Recieved QUIT from ip=%s while not in transaction state disconnecting...", tcp_ip_num(c));
    p->state = S_IDLE;
    p->did = 0;
    vkc_set_did(0);
    tcp_close(c);
}
void v_quit(int c, pop3chan*, const std::string&) { cmd_quit(c); }
void v_noop(int c, pop3chan*, const std::string&) { tcp_write_str(c, "+OK"); }
void v_xtrauth(int c, pop3chan* p, const std::string&) {
    unsigned v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) v = static_cast<unsigned>(lib_msecs());
    p->token = static_cast<int>(v % 99999999) + 1;  // 0 means "none issued"
    char buf[40];
    snprintf(buf, sizeof buf, "token %d", p->token);
    tcp_write_str(c, buf);
}
void v_keskelxtra(int c, pop3chan*, const std::string& args) {
    if (g_manager)
        g_manager(c, args.c_str(), 0);
    else
        reply_text(c, "-ERR manager commands are not available");
}
void v_user(int c, pop3chan* p, const std::string& args) {
    p->isapop = 0;
    cmd_user(c, args.c_str());
}
// v_user_again - USER in the transaction state ends the session first
void v_user_again(int c, pop3chan* p, const std::string& args) {
    p->isapop = 0;
    cmd_quit2(c);
    cmd_user(c, args.c_str());
}
void v_apop(int c, pop3chan* p, const std::string& args) {
    if (p->state == S_AUTH2) {
        dmsg("While waiting for password got APOP auth {%d}{%s}", c, p->user.c_str());
        p->state = S_AUTH1;
    }
    std::string m = pget("authent_method");
    bool external = get_auth_id(m) == AUTH_External;
    if (ptrue("apop_enable") && external) {
        cmd_apop(c, args);
    } else {
        if (!ptrue("apop_enable"))
            imsg("APOP command not enabled,%s false.", "apop_enable");
        else
            emsg("Rejecting APOP request when %s true - not using External Authentication!", "apop_enable");
        reply_text(c, "-ERR Authentication method APOP not supported");
    }
}
void v_pass(int c, pop3chan*, const std::string& args) { cmd_pass(c, args.c_str()); }
void v_auth(int c, pop3chan*, const std::string& args) {
    const char* r2 = args.c_str();
    std::string mech = get_nextword(&r2);
    char buf[300];
    snprintf(buf, sizeof buf, reply_fmt("-ERR Authentication method %s not supported").c_str(),
             mech.substr(0, 40).c_str());
    tcp_write_str(c, buf);
    dmsg("AUTH command %s  not supported", printable(mech.substr(0, 40)).c_str());
}
void v_stat(int c, pop3chan*, const std::string&) { cmd_stat(c); }
void v_list(int c, pop3chan*, const std::string& args) { cmd_list(c, args.c_str()); }
void v_uidl(int c, pop3chan*, const std::string& args) { cmd_uidl(c, args.c_str()); }
void v_last(int c, pop3chan*, const std::string&) { cmd_last(c); }
void v_rset(int c, pop3chan*, const std::string&) { cmd_rset(c); }
void v_retr(int c, pop3chan*, const std::string& args) { cmd_retr(c, args.c_str()); }
void v_top(int c, pop3chan*, const std::string& args) { cmd_top(c, args.c_str()); }
void v_dele(int c, pop3chan*, const std::string& args) { cmd_dele(c, args.c_str()); }
void v_xkeskel(int c, pop3chan*, const std::string& args) { cmd_xkeskel(c, args.c_str()); }

const Verb kVerbs[] = {
    {"QUIT", v_quit_unready, IN_NOT_QUITTABLE, V_ENDS},
    {"NOOP", v_noop, IN_ANY, 0},
    {"XTRAUTH", v_xtrauth, IN_ANY, 0},
    {"KESKELXTRA", v_keskelxtra, IN_ANY, V_LOG_NOT_FIRST},
    {"QUIT", v_quit, IN_AUTH1 | IN_TRANS, 0},
    {"USER", v_user, IN_AUTH, 0},
    {"USER", v_user_again, IN_TRANS, 0},
    {"APOP", v_apop, IN_AUTH, V_LOG_FIRST},
    {"PASS", v_pass, IN_AUTH2, V_LOG_NONE},
    {"AUTH", v_auth, IN_AUTH1, V_LOG_ONLY_FIRST},
    {"STAT", v_stat, IN_TRANS, 0},
    {"LIST", v_list, IN_TRANS, 0},
    {"UIDL", v_uidl, IN_TRANS, 0},
    {"LAST", v_last, IN_TRANS, 0},
    {"RSET", v_rset, IN_TRANS, 0},
    {"RETR", v_retr, IN_TRANS, V_READS},
    {"TOP", v_top, IN_TRANS, V_READS},
    {"DELE", v_dele, IN_TRANS, V_READS},
    {"XKESKEL", v_xkeskel, IN_TRANS, V_READS},
};

// What a word without an entry for the state gets.  The waiting states and
// S_IDLE answer nothing.
struct Refusal {
    unsigned states;
    const char* reply;
    const char* log;  // "" for no log line
};
const Refusal kRefusals[] = {
    {IN_AUTH, "-ERR Invalid command not logged in", "Unknown auth command  %s  received"},
    {IN_TRANS, "-ERR Invalid command", "Unknown transaction command  %s  received\n"},
    {1u << S_UPDATE, "-ERR no commands valid after quit", ""},
};

const Verb* verb_find(const std::string& word, unsigned state_bit) {
    for (const Verb& v : kVerbs)
        if (word == v.word && (v.states & state_bit)) return &v;
    return nullptr;
}

// log_flags - how the data log shows the arguments of word
unsigned log_flags(const std::string& word) {
    for (const Verb& v : kVerbs)
        if (word == v.word) return v.flags;
    return 0;
}

void log_line(pop3chan* p, const std::string& word, const std::string& args) {
    unsigned f = log_flags(word);
    const char* r2 = args.c_str();
    if (f & V_LOG_NONE) {
        imsg("%s -> %s xxxxxx", p->user.c_str(), word.c_str());
    } else if (f & V_LOG_FIRST) {
        std::string first = get_nextword(&r2);
        imsg("%s -> %s %s xxxxxx", p->user.c_str(), word.c_str(), printable(first).c_str());
    } else if (f & V_LOG_NOT_FIRST) {
        get_nextword(&r2);
        imsg("%s -> %s xxxxxx%s", p->user.c_str(), word.c_str(), printable(r2).c_str());
    } else if (f & V_LOG_ONLY_FIRST) {
        imsg("%s -> %s %s", p->user.c_str(), word.c_str(), printable(get_nextword(&r2)).c_str());
    } else {
        imsg("%s -> %s %s", p->user.c_str(), printable(word).c_str(), printable(args).c_str());
    }
}

}  // namespace

void do_cmd(int c, const std::string& xline) {
    pop3chan* p = P(c);
    if (!p) return;
    vkc_set_did(p->did);
    uint32_t t0 = lib_msecs();
    std::string line = xline.substr(0, 300);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    const char* rest = line.c_str();
    std::string word = get_nextword(&rest);
    while (*rest == ' ' || *rest == '\t') rest++;
    std::string args = rest;
    for (auto& ch : word) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    if (log_data(1)) log_line(p, word, args);
    unsigned state_bit = p->state >= 0 && p->state < 7 ? 1u << p->state : IN_OTHER;
    if (const Verb* v = verb_find(word, state_bit)) {
        if (v->flags & V_READS) p->clean = 0;
        v->run(c, p, args);
        if (v->flags & V_ENDS) return;
    } else {
        for (const Refusal& r : kRefusals) {
            if (!(r.states & state_bit)) continue;
            reply_text(c, r.reply);
            if (*r.log) imsg(r.log, printable(word.substr(0, 40)).c_str());
            break;
        }
    }
    uint32_t took = lib_msecs() - t0;
    if (took > 2000) dmsg("Command: %s took %2.3f seconds", word.c_str(), took / 1000.0);
    if (p->corruption == 1 && (p->state == S_TRANS || p->state == S_AUTH1)) cmd_quit(c);
    vkc_set_did(0);
}

namespace {
// the loop hands the session its lines, its writable turns and the QUITs
// whose syncs are done
struct LoopWiring {
    LoopWiring() {
        tcp_set_line_hook(do_cmd);
        tcp_set_more_hook(tcp_incmd);
        tcp_set_worker(TW_QUITSYNC, quit_sync_fd, quit_sync_poll);
    }
} g_loop_wiring;
}  // namespace

}  // namespace keskel
