// pop3_slave - the pool of slave processes (see pop3_slave.h)

#include "keskel/pop3_slave.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "common/libhooks.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_mgr.h"
#include "keskel/pop3_paths.h"
#include "keskel/pop3_reply.h"
#include "keskel/pop3_spawn.h"
#include "keskel/pop3_tally.h"
#include "keskel/pop3_tcp.h"
#include "keskel/pop3_users.h"
#include "keskel/store_bull.h"
#include "keskel/store_burst.h"
#include "keskel/store_log.h"
#include "keskel/store_util.h"
#include "keskel/store_vdom.h"

namespace keskel {

namespace {

// Runs a table of child processes that burst drops for waiting logins and expire users' mail, so
// that the server's loop need not wait for either. Logins enter g_queue through schan_que;
// schan_spawn gives the oldest to an idle entry of g_s or starts a slave for it, and schan_poll
// reads the answer and routes it by the entry's status. An expiry run shares the entries, counting
// e_user down while the queue is empty. An entry is SLV_IDLE once started and SLV_BURST or
// SLV_EXPIRE while it owes an answer; schan_kill returns it to SLV_INVALID.
std::vector<ProcChan> g_s;
// g_max is the configured limit. g_n is one more than the highest entry started so far and never
// shrinks, so entries below it may be SLV_INVALID and loops up to g_n still have to check the
// status.
int g_max = 0, g_n = 0;
std::deque<int> g_queue;
int g_timeout = 100;
bool g_first_done = false;
char* g_noenv[] = {nullptr};

// the expiry run
int e_user = -1;
// e_user above is the next user index to hand out, -1 when none is left. doing_expire outlives it
// and stays 1 until the slaves have answered and summary has logged the totals.
int doing_expire = 0;
int exp_size = 1000, exp_age = 366;
double expired_msgs = 0, expired_bytes = 0;
// expired_n counts users whose slave answered +OK, expired_d those among them that lost some
// bytes.
int expired_n = 0, expired_d = 0;

// spawn_slave - start the slave program on entry e; its pid, 0 with err
int spawn_slave(ProcChan& e, std::string& err) {
    std::string cmd = pget("slave_process");
    size_t pos = 0;
    std::string prog = next_word(cmd, pos);
    // a missing program is found here, not by a child that answers -ERR to every burst
    if (access(prog.c_str(), X_OK) != 0) {
        err = prog + " " + strerror(errno);
        return 0;
    }
    // g_noenv is an empty environment: the slave inherits none of the server's variables.
    return lib_spawn(cmd, g_noenv, &e.pin, &e.pout, err);
}

// Returns 1 with entry i idle. On failure it returns 0 with both pipes at -1 and the status
// untouched, so an SLV_INVALID entry stays free for a later attempt. fail_fmt must take the entry
// number and then the error text.
int start_slave(int i, const char* fail_fmt) {
    std::string err;
    ProcChan& e = g_s[static_cast<size_t>(i)];
    e.pid = spawn_slave(e, err);
    if (!e.pid) {
        emsg(fail_fmt, i, err.c_str());
        e.pin = e.pout = -1;
        return 0;
    }
    // Takes just what is already in the pipe. Left there, it would be read as the answer to the
    // first request.
    std::string u = spawn_drain(e, 200);
    if (!u.empty()) emsg("Unsolicited output from slave {%s}", u.c_str());
    e.status = SLV_IDLE;
    e.abuf.clear();
    if (i + 1 > g_n) g_n = i + 1;
    return 1;
}

// slave_gone - true when slave e has ended: its pipe shows the hang-up and
// holds nothing more to read
bool slave_gone(const ProcChan& e) {
    if (e.pout < 0) return true;
    pollfd pf{e.pout, POLLIN, 0};
    // The zero timeout keeps this from waiting. No event means the slave is alive and quiet; after
    // a hang-up, unread bytes still count as not gone.
    if (poll(&pf, 1, 0) != 1) return false;
    int avail = 0;
    return (pf.revents & (POLLHUP | POLLERR | POLLNVAL)) && (ioctl(e.pout, FIONREAD, &avail) != 0 || avail == 0);
}

std::string burst_line(const pop3chan* p) { return "burst " + p->drop_dir + " " + p->user + "\n"; }

// summary - the run's totals once its last user went out and every answer is in
void summary() {
    bool pending = false;
    for (const auto& e : g_s) pending = pending || e.status == SLV_EXPIRE;
    // e_user reaches -1 while slaves may still work on the last users, hence the scan for
    // SLV_EXPIRE. Clearing doing_expire makes the totals appear once, however often this is
    // called.
    if (doing_expire && e_user < 0 && !pending) {
        doing_expire = 0;
        imsg("Expire complete: removed %.0f messages %.0f bytes from %d/%d users", expired_msgs, expired_bytes,
             expired_d, expired_n);
    }
}

// finish_login - the server's own burst after the slave's, or in place of it
void finish_login(int c, pop3chan* p, bool slave_burst) {
    // Set ahead of the checks below, so each return, failed or not, leaves the connection taking
    // its next command.
    tcp_set_state(c, T_NEXTCMD);
    p->state = S_AUTH2;
    p->incmd = I_NONE;
    if (slave_burst) {
        // The drop was measured before the slave worked on it, so size and maildir count start
        // again from zero.
        p->dropsize = 0;
        p->maildir_msgs = 0;
        if (bull_check(p)) mdrop_check(p);
    } else if (mdrop_check(p) != 0) {
        // the whole drop is burst here: take it up again as the login did
        tcp_write_str(c, my_lang_get("-ERR problem with open or lock of your mail file - maildrop failed check"));
        inc_bcons();
        return;
    }
    std::string reason;
    if (!mdrop_burst(p, &reason)) {
        char buf[700];
        snprintf(buf, sizeof buf, reply_fmt("-ERR external burst error - mdrop_burst() said '%s'").c_str(),
                 reason.c_str());
        tcp_write_str(c, buf);
        // The range test keeps a slavechan that names no started entry away from schan_kill.
        if (slave_burst && p->slavechan >= 0 && p->slavechan < g_n) schan_kill(p->slavechan);
        inc_bcons();
        return;
    }
    // Reached only after a successful burst; the error returns above leave the login in S_AUTH2.
    p->state = S_TRANS;
    char buf[300];
    snprintf(buf, sizeof buf, reply_fmt("+OK burst ok %s has %d msgs").c_str(), p->user.c_str(), p->nmsgs);
    tcp_write_str(c, buf);
    inc_gcons();
    dmsg("slave burst: for %s ok", p->user.c_str());
}

// hand_burst - the oldest queued login to slave i; 1 handed (or settled)
int hand_burst(int i, bool fresh) {
    ProcChan& e = g_s[static_cast<size_t>(i)];
    // The login is just looked at here and popped once it is settled or its request is written.
    // After a failed write it is still at the head, so schan_spawn can offer it to another entry.
    int c = g_queue.front();
    pop3chan* p = pchan_get(c);
    std::string line = burst_line(p);
    // The size includes the newline: "burst " (6), a drop of 80, a blank, a user of 11 and the
    // newline make 99 and go out; a user of 12 makes 100 and is burst here.
    if (static_cast<int>(line.size()) > SLAVE_LINE_MAX) {
        // the slave would read the line in pieces: burst it here instead
        g_queue.pop_front();
        imsg("burst request for %s longer than %d characters, bursting in the server", p->user.c_str(),
             SLAVE_LINE_MAX);
        finish_login(c, p, false);
        return 1;
    }
    e.chan = c;
    e.abuf.clear();
    // start_slave has already drained a fresh slave; an idle one may have written something since
    // its last answer.
    if (!fresh) {
        std::string u = spawn_drain(e, 200);
        if (!u.empty()) emsg("Unsolicited output from slavent {%s}", u.c_str());
    }
    if (pevent("burst")) imsg("%s -> SLAVE BURST", p->user.c_str());
    dmsg("slave burst request: %s", line.c_str());
    if (lib_sp_write(e.pin, line) < 0) {
        emsg(fresh ? "schan_spawn: Error writing to pipe for slave process schan=%d"
                   : "schan_spawn: Error writing to pipe for slavent process schan=%d",
             i);
        schan_kill(i);
        return 0;
    }
    // Recorded only once the write went through. e.user lets on_burst_answer check that the
    // channel still belongs to the same user, since its number may have been reused by then.
    e.status = SLV_BURST;
    e.req_time = lib_timesec();
    e.user = p->user;
    p->slavechan = i;
    p->state = S_SLVWAIT;
    g_queue.pop_front();
    return 1;
}

// hand_expire - the next user of the run to slave i; 1 handed, 0 this user
// was skipped or the write failed (the caller goes on with the next entry)
int hand_expire(int i) {
    ProcChan& e = g_s[static_cast<size_t>(i)];
    // Counted down before the checks, so a user that is skipped or fails is not tried again and
    // the run moves on. Handing out index 0 leaves -1, the end of the run.
    int idx = e_user--;
    const char* name = user_name(idx);
    if (!name) {
        dmsg("schan_spawn: no user_name() for userf index %d", idx);
        return 0;
    }
    std::string e_name = std::string(name).substr(0, 79);
    std::string drop = user_drop(idx);
    if (drop.empty()) {
        dmsg("schan_spawn:no user_drop() for user %s index %d", e_name.c_str(), idx);
        return 0;
    }
    char line[400];
    snprintf(line, sizeof line, "expire %s %s size %d age %d\n", drop.c_str(), e_name.c_str(), exp_size, exp_age);
    // A line cut short by snprintf is 399 characters long and fails this test too, so a truncated
    // request is never sent.
    if (static_cast<int>(strlen(line)) > SLAVE_LINE_MAX) {
        emsg("expire of user %s skipped: request longer than %d characters", e_name.c_str(), SLAVE_LINE_MAX);
        return 0;
    }
    std::string reason;
    if (!burst(e_name.c_str(), drop.c_str(), reason)) {
        emsg("couldn't burst user %s, so aborting expire for that user", e_name.c_str());
        return 0;
    }
    emsg("successfully burst user %s", e_name.c_str());
    std::string u = spawn_drain(e, 200);
    if (!u.empty()) emsg("Unsolicited output from slavent {%s}", u.c_str());
    e.abuf.clear();
    dmsg("slave  request: %s", line);
    if (lib_sp_write(e.pin, line) < 0) {
        emsg("schan_spawn: Error writing to pipe for slavent process schan=%d", i);
        schan_kill(i);
        return 0;
    }
    e.status = SLV_EXPIRE;
    e.req_time = lib_timesec();
    e.chan = -1;
    e.user = e_name;
    // Done after the request is out, so the returns above have nothing to undo. on_expire_answer,
    // schan_kill and schan_exit_all enable the user again; a new way out of SLV_EXPIRE must do the
    // same or the user stays disabled.
    single_disable(e_name.c_str());
    return 1;
}

// Waiting logins come before the expiry run. With neither left it returns 1, which makes
// schan_spawn stop looking; this happens when a user skipped on the previous entry was the last of
// the run.
int hand_job(int i, bool fresh) {
    if (!g_queue.empty()) return hand_burst(i, fresh);
    if (e_user >= 0) return hand_expire(i);
    return 1;
}

void on_burst_answer(int i, const std::string& line) {
    ProcChan& e = g_s[static_cast<size_t>(i)];
    // The entry is freed before the answer is judged, so the slave can take another job even when
    // the login has gone. Branches that give up on the slave kill it afterwards.
    e.status = SLV_IDLE;
    int c = e.chan;
    e.chan = -1;
    pop3chan* p = c >= 0 ? pchan_get(c) : nullptr;
    if (!p || !tcp_isopen(c) || p->state != S_SLVWAIT || p->user != e.user) {
        emsg("schan_poll: tcp chan we were working for has gone");
        return;
    }
    AnswerWords w = answer_split(line);
    if (w.first.empty()) {
        // an empty answer would leave the client waiting for its idle time-out
        emsg("blank line from slave process schan=%d - ignoring", i);
        p->state = S_AUTH2;
        tcp_write_str(c, my_lang_get("-ERR external burst error - no answer from the slave"));
        tcp_set_state(c, T_NEXTCMD);
        schan_kill(i);
        return;
    }
    p->state = S_AUTH2;
    // A refusal concerns this login and leaves the slave idle. "-ERR no space" splits into "-ERR"
    // and "no space", and the client is sent "-ERR no space".
    if (w.first != "+OK") {
        tcp_write_str(c, "-ERR " + w.rest);
        imsg("Burst error %s, slave said %s", vdm(p->user.c_str()).c_str(), w.rest.c_str());
        tcp_set_state(c, T_NEXTCMD);
        return;
    }
    size_t pos = 0;
    std::string who = next_word(w.rest, pos);
    // For "+OK joe Burst done" the rest is "joe Burst done" and who is "joe". Another name means
    // requests and answers are out of step, and later answers would be too, so the slave is
    // killed.
    if (who != p->user) {
        emsg("schan_poll: %s synch lost on schan=%d got user {%s} wanted {%s}", who.c_str(), i, who.c_str(),
             p->user.c_str());
        tcp_write_str(c, my_lang_get("-ERR Synchronisation with external slave lost"));
        tcp_set_state(c, T_NEXTCMD);
        schan_kill(i);
        return;
    }
    finish_login(c, p, true);
}

void on_expire_answer(int i, const std::string& line) {
    ProcChan& e = g_s[static_cast<size_t>(i)];
    e.status = SLV_IDLE;
    // Whatever the answer says, the user is enabled again, and before e.user is cleared, because
    // the name is taken from there.
    single_enable(e.user.c_str());
    e.user.clear();
    AnswerWords w = answer_split(line);
    if (w.first.empty()) {
        emsg("blank line from slave process schan=%d - ignoring", i);
        return;
    }
    if (w.first != "+OK") {
        imsg("Expire error, slave said: %s", w.rest.c_str());
        return;
    }
    size_t pos = 0;
    // "+OK 12 34567" adds 12 messages and 34567 bytes. A missing word or one that is no number
    // counts as 0, which is what atof gives for it.
    double msgs = atof(next_word(w.rest, pos).c_str());
    double bytes = atof(next_word(w.rest, pos).c_str());
    expired_msgs += msgs;
    expired_bytes += bytes;
    expired_n++;
    if (bytes > 0) expired_d++;
    dmsg("slave expire answer: %.0f messages %.0f bytes", msgs, bytes);
}

}  // namespace

// Idle slaves are left out; slave_gone notices their end at the next schan_poll.
void schan_watch(std::vector<pollfd>& fds) {
    for (const auto& e : g_s)
        if ((e.status == SLV_BURST || e.status == SLV_EXPIRE) && e.pout >= 0) fds.push_back({e.pout, POLLIN, 0});
}

// Reads the settings and grows the table to g_max. It never shrinks it, so running slaves keep
// their entries; new ones start as SLV_INVALID with pipes at -1. When g_max is not above nprev the
// table is left alone.
int schan_init(int nprev) {
    tcp_set_watch_hook(schan_watch);
    exp_size = *pget("expire_size") ? pint("expire_size") : 1000;
    exp_age = *pget("expire_age") ? pint("expire_age") : 366;
    g_max = pint("slave_number");
    g_timeout = *pget("slave_timeout") ? pint("slave_timeout") : 100;
    if (g_max <= 0 || g_max <= nprev) return 1;
    if (static_cast<int>(g_s.size()) < g_max) g_s.resize(static_cast<size_t>(g_max));
    return 1;
}

// Starts one slave in entry 0 ahead of demand. g_first_done is set before the attempt, so a failed
// start is not repeated here; schan_spawn can fill the entry when work comes. Having nothing to do
// returns 1, a failed start 0.
int schan_first() {
    if (g_first_done || g_n != 0 || pint("slave_number") <= 0) return 1;
    g_first_done = true;
    if (g_s.empty()) schan_init(0);
    if (g_s.empty()) return 1;
    if (g_s[0].status != SLV_INVALID) {
        emsg("schan_first: a[0] status no good");
        return 0;
    }
    imsg("Spawning first slave sub-process %s", pget("slave_process"));
    std::string err;
    ProcChan& e = g_s[0];
    e.pid = spawn_slave(e, err);
    if (!e.pid) {
        emsg("schan_spawn: Error creating slave subprocess %s on schan 0 error:%s", pget("slave_process"),
             err.c_str());
        e.pin = e.pout = -1;
        return 0;
    }
    std::string u = spawn_drain(e, 200);
    if (!u.empty()) emsg("Unsolicited output from slave {%s}", u.c_str());
    e.status = SLV_IDLE;
    g_n = 1;
    return 1;
}

// Returns 0 when SLAVE_QUEUE_MAX logins already wait or the channel has no record; nothing has
// changed then.
int schan_que(int c) {
    if (static_cast<int>(g_queue.size()) >= SLAVE_QUEUE_MAX) return 0;
    pop3chan* p = pchan_get(c);
    if (!p) return 0;
    g_queue.push_back(c);
    p->incmd = I_BURST;
    return 1;
}

// A slave at work is not interrupted. Its entry keeps SLV_BURST and the user name, so
// schan_bursting still reports the user, while on_burst_answer finds -1 and drops the answer.
void schan_forget(int c) {
    g_queue.erase(std::remove(g_queue.begin(), g_queue.end(), c), g_queue.end());
    for (auto& e : g_s)
        if (e.status == SLV_BURST && e.chan == c) e.chan = -1;
}

// Tells whether schan_spawn has work: 1 when just the expiry run has users left, else the queue
// length. Calling summary here lets the totals come out on a turn with nothing to hand out.
int schan_test() {
    if (g_queue.empty() && e_user >= 0) return 1;
    summary();
    return static_cast<int>(g_queue.size());
}

// Places at most one job per call. Idle slaves are tried first, then free entries get a process;
// an entry killed by a failed write in the first loop can be started again in the second. Returns
// 0 when the work has to wait.
int schan_spawn() {
    if (g_queue.empty() && e_user < 0) {
        summary();
        return 1;
    }
    for (int i = 0; i < g_n; i++)
        if (g_s[static_cast<size_t>(i)].status == SLV_IDLE && hand_job(i, false)) return 1;
    for (int i = 0; i < g_max && i < static_cast<int>(g_s.size()); i++) {
        if (g_s[static_cast<size_t>(i)].status != SLV_INVALID) continue;
        // Tested again on each turn because skipped users may have used up the run, and a process
        // would then be started for nothing.
        if (g_queue.empty() && e_user < 0) return 1;
        dmsg("Spawning a slave proocess for request");
        if (!start_slave(i, "schan_spawn: Error creating slave subprocess on schan %d error:%s")) continue;
        if (hand_job(i, true)) return 1;
    }
    bool any = false;
    // Busy slaves count as well: the login then stays queued until one of them is free.
    for (const auto& e : g_s) any = any || e.status != SLV_INVALID;
    if (!any && !g_queue.empty()) {
        // no slave can run at all: the login is not left waiting for one
        int c = g_queue.front();
        g_queue.pop_front();
        emsg("no slave process could be started, bursting %s in the server", pchan_get(c)->user.c_str());
        finish_login(c, pchan_get(c), false);
        return 1;
    }
    return 0;
}

// Looks once at each entry below g_n without waiting for output, and returns 1 when something
// changed. spawn_reap comes first to collect slaves stopped on earlier turns.
int schan_poll() {
    spawn_reap();
    int handled = 0;
    time_t now = lib_timesec();
    for (int i = 0; i < g_n; i++) {
        ProcChan& e = g_s[static_cast<size_t>(i)];
        if (e.status == SLV_IDLE && slave_gone(e)) {
            // an idle slave that ended is replaced now, not found by the next request
            emsg("slave process %d on schan %d ended, starting another", e.pid, i);
            schan_kill(i);
            start_slave(i, "schan_spawn: Error creating slave subprocess on schan %d error:%s");
            handled = 1;
            continue;
        }
        if (e.status != SLV_BURST && e.status != SLV_EXPIRE) continue;
        int r = lib_sp_bread(e.pout, e.abuf, 200);
        if (r == 1) {
            // Copied because the handlers may call schan_kill, which empties abuf while the line
            // is still in use.
            std::string line = e.abuf;
            e.abuf.clear();
            if (e.status == SLV_EXPIRE)
                on_expire_answer(i, line);
            else
                on_burst_answer(i, line);
            handled = 1;
            continue;
        }
        // r is 0 while the line is incomplete; what came so far stays in abuf. With g_timeout at
        // 100, a request written at 1000 still waits at 1100 and is given up at 1101.
        if (r == 0 && now - e.req_time <= g_timeout) continue;
        // no answer in time, or the slave ended without one: the slave goes
        // (an ended one is replaced at once), its login is told and lets go
        // of the user's lock
        bool ended = r < 0;
        int pid = e.pid;
        if (e.status == SLV_EXPIRE) {
            if (ended) emsg("slave process %d on schan %d ended without an answer", pid, i);
            else emsg("slave_poll: Timeout error for schan %d", i);
        } else {
            int c = e.chan;
            pop3chan* p = c >= 0 ? pchan_get(c) : nullptr;
            if (ended) emsg("slave process %d on schan %d ended without an answer for %s", pid, i, e.user.c_str());
            else emsg("slave_poll: Timeout error for %s schan %d", p ? p->user.c_str() : "", i);
            if (p && tcp_isopen(c) && p->state == S_SLVWAIT) {
                free_user_lock(c);  // before the reply: the client may try again at once
                tcp_write_str(c, my_lang_get("-ERR external burst timed out"));
                tcp_set_state(c, T_NEXTCMD);
                p->state = S_AUTH2;
                p->incmd = I_NONE;
            }
        }
        // For an expiry this also enables the user again. After a time-out the entry stays
        // SLV_INVALID until schan_spawn needs it.
        schan_kill(i);
        if (ended) start_slave(i, "schan_spawn: Error creating slave subprocess on schan %d error:%s");
        handled = 1;
    }
    return handled;
}

// Compares names, not channels, since schan_forget sets chan to -1 while the slave goes on. The
// name left over from a finished burst does not count, as the entry is then SLV_IDLE.
int schan_bursting(const char* user) {
    for (int i = 0; i < g_n; i++) {
        const ProcChan& e = g_s[static_cast<size_t>(i)];
        if (e.status == SLV_BURST && e.user == user) return 1;
    }
    return 0;
}

int schan_expire(int size, int age) {
    if (e_user >= 0) {
        emsg("Expire start ignored, still running. Up to %d of %d", users_count() - 1 - e_user, users_count());
        return 0;
    }
    exp_size = size;
    exp_age = age;
    imsg("Expire of %d users size>%d age>%d started", users_count(), size, age);
    doing_expire = 1;
    // 500 users start at index 499; once e_user is down to 449, the message above reports 50 of
    // 500. With no users this is -1 at once and there is nothing to hand out.
    e_user = users_count() - 1;
    expired_msgs = expired_bytes = 0;
    expired_n = expired_d = 0;
    return 1;
}

int schan_expire_running() { return doing_expire; }

// Ends entry i whatever it was doing; an index outside the table is ignored. No reply goes to a
// login waiting on the slave, so callers write that themselves.
void schan_kill(int i) {
    if (i < 0 || i >= static_cast<int>(g_s.size())) return;
    ProcChan& e = g_s[static_cast<size_t>(i)];
    if (!e.user.empty() && e.status == SLV_EXPIRE) single_enable(e.user.c_str());
    e.user.clear();
    if (e.status != SLV_INVALID && e.pin >= 0) {
        lib_sp_write(e.pin, "exit\n");
        imsg("schan_kill: Exit sent to slave process");
    }
    imsg("closing pipe");
    spawn_stop(e, "killing slave process %d");
    e.status = SLV_INVALID;
}

int schan_exit_all() {
    // Every slave is told at once and the whole wait is about half a second:
    // a slave in the middle of a job is stopped with it (a cut burst is taken
    // up again by the next one, from where its commit left it).
    for (int i = 0; i < g_n; i++) {
        ProcChan& e = g_s[static_cast<size_t>(i)];
        if (e.status != SLV_INVALID && e.pin >= 0) lib_sp_write(e.pin, "exit\n");
    }
    // One deadline for the whole loop: if the first slave takes 300 ms, 200 are left for the
    // others, and a slave reached later is stopped unread.
    uint32_t until = lib_msecs() + 500;
    for (int i = 0; i < g_n; i++) {
        ProcChan& e = g_s[static_cast<size_t>(i)];
        if (e.status == SLV_INVALID) continue;
        bool pending = e.status == SLV_BURST || e.status == SLV_EXPIRE;
        // With a job pending this stops at the first line end, the answer; the second read then
        // goes on to the end of file.
        std::string got = lib_sp_read_until(e.pout, until, pending);
        if (pending) {
            imsg("Read pending reply from slavechan %d  got (%s) \n", i, got.c_str());
            got = lib_sp_read_until(e.pout, until, false);
        }
        // the slave answers "exit" with nothing: this ends at its end of file
        imsg("Read closing reply from slavechan %d  got (%s) \n", i, got.c_str());
        if (e.status == SLV_EXPIRE) single_enable(e.user.c_str());
        e.user.clear();
        spawn_stop(e, "killing slave process %d");
        e.status = SLV_INVALID;
    }
    spawn_reap();
    return 1;
}

// The result counts entries below g_n, killed ones included, while avail gets the idle ones.
// Either pointer may be null.
int schan_stats(int* max, int* avail) {
    int idle = 0;
    for (int i = 0; i < g_n; i++)
        if (g_s[static_cast<size_t>(i)].status == SLV_IDLE) idle++;
    if (max) *max = g_max;
    if (avail) *avail = idle;
    return g_n;
}

int schan_pid(int i) { return i >= 0 && i < static_cast<int>(g_s.size()) ? g_s[static_cast<size_t>(i)].pid : 0; }

// Works on a temporary pop3chan that belongs to no connection. Once mdrop_check has been called,
// each way out has to pass store_release, also after a failure.
int burst(const char* user, const char* drop, std::string& reason) {
    uint32_t t0 = lib_msecs();
    pop3chan p;
    cmd_init_pchan(&p);
    p.pswd.clear();
    p.user = user;
    p.drop_dir = std::string(drop).substr(0, 127);
    set_login_bindir(&p);
    if (mdrop_check(&p) != 0) {
        reason = "mdrop_check failed";
        store_release(&p);
        return 0;
    }
    std::string why;
    if (!mdrop_burst(&p, &why)) {
        reason = "mdrop_burst failed - mdrop_burst() said '" + why + "'";
        store_release(&p);
        return 0;
    }
    long size = p.dropsize;
    store_release(&p);
    imsg("Burst of %ld bytes for %s took %2.2f secs", size, user, static_cast<double>(lib_msecs() - t0) / 1000.0);
    return 1;
}

namespace {
// The static object's constructor registers schan_forget during static initialisation, so closed
// channels leave the queue without a call to schan_init.
struct CloseWiring {
    CloseWiring() { pchan_add_close_hook(schan_forget); }
} g_close_wiring;
}  // namespace

}  // namespace keskel
