// keskel_setup_files - the installed files: directories, programs, scripts,
// watch files, the inetd and rc edits, the submission stub and the start
//
// install_files runs the install steps after the questions; do_exe,
// do_others, make_dot_wats, make_varnok_init and start_mirrek serve the
// upgrade too.  Script and file texts come from the *_text functions; every
// path they name has passed path_ok, so the scripts need no quoting.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/conmsg.h"
#include "common/fileio.h"
#include "common/libhooks.h"
#include "keskel/store_util.h"
#include "keskel/vksetup/keskel_setup.h"
#include "mailid/mailid.h"

namespace vksetup {

namespace {

// The two places an init script lives: the BSD-style rc.d tree, and the
// init.d directory of hosts whose init reads /etc/init.d and /etc/rcN.d
// (Debian and its kin, whose systemd also starts such a script from there).
const char* const kRcdLinks[] = {
    "/etc/rc.d/rc0.d/K30varnok", "/etc/rc.d/rc1.d/K30varnok", "/etc/rc.d/rc6.d/K30varnok",
    "/etc/rc.d/rc2.d/S60varnok", "/etc/rc.d/rc3.d/S80varnok", "/etc/rc.d/rc5.d/S80varnok"};
// Under the System V convention a K link makes init call the script with stop and an S link with
// start, which are the two arguments init_script_text handles. The links point at the path
// init_script_path returns, so this table belongs to kInitdDir and the one above to kRcdDir; a new
// link name must go into the table of its own layout.
const char* const kInitdLinks[] = {
    "/etc/rc0.d/K01varnok", "/etc/rc1.d/K01varnok", "/etc/rc6.d/K01varnok", "/etc/rc2.d/S02varnok",
    "/etc/rc3.d/S02varnok", "/etc/rc4.d/S02varnok", "/etc/rc5.d/S02varnok"};
const char kRcdDir[] = "/etc/rc.d/init.d";
const char kInitdDir[] = "/etc/init.d";

// stat follows symbolic links, so a directory reached through a link counts as one. A missing or
// unreachable path gives false, the same answer as a plain file.
bool is_dir(const char* path) {
    struct stat sb {};
    return stat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
}

// give_away - hand a directory or file to the mail owner (links not followed)
void give_away(const std::string& path) {
    if (lchown(path.c_str(), st.mail_user, st.mail_group) != 0) con_filemsg("chown %s", path.c_str());
}

// write_new - a file the wizard owns whole, written durably with mode
bool write_new(const std::string& path, const std::string& text, mode_t mode) {
    // Any step short of done counts as failure, so a true result means the whole file is in place
    // under its final name. Callers depend on that: make_start stops at the first false, and
    // make_varnok_init returns 0 on it, which leads install_files to the rc.local question.
    ReplaceMode how;
    how.mode = mode;
    return replace_file(path, text, how) == ReplaceStep::done;
}

}  // namespace

// A host with an rc.d tree keeps its scripts there (or takes rc.local lines
// when it has no init.d in it); only a host without one uses /etc/init.d.
bool initd_layout() { return !is_dir("/etc/rc.d") && is_dir(kInitdDir); }

// Picks the script's place by the same test as run_level_links, so the script and its links always
// belong to one layout. The remove calls both again to find what the install made; nothing is
// recorded, so a changed naming rule here would leave the files of earlier installs behind.
std::string init_script_path() {
    std::string name = mailid_get(MID_NAME_LOWER);
    return initd_layout() ? std::string(kInitdDir) + "/" + name : std::string(kRcdDir) + "/" + name + ".init";
}

// Returns a static table and puts its length in n; there is no terminating null, so callers must
// loop to n. Dividing the array's size by one element's size follows the table when links are
// added.
const char* const* run_level_links(size_t& n) {
    if (initd_layout()) {
        n = sizeof kInitdLinks / sizeof kInitdLinks[0];
        return kInitdLinks;
    }
    n = sizeof kRcdLinks / sizeof kRcdLinks[0];
    return kRcdLinks;
}

// The mark is searched for in the whole content of the file. A file that is missing or cannot be
// read is not taken for the stub, so install_stub then treats an existing command as the system's
// own and asks before setting it aside.
bool is_stub(const std::string& path) {
    std::string text;
    return read_text(path, text) && text.find(STUB_MARK) != std::string::npos;
}

// Must run after the paths are final and before make_dot_wats, startup_lines, undo_startup or the
// start functions, since they all read these fields. The texts do double duty: they are the
// commands that are run or written to rc.local, and the patterns by which a later run finds its
// own lines there. A changed spelling would make lines of earlier installs unrecognisable.
void build_start_texts() {
    // Each text is cut to SHORT_MAX here, once, so what is written and what is later searched for
    // are the same shortened string.
    auto cap = [](std::string s) { return s.substr(0, SHORT_MAX); };
    st.start_pop = cap(st.keskel_path + "/keskel_start.sh");
    st.start_imap = cap(st.keskel_path + "/wemble_start.sh");
    st.start_smtp = cap(st.tolmar_path + "/vk_start.sh");
    st.start_brusk = cap(st.brusk_path + "/br_start.sh");
    st.start_mirrek = cap(st.mirrek_path + "/mr_start.sh");
    st.pid_removal = cap("rm -f " + st.mirrek_path + "/*.pid");
}

// For dir /opt/k and program keskel the script reads cd /opt/k, ulimit -c 20000, /opt/k/keskel.
// The order matters: the server inherits both the working directory and the core size limit from
// the shell, so both must be set before it starts.
std::string start_script_text(const std::string& dir, const char* program) {
    return "cd " + dir + "\n" + "ulimit -c 20000\n" + dir + "/" + program + "\n";
}

// exec is the start script and not the program itself, so a server started by the watchdog gets
// the same directory and limits as one started by hand. The pid file of each watched server lies
// in mirrek_path, where the single rm of *.pid in the startup texts clears them together. The
// server name also forms the log name: keskel gives keskel.log and keskel.pid.
std::string watch_file_text(const std::string& exec, const char* server) {
    return "exec " + exec + "\n" + "time 20\n" + "rest 5\n" + "sysadmin " + st.sysadmin + "\n" +
           "logfile " + st.log_path + "/" + server + ".log\n" + "pidf " + st.mirrek_path + "/" + server +
           ".pid\n";
}

// Builds the script from the chosen components, so it has to be written anew when they or their
// paths change; the upgrade does this through make_varnok_init. Dollar signs and quotes inside the
// literals are for the shell that runs the script later, while the paths and the product name are
// filled in now.
std::string init_script_text() {
    std::string name = mailid_get(MID_NAME);
    std::string t = "#!/bin/sh\n#\n";
    // For the init systems that order and enable scripts by this block.
    t += "### BEGIN INIT INFO\n";
    // The lower-case name is also the script's file name in the init.d layout, so the service is
    // known by one name in both places.
    t += "# Provides:          " + mailid_get(MID_NAME_LOWER) + "\n";
    t += "# Required-Start:    $network $remote_fs $syslog\n";
    t += "# Required-Stop:     $network $remote_fs $syslog\n";
    t += "# Default-Start:     2 3 4 5\n";
    t += "# Default-Stop:      0 1 6\n";
    t += "# Short-Description: " + name + " mail servers\n";
    t += "### END INIT INFO\n";
    t += "# Startup / shutdown script for " + name + " servers\n#\n#\n";
    t += "# Start or stop ?\n";
    t += "case \"$1\" in\n";
    t += "  start)\n";
    t += "        # start servers\n";
    t += "        echo -n \"Starting " + name + " servers: \"\n";
    t += "        echo\n";
    // With the watchdog only mirrek is started, and it brings up the servers that have watch
    // files. Pid files are removed first because those left by a crash or power cut describe
    // processes that no longer exist. Without the watchdog each installed server is started by its
    // own script.
    if (st.has_mirrek) {
        t += "        rm -f " + st.mirrek_path + "/*.pid\n";
        t += "        " + st.mirrek_path + "/mirrek\n";
    } else {
        t += "        " + st.keskel_path + "/keskel_start.sh\n";
        if (st.has_smtp) t += "        " + st.tolmar_path + "/vk_start.sh\n";
        if (st.has_brusk) t += "        " + st.brusk_path + "/br_start.sh\n";
        if (st.has_imap) t += "        " + st.keskel_path + "/wemble_start.sh\n";
    }
    t += "        ;;\n";
    t += "  stop)\n";
    t += "        # stop servers\n";
    t += "        echo -n \"Stoping " + name + " servers: \"\n";
    t += "        echo\n";
    // The watchdog would start again what the clients stop: its exit file
    // stops it and every server it watches, and it is waited for (a minute
    // at most) before the clients stop whatever is left.  A watchdog still
    // starting clears an old exit file: the file is made again until it goes.
    if (st.has_mirrek) {
        // The loop ends as soon as mirrek.pid is gone, or after 60 rounds of one second. If the
        // watchdog is not running and left no pid file, the condition fails at once and no exit
        // file is made, so none is left lying about for the next start.
        std::string ex = st.mirrek_path + "/mirrek.exit", pid = st.mirrek_path + "/mirrek.pid";
        t += "        n=0\n";
        t += "        while [ -f " + pid + " ] && [ $n -lt 60 ]; do\n";
        t += "            [ -f " + ex + " ] || touch " + ex + "\n";
        t += "            sleep 1; n=$((n+1))\n";
        t += "        done\n";
    }
    // Runs in both cases, with or without the watchdog. pondet and cavrel are called by bare name,
    // which relies on the copies do_exe puts in prog_dir and on that directory being in the PATH
    // of the shell running the script.
    t += "        pondet shutdown 10\n";
    if (st.has_smtp) t += "        cavrel shutdown\n";
    if (st.has_brusk) t += "        cp " + st.mirrek_path + "/brusk.pid " + st.mirrek_path + "/brusk.exit\n";
    t += "        ;;\n";
    t += "  *)\n";
    t += "        echo -n \"Usage: " + name + " {start|stop}\"\n";
    t += "        echo\n";
    t += "        exit 1\n";
    t += "esac\n\nexit 0\n";
    return t;
}

// Works on text only and touches no file, so fix_inetd decides whether anything is written. A line
// is kept and merely gets a # in front, which is the form inetd_restore looks for when it puts the
// entry back: "pop3 stream tcp" becomes "#pop3 stream tcp". Every line leaves with a newline, even
// a last one that had none.
std::string inetd_comment(const std::string& text, bool& changed) {
    changed = false;
    std::string out;
    for (const auto& line : split_lines(text)) {
        // The service name is compared in lower case and as a whole word. A line already commented
        // out begins with # and so matches nothing, which keeps a second run from adding another #
        // to it.
        std::string w = first_word_lower(line);
        const char* note = nullptr;
        if (w == "pop3" || w == "pop-3")
            note = "Commenting out pop-3 or pop3 line from inetd.conf\n";
        else if (w == "smtp" && st.has_smtp)
            note = "Commenting out smtp line from inetd.conf\n";
        else if (w == "imap" && st.has_imap)
            note = "Commenting out imap line from inted.conf\n";
        // smtp and imap entries are touched only when the server that takes over their port is
        // being installed; the pop3 entries are always taken, because KESKEL itself is always
        // installed.
        if (note) {
            pmsg("%s", note);
            out += "#";
            changed = true;
        }
        out += line + "\n";
    }
    // wembled is run by inetd through tcpd, so it needs an entry of its own here. It is added
    // after the loop, otherwise the loop would comment it out again. With has_imap set, changed is
    // therefore always true.
    if (st.has_imap) {
        pmsg("Creating a new imap line in inetd.conf\n");
        out += "imap\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\t" + st.keskel_path + "/wembled\n";
        changed = true;
    }
    return out;
}

// Returns what do_startup should append, or an empty string when rc.local already has what is
// needed. The first pass notes which start commands are present and the second part builds the
// missing ones, each under a comment line of its own.
std::string startup_lines(const std::string& text) {
    bool pop = false, imap = false, smtp = false, mirrek = false;
    auto begins = [](const std::string& line, const std::string& s) {
        // Only the start of the line is compared, so a command followed by arguments or a
        // redirection still counts, while a commented-out line does not. An empty pattern would
        // match every line, hence the first test.
        return !s.empty() && line.compare(0, s.size(), s) == 0;
    };
    for (const auto& line : split_lines(text)) {
        if (begins(line, st.start_pop)) {
            pop = true;
            pmsg("KESKEL startup lines already appended\n");
        } else if (begins(line, st.start_imap)) {
            imap = true;
            pmsg("WEMBLE startup lines already appended\n");
        } else if (begins(line, st.start_smtp)) {
            smtp = true;
            pmsg("TOLMAR startup lines already appended\n");
        } else if (begins(line, st.start_mirrek)) {
            mirrek = true;
            pmsg("MIRREK startup lines already appended\n");
        } else if (begins(line, st.pid_removal)) {
            mirrek = true;
            pmsg("MIRREK remove .pids startup line already appended\n");
        }
    }
    std::string add;
    // KESKEL started directly and nothing else missing means nothing to add. With pop true,
    // has_smtp false, has_imap true and imap false the test fails, and the code below adds the
    // WEMBLE line alone.
    if (pop && !(st.has_smtp && !smtp) && !(st.has_imap && !imap)) return add;
    if (!st.has_mirrek && !pop) add += "#\tStartup the KESKEL mail server\n" + st.start_pop + "\n";
    if (st.has_imap && !imap) add += "#\tStartup the WEMBLE mail server\n" + st.start_imap + "\n";
    if (!st.has_mirrek && st.has_smtp && !smtp) {
        add += "#\tStartup the TOLMAR mail server\n" + st.start_smtp + "\n";
        add += "#\tStartup the BRUSK list server\n" + st.start_brusk + "\n";
    }
    // The pid removal goes in front of the start command, since a script that cleared the
    // directory afterwards would delete the pid files just written. Either of the two lines found
    // in rc.local sets mirrek, so the pair is not appended a second time.
    if (st.has_mirrek && !mirrek)
        add += "#\tStartup the MIRREK process\n" + st.pid_removal + "\n" + st.start_mirrek + "\n";
    return add;
}

// Writes the scripts into the current directory, from where do_exe copies them to their places.
// The first failure returns 0, and do_exe then copies none of the start scripts, so a partly
// written set is not installed.
int make_start() {
    struct Script {
        bool when;
        const char* file;
        const std::string& dir;
        const char* program;
    };
    // The dir members are references into the wizard's state, so the table shows the paths as they
    // are at the time of the call and must not outlive it.
    const Script scripts[] = {{true, "keskel_start.sh", st.keskel_path, "keskel"},
                              {st.has_smtp, "vk_start.sh", st.tolmar_path, "tolmar"},
                              {st.has_brusk, "br_start.sh", st.brusk_path, "brusk"},
                              {st.has_mirrek, "mr_start.sh", st.mirrek_path, "mirrek"}};
    for (const auto& s : scripts) {
        if (!s.when) continue;
        if (!write_new(s.file, start_script_text(s.dir, s.program), 0770)) {
            con_filemsg("%s", s.file);
            return 0;
        }
    }
    return 1;
}

// Writes one watch file per server into mirrek_path, which must exist by then; do_exe makes it.
// The exec lines come from the start texts, so build_start_texts has to have run with the final
// paths. Returns 0 at the first file that cannot be written.
int make_dot_wats() {
    struct Wat {
        bool when;
        const char* server;
        const std::string& exec;
    };
    const Wat wats[] = {{true, "keskel", st.start_pop},
                        {st.has_brusk, "brusk", st.start_brusk},
                        {st.has_smtp, "tolmar", st.start_smtp}};
    for (const auto& w : wats) {
        if (!w.when) continue;
        std::string path = st.mirrek_path + "/" + w.server + ".wat";
        // The watchdog runs the exec line as root: the file stays root's.
        if (!write_new(path, watch_file_text(w.exec, w.server), 0644)) {
            pmsg("Cant open %s\n", path.c_str());
            return 0;
        }
    }
    return 1;
}

int make_varnok_init() {
    std::string path = init_script_path();
    if (!write_new(path, init_script_text(), 0770)) {
        pmsg("Cant open %s\n", path.c_str());
        return 0;
    }
    pmsg("Updating %s\n", path.c_str());
    size_t n;
    // A link that already exists is accepted without a message, because an upgrade or a repeated
    // install meets the links of the earlier run.
    const char* const* links = run_level_links(n);
    for (size_t i = 0; i < n; i++)
        if (symlink(path.c_str(), links[i]) != 0 && errno != EEXIST)
            pmsg("Failed to create symbolic link to varnok.init\n");
    if (initd_layout()) pmsg("The servers now start at boot: %s is linked from the run levels 2 to 5\n", path.c_str());
    // The system daemon's own init script steps aside only where the stub
    // replaces that daemon.
    if (st.has_smtp && file_there(DROMMEL_INIT) && rename(DROMMEL_INIT, DROMMEL_INIT_OLD) != 0)
        pmsg("Error renaming drommel.init\n");
    return 1;
}

void write_admin_alias() {
    // No alias chosen means there is nothing to write, and the file is left untouched.
    if (st.admin_alias.empty()) return;
    std::string path = admin_alias_file(), text;
    bool had = read_text(path, text);
    for (const auto& line : split_lines(text)) {
        std::string w = first_word_lower(line);
        // Both spellings of an entry count as present, "postmaster: root" and "postmaster : root",
        // where the blank splits the colon from the name. An existing entry wins whatever it
        // points to, so an administrator's own choice is not overwritten.
        if (w == st.admin_alias + ":" || w == st.admin_alias) return;
    }
    // A last line without a newline would otherwise run together with the new entry and spoil
    // both.
    if (had && !text.empty() && text.back() != '\n') text += "\n";
    text += st.admin_alias + ": root\n";
    // tolmar reads alias files that root owns and nobody else may write
    if (!write_new(path, text, 0644)) con_filemsg("%s", path.c_str());
}

void do_others() {
    static const char* const kPatterns[] = {"*.c", "*.h", "*.txt", "*.htm", "ks_icon*", "*.gif", "*_conf.tpl"};
    for (const char* p : kPatterns) do_xcopy(p, st.keskel_path, false);
    if (st.has_brusk) do_xcopy("join.tpl", st.brusk_path, true);
}

// Makes the directories first, then generates and copies the start scripts, then the programs.
// Names are relative, so the wizard must be running in the directory that holds the distribution
// files. An upgrade has to stop the servers before calling this, as their programs are replaced
// here.
void do_exe() {
    if (st.has_mirrek) make_mirrek_dir();
    make_dir(st.keskel_path, 0775);
    if (st.has_smtp) make_dir(st.tolmar_path, 0775);
    if (st.has_brusk) make_dir(st.brusk_path, 0775);
    if (make_start()) {
        do_execopy("keskel_start.sh", st.keskel_path);
        if (st.has_smtp) do_execopy("vk_start.sh", st.tolmar_path);
        if (st.has_brusk) do_execopy("br_start.sh", st.brusk_path);
        if (st.has_mirrek) do_execopy("mr_start.sh", st.mirrek_path);
        if (st.has_imap) do_execopy("wemble_start.sh", st.keskel_path);
    }
    struct Prog {
        const char* name;
        const std::string& dir;
        bool when;
        bool if_present;
    };
    // pondet and cavrel appear twice: beside their server, where stop_keskel and stop_tolmar call
    // them by full path, and in prog_dir for the command line. do_remove compares the two copies
    // before deleting the second, so both must come from the same source file. Entries with
    // if_present set are optional parts of a distribution.
    const Prog progs[] = {
        {"keskel", st.keskel_path, true, false},    {"tolmar", st.tolmar_path, st.has_smtp, false},
        {"cavrel", st.tolmar_path, st.has_smtp, false}, {"cavrel", st.prog_dir, st.has_smtp, false},
        {"brusk", st.brusk_path, st.has_brusk, false},  {"mirrek", st.mirrek_path, st.has_mirrek, false},
        {"wembled", st.keskel_path, st.has_imap, false}, {"tanvik", st.keskel_path, true, false},
        {"hvauth", st.keskel_path, true, false},    {"holvet", st.keskel_path, true, true},
        {"tarvish", st.keskel_path, true, true},    {"quendle.cgi", st.keskel_path, true, true},
        {"rulvo", st.keskel_path, true, true},      {"pondet", st.keskel_path, true, false},
        {"pondet", st.prog_dir, true, false},
    };
    for (const auto& p : progs) {
        if (!p.when) continue;
        if (p.if_present)
            do_ifexist_execopy(p.name, p.dir);
        else
            do_execopy(p.name, p.dir);
    }
}

bool swap_inetd(const std::string& text) {
    // The new text is written under its own name before anything is renamed, so a full disk or a
    // failed write ends here with inetd.conf untouched. The previous file is kept as INETD_OLD,
    // replacing one kept by an earlier swap.
    if (!replace_system_file(INETD_NEW, text, 0644, INETD_CONF)) return false;
    if (rename(INETD_CONF, INETD_OLD) != 0 || rename(INETD_NEW, INETD_CONF) != 0) {
        con_filemsg("%s", INETD_CONF);
        return false;
    }
    return true;
}

void fix_inetd() {
    std::string text;
    // A host without inetd.conf has nothing to change, so this returns without a message. The same
    // happens when no line needed changing, which also spares inetd a needless reload.
    if (!read_text(INETD_CONF, text)) return;
    bool changed = false;
    std::string out = inetd_comment(text, changed);
    if (!changed) return;
    if (!swap_inetd(out)) return;
    pmsg("Modified /etc/inetd.conf, Before %s will run inetd process must reload .conf file\n", st.dapps.c_str());
    pmsg("I will try to send it a -HUP signal using two approaches, due to variations in ps parameters.\n");
    pmsg("If both fail %s will give a cant bind error on startup and you will have to do it by hand :-)\n",
         st.dapps.c_str());
    // The script is looked for in the current directory. The pause gives inetd a second to reread
    // its file and let go of the ports before the servers are started and try to bind them.
    run_script("./fixinetd.sh");
    lib_sleep_ms(1000);
}

void do_startup() {
    std::string text;
    // Only an existing rc.local is extended; one is never created here. The text is read first
    // because startup_lines needs it to tell which commands are already there.
    if (!read_text(RC_LOCAL, text)) return;
    std::string add = startup_lines(text);
    if (add.empty()) return;
    // O_APPEND leaves the administrator's content as it is, and without O_CREAT a file that
    // vanished since the read gives an error and not a new file. O_NOFOLLOW makes the open fail if
    // the last part of the path is a symbolic link.
    UniqueFd fd(open(RC_LOCAL, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        con_filemsg("/etc/rc.d/rc.local");
        return;
    }
    // If the file does not end in a newline, the first appended comment line would become part of
    // its last command.
    if (!text.empty() && text.back() != '\n') write_all(fd.get(), "\n");
    if (!write_all(fd.get(), add)) {
        con_filemsg("/etc/rc.d/rc.local");
        return;
    }
    for (const auto& line : split_lines(add))
        if (!line.empty() && line[0] != '#') pmsg("Appending:\n   %s\n", line.c_str());
}

void install_stub(bool upgrade) {
    // Mode 0755 lets every user run the stub, which the mail commands of ordinary users need.
    auto put_stub = [] {
        do_execopy("drommel", "/usr/sbin");
        set_owner_mode(DROMMEL, -1, -1, 0755);
    };
    // The system's command was already set aside by an earlier run. Only the stub is refreshed:
    // another rename would put the stub over the saved command and lose it.
    if (file_there(DROMMEL_OLD)) {
        pmsg("Updating drommel stub\n");
        put_stub();
        if (upgrade) pmsg("Your old drommel exe is still located at %s\n", DROMMEL_OLD);
        return;
    }
    // Nothing of the system's to keep: no command there, or only the stub
    // an earlier install put in (which the remove takes away again).
    if (!file_there(DROMMEL) || is_stub(DROMMEL)) {
        pmsg(file_there(DROMMEL) ? "Updating drommel stub\n" : "Installing the drommel stub as %s\n", DROMMEL);
        put_stub();
        return;
    }
    std::string name = mailid_get(MID_NAME);
    pmsg("\nImportant! \n");
    pmsg("\nDrommel needs to be replaced by a 'stub' to stop it running at startup.\n");
    if (upgrade)
        pmsg("as we need to replace the drommel daemon.\n");
    else
        pmsg("as %s replaces the drommel daemon.\n", name.c_str());
    pmsg("The stub allows UNIX commands like 'mail' to continue to function.\n");
    pmsg("Your old drommel exe will be saved as %s and the new stub\n", DROMMEL_OLD);
    pmsg("which talks to the %s servers will run in its place.\n", name.c_str());
    pmsg("NB: For %s to run you must answer yes to the following question. \n", name.c_str());
    std::string q = std::string("Shall I rename ") + DROMMEL + " as " + DROMMEL_OLD +
                    (upgrade ? " and replace it with the stub" : " and replace it with a stub");
    // Declining leaves the system's command where it is and installs no stub.
    if (!user_ok(q.c_str(), 1)) return;
    // The rename has to succeed before put_stub runs, because put_stub writes to the same path and
    // would overwrite the only copy of the command.
    if (rename(DROMMEL, DROMMEL_OLD) != 0) {
        con_filemsg("%s", DROMMEL);
        return;
    }
    put_stub();
}

// there tells a missing file from one without a usable number, as both return 0. shutdown_mirrek
// needs the difference: it returns at once when there is no file, but still clears away a file
// with unusable content.
pid_t read_pid_file(const std::string& path, bool& there) {
    std::string text;
    there = read_text(path, text);
    if (!there) return 0;
    // Only the first line counts, at most 99 characters of it; with no newline find gives npos and
    // the limit of 99 applies. "1234\n" yields 1234, while "abc" becomes 0 in atol and is refused
    // below, as are "-1" and 4194304.
    text = text.substr(0, std::min(text.find('\n'), static_cast<size_t>(99)));
    long pid = atol(text.c_str());
    // 0, 1 (init) and negative values (process groups, every process) are
    // never a server's pid.
    return pid > 1 && pid < 4194304 ? static_cast<pid_t>(pid) : 0;
}

pid_t drommel_pid() {
    bool there;
    return read_pid_file(DROMMEL_PID, there);
}

// Nothing is asked when the pid file gives no usable pid. After the signal the pid file is
// removed, so a later call finds no process and cannot signal a number that has since gone to
// another one.
void kill_drommel(const char* question) {
    pid_t pid = drommel_pid();
    if (pid == 0) return;
    if (!user_ok(question, 1)) return;
    kill(pid, SIGTERM);
    unlink(DROMMEL_PID);
}

void start_mirrek() {
    if (!st.has_mirrek) return;
    // An existing pid file is taken as a running watchdog, and a second one is not started. This
    // is why shutdown_mirrek removes the file during an upgrade; if it stayed, the new watchdog
    // would not come up.
    if (file_there(st.mirrek_path + "/mirrek.pid")) return;
    pmsg("\n");
    run_script(st.start_mirrek);
}

void start_servers() {
    // With the watchdog installed, starting it is enough, since it starts the servers it has watch
    // files for. The two seconds at the end let the servers come up before the user is told how to
    // check them.
    if (st.has_mirrek) {
        start_mirrek();
    } else {
        run_script(st.start_pop);
        if (st.has_smtp) {
            pmsg("\n");
            run_script(st.start_smtp);
        }
        if (st.has_brusk) {
            pmsg("\n");
            run_script(st.start_brusk);
        }
        if (st.has_imap) {
            pmsg("\n");
            run_script(st.start_imap);
        }
    }
    lib_sleep_ms(2000);
}

// Directories come first, then the configuration, the start texts, the programs and the watch
// files; only after that are the system's own files changed, each change behind a question or a
// check. Starting the servers comes last, when inetd and the old mail daemon have had the chance
// to release their ports.
void install_files() {
    pmsg("\nCopying files...\n");
    make_dir("/usr/local", 0755);
    if (st.has_mirrek) make_mirrek_dir();
    make_dir(st.prog_dir, 0775);
    // The program directories hold what root runs: whoever may write there
    // could put a program of their own in its place.
    for (const std::string* d : {&st.keskel_path, st.has_smtp ? &st.tolmar_path : nullptr,
                                 st.has_brusk ? &st.brusk_path : nullptr}) {
        if (!d) continue;
        make_dir(*d, 0755);
        if (!root_owned(*d, 0755)) con_filemsg("chown %s", d->c_str());
    }
    // Unlike the program directories, these hold data the servers write while running as the mail
    // user, so they are handed to that owner.
    make_dir(st.work_path, 0770);
    make_dir(st.log_path, 0770);
    give_away(st.work_path);
    give_away(st.log_path);
    chmod(st.work_path.c_str(), 0770);
    // The default must be settled before make_keskel_conf runs. The chmod sets the mode exactly,
    // whatever the umask or an earlier directory of that name left.
    if (st.bulletin_path.empty()) {
        st.bulletin_path = st.work_path + "/bulletins";
        make_dir(st.bulletin_path, 0770);
        give_away(st.bulletin_path);
        chmod(st.bulletin_path.c_str(), 0770);
    }
    make_keskel_conf();
    write_admin_alias();
    if (st.has_brusk && file_there(st.brusk_config))
        set_owner_mode(st.brusk_config, static_cast<int>(st.mail_user), static_cast<int>(st.mail_group), 0660);
    // Needed before make_dot_wats and before every later use of the start commands in this
    // function, including undo_startup.
    build_start_texts();
    do_others();
    do_exe();
    if (st.has_mirrek) make_dot_wats();
    do_xcopy("lists.dat", st.brusk_path, true);
    set_exe(st.keskel_path, "*.sh", 0750);
    pmsg("done.\n\n");

    std::string q = "\nShall I comment out the current " + st.dent + " entries in inetd.conf";
    if (user_ok(q.c_str(), 1)) fix_inetd();
    if (st.has_smtp) {
        install_stub(false);
        kill_drommel("Shall I kill the current drommel process");
    }
    bool placed = false;
    // The init script is always attempted; the rc.local question comes up only when it could not
    // be written and the host has an rc.local.
    if (!make_varnok_init() && file_there(RC_LOCAL)) {
        q = "\nShall I append startup lines for " + st.dapps + " to /etc/rc.d/rc.local";
        if (user_ok(q.c_str(), st.add_startup_default)) {
            // Lines from the earlier KESKEL-only installation are commented out first.
            // startup_lines does not count commented lines as present, so do_startup then appends
            // the full new set.
            if (st.pop_upgrade) undo_startup();
            do_startup();
            placed = true;
        }
    }
    // The check is made once and its flag cleared. A missing authentication program does not stop
    // the install; it only changes the suggested answer to the start question below to no.
    if (st.auth_exist_check) {
        st.auth_exist_check = false;
        if (!file_there(st.authent_process)) {
            st.start_default = false;
            lib_emsg("\a Error: %s does not yet exist. Please create it before starting TOLMAR/KESKEL \n",
                     st.authent_process.c_str());
            lib_emsg("\a (note it down now :-)\n");
        }
    }
    q = "\nShall I start " + st.dapps + " now";
    if (user_ok(q.c_str(), st.start_default)) start_servers();
    if (!placed) {
        pmsg("\nRemember to place these lines in your startup script:\n");
        if (st.has_mirrek) {
            pmsg("%s\n", st.pid_removal.c_str());
            pmsg("%s\n", st.start_mirrek.c_str());
        } else {
            pmsg("%s\n", st.start_pop.c_str());
            if (st.has_smtp) pmsg("%s\n", st.start_smtp.c_str());
            if (st.has_brusk) pmsg("%s\n", st.start_brusk.c_str());
            if (st.has_imap) pmsg("%s\n", st.start_imap.c_str());
        }
    }
    pmsg("\n                Setup Complete\n\n");
    pmsg("Check the installation notes at \n     %s\n", mailid_get(MID_SUPPORT_URL).c_str());
    pmsg("Email technical support for %s is available from\n     %s\n", st.dapps.c_str(),
         mailid_get(MID_SUPPORT_EMAIL).c_str());
    pmsg("After starting %s\n", st.dapps.c_str());
    pmsg("     Check        %s%ckeskel.log          for errors during startup\n", st.log_path.c_str(), '/');
    if (st.has_smtp)
        pmsg("     Check        %s%ctolmar.log        for errors during startup\n", st.log_path.c_str(), '/');
    pmsg("     Use command:  pondet status     to check KESKEL is running correctly.\n");
    if (st.has_smtp) pmsg("     Use command:  cavrel status     to check TOLMAR is running correctly.\n");
}

}  // namespace vksetup
