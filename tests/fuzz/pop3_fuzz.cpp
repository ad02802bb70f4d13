// pop3_fuzz - libFuzzer target for POP3 sessions
//
// Each input is one session's bytes from the client, read through the
// server's channel layer on a socket pair and answered by do_cmd in
// whatever state the session has reached: USER, PASS and APOP against the
// built-in account, XTRAUTH and KESKELXTRA up to the manager's address
// check, and once logged in the transaction commands (STAT, LIST, UIDL,
// RETR, TOP, DELE, RSET, LAST, XKESKEL, QUIT with its commit) over a small
// drop of three messages, written afresh for every input.  The input's
// first 40 bytes also go to the message-number parsers alone.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/lang.h"
#include "common/libhooks.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_cmd.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_login.h"
#include "keskel/pop3_tcp.h"
#include "tests/fuzz/fuzz_util.h"
#include "vk_conf/vk_conf.h"

using namespace keskel;

namespace {

std::string root, drop;
const char kDrop[] =
    "From bob@example.org Mon Dec 21 03:00:00 2026\nSubject: m1\n\nbody 1\n.dot line\n\n"
    "From bob@example.org Mon Dec 21 03:00:01 2026\nSubject: m2\nX-UIDL: abc\n\nbody 2\n\n"
    "From bob@example.org Mon Dec 21 03:00:02 2026\nSubject: m3\n\n\n";

void drain(int p) {
    char buf[8192];
    while (recv(p, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// session - the bytes through one channel; bounded in steps
void session(const uint8_t* data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0x7f000001);
    int c = tcp_attach(sv[0], sin);
    int peer = sv[1];
    if (c < 0) {
        close(sv[0]);
        close(peer);
        return;
    }
    pchan_get(c)->pwtime = 0;
    size_t at = 0;
    for (int steps = 0; steps < 20000 && tcp_isopen(c); steps++) {
        drain(peer);
        int s = tcp_state(c);
        if (tcp_outlen(c) > 0) tcp_write_bf(c);
        if (s == T_WAITCMD) {
            if (at >= size) break;
            size_t n = size - at < 2000 ? size - at : 2000;
            if (write(peer, data + at, n) != static_cast<ssize_t>(n)) break;
            at += n;
            tcp_doread(c);
        } else if (s == T_NEXTCMD) {
            tcp_nextcmd(c);
        } else if (s == T_INCMD) {
            int w = tcp_write_bf(c);
            if (w > 0 || tcp_outlen(c) == 0) tcp_incmd(c);
        } else if (s == T_SLEEP || s == T_EAGAIN) {
            lib_clock_advance_ms(10000);
            tcp_set_state(c, T_NEXTCMD);
        } else if (s == T_QUITSYNC) {
            if (drop.empty()) drop = pchan_get(c)->drop_dir;
            pollfd pf{quit_sync_fd(), POLLIN, 0};
            if (pf.fd >= 0) poll(&pf, 1, 1000);
            quit_sync_poll();
        } else {
            break;  // closing, or waiting on something this harness does not run
        }
        lib_clock_advance_ms(100);
    }
    for (int i = 0; i < 100 && quit_sync_pending() > 0; i++) {
        pollfd pf{quit_sync_fd(), POLLIN, 0};
        if (pf.fd >= 0) poll(&pf, 1, 100);
        quit_sync_poll();
    }
    if (drop.empty() && pchan_get(c)) drop = pchan_get(c)->drop_dir;
    if (tcp_isopen(c)) tcp_except(c);
    close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    root = fuzz::tmpdir();
    for (const char* d : {"mail", "bin", "work"}) mkdir((root + d).c_str(), 0700);
    vkc_clear();
    lang_init();
    lang_english();
    lib_clock_fake(true, 2000000);
    vkc_put(pkey("authent_method"), "halvane");
    vkc_put(C_HALVANE_ACCOUNT, "halv");
    vkc_put(C_HALVANE_PASSWORD, "right");
    vkc_put(pkey("slave_number"), "0");
    vkc_put(pkey("check_corruption"), "false");
    vkc_put(pkey("min_space"), "0");
    vkc_put(pkey("manager_password"), "Mgr-pass-7");
    vkc_put(pkey("manager_ip_address"), "192.0.2.99");  // manager commands stay out of reach
    vkc_put(M_DROPDIR, (root + "mail/").c_str());
    vkc_put(C_BIN_PATH, (root + "bin").c_str());
    vkc_put(M_WORK, (root + "work").c_str());
    tcp_startup();
    // a first login shows where the account's drop lies
    const char login[] = "USER halv\r\nPASS right\r\nQUIT\r\n";
    session(reinterpret_cast<const uint8_t*>(login), sizeof login - 1);
    if (drop.compare(0, root.size(), root) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0) {
        std::string word(reinterpret_cast<const char*>(data), size < 40 ? size : 40);
        int index;
        std::string shown;
        msg_arg(word, 3, index, shown);
        count_arg(word);
    }
    pass_fail_clear();
    fuzz::remove_tree(root + "bin", true);
    if (!drop.empty()) fuzz::put(drop.substr(root.size()), kDrop);
    session(data, size);
    return 0;
}
