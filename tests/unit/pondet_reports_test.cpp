// Tests of pondet's two usage reports: the traffic report over day logs
// (options, time frames, calendar, line reader, counters, report text) and
// the per-user session summary over session stats files.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "common/libhooks.h"
#include "capture_out.h"
#include "keskel/pondet/ksstats.h"
#include "keskel/pondet/lsreport.h"
#include "vk_conf/vk_conf.h"

using namespace pondet;

namespace {

// A file that cannot be opened gives an empty string, so a missing summary shows up as a text
// mismatch and not as a crash.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An existing file is replaced. The stream closes on return, so the data is in the file before a
// report opens it.
void spit(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}


// The local time zone is UTC and the clock stands at a given local time.
void set_now(int year, int mon, int day, int h, int m, int s) {
    // timegm reads the fields as UTC, so the local zone must be UTC too; otherwise code that
    // converts the clock to local time would see a different hour or even a different day.
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    lib_clock_fake(true, timegm(&tm));
}

// The text has the form "10:30:15 12/26", month before day. It holds neither the year nor the
// milliseconds, so mSec needs a check of its own.
std::string td(const TimeDate& t) { return OutputTime(t); }

// Months above 12 are allowed and mean the year after the start: at(13, 2) is January 2 following
// a December.
TimeDate at(int mon, int day, int h = 0, int mi = 0, int s = 0) {
    TimeDate t;
    t.Month = mon;
    t.Day = day;
    t.Hour = h;
    t.Minute = mi;
    t.Second = s;
    return t;
}

class TempDir : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so the template must be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/pondet_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Settings left by an earlier test are dropped first. The domain is then needed for
        // addresses without an "@", which the line reader completes with it.
        vkc_clear();
        vkc_put(M_DOMAIN, "local.example");
    }
    void TearDown() override {
        // The fake clock is global state, so it is switched off here to keep it from leaking into
        // the next test.
        lib_clock_fake(false);
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
};

// ---- options and time frames ------------------------------------------------

struct FlagCase {
    // One option text with the fields GetFlags should set. In rows where ok is 0 the remaining
    // values are fillers and are not compared.
    const char* text;
    int ok;
    int sendie, dispd, peak, avg, domains;
    state sort;
    const char* frame;
};
// Without options the values are 1, 1, 600, 600, 10 and Recv. Of two sort options the later one
// wins, and -p0 and -a0 are raised to 1. A -p or -a without a number, or -d5x with a letter after
// it, refuses the whole text. After the unknown -zz, the -u that follows has no effect, yet the
// frame is still found behind the last option word; "day -s " therefore leaves an empty frame.
const FlagCase kFlagCases[] = {
    {"day ", 1, 1, 1, 600, 600, 10, Recv, "day "},
    {"-delv day ", 1, 1, 1, 600, 600, 10, Delv, "day "},
    {"-d5 day ", 1, 1, 1, 600, 600, 5, Recv, "day "},
    {"-dall day ", 1, 1, 1, 600, 600, -1, Recv, "day "},
    {"-d0 day ", 1, 1, 1, 600, 600, 0, Recv, "day "},
    {"-r -u -bfail -p30 -a3600 week ", 1, 0, 0, 30, 3600, 10, bFail, "week "},
    {"-brecv -sentx hour ", 1, 1, 1, 600, 600, 10, Sent, "hour "},
    {"-p0 -a0 hour ", 1, 1, 1, 1, 1, 10, Recv, "hour "},
    {"-zz -u -d hour ", 1, 1, 1, 600, 600, 10, Recv, "hour "},
    {"day -s ", 1, 1, 1, 600, 600, 10, Recv, ""},
    {"-p day ", 0, 0, 0, 0, 0, 0, Recv, ""},
    {"-d5x day ", 0, 0, 0, 0, 0, 0, Recv, ""},
    {"-a day ", 0, 0, 0, 0, 0, 0, Recv, ""},
};

