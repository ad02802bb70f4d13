// vk_conf - the shared configuration file: key table, value store, reader
//
// Every setting is addressed by its number in the key table (the enum below);
// the getters answer for the current domain id (0 = global): the domain's own
// value, else the global one, else the key's default.  vkc_read fills the
// store from the configuration file (includes, domain blocks, legacy vdomain
// lines, fallbacks and substitutions) and collects its complaints for
// vkc_serrors; vkc_clear empties the store again before a reload.
//
// Texts returned point into the store, or into a buffer of the function that
// the next call of the same function overwrites (ini_get, vkc_get_list, the
// legacy vdomain view, remove_trailing_separator on a default); they are never
// freed by the caller.  Where an answer is "the empty text" it is "" and never
// null; only vkc_xget, vkc_get_nodefault, vkc_getn and
// remove_trailing_separator may answer null.
//
// Single-threaded: the current domain, the caches and the result buffers are
// process-wide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Flag bits of a key.
enum : int {
    F_COMMA_SEP = 0x1,            // a line's value is split at commas
    F_MULTI = 0x2,                // every line adds a value
    F_PATH = 0x10,                // a directory: setters add "/", ini_get removes it
    F_ADD_NEWLINE = 0x20,         // a newline is appended to each value read
    F_OBSOLETE = 0x40,
    F_INTERNAL = 0x80,            // vkc_help answers "halvane-internal"
    F_SMTP = 0x100,
    F_POP = 0x200,
    F_LIST = 0x400,
    F_AUTH = 0x800,
    F_BYTES = 0x1000,
    F_KBYTES = 0x2000,            // vkc_nget scales a bare number by 1000
    F_MBYTES = 0x4000,            // vkc_nget scales a bare number by 1000000
    F_INT = 0x8000,               // setters check that the value reads back as an integer
    F_IMAP = 0x10000,
    F_UNIQUE = 0x20000,           // vkc_putn refuses a value whose first word starts another
    F_KEEP_BLANKS = 0x40000,      // runs of blanks are kept
    F_SECRET = 0x80000,           // a password: never echoed, dumped or logged
    F_REQUIRED = 0x100000,        // vkc_read fails without a global value
    F_REQUIRED_DOMAIN = 0x200000, // every domain block must give the key
};

