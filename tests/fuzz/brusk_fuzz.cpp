// brusk_fuzz - libFuzzer target for the list server's intake
//
// The input is cut at NUL bytes into a message, lines added to lists.dat
// and lines added to the list's member file.  The first byte of the message
// piece chooses the drop: the list's own address, its -request or -bounce
// address, or the general address.  read_lists and users_read run over the
// files, then process_file handles the message as the intake would; the
// mail the list server sends goes to a small SMTP peer on a loopback port
// inside this process, which takes everything.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brusk/ini.h"
#include "brusk/intake.h"
#include "brusk/list.h"
#include "brusk/log.h"
#include "brusk/mailer.h"
#include "brusk/msgstate.h"
#include "common/lang.h"
#include "tests/fuzz/fuzz_util.h"
#include "tests/unit/brusk_smtp_fake.h"

using namespace brusk;

namespace {

FakeSmtp* sink = nullptr;
fuzz::Baseline* top = nullptr;
std::string dir;

const char kLists[] =
    "list juggle\ndomain example.org\ntitle Juggling\nbounce_remove true\nlog_bounce true\n"
    "list other\ntitle The other one\n";
const char kUsers[] = "u:ann@example.org\tf:\tp:\tt:0\nu:bob@example.org\tf:\tp:\tt:0\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dir = fuzz::tmpdir();
    dir.pop_back();
    static FakeSmtp smtp;
    sink = &smtp;
    log_install();
    lang_set_style(LangStyle::list_server);
    lang_init();
    std::string conf = fuzz::put("varnok.conf", "brusk_path " + dir + "/\nlog_path " + dir +
                                                   "\nhost_domain example.org\nbrusk_smtp_host 127.0.0.1:" +
                                                   std::to_string(smtp.port()) + "\n");
    if (ini_read(conf) != 1) abort();
    log_forget_path();
    mkdir((dir + "/juggle").c_str(), 0755);
    mkdir((dir + "/other").c_str(), 0755);
    fuzz::put("lists.dat", kLists);
    fuzz::put("juggle/users.lst", kUsers);
    fuzz::put("join.tpl", "-Subject: welcome to %%list-name%%\n\nhello\n");
    fuzz::put("leave.tpl", "-Subject: goodbye\n\nbye\n");
    static fuzz::Baseline b(dir);
    top = &b;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static long inputs = 0;
    auto p = fuzz::pieces(data, size, 3);
    list_free();
    fuzz::put("lists.dat", kLists + p[1]);
    read_lists(dir + "/lists.dat");
    fuzz::put("juggle/users.lst", kUsers + p[2]);
    List* list = list_find_name("juggle");
    if (list) users_read(list);

    int mode = M_LIST;
    std::string msg = p[0];
    if (!msg.empty()) {
        mode = static_cast<unsigned char>(msg[0]) % 4;
        msg.erase(0, 1);
    }
    std::string path = fuzz::put("msg.txt", msg);
    msg_clear();
    dudusers().clear();
    process_file(mode == M_MAISER ? nullptr : list, path, mode);
    rmsg_free();
    sink->forget();
    if (++inputs % 500 == 0) top->prune();
    return 0;
}
