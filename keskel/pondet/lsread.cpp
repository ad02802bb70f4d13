// lsread - reading the SMTP server's day logs for the traffic report
#include "keskel/pondet/lsread.h"

#include <cctype>
#include <cstring>

#include "vk_conf/vk_conf.h"

namespace pondet {

namespace {

// The length is checked first, so a short word gives false instead of a read past its end. The
// cast is needed because isdigit is undefined for negative char values.
bool two_digits(const std::string& w, size_t at) {
    return at + 1 < w.size() && isdigit(static_cast<unsigned char>(w[at])) &&
           isdigit(static_cast<unsigned char>(w[at + 1]));
}

// Valid only after two_digits has accepted the same position, since nothing is checked here.
int num2(const std::string& w, size_t at) { return (w[at] - '0') * 10 + (w[at + 1] - '0'); }

// skip_line - read up to and including the next line feed
void skip_line(FILE* f) {
    // An int, so that EOF stays distinct from every byte value.
    int c;
    while ((c = getc(f)) != EOF && c != '\n') {
    }
}

std::string host_domain() {
    std::string d = vkc_get(M_DOMAIN);
    if (d.empty()) d = "Host Domain";
    // The cut keeps a configured domain within the length ReadWord allows a word from the log.
    return d.substr(0, WORD_MAX);
}

// The field readers: each takes the word(s) after its keyword; false when
// they do not fit.  last tells how the last word read ended.
bool PAddress(FILE* f, std::string& name, std::string& domain, WordEnd& last) {
    std::string w;
    last = ReadWord(w, f);
    // A second blank after the keyword, or a line that ends there, leaves an empty word and fails
    // the line.
    if (w.empty()) return false;
    // A word without an opening bracket is taken whole as the local part and gets the host's own
    // domain.
    if (w[0] != '<') {
        name = w;
        domain = host_domain();
        return true;
    }
    size_t at = w.rfind('@');
    // "<>" ends up here with both parts empty, which GetUseName later turns into the empty name.
    if (at == std::string::npos) {
        name.clear();
        domain.clear();
        return true;
    }
    name = w.substr(1, at - 1);
    size_t gt = w.rfind('>');
    // The closing bracket can be absent, for example when ReadWord cut an overlong word; the
    // domain then runs to the end of the word.
    domain = gt != std::string::npos && gt > at ? w.substr(at + 1, gt - at - 1) : w.substr(at + 1);
    return true;
}

bool PDate(FILE* f, TimeDate& t, WordEnd& last) {
    std::string d, c;
    last = ReadWord(d, f);
    // The time is a separate word, so the day word must end at a blank. Reading on after a line
    // feed would take the first word of the next line.
    if (d.size() != 5 || last != WordEnd::blank || !two_digits(d, 0) || !two_digits(d, 3)) return false;
    last = ReadWord(c, f);
    if (c.size() <= 7 || !two_digits(c, 0) || !two_digits(c, 3) || !two_digits(c, 6)) return false;
    t.Day = num2(d, 0);
    t.Month = num2(d, 3);
    t.Hour = num2(c, 0);
    t.Minute = num2(c, 3);
    t.Second = num2(c, 6);
    t.mSec = 0;
    // Milliseconds are read only from the exact form "12:34:56.789"; a time word of another length
    // leaves them at 0.
    if (c.size() == 12 && c[8] == '.') {
        for (size_t i = 9; i < 12; i++)
            if (!isdigit(static_cast<unsigned char>(c[i]))) return false;
        t.mSec = atoi(c.c_str() + 9);
    }
    return true;
}

bool PSize(FILE* f, LongLong& size, WordEnd& last) {
    std::string w;
    last = ReadWord(w, f);
    if (w.empty() || !isdigit(static_cast<unsigned char>(w[0]))) return false;
    // Only the leading digits count, so "512b" gives 512.
    size_t n = 0;
    while (n < w.size() && isdigit(static_cast<unsigned char>(w[n]))) n++;
    StringToLL(size, w.substr(0, n));
    return true;
}

}  // namespace

WordEnd ReadWord(std::string& word, FILE* f, size_t max) {
    word.clear();
    int c;
    while ((c = getc(f)) != EOF) {
        if (c == ' ') return WordEnd::blank;
        if (c == '\n') return WordEnd::line;
        // Bytes beyond max are still consumed, so the next call starts at the next word and not
        // inside this one.
        if (word.size() < max) word.push_back(static_cast<char>(c));
    }
    return WordEnd::eof;
}

int ProcessLine(LogData& line, FILE* f) {
    line = LogData{};
    std::string w;
    bool any = false;
    for (;;) {
        WordEnd e = ReadWord(w, f);
        // The any flag separates a true end of file from a last line without a line feed: that
        // line is still returned, and the following call gives -1.
        if (e == WordEnd::eof && w.empty() && !any) return -1;
        any = true;
        bool field = w == "to" || w == "from" || w == "date" || w == "size";
        if (field) {
            // The keyword was the last word of its line. Its line feed is already consumed, so
            // there is nothing to skip.
            if (e != WordEnd::blank) return 0;
            WordEnd last = WordEnd::blank;
            bool ok;
            if (w == "to")
                ok = PAddress(f, line.NameReceiver, line.Receiver, last);
            else if (w == "from")
                ok = PAddress(f, line.NameSender, line.Sender, last);
            else if (w == "date")
                ok = PDate(f, line.TimeOfLog, last);
            else
                ok = PSize(f, line.Size, last);
            if (!ok) {
                // Skip only if the failing word ended at a blank; otherwise the line is already
                // used up and skip_line would swallow the next one.
                if (last == WordEnd::blank) skip_line(f);
                return 0;
            }
            if (last != WordEnd::blank) return 1;
            continue;
        }
        if (w == "sent" || w == "received" || w == "deliver" || w == "failed") {
            // The four words differ in their first letter, so that letter is enough and the
            // default can only be "sent".
            switch (w[0]) {
            case 'd': line.action = delivered; break;
            case 'f': line.action = failed; break;
            case 'r': line.action = recieved; break;
            default: line.action = sent; break;
            }
        }
        if (e != WordEnd::blank) return 1;
    }
}

int StringToLL(LongLong& n, const std::string& digits) {
    if (digits.size() > 18) return 0;
    // The last nine digits form the low part: "12345678901" has split 2 and gives Second 12 and
    // First 345678901. With at most 18 digits each half fits an int.
    size_t split = digits.size() > 9 ? digits.size() - 9 : 0;
    n.First = atoi(digits.substr(split).c_str());
    n.Second = split ? atoi(digits.substr(0, split).c_str()) : 0;
    return 1;
}

std::string GetFullFileName(const std::string& dir, int month, int day) {
    // Months 13 to 24 are those of the following year, so month 14 names a file of month 02.
    int m = (month - 1) % 12 + 1;
    char name[32];
    snprintf(name, sizeof name, "vk%02d%02d.log", day, m);
    return dir + "/" + name;
}

LogReader::~LogReader() {
    if (f_) fclose(f_);
}

bool LogReader::OpenNextFile(bool first) {
    if (f_) {
        fclose(f_);
        f_ = nullptr;
    }
    // A reference into the shared times: ValidLine reads the same field to learn which day the
    // open file belongs to.
    TimeDate& day = t_.LastProcessedTime;
    // The first call tries the start day itself; later calls, and each retry after a missing file,
    // move on one day.
    for (bool advance = !first;; advance = true) {
        if (advance) {
            day.Day++;
            // February is walked with 29 days whatever leap_ says, because the presence of that
            // day's log decides the leap setting. The month runs on past 12 without wrapping, to
            // match a finish month in the following year.
            if (day.Day > DaysInMonth(day.Month, 1)) {
                day.Day = 1;
                day.Month++;
            }
        }
        // The day stands at midnight, so a period finishing at exactly 00:00:00 does not open the
        // finish day's file.
        if (!tGreaterThan(t_.FinishTime, day)) return false;
        std::string path = GetFullFileName(dir_, day.Month, day.Day);
        bool feb29 = (day.Month - 1) % 12 == 1 && day.Day == 29;
        f_ = fopen(path.c_str(), "r");
        if (!f_) {
            if (!feb29)
                fprintf(con_, "Error: Cannot open file %s for reading\n", path.c_str());
            else if (leap_)
                fprintf(con_, "Warning: Cannot open file %s for reading, Assuming non-leap year.\n", path.c_str());
            // leap_ refers to the caller's variable, so the change also reaches the caller's later
            // date arithmetic.
            if (feb29) leap_ = 0;
            continue;
        }
        if (feb29 && !leap_) {
            fprintf(con_, "Warning: %s found. Including in analysis\n", path.c_str());
            leap_ = 1;
        }
        return true;
    }
}

bool LogReader::ValidLine(LogData& l) const {
    const TimeDate& day = t_.LastProcessedTime;
    TimeDate& t = l.TimeOfLog;
    if (t.Month != day.Month) {
        if (t.Month != day.Month - 12) return false;
        // Log lines carry months 1 to 12. Raising January to 13 while the reader is in month 13
        // makes the later time comparisons hold across the year end.
        t.Month += 12;
    }
    return t.Day == day.Day && t.Hour >= 0 && t.Hour <= 23 && t.Minute >= 0 && t.Minute <= 59 &&
           t.Second >= 0 && t.Second <= 59 && l.Size.First >= 0 && l.Size.Second >= 0 && t.mSec >= 0;
}

bool LogReader::fGetLine(LogData& line) {
    if (done_) return false;
    if (!started_) {
        started_ = true;
        if (!OpenNextFile(true)) {
            done_ = true;
            return false;
        }
    }
    for (;;) {
        int r = ProcessLine(line, f_);
        if (r < 0) {
            if (!OpenNextFile(false)) {
                done_ = true;
                return false;
            }
            continue;
        }
        if (r == 0 || !ValidLine(line)) {
            errors_++;
            continue;
        }
        if (tGreaterThan(t_.StartTime, line.TimeOfLog)) {
            // Errors met before the period are forgotten, so the count starts over with each line
            // that is too early.
            errors_ = 0;
            continue;
        }
        // The finish time is exclusive. The first line at or past it ends the whole reading, which
        // relies on the logs being in time order.
        if (!tGreaterThan(t_.FinishTime, line.TimeOfLog)) {
            done_ = true;
            return false;
        }
        return true;
    }
}

}  // namespace pondet
