// tremak_fuzz - libFuzzer target for tremak's rewrite rules
//
// The input is cut at NUL bytes into an address and up to three rules
// "<pattern1><pattern2>", applied in order as the robot applies its -f and
// -r arguments.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_util.h"
#include "tolmar/tremak/tremak.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto p = fuzz::pieces(data, size, 4);
    std::string addr = p[0];
    for (size_t i = 1; i < p.size(); i++) tremak::process(addr, p[i]);
    return 0;
}
