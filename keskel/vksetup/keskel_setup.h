// keskel_setup - the setup wizard: install, upgrade and remove the suite
//
// One run of vksetup offers one action from a menu.  The wizard runs as
// root in the unpacked distribution directory: the current directory holds
// the programs, templates and scripts it installs, and receives its log
// vksetup.log and the start scripts it writes before copying them.  All
// answers live in one global record (st) for the run.
//
// Entry points: setup_main (the program); the question functions user_ask,
// user_path_ask, user_int_ask, user_ok and mygets; the messages xpmsg, xmsg
// and xlog; the file helpers do_copy and its kin; do_setup, do_upgrade and
// do_remove for the three menu actions.  Commands (management clients,
// start scripts, fixinetd.sh) run by fork and exec with argument vectors,
// never through a shell command line built from answers.  Paths that end
// up in scripts root runs must pass path_ok.  Manager passwords are read
// without echo on a terminal, never logged, and stored only through the
// password store (vexpass.dat, mode 0600).
//
// The texts of the generated files (configuration block, start scripts,
// watch files, init script) and the edits of system files (inetd.conf,
// rc.local) are built by pure functions, so that tests check them line by
// line; the file steps around them write through the durable writer and
// keep the mode and owner of a system file they rewrite.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vksetup {

inline constexpr const char* SETUP_VERSION = "2.9x5";
inline constexpr const char* SETUP_LOG = "vksetup.log";
inline constexpr size_t ANSWER_MAX = 2998;   // longest answer line kept
inline constexpr size_t SHORT_MAX = 99;      // names, domains, gateways, start texts
inline constexpr size_t PATH127_MAX = 127;   // configuration paths, mirrek_path
inline constexpr size_t PATH_MAX_LEN = 2999; // the other paths
inline constexpr int MAX_GATEWAYS = 20;
inline constexpr int MAX_DOMAINS = 50;
inline constexpr int NODEFAULT = -99;        // user_ok: no default offered

// Fixed system paths the wizard reads or changes.
inline constexpr const char* OLD_CONFIG = "/etc/keskel.conf";
inline constexpr const char* BRUSK_CONFIG = "/etc/brusk.conf";
inline constexpr const char* INETD_CONF = "/etc/inetd.conf";
inline constexpr const char* INETD_NEW = "/etc/inetd.new";
inline constexpr const char* INETD_OLD = "/etc/inetd.conf_old";
inline constexpr const char* RC_LOCAL = "/etc/rc.d/rc.local";
inline constexpr const char* DROMMEL = "/usr/sbin/drommel";
inline constexpr const char* DROMMEL_OLD = "/usr/sbin/drommel_old";
inline constexpr const char* DROMMEL_PID = "/var/run/drommel.pid";
inline constexpr const char* DROMMEL_INIT = "/etc/rc.d/init.d/drommel.init";
inline constexpr const char* DROMMEL_INIT_OLD = "/etc/rc.d/init.d/drommel.init_old";
inline constexpr const char* OLD_PONDET = "/usr/local/bin/pondet";

// The wizard's state for the run (see the module comment).
struct Setup {
    std::string config;          // configuration file written and read
    std::string old_config;      // configuration name of an older POP3-only install
    std::string brusk_config;    // list server file: owner set, deleted on remove
    std::string tolmar_path, keskel_path, brusk_path, mirrek_path, work_path;
    std::string log_path, stats_path, bulletin_path, bin_path, drop_path;
    std::string prog_dir = "/usr/bin";  // the management clients are copied here too
    std::string authent_method = "Unix_User";
    std::string authent_process = "/usr/local/keskel/authent";
    std::string sysadmin, forward_from_ip;
    std::string admin_alias;     // local part of a sysadmin without a user: aliased to root
    std::string valid_users, user_ip_name, user_ip_address;  // user access lists
    std::string manager_ip_name, manager_ip_address;         // manager access lists
    std::string lookup_names = "false";
    std::string mpass;           // manager password: never logged or written in clear
    std::string myname, myaddr;  // main mail domain, host's last address
    std::string relay_default;   // "127.0.0.1,a.b.c.*" from the host's first address
    std::vector<std::string> gateways;  // entry 0 always present
    std::vector<std::string> domains;   // further local domains, created as asked
    std::string dapps = "KESKEL";  // names of the servers being installed
    std::string dent = "POP3";     // names of the inetd services concerned
    bool has_smtp = false, has_brusk = false, has_imap = false, has_mirrek = false;
    uid_t mail_user = 0;
    gid_t mail_group = 0;
    int option = 1;              // the menu choice
    bool isexternal = false, add_gateway = false, limit_access = false;
    bool check_gid = false, auth_exist_check = false;
    int hash_spool = 2;
    bool add_startup_default = true;  // append start lines to rc.local
    bool start_default = true;        // start the servers now
    bool pop_upgrade = false;         // this install continues a POP3-only upgrade
    bool conf_pass_found = false;     // find_config read a manager_password value
    // Start command texts (built by build_start_texts).
    std::string start_pop, start_imap, start_smtp, start_brusk, start_mirrek, pid_removal;
};
extern Setup st;

