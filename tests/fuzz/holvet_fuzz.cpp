// holvet_fuzz - libFuzzer target for holvet's request lines
//
// The input is cut at the first NUL: request lines, one a line, answered
// against a small user file, and lines added to that user file first (its
// index built again for each input).
#include <cstdint>
#include <cstdio>
#include <string>

#include "keskel/holvet/holvet_log.h"
#include "keskel/holvet/holvet_slave.h"
#include "keskel/holvet/holvet_users.h"
#include "tests/fuzz/fuzz_util.h"

using namespace holvet;

namespace {

time_t fixed_clock() { return 1000; }

const char kUsers[] =
    "# a comment:with:colons:x:y:z\n"
    "bob:pw:x:y:Bob Smith:staff\n"
    "nopass::x:y:N\n"
    "alice:$1123.456:x:y::g:quota=\"10k\" fwd=\"a@x.org,b@y.org\"\n"
    "carol:new:x:y:Carol\n"
    "dave@dom.example:pw:x:y::\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    State& s = st();
    s.arg_path = fuzz::tmpdir();
    s.arg_path.pop_back();
    s.out = fopen("/dev/null", "w");
    s.clock = fixed_clock;
    s.open_tries = 1;
    s.retry_sleep = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto p = fuzz::pieces(data, size, 2);
    fuzz::put("users.dat", kUsers + p[1]);
    free_index();
    build_index();
    st().isend = false;
    st().isdebug = size > 0 && (data[0] & 1);
    size_t at = 0;
    const std::string& req = p[0];
    while (at < req.size() && !st().isend) {
        size_t nl = req.find('\n', at);
        size_t end = nl == std::string::npos ? req.size() : nl + 1;
        do_command(req.substr(at, end - at));
        at = end;
    }
    return 0;
}
