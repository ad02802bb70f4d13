// libhooks - the common library's message, host-name and channel hooks, and its clock
//
// Library modules never write to a log or a socket themselves: they report
// through lib_emsg/lib_imsg/lib_dmsg (error, information, debug) and
// lib_filemsg (error followed by the system's error text), which hand one
// finished text to the hooks the program installed.  Until a program installs
// its own, errors and information go to standard error and debug texts
// nowhere, so the library links and tests alone.  lib_hostname and
// lib_chan_write are the host-name and channel-writer hooks (the servers put
// their own tcp_hostname and tcp_printf behind them).
//
// Every module reads the time through lib_timesec/lib_msecs and sleeps through
// lib_sleep_ms, so that unit tests can freeze and move the clock with
// lib_clock_fake.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <string>

using lib_msg_hook = void (*)(const char* text);            // one finished text
using lib_hostname_hook = std::string (*)();
using lib_chan_hook = int (*)(int chan, const char* text);  // queue text on a channel

void lib_set_msg_hooks(lib_msg_hook err, lib_msg_hook info, lib_msg_hook debug);
void lib_emsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void lib_imsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void lib_dmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// lib_vformat - the whole vsnprintf text of fmt and ap, of any length
// ("" on a format error)
std::string lib_vformat(const char* fmt, va_list ap);
// lib_filemsg - error text followed by " - " and strerror(errno)
void lib_filemsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void lib_set_hostname_hook(lib_hostname_hook fn);
// lib_hostname - this host's name from the installed hook, else gethostname(2)
std::string lib_hostname();

void lib_set_chan_hook(lib_chan_hook fn);
// lib_chan_write - queue text on channel chan; -1 when no writer is installed
int lib_chan_write(int chan, const char* text);

// Clocks.
time_t lib_timesec();            // seconds since the epoch
time_t lib_gmtime();             // the same; kept for the callers that use this name
uint32_t lib_msecs();            // milliseconds since the first call in this process
uint32_t lib_msecs_cpu();        // processor time of this process in milliseconds
void lib_sleep_ms(unsigned ms);  // sleeps, or moves the fake clock on

// Test clock: while on, lib_timesec/lib_msecs answer the fake time and
// lib_sleep_ms advances it instead of sleeping.
void lib_clock_fake(bool on, time_t sec = 0, long usec = 0);
void lib_clock_advance_ms(long ms);
