// dup - the hourly count of messages per sender
//
// Each message taken up is counted for its sender text (dup_count); a list
// refuses a sender whose count in the current hour is above its limit.  The
// table has 100 buckets chosen by str_hash.  The hourly reset empties the
// table: every count would be 0 after it anyway, and so the table cannot grow
// without bound with the senders seen.
#pragma once

#include <string>

namespace brusk {

// str_hash - the bucket of text among max: the sum of each byte (signed)
// times 8 times its position, in 32-bit arithmetic, absolute remainder by max
int str_hash(const std::string& text, int max);
// dup_count - count one message of sender; its count in the current hour
int dup_count(const std::string& sender);
// hourly_subtract - the reset, when 3600 s have passed since the last one
void hourly_subtract();
// table_del - while more than 2000 records are held, free whole buckets in turn
void table_del();
// dup_total - records held
int dup_total();

}  // namespace brusk
