// keskel_setup - the wizard's frame: start-up, menu, questions, log, helpers
#include "keskel/vksetup/keskel_setup.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/conmsg.h"
#include "common/fileio.h"
#include "common/libhooks.h"
#include "common/ttyline.h"
#include "keskel/store_util.h"
#include "mailid/mailid.h"

namespace vksetup {

// The one record that the wizard's steps share: start-up fills in paths and found parts, get_uid
// the owner of installed files, and the menu the option. setup_reset puts it back to its defaults.
Setup st;

namespace {

FILE* g_out = stdout;
std::string g_log = SETUP_LOG;

// vformat - the text of a message, at most 2000 characters (the size of
// the message buffer)
std::string vformat(const char* fmt, va_list ap) {
    std::string t = lib_vformat(fmt, ap);
    // The cut is made on the finished text, so a long path or answer shortens the message and
    // cannot overrun anything.
    if (t.size() > 2000) t.resize(2000);
    return t;
}

void print(const std::string& t) {
    fputs(t.c_str(), g_out);
    // Questions end without a newline, so without the flush a prompt could stay in the buffer
    // while the wizard waits for its answer.
    fflush(g_out);
}

}  // namespace

void setup_reset() {
    st = Setup{};
    st.gateways.assign(1, "");
}

// Sends the console messages of the common library to the same stream as the wizard's own; null
// means stdout.
void setup_set_output(FILE* out) {
    g_out = out ? out : stdout;
    con_install(g_out);
}
FILE* setup_out() { return g_out; }
// To be called before setup_main, which empties the log at its start.
void setup_set_log(const std::string& path) { g_log = path; }

void xlog(const std::string& text) {
    // Opened and closed for each entry, so nothing has to stay open across a command that is run.
    // O_NOFOLLOW refuses a log path that is a symbolic link. A log that cannot be opened is passed
    // over in silence, as logging must not stop an installation.
    int fd = open(g_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return;
    write_all(fd, text);
    close(fd);
}

void xmsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string t = vformat(fmt, ap);
    va_end(ap);
    xlog(t);
}

// Formats once and uses the text twice, because an argument list cannot be walked a second time
// after vformat has consumed it. xmsg writes to the log alone and pmsg to the screen alone.
void xpmsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string t = vformat(fmt, ap);
    va_end(ap);
    xlog(t);
    print(t);
}

void pmsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string t = vformat(fmt, ap);
    va_end(ap);
    print(t);
}

// ---- questions ----

std::string mygets(bool secret) {
    fflush(g_out);
    std::string line;
    // Ends the whole program at end of input. The questions repeat until they get a good answer,
    // so returning an empty line here could make them loop for ever.
    if (!tty_read_line(line, ANSWER_MAX, secret)) {
        xpmsg("\nEnd of input: setup stopped\n");
        exit(1);
    }
    size_t cut = line.find_first_of("\r\n");
    if (cut != std::string::npos) line.resize(cut);
    return line;
}

// These words are no use as a name, path or number, so the questions that call this ask again. The
// match is exact: "yes" and "YES" are caught, "Yes" is not.
bool is_yes_no_word(const std::string& s) {
    static const char* const kWords[] = {"yes", "YES", "NO", "no", "y", "n"};
    for (const char* w : kWords)
        if (s == w) return true;
    return false;
}

// Looks for blanks inside the text only: " /a b " gives true, " /a " gives false, and so does a
// line of nothing but blanks.
bool has_spaces(const std::string& s) {
    std::string t = s.substr(0, s.find_first_of("\r\n"));
    size_t b = t.find_first_not_of(" \t");
    if (b == std::string::npos) return false;
    size_t e = t.find_last_not_of(" \t");
    return t.substr(b, e - b + 1).find_first_of(" \t") != std::string::npos;
}

bool path_ok(const std::string& s) {
    if (s.empty() || s[0] != '/') return false;
    // The character is taken as unsigned because isalnum is undefined for negative values, which
    // bytes above 127 would give where char is signed. "/opt/mail-1" passes; "opt/mail" and "/a b"
    // do not.
    for (unsigned char c : s)
        if (!isalnum(c) && !strchr("._/+-", c)) return false;
    return true;
}

