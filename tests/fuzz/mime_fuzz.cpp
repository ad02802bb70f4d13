// mime_fuzz - libFuzzer target for the MIME tracker and the keyword filter
//
// The input is cut at the first NUL: a message, fed line by line (headers,
// then the body after the first empty line) to the tracker of one session
// and to the keyword filter, with attachment extraction on; and lines added
// to a small filter file, read again for each input that gives any.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/fuzz/fuzz_util.h"
#include "tests/fuzz/tolmar_fuzz.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/spamfilter.h"
#include "vk_conf/vk_conf.h"

using namespace tolmar;

namespace {

const char kRules[] =
    "reject Subject: *win*\naccept subject: *winner*\nreject body lottery\nreject_case body JackPot\n"
    "reject X-Mailer: $BLANK\naccept_nocase From: *@GOOD.example*\nreject attachment *.exe\n"
    "reject_case attachment *.Bat\n";
bool extra_rules = false;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& d = fuzz::tmpdir();
    fuzz::put("filter.txt", kRules);
    fuzz::tolmar_start("work_path " + d + "\nmsg_filter " + d + "filter.txt\nextract_mime " + d + "x/ exe com txt\n",
                       false);
    ini_spam(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto p = fuzz::pieces(data, size, 2);
    if (!p[1].empty() || extra_rules) {
        fuzz::put("filter.txt", kRules + p[1]);
        ini_spam(1);
        extra_rules = !p[1].empty();
    }
    const int c = 1;
    chan_init(c);
    const std::string& msg = p[0];
    size_t at = 0;
    int inbody = 0;
    while (at < msg.size()) {
        size_t e = msg.find('\n', at);
        if (e == std::string::npos) e = msg.size();
        std::string line = msg.substr(at, e - at);
        mime_checkline(c, line.c_str(), inbody);
        spam_checkline(line.c_str(), inbody);
        if (line.empty() || line == "\r") inbody = 1;
        at = e + 1;
    }
    mime_clear(c);
    return 0;
}