// setup_reset - the initial state of a run (tests start each case from it)
void setup_reset();

// Where the wizard prints and reads.  Input is always standard input (the
// password questions turn the echo off on a terminal); output defaults to
// standard output; the library's error messages follow it.
void setup_set_output(FILE* out);
FILE* setup_out();
// setup_set_log - the log file (default vksetup.log in the current directory)
void setup_set_log(const std::string& path);

// xlog - append text to the log; dropped when the log cannot be opened
void xlog(const std::string& text);
// xmsg - format and log; xpmsg - format, log and print
void xmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void xpmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// pmsg - format and print only
void pmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// mygets - one answer line (at most ANSWER_MAX characters, cut at the first
// CR or LF); at the end of input the wizard stops with a message and exit
// status 1.  secret: no echo on a terminal.
std::string mygets(bool secret = false);
// is_yes_no_word - one of the six words a text answer may not be
bool is_yes_no_word(const std::string& s);
// has_spaces - a blank or tab between other characters (text ends at CR/LF)
bool has_spaces(const std::string& s);
// path_ok - an absolute path of letters, digits and "._/+-" only: safe to
// name in the scripts and command lines root runs
bool path_ok(const std::string& s);

// user_ask - text question "%s [%s] ? "; refuses yes/no words; an empty
// answer takes the default.  secret: a password (no echo, the log gets the
// question only).  shown (when given) stands in the brackets in place of
// the default, so that an old password is not put on the screen.  Returns 1.
int user_ask(const char* question, const std::string& deflt, std::string& answer, bool secret = false,
             const char* shown = nullptr);
// user_path_ask - user_ask that refuses blanks inside the answer and paths
// that path_ok refuses; muser_ask is the same
int user_path_ask(const char* question, const std::string& deflt, std::string& answer);
int muser_ask(const char* question, const std::string& deflt, std::string& answer);
// user_int_ask - number question "%s [%d] ? "; asked again while the value
// is above max (or below min)
int user_int_ask(const char* question, int deflt, int max, int min = -2147483647 - 1);
// user_ok - yes/no question; 1 yes, 0 no, NODEFAULT, or the default
int user_ok(const char* question, int deflt);

// trim_sep - remove one trailing "/" from a non-empty path
void trim_sep(std::string& path);

// run_cmd - print and log "Spawn (...)", run argv[0] with the arguments
// (standard input at its end) and wait for it; its exit status, -1 when it
// could not be started
int run_cmd(const std::vector<std::string>& argv);
// run_script - run a shell script file by path: /bin/sh with the path
int run_script(const std::string& path);

// File helpers: the owner of every copy is mail_user/mail_group.
// do_copy - copy file (its last component is the name) into dir, mode 0660
void do_copy(const std::string& file, const std::string& dir, bool quiet);
// root_owned - path made the installing user's with the mail group, mode
// without any write bit for group or others; false when it could not be
bool root_owned(const std::string& path, mode_t mode);
// do_execopy - do_copy, then the copy root_owned with mode 0750
void do_execopy(const std::string& file, const std::string& dir);
// do_ifexist_execopy - do_execopy when file is in the current directory
void do_ifexist_execopy(const std::string& file, const std::string& dir);
// do_xcopy - copy every name of the current directory matching pattern
void do_xcopy(const char* pattern, const std::string& dir, bool must);
// set_exe - every file of dir whose name matches pattern root_owned with mode
void set_exe(const std::string& dir, const char* pattern, mode_t mode);
// set_owner_mode - owner (uid/gid -1 keeps it) and mode of path, without
// following a symbolic link; false with errno
bool set_owner_mode(const std::string& path, int uid, int gid, mode_t mode);
// make_dir - one directory level; an existing one is no error; mode set
// exactly on a new one
void make_dir(const std::string& path, mode_t mode);
// make_mirrek_dir - the watchdog directory, root's and mode 0755: the
// watchdog refuses watch files (commands it runs as root) in a directory
// that others may write
void make_mirrek_dir();
// file_there - path exists (any type, links not followed)
bool file_there(const std::string& path);
// read_text - a whole file; false when it cannot be read
bool read_text(const std::string& path, std::string& text);
// replace_system_file - write text over path with the mode and owner of
// the file like (path itself when not given; mode when like is missing);
// false after a message
bool replace_system_file(const std::string& path, const std::string& text, mode_t mode,
                         const char* like = nullptr);

