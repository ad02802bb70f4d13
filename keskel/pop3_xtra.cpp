// pop3_xtra - the manager command set behind KESKELXTRA (see pop3_xtra.h)
//
// The commands are a table of {word, handler}; each handler gets the text
// after the command word and its words.  Wrong answers are counted per
// client address, and the bar after 20 holds that address alone: an outsider
// guessing never locks the administrator out, and loopback keeps its own
// count.  Secrets never reach a reply: CONFIG masks every
// password-bearing value.
#include "keskel/pop3_xtra.h"

#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/encrypt.h"
#include "common/failcount.h"
#include "common/libhooks.h"
#include "common/newhash.h"
#include "common/prof.h"
#include "keskel/pop3_auth.h"
#include "keskel/pop3_bg.h"
#include "keskel/pop3_bins.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_config.h"
#include "keskel/pop3_cmd.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_log.h"
#include "keskel/pop3_login.h"
#include "keskel/pop3_mgr.h"
#include "keskel/pop3_paths.h"
#include "keskel/pop3_reply.h"
#include "keskel/pop3_slave.h"
#include "keskel/pop3_tally.h"
#include "keskel/pop3_tcp.h"
#include "keskel/pop3_usercmd.h"
#include "keskel/pop3_users.h"
#include "keskel/store_bull.h"
#include "keskel/store_conf.h"
#include "keskel/store_log.h"
#include "keskel/store_maildir.h"
#include "keskel/store_util.h"
#include "keskel/store_vdom.h"

