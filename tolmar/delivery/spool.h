// spool - raw message files into the queue
//
// Local programs drop messages into the spool_dir directories (".msg", or
// ".rdy" markers with spool_readyfile, ".eml" always, dated
// "YYYYMMDDHH.msg" names held until their hour); the management verb
// "readraw" names files by pattern; the message filter queues its reports.
// que_readraw finds the sender and recipients in the header lines (or takes
// the one recipient given), puts the text into SMTP transparency form with
// CR LF line ends made LF and a missing last line end added, and queues it.
// A spool directory that anyone but its owner (root or this server) may
// write is refused: its files could claim any sender.
#pragma once

#include <string>

namespace tolmar {

// que_scanspool (declared in que.h) runs the spool scan at most every 300 s.
int que_scanspooldir(const char* dir);
int que_scanin(const char* pattern);
int tolmar_send_file(const char* fname, const char* to);
// que_readraw - 1 queued (or bit-bucketed), 0 no recipient, -1 unreadable or
// not queued; sendto null: recipients from the header lines; from null: the
// sender from the From:/Return-Path: lines
int que_readraw(const char* dir, const char* name, const char* sendto, const char* from = nullptr);
int spool_dir_trusted(const char* dir);  // 1 when only its owner may write it
void spool_reset();                      // the next scan runs at once (start, tests)

}  // namespace tolmar