// Key numbers: the row of each key in the table.  Rows 243-249 (pf_*) have no
// constant of their own.
enum vkc_key : int {
    M_BLANK = 0,
    M_SMTP_PORT = 1,
    M_PATH = 2,
    M_MAXINTQ = 3,
    M_LOOKUP_NAMES = 4,
    M_CMD_USR = 5,
    M_LOGLEVEL = 6,
    M_DOMAIN = 7,
    M_GATEWAY = 8,
    M_FILE_ALIAS = 9,
    M_FORWARD = 10,
    M_DROPDIR = 11,
    M_HASH = 12,
    M_WORK = 13,
    M_ALTDROP = 14,
    M_XFLUSH = 15,
    M_NSPAWN = 16,
    M_LOGPATH = 17,
    M_QUIET = 18,
    M_ROBTIMEOUT = 19,
    M_WRTTIMEOUT = 20,
    M_BOMBMAX = 21,
    M_BOMBENTRIES = 22,
    M_BOMBDEC = 23,
    M_BOMBDIR = 24,
    M_SYSADMIN = 25,
    M_MAXMSG = 26,
    M_NAGTIME = 27,
    M_MINSPACE = 28,
    M_RETRIES = 29,
    M_WARN = 30,
    M_TCPTIMEOUT = 31,
    M_DNSHOST = 32,
    M_FORWARDF = 33,
    M_DNSTIMEOUT = 34,
    M_MAXLOGLEN = 35,
    M_TCP_NODELAY = 36,
    M_MRPATH = 37,
    M_AUTHDOM = 38,
    M_BOUNCEBODY = 39,
    M_BOUNCEMAX = 40,
    M_CHECK_GID = 41,
    M_BRUSK_PATH = 42,
    M_BRUSK_ROBOT = 43,
    M_LOGDAYS = 44,
    M_MAXOTHER = 45,
    M_VDOMAIN = 46,
    M_DROPPRE = 47,
    M_VDOMSEP = 48,
    M_SPAMFILTER = 49,
    M_RTYTIME = 50,
    M_MAILDIR = 51,
    M_MAILHOME = 52,
    M_MAILALTHOME = 53,
    M_DOTROB = 54,
    C_KESKEL_PATH = 55,
    C_CRLF_STORED = 56,
    M_LOOKUP = 57,
    M_UNIXCASE = 58,
    M_ALIASDOM = 59,
    M_FORWARDIP = 60,
    M_LOGDATA = 61,
    M_FORUSER = 62,
    M_FORWINDOW = 63,
    M_VDOMPASS = 64,
    M_DOMCHROOT = 65,
    M_TIMEZONE = 66,
    M_RAS_NUMBER = 67,
    M_RAS_ENTRY = 68,
    M_RAS_USERNAME = 69,
    M_RAS_PASSWORD = 70,
    M_RAS_DOMAIN = 71,
    M_RAS_TIMER = 72,
    M_RAS_SMTPIP = 73,
    M_RAS_TIMEOUT = 74,
    M_LOCK_ID = 75,
    M_REJECTNOREV = 76,
    M_SHELLPREF = 77,
    M_DROPMAX = 78,
    M_MAXRCPT = 79,
    M_FROMIP_NOLIMIT = 80,
    M_FROMIP_MAX = 81,
    M_MAXLOGS = 82,
    M_BIND_OUT = 83,
    M_FALLBACK = 84,
    M_RELAYTO = 85,
    M_FORWARDCC = 86,
    M_USER_QUOTA = 87,
    M_IPBAN = 88,
    M_AUTHCACHE = 89,
    M_AUTHNOCACHE = 90,
    M_NOAUTOHOST = 91,
    M_LOWERUSER = 92,
    M_MAXRCVD = 93,
    M_TARPIT = 94,
    M_TAREXCEPT = 95,
    M_DOMBLOCK = 96,
    M_ARCBATCH = 97,
    M_DOMBAN = 98,
    M_SHOW8BIT = 99,
    M_HIDEIP = 100,
    M_NOFORWARD = 101,
    M_LOGCHAIN = 102,
    M_TCPMAX = 103,
    M_ARCDIR = 104,
    M_IPALLOW = 105,
    M_USERFWD = 106,
    C_POP_PORT = 107,
    C_POP_TIMEOUT = 108,
    C_USER_IP_NAME = 109,
    C_VALID_USERS = 110,
    C_MSG_SEPARATOR = 111,
    C_BIN_PFULL = 112,
    C_KESKEL_HOST = 113,
    C_USERS_FILE = 114,
    C_MAN_PSWD = 115,
    C_MAN_IP_ADDR = 116,
    C_MAN_IP_NAME = 117,
    C_USER_IP_ADDR = 118,
    C_BIN_PATH = 119,
    C_USE_DROP_DIR = 120,
    C_MAX_SESSIONS = 121,
    C_STATS_PATH = 122,
    C_DROP_EXT = 123,
    C_NT_DOMAIN = 124,
    C_DROP_KILL = 125,
    C_AUTH_TIMEOUT = 126,
    C_DROP_TYPE = 127,
    C_DROP_OLD = 128,
    C_DROP_USERS = 129,
    C_KPOP_PORT = 130,
    C_MAX_LOG_SIZE = 131,
    C_RETR_CHUNK = 132,
    C_LOG_STATUS = 133,
    C_SLV_TIMEOUT = 134,
    C_SLV_PROCESS = 135,
    C_SLV_NUM = 136,
    C_SLV_BSIZE = 137,
    C_PASS_LWR = 138,
    C_BULL_MAX = 139,
    C_BULL_PATH = 140,
    C_BULL_FROM = 141,
    C_NO_XKESKEL = 142,
    C_CHECK_DISABLE = 143,
    C_TCP_LIST_NODELAY = 144,
    C_XKESKEL_HEADER_HIDE = 145,
    C_CLEANOUT_DISABLE = 146,
    C_APOP_ENABLE = 147,
    M_FAKEVRFY = 148,
    M_EXPIRE_MINS = 149,
    M_EXPIRE_SIZE = 150,
    M_EXPIRE_AGE = 151,
    M_MORVANE = 152,
    M_ALLOWDUP = 153,
    M_MAXSEND = 154,
    M_VDOMSUBST = 155,
    M_FILES_PER_SESSION = 156,
    M_FROM_TEST = 157,
    M_AUTHALLOW = 158,
    I_BRUSK_LOGLVL = 159,
    I_BRUSK_ROTATE = 160,
    I_BRUSK_DOMAIN = 161,
    I_BRUSK_NAMES = 162,
    I_BRUSK_WEB_ABS = 163,
    I_BRUSK_WEB_REL = 164,
    I_BRUSK_SMTP_HOST = 165,
    I_BRUSK_BACKUP_SIZE = 166,
    I_BRUSK_ACCEPT_FROM_REQUEST = 167,
    M_DUMPSTATS = 168,
    M_SMARTRELOAD = 169,
    M_PRESERVEDOM = 170,
    M_BIND_IN = 171,
    I_MAILBOX_NAME = 172,
    M_ADD_STATUS = 173,
    C_QUOTA_FIX = 174,
    M_SHOWEHLO = 175,
    M_POP_LOG = 176,
    M_MAX_VDOMAINS = 177,
    M_HIDEAUTH = 178,
    M_ADDFOOTER = 179,
    M_SMTPWELCOME = 180,
    M_DOMSUSPEND = 181,
    M_VIRTPRE = 182,
    M_VIRTPOST = 183,
    M_ORBS = 184,
    M_ETRNRELAY = 185,
    M_SCRIPTED = 186,
    M_REVNAMEBAN = 187,
    M_BANFROM = 188,
    M_BANRCPT = 189,
    M_MSGID = 190,
    M_USE_FLOCK = 191,
    M_TCP_SEND_SIZE = 192,
    C_DTABLESIZE = 193,
    M_SIGNAL_CORE = 194,
    D_PREFIX = 195,
    D_SUFFIX = 196,
    D_DOMAIN = 197,
    D_TO_IP = 198,
    D_ALIAS = 199,
    M_STOP_LISTEN = 200,
    M_MAPS = 201,
    M_SPAMDUMP = 202,
    M_QSPLIT = 203,
    M_LOGMILLI = 204,
    M_USE_DROP = 205,
    M_ALLOW_DDS = 206,
    M_BULLETIN_HASHEADERS = 207,
    M_RBLEXCEPT = 208,
    M_SELFRCVD = 209,
    M_DELAY_BADRCPT = 210,
    M_TOLMAR_LANG = 211,
    M_DROPCONN = 212,
    M_LOGMIME = 213,
    M_DNS_DISK_DISABLE = 214,
    M_FILTERSKIP = 215,
    M_FILTERONLY = 216,
    M_EXTERNPROC = 217,
    M_HASHQ = 218,
    M_ROBOTDEFUID = 219,
    M_MAXRCPTSSN = 220,
    M_ARCDAYS = 221,
    M_ARCLIMIT = 222,
    M_CHECKREG = 223,
    M_ARCINUSER = 224,
    M_ARCINDIR = 225,
    M_ARCOUTDIR = 226,
    M_SPOOLDIR = 227,
    M_ARCOUTTO = 228,
    M_ARCMSGSIZE = 229,
    M_PROXYDOM = 230,
    M_FROMIPDROP = 231,
    M_REJBADHDR = 232,
    M_EXTRACTMIME = 233,
    M_EXTERNVIRUS = 234,
    C_PONDET_HOST = 235,
    M_ONELINESTAT = 236,
    M_RETRYTIME = 237,
    M_IMAP_INCLUDE_LEVEL = 238,
    M_ALIASFALL = 239,
    M_KESKEL_MAILDIR = 240,
    M_RTYINVDOM = 241,
    M_DNS_SWITCH_NFAILS = 242,
    M_ORBSEXCEPT = 250,
    M_MAPSEXCEPT = 251,
    M_FILEUID = 252,
    M_ORBSENVELOPE = 253,
    M_ORBSRCPT = 254,
    M_ORBSMAIL = 255,
    M_MAPSENVELOPE = 256,
    M_MAPSRCPT = 257,
    M_MAPSMAIL = 258,
    M_LEGACYAUTHDOM = 259,
    M_CLEARCACHE = 260,
    M_SPOOLREADY = 261,
    M_FORWARDWHENFROM = 262,
    M_FORWARDWHENFROMCC = 263,
    C_PLAINTEXT = 264,
    M_AUTHOUT = 265,
    M_LOGREDIR = 266,
    M_SHOWSIZE = 267,
    C_KESKEL_LANG = 268,
    M_LOWERDROP = 269,
    M_LOGDROPSIZE = 270,
    C_TOP_STATUS = 271,
    M_ROUTEFROM = 272,
    C_HIDE_OLD_BULLS = 273,
    C_MAX_SESSIONS_OVERRIDE = 274,
    M_LOCK_FCNTL = 275,
    M_TRYLOWERUSR = 276,
    C_POP_WELCOME = 277,
    C_HASH_BINDIR = 278,
    M_INVALID_CHARS = 279,
    C_LOCK_USER = 280,
    M_FORWARDFIP = 281,
    M_USEFROMSIZE = 282,
    C_BRUSK_LOG_DATA = 283,
    C_CHECK_CORRUPTION = 284,
    C_SET_USER_OWNED = 285,
    M_BOMBXTO = 286,
    M_BOMBXFROM = 287,
    M_BOMBXIP = 288,
    C_REGULAR = 289,
    C_LOG_PASSWORDS = 290,
    C_WELCOME_BULL = 291,
    M_NOMAXMSG = 292,
    C_NO_DISABLE = 293,
    I_GUESSING_ALLOW = 294,
    C_DROP_PERMISSIONS = 295,
    M_FAILBOUNCE = 296,
    M_NOROUTE = 297,
    M_QUOTALOOK = 298,
    M_RCVDTPL = 299,
    M_TCPTIMEOUTIN = 300,
    M_TCPTIMEOUTOUT = 301,
    M_CHECKSLUGS = 302,
    M_TASKOMAGIC = 303,
    C_HALVANE_ACCOUNT = 304,
    C_HALVANE_PASSWORD = 305,
    C_MAN_DEFAULT_PSWD = 306,
    M_ORBSZONE = 307,
    M_MAPSZONE = 308,
    M_MFREPORTFROM = 309,
    M_AUTHFAILDELAY = 310,
    M_AUTHFAILCLOSE = 311,
    M_AUTHFAILLIMIT = 312,
    M_AUTHFAILWINDOW = 313,
    C_LAST = 314,
};

