// dup - the hourly per-sender count (see dup.h)
#include "brusk/dup.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "brusk/log.h"
#include "common/libhooks.h"

namespace brusk {

namespace {

// Counts messages per sender text in a fixed array of buckets and sheds the counts by time or by
// size. dup_count finds or adds a sender's record, hourly_subtract empties the table, and
// table_del frees whole buckets. They share total_count, which must equal the summed bucket sizes,
// so code that adds or clears records has to adjust both.
constexpr int kBuckets = 100;
constexpr int kTableMax = 2000;
constexpr time_t kHour = 3600;

struct Name {
    std::string name;
    int num;
};
std::vector<Name> table[kBuckets];
int total_count = 0;
int table_place = 0;
time_t last_reset = 0;

}  // namespace

// The first byte has weight 0: "ab" sums to 98 * 8 * 1 = 784, which with max 100 is bucket 84. max
// must not be 0.
int str_hash(const std::string& text, int max) {
    uint32_t sum = 0;
    for (size_t i = 0; i < text.size(); i++) {
        int32_t c = static_cast<signed char>(text[i]);
        sum += static_cast<uint32_t>(c) * 8u * static_cast<uint32_t>(i);
    }
    int32_t s = static_cast<int32_t>(sum);
    return std::abs(s % max);
}

int dup_count(const std::string& sender) {
    auto& bucket = table[str_hash(sender, kBuckets)];
    for (Name& n : bucket) {
        if (n.name == sender) {
            n.num++;
            emsg("n->num is (%d)", n.num);
            return n.num;
        }
    }
    if (bucket.empty()) dmsg("no name struct at that point on table yet");
    bucket.push_back(Name{sender, 1});
    total_count++;
    dmsg(bucket.size() == 1 ? "so new one added,total count = {%d}" : "new one added,total count = {%d}",
         total_count);
    return 1;
}

void hourly_subtract() {
    time_t now = lib_timesec();
    if (now - last_reset < kHour) return;
    dmsg("Resetting users' messages posted count.");
    for (auto& b : table) b.clear();
    total_count = 0;
    last_reset = now;
}

void table_del() {
    if (total_count <= kTableMax) return;
    dmsg("table_del called, total_count is {%d}, table_place is {%d}", total_count, table_place);
    while (total_count > kTableMax) {
        total_count -= static_cast<int>(table[table_place].size());
        table[table_place].clear();
        dmsg("division_free removed table[%d], total_count is now{%d}", table_place, total_count);
        // The place is kept between calls, so a later pass goes on from the next bucket. Senders
        // in a freed bucket start again at 1.
        table_place = (table_place + 1) % kBuckets;
    }
}

int dup_total() { return total_count; }

}  // namespace brusk
