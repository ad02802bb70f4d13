// misc - the background scheduler and its periodic tasks
//
// misc_background runs after every loop pass: it ticks the session module,
// obeys the watchdog's exit file (check_exit), advances a smart reload one
// slice at a time, and every 5 seconds runs the housekeeping of the other
// modules.  The smart reload flattens the configuration and its includes
// into temp.conf in the work directory (vkc_combine, whole lines) and then
// reloads from that copy, so the server keeps its old settings until the
// new ones are complete.  Also here: the day statistics file vkDDMM.sta, the
// recent unknown user names, the learned local hosts and small hooks.
#pragma once

#include <string>

namespace tolmar {

void misc_init(int reload);
void misc_background();
void check_exit();
// orderly_exit - remove the pid file, end the helper processes, write the
// day's statistics and exit with status 0
[[noreturn]] void orderly_exit();
void reload_start(int monitor);
void reload_tick();
void reload_scrub();
bool reload_busy();  // a smart reload is in progress
std::string reload_tempfile();  // temp.conf in work_path
void write_stats(const char* date, int frag);
void baduser_add(const char* s);
int baduser_count();                 // names recorded
const char* baduser_name(int i);     // null out of range
void autohost_store(const char* dom);
int autohost_find(const char* who);
void autohost_ini(int scrub);
void alias_relayhook();
// add_hash - turn dir into the hashed drop directory of user xto and xto into
// the encoded user name
void add_hash(std::string& dir, std::string& xto);
void ras_checkall();
int ras_hangup();

}  // namespace tolmar
