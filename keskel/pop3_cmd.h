// pop3_cmd - the POP3 command dispatcher, transaction commands, RETR/TOP, QUIT
//
// do_cmd takes one client line from the channel layer and runs its verb from
// the verb table (word, handler, the session states it is allowed in, how the
// data log shows it); a word not allowed in the state gets that state's
// refusal.  tcp_incmd continues long outputs (LIST and UIDL listings,
// RETR and TOP transfers) and logins waiting for the user lock, one bounded
// turn per writable loop pass.  Every size the server reports is db_getlen,
// the POP size: stored size, plus one CR per line when the bins hold LF line
// ends, plus the Status line RETR inserts.  QUIT commits the session through
// the store's commit steps (synced to disk) before "+OK bye": the index
// rewrite is synced by worker threads (common/syncpool) while the session
// waits in T_QUITSYNC with its user lock held, and quit_sync_poll, run by the
// loop once quit_sync_fd is readable, sends the reply and ends the session.
#pragma once

#include <cstddef>
#include <string>

#include "common/syncpool.h"
#include "keskel/pop3_args.h"

namespace keskel {

void do_cmd(int chan, const std::string& line);
void tcp_incmd(int chan);
void cmd_stat(int chan);
void cmd_list(int chan, const char* args);
void cmd_list_cont(int chan);
void cmd_uidl(int chan, const char* args);
void cmd_uidl_cont(int chan);
void cmd_dele(int chan, const char* args);
void cmd_rset(int chan);
void cmd_last(int chan);
// cmd_apop - the APOP login: USER with the name, PASS with the digest
void cmd_apop(int chan, const std::string& args);
void cmd_retr(int chan, const char* args);
void cmd_top(int chan, const char* args);
// cmd_retr_chunk - one turn of a RETR/TOP transfer; lead: the status reply,
// sent in front of the first turn's text
void cmd_retr_chunk(int chan, const std::string& lead = std::string());
void cmd_quit(int chan);
// quit_sync_fd - readable when index syncs of QUITs have finished; -1 none out
int quit_sync_fd();
// quit_sync_poll - finish every QUIT whose syncs are over; the sessions ended
int quit_sync_poll();
// quit_sync_set_hook - the sync workers' test hook (common/syncpool.h)
void quit_sync_set_hook(SyncPool::Hook hook);
// quit_sync_pending - sync jobs of QUITs not yet collected
size_t quit_sync_pending();
void cmd_quit2(int chan);
int db_lookup(int n);

int db_getlen(int chan, int i);
// db_get - the stored line at off bytes into message i (at most size-1 bytes)
int db_get(int chan, int i, std::string& buf, int off, int size);
int db_get_expect(int chan, int i, std::string& buf, int off, int size, const char* text);
// check_corruption - 1 (logged) when check_corruption is on and message n
// of chan's mailbox has no "X-UIDL: " line where its record says
int check_corruption(int chan, int n);

// One read of a RETR/TOP transfer turned into wire form.
struct RetrConv {
    int sndlines = -1;        // TOP countdown; -1 for RETR
    bool inhdrs = true;       // the Status line is still due
    bool add_status = true;
    bool msg_read = false;    // "Status: RO" when set, else "Status: U"
    bool hdr_end = false;     // out: the header end was passed in this read
    bool top_done = false;    // out: the countdown reached 0
};
// retr_convert - convert in[0..n) of a stored message; prev is the stored byte
// before in[0] ('\n' at the message start), more tells that the message goes
// on after these bytes.  Appends to out; returns the bytes consumed (a final
// LF with more to follow is left for the next read).
size_t retr_convert(const char* in, size_t n, char prev, bool more, RetrConv& st, std::string& out);
// cmd_set_manager_hook - the manager command set (KESKELXTRA); null: refused
void cmd_set_manager_hook(void (*fn)(int chan, const char* args, int trusted));

}  // namespace keskel