// One row of the key table.  The values themselves live in the store, not in
// the row, so the table is constant data.
struct ini_rec {
    uint16_t id;       // equal to the row's position
    const char* name;  // key word in the file (case-sensitive)
    const char* dflt;  // default text, or null for none
    uint16_t fid;      // fallback key, 0 for none
    int flags;         // F_* bits
    const char* help;  // one line, beginning with a category mark
};
using INI = ini_rec;

struct SYN {           // older spelling of a key name
    int id;
    const char* name;  // null ends the table
};

struct TRAN {          // a default that names another key
    const char* t;     // key name looked for inside the value (null ends the table)
    int tid;           // key whose value is rewritten
};

extern const INI ini[C_LAST + 1];  // rows 0 .. C_LAST-1 and the end row C_LAST
extern const SYN syn[];
extern const TRAN tran[];

// Message hook: receives one finished text (ending with a newline).
using vkc_msg_hook = void (*)(const char* text);

// ---- Reader -------------------------------------------------------------

// vkc_read - read and check a configuration file: 0 good, 1 failed, -1 a
// domain limit was exceeded.  The reasons are in vkc_serrors().
int vkc_read(const char* path);
// vk_readn - read one file at include level level (0 = the main file)
int vk_readn(const char* path, int level);
// vkc_emsg - install the error, info and debug hooks (any may be null); 0
int vkc_emsg(vkc_msg_hook emsg, vkc_msg_hook imsg, vkc_msg_hook dmsg);