namespace keskel {

namespace {

inline constexpr int BAR_AFTER = 20;        // wrong answers that bar every manager command
inline constexpr int BAR_SECONDS = 600;     // how long the bar holds
inline constexpr int COUNT_SECONDS = 3600;  // a count older than this starts again
const char* kVersion = "2.9x5";
// The mask has a fixed length, so a CONFIG reply shows neither a secret nor how long it is.
const char* kMask = "xxxxxx";

// wrong_pw_guess per client address.  An address barred adds no failures,
// so its count holds BAR_AFTER from its last failure until the bar ends.
FailCount& wrong_pw() {
    // Built on first use and shared by every call, so mgr_checks and mgr_lock_reset work on the
    // same counts.
    static FailCount g;
    return g;
}
// Stays 0 until mgr_install runs; cmd_status then takes the present time as the start and shows an
// uptime of zero.
time_t g_started = 0;

// One manager command line after the command word.
struct MgrCmd {
    // Inner spacing is kept as sent; cmd_keskelxtra trims spaces, CR and LF from the end.
    std::string args;                 // the rest of the line
    // Taken from the first 511 bytes of args by mgr_params, so a word beyond that is found only in
    // args.
    std::vector<std::string> params;  // its words in order
};

// Gives "" when the command had no words, which lets handlers test for a missing argument without
// touching params[0].
std::string first_param(const MgrCmd& k) { return k.params.empty() ? "" : k.params[0]; }

// The argument is a copy, so the caller's string keeps its case.
std::string lowered(std::string s) { return mystrlwr(s); }

// answer_ok - the first word answers the challenge token with password pw
bool answer_ok(const std::string& answer, int token, const std::string& pw) {
    // Token 0 means no challenge is outstanding, and an empty manager_password matches nothing, so
    // an unset password refuses everyone who has to answer.
    if (token == 0 || pw.empty() || answer.empty()) return false;
    for (char ch : answer)
        if (ch < '0' || ch > '9') return false;
    // Nine digits reach at most 999999999, which fits a 32-bit long, so atol cannot overflow. The
    // comparison is by number: "0042" and "42" are the same answer.
    if (answer.size() > 9) return false;
    return atol(answer.c_str()) == lib_hash(pw, token);
}

// Read from the settings at each call, so the second answer_ok in mgr_checks sees a password that
// the reread has just brought in.
std::string manager_password() { return pget("manager_password"); }

// reread - read the configuration file again (a broken file keeps the last
// good settings); 1 ok
bool reread(const std::string& path) { return bg_reread_config(path.c_str()) == 1; }

// mgr_checks - the bar, the address and the answer; 1 when the command may run
bool mgr_checks(int c, const std::string& answer, int token) {
    // The steps run from cheap to costly: the bar, the address, the answer, then one reread of the
    // configuration and a second try. Every refusal writes its own reply, so the caller only has
    // to stop.
    time_t now = lib_timesec();
    const char* ip = tcp_ip_num(c);
    // Tested before the answer is looked at, so even the right password is refused while the bar
    // holds.
    if (wrong_pw().locked(ip, BAR_AFTER, now, BAR_SECONDS - 1)) {
        mgr_reply(c, "-ERR you have been temporarily barred from using KESKELXTRA commands");
        return false;
    }
    // Reached only when the bar no longer holds, though the count may still be at BAR_AFTER for
    // the rest of COUNT_SECONDS. Example: twenty failures ending at second 0 bar the address; some
    // 600 seconds later the count is dropped here. Without this, the next single wrong answer
    // would bar the address again.
    if (wrong_pw().locked(ip, BAR_AFTER, now, COUNT_SECONDS)) wrong_pw().forget(ip);  // the bar is over
    std::string allowed = plist("manager_ip_address");
    // The numeric address is tried first. The host name counts only with lookup_names set, and is
    // lowercased before it is matched against manager_ip_name. A refusal for the address returns
    // without adding to the wrong answer count.
    if (!list_match(allowed.c_str(), ip)) {
        dmsg("match of %s against %s failed", allowed.c_str(), ip);
        std::string name = lowered(tcp_ip_name(c));
        if (!(ptrue("lookup_names") && list_match(plist("manager_ip_name"), name.c_str()))) {
            imsg("Invalid manager command {bad from address} from ip=%s lipn=%s", ip, tcp_ip_name(c));
            mgr_reply(c, "-ERR invalid manager command from %s- manager_ip_addr wrong", ip);
            return false;
        }
    }
    std::string pw = manager_password();
    if (answer_ok(answer, token, pw)) {
        // A right answer clears the count: nineteen wrong ones followed by a right one leave the
        // full allowance again.
        wrong_pw().forget(ip);
        return true;
    }
    dmsg("manager command: hashed password check failed");
    // the password itself only on a connection that asked for a challenge
    if (ptrue("plain_text") && token != 0 && !pw.empty() && answer == pw) {
        wrong_pw().forget(ip);
        return true;
    }
    imsg("Invalid manager command {password error} from ip=%s", ip);
    mgr_reply(c, "-ERR invalid manager command or wrong version of pondet");
    // The retry is only for an address that matched manager_ip_address by number; a manager
    // admitted by host name goes straight to the count.
    if (list_match(allowed.c_str(), ip)) {
        // a password changed with the management client since the last read
        int did = vkc_get_did();
        // A failed read does not end the check: the earlier settings stay in force and the answer
        // is tested against them once more.
        if (!reread(keskel_ini_path())) {
            emsg("cmd_keskelxtra: Failure reloading ini file");
            mgr_reply(c, "-ERR failure during ini reload");
        } else {
            imsg("Keskel initialization file reloaded");
        }
        // The did saved before the read is put back first, so manager_password is looked up under
        // the same did as in the first try.
        vkc_set_did(did);
        if (answer_ok(answer, token, manager_password())) {
            mgr_reply(c, "+OK wrong version problem fixed by reload");
            imsg("reload solved 'Invalid manager command {password error}'");
            wrong_pw().forget(ip);
            return true;
        }
    }
    // One line adds one failure, even though its answer may have been tested twice.
    wrong_pw().add(ip, now, COUNT_SECONDS);
    return false;
}

// ---- the commands ------------------------------------------------------

void x_rebuild(int c, const MgrCmd& k) { cmd_rebuild(c, k.args.c_str()); }
// The handler passes on the whole rest of the line; splitting it into words is left to the called
// command.
void x_drop(int c, const MgrCmd& k) { cmd_drop_one(c, k.args.c_str()); }
void x_bins(int c, const MgrCmd& k) { cmd_bins(c, k.args.c_str()); }

void x_auth(int c, const MgrCmd& k) {
    std::string m = pget("authent_method");
    // AUTH is a pass-through to the external authentication module, so under any other
    // authent_method it is refused before the text is looked at.
    if (get_auth_id(m) != AUTH_External) {
        mgr_reply(c, "-ERR You must use hvauth external authentication for this function to work");
        return;
    }
    if (k.args.size() > 1000) {
        mgr_reply(c, "-ERR Parameter to pass to authentication module must be less than 1000 bytes long");
        // Only the first 60 bytes go to the log, through printable, so an overlong argument cannot
        // flood it.
        emsg("Unable to pass %d bytes to authent module (%s)", static_cast<int>(k.args.size()),
             printable(k.args.substr(0, 60)).c_str());
        return;
    }
    achan_extra(c, k.args.c_str());
}

void x_online(int c, const MgrCmd&) {
    online();
    mgr_reply(c, "+OK KESKEL online");
}

void x_offline(int c, const MgrCmd&) {
    offline("Manager offline command");
    mgr_reply(c, "+OK KESKEL offline");
}

void x_config(int c, const MgrCmd&) { list_config(c); }

void x_sleep(int c, const MgrCmd& k) {
    // atoi gives 0 for a missing or non-numeric word, so those cases, like zero and negative
    // numbers, become 10 seconds.
    int t = atoi(first_param(k).c_str());
    if (t < 1) t = 10;
    // Written before the sleep, so the manager learns the length of the wait at its start.
    mgr_reply(c, "+OK sleeping for %d seconds", t);
    lib_sleep(t);
}

void x_expire(int c, const MgrCmd& k) {
    // Both words are searched for anywhere in the text, so their order is free. In "size 500 age
    // 30" they are found at 0 and 9; adding the lengths 5 and 4 puts atoi on "500" and on "30".
    size_t s = k.args.find("size "), a = k.args.find("age ");
    if (s == std::string::npos || a == std::string::npos) {
        mgr_reply(c, "-ERR invalid format for expire command");
        return;
    }
    int size = atoi(k.args.c_str() + s + 5), age = atoi(k.args.c_str() + a + 4);
    // The expiry is only started here, and the reply says so; it tells nothing of the result.
    schan_expire(size, age);
    mgr_reply(c, "+OK expire with size>%d and age>%d started", size, age);
}

void x_abortchan(int c, const MgrCmd& k) {
    std::string w = first_param(k);
    if (w.empty()) {
        mgr_reply(c, "-ERR you must supply chan number");
        return;
    }
    // Digits only and at most five of them, so the value is at most 99999 and atoi cannot
    // overflow. "-1" and "12a" are refused here; the range of open channels is checked by
    // cmd_abort_chan.
    bool number = w.find_first_not_of("0123456789") == std::string::npos && w.size() < 6;
    if (number && cmd_abort_chan(atoi(w.c_str())))
        mgr_reply(c, "+OK chan %s aborted", w.c_str());
    else
        mgr_reply(c, "-ERR cant abort chan %s", w.c_str());
}

void x_abort(int c, const MgrCmd& k) {
    std::string u = first_param(k);
    if (u.empty()) {
        mgr_reply(c, "-ERR you must supply username");
        return;
    }
    // cmd_abort ends the first open session of that user and stops there; a second one would need
    // another ABORT.
    if (cmd_abort(u.c_str()))
        mgr_reply(c, "+OK %s connection aborted", u.c_str());
    else
        mgr_reply(c, "-ERR cant abort %s connection", u.c_str());
}

void x_disable(int c, const MgrCmd& k) {
    std::string u = first_param(k);
    if (u.empty()) {
        mgr_reply(c, "-ERR must supply username");
        return;
    }
    if (disable(u.c_str()))
        mgr_reply(c, "+OK %s disabled", u.c_str());
    else
        mgr_reply(c, "-ERR cant disable %s", u.c_str());
}

void x_enable(int c, const MgrCmd& k) {
    std::string u = first_param(k);
    if (u.empty()) {
        mgr_reply(c, "-ERR must supply username");
        return;
    }
    if (enable(u.c_str()))
        mgr_reply(c, "+OK %s enabled", u.c_str());
    else
        mgr_reply(c, "-ERR cant enable %s", u.c_str());
}

void x_profinit(int, const MgrCmd&) { pf_init(); }
void x_profile(int c, const MgrCmd&) { pf_disp(c); }
void x_listdisabled(int c, const MgrCmd&) { listdisabled(c); }
void x_listcurrent(int c, const MgrCmd&) { listcurrent(c); }

void x_sendlog(int c, const MgrCmd&) {
    logging_on(c);
    mgr_reply(c, "+OK Echoing log messages to chan %d", c);
}

void x_flushstats(int c, const MgrCmd&) {
    flush_stats();
    mgr_reply(c, "+OK Stats file flushed to disk");
    imsg("Stats file flushed to disk");
}

void x_adduser(int c, const MgrCmd& k) {
    // The whole argument text is the name, not just its first word, so inner spaces are handed to
    // add_user too.
    std::string u = k.args, note;
    if (ptrue("lowercase_username")) {
        mystrlwr(u);
        // Added whenever lowercase_username is set, even if the name was in lower case already.
        note = " {username lowercased}";
    }
    if (add_user(c, u.c_str()))
        mgr_reply(c, "+OK User %s added ok%s", u.c_str(), note.c_str());
    else
        mgr_reply(c, "-ERR Cant add user %s%s", u.c_str(), note.c_str());
}

void x_deluser(int c, const MgrCmd& k) {
    std::string u = first_param(k);
    if (del_user(c, u.c_str()))
        mgr_reply(c, "+OK User %s deleted", u.c_str());
    else
        mgr_reply(c, "-ERR Cant delete user %s", u.c_str());
}

void x_eraseuser(int c, const MgrCmd& k) {
    std::string u = first_param(k);
    // Goes further than DELUSER: the user's drop, bins and maildir are removed along with the
    // index record.
    if (erase_user(c, u.c_str()))
        mgr_reply(c, "+OK User %s erased", u.c_str());
    else
        mgr_reply(c, "-ERR Can't delete user %s", u.c_str());
}

void x_listusersaddresses(int c, const MgrCmd& k) {
    if (list_users_addresses(c, k.params))
        mgr_reply(c, "+OK address list complete");
    else
        mgr_reply(c, "-ERR can't list users addresses");
}

void x_deletemessage(int c, const MgrCmd& k) {
    if (cmd_delete_message(c, k.params))
        mgr_reply(c, "+OK message deleted");
    else
        mgr_reply(c, "-ERR message not deleted");
}

void x_listusersdrops(int c, const MgrCmd& k) {
    if (list_users_drops(c, k.params))
        mgr_reply(c, "+OK drop file list complete");
    else
        mgr_reply(c, "-ERR can't list users drop files");
}

void x_listdiffdrops(int c, const MgrCmd& k) {
    if (list_diff_drops(c, k.params))
        mgr_reply(c, "+OK drop file list complete");
    else
        mgr_reply(c, "-ERR can't list users drop files");
}

// after_reread - what follows every reading of the configuration file
void after_reread() {
    // bull_init comes before bull_find, and the drop flags are set anew because drop_users may
    // have changed in the file. do_reload runs the same four steps with log lines between them; a
    // step added here is needed there too.
    bull_init();
    bull_find();
    users_set_drop_flags();
    regular_init();
}

void x_reload(int c, const MgrCmd&) {
    std::string ini = keskel_ini_path();
    // With smart_reload the configuration files are first combined into "<ini>_temp" and the
    // reload happens in do_reload. Without it, the ini file is read directly within this command.
    if (ptrue("smart_reload")) {
        mgr_reply(c, "+OK Combine starting in preparation for reload");
        imsg("Combine of varnok config files starting in preparation for reload");
        std::string tmp = ini + "_temp";
        // Removes a leftover of an earlier combine, so an old file cannot be taken for the new
        // result.
        unlink(tmp.c_str());
        int r = vkc_combine(tmp.c_str(), ini.c_str(), 5);
        // A nonzero result is passed to do_reload at once, where -1 means the combine failed. Zero
        // means it is still running: wreload(1) notes the pending reload, and do_reload is called
        // later through the hook that BgWiring sets.
        if (r != 0) {
            do_reload(r);
            return;
        }
        save_userf();
        wreload(1);
        imsg("Combine of varnok config files started in preparation for reload");
        return;
    }
    save_userf();
    set_loglvl(LOG_ERROR);
    // On failure the handler leaves before after_reread, so bulletins and drop flags stay as they
    // were under the old settings.
    if (!reread(ini)) {
        emsg("cmd_keskelxtra: Failure reloading ini file");
        mgr_reply(c, "-ERR failure during ini reload");
        return;
    }
    after_reread();
    imsg("Keskel configuration file reloaded");
    mgr_reply(c, "+OK configuration file reloaded");
}

void x_shutdown(int c, const MgrCmd& k) {
    // Without an argument the delay is 2 seconds; a word that is not a number gives 0 through
    // atoi.
    int secs = k.params.empty() ? 2 : atoi(k.params[0].c_str());
    if (ptrue("stop_listen")) tcp_stop_listen();
    char why[80];
    snprintf(why, sizeof why, "Shutting down in %d seconds", secs);
    offline(why);
    // Only sets the moment of the end: SHUTDOWN 30 stores the present time plus 30. The handler
    // returns normally, and the service is already offline to new logins during the wait.
    tcp_set_shutdown(lib_timesec() + secs);
    mgr_reply(c, "+OK KESKEL Shutting down in <%d seconds...", secs);
    imsg("KESKEL closing down in %d seconds", secs);
}

void x_loglevel(int c, const MgrCmd& k) {
    set_loglvl(get_loglvl_id(lowered(first_param(k)).c_str()));
    // The level is read back rather than echoed from the argument, so the reply shows what is
    // really in force.
    mgr_reply(c, "+OK log_level = %s", get_loglvl_name(get_loglvl()));
    // One sample per level, so the log itself shows which levels pass after the change.
    emsg("cmd_keskelxtra: Sample error message");
    imsg("Sample info message");
    dmsg("Sample debug message");
}

void x_dropall(int c, const MgrCmd&) {
    // The service is brought back online only if it was online before; one that a manager had
    // taken offline stays offline after DROPALL.
    if (test_online()) {
        offline("Offline for dropall");
        cmd_drop_all(c);
        online();
    } else {
        cmd_drop_all(c);
    }
}

void x_listusers(int c, const MgrCmd&) { cmd_users(c); }
void x_status(int c, const MgrCmd&) { cmd_status(c); }

void x_testfiles(int c, const MgrCmd&) {
    mgr_reply(c, "+OK File handles available = %d (test limited to 4000)", lib_test_files(4000));
}

struct MgrVerb {
    const char* word;
    void (*run)(int c, const MgrCmd& k);
};

// Looked up by whole word, first match wins, so ABORT and ABORTCHAN cannot be confused whatever
// their order. Words must be in upper case here because the received word is uppercased first.
// LOGLVL is a second name for LOGLEVEL.
const MgrVerb kVerbs[] = {
    {"REBUILD", x_rebuild},
    {"DROP", x_drop},
    {"AUTH", x_auth},
    {"BINS", x_bins},
    {"ONLINE", x_online},
    {"CONFIG", x_config},
    {"SLEEP", x_sleep},
    {"EXPIRE", x_expire},
    {"ABORTCHAN", x_abortchan},
    {"ABORT", x_abort},
    {"DISABLE", x_disable},
    {"ENABLE", x_enable},
    {"PROFINIT", x_profinit},
    {"PROFILE", x_profile},
    {"LISTDISABLED", x_listdisabled},
    {"LISTCURRENT", x_listcurrent},
    {"SENDLOG", x_sendlog},
    {"OFFLINE", x_offline},
    {"FLUSHSTATS", x_flushstats},
    {"ADDUSER", x_adduser},
    {"DELUSER", x_deluser},
    {"ERASEUSER", x_eraseuser},
    {"LISTUSERSADDRESSES", x_listusersaddresses},
    {"DELETEMESSAGE", x_deletemessage},
    {"LISTUSERSDROPS", x_listusersdrops},
    {"LISTDIFFDROPS", x_listdiffdrops},
    {"RELOAD", x_reload},
    {"SHUTDOWN", x_shutdown},
    {"LOGLEVEL", x_loglevel},
    {"LOGLVL", x_loglevel},
    {"DROPALL", x_dropall},
    {"LISTUSERS", x_listusers},
    {"STATUS", x_status},
    {"TESTFILES", x_testfiles},
};

// config_value - what CONFIG shows of value n of key k
std::string config_value(int k, const char* v) {
    // An empty value is shown as empty even for a secret key, so CONFIG still tells an unset
    // password from a set one.
    if (!v || !*v) return v ? v : "";
    // Handled before the general secret test, which could hide the whole value. "*.example bob pw"
    // comes out as "*.example bob xxxxxx"; the mask is appended even when no third word exists.
    if (k == pkey("smtp_auth_out")) {
        // domain pattern and user stay visible, the password word does not
        const char* r = v;
        // Each call moves r past the word it returns, so the order of the two declarations decides
        // which word is which.
        std::string dom = get_nextword(&r), user = get_nextword(&r);
        return dom + " " + user + " " + kMask;
    }
    if (vkc_is_secret(k)) return kMask;
    return v;
}

}  // namespace

// Only spaces separate words; a tab stays inside its word. A word crossing the 511-byte limit is
// cut there.
std::vector<std::string> mgr_params(const std::string& text) {
    std::vector<std::string> out;
    std::string t = text.substr(0, 511);
    size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && t[i] == ' ') i++;
        size_t e = t.find(' ', i);
        if (e == std::string::npos) e = t.size();
        // The test drops the empty word that trailing spaces would give. For " a  bc " the words
        // found are at 1 to 2 and 4 to 6; the last round starts at the end of the text and adds
        // nothing.
        if (e > i) out.push_back(t.substr(i, e - i));
        i = e;
    }
    return out;
}

