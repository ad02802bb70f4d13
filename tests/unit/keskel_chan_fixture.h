// A POP3 session channel for tests: one end of a socket pair with small
// buffers (so writes are refused and resumed), attached as a keskel channel,
// and a temp directory with an empty bin "u.bin".  The test reads what a
// client would receive from `peer`.  Subclasses put their own settings in
// settings(), which runs after the shared ones and before the channel opens.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/lang.h"
#include "keskel/pop3_cmd.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_tcp.h"
#include "vk_conf/vk_conf.h"

namespace keskel_test {

class PopChanTest : public ::testing::Test {
protected:
    std::string root;
    int peer = -1;
    int chan = -1;

    virtual void settings() {}

    void SetUp() override {
        char tmpl[] = "/tmp/keskel_chan_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(system(("mkdir -p " + root + "/bins/u.bin").c_str()), 0);
        vkc_clear();
        lang_init();
        lang_english();
        vkc_put(pkey("check_corruption"), "false");
        settings();
        keskel::tcp_startup();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int small = 4096;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        chan = keskel::tcp_attach(sv[0], sin);
        ASSERT_GE(chan, 0);
        peer = sv[1];
    }

    // run - give the session one command line and drive its writes until
    // the client end has been quiet for 50 rounds; what the client read,
    // read_size bytes at a time
    std::string run(const std::string& line, size_t read_size = 700) {
        keskel::do_cmd(chan, line);
        std::string got;
        char buf[8192];
        if (read_size > sizeof buf) read_size = sizeof buf;
        for (int idle = 0; idle < 50;) {
            ssize_t n = recv(peer, buf, read_size, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                idle = 0;
            } else {
                idle++;
            }
            if (!keskel::tcp_isopen(chan)) continue;
            int w = keskel::tcp_write_bf(chan);
            if (keskel::tcp_state(chan) == keskel::T_INCMD && (w > 0 || keskel::tcp_outlen(chan) == 0)) {
                keskel::tcp_incmd(chan);
                idle = 0;
            }
            if (keskel::tcp_state(chan) == keskel::T_NEXTCMD) keskel::tcp_set_state(chan, keskel::T_WAITCMD);
        }
        return got;
    }

    void TearDown() override {
        if (keskel::tcp_isopen(chan)) keskel::tcp_except(chan);
        if (peer >= 0) close(peer);
        vkc_clear();
        ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    }
};

}  // namespace keskel_test
