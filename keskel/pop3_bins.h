// pop3_bins - the manager's bins report (BINS)
//
// cmd_bins bursts the named user's drop into the bins, as a login would,
// and lists every bin with its fill and the messages it holds: "+OK <bins>
// <hbna>", one "<bin> <fsize> <used> <nmsgs> ( <n>,<n>... )" line per bin,
// ".".  A user with a session, or whose expiry runs, is left alone.
#pragma once

namespace keskel {

void cmd_bins(int chan, const char* args);

}  // namespace keskel