// Drops the counts of all addresses, and with them every bar.
void mgr_lock_reset() { wrong_pw().clear(); }

int cmd_keskelxtra(int c, const char* line, int skip_authent) {
    pop3chan* p = pchan_get(c);
    if (!p) return 0;
    // Must come before mgr_checks, whose address lists and password are read under the current
    // did.
    vkc_set_did(p->did);
    int token = p->token;
    // Cleared before the answer is judged, so a wrong answer uses up the challenge as well and the
    // next try needs a new one.
    p->token = 0;  // a challenge answers for one line only
    const char* rest = line ? line : "";
    // The first word is taken as the answer even when skip_authent is set, so a trusted caller
    // must still put some word before the command.
    std::string answer = get_nextword(&rest);
    if (!skip_authent && !mgr_checks(c, answer, token)) return 0;
    std::string word = get_nextword(&rest);
    while (*rest == ' ' || *rest == '\t') rest++;
    MgrCmd k;
    k.args = rest;
    while (!k.args.empty() && (k.args.back() == '\r' || k.args.back() == '\n' || k.args.back() == ' '))
        k.args.pop_back();
    k.params = mgr_params(k.args);
    strip_(word);
    // The cast to unsigned char is needed because toupper is undefined for negative char values
    // other than EOF.
    for (auto& ch : word) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    // Only the command word is logged, not its arguments.
    dmsg("xtra command = %s", word.c_str());
    for (const auto& v : kVerbs) {
        if (word == v.word) {
            v.run(c, k);
            // 1 means a handler was found and run; whether the command itself succeeded is told
            // only by its reply.
            return 1;
        }
    }
    // The word comes from the client, so it is cut to 100 bytes and passed through printable
    // before it is echoed or logged.
    mgr_reply(c, "-ERR invalid manager command = %s", printable(word.substr(0, 100)).c_str());
    imsg("Invalid manager command {%s} from ip = %s", printable(word.substr(0, 100)).c_str(), tcp_ip_num(c));
    return 0;
}

