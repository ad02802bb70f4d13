// lstime - the traffic report's options, time frames and year-less calendar
#include "keskel/pondet/lstime.h"

#include <cctype>
#include <cstring>

#include "common/libhooks.h"

namespace pondet {

const char* const Flags_usage =
    "Usage: Pondet statistics [-s|r][-d|u][-pn][-an][-dn]\n"
    "                             [-[b]recv|[b]sent|[b]delv|[b]fail] timeframe\n";
const char* const Times_usage =
    "Usage: Pondet statistics [flags] hour|day|week|month|so_far_today|\n"
    "               [MM/dd] [hh.mm.ss] to [MM/dd] [hh.mm.ss]\n";

namespace {

// February is held with 29 days; DaysInMonth lowers it to 28 when leap is 0.
const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

struct SortKey {
    const char* word;
    state key;
};
const SortKey kSortKeys[] = {
    {"recv", Recv},   {"sent", Sent},   {"delv", Delv},   {"fail", Fail},
    {"brecv", bRecv}, {"bsent", bSent}, {"bdelv", bDelv}, {"bfail", bFail},
};

bool all_digits(const std::string& s) {
    // An empty string is refused, so "-p" without a number fails in GetFlags.
    if (s.empty()) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// digits_before - the number made of the digits right before pos, or -1
int digits_before(const std::string& s, size_t pos) {
    // Walks back from pos without looking at the character there: for "12/25" and the slash at 2
    // it finds 12. Since digits alone never make a negative number, -1 is free to mean none.
    size_t b = pos;
    while (b > 0 && isdigit(static_cast<unsigned char>(s[b - 1]))) b--;
    if (b == pos) return -1;
    return atoi(s.substr(b, pos - b).c_str());
}

// digits_after - the number made of the digits from pos on, or -1
int digits_after(const std::string& s, size_t pos) {
    size_t e = pos;
    while (e < s.size() && isdigit(static_cast<unsigned char>(s[e]))) e++;
    if (e == pos) return -1;
    return atoi(s.substr(pos, e - pos).c_str());
}

// Day number of a point counted from the first day of month 1.
long day_number(const TimeDate& t, int leap) {
    long d = 0;
    // Months above 12 simply go on adding, so dates in the following year get larger numbers. 1
    // March without a leap day is 31 + 28 + 1 = 60.
    for (int m = 1; m < t.Month; m++) d += DaysInMonth(m, leap);
    return d + t.Day;
}

}  // namespace

int DaysInMonth(int m, int leap) {
    // Folds any month into 0 to 11: month 14 gives 1 (February) and month 0 gives 11 (December).
    // The added 12 keeps the index from going negative.
    int i = ((m - 1) % 12 + 12) % 12;
    if (i == 1 && !leap) return 28;
    return kDays[i];
}

// -1 lists every name and a positive n lists that many; 0 and anything below -1 list none.
bool Listing(int n) { return !(n == 0 || n < -1); }

int GetFlags(const std::string& text, StatOptions& o, size_t& framepos) {
    size_t last_dash = std::string::npos;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '-') continue;
        last_dash = i;
        size_t end = text.find(' ', i + 1);
        if (end == std::string::npos) end = text.size();
        std::string w = text.substr(i + 1, end - i - 1);
        if (w == "s") {
            o.Sendie = 1;
        } else if (w == "r") {
            o.Sendie = 0;
        } else if (w == "u") {
            o.DispD = 0;
        } else if (w == "d") {
            o.DispD = 1;
        } else {
            bool sorted = false;
            // The sort words go before the single-letter options, as "delv" would otherwise be
            // taken as "d" with a bad number. Only the beginning of the flag has to match.
            for (const auto& k : kSortKeys) {
                if (w.compare(0, strlen(k.word), k.word) == 0) {
                    o.ToSortBy = k.key;
                    sorted = true;
                    break;
                }
            }
            if (sorted) continue;
            // Tested ahead of the numeric "d" option, which would refuse "all" as a number.
            if (w.compare(0, 4, "dall") == 0) {
                o.DomainsToOutput = -1;
            } else if (!w.empty() && (w[0] == 'p' || w[0] == 'd' || w[0] == 'a')) {
                std::string num = w.substr(1);
                if (!all_digits(num)) return 0;
                int v = atoi(num.c_str());
                if (w[0] == 'p')
                    o.PeakSize = v;
                else if (w[0] == 'd')
                    o.DomainsToOutput = v;
                else
                    o.AverageTime = v;
            }
        }
    }
    if (last_dash == std::string::npos) {
        framepos = 0;
    } else {
        size_t b = text.find(' ', last_dash);
        // The time frame starts after the blank that ends the last flag: in "-s -p60 day" the last
        // dash is at 3, the blank at 7 and the frame at 8. A flag at the very end leaves an empty
        // frame, which GetTimes takes as today so far.
        framepos = b == std::string::npos ? text.size() : b + 1;
    }
    // AddToTotal divides by PeakSize, so 0 must not get through.
    if (o.PeakSize < 1) o.PeakSize = 1;
    if (o.AverageTime < 1) o.AverageTime = 1;
    return 1;
}