// The library's own reporting.  vk_smsg also collects the text for
// vkc_serrors and always answers 1; the others answer 0.
int vk_smsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vk_emsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vk_imsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vk_dmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// vkc_serrors - the collected error text, "" when none
const char* vkc_serrors();
void smsg_clear();
// vkc_test - number of faults in the key table (0 when sound)
int vkc_test();
// vkc_combine - flatten infile and its includes into outfile, working at most
// about seconds seconds a call: 1 done, 0 partway (call again; the arguments
// are then not looked at), -1 error.  The output is created new, mode 0600.
int vkc_combine(const char* outfile, const char* infile, int seconds);

// myfopen - fopen with the descriptor marked close-on-exec
FILE* myfopen(const char* path, const char* mode);
// close_on_exec - mark fd close-on-exec; 0, or -1 with an error message
int close_on_exec(int fd);

// ---- Domain selection ---------------------------------------------------

// vkc_set_did - select domain id: 1, or 0 (and the global settings) when
// id is not below the capacity of the store
int vkc_set_did(int id);
int vkc_get_did();
// vkc_set_domain - select the block whose domain value is name, else global; 1
int vkc_set_domain(const char* name);
// The lowest domain id (from 1) holding text among its own values of key; 0 none.
int vkc_find_did(int key, const char* text);
int vkc_findnc_did(int key, const char* text);   // without regard to case
int vkc_match_did(int key, const char* text);    // stored values are wildcards
// vkc_get_nvdid - the next free domain id: blocks read are 1 .. nvdid-1
int vkc_get_nvdid();