void cmd_status(int c) {
    std::vector<std::string> lines;
    char buf[1200];
    time_t start = g_started ? g_started : lib_timesec();
    char when[32] = "";
    ctime_r(&start, when);
    // ctime_r writes text like "Wed Jun 30 21:49:08 1993"; 15 characters from position 4 leave
    // "Jun 30 21:49:08", without weekday, year and line end.
    std::string started = std::string(when).substr(4, 15);
    snprintf(buf, sizeof buf, "KESKEL Version %s port:%d started %s %s", kVersion, lport(),
             started.c_str(), offline_msg().c_str());
    lines.push_back(buf);
    long up = static_cast<long>(lib_timesec() - start);
    // A clock set back since the start would give a negative uptime, so it is held at 0.
    if (up < 0) up = 0;
    int mins = static_cast<int>(std::lround((up % 3600) / 60.0));
    snprintf(buf, sizeof buf, "KESKEL uptime = %d days %02d:%02d hours:mins      Authentication: %s",
             static_cast<int>(up / 86400), static_cast<int>((up % 86400) / 3600), mins, pget("authent_method"));
    lines.push_back(buf);
    snprintf(buf, sizeof buf, "Current sessions = %d, h=%d,%d,  peak = %d, Rejected connections = %u",
             tcp_busy_chans(), pchan_nbinf(), pchan_nbinf2(), tcp_max_nchan(), bcons());
    lines.push_back(buf);
    if (*pget("stats_path")) {
        int msgs = 0, kb = 0;
        get_stats(&msgs, &kb);
        snprintf(buf, sizeof buf, "Connections processed = %d,  Messages served = %d, Kilobytes served = %.0f",
                 static_cast<int>(gcons()), msgs, static_cast<double>(kb));
    } else {
        snprintf(buf, sizeof buf, "Connections processed = %d", static_cast<int>(gcons()));
    }
    lines.push_back(buf);
    // Begins at 4 for the four lines that are present in every case; each channel line below adds
    // one when its kind has been started.
    int n = 4, amax = 0, aidle = 0, smax = 0, sidle = 0;
    int astarted = achan_stats(&amax, &aidle), sstarted = schan_stats(&smax, &sidle);
    if (astarted) {
        n++;
        snprintf(buf, sizeof buf, "External authent chans: %d/%d initialized,  %d idle,  %d%% cache hitrate",
                 astarted, amax, aidle, acache_status());
        lines.push_back(buf);
    }
    if (sstarted) {
        n++;
        snprintf(buf, sizeof buf, "Slave chans: %d/%d initialized,  %d idle", sstarted, smax, sidle);
        lines.push_back(buf);
    }
    const char* errs = vkc_serrors();
    if (errs && *errs) lines.push_back(std::string("Config file errors:\n") + errs);
    // A negative c means there is no client, and the lines go to the log instead of a reply.
    if (c < 0) {
        for (const auto& l : lines) imsg("%s", l.c_str());
    } else {
        std::string out = mgr_format("+OK %d", n) + "\r\n";
        for (auto l : lines) {
            // an embedded line end still ends in CR LF on the wire
            for (size_t i = 0; (i = l.find('\n', i)) != std::string::npos; i += 2)
                if (i == 0 || l[i - 1] != '\r') l.insert(i++, "\r");
            while (l.size() >= 2 && l.compare(l.size() - 2, 2, "\r\n") == 0) l.resize(l.size() - 2);
            out += l + "\r\n";
        }
        // The whole reply goes out in one call, closed by a line with a single dot.
        mgr_send(c, out + ".\r\n");
    }
    // The did is set to 0 on both paths, so a caller that needs another did afterwards has to set
    // it again.
    vkc_set_did(0);
}

