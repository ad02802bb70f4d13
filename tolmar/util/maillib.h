// maillib - the SMTP server's logger
//
// Every message of the server goes through xmsg with a level, a module
// number and a call-site number.  Level 0 or below is a reply on channel
// -level; levels 1 to 5 are log lines for the main log tolmar.log, the day
// log vkDDMM.log (level 5 only, read by the statistics tool: the frame
// "<log_date> <text>" is fixed), standard output, the sendlog channels of
// managers and the log line copies (redir.h).  The main log is rotated by
// size or on request with numbered generations; the first level-5 line of a
// new local date ends the day (statistics, copies, archive, purge).
//
// Texts from outside are made safe here: CR and LF become blanks and other
// control bytes '?', so one call is always one line.  xmsg keeps its work
// buffers on the stack and may be re-entered (its own errors, copies, the
// channel writer); it must not be called from a signal handler.
//
// Call sites use the macros below after defining VK_LM_FILE (the module
// number) and VK_LM_BASE (an offset that keeps __LINE__ unique when several
// files share one module number).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tolmar {

constexpr const char* TOLMAR_VERSION = "2.9x5";
constexpr const char* TOLMAR_BUILD_DATE = "Sep 24 2001";

// Module numbers of the log call convention.
enum : int {
    LM_NONE = -1,  // no call site (msgwrap)
    LM_VARNOK = 1,
    LM_DNS = 3,
    LM_FROMIP = 4,
    LM_HASH = 5,
    LM_LIB = 7,
    LM_LOOKUP = 8,
    LM_MAILLIB = 9,
    LM_MISC = 10,
    LM_QUE = 11,
    LM_ROBOT = 13,
    LM_SEND = 14,
    LM_STATS = 15,
    LM_TCP = 16,
    LM_VIRTUSER = 17,
    LM_VIRUSSCAN = 18,
    LM_CMD = 19,
};

// Levels.
enum : int {
    LL_INFO = 1,    // with log_level info or debug
    LL_DEBUG = 2,   // with log_level debug
    LL_SHOW = 3,    // always, and always on standard output
    LL_ALWAYS = 4,  // always
    LL_DAY = 5,     // always, standard output, and first the day log
};

// xmsg - format and route one text (see the module comment)
void xmsg(int lvl, int module, int site, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void vxmsg(int lvl, int module, int site, const char* fmt, va_list ap);

#define XMSG(lvl, ...) ::tolmar::xmsg((lvl), VK_LM_FILE, VK_LM_BASE + __LINE__, __VA_ARGS__)
#define LOG_INFO(...) XMSG(::tolmar::LL_INFO, __VA_ARGS__)
#define LOG_DEBUG(...) XMSG(::tolmar::LL_DEBUG, __VA_ARGS__)
#define LOG_SHOW(...) XMSG(::tolmar::LL_SHOW, __VA_ARGS__)
#define LOG_ERR(...) XMSG(::tolmar::LL_ALWAYS, __VA_ARGS__)
#define LOG_DAY(...) XMSG(::tolmar::LL_DAY, __VA_ARGS__)
#define LOG_REPLY(chan, ...) XMSG(-(chan), __VA_ARGS__)

// msgwrap - the logger as a plain printf-like hook: level 1, no call site,
// never copied and never sent to sendlog channels; 0
int msgwrap(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// log_install_lib_hooks - route the common library's and the configuration
// library's messages through msgwrap
void log_install_lib_hooks();
// filemsg - the text of the last system error
std::string filemsg();

// Process state read by the logger; start-up and reload set it.
extern int verbose;   // log_level info or debug
extern int debose;    // log_level debug
extern int noprintf;  // quiet mode
extern int flushlog;  // open and close the logs for each line

// What the logger needs of modules built elsewhere.  Null members are skipped;
// chan_write defaults to lib_chan_write.
struct log_hooks {
    int (*chan_write)(int chan, const char* text) = nullptr;  // queue text on a channel, no data logging
    int (*chan_isclosing)(int chan) = nullptr;                // 1 when the channel is being closed
    void (*write_stats)(const char* ddmm, int final) = nullptr;  // day statistics of the ended day
    void (*check_archive)() = nullptr;                        // archive culling
    void (*trace_clear)() = nullptr;                          // empty the crash trace ring
};
void log_set_hooks(const log_hooks& hooks);

// Log files.  log_dir is log_path when the configuration sets it, else work_path.
std::string log_dir();
std::string log_main_path();
std::string log_day_path();        // the day log of the current local date
// log_open - open the main log (truncated or appended) and the day log; 1, or
// 0 when the main log could not be opened
int log_open(int truncate_main);
void log_close();                  // close both logs (exit, switch to flushing)
void log_flush();                  // push buffered lines to the files
// log_batch - while on, lines are gathered and written at each log_flush
// (the loop's, before it waits) instead of one by one; off writes them
void log_batch(bool on);
// log_crash_flush - from a fault handler: the gathered lines, written raw
void log_crash_flush();
bool log_main_isopen();
int log_mfs();                     // the main-log size limit in KB (0 before msg_init)

// msg_init - start of the logger after the logs are open: size limit, copies
// cache, sendlog table, panic ring
void msg_init();
// set_rotate - rotate the main log at the next line that passes the filter;
// 1 when a request was already pending
int set_rotate();
// lib_switchlogs - numbered rotation: path -> stem1.ext -> stem2.ext ...; with
// feedback, one "** Error renaming ..." line per failed rename
void lib_switchlogs(const std::string& path, std::string* feedback);
// lib_purgelogs - remove the day files (.log .sta .dmp) of log_days+1 days ago
void lib_purgelogs();

// Sendlog channels of managers.
void lib_addmonitor(int c);
void lib_removemon(int c);
int lib_ismonitor(int c);
void lib_monitors(int c);

// Panic ring: the first 79 characters of the last 200 lines of level 1 and
// above, whatever the level filter said.  Fixed storage, so the crash dump can
// read it without allocating.
constexpr int PANIC_LINES = 200;
constexpr int PANIC_WIDTH = 80;
extern char panicbf[PANIC_LINES][PANIC_WIDTH];
extern int panicloc;  // next slot to write

}  // namespace tolmar