int user_ask(const char* question, const std::string& deflt, std::string& answer, bool secret,
             const char* shown) {
    std::string d = deflt;  // answer may be the default itself
    std::string a;
    do {
        // shown stands in for the default in the prompt, so a caller can keep a secret default off
        // the screen.
        pmsg("%s [%s] ? ", question, shown ? shown : d.c_str());
        a = mygets(secret);
    } while (is_yes_no_word(a));
    answer = a.empty() ? d : a;
    // A secret answer stays out of the log; only the question is recorded.
    if (secret)
        xmsg("Asked (%s)\n", question);
    else
        xmsg("Asked (%s) answer (%s)\n", question, answer.c_str());
    return 1;
}

// Repeats until the path is acceptable. The default is checked like a typed answer, so pressing
// Enter on an unsuitable one asks again. The copy d keeps the first default on offer even when
// answer is the same string and has been overwritten.
int user_path_ask(const char* question, const std::string& deflt, std::string& answer) {
    std::string d = deflt;
    for (;;) {
        user_ask(question, d, answer);
        if (has_spaces(answer)) {
            pmsg("Sorry we do not support paths with spaces in them.\n");
            pmsg("Please enter a path without spaces.\n");
            continue;
        }
        // Leading and trailing blanks are allowed in the answer; the path is
        // what stands between them.
        size_t b = answer.find_first_not_of(" \t");
        // An answer of blanks alone becomes empty, which path_ok then refuses.
        answer = b == std::string::npos ? "" : answer.substr(b, answer.find_last_not_of(" \t") - b + 1);
        if (!path_ok(answer)) {
            pmsg("Sorry, a path must begin with / and hold only letters, digits and . _ / + -\n");
            pmsg("Please enter another path.\n");
            continue;
        }
        return 1;
    }
}

int muser_ask(const char* question, const std::string& deflt, std::string& answer) {
    return user_path_ask(question, deflt, answer);
}

// Note that max comes before min in the arguments. Text without leading digits reads as 0 and "3x"
// as 3, so such answers are refused only when the number falls outside the range.
int user_int_ask(const char* question, int deflt, int max, int min) {
    long v;
    for (;;) {
        pmsg("%s [%d] ? ", question, deflt);
        std::string a = mygets();
        if (is_yes_no_word(a)) continue;
        if (a.empty()) {
            v = deflt;
        } else {
            // strtol sets errno on overflow but does not clear it, so an old value could be
            // mistaken for a new error.
            errno = 0;
            v = strtol(a.c_str(), nullptr, 10);
            if (errno == ERANGE) continue;
        }
        // Checked while still a long, so that a large number is not first cut down to an int that
        // happens to fit. The default must lie in the range too, or Enter just repeats the
        // question.
        if (v > max || v < min) continue;
        break;
    }
    xmsg("Asked (%s) answer (%d)\n", question, static_cast<int>(v));
    return static_cast<int>(v);
}

// Returns 1, 0 or NODEFAULT. Any answer holding a "y" in either case counts as yes, and other text
// as no, apart from the word "nodefault"; Enter gives the default.
int user_ok(const char* question, int deflt) {
    const char* dw = deflt == NODEFAULT ? "nodefault" : deflt ? "yes" : "no";
    pmsg("%s [%s] ? ", question, dw);
    std::string a = mygets();
    mystrlwr(a);
    int r;
    if (a.empty())
        r = deflt;
    else if (a.find("nodefault") != std::string::npos)
        r = NODEFAULT;
    else
        r = a.find('y') != std::string::npos ? 1 : 0;
    xmsg("Asked (%s) answer (%s)\n", question, a.empty() ? dw : a.c_str());
    return r;
}

// Takes off one slash only: "/opt/" becomes "/opt", and "/" alone becomes empty.
void trim_sep(std::string& path) {
    if (!path.empty() && path.back() == '/') path.pop_back();
}

// ---- commands ----

