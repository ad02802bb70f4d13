// que - the outbound queue in memory and its scans
//
// The queue files (qfile.h) are the lasting state; here the server keeps the
// set of queue numbers in use and an index of queue entries, one per
// recipient line of the loaded index files, in 10000 buckets by queue number.
// The sender picks its next message here (que_next), the client finds more
// messages for an open connection (que_nextdom), ETRN forces a domain
// (que_forcedom), and the management verbs list the index (que_show).  A
// scan once a minute loads further files round-robin within max_queue and
// prunes the index when it grows too large.  Also here: send_readidx and
// send_rewrite, which move a queue pair into a send record and back.
#pragma once

#include <string>
#include <string_view>

namespace tolmar {

struct Out;

constexpr int QUE_MAXNUM = 99999;  // queue numbers are 1 .. 99998; 99999 is the scratch index
constexpr int QUE_BUCKETS = 10000;

void que_init();
void que_scan();       // every full scheduler pass
void que_scanspool();  // spool import, every full scheduler pass

// Queue numbers.
int que_query(int n);     // 1 when n is in use
void que_remember(int n);
void que_forget(int n);
int que_filecount();
int que_numint();         // entries in the index

// Entries.
int que_readin(int q, long tolerance, const char* domain);  // entries loaded
// que_readin_text - que_readin of index text already in memory (the text a
// new pair's index was just written with: no read of the file back)
int que_readin_text(int q, std::string_view text, long tolerance, const char* domain);
void que_reread(int q, int reload);
int que_havegot(int q);
int que_busy(int q);      // 0 no entry, 2 one is busy, 1 otherwise
void que_removenum(int q);
// que_next - the next due queue entry: its queue number (dst its destination
// domain), or -1 when none is due
int que_next(std::string& dst);
int que_nextdom(const char* dst, int current);
int que_tryall();
int que_forcedom(const char* domain);  // entries made due, -1 refused
int que_suspended(const char* domain);
int que_scandom(const char* domain);   // entries loaded (null domain: the periodic scan)
int que_prune(int count);              // the last window used
void que_remove(int q);
void que_dead(int q);
void que_show(int c);
int que_interval();                    // R: retry_interval in seconds, 120 .. 43200

// que_fudge - start-up: bring the queue files into the layout hash_qfiles
// asks for and register every index found (que_remember); the count.  The
// session's tot_fudge calls it and sets its counters from the result.
int que_fudge();

// The queue pair and a send record.
int send_readidx(int n);               // 1 read; 0 corrupt (the pair is removed)
int send_rewrite(int n, int skipping); // 1 the pair was removed, 0 rewritten

}  // namespace tolmar
