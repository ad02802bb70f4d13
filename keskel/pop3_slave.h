// pop3_slave - the pool of slave processes (tanvik) that burst and expire
//
// Logins whose drop is at least slave_burst_size bytes are queued here
// (schan_que) and handed to an idle slave, one job per loop turn, as
// "burst <drop> <user>"; the slave's "+OK <user> Burst done" is followed by
// the server's own burst, which loads the indexes and appends what the slave
// left, and the login ends with "+OK burst ok <user> has <n> msgs".  An
// expiry run walks the user index from the last record to the first while no
// login waits: each user's drop is first burst in the server, then the user
// goes to a slave as "expire <drop> <user> size <n> age <d>" and stays
// disabled until that slave answers.  A request line never passes 99
// characters (the slave reads no more at a time): such a login is burst in
// the server, such a user is skipped by the run.  Answers are applied only
// to the connection they were asked for, while it still waits.
#pragma once

#include <poll.h>

#include <string>
#include <vector>

namespace keskel {

enum { SLV_INVALID = 0, SLV_IDLE = 1, SLV_BURST = 2, SLV_EXPIRE = 3, SLV_EXIT = 4 };
inline constexpr int SLAVE_LINE_MAX = 99;
inline constexpr int SLAVE_QUEUE_MAX = 1024;

int schan_first();
int schan_init(int nprev);
int schan_que(int c);
int schan_test();
int schan_spawn();
int schan_poll();
// schan_watch - the answer pipes of the slaves at work, for the loop to wake
// on (the loop waits up to 100 ms otherwise, and a login waiting for its
// burst would wait with it)
void schan_watch(std::vector<pollfd>& fds);
// schan_expire - start an expiry run; 1 started, 0 one is running
int schan_expire(int size, int age);
void schan_kill(int i);
int schan_exit_all();
int schan_stats(int* max, int* avail);
// burst - burst a user's drop in the server; 1, or 0 with the reason
int burst(const char* user, const char* drop, std::string& reason);
// schan_forget - a channel closed: out of the queue, its pending burst orphaned
void schan_forget(int c);
// schan_bursting - 1 while a slave bursts user's drop, also for a login that
// has gone: the user is not taken up again until it is done
int schan_bursting(const char* user);
// schan_pid - process id of slave i (0 none; tests)
int schan_pid(int i);
// schan_expire_running - 1 while an expiry run has users left or its summary is due
int schan_expire_running();

}  // namespace keskel
