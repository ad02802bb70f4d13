// keskel_setup_upgrade - reading an existing installation, upgrade and remove
//
// find_config takes the paths, gateways and administrator address of the
// configuration file into the wizard's state (a path that root's scripts
// could not name safely is refused, and then the upgrade and the remove
// stop).  do_upgrade stops the servers, keeps the configuration and
// replaces programs, scripts, watch files and the stub; do_remove stops them
// and undoes the system changes, leaving the directories to the
// administrator.  A manager password found only in the configuration file
// is moved to the password store before any management client runs, so that
// commenting it out never loses it.  The watchdog is signalled only when
// its pid file names a process that is mirrek.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/conmsg.h"
#include "common/encrypt.h"
#include "common/fileio.h"
#include "common/libhooks.h"
#include "keskel/vksetup/keskel_setup.h"
#include "keskel/vksetup/newconf.h"
#include "mailid/mailid.h"

namespace vksetup {

namespace {

// next_word - the word after the first one
std::string next_word(const std::string& line) {
    // Each search starts where the last one ended: start of the first word, its end, start of the
    // second. For "log_path  /var/x y" b is 0, then 8, then 10, and the result is "/var/x". A
    // blank line or a single word gives an empty string, which find_config_text treats as no
    // value.
    size_t b = line.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    b = line.find_first_of(" \t\r\n", b);
    if (b == std::string::npos) return "";
    b = line.find_first_not_of(" \t\r\n", b);
    if (b == std::string::npos) return "";
    return line.substr(b, line.find_first_of(" \t\r\n", b) - b);
}

// gateway_value - the rest of the line after the key, up to a tab or line end
std::string gateway_value(const std::string& line) {
    // Unlike next_word this keeps blanks inside the value: from "gateway one two", a tab and
    // "note" it returns "one two". When no tab or line end follows, the search gives npos and
    // substr simply runs to the end of the string.
    size_t b = line.find_first_not_of(" \t");
    b = line.find_first_of(" \t", b);
    if (b == std::string::npos) return "";
    b = line.find_first_not_of(" \t", b);
    if (b == std::string::npos) return "";
    return line.substr(b, line.find_first_of("\t\r\n", b) - b);
}

// keep_manager_password - whether the password store holds a password;
// when not, a password read from the configuration file is stored now
bool keep_manager_password() {
    std::string stored;
    // The result tells what was there before this call, not whether the save worked. do_upgrade
    // uses it to ask for a new password only where none had been stored. A password already in the
    // store is never replaced by the one from the configuration file.
    bool had = keskel::get_pass(stored, st.work_path.c_str()) == 1;
    if (!had && !st.mpass.empty() && keskel::save_pass(st.mpass.c_str(), st.work_path.c_str()) != 1)
        lib_emsg("The manager password could not be saved in %s/%s\n", st.work_path.c_str(), PASS_FILE_NAME);
    return had;
}

// stop_step - one server's stop, framed by its heading and a closing line
void stop_step(bool when, const char* what, void (*stop)()) {
    // Takes a plain function without arguments, so the stop functions read what they need from the
    // wizard's state; find_config must therefore have filled in the paths. Nothing here waits for
    // the server to end, so callers sleep once after the last stop.
    if (!when) return;
    pmsg("\n***\nStopping current version of %s\n", what);
    stop();
    pmsg("***\n");
}

// stop_step wants a function returning nothing, while shutdown_brusk returns a status. The status
// can be dropped because shutdown_brusk prints its own message on failure.
void stop_brusk() { shutdown_brusk(); }

// process_name - the command name of a running process ("" when none)
std::string process_name(pid_t pid) {
    std::string name;
    // comm holds the bare command name and a newline, without path or arguments. Linux cuts it to
    // 15 characters, which "mirrek" fits. A process that has ended has no such file, so its name
    // comes back empty and matches nothing.
    if (!read_text("/proc/" + std::to_string(pid) + "/comm", name)) return "";
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// Silent when the file cannot be removed, so callers may pass every name an install might have
// made, such as run level links that were never created.
void remove_noted(const std::string& path) {
    if (unlink(path.c_str()) == 0) pmsg("%s removed\n", path.c_str());
}

// remove_copy - remove copy when it holds what installed holds
void remove_copy(const std::string& copy, const std::string& installed) {
    std::string a, b;
    if (!read_text(copy, a)) return;
    // Equal content is the proof that the copy came from this installation. If the installed
    // program cannot be read there is nothing to compare with, and the copy stays. The installed
    // files must therefore still be in place when this is called.
    if (read_text(installed, b) && a == b)
        remove_noted(copy);
    else
        pmsg("%s is not the copy of %s: left in place\n", copy.c_str(), installed.c_str());
}

}  // namespace

// Reads the text line by line into the wizard's state and returns how many paths were refused.
// Keys that are absent leave their fields as they were, apart from keskel_path; a key that occurs
// twice takes its last accepted value.
int find_config_text(const std::string& text) {
    struct PathKey {
        const char* key;
        std::string& field;
    };
    // The field members are references, so assigning through the table writes straight into the
    // wizard's state. A new path key needs only a new row.
    const PathKey paths[] = {{"keskel_path", st.keskel_path}, {"work_path", st.work_path},
                             {"bulletin_path", st.bulletin_path}, {"log_path", st.log_path},
                             {"stats_path", st.stats_path}, {"mirrek_path", st.mirrek_path},
                             {"tolmar_path", st.tolmar_path}, {"brusk_path", st.brusk_path}};
    int refused = 0;
    size_t ngw = 0;
    // Cleared so that find_config can see that the file names no keskel_path and use tolmar_path
    // instead; a leftover default would hide that.
    st.keskel_path.clear();
    for (const auto& line : split_lines(text)) {
        std::string key = first_word_lower(line);
        if (key == "gateway") {
            std::string v = gateway_value(line);
            // Entries beyond MAX_GATEWAYS and those without a value are skipped and do not use up
            // a slot. Accepted ones overwrite the list from index 0 upwards, and the list grows
            // only when it is too short.
            if (v.empty() || ngw >= static_cast<size_t>(MAX_GATEWAYS)) continue;
            if (st.gateways.size() <= ngw) st.gateways.resize(ngw + 1);
            st.gateways[ngw++] = v.substr(0, SHORT_MAX);
            continue;
        }
        std::string v = next_word(line);
        // A key standing alone changes nothing, so "work_path" without a value keeps the earlier
        // path.
        if (v.empty()) continue;
        if (key == "manager_password") {
            st.mpass = v.substr(0, PASS_MAX_LEN);
            st.conf_pass_found = true;
        } else if (key == "sysadmin") {
            st.sysadmin = v;
        }
        for (const auto& p : paths) {
            if (key != p.key) continue;
            // The check is made on the whole value before it is cut to length. A refused path is
            // reported and counted but not stored, and reading goes on so that the administrator
            // sees all of the bad paths in one run.
            if (path_ok(v)) {
                p.field = v.substr(0, p.key == std::string("mirrek_path") ? PATH127_MAX : PATH_MAX_LEN);
            } else {
                lib_emsg("%s %s is not a path the wizard can use (an absolute path of letters, digits and . _ / + -)\n",
                         p.key, v.c_str());
                refused++;
            }
        }
    }
    // Done after the loop because work_path may stand below other keys in the file, or may itself
    // replace a default.
    if (st.log_path.empty()) st.log_path = st.work_path;
    return refused;
}

// Returns -1 when the file cannot be read, otherwise the number of refused paths, where 0 means
// all were accepted. Both callers compare with greater than zero to detect refusals.
int find_config() {
    std::string text;
    if (!read_text(st.config, text)) {
        con_filemsg("Could not read keskel_conf");
        return -1;
    }
    int refused = find_config_text(text);
    // Called only after the text has been read, when the password is already held in st.mpass,
    // from where keep_manager_password stores it.
    if (st.conf_pass_found) newconf(st.config);
    if (st.keskel_path.empty()) st.keskel_path = st.tolmar_path;
    return refused;
}

// Uses the installed client and passes the configuration file by name, so it must run while both
// still exist: before do_remove deletes the configuration, and before do_upgrade replaces the
// programs.
void stop_keskel() { run_cmd({st.keskel_path + "/pondet", "-i", st.config, "shutdown", "10"}); }

void stop_tolmar() { run_cmd({st.tolmar_path + "/cavrel", "shutdown", "10"}); }

// Asks brusk to stop by leaving an exit file in mirrek_path, with the current time as its content;
// the init script makes the same file by copying the pid file. A result of 1 means that the file
// was written, not that brusk has stopped.
int shutdown_brusk() {
    std::string path = st.mirrek_path + "/brusk.exit";
    ReplaceMode how;
    how.mode = 0644;
    if (replace_file(path, std::to_string(static_cast<long>(time(nullptr))) + "\n", how) != ReplaceStep::done) {
        pmsg("Can't create brusk exit file {%s}\n", path.c_str());
        return 0;
    }
    return 1;
}

// Needs the user's consent before it signals or deletes anything. A pid file with no usable number
// is not signalled, yet it is still removed.
void shutdown_mirrek() {
    std::string path = st.mirrek_path + "/mirrek.pid";
    bool there;
    pid_t pid = read_pid_file(path, there);
    if (!there) return;
    if (!user_ok("Shall I stop mirrek process", 1)) return;
    // A pid file left from before a reboot may name any process by now.
    if (pid > 0 && process_name(pid) == "mirrek")
        kill(pid, SIGTERM);
    else if (pid > 0)
        pmsg("%s names process %d, which is not mirrek: not signalled\n", path.c_str(), static_cast<int>(pid));
    // Removed in every case once the user has agreed, as start_mirrek takes an existing pid file
    // for a running watchdog and would not start a new one.
    unlink(path.c_str());
}

// Returns -1 when a KESKEL-only installation is to be extended: KESKEL has been stopped, but no
// files have been replaced yet. Returns 0 both when the upgrade has run through and when refused
// paths stopped it before any server was touched.
int do_upgrade() {
    // tolmar_path is emptied so that it is set afterwards only if the configuration file names it.
    // Still empty with has_smtp set means an installation without TOLMAR, and the saved default is
    // then put back for the new component.
    std::string default_tolmar = st.tolmar_path;
    st.tolmar_path.clear();
    int refused = find_config();
    if (refused > 0) {
        pmsg("Upgrade stopped: correct the paths in %s first\n", st.config.c_str());
        return 0;
    }
    if (st.keskel_path.empty()) st.keskel_path = st.tolmar_path;
    if (st.has_smtp && st.tolmar_path.empty()) {
        st.tolmar_path = default_tolmar;
        st.pop_upgrade = true;
        // pop_upgrade makes install_files comment out the old startup lines before it appends new
        // ones. The password is stored before stop_keskel because that runs a management client.
        if (user_ok("I presume you want to upgrade from keskel to varnok/keskel/brusk", 1)) {
            keep_manager_password();
            pmsg("Stopping current version of KESKEL\n");
            stop_keskel();
            return -1;
        }
        // The user wants KESKEL alone, so the later steps for TOLMAR, BRUSK and the stub are all
        // skipped through these two flags.
        st.has_smtp = false;
        st.has_brusk = false;
    }
    get_uid();
    // Must come before the first stop, which runs a management client, and its result is kept
    // because the store may have been filled by this very call.
    bool had_stored = keep_manager_password();

    stop_step(st.has_brusk, "Brusk", stop_brusk);
    stop_step(true, "KESKEL", stop_keskel);
    stop_step(st.has_smtp, "TOLMAR", stop_tolmar);
    make_varnok_init();
    stop_step(st.has_mirrek, "Mirrek", shutdown_mirrek);

    if (!had_stored) {
        pmsg("Manager passwords are now encrypted and stored in a seperate file vexpass.dat\n");
        pmsg("so now is a good time to change your password.\n");
        // The password from the configuration file, if there was one, is offered as the default.
        // An answer longer than PASS_MAX_LEN is asked for again and not cut, since a silently
        // shortened password would no longer be the one the user typed.
        for (;;) {
            user_ask("New manager password", st.mpass, st.mpass, true,
                     st.mpass.empty() ? nullptr : "the old manager_password");
            if (st.mpass.size() <= PASS_MAX_LEN) break;
            pmsg("Sorry, a manager password holds at most %zu characters.\n", PASS_MAX_LEN);
        }
        if (keskel::save_pass(st.mpass.c_str(), st.work_path.c_str()) != 1)
            lib_emsg("The manager password could not be saved in %s/%s\n", st.work_path.c_str(), PASS_FILE_NAME);
    }

    pmsg("\nCopying files...\n");
    lib_sleep_ms(6000);  // the servers finish their shutdown
    if (st.has_mirrek) make_mirrek_dir();
    if (chmod(st.work_path.c_str(), 0770) != 0) con_filemsg("chmod failed %s", st.work_path.c_str());
    // An older installation gave the program directories to the mail
    // owner: they become root's again, as a new installation makes them.
    for (const std::string* d : {&st.keskel_path, st.has_smtp ? &st.tolmar_path : nullptr,
                                 st.has_brusk ? &st.brusk_path : nullptr}) {
        if (!d) continue;
        make_dir(*d, 0755);
        if (!root_owned(*d, 0755)) con_filemsg("chmod failed %s", d->c_str());
    }
    // The paths come from the configuration file that was just read, so the texts are built only
    // now; do_exe comes before make_dot_wats because the watch files name the scripts it installs.
    build_start_texts();
    do_exe();
    if (st.has_mirrek) make_dot_wats();
    do_others();
    unlink(OLD_PONDET);
    pmsg("done.\n\n");
    // An older configuration may name no bulletin directory. It gets the same default place, owner
    // and mode as in a new installation.
    if (st.bulletin_path.empty()) {
        st.bulletin_path = st.work_path + "/bulletins";
        make_dir(st.bulletin_path, 0770);
        lchown(st.bulletin_path.c_str(), st.mail_user, st.mail_group);
        chmod(st.bulletin_path.c_str(), 0770);
    }
    if (st.has_smtp) {
        if (drommel_pid()) {
            pmsg("It appears drommel may still be running. ");
            pmsg("It needs to be stopped and replaced by a stub.\n");
        }
        // Asked before install_stub. When no usable pid is on file this does nothing and asks
        // nothing.
        kill_drommel("Shall I just kill the drommel process for now");
        install_stub(true);
    }
    std::string q = "Shall I start " + st.dapps + " now";
    if (user_ok(q.c_str(), 1)) {
        start_servers();
        pmsg("\nTry command:    pondet status     to check KESKEL is running correctly\n");
        if (st.has_smtp) pmsg("Try command:    cavrel status    to check TOLMAR is running correctly\n");
        pmsg("\nCheck file      %s%ckeskel.log    for errors on startup\n", st.log_path.c_str(), '/');
        if (st.has_smtp) pmsg("Check file      %s%ctolmar.log    for errors on startup\n", st.log_path.c_str(), '/');
        if (st.has_brusk) pmsg("Check file      %s%cbrusk.log    for errors on startup\n", st.log_path.c_str(), '/');
    }
    pmsg("\nCheck the latest update notes at\n        %s\n", mailid_get(MID_UPDATES_URL).c_str());
    pmsg("\nTechnical support via email is available from\n        %s\n", mailid_get(MID_SUPPORT_EMAIL).c_str());
    return 0;
}

// Comments out each line of rc.local that contains one of the start commands and leaves all other
// lines unchanged. Because it searches anywhere in the line, it also finds a command that someone
// has indented or put behind a test, which startup_lines would not recognise.
std::string startup_undo(const std::string& text, bool& changed) {
    changed = false;
    const std::string* texts[] = {&st.start_smtp, &st.start_pop,    &st.start_imap,
                                  &st.start_brusk, &st.start_mirrek, &st.pid_removal};
    std::string out;
    for (auto line : split_lines(text)) {
        for (const std::string* t : texts) {
            // An empty text would be found in every line, so it is skipped. Once a line has been
            // commented it begins with #, and the remaining texts pass over it, so a line that
            // holds two commands still gets only one mark.
            if (t->empty() || line.find(*t) == std::string::npos || (!line.empty() && line[0] == '#')) continue;
            pmsg("Commenting out %s\n", line.c_str());
            line = "# " + line;
            changed = true;
        }
        out += line + "\n";
    }
    return out;
}

// Needs build_start_texts to have run, since the start texts are the search patterns. rc.local is
// rewritten only when a line really changed; a missing file is no error.
void undo_startup() {
    std::string text;
    if (!read_text(RC_LOCAL, text)) return;
    bool changed = false;
    std::string out = startup_undo(text, changed);
    if (changed) replace_system_file(RC_LOCAL, out, 0755);
}

// The counterpart of inetd_comment: "#pop3 stream tcp" becomes "pop3 stream tcp" again. smtp and
// imap lines are handled only when the matching server was installed, because otherwise the
// install did not touch them.
std::string inetd_restore(const std::string& text, bool& changed) {
    changed = false;
    std::string out;
    for (auto line : split_lines(text)) {
        std::string w = first_word_lower(line);
        const char* note = nullptr;
        if (w == "#pop3" || w == "#pop-3")
            note = "Restoring pop-3 or pop3 line from inetd.conf\n";
        else if (w == "#smtp" && st.has_smtp)
            note = "Restoring smtp line from inetd.conf\n";
        else if (w == "#imap" && st.has_imap)
            note = "Restoring original imap line in inetd.conf\n";
        else if (w == "imap" && st.has_imap) {
            // An active imap entry is taken for the one the install added and is dropped; keeping
            // it beside the restored entry would give inetd two services on one port.
            pmsg("Removing previously added imap line from inetd.conf\n");
            changed = true;
            continue;
        }
        if (note) {
            pmsg("%s", note);
            // The first # in the line is the one that begins its first word, so blanks before it
            // and any later # in the line stay as they are.
            line.erase(line.find('#'), 1);
            changed = true;
        }
        out += line + "\n";
    }
    return out;
}

// Uses swap_inetd as the install does, so afterwards INETD_OLD holds the file as it was while
// KESKEL was installed. Unlike fix_inetd it reports a file that cannot be read, since the user has
// just asked for the change.
void restore_inetd() {
    std::string text;
    if (!read_text(INETD_CONF, text)) {
        lib_emsg("Error opening inetd.conf\n");
        return;
    }
    pmsg("Scannting inetd.conf for ");
    if (st.has_smtp) pmsg("#smtp ");
    if (st.has_imap) pmsg("#imap imap ");
    pmsg("#pop3 and #pop-3 lines...\n");
    bool changed = false;
    std::string out = inetd_restore(text, changed);
    if (!changed) return;
    if (!swap_inetd(out)) return;
    pmsg("Modified /etc/inetd.conf, Before original %s server will run inetd process must reload .conf file\n",
         st.dent.c_str());
    pmsg("I will try to send it a -HUP signal using two approaches, due to variations in ps parameters.\n");
    pmsg("If both fail you will have to persuade the inetd process to reload inetd.conf :-)\n");
    run_script("./fixinetd.sh");
    lib_sleep_ms(1000);
}

// Works from the configuration file towards its deletion: the paths are read first, the servers
// are stopped with their own clients, the system's files are put back, and only then are the
// configuration, links and init script removed. The data and program directories are just listed
// at the end.
void do_remove() {
    if (find_config() > 0) {
        pmsg("Remove stopped: correct the paths in %s first\n", st.config.c_str());
        return;
    }
    pmsg("If users have read but 'left on server' messages they will now be stored\n");
    pmsg("in KESKEL's bin files. If you are intending to revert to a traditional POP3\n");
    pmsg("server these messages need to be put back into drop files.\n");
    pmsg("To do this use the command:   pondet drop_all\n");
    // A yes ends the removal before any server is stopped, so the administrator can run the drop
    // command and start the removal again later.
    if (user_ok("Do you want to do that before we remove KESKEL", 0)) {
        pmsg("KESKEL removal aborted.");
        return;
    }
    keep_manager_password();
    stop_step(true, "KESKEL", stop_keskel);
    stop_step(st.has_smtp, "TOLMAR", stop_tolmar);
    stop_step(st.has_brusk, "Brusk", stop_brusk);
    stop_step(st.has_mirrek, "Mirrek", shutdown_mirrek);
    lib_sleep_ms(6000);
    // Has to follow find_config, so that undo_startup looks for commands with the paths of this
    // installation and not the wizard's defaults.
    build_start_texts();

    pmsg("\nWhen %s was installed any %s lines in the inetd.conf file where \n", st.dapps.c_str(), st.dent.c_str());
    pmsg("commented out. To revert to the previous %s server these need to be restored.\n", st.dent.c_str());
    std::string q = "Shall I attempt to uncomment the " + st.dent + " lines";
    if (user_ok(q.c_str(), 0)) restore_inetd();
    if (file_there(RC_LOCAL)) {
        q = "\nShall I comment out any " + st.dapps + " startup lines from " + RC_LOCAL;
        if (user_ok(q.c_str(), 1)) undo_startup();
    }
    // A saved command decides which way this goes. If there is one, it is renamed back over the
    // stub, with the user's consent. If there is none, the file at that path is deleted only when
    // it carries the stub's mark, so a command that belongs to the system stays.
    if (st.has_smtp && file_there(DROMMEL_OLD)) {
        if (user_ok("Shall I restore the original copy of drommel", 1)) {
            if (rename(DROMMEL_OLD, DROMMEL) == 0)
                pmsg("drommel restored\n");
            else
                lib_emsg("Error restoring original drommel\n");
            // Only a script the install set aside comes back.
            if (file_there(DROMMEL_INIT_OLD) && rename(DROMMEL_INIT_OLD, DROMMEL_INIT) != 0)
                lib_emsg("Error restoring drommel.init\n");
        }
    } else if (st.has_smtp && is_stub(DROMMEL)) {
        // The install found no command of the system's there: its stub goes.
        remove_noted(DROMMEL);
    }
    // The management clients' copies in the program directory are the
    // install's when they are the programs of the install directories.
    remove_copy(st.prog_dir + "/pondet", st.keskel_path + "/pondet");
    // Compared with the program in its server directory, which the removal leaves in place; a
    // cavrel of other content in prog_dir is kept and reported.
    if (st.has_smtp) remove_copy(st.prog_dir + "/cavrel", st.tolmar_path + "/cavrel");
    remove_noted(st.brusk_config);
    // Only now, because stop_keskel passed this file to its client and every path used above was
    // read from it.
    if (unlink(st.config.c_str()) == 0)
        pmsg("%s removed\n", st.config.c_str());
    else
        lib_emsg("\nError removing %s\n", st.config.c_str());
    size_t n;
    // The layout is tested again here and gives the names the install used, as long as the host
    // still has the same init directories. Links that are not there are passed over without a
    // message.
    const char* const* links = run_level_links(n);
    for (size_t i = 0; i < n; i++) remove_noted(links[i]);
    remove_noted(init_script_path());

    // Only non-empty paths are listed, and most are compared with another one first, so that a
    // directory shared by several components is not shown again for each. For example, a log_path
    // that fell back to work_path is listed once, as work files.
    pmsg("\n%s is using files in these directories:\n", st.dapps.c_str());
    if (!st.drop_path.empty()) pmsg("     drop files:    %s\n", st.drop_path.c_str());
    if (!st.keskel_path.empty()) pmsg("     keskel files:    %s\n", st.keskel_path.c_str());
    if (!st.tolmar_path.empty() && st.tolmar_path != st.keskel_path)
        pmsg("     Main files:    %s\n", st.tolmar_path.c_str());
    if (!st.mirrek_path.empty() && st.mirrek_path != st.tolmar_path)
        pmsg("     mirrek files:    %s\n", st.mirrek_path.c_str());
    if (!st.brusk_path.empty() && st.brusk_path != st.tolmar_path)
        pmsg("     brusk files:    %s\n", st.brusk_path.c_str());
    if (!st.work_path.empty() && st.work_path != st.keskel_path)
        pmsg("     work files:    %s\n", st.work_path.c_str());
    if (!st.log_path.empty() && st.log_path != st.work_path) pmsg("     log files:    %s\n", st.log_path.c_str());
    if (!st.stats_path.empty()) pmsg("     stat files:    %s\n", st.stats_path.c_str());
    pmsg("As you may have other files in these directories it is probably safest\n");
    pmsg("for you to delete the %s files by hand.\n", st.dapps.c_str());
    pmsg("\nRemoval complete\n");
}

}  // namespace vksetup