// Reached directly from x_reload or through the combined hook when the combine ends later. There
// is no channel here, so the outcome goes only to the log.
void do_reload(int r) {
    if (r == -1)
        imsg("Combine failed doing normal reload starting save user index");
    else
        imsg("Combine complete starting save user index");
    save_userf();
    set_loglvl(LOG_ERROR);
    std::string file = keskel_ini_path();
    // A successful combine left its result in "<ini>_temp", the name x_reload gave it; after a
    // failed one the ordinary ini file is read.
    if (r != -1) file += "_temp";
    // Logged as an error because the level has just been set to LOG_ERROR, under which an
    // information line would not show.
    emsg("Combine complete starting reload of %s", file.c_str());
    // A failed read is logged but does not stop the function: the steps after it run with the last
    // good settings.
    if (!reread(file)) emsg("cmd_keskelxtra: Failure reloading ini file %s", file.c_str());
    imsg("Combine complete starting bull init");
    bull_init();
    bull_find();
    imsg("Combine complete starting drop users check");
    users_set_drop_flags();
    regular_init();
    imsg("Combine reload completed");
}

void cmd_rebuild(int c, const char* text) {
    const char* r = text ? text : "";
    std::string word = get_nextword(&r);
    int i = mgr_find_user(c, word);
    // mgr_find_user has already written the refusal, so nothing more is sent.
    if (i < 0) return;
    std::string name = user_name(i);
    // A session object made up for this command, not one from the channel table, so the drop
    // functions can run for a user who is not logged in.
    pop3chan p;
    cmd_init_pchan(&p);
    p.pswd.clear();
    p.user = name;
    bool ok = false;
    // A user with a session or a running expiry is left alone, since both work on the same drop;
    // ok then stays false.
    if (!mgr_busy_user(name.c_str())) {
        set_drop_dir(&p, "block");
        set_login_bindir(&p);
        // An empty drop_dir means no path could be made, and the rebuild is skipped.
        if (!p.drop_dir.empty()) {
            encode_last(p.drop_dir, pget("invalid_chars"));
            ok = drop_bins(&p) == 1;
        }
    }
    // Runs on every path after cmd_init_pchan, whether or not the rebuild was tried.
    store_release(&p);
    if (ok)
        mgr_reply(c, "-ERR %s rebuild suceeded", name.c_str());
    else
        mgr_reply(c, "-ERR %s rebuild failed", name.c_str());
}

