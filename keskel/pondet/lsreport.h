// lsreport - the SMTP traffic report "LogSummary.log"
//
// Counts the day-log lines that lsread accepts, per sender or recipient
// domain or user address and in a grand total: message and byte totals,
// averages per AverageTime seconds and the busiest PeakSize window of each
// counter.  The records live in a map ordered by name; the top list holds
// the DomainsToOutput largest under the sort key (ties: the later name in
// byte order is the larger).  The report goes to the console stream and,
// written whole to a temporary name and renamed, to "LogSummary.log" in the
// report directory.
#pragma once

#include <cstdio>
#include <string>

#include "keskel/pondet/lsread.h"

namespace pondet {

inline constexpr int LongSize = 9;
inline constexpr int MaxLong = 1000000000;

void SetLL(LongLong& n, int high, int low);
void AddLL(LongLong& a, const LongLong& b);
void AddL(LongLong& a, int n);
int CompareLL(const LongLong& a, const LongLong& b);
double CastLLtoDouble(const LongLong& n);
// PrintLL - n right-aligned in width characters appended to out; the count
// of characters added
int PrintLL(std::string& out, const LongLong& n, int width);
// PrintChars - count copies of c appended to out; the count (0 for count <= 0)
int PrintChars(int count, char c, std::string& out);

struct LogCount {
    int Total = 0, Peak = 0, CurrentPeak = 0;
    TimeDate PeakTime;
};
struct ByteCount {
    LongLong Total, Peak, CurrentPeak;
    TimeDate PeakTime;
};

struct DomainData {
    std::string Sender;  // the name; "" for the null sender
    LogCount Recv, Sent, Delv, Fail;
    ByteCount bRecv, bSent, bDelv, bFail;
    TimeDate TimeCurrent;  // start of the current peak window
};

void AddToTotal(DomainData& d, const LogData& line, int PeakSize, int leap);
void FlushPeaks(DomainData& d);
// OutputTotals - flush and append one record's figures; heading false for
// the grand total
void OutputTotals(std::string& out, DomainData& d, int PeakSize, double factor, int leap, int DispD,
                  bool heading = true);
std::string OutputTime(const TimeDate& t);
std::string GetUseName(const LogData& line, int Sendie, int DispD);
// Compare - the order of the top list under key: -1, 0, 1
int Compare(const DomainData& a, const DomainData& b, state key);

// tolmar_statistics - the "statistics" command over the day logs of dir;
// messages and the report go to con, the report also into dir/LogSummary.log
void tolmar_statistics(const std::string& text, const std::string& dir, FILE* con);
// tolmar_statistics - the same for the configured stats_path, on stdout
void tolmar_statistics(const std::string& text);

}  // namespace pondet
