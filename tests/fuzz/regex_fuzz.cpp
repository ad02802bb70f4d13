// regex_fuzz - libFuzzer target for the filter's regular-expression engine
//
// The first byte chooses the case flag; the rest is a pattern and a text
// split at the first NUL (no NUL: the whole rest is both).  Every search must
// end within its step budget, which the engine enforces itself.
#include <cstdint>
#include <cstring>
#include <string>

#include "tolmar/util/regex.h"

namespace vr = tolmar::vregex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int flags = (data[0] & 1) ? vr::VRE_ICASE : 0;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t nul = rest.find('\0');
    std::string pattern = rest.substr(0, nul);
    std::string text = nul == std::string::npos ? rest : rest.substr(nul + 1);
    vr::reg_step_budget = 200000;
    vr::regex_t re;
    vr::regcomp(&re, pattern.c_str(), flags);
    vr::regexec(&re, text.c_str());
    char buf[64];
    vr::regerror(0, &re, buf, sizeof buf);
    vr::regfree(&re);
    return 0;
}
