// keskel_setup_conf - the install dialogue and the generated configuration
//
// do_setup asks whether to install over an existing configuration, fixes the
// owner of installed files and runs do_install: question passes until the
// administrator keeps the answers, then the install steps.  The
// configuration file is the header, the generated block (conf_block) and
// the shipped templates less the keys the block owns (template_lines).  The
// manager password goes to the password store, never into the file.
#include <netdb.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>

#include "common/conmsg.h"
#include "common/encrypt.h"
#include "common/fileio.h"
#include "common/libhooks.h"
#include "keskel/store_util.h"
#include "keskel/vksetup/keskel_setup.h"
#include "mailid/mailid.h"

namespace vksetup {

// template_lines compares these keys with the lower-cased first word of a template line, so
// entries must be lower case. A key is dropped even when conf_block writes no line for it:
// valid_users goes from the template also when no access limits were chosen.
const std::vector<const char*> KS_DROPPED = {
    "work_path", "mirrek_path", "drop_path", "lookup_names", "bin_path", "valid_users",
    "user_ip_name", "user_ip_address", "manager_ip_name", "manager_password", "manager_ip_address",
    "authent_method", "authent_process", "authent_domain", "hash_spool", "keskel_path"};
// Adds tolmar_path and sysadmin, which conf_block writes for an install with the SMTP server, the
// same condition under which vk_conf.tpl is read.
const std::vector<const char*> VK_DROPPED = {
    "work_path", "mirrek_path", "tolmar_path", "sysadmin", "lookup_names", "bin_path",
    "valid_users", "user_ip_name", "user_ip_address", "manager_ip_name", "manager_password",
    "manager_ip_address", "authent_method", "authent_process", "authent_domain", "hash_spool",
    "keskel_path"};
// administrator, myname, smtp and domain have no line of that name in conf_block; listing them
// here removes them from the result altogether.
const std::vector<const char*> BR_DROPPED = {
    "work_path", "mirrek_path", "administrator", "myname", "authent_process",
    "hash_spool", "brusk_path", "smtp", "domain"};

// get_uid has to come before do_install: ask_store gives the bin directory to mail_user and
// mail_group, and make_keskel_conf gives the configuration file to that group.
int do_setup() {
    if (!st.pop_upgrade && file_there(st.config)) {
        if (!user_ok("TOLMAR/KESKEL already installed, continue ", 0)) return 0;
        // Loads the old settings into st first, because most questions offer the current field of
        // st as their default.
        find_config();
        // Over an existing configuration the wizard no longer proposes new start lines or an
        // immediate start of the servers.
        st.add_startup_default = false;
        st.start_default = false;
    }
    get_uid();
    do_install();
    return 1;
}

std::string relay_default_of(const std::string& first_addr) {
    size_t dot = first_addr.rfind('.');
    if (dot == std::string::npos) return first_addr;
    return "127.0.0.1," + first_addr.substr(0, dot) + ".*";
}

// Runs in every question pass and sets myname from the host database again, so the main domain
// typed in an earlier pass is not the default of the next one. A false result makes ask_pass
// return 0, which ends the program in do_install.
bool host_identity() {
    // The zeroed buffer and the length of one less keep the last byte 0, so host is a terminated
    // string even when the name is cut.
    char host[191] = {0};
    gethostname(host, sizeof host - 1);
    struct hostent* h = gethostbyname(host);
    if (!h) {
        lib_emsg("Error on gethostbyname, have you configured /etc/hosts and hostname? \n");
        return false;
    }
    if (!h->h_name) {
        lib_emsg("Error with gethostbyname\n");
        return false;
    }
    st.myname = h->h_name;
    st.myaddr.clear();
    std::string first;
    // The four bytes below are an IPv4 address. For another address type myaddr and first stay
    // empty, and the relay default is then empty too.
    if (h->h_addrtype == AF_INET) {
        for (char** a = h->h_addr_list; a && *a; a++) {
            // Unsigned, because a byte of 192 read as a signed char would print as -64.
            const unsigned char* b = reinterpret_cast<const unsigned char*>(*a);
            std::string dotted = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                                 std::to_string(b[2]) + "." + std::to_string(b[3]);
            if (first.empty()) first = dotted;
            st.myaddr = dotted;
        }
    }
    st.relay_default = relay_default_of(first);
    return true;
}

// Each number loses its top bit and so lies between 0 and 2147483647. They are joined without
// padding, which gives 2 to 20 digits. A failed or short getrandom replaces both values, so no
// half-filled pair is used.
std::string random_password() {
    unsigned int v[2] = {0, 0};
    if (getrandom(v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
        // The kernel always has entropy after boot; fall back to the challenge source.
        v[0] = static_cast<unsigned int>(lib_challenge());
        v[1] = static_cast<unsigned int>(lib_challenge());
    }
    // Two non-negative integers, as a C int holds them.
    return std::to_string(v[0] & 0x7fffffffu) + std::to_string(v[1] & 0x7fffffffu);
}

// The whole answer goes to one list and the other ends empty, so conf_block writes at most one of
// the two manager lines. One answer cannot mix names and numbers across both lists.
void split_manager_list(const std::string& answer) {
    st.manager_ip_name = answer;
    st.manager_ip_address.clear();
    strip_spaces(st.manager_ip_name);
    if (xisnumber(st.manager_ip_name.c_str())) {
        st.manager_ip_address = st.manager_ip_name;
        st.manager_ip_name.clear();
    }
    // Checking names needs reverse lookups. This only ever switches them on; ask_pass sets "false"
    // again before each pass.
    if (!st.manager_ip_name.empty()) st.lookup_names = "true";
}

namespace {

// cut - keep a field within its capacity
void cut(std::string& s, size_t cap) {
    // Shortens without a message, so the administrator sees the cut value only where it is shown
    // again.
    if (s.size() > cap) s.resize(cap);
}

// The TOLMAR answer comes first because the other paths derive from it: "/opt/t" proposes
// "/opt/t/brusk", "/opt/t/mirrek" and "/opt/t/work". With the SMTP server these are set anew in
// each pass, so changes made to them in an earlier pass must be typed again.
void ask_paths() {
    if (st.has_smtp) {
        // Named in the scripts root runs, so held to the path rules too.
        user_path_ask("\nWhere shall we install the TOLMAR server", st.tolmar_path, st.tolmar_path);
        // Leaves 20 characters of the limit for the suffixes appended below, the longest of which
        // is "/mirrek".
        cut(st.tolmar_path, PATH_MAX_LEN - 20);
        st.brusk_path = st.tolmar_path + "/brusk";
        st.keskel_path = st.tolmar_path;
        st.mirrek_path = (st.tolmar_path + "/mirrek").substr(0, PATH127_MAX);
        st.work_path = st.tolmar_path + "/work";
        st.log_path = st.tolmar_path + "/log";
    }
    if (st.has_brusk && st.brusk_path != st.tolmar_path)
        muser_ask("\nWhere shall we install the BRUSK server", st.brusk_path, st.brusk_path);
    muser_ask("\nWhere shall we install the KESKEL server", st.keskel_path, st.keskel_path);
    trim_sep(st.keskel_path);
    // Fills a gap only; a work path already in st stands and becomes the default of the next
    // question.
    if (st.work_path.empty()) st.work_path = st.has_smtp ? st.tolmar_path : st.keskel_path;
    muser_ask("\nWhere should I store the KESKEL/TOLMAR work files", st.work_path, st.work_path);
    trim_sep(st.work_path);
    // No question is asked about the log path. It follows the answered and trimmed work path, so
    // this must stay after both steps above.
    if (st.log_path.empty()) st.log_path = st.work_path;
    if (st.has_mirrek) {
        pmsg("\nMIRREK is a small service which monitors the three servers ");
        pmsg("\nand restarts them if necessary.\n");
        pmsg("It needs a directory to keep small configuration files and ");
        pmsg("\ncopies of log files in case of unexpected shutdowns.\n");
        muser_ask("Directory for MIRREK files", st.mirrek_path, st.mirrek_path);
        trim_sep(st.mirrek_path);
        cut(st.mirrek_path, PATH127_MAX);
    }
}

// ask_domains - main domain, administrator and further local domains
void ask_domains() {
    pmsg("\nThe answer to the following question sets the default");
    pmsg("\ndomain by which other servers will know your email server.");
    pmsg("\nIf possible this should be resolvable by DNS servers to ");
    pmsg("\nthis machine's IP address.");
    pmsg("\nNB: For this reason you should probably give");
    pmsg("\nyour email domain rather than your machine's name.");
    pmsg("\nIf you are unsure of what to answer give the TCPIP");
    pmsg("\nname of this computer.");
    user_ask("\n  What is the MAIN (first) email domain on this server going to be", st.myname, st.myname);
    // Without the SMTP server the administrator's address and the further domains are not asked;
    // conf_block and check_sysadmin use them under the same flag.
    if (!st.has_smtp) return;
    // Derived only while empty. After a first pass the old address stays the default, even if the
    // main domain has been changed since.
    if (st.sysadmin.empty()) st.sysadmin = "admin@" + st.myname;
    user_ask("\nemail address for system administrator", st.sysadmin, st.sysadmin);
    pmsg("\nEnter domains other than %s which point at this machine for email\n", st.myname.c_str());
    pmsg("You may use wildcards as part of an entry\n");
    pmsg("Enter one name per line with blank to finish the list\n");
    for (int i = 0; i < MAX_DOMAINS; i++) {
        // Adds the slot before the next line takes a reference to it. The list grows one entry at
        // a time and normally ends with an empty one, which is why its readers stop at the first
        // empty entry as well as at the size.
        if (static_cast<int>(st.domains.size()) <= i) st.domains.emplace_back();
        user_ask("Another local domain for email", st.domains[i], st.domains[i]);
        cut(st.domains[i], SHORT_MAX);
        if (st.domains[i].empty()) break;
    }
}

void ask_store() {
    // Swaps the two usual mail directories when the proposed one is missing. The else matters:
    // with neither present, a second plain test would swap the path straight back.
    if (st.drop_path == "/var/mail" && !dir_exists(st.drop_path.c_str()))
        st.drop_path = "/var/spool/mail";
    else if (st.drop_path == "/var/spool/mail" && !dir_exists(st.drop_path.c_str()))
        st.drop_path = "/var/mail";
    muser_ask("\nPath for mail drop files", st.drop_path, st.drop_path);
    trim_sep(st.drop_path);

    pmsg("\nKESKEL creates a user.bin directory for each user for unread msgs etc.\n");
    if (user_ok("Do you want to store these in the same directories as drop files", 1)) {
        // This is the literal word, not the value of st.drop_path; the configuration then reads
        // "bin_path drop_path".
        st.bin_path = "drop_path";
    } else {
        muser_ask("Path for user bin directories", st.work_path, st.bin_path);
        // The directory is made while the questions still run. If another pass names a different
        // path, this one stays behind.
        make_dir(st.bin_path, 0770);
        // make_dir sets the mode on a new directory only, so owner and mode are set here for one
        // that already existed.
        set_owner_mode(st.bin_path, static_cast<int>(st.mail_user), static_cast<int>(st.mail_group), 0770);
    }
    trim_sep(st.bin_path);

    // Guesses the scheme in use from the directories for the letters s and m: no "/s" proposes 2,
    // "/s" alone proposes 1, and "/s/m" proposes 2.
    int proposal = 2;
    if (dir_exists((st.drop_path + "/s").c_str())) {
        proposal = 1;
        if (dir_exists((st.drop_path + "/s/m").c_str())) proposal = 2;
    }
    pmsg("\nKeeping all user drop files in one directory can be slow because UNIX directory lookups are often linear searches.\n");
    pmsg("Putting them in subdirectories named after the first letters of each user name makes these searches much faster.\n");
    pmsg("We recommend hash_spool setting 2 (2 levels of directories) as it allows for easier expansion at a later date.\n");
    if (st.has_smtp) {
        // With the SMTP server in the same install the directories found do not count, and 2 is
        // proposed.
        proposal = 2;
    } else {
        pmsg("If the application that creates your drop files (e.g. TOLMAR) uses hashing KESKEL must use the same scheme.\n");
        pmsg("It appears your system does use hashing\n");
    }
    pmsg("Drop filename hashing options:\n");
    pmsg("    0 no hashing\n");
    pmsg("    1 hash is sum of first four characters modulo 26  (/a  to  /z)\n");
    pmsg("    2 hash is the first two characters of the user name (e.g. /b/o/bob)\n");
    // A negative level would empty every drop path: asked again, as above 2.
    st.hash_spool = user_int_ask("What type of hashing should KESKEL use", proposal, 2, 0);
}

// Runs after ask_paths and ask_store, because it builds the module path from keskel_path and
// prints drop_path.
void ask_auth() {
    pmsg("\nUser authentication methods available:\n");
    pmsg("    External    External Authentication Module (Your own or supplied)\n");
    pmsg("    Unix_User   Normal UNIX user/password authentication\n");
    pmsg("    NT_User     Windows NT user/password authentication\n");
    std::string q = "What type of authentication should " + st.dapps + " use";
    user_ask(q.c_str(), st.authent_method, st.authent_method);
    // Lower-cased so that the test below accepts any spelling. "External" gets its capital back
    // further down, while Unix_User reaches the configuration file as unix_user.
    mystrlwr(st.authent_method);
    if (st.authent_method != "external") return;
    st.isexternal = true;
    pmsg("Note: Your authentication routine must provide drop path or the single word config \n");
    pmsg("      to indicate KESKEL should use path %s from the configuration file.\n", st.drop_path.c_str());
    pmsg("Unless you have your own external authentication module\n");
    pmsg("we suggest that you use our HVAuth external authentication module\n");
    pmsg("because it is fast and efficient for 5 users or 500,000 users!");
    pmsg("The next question will prompt you to use this module.");
    st.authent_method = "External";
    // Proposed from the current keskel_path each time, so a module path from an earlier pass or an
    // old configuration is not the default here.
    st.authent_process = st.keskel_path + "/hvauth";
    muser_ask("Path and name for authentication executable to use", st.authent_process, st.authent_process);
    // A missing program does not stop the dialogue; the flag only records that it was not there at
    // this moment.
    st.auth_exist_check = !file_there(st.authent_process);
}

void ask_relay() {
    // The previous choice is the default. The answer decides whether conf_block writes "*" before
    // the first gateway; a "no" does not clear gateways[0].
    st.add_gateway = user_ok("\nShould we use a gateway when sending email to external users", st.add_gateway) != 0;
    if (st.add_gateway) {
        // Relies on gateways having at least one entry, as the header promises.
        if (st.gateways[0].empty()) st.gateways[0] = "1.2.3.4";
        user_ask("Enter ip number or local name of gateway machine", st.gateways[0], st.gateways[0]);
        cut(st.gateways[0], SHORT_MAX);
    }
    pmsg("\n\nEMail servers with outside world access should restrict\n");
    pmsg("the ability for relaying (relaying is where a non-local user sends\n");
    pmsg("email via your SMTP server to another non-local user).\n");
    pmsg("This next setting restricts relaying to a wild card list of\n");
    pmsg("IP Addresses of your local users (Wild card lists take the\n");
    pmsg("form 161.*.2.3*  or 1.2.3.4,5.6.7.* etc.)\n");
    pmsg("You should probably start with 127.0.0.1 and your server's IP address.\n");
    pmsg("Use the asterisk character, * if you really want no relaying restrictions.\n");
    pmsg("NB: there are other ways of doing this,\n");
    pmsg("see the SPAM section of the manual after installation. \n");
    // The default is the one host_identity computed, not an earlier answer, so a list typed in a
    // previous pass must be entered again.
    user_ask("   Wildcard of IP Addresses to accept relay connections from", st.relay_default, st.forward_from_ip);
    strip_spaces(st.forward_from_ip);
}

void ask_access() {
    // The default is no in every pass. After a no the old lists may still be in st, but conf_block
    // writes them only when limit_access is set.
    st.limit_access =
        user_ok("\nDo you want to place limits on user access to the KESKEL mail server", 0) != 0;
    if (st.limit_access) {
        pmsg("You can limit access by using wildcard specifications username, IPname or IPnumber\n");
        pmsg("Limiting access by number avoids the need for reverse DNS lookups if these are slow\n");
        pmsg("NB: You should at least allow access from your own this machine's ip address!");
        pmsg("Wild card specs take the form myplace.* or 161.*.2.3*  or 1.2.3.4,1.2.4.* etc. \n");
        user_ask("   Wildcard of usernames to accept connections from", "*", st.valid_users);
        user_ask("   Wildcard of IP numbers to accept connections from ", "*", st.user_ip_address);
        strip_spaces(st.user_ip_address);
        // The default is a phrase that stands for no list; the next line turns it into an empty
        // one. It is compared before strip_spaces because the phrase itself contains blanks.
        user_ask("   Wildcard of IP names to accept connections from", "no ip name check", st.user_ip_name);
        if (st.user_ip_name == "no ip name check") st.user_ip_name.clear();
        strip_spaces(st.user_ip_name);
        if (!st.user_ip_name.empty()) st.lookup_names = "true";
    }

    std::string q = "\nPassword for manager control of " + st.dapps;
    // Made once, outside the loop, so that a retry after a too long answer offers the same
    // password. It appears in the brackets of the question, where the administrator can note it.
    std::string fresh = random_password();
    for (;;) {
        user_ask(q.c_str(), fresh, st.mpass, true);
        // Asks again instead of cutting, since a shortened password would differ from the one the
        // administrator remembers.
        if (st.mpass.size() <= PASS_MAX_LEN) break;
        pmsg("Sorry, a manager password holds at most %zu characters.\n", PASS_MAX_LEN);
    }
    pmsg("Remember the password.  You will need it if you wish ");
    pmsg("to use VKAdmin to administer %s remotely)\n", mailid_get(MID_NAME).c_str());
    pmsg("You can limit manager control access to %s using wildcard lists of:\n", st.dapps.c_str());
    pmsg("  IP names:     eg. %s     or   my.domain.*.*\n", st.myname.c_str());
    pmsg("  IP numbers:   eg. %s     or   161.29.4.3,161.*.5.4\n", st.myaddr.c_str());
    pmsg("  or just use the manager password protection and connections from *\n");
    std::string mgr;
    user_ask("Limit from-address for manager control to ", "*", mgr);
    split_manager_list(mgr);
}

}  // namespace

// Besides 0 and 1 it returns 2 when the administrator wants to change answers, and do_install then
// runs another pass. host_identity must precede ask_domains and ask_relay, which take their
// defaults from it.
int ask_pass() {
    // What the answers derive starts afresh with every pass.
    st.isexternal = false;
    st.auth_exist_check = false;
    // ask_access switches this to "true" when a name list needs it. Without the reset, a list
    // given up in a later pass would leave the lookups on.
    st.lookup_names = "false";
    st.manager_ip_name.clear();
    st.manager_ip_address.clear();

    ask_paths();
    if (!host_identity()) return 0;
    // A dotted IPv4 address has at most 15 characters and passes whole.
    cut(st.myaddr, 19);
    ask_domains();
    ask_store();
    ask_auth();
    if (st.has_smtp) ask_relay();
    ask_access();
    pmsg("\nWe are now ready to create the configuration file and copy files to their final locations.\n");
    return user_ok("Do you want to change any of your answers", 0) ? 2 : 1;
}

// Judges the final answers, so it runs after the last pass. Its result, admin_alias, makes
// conf_block write the alias_file line.
void check_sysadmin() {
    st.admin_alias.clear();
    if (!st.has_smtp) return;
    std::string a = st.sysadmin;
    if (a.size() > 1 && a.front() == '<' && a.back() == '>') a = a.substr(1, a.size() - 2);
    // Without an "@" at is npos: substr then takes the whole text as the local part, and the main
    // domain stands in for the missing one.
    size_t at = a.rfind('@');
    std::string local = a.substr(0, at);
    std::string dom = at == std::string::npos ? st.myname : a.substr(at + 1);
    mystrlwr(local);
    mystrlwr(dom);
    std::string main_dom = st.myname;
    mystrlwr(main_dom);
    bool here = dom == main_dom;
    for (size_t i = 0; !here && i < st.domains.size() && !st.domains[i].empty(); i++) {
        std::string d = st.domains[i];
        mystrlwr(d);
        here = d == dom;
    }
    // Mail for another domain leaves this host, so no local alias is needed.
    if (!here || local.empty()) return;
    // With an external module the host's user list does not tell who has a mailbox, so the
    // administrator gets a reminder and no alias is set.
    if (st.isexternal) {
        pmsg("\nThe administrator's address %s must be a user of %s: the watchdog's alerts and\n",
             st.sysadmin.c_str(), st.authent_process.c_str());
        pmsg("mail to postmaster go there, and mail to an unknown user is refused.\n");
        return;
    }
    if (getpwnam(local.c_str()) != nullptr) return;
    st.admin_alias = local;
    pmsg("\nThe administrator's address %s has no mailbox on this host: there is no user %s.\n",
         st.sysadmin.c_str(), local.c_str());
    pmsg("Its mail (the watchdog's alerts, mail to postmaster) will go to root's mailbox\n");
    pmsg("through the line \"%s: root\" of the alias file %s.\n", local.c_str(), admin_alias_file().c_str());
    pmsg("To read it elsewhere, change root there to your own user or address,\n");
    pmsg("or make the user %s (adduser %s) and remove the line.\n", local.c_str(), local.c_str());
}

// The message of check_sysadmin and the alias_file line in conf_block both take the path from
// here, so they name the same file.
std::string admin_alias_file() { return st.tolmar_path + "/aliases"; }

void do_install() {
    int r;
    // Answers stay in st between passes, so many of them return as defaults.
    while ((r = ask_pass()) == 2) {
    }
    // Ends the program here, because do_setup would otherwise return 1, its value for an install
    // that ran.
    if (r == 0) exit(1);
    // Must follow the loop and precede the installation, since the configuration block depends on
    // admin_alias.
    check_sysadmin();
    install_files();
}

std::string conf_header() {
    return "# This file contains the configuration settings for KESKEL, TOLMAR,Brusk and WEMBLE.\n"
           "# Blank lines and lines starting with # are comments.\n"
           "# Include files by adding a new line '#include filename'\n"
           "# The Manual and the files *_set.htm in the tolmar_path directory contain full\n"
           "#\tdescriptions of settings\n"
           "# The file, vk_conf.htm has a complete list of all settings.\n";
}

// Reads st and the product texts and writes nothing itself. An optional setting whose condition
// fails gets no line at all. The manager password must stay out of this text.
std::string conf_block() {
    std::string b;
    auto add = [&b](const std::string& s) { b += s; };
    add("\n# -------- VKSETUP generated settings -----------\n");
    add("# Path for KESKEL installation\n");
    add("keskel_path " + st.keskel_path + "\n\n");
    add("# Path for work files\n");
    add("work_path " + st.work_path + "\n\n");
    add("# Path for log files\n");
    add("log_path " + st.log_path + "\n");
    add("# Logging level, one of debug,info or error\n");
    add("log_level info\n\n");
    add("# Path for drop files\n");
    add("drop_path " + st.drop_path + "\n\n");
    add("# Path for bin directories\n");
    add("bin_path " + st.bin_path + "\n\n");
    add("# Number of Slave processes for handling burst to bin files asynchronously\n");
    add("slave_number 4\n\n");
    add("# Slave process should be used for bursting drop files larger than this (in bytes)\n");
    add("slave_burst_size 500000\n\n");
    if (st.has_mirrek) {
        add("# Path for mirrek files - mirrek monitors and restarts tolmar,keskel,brusk and wemble processes\n");
        add("mirrek_path " + st.mirrek_path + "\n\n");
    }
    // ask_pass starts from "false", so the line appears only when a name list was given.
    if (st.lookup_names != "false") {
        add("# Perform reverse DNS lookups to enable ipname checking etc. -CAN BE SLOW\n");
        add("lookup_names " + st.lookup_names + "\n\n");
    }
    add("# Username/password authentication method \n");
    add("authent_method " + st.authent_method + "\n\n");
    if (st.isexternal) {
        add("# An external routine for authentication (and optionally where the drop file lies)\n");
        add("authent_process " + st.authent_process + "\n");
        add("# Recommended setting when running external authentication \n");
        add("# (this means that ALL domains will have usernames of the form, user@domain\n");
        add("# in the user database).\n");
        add("authent_domain true\n\n");
    }
    add("# All drop file names get lowercased  \n");
    add("# DO NOT CHANGE this setting unless you know what you are doing!.\n");
    add("# This should only be changed when using with a case sensitive authent module\n");
    add("# It MUST be on if using hvauth.\n");
    add("# If in doubt ask " + mailid_get(MID_SUPPORT_EMAIL) + " before changing it.\n");
    add("lowercase_dropfile true\n");
    add("# All passwords get lowercased before POP login \n");
    add("# (uncomment this setting if you want users to be able to supply their  \n");
    add("# password in any case, but be aware that the POP server will only ever   \n");
    add("#  provide lowercase passwords to the auth module. ) \n");
    add("#lowercase_password true\n\n");
    if (st.limit_access) {
        add("# Valid usernames for connection\n");
        add("valid_users " + st.valid_users + "\n\n");
        add("# Valid ip names for connection\n");
        add("user_ip_name " + st.user_ip_name + "\n\n");
        add("# Valid ip addresses for connection\n");
        add("user_ip_address 127.0.0.1," + st.user_ip_address + "\n\n");
    }
    if (!st.manager_ip_name.empty()) {
        add("# Valid ip names for manager connections - Pondet requires that\n");
        add("# you add this machine's ipaddress to the list!\n");
        add("manager_ip_name " + st.manager_ip_name + "\n\n");
    }
    if (!st.manager_ip_address.empty()) {
        add("# Valid ip addresses for manager connections\n");
        add("manager_ip_address 127.0.0.1," + st.manager_ip_address + "\n\n");
    }
    add("# Method of hashing drop file directories or none\n");
    add("hash_spool " + std::to_string(st.hash_spool) + "\n\n");
    if (st.check_gid) {
        add("# Check group ownership of drop files and set group ownership of users mail files to\n");
        add("check_gid mail\n\n");
    }
    if (st.has_smtp) {
        if (!st.tolmar_path.empty()) {
            add("# The path tolmar was installed to\n");
            add("tolmar_path " + st.tolmar_path + "\n\n");
        }
        add("# The email address of the email system administrator\n");
        add("sysadmin " + st.sysadmin + "\n\n");
        // Empty when the administrator's address names an existing user, lies in another domain,
        // or is left to an external module.
        if (!st.admin_alias.empty()) {
            add("# Aliases: the administrator's address, which names no user of this host\n");
            add("alias_file " + admin_alias_file() + "\n\n");
        }
        add("# List of domains which are local - starting with the MAIN domain of this machine\n");
        add("host_domain " + st.myname + "\n");
        for (size_t i = 0; i < st.domains.size() && i < MAX_DOMAINS && !st.domains[i].empty(); i++)
            add("host_domain " + st.domains[i] + "\n");
        add("\n# List of gateways for email\n");
        for (size_t i = 0; i < st.gateways.size() && i < MAX_GATEWAYS && !st.gateways[i].empty(); i++)
            add((i == 0 && st.add_gateway ? "gateway * " : "gateway ") + st.gateways[i] + "\n");
        add("\n");
        add("\n# Anti-Relaying Settings (see SPAM section of the manual for other ways to do this)\n");
        add("forward_from_ip " + st.forward_from_ip + "\n\n");
        if (st.isexternal) {
            add("# users can relay if they authenticate to TOLMAR\n");
            add("auth_allow relay\n\n");
        }
        if (st.has_brusk) {
            add("# Path for BRUSK installation\n");
            add("brusk_path " + st.brusk_path + "\n\n");
        }
    }
    add("# ----------- End of VKSETUP generated settings\n\n");
    return b;
}

// Works on the first word alone: "Work_Path /tmp" is dropped when work_path is listed, while
// "#work_path /tmp" stays, as its first word begins with "#". Comments above a dropped line stay
// too. Each line kept ends in a plain newline, whatever line end the template had.
std::string template_lines(const std::string& text, const std::vector<const char*>& dropped,
                           bool warn_manager_password) {
    std::string out;
    for (const auto& line : split_lines(text)) {
        std::string w = first_word_lower(line);
        // A line of blanks only becomes an empty line.
        if (w.empty()) {
            out += "\n";
            continue;
        }
        bool drop = false;
        for (const char* k : dropped)
            if (w == k) drop = true;
        if (!drop) {
            out += line + "\n";
            continue;
        }
        // Only a dropped line reaches this point, so the message depends on manager_password being
        // in the list passed in. Of the calls below, only the one for ks_conf.tpl asks for it.
        if (warn_manager_password && w == "manager_password")
            pmsg("manager_password is an obsolete setting and should be removed from %s\n",
                 mailid_get(MID_CONFIG).c_str());
    }
    return out;
}

// ks_conf.tpl is the one template that must exist. It is read first, so when it is missing neither
// the password store nor the old configuration file has been touched.
bool make_keskel_conf() {
    std::string ks;
    if (!read_text("ks_conf.tpl", ks)) {
        con_filemsg("keskel.conf");
        return false;
    }
    pmsg("Writing customized config file for TOLMAR/KESKEL/BRUSK\n");
    // A failure here is reported but does not stop the run; the configuration file is still
    // written.
    if (keskel::save_pass(st.mpass.c_str(), st.work_path.c_str()) != 1)
        lib_emsg("The manager password could not be saved in %s/%s\n", st.work_path.c_str(), PASS_FILE_NAME);
    std::string text = conf_header() + conf_block() + template_lines(ks, KS_DROPPED, true);
    struct Tpl {
        bool present;
        const char* name;
        const std::vector<const char*>& dropped;
    };
    // The dropped members are references, which is sound because the lists are namespace constants
    // that outlive this table.
    const Tpl more[] = {{st.has_smtp, "vk_conf.tpl", VK_DROPPED}, {st.has_brusk, "br_conf.tpl", BR_DROPPED}};
    for (const auto& t : more) {
        if (!t.present) continue;
        std::string body;
        if (!read_text(t.name, body)) {
            // A missing template for an optional server costs its lines only; the file is still
            // written from the rest.
            con_filemsg("%s", t.name);
            continue;
        }
        text += template_lines(body, t.dropped, false);
    }
    // Every server reads it as root and runs the programs it names: the
    // mail group may read it, only root may change it.
    ReplaceMode how;
    // Mode 0644 lets every user of the host read the file, so nothing secret may be added to the
    // text above.
    how.mode = 0644;
    how.uid = static_cast<int>(geteuid());
    how.gid = static_cast<int>(st.mail_group);
    // Any result but done counts as not written. The manager password has already been saved by
    // then, so a false result does not mean that nothing changed.
    if (replace_file(st.config, text, how) != ReplaceStep::done) {
        con_filemsg("%s", st.config.c_str());
        return false;
    }
    return true;
}

}  // namespace vksetup
