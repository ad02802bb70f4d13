// qlog - the queue log: one sync for the pairs of many messages
//
// A queue pair is two files, and making both durable costs a sync of each
// and one of their directory for every message.  Instead, a new pair's
// contents (the message text and each index) go as one record to the end
// of a log file in the work directory, "qlog.<generation>", and one
// fdatasync of the log, shared by every record appended before it began,
// makes them durable; the pair files themselves are written but not synced.
// A pair that goes (sent, dead, dropped) gets a short removal record, not
// synced.  A log past its size limit takes no more records and the next
// one is started.  The old one is deleted once its pairs have gone (sent
// mail goes within seconds), or, when some are still there after 30 s,
// once those are synced where they lie (files, then their directories).
//
// At start-up (qlog_recover, before the queue is counted) the logs a run
// left behind are read in order: every pair recorded and not removed gets
// back a message file that matches its record and an index that reads
// whole (an index rewritten since, and readable, is kept), and then the
// logs are retired as above.  A record only counts when it is complete and
// its checksum matches, and reading stops at the first that is not: what
// follows it was never synced.
//
// When no log can be written (or for a message over QLOG_MAX_RECORD bytes) the
// caller syncs the pair itself, as before; a log whose write or sync failed
// takes no more records.  At an orderly exit (qlog_close) every pair is
// synced in place and the logs are deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/syncpool.h"

namespace tolmar {

constexpr size_t QLOG_MAX_RECORD = 1u << 20;  // a larger message is synced in place

// qlog_append - append the record of one message: the numbers of its pairs,
// the message text they share and each pair's index text.  job gets what
// makes it durable (the log's sync, and the work directory while a new log's
// name is not yet on disk); the record's generation, 0 when nothing was
// appended (the caller syncs the pairs itself).
uint64_t qlog_append(const std::vector<int>& nums, std::string_view itm, const std::vector<std::string>& idx,
                     SyncJob& job);
// qlog_synced - the job of a record of generation gen has run (err its
// errno, 0 done); a failed log takes no more records
void qlog_synced(uint64_t gen, int err);
// qlog_removed - pair n is gone (its files deleted or renamed away): a
// removal record when a log holds its record
void qlog_removed(int n);
// qlog_tick - once a second: a full log whose pairs have gone, or that has
// waited long enough for them, is retired
void qlog_tick();
// qlog_recover - start-up: bring back the pairs the logs left behind hold
// and retire the logs; the number of files rewritten
int qlog_recover();
// qlog_close - orderly exit, once every sync job has run: the pairs synced
// in place and the logs deleted
void qlog_close();

// For tests: the size past which a log takes no more records, and a fresh start.
void qlog_set_limit(size_t bytes);

// qlog_crc32 - the checksum of a record (the common CRC-32, as zlib's)
uint32_t qlog_crc32(std::string_view s);
void qlog_reset();
// qlog_logged - pairs whose records a log holds
size_t qlog_logged();

}  // namespace tolmar
