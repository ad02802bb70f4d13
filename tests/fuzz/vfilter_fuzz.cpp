// vfilter_fuzz - libFuzzer target for the rule language's compiler
//
// The input is a whole rules file.  The compiler must end on every input
// without a crash or a sanitizer report; the patterns it compiles build
// their first-character tables within the engine's step budget.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tolmar/util/regex.h"
#include "tolmar/delivery/vfilter.h"

namespace {

int quiet(const char*, ...) { return 0; }

const std::string& rules_path() {
    static const std::string path = "/tmp/vfilter_fuzz_" + std::to_string(getpid()) + ".rul";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tolmar::vfilter_emsg(quiet);
    tolmar::vfilter_imsg(quiet);
    tolmar::vfilter_trace(size > 0 && (data[0] & 1));
    tolmar::vregex::reg_step_budget = 200000;
    FILE* f = fopen(rules_path().c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    auto prog = tolmar::vfilter_compile(rules_path().c_str());
    tolmar::vfilter_free(prog);
    unlink(rules_path().c_str());
    return 0;
}