void list_config(int c) {
    std::string out = mgr_format("+OK %d Config settings:", static_cast<int>(C_LAST)) + "\r\n";
    char buf[1200];
    for (int k = 0; k < C_LAST; k++) {
        // The manager password gets no line at all, not even a masked one.
        if (k == C_MAN_PSWD) continue;
        snprintf(buf, sizeof buf, "%20s  %s", vkc_name(k), config_value(k, vkc_get(k)).c_str());
        out += std::string(buf) + "\r\n";
        // Further values of the same key are numbered from 1 and end at the first null. A key with
        // three values takes one named line and two with a blank name column, each masked by the
        // same rule.
        for (int n = 1;; n++) {
            const char* v = vkc_getn(k, n);
            if (!v) break;
            snprintf(buf, sizeof buf, "%20s  %s", "", config_value(k, v).c_str());
            out += std::string(buf) + "\r\n";
        }
    }
    mgr_send(c, out + ".\r\n");
}

void listcurrent(int c) {
    std::string out = "chan     ip-number          username       contime  live state sent\r\n";
    time_t now = lib_timesec();
    char buf[400];
    for (int i = 0; i < tcp_nchan(); i++) {
        if (!tcp_isopen(i)) continue;
        pop3chan* p = pchan_get(i);
        // pwtime 0 means no login time was recorded, and contime is shown as 0 rather than as
        // seconds since the epoch.
        int con = p->pwtime ? static_cast<int>(now - p->pwtime) : 0;
        snprintf(buf, sizeof buf, "[%d] %16s %20s %8d  %4d %d,%d   %d", i, tcp_ip_name(i), p->user.c_str(), con,
                 static_cast<int>(tcp_get_timeout(i) - now), tcp_state(i), p->state, p->bytes_sent);
        out += std::string(buf) + "\r\n";
    }
    mgr_send(c, out);
}

