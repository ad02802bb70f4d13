// lsread - reading the SMTP server's day logs for the traffic report
//
// One file per day, "vk<DD><MM>.log" in the report's directory.  Each line is
// read as words; the keywords to, from, date, size and the action words
// (sent, received, deliver, failed) take the words after them, every other
// word is passed over.  A line that fails a field reader or the date checks
// counts as one read error and the reading goes on with the next line; a
// byte of any value is data.  LogReader hands out the accepted lines of a
// period one by one, opening the days' files in turn; its messages about
// missing files go to the console stream given to it.
#pragma once

#include <cstdio>
#include <string>

#include "keskel/pondet/lstime.h"

namespace pondet {

// LongLong - a non-negative count in base 1000000000: Second x 10^9 + First
struct LongLong {
    int First = 0;   // low part, 0 to 999999999
    int Second = 0;  // high part
};

enum Action { sent = 0, recieved = 1, delivered = 2, failed = 3, unknown = 4 };

inline constexpr size_t WORD_MAX = 199;

struct LogData {
    Action action = unknown;
    TimeDate TimeOfLog;
    std::string Sender, Receiver;          // domain parts
    std::string NameSender, NameReceiver;  // local parts
    LongLong Size;
};

// How a word ended.
enum class WordEnd { blank, line, eof };

// ReadWord - the next word of f (at most max characters kept, the rest of a
// longer word skipped)
WordEnd ReadWord(std::string& word, FILE* f, size_t max = WORD_MAX);
// ProcessLine - parse one line of f into line (cleared first): 1 parsed,
// 0 a field reader failed (the rest of the line has been skipped), -1 the
// end of the file came before any word
int ProcessLine(LogData& line, FILE* f);

// StringToLL - n from up to 18 decimal digits; 0 (n unchanged) for more
int StringToLL(LongLong& n, const std::string& digits);

// GetFullFileName - dir/vkDDMM.log for month (1 to 24) and day
std::string GetFullFileName(const std::string& dir, int month, int day);

class LogReader {
public:
    LogReader(std::string dir, StartFinishTimes& times, int& leap, FILE* con)
        : dir_(std::move(dir)), t_(times), leap_(leap), con_(con) {}
    ~LogReader();
    LogReader(const LogReader&) = delete;
    LogReader& operator=(const LogReader&) = delete;

    // fGetLine - the next accepted line of the period; false when it is done
    bool fGetLine(LogData& line);
    int ReadErrors() const { return errors_; }

private:
    bool OpenNextFile(bool first);
    bool ValidLine(LogData& l) const;

    std::string dir_;
    StartFinishTimes& t_;
    int& leap_;
    FILE* con_;
    FILE* f_ = nullptr;
    bool started_ = false;
    bool done_ = false;
    int errors_ = 0;
};

}  // namespace pondet
