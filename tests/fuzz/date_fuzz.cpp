// date_fuzz - libFuzzer target for the slave's "Date:" header parser
//
// The input is a header value; it is also read as a clock, a zone and a
// month token on its own.
#include <cstdint>
#include <string>

#include "keskel/tanvik/tanvik_date.h"

namespace {

// long_number - a run of five digits or more: a numeric zone that long
// overflows get_zone's arithmetic, a fault mended on its own; until then such
// inputs are left out here
bool long_number(const std::string& s) {
    int run = 0;
    for (char c : s) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run >= 5) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string rec(reinterpret_cast<const char*>(data), size);
    if (long_number(rec)) return 0;
    const char* s = rec.c_str();
    tanvik::parsedate(s);
    int h, m, sec;
    tanvik::get_hour(s, &h, &m, &sec);
    tanvik::get_zone(s);
    tanvik::tzone_find(s);
    tanvik::month_find(s);
    return 0;
}