int ValidateTimeDate(const TimeDate& td) {
    if (td.Month < 1 || td.Month > 24) return 0;
    // Checked with 29 days in February, as the text names no year.
    if (td.Day < 1 || td.Day > DaysInMonth(td.Month, 1)) return 0;
    if (td.Hour < 0 || td.Hour > 23) return 0;
    if (td.Minute < 0 || td.Minute > 59) return 0;
    if (td.Second < 0 || td.Second > 59) return 0;
    return 1;
}

// Parts missing from the text keep the value td came in with, so the caller must fill it first;
// GetTimes puts the current time there.
int StringToTimeDate(TimeDate& td, const std::string& text) {
    bool date = false;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        int m = digits_before(text, slash);
        if (m >= 0) {
            td.Month = m;
            int d = digits_after(text, slash + 1);
            if (d >= 0) td.Day = d;
            date = true;
        }
    }
    size_t s1 = text.find_first_of(":.");
    if (s1 == std::string::npos) {
        // A date alone means its midnight. With neither date nor time td stays as it was.
        if (date) td.Hour = td.Minute = td.Second = 0;
    } else {
        size_t s2 = text.find_first_of(":.", s1 + 1);
        // A time needs both separators, so "10:30" is refused.
        if (s2 == std::string::npos) return 0;
        int h = digits_before(text, s1);
        // The minutes are the digits right before the second separator: "10:30:15" has s1 = 2 and
        // s2 = 5 and gives 10, 30 and 15. "10::15" leaves the minutes alone.
        int mi = digits_before(text, s2);
        int se = digits_after(text, s2 + 1);
        if (h >= 0) td.Hour = h;
        if (mi >= 0 && s2 > s1 + 1) td.Minute = mi;
        if (se >= 0) td.Second = se;
    }
    return ValidateTimeDate(td);
}

void TransferTime(TimeDate& td, const struct tm& tm) {
    td.Month = tm.tm_mon + 1;
    td.Day = tm.tm_mday;
    td.Hour = tm.tm_hour;
    td.Minute = tm.tm_min;
    td.Second = tm.tm_sec;
    td.mSec = 0;
}

int tGreaterThan(const TimeDate& a, const TimeDate& b) {
    const int av[] = {a.Month, a.Day, a.Hour, a.Minute, a.Second, a.mSec};
    const int bv[] = {b.Month, b.Day, b.Hour, b.Minute, b.Second, b.mSec};
    // The fields run from month down to millisecond, so the first difference decides; equal times
    // give 0.
    for (int i = 0; i < 6; i++)
        if (av[i] != bv[i]) return av[i] > bv[i] ? 1 : 0;
    return 0;
}

// Carries upward from the seconds and needs seconds to be 0 or more, since a negative remainder
// would leave the fields out of range. 23:59:30 plus 45 becomes 00:00:15 on the next day.
void AddTime(TimeDate& td, long seconds, int leap) {
    long s = td.Second + seconds;
    td.Second = static_cast<int>(s % 60);
    long m = td.Minute + s / 60;
    td.Minute = static_cast<int>(m % 60);
    long h = td.Hour + m / 60;
    td.Hour = static_cast<int>(h % 24);
    long d = td.Day + h / 24;
    while (d > DaysInMonth(td.Month, leap)) {
        d -= DaysInMonth(td.Month, leap);
        // The month may pass 12 and is not wrapped, so the result still compares as later than the
        // time it came from.
        td.Month++;
    }
    td.Day = static_cast<int>(d);
}