// ---- Getters ------------------------------------------------------------

const char* vkc_get(int key);            // own, else global, else default, else ""
const char* ini_get(int key);            // vkc_get; an own F_PATH value without its last separator
const char* vkc_xget(int key);           // vkc_get, but null for no value and no default
const char* vkc_get_nodefault(int key);  // the domain's own first value, or null
const char* vkc_getn(int key, int n);    // value n of the own (else global) list; may be null
const char* vkc_sgetn(int key, int n);   // vkc_getn with "" for null
int vkc_n(int key);                      // values in the domain's own list (1 for a default)
int vkc_true(int key);                   // 1 when the value is "true" in any case
int vkc_match(int key, const char* text);  // 1 when an own value or the default equals text
const char* vkc_get_list(int key);       // all values joined by ","
double vkc_nget(int key);                // number with k/m/b suffix and F_KBYTES/F_MBYTES
int vkc_bget(int key);                   // vkc_nget as an int (-1 bad key)
int vkc_kget(int key);                   // vkc_nget / 1000
int vkc_mget(int key);                   // vkc_nget / 1000000

// vkc_isset - 1 when a line of the file gave key in the current domain (for
// domain 0, globally); values filled in by fallbacks or substitutions do
// not count
int vkc_isset(int key);
// vkc_is_secret - 1 for a key whose value must never be shown (F_SECRET)
int vkc_is_secret(int key);
// vkc_show - the value as it may be shown to people: "xxxx" for a secret key
// that has a value, else vkc_get(key)
const char* vkc_show(int key);

// ---- Setters (-1 for a bad key) -------------------------------------------

// vkc_put - set the first value of the current domain: 0, 1 no memory, 2 F_INT mismatch
int vkc_put(int key, const char* text);
// vkc_putn - append a value: 0, 1 no memory, 2 F_INT mismatch, 3 F_UNIQUE duplicate
int vkc_putn(int key, const char* text);
int vkc_remove(int key);          // every value in every domain; a count
int vkc_removen(int key, int n);  // own value n: 0 removed or no list, 1 no such index
int vkc_clear();                  // back to the empty store; a count
int add_trailing_separator(int key);             // 0, or the vkc_put result
const char* remove_trailing_separator(int key);  // null when no value
std::string safestrdup(const char* text);        // "" for null

// vdomain_add - make a domain block from a legacy vdomain line; 1 made, 0 refused
int vdomain_add(const char* line);

// ---- Table accessors --------------------------------------------------

int vkc_find(const char* name);        // key number of a name or synonym, -1 none
const char* vkc_name(int id);          // "" out of range
const char* vkc_default(int id);       // "" when none
int vkc_fallback(int id);              // fid, 0 when none
const char* vkc_help(int id);          // "halvane-internal" for F_INTERNAL keys
int vkc_flags(int id);                 // -1 out of range