int run_cmd(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::string shown;
    for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
    xpmsg("Spawn (%s)\n", shown.c_str());
    // Text still in the buffers must go out now, or it would appear after the command's own
    // output.
    fflush(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        con_filemsg("fork");
        return -1;
    }
    if (pid == 0) {
        // The command reads the end of input at once, as if its input pipe
        // had been closed.
        int fd = open("/dev/null", O_RDONLY);
        // With standard input already closed, open gives descriptor 0 itself, and closing it here
        // would take the input away again.
        if (fd >= 0 && fd != 0) {
            dup2(fd, 0);
            close(fd);
        }
        execv(args[0], args.data());
        // Reached only when execv fails. _exit leaves out the exit handlers and buffers inherited
        // from the wizard, and 127 is the shell's usual status for a command not found.
        _exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait while the command still runs, so only other errors give up.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The script is handed to sh as an argument, so it needs no execute permission.
int run_script(const std::string& path) { return run_cmd({"/bin/sh", path}); }

// ---- files ----

bool file_there(const std::string& path) {
    struct stat sb;
    // lstat looks at the name itself, so a symbolic link that points nowhere still counts as
    // there.
    return lstat(path.c_str(), &sb) == 0;
}

// text keeps its old contents when the file cannot be opened; after a read error it holds the part
// read so far.
bool read_text(const std::string& path, std::string& text) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    text.clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Works on one open descriptor, so owner and mode are bound to go to the same file even if the
// name is changed meanwhile. Symbolic links are refused, and O_NONBLOCK keeps a named pipe from
// holding up the open. A negative uid or gid leaves that part as it is.
bool set_owner_mode(const std::string& path, int uid, int gid, mode_t mode) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    if ((uid >= 0 || gid >= 0) && fchown(fd.get(), uid, gid) != 0) return false;
    // The mode comes last because a change of owner can clear the set-user and set-group bits.
    return fchmod(fd.get(), mode) == 0;
}

void make_dir(const std::string& path, mode_t mode) {
    // mkdir's mode is reduced by the umask, so chmod sets it in full. A directory that already
    // exists is left as it was.
    if (mkdir(path.c_str(), mode) == 0) chmod(path.c_str(), mode);
}

void make_mirrek_dir() {
    make_dir(st.mirrek_path, 0755);
    // Unlike make_dir alone, this also corrects a directory that was already there. The group
    // stays unchanged, and a missing directory is not reported here.
    if (lchown(st.mirrek_path.c_str(), geteuid(), static_cast<gid_t>(-1)) != 0 && errno != ENOENT)
        con_filemsg("chown %s", st.mirrek_path.c_str());
    chmod(st.mirrek_path.c_str(), 0755);
}

bool replace_system_file(const std::string& path, const std::string& text, mode_t mode, const char* like) {
    ReplaceMode how;
    how.mode = mode;
    struct stat sb;
    // The replacement takes mode and owner from like, or else from the file being replaced; the
    // mode argument counts only when that file cannot be found.
    if (stat(like ? like : path.c_str(), &sb) == 0) {
        how.mode = sb.st_mode & 07777;
        how.uid = static_cast<int>(sb.st_uid);
        how.gid = static_cast<int>(sb.st_gid);
    }
    if (replace_file(path, text, how) != ReplaceStep::done) {
        con_filemsg("%s", path.c_str());
        return false;
    }
    return true;
}

// The copy keeps the last part of the name: "dist/a.txt" into "/etc" becomes "/etc/a.txt". The
// source is opened first, so when it is missing the destination is not touched.
void do_copy(const std::string& file, const std::string& dir, bool quiet) {
    size_t slash = file.rfind('/');
    std::string dest = dir + "/" + (slash == std::string::npos ? file : file.substr(slash + 1));
    xmsg("Copy %s --> %s\n", file.c_str(), dest.c_str());
    UniqueFd src(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src) {
        con_filemsg("%s", file.c_str());
        return;
    }
    // Both a failed read and a failed write make the callback return false; this flag tells them
    // apart, so that the message names the right file.
    bool read_failed = false;
    ReplaceMode how;
    how.mode = 0660;
    ReplaceStep r = replace_file(dest, [&](int fd) {
        char buf[65536];
        for (;;) {
            ssize_t n = read(src.get(), buf, sizeof buf);
            if (n == 0) return true;
            if (n < 0) {
                if (errno == EINTR) continue;
                read_failed = true;
                return false;
            }
            if (!write_all(fd, buf, static_cast<size_t>(n))) return false;
        }
    }, how);
    if (r == ReplaceStep::create) {
        if (!quiet) con_filemsg("Cannot write to (%s) ", dest.c_str());
        return;
    }
    if (r != ReplaceStep::done) {
        pmsg("Problem\n");
        if (!quiet) con_filemsg("%s", read_failed ? file.c_str() : dest.c_str());
        return;
    }
    // Owner and group are whatever st holds at the time of the call, so get_uid has to run before
    // files meant for the mail account are copied.
    if (!set_owner_mode(dest, static_cast<int>(st.mail_user), static_cast<int>(st.mail_group), 0660) && !quiet)
        con_filemsg("%s", dest.c_str());
}

// Programs and scripts run as root (by the watchdog, the start scripts and
// the init script) belong to the installing user with the mail group, which
// may run them but not change them: a mail-owned program that root runs
// would hand root to whoever has the mail account.
bool root_owned(const std::string& path, mode_t mode) {
    // The mask takes write permission from group and others: 0775 becomes 0755, while 0750 stays.
    return set_owner_mode(path, static_cast<int>(geteuid()), static_cast<int>(st.mail_group), mode & ~mode_t(022));
}

void do_execopy(const std::string& file, const std::string& dir) {
    do_copy(file, dir, false);
    size_t slash = file.rfind('/');
    std::string dest = dir + "/" + (slash == std::string::npos ? file : file.substr(slash + 1));
    // do_copy leaves the file with the mail user and mode 0660, so a program becomes executable
    // and changes owner only here.
    root_owned(dest, 0750);
}

void do_ifexist_execopy(const std::string& file, const std::string& dir) {
    if (file_exists(file.c_str()))
        do_execopy(file, dir);
    else
        xmsg("%s not in distribution so not copying it\n", file.c_str());
}

void do_xcopy(const char* pattern, const std::string& dir, bool must) {
    std::vector<std::string> names;
    wild_find(pattern, names);
    for (const auto& n : names) do_copy(n, dir, false);
    // must adds a message and nothing else; the caller is not told that files are missing.
    if (must && names.empty()) pmsg("Installation files missing {%s} \n", pattern);
}

void set_exe(const std::string& dir, const char* pattern, mode_t mode) {
    std::vector<std::string> names;
    wild_find2(dir.c_str(), pattern, names);
    for (const auto& n : names) root_owned(dir + "/" + n, mode);
}

// ---- owner of installed files ----

void get_uid() {
    std::string name = "mail";
    struct passwd* pw;
    // Asks until the name is known to the system, so mail_user and mail_group come from a real
    // account.
    while ((pw = getpwnam(name.c_str())) == nullptr) {
        pmsg("\nUser %s is not in the passwd file. \n", name.c_str());
        user_ask("What username shall I use for the files and directories I create\n", "root", name);
        if (name.size() > SHORT_MAX) name.resize(SHORT_MAX);
    }
    st.mail_user = pw->pw_uid;
    st.mail_group = pw->pw_gid;
    // A group called mail takes precedence over the account's own group, even when another user
    // name was chosen.
    if (struct group* gr = getgrnam("mail")) {
        st.mail_group = gr->gr_gid;
        // Asked for a new installation only, so the menu choice must be in st.option before this
        // is called.
        if (st.option == 1) {
            pmsg("\nKESKEL can be set to check the group ownership of drop files before reading them.\n");
            st.check_gid = user_ok("Check drop files belong to group mail. (If you don't understand this question, no should be fine.)", 0) != 0;
        }
    }
}

// ---- text helpers ----

std::string first_word_lower(const std::string& line) {
    size_t b = line.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = line.find_first_of(" \t\r\n", b);
    std::string w = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    return mystrlwr(w);
}

// A newline at the end adds no empty line: "a\nb\n" gives two lines and "a\n\nb" three. Carriage
// returns stay in the text.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// ---- start-up ----

void detect_parts() {
    std::string lower = mailid_get(MID_NAME_LOWER);
    st.tolmar_path = ("/usr/local/" + lower).substr(0, 200);
    st.work_path = "/var/varnok";
    st.drop_path = "/var/spool/mail";
    st.mirrek_path = ("/usr/local/" + lower + "/mirrek").substr(0, 200);
    st.has_imap = file_exists("wembled.exe") || file_exists("wembled");
    st.has_smtp = file_exists("vk_conf.tpl");
    st.dapps = "KESKEL";
    st.dent = "POP3";
    if (st.has_smtp) {
        st.dent = "POP3 or SMTP";
        st.dapps = "TOLMAR/KESKEL";
        st.keskel_path = st.tolmar_path;
        st.has_mirrek = true;
    }
    // Has to follow the SMTP test, which may set has_mirrek.
    if (!st.has_mirrek) st.mirrek_path = st.tolmar_path;
    st.has_brusk = file_exists("br_conf.tpl");
    if (st.has_brusk) st.dapps += "/BRUSK";
    if (st.has_imap) {
        st.dent += " or IMAP";
        st.dapps += "/WEMBLE";
    }
}

namespace {

// migrate_old_config - step 9 of start-up; false when the wizard must stop
bool migrate_old_config() {
    if (!file_there(st.old_config)) return true;
    // When both files exist neither is touched, since a rename would overwrite the newer settings;
    // the user is told to merge them by hand.
    if (file_there(st.config)) {
        lib_emsg("Found both %s and %s\n", st.old_config.c_str(), st.config.c_str());
    } else if (rename(st.old_config.c_str(), st.config.c_str()) == 0 || errno == ENOENT) {
        return true;
    } else {
        pmsg("Rename %s to %s failed\n", st.old_config.c_str(), st.config.c_str());
    }
    pmsg("       The settings from keskel.conf must be added to varnok.conf\n");
    pmsg("       then delete keskel.conf and restart keskel\n");
    return false;
}

}  // namespace

int setup_main(int, char**) {
    // Passing the present stream back looks idle, but it installs that stream for the console
    // messages as well.
    setup_set_output(g_out);
    setup_reset();
    st.config = mailid_config().substr(0, PATH127_MAX);
    st.old_config = OLD_CONFIG;
    st.brusk_config = BRUSK_CONFIG;
    // The log starts empty with every run.
    {
        // Opened only for its truncation and closed again at the end of the block; later entries
        // are appended by xlog.
        UniqueFd fd(open(g_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640));
    }
    if (file_exists("mail_server.id")) {
        do_copy("mail_server.id", "/etc", false);
        // The identity is read again after the copy, before detect_parts builds paths and names
        // from it.
        mailid_init();
    }
    detect_parts();
    pmsg("Setup wizard for %s V%s \n", st.dapps.c_str(), SETUP_VERSION);
    if (getuid() != 0 &&
        !user_ok("WARNING, YOU MUST BE LOGGED IN AS ROOT TO INSTALL TOLMAR/KESKEL/WEMBLE continue", 0))
        return 0;
    st.gateways.assign(1, "");
    if (!migrate_old_config()) return 1;
    pmsg("\nDefaults are shown in square brackets [thus] Just press Enter to accept default.\n");
    pmsg("If you need to, check out the installation notes at \n     %s\n", mailid_get(MID_SUPPORT_URL).c_str());

    pmsg("\nOptions:\n");
    pmsg(" 1 Install %s mail server\n", st.dapps.c_str());
    pmsg(" 2 Upgrade from earlier version of %s\n", st.dapps.c_str());
    pmsg(" 3 Remove %s server and associated files\n", st.dapps.c_str());
    pmsg(" 4 Quit without installing\n");
    // An existing settings file makes upgrade the offered choice, otherwise install; 4 is the
    // largest answer accepted.
    st.option = user_int_ask(" Enter option (1,2,3,4) ", file_there(st.config) ? 2 : 1, 4);
    xmsg("Install option %d\n", st.option);

    switch (st.option) {
    case 1: do_setup(); break;
    case 2:
        // An upgrade that returns -1 turns into a full setup, but st.option stays 2, so code that
        // tests for option 1 still sees an upgrade.
        if (do_upgrade() == -1) do_setup();
        break;
    case 3: do_remove(); break;
    default: pmsg("No action peformed\n"); break;
    }

    if (st.option == 1 || st.option == 2) {
        pmsg("If any files could not be copied then that is probably ok. ");
        pmsg("They may simply have been left out of the distribution set. ");
        pmsg("If you think that you require them, then please contact %s support.\n", mailid_get(MID_NAME).c_str());
    }
    if (st.option == 2) {
        pmsg("\nNB: If any executable, e.g. vkadmin, pondet or cavrel, did not copy you ");
        pmsg("should upgrade it manually.\n");
    }
    if (st.option >= 1 && st.option <= 3)
        pmsg("\nThis install/upgrade/remove has been logged to the file %s \n", SETUP_LOG);
    pmsg("\nPress enter (cr) to finish.\n");
    // Holds the last messages on the screen until Enter is pressed; at end of input it returns at
    // once.
    getchar();
    return 0;
}

}  // namespace vksetup
