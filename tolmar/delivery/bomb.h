// bomb - mail-bomb detection: repeated mail between one sender and one recipient
//
// bomb_cacheadd counts each delivery to a pair of sender and recipient in a
// bounded table (bomb_entries records, a low-count pair is evicted for a new
// one); a pair over bomb_max between two hourly decays (bomb_crunch) is a
// bomb.  The dispatch then drops that recipient and bomb_hit keeps a copy in
// a numbered dump file (the oldest one goes once bomb_max files exist) and
// warns the system administrator by mail, at most once per remind_timeout.
#pragma once

#include <string>

namespace tolmar {

constexpr int BOMB_BUCKETS = 1024;

// bomb_cacheadd - count one message from -> to; 0 when the pair is now a bomb, else 1
int bomb_cacheadd(const char* to, const char* from);
void bomb_crunch();     // the hourly decay by bomb_dec
void bomb_cacheclear(); // empty table, dump numbers from 1 again (start-up)
int bomb_hash(const char* text);  // 0..1023
// bomb_hit - dump channel c's message and warn the administrator
void bomb_hit(int c, const char* from, const char* to);
// nagadmin_bomb - queue the warning mail about a bomb dumped to dumpfile
void nagadmin_bomb(const char* from, const char* to, const char* dumpfile);
// bomb_check - the dispatch's check of one pair: 1 a bomb (dumped and reported), else 0
int bomb_check(int c, const std::string& sender, const std::string& rcpt);
void bomb_install_hooks();  // makes the dispatch count every pair

int bomb_records();                               // records in the table
int bomb_count(const char* to, const char* from);  // a pair's count, -1 when unknown
std::string bomb_dumpfile(int n);                  // path of dump number n

}  // namespace tolmar
