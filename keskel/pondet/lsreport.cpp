// lsreport - the SMTP traffic report "LogSummary.log"
#include "keskel/pondet/lsreport.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <vector>

#include "common/fileio.h"
#include "vk_conf/vk_conf.h"

namespace pondet {

// No carry is made here: low must already lie between 0 and 999999999.
void SetLL(LongLong& n, int high, int low) {
    n.Second = high;
    n.First = low;
}

// Parts kept in 32 bits: a high part that passes its range wraps negative
// and prints as "overflow".
void AddLL(LongLong& a, const LongLong& b) {
    int64_t low = static_cast<int64_t>(a.First) + b.First;
    int64_t high = static_cast<int64_t>(a.Second) + b.Second;
    // Both low parts are below MaxLong, so one carry is enough: 999999999 + 2 gives low 1 and a
    // high part one larger.
    if (low >= MaxLong) {
        low -= MaxLong;
        high++;
    }
    a.First = static_cast<int>(low);
    a.Second = static_cast<int32_t>(static_cast<uint32_t>(high));
}

void AddL(LongLong& a, int n) {
    LongLong b;
    // For n = 1500000000 this gives high 1 and low 500000000. A negative n would leave negative
    // parts, so n must be 0 or more.
    SetLL(b, n / MaxLong, n % MaxLong);
    AddLL(a, b);
}

int CompareLL(const LongLong& a, const LongLong& b) {
    // The high part may decide alone because First stays below MaxLong.
    if (a.Second != b.Second) return a.Second > b.Second ? 1 : -1;
    if (a.First != b.First) return a.First > b.First ? 1 : -1;
    return 0;
}

double CastLLtoDouble(const LongLong& n) { return static_cast<double>(n.Second) * MaxLong + n.First; }

int PrintChars(int count, char c, std::string& out) {
    if (count <= 0) return 0;
    out.append(static_cast<size_t>(count), c);
    return count;
}

int PrintLL(std::string& out, const LongLong& n, int width) {
    std::string digits;
    if (n.Second < 0) {
        digits = "overflow";
    } else if (n.First < 0) {
        digits = "strange";
    } else if (n.Second != 0) {
        char low[16];
        // The low part keeps its leading zeros: Second 3 with First 42 must print as 3000000042,
        // not 342.
        snprintf(low, sizeof low, "%09d", n.First);
        digits = std::to_string(n.Second) + low;
    } else {
        digits = std::to_string(n.First);
    }
    // A number wider than the column is not cut; the padding is then 0 and the line grows.
    int pad = PrintChars(width - static_cast<int>(digits.size()), ' ', out);
    out += digits;
    return pad + static_cast<int>(digits.size());
}

namespace {

// The message and byte counters an action selects; null for unknown.
LogCount* msg_counter(DomainData& d, Action a) {
    switch (a) {
    case recieved: return &d.Recv;
    case sent: return &d.Sent;
    case delivered: return &d.Delv;
    case failed: return &d.Fail;
    default: return nullptr;
    }
}
ByteCount* byte_counter(DomainData& d, Action a) {
    switch (a) {
    case recieved: return &d.bRecv;
    case sent: return &d.bSent;
    case delivered: return &d.bDelv;
    case failed: return &d.bFail;
    default: return nullptr;
    }
}

const LogCount& msg_of(const DomainData& d, state k) {
    switch (k) {
    case Sent: return d.Sent;
    case Delv: return d.Delv;
    case Fail: return d.Fail;
    default: return d.Recv;
    }
}
const ByteCount& bytes_of(const DomainData& d, state k) {
    switch (k) {
    case bSent: return d.bSent;
    case bDelv: return d.bDelv;
    case bFail: return d.bFail;
    default: return d.bRecv;
    }
}

std::string end_time(const TimeDate& t, int PeakSize, int leap) {
    TimeDate e = t;
    // Month 0 is no calendar month, so such a time is printed as it stands, without the window
    // length added.
    if (e.Month != 0) AddTime(e, PeakSize, leap);
    return OutputTime(e);
}

}  // namespace

// Closes the current window for all eight counters at once, since they share TimeCurrent as its
// start. It must run before TimeCurrent moves, or a peak would be stamped with the wrong window. A
// second call in a row changes nothing.
void FlushPeaks(DomainData& d) {
    for (LogCount* c : {&d.Recv, &d.Sent, &d.Delv, &d.Fail}) {
        // Strictly greater, so among equal windows the earliest keeps the peak, and a counter
        // without traffic gets no peak time.
        if (c->CurrentPeak > c->Peak) {
            c->Peak = c->CurrentPeak;
            c->PeakTime = d.TimeCurrent;
        }
        c->CurrentPeak = 0;
    }
    for (ByteCount* c : {&d.bRecv, &d.bSent, &d.bDelv, &d.bFail}) {
        if (CompareLL(c->CurrentPeak, c->Peak) > 0) {
            c->Peak = c->CurrentPeak;
            c->PeakTime = d.TimeCurrent;
        }
        c->CurrentPeak = LongLong{};
    }
}

void AddToTotal(DomainData& d, const LogData& line, int PeakSize, int leap) {
    LogCount* m = msg_counter(d, line.action);
    ByteCount* b = byte_counter(d, line.action);
    // A line without an action word counts nowhere, not even in the grand total.
    if (!m || !b) return;
    m->Total++;
    AddLL(b->Total, line.Size);
    long e = TimeDifference(line.TimeOfLog, d.TimeCurrent, leap);
    // The window is flushed before it moves, and it moves by whole windows only. With PeakSize 60
    // and e = 150 the start advances by 120 seconds, so windows stay aligned to the start of the
    // period. PeakSize must be at least 1 for the division; GetFlags sees to that.
    if (e >= PeakSize) {
        FlushPeaks(d);
        AddTime(d.TimeCurrent, PeakSize * (e / PeakSize), leap);
    }
    m->CurrentPeak++;
    AddLL(b->CurrentPeak, line.Size);
}

std::string OutputTime(const TimeDate& t) {
    char buf[64];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d %02d/%02d", t.Hour, t.Minute, t.Second, t.Month, t.Day);
    return buf;
}

void OutputTotals(std::string& out, DomainData& d, int PeakSize, double factor, int leap, int DispD,
                  bool heading) {
    // The last window is still open when reading ends; without this flush a peak inside it would
    // be lost.
    FlushPeaks(d);
    if (heading) {
        if (d.Sender.empty())
            out += "Bounce Notification Messages\n";
        else
            out += (DispD ? "Domain: " : "User: ") + d.Sender + "\n";
    }
    // These labels and the byte labels below are all ten characters wide, which keeps both groups
    // in the same columns.
    const std::pair<const char*, const LogCount*> msgs[] = {
        {"Recieved: ", &d.Recv}, {"Sent:     ", &d.Sent}, {"Transfer: ", &d.Delv}, {"Failed:   ", &d.Fail}};
    char buf[128];
    for (const auto& [label, c] : msgs) {
        snprintf(buf, sizeof buf, "%11d %12.2f %11d ", c->Total, c->Total * factor, c->Peak);
        out += label;
        out += buf;
        out += OutputTime(c->PeakTime) + " to " + end_time(c->PeakTime, PeakSize, leap) + "\n";
    }
    const std::pair<const char*, const ByteCount*> bytes[] = {
        {"BytesRecv:", &d.bRecv}, {"BytesSent:", &d.bSent}, {"BytesTran:", &d.bDelv}, {"BytesFail:", &d.bFail}};
    for (const auto& [label, c] : bytes) {
        out += label;
        PrintLL(out, c->Total, 11);
        snprintf(buf, sizeof buf, " %12.2f ", CastLLtoDouble(c->Total) * factor);
        out += buf;
        PrintLL(out, c->Peak, 11);
        out += " " + OutputTime(c->PeakTime) + " to " + end_time(c->PeakTime, PeakSize, leap) + "\n";
    }
    out += "\n";
}

std::string GetUseName(const LogData& line, int Sendie, int DispD) {
    const std::string& local = Sendie ? line.NameSender : line.NameReceiver;
    const std::string& domain = Sendie ? line.Sender : line.Receiver;
    std::string name = DispD ? domain : local + "@" + domain;
    // An address with both parts empty joins to "@". Mapping it to the empty name gives the same
    // record name that an empty domain gives in domain mode, and OutputTotals prints the bounce
    // heading for it.
    return name == "@" ? std::string() : name;
}

int Compare(const DomainData& a, const DomainData& b, state key) {
    int r;
    // Relies on the enumerators' order: the message keys come first and end with Fail, and the
    // byte keys follow.
    if (key <= Fail) {
        int x = msg_of(a, key).Total, y = msg_of(b, key).Total;
        r = x == y ? 0 : (x > y ? 1 : -1);
    } else {
        r = CompareLL(bytes_of(a, key).Total, bytes_of(b, key).Total);
    }
    if (r) return r;
    // Names are unique in the map, so this tie-break leaves no two records equal and the sorted
    // order is fully determined.
    int c = a.Sender.compare(b.Sender);
    return c == 0 ? 0 : (c > 0 ? 1 : -1);
}

void tolmar_statistics(const std::string& text, const std::string& dir, FILE* con) {
    DomainData grand;  // the grand total: no name, no heading
    std::string t = text;
    // Flags and time words are compared in lower case, so the command may be typed in either case.
    for (auto& ch : t) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    StatOptions o;
    size_t pos = 0;
    if (!GetFlags(t, o, pos)) {
        fputs(Flags_usage, con);
        return;
    }
    StartFinishTimes times;
    int leap = 0;
    if (!GetTimes(t.substr(pos), times, leap)) {
        fputs(Times_usage, con);
        return;
    }
    bool listing = Listing(o.DomainsToOutput);
    // Peak windows are measured from TimeCurrent, so it must be set before the first line is
    // added.
    grand.TimeCurrent = times.StartTime;

    std::map<std::string, DomainData> names;
    {
        // The reader keeps references to times and leap and may change both while it reads, so
        // they must outlive it.
        LogReader rd(dir, times, leap, con);
        LogData line;
        while (rd.fGetLine(line)) {
            AddToTotal(grand, line, o.PeakSize, leap);
            if (!listing) continue;
            std::string name = GetUseName(line, o.Sendie, o.DispD);
            auto [it, fresh] = names.try_emplace(name);
            if (fresh) {
                it->second.Sender = name;
                // Starting at the period's start rather than at the name's first line puts every
                // record's windows on the same grid as the grand total.
                it->second.TimeCurrent = times.StartTime;
            }
            AddToTotal(it->second, line, o.PeakSize, leap);
        }

        // Computed only after the reading, because a 29 February log, found or missing, can change
        // leap and with it the length of the period.
        long period = TimeDifference(times.FinishTime, times.StartTime, leap);
        // With AverageTime 3600 and a period of 86400 seconds the factor is 1/24, so 240 messages
        // average 10.00. An empty period uses 1.0 to avoid dividing by zero.
        double factor = period ? static_cast<double>(o.AverageTime) / static_cast<double>(period) : 1.0;

        std::string out = "Statistical analysis for time period: " + OutputTime(times.StartTime) + " to " +
                          OutputTime(times.FinishTime) + "\n";
        out += "                Total      Average        Peak      Time of Peak Occurance\n";
        if (listing) {
            std::vector<DomainData*> top;
            top.reserve(names.size());
            // The pointers into the map stay valid because nothing is inserted after this point;
            // sorting them avoids copying the records.
            for (auto& [n, d] : names) top.push_back(&d);
            std::sort(top.begin(), top.end(),
                      [&](const DomainData* a, const DomainData* b) { return Compare(*a, *b, o.ToSortBy) > 0; });
            // A limit of -1 means no cut. The sort put the largest first, so the cut drops the
            // smallest.
            if (o.DomainsToOutput >= 0 && top.size() > static_cast<size_t>(o.DomainsToOutput))
                top.resize(static_cast<size_t>(o.DomainsToOutput));
            for (DomainData* d : top) OutputTotals(out, *d, o.PeakSize, factor, leap, o.DispD);
        }
        out += "Grand Total of All Domains\n";
        // The grand total's name is empty, so with a heading it would be printed as bounce
        // messages.
        OutputTotals(out, grand, o.PeakSize, factor, leap, o.DispD, false);
        char buf[200];
        snprintf(buf, sizeof buf, "\nReadErrors: %d\n", rd.ReadErrors());
        out += buf;
        snprintf(buf, sizeof buf, "Peak Width:%ds Denominator of Average:%ds Num Domains:%d\n", o.PeakSize,
                 o.AverageTime, o.DomainsToOutput);
        out += buf;
        fwrite(out.data(), 1, out.size(), con);
        fflush(con);
        replace_file(dir + "/LogSummary.log", out, {.mode = 0644});
    }
}

void tolmar_statistics(const std::string& text) { tolmar_statistics(text, ini_get(C_STATS_PATH), stdout); }

}  // namespace pondet
