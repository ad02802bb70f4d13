// date_fuzz - libFuzzer target for the slave's "Date:" header parser
//
// The input is a header value; it is also read as a clock, a zone and a
// month token on its own.
#include <cstdint>
#include <string>

#include "keskel/tanvik/tanvik_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string rec(reinterpret_cast<const char*>(data), size);
    const char* s = rec.c_str();
    tanvik::parsedate(s);
    int h, m, sec;
    tanvik::get_hour(s, &h, &m, &sec);
    tanvik::get_zone(s);
    tanvik::tzone_find(s);
    tanvik::month_find(s);
    return 0;
}