// get_uid - the owner of installed files: the "mail" user (or one named by
// the administrator) and the "mail" group; the check_gid question on install
void get_uid();

// detect_parts - which parts the distribution in the current directory
// holds; sets the part flags, dapps, dent and the derived default paths
void detect_parts();
// first_word_lower - the first word of a line, lower-cased (blanks, tabs, CR, LF)
std::string first_word_lower(const std::string& line);
// split_lines - the lines of a text, line ends removed; a last line without
// a line end counts
std::vector<std::string> split_lines(const std::string& text);

// setup_main - the program; its exit status
int setup_main(int argc, char** argv);

// ---- install dialogue and configuration (keskel_setup_conf.cpp) ----
// do_setup - menu choice 1; 1 when the install ran, 0 when declined
int do_setup();
// do_install - the question passes, then the install steps
void do_install();
// check_sysadmin - whether the administrator's address reaches a mailbox
// here: a local address under Unix users that names no user gets an alias
// to root (admin_alias), and the administrator is told where and how to
// change it
void check_sysadmin();
// admin_alias_file - the alias file that takes the administrator's alias
std::string admin_alias_file();
// write_admin_alias - add "name: root" to that file unless it names name
void write_admin_alias();
// ask_pass - one pass of the install questions; 0 to stop (exit status 1
// already chosen), 1 done
int ask_pass();
// host_identity - myname, myaddr and the relay default from the host
// database; false after the message
bool host_identity();
// relay_default_of - "127.0.0.1," + a.b.c + ".*", or the bare address
std::string relay_default_of(const std::string& first_addr);
// random_password - two random non-negative integers in decimal
std::string random_password();
// split_manager_list - the manager answer into the name or the address list
void split_manager_list(const std::string& answer);
// conf_block - the header and generated block of the configuration file
// (without the templates); password_saved tells where the password went
std::string conf_header();
std::string conf_block();
// template_lines - the lines of a template less those the block owns
std::string template_lines(const std::string& text, const std::vector<const char*>& dropped,
                           bool warn_manager_password);
extern const std::vector<const char*> KS_DROPPED, VK_DROPPED, BR_DROPPED;
// make_keskel_conf - write the configuration file and save the manager
// password; false when it was not written
bool make_keskel_conf();

// ---- installed files (keskel_setup_files.cpp) ----
void build_start_texts();
std::string start_script_text(const std::string& dir, const char* program);
std::string watch_file_text(const std::string& exec, const char* server);
std::string init_script_text();
// inetd_comment - the inetd.conf edit of the install: lines commented out,
// the IMAP line appended; changed tells whether anything was
std::string inetd_comment(const std::string& text, bool& changed);
// inetd_restore - the edit of the remove
std::string inetd_restore(const std::string& text, bool& changed);
// startup_lines - the rc.local lines to append to text ("" when none)
std::string startup_lines(const std::string& text);
// startup_undo - rc.local with the wizard's start lines commented out
std::string startup_undo(const std::string& text, bool& changed);
std::string init_script_path();
// swap_inetd - text as the new inetd.conf (with the old one's mode and
// owner), the old one kept as inetd.conf_old; false after a message
bool swap_inetd(const std::string& text);
int make_start();
int make_dot_wats();
int make_varnok_init();
void do_others();
void do_exe();
void fix_inetd();
void do_startup();
void install_stub(bool upgrade);
// read_pid_file - the pid on the first line of path; there tells whether
// the file could be read; 0 when it holds no plausible process id (0, 1 and
// negative values never name a server)
pid_t read_pid_file(const std::string& path, bool& there);
// initd_layout - this host's init reads /etc/init.d: it has no /etc/rc.d tree
bool initd_layout();
// run_level_links - the run-level links to the init script (n of them),
// for this host's layout
const char* const* run_level_links(size_t& n);
// STUB_MARK - a text every build of the stub holds (its -version line);
// is_stub - path is such a build
inline constexpr const char* STUB_MARK = "Handles most drommel command line options";
bool is_stub(const std::string& path);
// drommel_pid - the old daemon's pid from its pid file; 0 when none or not
// a plausible process id
pid_t drommel_pid();
void kill_drommel(const char* question);
void start_mirrek();
void start_servers();
void install_files();

// ---- upgrade and remove (keskel_setup_upgrade.cpp) ----
// find_config - read the existing configuration into st; the number of
// path values refused (not path_ok), -1 when the file cannot be read
int find_config();
// find_config_text - the same on a text (tests)
int find_config_text(const std::string& text);
int do_upgrade();
void do_remove();
int shutdown_brusk();
void shutdown_mirrek();
void undo_startup();
void restore_inetd();
void stop_keskel();
void stop_tolmar();

}  // namespace vksetup
