// lstime - the traffic report's options, time frames and year-less calendar
//
// A TimeDate is a point without a year: months 13 to 24 stand for the months
// of the following year, so a period over the year end stays ordered.  The
// calendar follows a days-per-month table whose February has 28 days unless
// the leap-year flag says 29; the flag starts from the current year and the
// log reader (lsread) may change it when it meets or misses a February 29
// log.  GetFlags reads the option words of the "statistics" command,
// GetTimes its time frame; both answer 0 for a usage error and leave the
// printing of the usage text to the caller (Flags_usage, Times_usage).
// The current time comes from lib_timesec, so tests can fix it.
#pragma once

#include <ctime>
#include <string>

namespace pondet {

struct TimeDate {
    int Month = 0;  // 1 to 24
    int Day = 0;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int mSec = 0;
};

struct StartFinishTimes {
    TimeDate StartTime;
    TimeDate LastProcessedTime;  // the day whose log is read; clock at midnight
    TimeDate FinishTime;
};

// The counter the top list is ranked by.
enum state { Sent = 0, Recv = 1, Delv = 2, Fail = 3, bSent = 4, bRecv = 5, bDelv = 6, bFail = 7 };

struct StatOptions {
    int Sendie = 1;            // 1 group by sender, 0 by recipient
    int DispD = 1;             // 1 group by domain, 0 by user address
    int PeakSize = 600;        // seconds per peak window
    int AverageTime = 600;     // seconds the averages are expressed per
    int DomainsToOutput = 10;  // -1 all, 0 none
    state ToSortBy = Recv;
};

extern const char* const Flags_usage;
extern const char* const Times_usage;

// DaysInMonth - days of month m (1 to 24) under the leap-year flag
int DaysInMonth(int m, int leap);

// GetFlags - read the options of text into o; 1 with framepos set to the
// start of the time frame, 0 for a usage error.  Limits are applied after
// the options (PeakSize and AverageTime at least 1).
int GetFlags(const std::string& text, StatOptions& o, size_t& framepos);
// Listing - whether the per-domain listing is on for DomainsToOutput n
bool Listing(int n);

// GetTimes - read the time frame into t and set leap from the current year
// and the frame; 1, or 0 for a usage error
int GetTimes(const std::string& frame, StartFinishTimes& t, int& leap);

// StringToTimeDate - read "MM/dd hh.mm.ss" (either part optional) over td;
// 1 when the result is valid
int StringToTimeDate(TimeDate& td, const std::string& text);
int ValidateTimeDate(const TimeDate& td);
void TransferTime(TimeDate& td, const struct tm& tm);
// tGreaterThan - 1 when a is later than b
int tGreaterThan(const TimeDate& a, const TimeDate& b);
void AddTime(TimeDate& td, long seconds, int leap);
void SubtractTime(TimeDate& td, long seconds, int leap);
// TimeDifference - seconds from b to a (mSec ignored)
long TimeDifference(const TimeDate& a, const TimeDate& b, int leap);

}  // namespace pondet
