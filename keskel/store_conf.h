// store_conf - POP-side settings, drop ownership and quota usage
//
// ini_readp (re)loads the configuration and everything derived from it: the
// virtual-domain tables, the log level, the default of authent_cache, the
// program's pools (through hooks each program installs; the defaults do
// nothing) and the manager password in force.  Also here: the mail group,
// the authentication method names, paths in the work and watchdog
// directories, the POP3 server's pid file, the owner and mode rules of drop
// files (umowner, chkowner) and the "used" entry of the info file.
//
// Owner rules: a drop or info file belongs to the session's uid; with
// check_gid set its group is the mail group (mail_gid) and an info file is
// mode 0660, else the user's group and 0600.  Changes are made on open
// descriptors, never by path.
#pragma once

#include <string>

struct pop3chan;

// Authentication methods (auth_names).
enum { AUTH_Halvane = 0, AUTH_Kerberos = 1, AUTH_Unix_User = 2, AUTH_NT_User = 3, AUTH_External = 4 };

extern int mail_gid;  // group named by check_gid; 0 until resolved

// Program hooks that ini_readp calls; null members are skipped.
struct store_prog_hooks {
    void (*tcp_init_poptimeout)() = nullptr;
    void (*schan_init)(int nprev) = nullptr;
    void (*achan_init)(int nprev) = nullptr;
    void (*acache_init)() = nullptr;
    int (*nusers)() = nullptr;  // users known to the POP3 server's user index
};
void store_set_prog_hooks(const store_prog_hooks& hooks);

// ini_readp - 0 ok; the configuration library's nonzero code when the file
// could not be read; 2 when manager_default_password was put in force
int ini_readp(const char* inifile);
// keskel_ini - resolve mail_gid from check_gid; 1 set, 0 not
int keskel_ini();
// get_auth_id - method number of a name (lower-cased in place); -1 unknown
int get_auth_id(std::string& s);
const char* get_auth_name(int i);
// max_auth - authent_number, at most 10
int max_auth();
std::string file_work(const char* s);
std::string file_mirrek(const char* s);
void lib_sleep(int t);
// write_pidf - "keskel.pid" in mirrek_path; the pid, or 0
int write_pidf();
int remove_pidf();
// umowner - owner and drop_permissions mode of the drop file mdrop; 1, 0 failure
int umowner(pop3chan* p, const char* mdrop);
// umowner_fd - the same on an open descriptor (name only for messages)
int umowner_fd(pop3chan* p, int fd, const char* mdrop);
// chkowner - check an open drop before it is burst; 1 accepted; 0 refused and
// fd closed (set to -1)
int chkowner(pop3chan* p, int& fd);
// quota_usage - the bytes of the bins that hold messages (logged)
long quota_usage(pop3chan* p);
// save_quota - write the bins' usage as "used"; 1
int save_quota(pop3chan* p);