namespace {
void end_session(int n) {
    // The message has to be written while the socket is open. pchan_close then ends the session's
    // own state before tcp_close gives up the channel.
    tcp_write_str(n, my_lang_get("-ERR aborted by KESKEL manager"));
    pchan_close(n);
    tcp_close(n);
}
}  // namespace

int cmd_abort(const char* user) {
    for (int i = 0; i < tcp_nchan(); i++) {
        // The name must match exactly, case included, and closed channels are skipped before their
        // session is looked at.
        if (tcp_isopen(i) && pchan_get(i)->user == user) {
            end_session(i);
            return 1;
        }
    }
    return 0;
}

int cmd_abort_chan(int n) {
    // The range is tested first so that tcp_isopen is not asked about a channel number outside the
    // table.
    if (n < 0 || n >= tcp_nchan() || !tcp_isopen(n)) return 0;
    end_session(n);
    return 1;
}

void mgr_install() {
    // Call once at startup: it fixes the start time STATUS reports and connects the command set to
    // its callers.
    g_started = lib_timesec();
    // The trusted flag becomes skip_authent, so a caller that sets it bypasses the bar, the
    // address and the password.
    cmd_set_manager_hook([](int c, const char* args, int trusted) { cmd_keskelxtra(c, args, trusted); });
    // Scheduled lines run with skip_authent 1, as there is no client to challenge.
    bg_set_manager_hook([](int c, const char* line) { cmd_keskelxtra(c, line, 1); });
    // PROFILE's table reaches the manager through the library's channel writer
    lib_set_chan_hook([](int c, const char* text) { return mgr_send(c, text ? text : ""); });
}

namespace {
// the scheduler's status line and the end of a reload it waited for
struct BgWiring {
    // The constructor sets both hooks during static initialization, so they do not depend on
    // mgr_install. Without the second one, a combine that ends later would not lead to a reload.
    BgWiring() {
        bg_set_status_hook(cmd_status);
        bg_set_combined_hook(do_reload);
    }
} g_bg_wiring;
}  // namespace

}  // namespace keskel
