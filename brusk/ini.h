// ini - the list server's own reader of the shared configuration file
//
// The list server knows twenty-one keys (IniKey, named by ini_names) and
// reads them with its own matching rules: the first word of a line is the
// key (any letter case), the rest of the line, trimmed and without one
// trailing "/" or "\", its value; the first line of a key wins; includes and
// domain blocks are unknown lines to it.  An absent key has no value and no
// default: the callers apply their fallbacks.  Also here: the paths built
// from the settings (file_list, file_alist, file_mirrek, the log directory).
#pragma once

#include <string>

namespace brusk {

enum IniKey {
    I_LOGLVL = 0,             // brusk_loglvl: "debug", "info" or "warn"
    I_ROTATE,                 // brusk_rotate: bytes before the log rotates (at least 60000)
    I_DOMAIN,                 // brusk_domain: domain of lists that name none
    I_NAMES,                  // brusk_names: kept, unused
    I_WEB_ABS,                // brusk_web_abs: kept, unused
    I_WEB_REL,                // brusk_web_rel: kept, unused
    I_HOST_DOMAIN,            // host_domain: the last fallback domain
    I_VARNOK_PATH,            // varnok_path: kept, unused
    I_BRUSK_PATH,             // brusk_path: lists.dat, list directories, work files
    I_LOG_PATH,               // log_path: log directory
    I_MIRREK_PATH,            // mirrek_path: brusk.pid and brusk.exit
    I_DROP_PATH,              // drop_path: base of the list drops
    I_WORK_PATH,              // work_path: vexpass.dat
    I_SMTP_HOST,              // brusk_smtp_host: "host" or "host:port" for outgoing mail
    I_HASH_SPOOL,             // hash_spool: hash level of the drop paths
    I_BACKUP_SIZE,            // brusk_backup_size: drop backup limit
    I_ACCEPT_FROM_REQUEST,    // brusk_accept_from_request
    I_LOCK_FCNTL,             // lock_fcntl: fcntl record locks instead of flock
    I_INVALID_CHARS,          // invalid_chars: escaped in drop names
    I_LOG_DATA,               // brusk_log_data: log every text sent with tcp_printf
    I_LOCK_ID,                // lock_id: the drops are dot-locked too, as their writers do
    I_LAST
};

inline constexpr int ROTATE_MIN = 60000;

// ini_read - read path; 1, or 0 (logged) when it cannot be opened, the values
// then staying as they were.  Sets the log level from brusk_loglvl.
int ini_read(const std::string& path);
// ini_reload - read path afresh; when it cannot be opened the settings in
// force stay (logged)
int ini_reload(const std::string& path);
void ini_free();
// ini_get - the value of key n, "" when unset
const std::string& ini_get(int n);
// ini_isset - a line for key n was read (its value may be empty)
bool ini_isset(int n);
// ini_true - the value contains "true"
int ini_true(int n);
// ini_getname - the key's name, "!unknown ini setting!" out of range
const char* ini_getname(int n);
// ini_find - index of name (any case), -1 when unknown
int ini_find(const char* name);
// ini_checks - report the brusk_rotate value against its minimum
void ini_checks();
// ini_rotate_limit - brusk_rotate, or 60000 when unset or smaller
long ini_rotate_limit();

std::string trim_spaces(const std::string& text);
// key_word - cut line to the readers' 998 characters and give its first word
// (after leading blanks and tabs); end is where that word stops
std::string key_word(std::string& line, size_t& end);
void trim_slash(std::string& text);

// Paths: parts joined by one "/", each part cut at 200 characters.
std::string file_list(const std::string& name);                         // brusk_path/name
std::string file_alist(const std::string& listname, const std::string& name);  // brusk_path/dir/name
std::string file_mirrek(const std::string& name);                       // mirrek_path/name
// log_dir - log_path, else work_path, else brusk_path
std::string log_dir();

// varnok_conf - the configuration file's path (from the identity file)
std::string varnok_conf();

}  // namespace brusk
