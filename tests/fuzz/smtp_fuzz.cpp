// smtp_fuzz - libFuzzer target for whole SMTP sessions
//
// Each input is one session through the server's line layer on a socket
// pair (no other network): the first byte chooses the peer, loopback or an
// outside address, and the rest arrives as the peer's bytes, in pieces of
// the size the input buffer takes at once.  The configuration gives local
// and virtual domains with a password file, relaying rules, the keyword
// filter and attachment extraction, and the management password, so that
// the dispatcher, MAIL and RCPT with their parameters, AUTH PLAIN and LOGIN,
// DATA, VRFY, ETRN and XTRAUTH/XZINTEL all meet the input.
#include <crypt.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/encrypt.h"
#include "common/libhooks.h"
#include "tests/fuzz/fuzz_util.h"
#include "tests/fuzz/tolmar_fuzz.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/session/cmd_zintel.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/lookups/lookup.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/spamfilter.h"
#include "tolmar/core/tcp.h"
#include "tolmar/varnok.h"
#include "vk_conf/vk_conf.h"

using namespace tolmar;

namespace {

fuzz::Baseline* work = nullptr;
long inputs = 0;

void drain(int p) {
    char buf[4096];
    while (recv(p, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& d = fuzz::tmpdir();
    std::string w = d + "w/";
    fuzz::remove_tree(w, false);
    mkdir(w.c_str(), 0700);
    struct crypt_data cd {};
    std::string hash = crypt_r("s3cret", "$1$saltsalt$", &cd);
    fuzz::put("own.pw", "bob:" + hash + ":5:5:Bob:/home/bob:/bin/sh\nnopw::6:6:No:/home/nopw:/bin/sh\n");
    fuzz::put("filter.txt", "reject Subject: *win*\naccept subject: *winner*\nreject body lottery\n"
                            "reject attachment *.exe\nreject_case attachment *.Bat\n");
    fuzz::tolmar_start("work_path " + w + "\nhost_domain mail.test.example\nsysadmin postmaster@mail.test.example\n"
                       "log_level info\nauthent_method halvane\ndrop_path " + w + "mail/\nauth_allow relay\n"
                       "vdomain_passwd own.example " + d + "own.pw\nvdomain own .own own.example\n"
                       "forward_from_ip 10.1.*.*\nrelay_to remote.example\nfake_verify false\n"
                       "tarpit_start 50\nmsg_filter " + d + "filter.txt\nextract_mime " + w + "x/ exe com\n", true);
    verbose = 1;
    cmd_init(0);
    lookup_init();
    zintel_reset();
    offline = suspend = rasmode = 0;
    save_pass("Mgr-pass-7", w.c_str());
    tcp_set_session({cmd_event, cmd_getchanstate, cmd_secretline, cmd_recentpop});
    tcp_startup();
    cmd_chan_reset_all();
    static fuzz::Baseline b(w);
    work = &b;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int c = tcp_attach(sv[0], 2, (data[0] & 1) ? "127.0.0.1" : "192.0.2.7");
    if (c < 0) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    int peer = sv[1];
    drain(peer);
    for (size_t at = 1; at < size && tcp_isopen(c) && !tcp_isclosing(c);) {
        size_t n = size - at < 2000 ? size - at : 2000;
        if (write(peer, data + at, n) != static_cast<ssize_t>(n)) break;
        at += n;
        tcp_doread(c);
        for (int steps = 0; tcp_state(c) == T_NEXTCMD && steps < 100000; steps++) tcp_nextcmd(c);
        drain(peer);
    }
    tcp_doclose(c);
    close(peer);
    cmd_chan_reset_all();
    if (++inputs % 500 == 0) {
        // a long run: the logs start again and what the sessions left goes
        log_close();
        log_open(1);
        work->prune();
    }
    return 0;
}