TEST(PondetFlags, OptionWordsAndTheTimeFrame) {
    for (const auto& c : kFlagCases) {
        StatOptions o;
        // No text in the table is 99 characters long, so if pos were left unset the substr below
        // would throw.
        size_t pos = 99;
        std::string text = c.text;
        ASSERT_EQ(GetFlags(text, o, pos), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(o.Sendie, c.sendie) << c.text;
        EXPECT_EQ(o.DispD, c.dispd) << c.text;
        EXPECT_EQ(o.PeakSize, c.peak) << c.text;
        EXPECT_EQ(o.AverageTime, c.avg) << c.text;
        EXPECT_EQ(o.DomainsToOutput, c.domains) << c.text;
        EXPECT_EQ(o.ToSortBy, c.sort) << c.text;
        EXPECT_EQ(text.substr(pos), c.frame) << c.text;
    }
    // A count of -1 stands for all domains, as set by -dall, and so still lists; 0 and other
    // negative values do not.
    EXPECT_TRUE(Listing(10));
    EXPECT_TRUE(Listing(-1));
    EXPECT_FALSE(Listing(0));
    EXPECT_FALSE(Listing(-2));
}

struct TimesCase {
    // A clock setting, a time frame and the period expected from them. A finish in the year after
    // the start is written with its month raised by 12.
    int year, mon, day, h, m, s;  // the clock
    const char* frame;
    int ok;
    const char* start;
    const char* finish;
    int leap;
};
// A month is 30 days back: from 03/01 that is 01/30 with a 28-day February and 01/31 with a 29-day
// one. A finish earlier in the calendar than the start belongs to the next year, so "12/20 to
// 03/05" ends in month 15. Of the 2028 rows, the two whose period runs past February expect leap
// 1, while "12/20 to 01/05" expects 0. A time of day needs all three parts, so "10.30" is refused.
const TimesCase kTimesCases[] = {
    {2026, 12, 27, 10, 30, 15, "day ", 1, "10:30:15 12/26", "10:30:15 12/27", 0},
    {2026, 12, 27, 10, 30, 15, "hour", 1, "09:30:15 12/27", "10:30:15 12/27", 0},
    {2026, 12, 27, 10, 30, 15, "", 1, "00:00:00 12/27", "10:30:15 12/27", 0},
    {2026, 12, 27, 10, 30, 15, "so_far_today ", 1, "00:00:00 12/27", "10:30:15 12/27", 0},
    {2026, 3, 1, 0, 0, 0, "month", 1, "00:00:00 01/30", "00:00:00 03/01", 0},
    {2028, 3, 1, 0, 0, 0, "month", 1, "00:00:00 01/31", "00:00:00 03/01", 1},
    {2027, 1, 3, 8, 0, 0, "week", 1, "08:00:00 12/27", "08:00:00 13/03", 0},
    {2026, 12, 27, 10, 30, 15, "12/01 to 12/15 ", 1, "00:00:00 12/01", "00:00:00 12/15", 0},
    {2028, 12, 27, 10, 30, 15, "12/20 to 01/05 ", 1, "00:00:00 12/20", "00:00:00 13/05", 0},
    {2028, 12, 27, 10, 30, 15, "12/20 to 03/05 ", 1, "00:00:00 12/20", "00:00:00 15/05", 1},
    {2026, 12, 27, 10, 30, 15, "12/01 10.30.00 to 12/02 ", 1, "10:30:00 12/01", "00:00:00 12/02", 0},
    {2026, 12, 27, 10, 30, 15, "12/01 10.30 to 12/02 ", 0, "", "", 0},
    {2026, 12, 27, 10, 30, 15, "12/01 to 13/40 ", 0, "", "", 0},
    {2026, 12, 27, 10, 30, 15, "02/29 to 03/01 ", 1, "00:00:00 02/29", "00:00:00 03/01", 0},
    {2026, 12, 27, 10, 30, 15, "yesterday", 0, "", "", 0},
};

TEST_F(TempDir, TimeFramesOverTheClock) {
    for (const auto& c : kTimesCases) {
        set_now(c.year, c.mon, c.day, c.h, c.m, c.s);
        StartFinishTimes t;
        // Starting from -1, which is neither expected value, shows up a call that leaves leap
        // unset.
        int leap = -1;
        ASSERT_EQ(GetTimes(c.frame, t, leap), c.ok) << c.frame;
        if (!c.ok) continue;
        EXPECT_EQ(td(t.StartTime), c.start) << c.frame;
        EXPECT_EQ(td(t.FinishTime), c.finish) << c.frame;
        EXPECT_EQ(leap, c.leap) << c.frame;
        // Reading starts at the beginning of the first day, because a day log holds the whole day:
        // a start of 10:30:15 12/26 gives a last processed time of 00:00:00 12/26.
        TimeDate midnight = t.StartTime;
        midnight.Hour = midnight.Minute = midnight.Second = 0;
        EXPECT_EQ(td(t.LastProcessedTime), td(midnight)) << c.frame;
    }
}

// ---- calendar ---------------------------------------------------------------

struct CalCase {
    // A start, a signed step in seconds and the date expected after it. The leap field decides
    // whether February has 29 days.
    TimeDate from;
    long seconds;  // added when positive, subtracted when negative
    int leap;
    const char* result;
};

TEST(PondetCalendar, CarriesAcrossMonthsAndYearEnds) {
    // The steps cross month and year ends in both directions. For example, 12/30 10:00:00 plus
    // three days and 61 seconds runs through 12/31 and 13/01 to 13/02 10:01:01. Going back 25
    // hours from 13/02 00:30:00 gives 12/31 23:30:00.
    const CalCase cases[] = {
        {at(1, 31, 23, 59, 59), 1, 0, "00:00:00 02/01"},
        {at(2, 28, 23, 0, 0), 3600, 0, "00:00:00 03/01"},
        {at(2, 28, 23, 0, 0), 3600, 1, "00:00:00 02/29"},
        {at(2, 29, 12, 0, 0), 0, 0, "12:00:00 03/01"},
        {at(12, 31, 23, 59, 59), 1, 0, "00:00:00 13/01"},
        {at(12, 30, 10, 0, 0), 3 * 86400 + 61, 0, "10:01:01 13/02"},
        {at(1, 1, 0, 0, 0), -1, 0, "23:59:59 12/31"},
        {at(3, 1, 0, 0, 0), -1, 1, "23:59:59 02/29"},
        {at(3, 1, 0, 0, 0), -1, 0, "23:59:59 02/28"},
        {at(13, 2, 0, 30, 0), -86400 - 3600, 0, "23:30:00 12/31"},
    };
    for (const auto& c : cases) {
        TimeDate t = c.from;
        // A step of 0 goes through AddTime as well, which turns 02/29 into 03/01 when the year is
        // not a leap year.
        if (c.seconds >= 0)
            AddTime(t, c.seconds, c.leap);
        else
            SubtractTime(t, -c.seconds, c.leap);
        EXPECT_EQ(td(t), c.result) << td(c.from) << " " << c.seconds << " leap " << c.leap;
        // TimeDifference must give back the step just added. The 02/29 row is left out because its
        // start is a day that a non-leap calendar does not have, and subtracted steps are not
        // checked this way.
        if (c.seconds < 0 || td(c.from) == "12:00:00 02/29") continue;
        EXPECT_EQ(TimeDifference(t, c.from, c.leap), c.seconds) << td(c.from);
    }
    EXPECT_EQ(TimeDifference(at(3, 1), at(2, 1), 0), 28 * 86400L);
    EXPECT_EQ(TimeDifference(at(3, 1), at(2, 1), 1), 29 * 86400L);
    // Month 13 has to follow December directly: 13/01 is one day after 12/31, and the result turns
    // negative when the earlier date comes first.
    EXPECT_EQ(TimeDifference(at(13, 1), at(12, 31), 0), 86400L);
    EXPECT_EQ(TimeDifference(at(12, 31), at(13, 1), 0), -86400L);
    EXPECT_EQ(tGreaterThan(at(13, 1), at(12, 31, 23, 59, 59)), 1);
    // The comparison is strict, so equal times are not greater than each other.
    EXPECT_EQ(tGreaterThan(at(5, 5, 1), at(5, 5, 1)), 0);
}

// ---- counters ---------------------------------------------------------------

TEST(PondetCounters, PrintsSixtyFourBitCounts) {
    // The high part counts thousands of millions and the low part holds the last nine digits, so
    // 12 and 345 print as 12000000345 with the low part padded with zeros. The width is a minimum
    // and longer numbers are not cut. A negative high part prints as "overflow" and a negative low
    // part as "strange".
    struct {
        int high, low, width;
        const char* text;
    } cases[] = {
        {3, 0, 11, " 3000000000"}, {0, 0, 11, "          0"}, {0, 123, 3, "123"},
        {12, 345, 5, "12000000345"}, {-1, 5, 11, "   overflow"}, {0, -1, 8, " strange"},
    };
    for (const auto& c : cases) {
        LongLong n;
        SetLL(n, c.high, c.low);
        // The leading "x" shows that PrintLL appends to the string, while its return value counts
        // just the characters it added.
        std::string out = "x";
        EXPECT_EQ(PrintLL(out, n, c.width), static_cast<int>(strlen(c.text))) << c.text;
        EXPECT_EQ(out, std::string("x") + c.text);
    }
    LongLong a, b;
    // The low part stops at 999999999, so adding 1 carries into Second and leaves First at 0.
    SetLL(a, 0, 999999999);
    AddL(a, 1);
    EXPECT_EQ(a.Second, 1);
    EXPECT_EQ(a.First, 0);
    // Here the carry has nowhere to go, as the high part is already INT_MAX; the sum must print as
    // overflow and not wrap to a wrong number.
    SetLL(a, INT_MAX, 999999999);
    SetLL(b, 0, 1);
    AddLL(a, b);
    std::string out;
    PrintLL(out, a, 11);
    EXPECT_EQ(out, "   overflow");

    EXPECT_EQ(StringToLL(a, "000000123"), 1);
    EXPECT_EQ(a.Second, 0);
    EXPECT_EQ(a.First, 123);
    // The last nine digits go to First and those before them to Second. The low digits here are
    // 012345678, hence 12345678.
    EXPECT_EQ(StringToLL(a, "123456789012345678"), 1);
    EXPECT_EQ(a.Second, 123456789);
    EXPECT_EQ(a.First, 12345678);
    // Nineteen digits do not fit in two parts of nine, so the text is refused and the value read
    // before stays in place.
    EXPECT_EQ(StringToLL(a, "1234567890123456789"), 0);
    EXPECT_EQ(a.First, 12345678);
}

// One counted line of the given action at a time of day.
LogData line_at(Action a, int h, int m, int size = 100) {
    // The day is fixed at 12/26 and the default size is 100, so a byte count is simply 100 times
    // the number of lines.
    LogData l;
    l.action = a;
    l.TimeOfLog = at(12, 26, h, m);
    SetLL(l.Size, 0, size);
    return l;
}

TEST(PondetCounters, PeakWindowsStartAtThePeriod) {
    // Windows of 600 seconds are laid end to end from 10:00 and do not start at the first line. In
    // the second row they hold 2, 1 and 2 lines, and the earlier of the equal windows is kept. In
    // the third row the line at minute 3 falls in the first window and the other three in the one
    // from 10:20.
    struct {
        std::vector<int> minutes;  // after 10:00
        int peak;
        const char* from;
    } cases[] = {
        {{0, 5, 20}, 2, "10:00:00 12/26"},
        {{0, 1, 15, 25, 26}, 2, "10:00:00 12/26"},
        {{3, 21, 22, 23}, 3, "10:20:00 12/26"},
    };
    for (const auto& c : cases) {
        DomainData d;
        // TimeCurrent marks the start of the first window, so it has to be set before the first
        // line is added.
        d.TimeCurrent = at(12, 26, 10, 0);
        for (int m : c.minutes) AddToTotal(d, line_at(recieved, 10 + m / 60, m % 60), 600, 0);
        // A line of unknown action must not raise the totals: Recv.Total below still equals the
        // number of minutes in the row.
        AddToTotal(d, line_at(unknown, 11, 0), 600, 0);
        // The peaks are read after this call, once the last line has been added.
        FlushPeaks(d);
        EXPECT_EQ(d.Recv.Total, static_cast<int>(c.minutes.size()));
        EXPECT_EQ(d.Recv.Peak, c.peak);
        EXPECT_EQ(td(d.Recv.PeakTime), c.from);
        EXPECT_EQ(d.bRecv.Peak.First, 100 * c.peak);
        EXPECT_EQ(d.Sent.Total, 0);
    }
}

// ---- day-log lines ----------------------------------------------------------

// Parse every line of text; the results 1/0 of ProcessLine and the fields.
std::vector<std::pair<int, LogData>> parse_all(const std::string& text) {
    // The stream reads straight from the string's memory, so text must outlive it. Casting away
    // const does no harm because mode "r" does not write.
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    std::vector<std::pair<int, LogData>> out;
    LogData l;
    // A negative result ends the loop, while 0 marks a refused line, which is stored too so that
    // indexes match line numbers. One LogData is reused throughout, so the fields of a refused
    // line should not be relied on.
    for (int r; (r = ProcessLine(l, f)) >= 0;) out.emplace_back(r, l);
    fclose(f);
    return out;
}

TEST_F(TempDir, DayLogLinesAndTheirFields) {
    std::string longword(300, 'w');
    std::string text =
        "26/12 22:50:01 received date 26/12 22:50:01 from <ann@a.example> to <bob@b.example> size 000000123 "
        "msgid <x@y> ipnum 127.0.0.1\n"
        "26/12 22:50:02 deliver  date 26/12 22:50:02.045 from <> to bob size 000001000 msgid <x@y> ipnum 1\n"
        "26/12 22:50:03 filtered date 26/12 22:50:03 from <c@c.example> to <d@d.example> size 000000001 "
        "filter rule 3\n"
        "26/12 22:50:04 sent     date 26/12 22:50:04 from <" + longword + "@e.example> to <f@f.example> "
        "size 5\n"
        "failed date 26/12 22:50:05 from <\xff" "x@g.example> to <h@h.example> size 7\n"
        "received date 26/12 xx from <a@b> to <c@d> size 1 date 26/12 22:50:06\n"
        "received size abc\n"
        "received from\n"
        "received date 26/12 22:50:07";
    auto lines = parse_all(text);
    // The last line has no line end and must still be counted, which makes nine.
    ASSERT_EQ(lines.size(), 9u);
    const LogData& a = lines[0].second;
    EXPECT_EQ(lines[0].first, 1);
    EXPECT_EQ(a.action, recieved);
    // The log writes the day before the month, so 26/12 in the text becomes 12/26 here.
    EXPECT_EQ(td(a.TimeOfLog), "22:50:01 12/26");
    EXPECT_EQ(a.NameSender + "|" + a.Sender + "|" + a.NameReceiver + "|" + a.Receiver, "ann|a.example|bob|b.example");
    EXPECT_EQ(a.Size.First, 123);

    const LogData& b = lines[1].second;
    EXPECT_EQ(b.action, delivered);
    // The fraction .045 after the seconds is kept as 45 milliseconds.
    EXPECT_EQ(b.TimeOfLog.mSec, 45);
    // An empty "<>" gives a sender with neither name nor domain. The receiver "bob" has no "@" and
    // therefore gets the domain configured in SetUp.
    EXPECT_EQ(b.NameSender + "|" + b.Sender, "|");
    EXPECT_EQ(b.NameReceiver + "|" + b.Receiver, "bob|local.example");

    // "filtered" is not an action the report counts, but the line is accepted and its fields are
    // read as usual.
    EXPECT_EQ(lines[2].second.action, unknown);
    EXPECT_EQ(lines[2].second.Size.First, 1);

    const LogData& d = lines[3].second;
    EXPECT_EQ(d.action, sent);
    // The word kept is "<" and 198 letters: its "@" was beyond the kept part.
    EXPECT_EQ(d.NameSender + "|" + d.Sender, "|");
    // The rest of the overlong word is skipped, so the fields behind it are still read correctly.
    EXPECT_EQ(d.NameReceiver, "f");
    EXPECT_EQ(d.Size.First, 5);

    const LogData& e = lines[4].second;
    EXPECT_EQ(lines[4].first, 1);
    EXPECT_EQ(e.action, failed);
    // Where char is signed, the byte 0xff has the same value as EOF, so a reader that narrows its
    // input too early would take it for the end of the file.
    EXPECT_EQ(e.NameSender, "\xffx");
    EXPECT_EQ(e.Receiver, "h.example");

    // A failed field reader costs the rest of its line only.
    EXPECT_EQ(lines[5].first, 0);
    EXPECT_EQ(lines[6].first, 0);
    EXPECT_EQ(lines[7].first, 0);
    // The reader is back in step after three refused lines in a row, even at an end of file
    // without a line end.
    EXPECT_EQ(lines[8].first, 1);
    EXPECT_EQ(td(lines[8].second.TimeOfLog), "22:50:07 12/26");
}

// ---- the traffic report -----------------------------------------------------

std::string log_line(const char* action, const char* date, const char* from, const char* to, int size) {
    // The date is written twice, as in the log: once as the stamp at the start of the line and
    // once behind the word "date". It is given with the day first, and callers pad short actions
    // to eight characters.
    char buf[512];
    snprintf(buf, sizeof buf, "%s %s date %s from %s to %s size %09d msgid <m@x> ipnum 127.0.0.1\n", date, action,
             date, from, to, size);
    return buf;
}

TEST_F(TempDir, TrafficReportText) {
    set_now(2026, 12, 27, 12, 0, 0);
    // The file name holds day and month, so vk2612.log is the log of 12/26. The period starts at
    // 10:00:00, which leaves out the line one second earlier but takes in the one exactly on it.
    spit(dir + "/vk2612.log",
         std::string("garbage before the period\n") +
             log_line("received", "26/12 09:59:59", "<a@early.example>", "<x@local.example>", 1) +
             log_line("received", "26/12 10:00:00", "<a@one.example>", "<x@local.example>", 1000) +
             log_line("received", "26/12 10:05:00", "<b@one.example>", "<y@local.example>", 2000) +
             "garbage in the period\n" +
             log_line("received", "26/12 10:20:00", "<>", "<x@local.example>", 500) +
             log_line("sent    ", "26/12 10:21:00", "<c@two.example>", "<z@far.example>", 3000000) +
             log_line("received", "26/12 10:22:00", "<c@two.example>", "<x@local.example>", 700) +
             log_line("received", "26/12 10:23:00", "<d@two.example>", "<x@local.example>", 800));
    // The failed message at 01:00 lies inside the period, while the one received at 11:00 comes
    // after its end and must not appear in the totals.
    spit(dir + "/vk2712.log", log_line("failed  ", "27/12 01:00:00", "<a@one.example>", "<q@far.example>", 9) +
                                  log_line("received", "27/12 11:00:00", "<a@late.example>", "<x@local.example>", 1));
    Capture con;
    // Option letters and the word "to" are accepted in upper case as well.
    tolmar_statistics("-d2 -P3600 12/26 10.00.00 TO 12/27 10.00.00 ", dir, con.f);
    // The period of 24 hours holds 144 units of 600 seconds, so 1500 bytes give an average of
    // 10.42. Both domains received 2 messages and the later name comes first. The bounce is
    // missing from the two entries that -d2 allows but is part of the grand total of 5. ReadErrors
    // is 1 because the garbage ahead of the period is not counted.
    const char* expected =
        "Statistical analysis for time period: 10:00:00 12/26 to 10:00:00 12/27\n"
        "                Total      Average        Peak      Time of Peak Occurance\n"
        "Domain: two.example\n"
        "Recieved:           2         0.01           2 10:00:00 12/26 to 11:00:00 12/26\n"
        "Sent:               1         0.01           1 10:00:00 12/26 to 11:00:00 12/26\n"
        "Transfer:           0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "Failed:             0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "BytesRecv:       1500        10.42        1500 10:00:00 12/26 to 11:00:00 12/26\n"
        "BytesSent:    3000000     20833.33     3000000 10:00:00 12/26 to 11:00:00 12/26\n"
        "BytesTran:          0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "BytesFail:          0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "\n"
        "Domain: one.example\n"
        "Recieved:           2         0.01           2 10:00:00 12/26 to 11:00:00 12/26\n"
        "Sent:               0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "Transfer:           0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "Failed:             1         0.01           1 01:00:00 12/27 to 02:00:00 12/27\n"
        "BytesRecv:       3000        20.83        3000 10:00:00 12/26 to 11:00:00 12/26\n"
        "BytesSent:          0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "BytesTran:          0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "BytesFail:          9         0.06           9 01:00:00 12/27 to 02:00:00 12/27\n"
        "\n"
        "Grand Total of All Domains\n"
        "Recieved:           5         0.03           5 10:00:00 12/26 to 11:00:00 12/26\n"
        "Sent:               1         0.01           1 10:00:00 12/26 to 11:00:00 12/26\n"
        "Transfer:           0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "Failed:             1         0.01           1 01:00:00 12/27 to 02:00:00 12/27\n"
        "BytesRecv:       5000        34.72        5000 10:00:00 12/26 to 11:00:00 12/26\n"
        "BytesSent:    3000000     20833.33     3000000 10:00:00 12/26 to 11:00:00 12/26\n"
        "BytesTran:          0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "BytesFail:          9         0.06           9 01:00:00 12/27 to 02:00:00 12/27\n"
        "\n"
        "\n"
        "ReadErrors: 1\n"
        "Peak Width:3600s Denominator of Average:600s Num Domains:2\n";
    EXPECT_EQ(con.text(), expected);
    // The same text is also written to a summary file beside the day logs.
    EXPECT_EQ(slurp(dir + "/LogSummary.log"), expected);
}

TEST_F(TempDir, TrafficReportListsBouncesUsersAndTies) {
    set_now(2026, 12, 27, 12, 0, 0);
    spit(dir + "/vk2712.log", log_line("received", "27/12 10:00:00", "<>", "<x@l.example>", 1) +
                                  log_line("received", "27/12 10:00:01", "<b@same.example>", "<x@l.example>", 1) +
                                  log_line("received", "27/12 10:00:02", "<a@same.example>", "<x@l.example>", 1) +
                                  log_line("received", "27/12 10:00:03", "<>", "<y@l.example>", 1));
    Capture con;
    tolmar_statistics("-u -dall so_far_today", dir, con.f);
    std::string out = con.text();
    // The two messages from "<>" form one group under its own heading, and with 2 received it
    // sorts ahead of the users with 1 each.
    size_t bounce = out.find("Bounce Notification Messages\nRecieved:           2");
    size_t b = out.find("User: b@same.example\n");
    size_t a = out.find("User: a@same.example\n");
    ASSERT_NE(bounce, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(bounce, b);
    EXPECT_LT(b, a);  // equal counts: the later name first

    Capture none;
    // With -d0 the domain blocks disappear, but the messages are still counted in the grand total.
    tolmar_statistics("-d0 -r so_far_today", dir, none.f);
    EXPECT_EQ(none.text().find("Domain:"), std::string::npos);
    EXPECT_NE(none.text().find("Grand Total of All Domains\nRecieved:           4"), std::string::npos);
    EXPECT_NE(none.text().find("Num Domains:0\n"), std::string::npos);

    Capture by_rcpt;
    // Grouping by receiver puts all four messages under l.example, the bounces included.
    tolmar_statistics("-r -d1 so_far_today", dir, by_rcpt.f);
    EXPECT_NE(by_rcpt.text().find("Domain: l.example\nRecieved:           4"), std::string::npos);

    Capture usage;
    // Bad options or a bad time frame print the matching usage text and nothing else, so no report
    // follows.
    tolmar_statistics("-p day", dir, usage.f);
    EXPECT_EQ(usage.text(), Flags_usage);
    Capture usage2;
    tolmar_statistics("10.30 to 11.00.00", dir, usage2.f);
    EXPECT_EQ(usage2.text(), Times_usage);
}

TEST_F(TempDir, MissingDayLogsAndFebruaryTwentyNinth) {
    set_now(2026, 3, 2, 12, 0, 0);  // not a leap year
    // This log belongs to a day that 2026 does not have. It is read all the same, with a warning.
    spit(dir + "/vk2902.log", log_line("received", "29/02 10:00:00", "<a@x.example>", "<b@y.example>", 1));
    spit(dir + "/vk0103.log", log_line("received", "01/03 10:00:00", "<a@x.example>", "<b@y.example>", 1));
    Capture con;
    tolmar_statistics("02/27 to 03/02", dir, con.f);
    std::string out = con.text();
    // A missing log is reported and the run goes on with the next day. The period ends at 00:00:00
    // on 03/02, so no message about that day's log is expected.
    EXPECT_EQ(out.substr(0, out.find("Statistical")),
              "Error: Cannot open file " + dir + "/vk2702.log for reading\n" + "Error: Cannot open file " + dir +
                  "/vk2802.log for reading\n" + "Warning: " + dir + "/vk2902.log found. Including in analysis\n");
    EXPECT_NE(out.find("Grand Total of All Domains\nRecieved:           2"), std::string::npos) << out;
    // Log files that cannot be opened do not count as read errors.
    EXPECT_NE(out.find("ReadErrors: 0\n"), std::string::npos);

    set_now(2028, 3, 2, 12, 0, 0);  // a leap year without its February 29 log
    // The file from the first half has to go, or the leap-year run would find its February 29 log.
    unlink((dir + "/vk2902.log").c_str());
    Capture leap;
    tolmar_statistics("02/28 to 03/02", dir, leap.f);
    out = leap.text();
    // In a leap year the missing February 29 log is a warning and not an error, and the period is
    // then worked out without that day.
    EXPECT_EQ(out.substr(0, out.find("Statistical")),
              "Error: Cannot open file " + dir + "/vk2802.log for reading\n" + "Warning: Cannot open file " + dir +
                  "/vk2902.log for reading, Assuming non-leap year.\n");
    // The period is 02/28 to 03/02 of a non-leap year now: two days.
    EXPECT_NE(out.find("Recieved:           1         0.00"), std::string::npos) << out;
}

// ---- the session summary ----------------------------------------------------

TEST_F(TempDir, SessionSummaryText) {
    // A line holds start, end, user, address, messages and bytes. The connection that ends before
    // it starts adds nothing to bob's row, nor do its messages count.
    spit(dir + "/keskelDec14.stats", "1000 1010 bob 10.0.0.1 2 5000\n"
                                     "4600 4700 bob 10.0.0.2 0 0\n"
                                     "short line\n"
                                     "5000 4000 bob 10.0.0.3 1 1\n");
    spit(dir + "/keskelDec15.stats", "2000 2150 " + std::string(50, 'u') + " 192.0.2.77 0 0\n"
                                     "3000 3030 carol 10.0.0.9 3 1999\n");
    // This file does not match the pattern, so the user in it must not appear.
    spit(dir + "/other.txt", "9 9 nobody 1.1.1.1 1 1\n");
    Capture con;
    keskel_stats(dir + "/keskel*", con.f);
    // For bob, delta is the 3600 seconds between his two starts divided by his 2 connections. The
    // address and lastcon come from his latest connection, and kbytes is the byte count divided by
    // 1000 and cut, so 1999 shows as 1 for carol. The overlong name is shortened to fit.
    std::string table =
        "\nName                   From IP          delta  cons contime avecont nmsgs kbytes lastcon\n"
        "                 bob         10.0.0.2    1800     2    110    55     2      5 4600\n"
        "               carol         10.0.0.9       0     1     30    30     3      1 3000\n"
        "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu       192.0.2.77       0     1    150   150     0      0 2000\n";
    // The total of 6 connections takes in the short line and the reversed one, so the average is
    // 290 / 6 = 48.33. Connections without messages lasted 100 and 150 seconds, which gives 125.00
    // and a peak of 150. Each dot after "Adding users" is a user not met before.
    std::string shown = std::string("Analysis of KESKEL ") + dir + "/keskel*.stats files\n" + "Path=" + dir +
                        ", names=keskel*.stats\n" + "\nProcessing keskelDec14.stats\nAdding users ." +
                        "\nProcessing keskelDec15.stats\nAdding users .." + table +
                        "Total connections = 6\n"
                        "Total messages = 5\n"
                        "Total contime = 290.000000\n"
                        "Average connection time = 48.33\n"
                        "Average/peak no msgs connection time = 125.00 / 150\n"
                        "3 active users\n";
    EXPECT_EQ(con.text(), shown);
    // The file has the same table, but its time totals are written without decimals.
    EXPECT_EQ(slurp(dir + "/keskel.sum"), table +
                                              "Total connections = 6\n"
                                              "Total messages = 5\n"
                                              "Total contime = 290\n"
                                              "Average connection time = 48\n"
                                              "Average/peak no msgs connection time = 125 / 150\n"
                                              "3 active users\n");
}

TEST_F(TempDir, SessionSummaryEdges) {
    spit(dir + "/keskelDec15.stats", "100 110 ann 10.0.0.1 1 10\n");
    Capture con;
    keskel_stats(dir + "/keskelDec15.stats", con.f);
    // The single connection carried a message, so the average over connections without messages is
    // zero divided by zero, printed as nan.
    EXPECT_NE(con.text().find("Average/peak no msgs connection time = nan / 0\n"), std::string::npos)
        << con.text();
    Capture none;
    keskel_stats(dir + "/nothing", none.f);
    EXPECT_EQ(none.text(), "Analysis of KESKEL " + dir + "/nothing.stats files\nPath=" + dir +
                               ", names=nothing.stats\nno files match {" + dir + "/nothing.stats} \n");
    // A symbolic link in the summary's place is replaced, never written through.
    spit(dir + "/victim", "keep");
    // The first run has already written keskel.sum, and symlink fails when the name exists.
    unlink((dir + "/keskel.sum").c_str());
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/keskel.sum").c_str()), 0);
    Capture again;
    keskel_stats(dir + "/keskelDec15", again.f);
    EXPECT_EQ(slurp(dir + "/victim"), "keep");
    // The new summary must be readable under its usual name, which shows that the link was
    // replaced and the writing not merely skipped.
    EXPECT_NE(slurp(dir + "/keskel.sum").find("1 active users"), std::string::npos);
}

}  // namespace