void SubtractTime(TimeDate& td, long seconds, int leap) {
    long total = td.Second - seconds;
    long borrow_min = 0;
    if (total < 0) {
        // Rounded up to whole minutes: second 30 minus 3600 is -3570, which borrows 60 minutes and
        // comes back to second 30. Hours and days borrow the same way.
        borrow_min = (-total + 59) / 60;
        total += borrow_min * 60;
    }
    td.Second = static_cast<int>(total);
    long mi = td.Minute - borrow_min;
    long borrow_h = 0;
    if (mi < 0) {
        borrow_h = (-mi + 59) / 60;
        mi += borrow_h * 60;
    }
    td.Minute = static_cast<int>(mi);
    long h = td.Hour - borrow_h;
    long borrow_d = 0;
    if (h < 0) {
        borrow_d = (-h + 23) / 24;
        h += borrow_d * 24;
    }
    td.Hour = static_cast<int>(h);
    long d = td.Day - borrow_d;
    while (d < 1) {
        td.Month--;
        // Here the month does wrap: 5 January minus 7 days gives day -2, then month 12 and day 29.
        // GetTimes notices the start lying after the finish and moves the finish into the
        // following year.
        if (td.Month < 1) td.Month = 12;
        d += DaysInMonth(td.Month, leap);
    }
    td.Day = static_cast<int>(d);
}

// Seconds from b to a, negative when a is earlier; milliseconds are left out. Both times must
// count months from the same January.
long TimeDifference(const TimeDate& a, const TimeDate& b, int leap) {
    long days = day_number(a, leap) - day_number(b, leap);
    return days * 86400 + (a.Hour - b.Hour) * 3600L + (a.Minute - b.Minute) * 60L + (a.Second - b.Second);
}

int GetTimes(const std::string& frame, StartFinishTimes& t, int& leap) {
    time_t now = lib_timesec();
    struct tm tm {};
    localtime_r(&now, &tm);
    TransferTime(t.StartTime, tm);
    t.FinishTime = t.StartTime;
    leap = (tm.tm_year + 1900) % 4 == 0 ? 1 : 0;

    std::string head = frame.substr(0, 50);
    size_t to = head.find("to");
    // "so_far_today" contains "to" as well, so the word "today" has to rule out the explicit form.
    if (to != std::string::npos && head.find("today") == std::string::npos) {
        if (!StringToTimeDate(t.StartTime, frame.substr(0, to))) return 0;
        if (!StringToTimeDate(t.FinishTime, frame.substr(to + 2))) return 0;
    } else {
        size_t b = frame.find_first_not_of(' ');
        std::string w = b == std::string::npos ? "" : frame.substr(b);
        if (w.compare(0, 4, "hour") == 0) {
            SubtractTime(t.StartTime, 3600, leap);
        } else if (w.compare(0, 3, "day") == 0) {
            SubtractTime(t.StartTime, 86400, leap);
        } else if (w.compare(0, 4, "week") == 0) {
            SubtractTime(t.StartTime, 604800, leap);
        } else if (w.compare(0, 5, "month") == 0) {
            SubtractTime(t.StartTime, 2592000, leap);
        } else if (w.empty() || w.compare(0, 12, "so_far_today") == 0) {
            t.StartTime.Hour = t.StartTime.Minute = t.StartTime.Second = 0;
        } else {
            return 0;
        }
    }
    t.LastProcessedTime = t.StartTime;
    // The reader compares this day with the finish time. Keeping the start's time of day would
    // skip the last file when the finish hour is earlier than the start hour.
    t.LastProcessedTime.Hour = t.LastProcessedTime.Minute = t.LastProcessedTime.Second = 0;
    t.LastProcessedTime.mSec = 0;
    // Without years, a start after the finish means the period crosses the year end: 12/20 to
    // 01/05 becomes month 12 to month 13.
    if (tGreaterThan(t.StartTime, t.FinishTime)) {
        t.FinishTime.Month += 12;
        if (t.FinishTime.Month == 13 || (t.FinishTime.Month == 14 && t.FinishTime.Day <= 28)) leap = 0;
    }
    return 1;
}

}  // namespace pondet
