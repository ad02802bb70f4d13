// pop3_login - USER, PASS and the checks that complete a POP3 login
//
// Every refusal sends exactly one -ERR line.  Passwords are kept only in the
// session record (cleared when the record closes) and never written to a log
// line.  The login lock taken in other_checks (".x" dot lock, ".flk" flock)
// is held by pop3_chan until the connection closes.
#include "keskel/pop3_login.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "common/dotlock.h"
#include "common/flock.h"
#include "common/lang.h"
#include "common/libhooks.h"
#include "common/mbox.h"
#include "common/newhash.h"
#include "common/pwpool.h"
#include "common/recent.h"
#include "keskel/pop3_auth.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_log.h"
#include "keskel/pop3_mgr.h"
#include "keskel/pop3_reply.h"
#include "keskel/pop3_slave.h"
#include "keskel/pop3_tcp.h"
#include "keskel/pop3_users.h"
#include "keskel/store_auth.h"
#include "keskel/store_bull.h"
#include "keskel/store_burst.h"
#include "keskel/store_conf.h"
#include "keskel/store_files.h"
#include "keskel/store_log.h"
#include "keskel/store_maildir.h"
#include "keskel/store_uinfo.h"
#include "keskel/store_util.h"
#include "keskel/store_vdom.h"

namespace keskel {

namespace {

// Takes a session from the USER name to the transaction state. cmd_user checks the name and
// selects its domain, and cmd_pass checks the password by the configured method. That check either
// ends at once in pass_result or leaves the session waiting for the password pool or the
// authentication pool. All of these ways meet in other_checks, which registers the user, opens and
// locks the drop and bursts it into messages. login_wait then parks a session whose result is not
// final. Jobs in flight are matched to their sessions by id through g_pwwait and the session's
// pwcheck.
bool g_access_done = false;

void recent_debug(const char* text) { dmsg("%s", text); }

inline constexpr size_t PASS_KEEP = 255;

void lower(std::string& s) {
    for (auto& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
}

// "fred\r\n" becomes "fred"; a null text gives an empty string, which the callers handle as zero
// length.
std::string upto_eol(const char* text) {
    std::string s = text ? text : "";
    size_t e = s.find_first_of("\r\n");
    if (e != std::string::npos) s.resize(e);
    return s;
}

// Refuses the two directory names, blanks, control bytes, DEL and the slash. The loop reads
// unsigned char because a byte such as 0xE9 could be negative as a plain char and fall under the
// test for blanks. An empty name passes, so cmd_user tests for that first.
bool name_is_safe(const std::string& n) {
    if (n == "." || n == "..") return false;
    for (unsigned char ch : n)
        if (ch <= ' ' || ch == 0x7f || ch == '/') return false;
    return true;
}



// Password checks in flight, by the check's id (which the session record
// holds; the job's owner is the session's channel): what the account lookup
// found.
std::unique_ptr<PwPool> g_pwpool;
std::map<uint64_t, AuthPending> g_pwwait;

// unix_check - the "unix_user" check: 1 or 0 when it is decided at once
// (the cache, or a refusal without crypt), -1 when crypt runs on the pool
int unix_check(int c, pop3chan* p) {
    AuthPending pend;
    int r = auth_user_begin(p->user.c_str(), p->pswd.c_str(), &p->home_dir, &p->uid, &p->gid, pend);
    if (r >= 0) return r;
    PwJob j;
    j.pass = p->pswd;
    j.stored = pend.stored;
    j.owner = c;
    // The job carries its own copies of the password and the stored value, so it does not touch
    // the session while it runs. The id from submit must be in g_pwwait and in p->pwcheck before
    // pass_check_poll next takes results, as it drops a result whose id it cannot match.
    uint64_t id = pass_check_pool().submit(std::move(j));
    g_pwwait[id] = std::move(pend);
    p->pwcheck = id;
    tcp_set_state(c, T_PWCHECK);
    return -1;
}

// pass_result - the end of PASS once the password is known good or bad
void pass_result(int c, pop3chan* p, int ok) {
    // A refusal ends here with the state unchanged, so the client may send PASS again within the
    // limits that cmd_pass applies.
    if (!ok) {
        inc_bcons();
        reply_text(c, "-ERR authentication failed");
        // every method counts: the guess limit must hold for all of them
        pass_fail_add(tcp_ip_num(c), p->user.c_str());
        return;
    }
    // a drop path from the answer cache is stored encoded already
    bool cached = !p->drop_dir.empty();
    // The test above must come before this call, which may fill drop_dir. Encoding a path that is
    // encoded already would change it a second time and point to another file.
    set_drop_dir(p, "");
    if (!cached) encode_last(p->drop_dir, pget("invalid_chars"));
    // other_checks has sent its reply when it returns 0 or 1, and login_wait does nothing for
    // those; -1 and -2 put the session into a waiting state.
    login_wait(c, other_checks(c, 1));
}

}  // namespace



// Appends the drop src to dest and removes src, returning 1 only when both are done or the removal
// was at least tried after a full copy. A missing source is an ordinary case that returns 0 with
// just a debug line. The directory of dest is created when needed.
int concatenate(const char* dest, const char* src) {
    std::string ddir = dest;
    size_t sl = ddir.rfind('/');
    if (sl != std::string::npos) lib_checkdir(ddir.substr(0, sl).c_str(), 0775, 0);
    FILE* s = store_fopen(src, "r");
    if (!s) {
        dmsg("can't open source file {%s} - %s", src, strerror(errno));
        return 0;
    }
    FILE* d = store_fopen(dest, "a", 0660);
    if (!d) {
        dmsg("can't open destination file {%s} - %s", dest, strerror(errno));
        fclose(s);
        return 0;
    }
    bool flock_on = ptrue("use_flock");
    // Both files are locked before a byte is copied, the source first, each with flock (when
    // use_flock is set) and then a dot lock. If either lock fails, the ones already taken are
    // released and both files stay as they were.
    DropLock locks[2] = {DropLock(src), DropLock(dest)};
    auto release = [&]() {  // the newest first: the destination's, then the source's
        locks[1].release();
        locks[0].release();
    };
    const char* files[2] = {src, dest};
    FILE* fs[2] = {s, d};
    for (int i = 0; i < 2; i++) {
        dmsg("trying to obtain lock for {%s}", files[i]);
        if (flock_on && !locks[i].flock(fileno(fs[i]))) {
            imsg("concatenate: can't flock drop file {%s}", files[i]);
            release();
            fclose(s);
            fclose(d);
            return 0;
        }
        if (!locks[i].dot(2, DotWait::at_least_20)) {
            imsg("concatenate: can't lock drop file {%s}", files[i]);
            release();
            fclose(s);
            fclose(d);
            return 0;
        }
    }
    dmsg("concatenating...");
    char buf[512];
    size_t n, total = 0;
    bool ok = true;
    while ((n = fread(buf, 1, 511, s)) > 0) {
        if (fwrite(buf, 1, n, d) != n) {
            ok = false;
            break;
        }
        total += n;
    }
    // The data has to reach the disk before the source is unlinked; otherwise a crash in between
    // could lose the mail from both files.
    if (ok && store_sync(d) != 0) ok = false;
    dmsg("concatenated a total of %d bytes", static_cast<int>(total));
    release();
    fclose(s);
    fclose(d);
    // the old drop goes only once its text is safely in the new one
    if (!ok) return 0;
    unlink(src);
    return 1;
}

// Runs its setup once per process and returns 1 only for that call. The callers need not know who
// was first. An unset window becomes 3600, and smaller values are raised to 120, so a setting of
// 60 gives 120.
int access_init() {
    if (g_access_done) return 0;
    g_access_done = true;
    int w = pint("forward_window");
    if (w == 0) w = 3600;
    if (w < 120) w = 120;
    recent_init(file_work("access.now").c_str(), w, recent_debug);
    return 1;
}

// Records the address of a logged-in client when forward_user is set. A failure is only logged and
// the result is 1 either way, so it cannot stop a login.
int access_add(int c) {
    if (!ptrue("forward_user")) return 1;
    access_init();
    pop3chan* p = pchan_get(c);
    if (!recent_add_one(lib_timesec(), tcp_ip_num(c), vdm(p->user.c_str()).c_str(), 1))
        imsg("Unable to add user to recent data file %s\n", strerror(errno));
    return 1;
}

int access_rewrite() {
    if (!ptrue("forward_user")) return 1;
    access_init();
    recent_idle(1);
    return 1;
}

void cmd_user(int c, const char* text) {
    pop3chan* p = pchan_get(c);
    if (!p) return;
    std::string name = upto_eol(text);
    if (name.empty()) {
        reply_text(c, "-ERR Sorry invalid username length");
        inc_bcons();
        imsg("Username length zero recieved");
        return;
    }
    if (pevent("user")) imsg("%s -> USER", printable(name).c_str());
    if (ptrue("lowercase_username")) lower(name);
    // This test comes before the reset below, so a client that sends USER while the server is
    // offline keeps the session it has.
    if (!pop3_is_online()) {
        reply_word(c, "-ERR KESKEL %s", pop3_offline_reason());
        imsg("User %s rejected KESKEL offline", p->user.c_str());
        return;
    }
    // USER after a login starts over: the mail file is closed and the store data released before
    // cmd_init_pchan resets the record, which must not happen while they are still in use.
    if (p->state == S_TRANS) {
        if (p->mf) {
            p->mf.reset();
            dmsg("Mail file for %s closed", p->user.c_str());
        }
        store_release(p);
        cmd_init_pchan(p);
    }
    if (name.size() > 79) {
        reply_word(c, "-ERR Sorry %s invalid username length", p->user);
        inc_bcons();
        imsg("Username length invalid {%s}\n", printable(name.substr(0, 100)).c_str());
        return;
    }
    // allow_dds can admit only the "..\" form, since name_is_safe refuses any slash whatever the
    // setting.
    bool dds = name.find("../") != std::string::npos || name.find("..\\") != std::string::npos;
    // names become path components and fields of helper request lines
    if ((dds && !ptrue("allow_dds")) || !name_is_safe(name)) {
        reply_word(c, "-ERR Sorry %s invalid username", p->user);
        imsg("* Possible hacking attempt username {%s}", printable(name).c_str());
        inc_bcons();
        return;
    }
    // S_AUTH1 stands until the name has passed the checks below; only then does S_AUTH2 let the
    // login go on. A refused name thus leaves the session in S_AUTH1.
    p->state = S_AUTH1;
    std::string given = name;
    std::string stored = name;
    if (check_vdsufix(stored)) {
        dmsg("user %s -> {%s}", name.c_str(), stored.c_str());
    } else {
        // A name without a domain part of its own gets the prefix found for the address the client
        // connected to.
        stored = get_vdn(tcp_to(c).c_str()) + stored;
    }
    // a path found for an earlier name must not serve this one
    if (p->user != stored.substr(0, PC_USER_MAX)) p->drop_dir.clear();
    p->user = stored.substr(0, PC_USER_MAX);
    std::string bare = vdm(p->user.c_str());
    // an expiry marks the name as stored, the manager the name as given
    if (disabled(given.c_str()) || disabled(p->user.c_str())) {
        reply_word(c, "-ERR Sorry %s currently disabled", bare);
        inc_bcons();
        imsg("User %s rejected  - disabled", given.c_str());
    } else if (!list_match(plist("valid_users"), p->user.c_str())) {
        reply_word(c, "-ERR Sorry %s doesnt get their mail here", bare);
        inc_bcons();
        imsg("User %s rejected  - doesnt match %s\n", p->user.c_str(), plist("valid_users"));
    } else {
        p->state = S_AUTH2;
        // A session with isapop set gets no +OK here, but the refusals above are sent to it as
        // well.
        if (!p->isapop) reply_word(c, "+OK %s nice to hear from you - password required", bare);
    }
    // The domain is worked out for refused names too. A name without one falls back to the first
    // host_domain. p->did selects the domain's settings later, in other_checks and
    // pass_check_poll.
    p->domain = get_vdn_dom(p->user.c_str(), nullptr).substr(0, 511);
    if (p->domain.empty()) p->domain = vkc_sgetn(pkey("host_domain"), 0);
    p->did = vkc_find_did(M_DOMAIN, p->domain.c_str());
    dmsg("set domain for user %s to %s (did = %d)", p->user.c_str(), p->domain.c_str(), p->did);
}

void cmd_pass(int c, const char* text) {
    pop3chan* p = pchan_get(c);
    if (!p) return;
    if (pevent("pass")) imsg("%s -> PASS", p->user.c_str());
    std::string pw = upto_eol(text);
    if (pw.empty()) imsg("Zero length password for %s", p->user.c_str());
    bool lowered = false;
    if (ptrue("lowercase_password")) {
        lower(pw);
        lowered = true;
    }
    if (ptrue("log_password"))
        dmsg("password received for %s%s", p->user.c_str(), lowered ? " (password lower-cased)" : "");
    p->pswd = pw.substr(0, PASS_KEEP);
    time_t now = lib_timesec();
    // Passwords less than 5 seconds apart are refused without being checked. pwtime is not moved
    // by such a refusal: after a try at 100, one at 103 is refused and one at 105 is checked.
    // log_stats later writes pwtime as the first field of the session's line.
    if (now - p->pwtime < 5) {
        tcp_sleep(c, 10);
        reply_text(c, "-ERR too soon for another password - try again later");
        return;
    }
    p->pwtime = static_cast<int>(now);
    const char* ip = tcp_ip_num(c);
    // Tested before any method runs, so that further guesses cost no lookup or crypt. Address and
    // user name are the same pair that pass_result passes to pass_fail_add.
    if (pass_fail_recent(ip, p->user.c_str())) {
        reply_text(c, "-ERR too many guesses - wait 10 minutes then try again");
        return;
    }
    std::string method = pget("authent_method");
    int id = get_auth_id(method);
    // Cases that leave the switch without setting ok count as a wrong password.
    int ok = 0;
    switch (id) {
    case AUTH_Halvane:
        ok = checkup(p->user.c_str(), p->pswd.c_str());
        break;
    case AUTH_Kerberos:
        imsg("Kerberos authentication not available yet using Unix_User authentication\n");
        ok = unix_check(c, p);
        break;
    case AUTH_NT_User:
        ok = auth_lookup(p->user.c_str(), p->pswd.c_str());
        break;
    case AUTH_External:
        if (!get_user_homedir(p->user.c_str(), p->pswd.c_str(), &p->home_dir))
            dmsg("cmd_pass(): unable to get_user_homedir()");
        // the check line cannot carry white space or control characters
        if (!auth_password_ok(p->pswd)) break;
        // A hit fills p->drop_dir, which pass_result takes as the sign that the path is encoded
        // already. Sessions with isapop set skip the cache and go to the authentication pool.
        if (!p->isapop && acache_check(p->user.c_str(), p->pswd.c_str(), p->drop_dir, &p->uid)) {
            ok = 1;
            break;
        }
        dmsg("Waiting for authentication database lookup..");
        // From here the session waits in T_INAUTH. No reply is sent now; external_login_end
        // carries on when the pool accepts the login.
        achan_que(c);
        tcp_set_state(c, T_INAUTH);
        return;
    case AUTH_Unix_User:
        ok = unix_check(c, p);
        break;
    default:
        emsg("No default authentication method set using Unix user/password\n");
        ok = unix_check(c, p);
        break;
    }
    // unix_check returned -1, so the session is in T_PWCHECK and a reply now would be one too
    // many.
    if (ok < 0) return;  // the answer comes through pass_check_poll
    pass_result(c, p, ok);
}

// The pool is created at the first check that needs crypt. It gets one thread per processor up to
// 4, and 2 when the number is unknown: 1 processor gives 1, 8 give 4.
PwPool& pass_check_pool() {
    if (!g_pwpool) {
        unsigned n = std::thread::hardware_concurrency();
        g_pwpool = std::make_unique<PwPool>(n == 0 ? 2 : n < 4 ? static_cast<int>(n) : 4);
    }
    return *g_pwpool;
}

// Gives -1 while no check is in flight, so the loop has nothing to watch, and never creates the
// pool itself.
int pass_check_fd() { return g_pwpool && !g_pwwait.empty() ? g_pwpool->fd() : -1; }

// Finishes the checks the pool has done and returns how many reached their session. It is the only
// place that removes entries from g_pwwait, so a check whose session has closed stays there until
// its result arrives.
int pass_check_poll() {
    if (!g_pwpool || g_pwwait.empty()) return 0;
    int n = 0;
    for (PwJob& j : g_pwpool->take()) {
        auto it = g_pwwait.find(j.id);
        if (it == g_pwwait.end()) continue;
        AuthPending pend = std::move(it->second);
        g_pwwait.erase(it);
        int c = static_cast<int>(j.owner);
        pop3chan* p = pchan_get(c);
        // the session may have closed, and its channel been taken by another
        if (!p || !tcp_isopen(c) || tcp_state(c) != T_PWCHECK || p->pwcheck != j.id) {
            dmsg("password check %llu: its session has gone", static_cast<unsigned long long>(j.id));
            continue;
        }
        p->pwcheck = 0;
        // This runs outside any command of the session, so the channel for the log prefix and the
        // domain for the settings must be chosen by hand.
        setchan(c);
        vkc_set_did(p->did);
        // Set before pass_result, because login_wait may change it to T_INCMD when the login has
        // to wait further; setting it afterwards would undo that.
        tcp_set_state(c, T_NEXTCMD);
        pass_result(c, p, auth_user_finish(p->user.c_str(), p->pswd.c_str(), pend, j.ok));
        vkc_set_did(0);
        n++;
    }
    return n;
}

// Returns true when the session now waits: -1 for a slave that bursts the drop, -2 for a locked
// drop, where incmd records that PASS is the command still open. Any other result is final and
// changes nothing.
bool login_wait(int c, int r) {
    if (r != -1 && r != -2) return false;
    pop3chan* p = pchan_get(c);
    tcp_set_state(c, T_INCMD);
    if (r == -1) {
        p->state = S_SLVWAIT;
    } else {
        p->state = S_LCKWAIT;
        p->incmd = I_PASS;
    }
    return true;
}

// Makes the checks that follow a good password. The result is 1 when logged in, 0 when refused
// with the reply sent, -1 when a slave has the burst and -2 when the drop is locked. Each return
// goes through done, which sets the selected domain back to 0. With verbose 0 only the final +OK
// is left out; refusals are still sent.
int other_checks(int c, int verbose) {
    pop3chan* p = pchan_get(c);
    auto done = [](int r) {
        vkc_set_did(0);
        return r;
    };
    if (!p) return done(0);
    // dupl_user returns the other channel plus one, so that channel 0 can be told from no
    // duplicate: 4 means channel 3.
    if (int o = dupl_user(c)) {
        reply_text(c, "-ERR you are already connected");
        emsg("Connection rejected. [%d] %s already connected on another channel", o - 1, p->user.c_str());
        inc_bcons();
        return done(0);
    }
    bool is_new = false;
    if (!find_user(p->user.c_str())) {
        imsg("New  user %s", p->user.c_str());
        p->hbna = 0;
        is_new = true;
        // A new user is walked past the existing bulletins by opening and closing them. This must
        // come before uinfo_set below, which stores the hbna the session holds after the walk.
        if (ptrue("hide_old_bulls")) {
            dmsg("reading uinfo for user %s to obtain hbna", p->user.c_str());
            dmsg("faking bulletin read for new user");
            while (FILE* f = bull_next(p)) fclose(f);
        }
        if (!add_user(c, p->user.c_str())) {
            reply_text(c, "-ERR could not add you to the user index");
            inc_bcons();
            return done(0);
        }
        // The record is looked up again to make sure that the new entry can really be found, as
        // the code below takes hbna and drop_user from it.
        if (!find_user(p->user.c_str())) {
            reply_text(c, "-ERR finding added new user");
            inc_bcons();
            return done(0);
        }
        std::string inf = p->drop_dir.substr(0, 123) + "_inf";
        uinfo_set(inf.c_str(), "hbna", std::to_string(p->hbna).c_str());
        uinfo_owner(p->uid, p->gid, inf.c_str());
        dmsg("writing _inf file %s with hbna %d", inf.c_str(), p->hbna);
    }
    set_login_bindir(p);
    dmsg("bindir for user %s is now {%s}", p->user.c_str(), p->bindir_dir.c_str());
    lib_checkdir(p->bindir_dir.c_str(), 0775, 0);
    if (p->drop_dir.empty()) {
        set_drop_dir(p, "");
        encode_last(p->drop_dir, pget("invalid_chars"));
    }
    long freek = lib_freespace(p->bindir_dir.c_str());
    // From here on settings are read for the user's domain, including the language file and
    // min_space. Without a readable language file the replies are English.
    vkc_set_did(p->did);
    const char* lf = pget("language_file_keskel");
    if (!*lf || !lang_read(lf)) lang_english();
    // A negative result means the free space is not known, and the check is skipped. With
    // min_space 1000, need is 1024000: below that the login is refused, and below 1228800 it only
    // logs a warning.
    if (freek >= 0) {
        long need = static_cast<long>(atoi(pget("min_space"))) * 1024;
        if (freek < need) {
            tcp_write_str(c, my_lang_get("-ERR problem with open or lock of your mail file - insufficient disk-space"));
            emsg("** CRITICAL ** KESKEL is refusing to accept logins as critically low on disk space for bindirs, %ldB free",
                 freek);
            imsg("Informed user: '%s'",
                 my_lang_get("-ERR problem with open or lock of your mail file - insufficient disk-space").c_str());
            return done(0);
        }
        if (freek < need * 12 / 10)
            emsg("** WARNING ** KESKEL is low on disk space for bindirs, currently %ldB free", freek);
    }
    // Mail may still lie in a drop at the older location. It is appended to the current one before
    // mdrop_check, so that this session sees it. The result is ignored because there is usually no
    // old file. Equal paths must be skipped, or the drop would be appended to itself and removed.
    std::string old;
    set_old_drop_dir(old, "", p->user.c_str(), p->home_dir.c_str());
    if (old.substr(0, 128) != p->drop_dir.substr(0, 128)) {
        dmsg("concatenating old drop file {%s} onto {%s}", old.c_str(), p->drop_dir.c_str());
        std::string ext = pget("drop_ext");
        concatenate((p->drop_dir + ext).c_str(), (old + ext).c_str());
    }
    std::string inf = p->drop_dir + "_inf";
    dmsg("reading uinfo for user %s to obtain hbna", p->user.c_str());
    dmsg("opening inf file: %s", inf.c_str());
    uinfo_read(inf.c_str());
    // uinfo_get reads from what uinfo_read loaded last, so the two calls belong together.
    std::string hv = uinfo_get("hbna");
    int file_hbna = hv.empty() ? 0 : atoi(hv.c_str());
    const usrrec* rec = find_user(p->user.c_str());
    int rec_hbna = rec ? rec->hbna : 0;
    // The higher number wins, so bulletins already received are not sent again: 12 in the file and
    // 40 in the record give 40. For a new user the file written above decides, as the index record
    // was made only a moment ago.
    if (file_hbna < rec_hbna && !is_new) {
        dmsg("hbna (%d) found in old .idx file and is higher than hbna (%d), using that", rec_hbna, file_hbna);
        p->hbna = rec_hbna;
    } else {
        p->hbna = file_hbna;
    }
    p->drop_user = rec ? rec->drop_user : 0;
    // a slave still bursting this user for a login that went away: wait as for a locked drop
    if (schan_bursting(p->user.c_str())) return done(-2);
    // A result of -2 means that the drop is locked, and the login waits without a reply. Any other
    // nonzero result is a refusal.
    int mc = mdrop_check(p);
    if (mc == -2) return done(-2);
    if (mc != 0) {
        reply_informed(c, "-ERR problem with open or lock of your mail file - maildrop failed check");
        imsg("Failed maildrop check for user %s, problem was not due to locking.", p->user.c_str());
        inc_bcons();
        return done(0);
    }
    // The drop is open from here on, so the refusals below also close it with p->mf.reset().
    if (*pget("lock_id")) {
        std::string x = p->drop_dir + ".x";
        dmsg("Checking for duplicate user on another server for %s", p->user.c_str());
        if (!dotlock_get_nowrite(x.c_str(), 1, 0, 3000)) {
            reply_text(c, "-ERR you are already connected on another server");
            emsg("Connection rejected. %s already connected on another server", p->user.c_str());
            inc_bcons();
            p->mf.reset();
            return done(0);
        }
        // Noted in the session at once, so that free_user_lock can remove the lock in the refusals
        // that follow and when the session ends.
        user_xlock_held(c, 1);
    }
    if (ptrue("lock_user")) {
        std::string flk = p->drop_dir + ".flk";
        dmsg("Checking for duplicate user on another server for %s", p->user.c_str());
        int fd = store_open(flk.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0) {
            reply_informed(c, "-ERR problem with open or lock of your mail file - couldn't open or create");
            emsg("Could not open / create lock file {%s}", flk.c_str());
            inc_bcons();
            free_user_lock(c);
            p->mf.reset();
            return done(0);
        }
        // The lock is tried without blocking, since waiting here would hold up the sessions of all
        // other clients. The refusal also gives back the ".x" lock taken above.
        if (myflock(fd, MYFLOCK_EX | MYFLOCK_NB) != 0) {
            reply_text(c, "-ERR you are already connected on another server");
            emsg("Connection rejected. %s already connected on another server", p->user.c_str());
            inc_bcons();
            close(fd);
            free_user_lock(c);
            p->mf.reset();
            return done(0);
        }
        // held for the whole session: closing the descriptor would drop the lock
        user_flk_hold(c, fd);
    }
    bool slaves = pint("slave_number") != 0;
    // Large drops, and maildirs that hold messages, go to a slave so that the burst does not hold
    // up the server. The drop is closed before the job is queued. If it cannot be queued, the
    // burst is done here instead.
    if (slaves && (p->dropsize >= pint("slave_burst_size") || (do_maildir() && p->maildir_msgs != 0))) {
        p->mf.reset();
        if (schan_que(c)) return done(-1);
    }
    std::string reason;
    if (!mdrop_burst(p, &reason)) {
        char buf[700];
        snprintf(buf, sizeof buf, reply_fmt("-ERR error bursting mail file - mdrop_burst() said '%s'").c_str(),
                 reason.c_str());
        tcp_write_str(c, buf);
        inc_bcons();
        // The locks were taken before the burst, so a failed burst has to give them back.
        free_user_lock(c);
        return done(0);
    }
    // RSET and a USER in the transaction state go back to the flags this
    // session started with, not to those of the burst that stored the message
    if (p->msgs)
        for (auto& m : *p->msgs) {
            m.s_read = m.read;
            // A message marked 1 keeps its earlier s_deleted, so that mark does not become part of
            // the starting flags.
            if (m.deleted != 1) m.s_deleted = m.deleted;
        }
    if (verbose) {
        char buf[300];
        snprintf(buf, sizeof buf, reply_fmt("+OK %s has %d mail messages").c_str(),
                 vdm(p->user.c_str()).c_str(), p->nmsgs);
        tcp_write_str(c, buf);
    }
    // While this key is set, every completed login puts the stored usage back to 0.
    if (ptrue("quota_fix")) {
        std::string qi = p->drop_dir.substr(0, 502) + "_inf";
        imsg("Resetting user quota usage to 0 %s\n", qi.c_str());
        uinfo_set(qi.c_str(), "used", "0");
        uinfo_owner(p->uid, p->gid, qi.c_str());
    }
    access_add(c);
    // The transaction state is set only after the last check, so a refused or waiting login cannot
    // use the mailbox commands.
    p->state = S_TRANS;
    inc_gcons();
    return done(1);
}

namespace {

// external_login_end - a good answer of the authentication pool: the drop it
// named, then the checks every login makes; true while the session waits
bool external_login_end(int c, const std::string& drop, int* r) {
    pop3chan* p = pchan_get(c);
    set_drop_dir(p, drop.c_str());
    encode_last(p->drop_dir, pget("invalid_chars"));
    *r = other_checks(c, 1);
    return login_wait(c, *r);
}

// the loop wakes for finished password checks; the authentication pool ends
// the logins it answers here
struct Wiring {
    // g_wiring exists only for this constructor, which runs before main. Without it nothing would
    // collect finished password checks, and sessions would stay in T_PWCHECK.
    Wiring() {
        tcp_set_worker(TW_PASSCHECK, pass_check_fd, pass_check_poll);
        achan_set_login_hook(external_login_end);
    }
} g_wiring;

}  // namespace

}  // namespace keskel
