// The admin port's text utilities and the hourly per-sender count.
#include <cstdio>

#include "brusk/dup.h"
#include "brusk_fixture.h"
#include "brusk/svr.h"
#include "common/libhooks.h"

using namespace brusk;

namespace {

// Holds a case-blind substring search, an open file's length and the per-sender counter to fixed
// answers. Both counter tests share the one table behind dup_count, so each sets a fake clock and
// calls hourly_subtract first, which empties it before anything is counted. After that, time moves
// when the test advances it.
struct FindCase { const char* text; const char* pattern; int at; };
const FindCase kFind[] = {
    {"Content-Type: TEXT/plain", "text/", 14}, {"abc", "", 0}, {"abc", "abcd", -1},
    {"", "x", -1}, {"xxY", "xy", 1},
};

TEST(BruskUtil, StrstrncIgnoresCase) {
    for (const auto& c : kFind) {
        const char* p = strstrnc(c.text, c.pattern);
        EXPECT_EQ(p == nullptr ? -1 : static_cast<int>(p - c.text), c.at) << c.text << " / " << c.pattern;
    }
}

TEST(BruskUtil, LengthOfAnOpenFile) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs("12345", f);
    // Until the flush the five bytes may sit in the stdio buffer and not in the file.
    std::fflush(f);
    EXPECT_EQ(lib_length(f), 5);
    std::fclose(f);
    EXPECT_EQ(lib_length(nullptr), 0);
}

class BruskDup : public BruskDir {};

TEST_F(BruskDup, SenderBucketsAndTheHourlyReset) {
    EXPECT_EQ(str_hash("abc", 2000), 368);
    EXPECT_EQ(str_hash("a", 100), 0);
    EXPECT_EQ(str_hash("\xff\xff", 100), 8);  // signed bytes: -1 * 8 * 1

    lib_clock_fake(true, 5000000);
    hourly_subtract();  // the first call always resets
    EXPECT_EQ(dup_count("ann@example.org"), 1);
    EXPECT_EQ(dup_count("ann@example.org"), 2);
    EXPECT_EQ(dup_count("bob@example.org"), 1);
    // The total counts senders, not calls: three calls for ann and bob make 2.
    EXPECT_EQ(dup_total(), 2);
    // 3599 s is one second short of the hour, so ann's count goes on to 3; the next 1000 ms
    // complete it.
    lib_clock_advance_ms(3599 * 1000);
    hourly_subtract();
    EXPECT_EQ(dup_count("ann@example.org"), 3);
    lib_clock_advance_ms(1000);
    hourly_subtract();
    EXPECT_EQ(dup_total(), 0);
    EXPECT_EQ(dup_count("ann@example.org"), 1);
    EXPECT_NE(logtext().find("error: n->num is (3)"), std::string::npos);
    lib_clock_fake(false);
}

TEST_F(BruskDup, TableDelFreesWholeBuckets) {
    lib_clock_fake(true, 9000000);
    hourly_subtract();
    for (int i = 0; i < 2100; i++) dup_count("sender" + std::to_string(i) + "@example.org");
    EXPECT_EQ(dup_total(), 2100);
    table_del();
    // Whole buckets go, so the total may land below 2000 rather than on it.
    EXPECT_LE(dup_total(), 2000);
    EXPECT_GT(dup_total(), 1800);
    lib_clock_fake(false);
}

}  // namespace
