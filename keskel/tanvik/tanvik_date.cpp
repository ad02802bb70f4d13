// tanvik_date - the value of a "Date:" header as a time (see tanvik_date.h)

#include "keskel/tanvik/tanvik_date.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace tanvik {

namespace {

struct Zone {
    const char* name;
    int west;  // minutes west of UTC
};
// Summer-time names carry their own offset; the first match counts.
const Zone kZones[] = {
    {"gmt", 0},     {"ut", 0},      {"utc", 0},     {"cut", 0},     {"z", 0},       {"wet", 0},
    {"bst", 0},     {"nst", 210},   {"ndt", 210},   {"ast", 240},   {"adt", 240},   {"est", 300},
    {"edt", 300},   {"cst", 360},   {"cdt", 360},   {"mst", 420},   {"mdt", 420},   {"pst", 480},
    {"pdt", 480},   {"yst", 540},   {"ydt", 540},   {"akst", 540},  {"akdt", 540},  {"hst", 600},
    {"hast", 600},  {"hadt", 600},  {"ces", -120},  {"cest", -120}, {"mez", -60},   {"mezt", -120},
    {"cet", -60},   {"met", -60},   {"eet", -120},  {"msk", -180},  {"msd", -240},  {"wast", -480},
    {"wadt", -540}, {"hkt", -480},  {"cct", -480},  {"jst", -540},  {"kst", -540},  {"kdt", -600},
    {"cast", -570}, {"cadt", -570}, {"east", -600}, {"eadt", -600}, {"nzst", -720}, {"nzdt", -780},
};
static_assert(sizeof kZones / sizeof kZones[0] == 48, "zone table");

const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                               "jul", "aug", "sep", "oct", "nov", "dec"};

std::string lower30(const char* s) {
    std::string r(s, strnlen(s, 30));
    for (auto& c : r) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return r;
}

// The first token ends at a comma too, every later one only at white space.
std::vector<std::string> tokens(const std::string& v) {
    std::vector<std::string> out;
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t'; };
    while (i < v.size()) {
        while (i < v.size() && (blank(v[i]) || (out.empty() && v[i] == ','))) i++;
        if (i >= v.size()) break;
        size_t s = i;
        while (i < v.size() && !blank(v[i]) && !(out.empty() && v[i] == ',')) i++;
        out.push_back(v.substr(s, i - s));
        if (out.size() == 1 && i < v.size()) i++;  // the character that ended the first token
    }
    return out;
}

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar.
long days_from_civil(long y, long m, long d) {
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// A zone further than this from UTC is no zone: it reads as an unknown one.
constexpr long kZoneMax = 97200;
// Numbers in a header are read as atoi reads them, their size held here, so
// that no field of a date can overflow the sums that follow.
constexpr long kNumCap = 1000000;

// num - the leading number of s (blanks, a sign, digits), its size held at kNumCap
int num(const char* s) {
    while (isspace(static_cast<unsigned char>(*s))) s++;
    bool neg = *s == '-';
    if (*s == '+' || *s == '-') s++;
    long v = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); s++)
        if (v < kNumCap) v = v * 10 + (*s - '0');
    if (v > kNumCap) v = kNumCap;
    return static_cast<int>(neg ? -v : v);
}

}  // namespace

int month_find(const char* s) {
    std::string m = lower30(s);
    for (int i = 0; i < 12; i++)
        if (m == kMonths[i]) return i;
    return -1;
}

int tzone_find(const char* s) {
    std::string z = lower30(s);
    if (z.size() == 1) {
        char c = z[0];
        if (c >= 'a' && c <= 'm') return -(c - 'a' + 1) * 3600;
        if (c >= 'n' && c <= 'y') return (c - 'n' + 1) * 3600;
        return 0;
    }
    for (const auto& r : kZones)
        if (z == r.name) return r.west * 60;
    return 0;
}

int get_hour(const char* rec, int* hour, int* min, int* sec) {
    std::string t(rec, strnlen(rec, 190));
    *hour = *min = *sec = 0;
    size_t colon = t.find(':');
    if (colon != std::string::npos) {
        *hour = num(t.c_str());
        *min = num(t.c_str() + colon + 1);
        size_t c2 = t.find(':', colon + 1);
        if (c2 != std::string::npos) *sec = num(t.c_str() + c2 + 1);
        return 1;
    }
    switch (t.size()) {
    case 2:
        *hour = num(t.c_str());
        return 1;
    case 3:
        *hour = t[0] - '0';
        *min = num(t.c_str() + 1);
        return 1;
    case 4:
        *hour = num(t.substr(0, 2).c_str());
        *min = num(t.c_str() + 2);
        return 1;
    default:
        return 0;
    }
}

int get_zone(const char* rec) {
    if (*rec == '+') rec++;
    bool west = false;
    if (*rec == '-') {
        west = true;
        rec++;
    }
    if (isdigit(static_cast<unsigned char>(*rec))) {
        int h, m, s;
        if (!get_hour(rec, &h, &m, &s)) return 0;
        long total = h * 3600L + m * 60L + s;
        if (total > kZoneMax || total < -kZoneMax) return 0;
        return static_cast<int>(west ? total : -total);
    }
    return tzone_find(rec);
}

time_t parsedate(const char* rec) {
    std::vector<std::string> tok = tokens(std::string(rec, strnlen(rec, 199)));
    size_t i = 0;
    if (i < tok.size() && !isdigit(static_cast<unsigned char>(tok[i][0]))) i++;
    if (i >= tok.size()) return 0;
    int day = num(tok[i++].c_str());
    if (day <= 0 || i >= tok.size()) return 0;
    int mon = month_find(tok[i++].c_str());
    if (mon < 0 || i >= tok.size()) return 0;
    int year = num(tok[i++].c_str());
    if (year < 50)
        year += 2000;
    else if (year <= 200)
        year += 1900;
    if (year == 1900 || i >= tok.size()) return 0;
    int hour, min, sec;
    if (!get_hour(tok[i++].c_str(), &hour, &min, &sec)) return 0;
    long west = 0;
    if (i < tok.size()) {
        west = get_zone(tok[i++].c_str());
        if (i < tok.size()) west += get_zone(tok[i].c_str());
    }
    if (west > kZoneMax || west < -kZoneMax) west = 0;
    hour += static_cast<int>(west / 3600);
    min += static_cast<int>((west % 3600) / 60);
    // days_from_civil carries day overflow; hours and minutes carry through the sum
    long days = days_from_civil(year, mon + 1, 1) + day - 1;
    return static_cast<time_t>(days * 86400L + hour * 3600L + min * 60L + sec);
}

}  // namespace tanvik
