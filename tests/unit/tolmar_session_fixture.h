// Shared fixture of the SMTP session tests: the real channel table and
// session module behind socket pairs, with the test playing the peer.  Each
// test picks its configuration; the fixture attaches sessions, hands them
// lines through cmd_event and reads what they were sent.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/unit/tolmar_lib_fixture.h"
#include "tolmar/session/cmd.h"
#include "tolmar/session/cmd_chan.h"
#include "tolmar/util/domain.h"
#include "tolmar/core/tcp.h"

namespace tolmar_test {

class SessionTest : public SupportTest {
protected:
    std::vector<int> peers;  // the test's ends of every socket pair
    int c = -1, peer = -1;   // the session attached last and its peer
    std::string greeting;    // what that session was sent on attaching

    void SetUp() override {
        SupportTest::SetUp();
        tolmar::tcp_set_session({tolmar::cmd_event, tolmar::cmd_getchanstate, tolmar::cmd_secretline,
                                 tolmar::cmd_recentpop});
        tolmar::tcp_startup();
        tolmar::cmd_chan_reset_all();
    }
    void TearDown() override {
        tolmar::tcp_startup();
        for (int p : peers) close(p);
        tolmar::cmd_chan_reset_all();
        SupportTest::TearDown();
    }

    // configure - the configuration read and the logs open at the given
    // detail, then the domain tables and the session module set up from it
    void configure(const std::string& conf, int debug = 0) {
        start_log(conf);
        tolmar::verbose = 1;
        tolmar::debose = debug;
        tolmar::lib_prepdomtable(0);
        tolmar::cmd_init(0);
    }

    // attach - a session from ip over a new socket pair; it becomes c and
    // peer, and what it sent at once is kept in greeting
    void attach(const char* ip) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peers.push_back(sv[1]);
        peer = sv[1];
        c = tolmar::tcp_attach(sv[0], 2, ip);
        ASSERT_GE(c, 0);
        greeting = replies();
    }

    // replies - everything peer p has been sent so far
    std::string replies(int p) {
        std::string out;
        char buf[4096];
        pollfd pf{p, POLLIN, 0};
        while (poll(&pf, 1, 20) > 0) {
            ssize_t n = read(p, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    std::string replies() { return replies(peer); }

    // say - one client line to session ch; what its peer p was sent
    std::string say(int ch, int p, const std::string& line) {
        tolmar::cmd_event(ch, line.c_str(), tolmar::EV_LINE);
        return replies(p);
    }
    std::string say(const std::string& line) { return say(c, peer, line); }

    // feed - raw bytes from peer to session c through the line layer, in
    // pieces its input buffer takes at once; what the peer was sent
    std::string feed(const std::string& bytes) {
        std::string out;
        for (size_t at = 0; at < bytes.size(); at += 2000) {
            size_t n = bytes.size() - at < 2000 ? bytes.size() - at : 2000;
            EXPECT_EQ(write(peer, bytes.data() + at, n), static_cast<ssize_t>(n));
            tolmar::tcp_doread(c);
            while (tolmar::tcp_state(c) == tolmar::T_NEXTCMD) tolmar::tcp_nextcmd(c);
            out += replies();
        }
        return out;
    }

    // chain - the recipient nodes of session c, in order
    std::vector<tolmar::Fwddata*> chain() {
        std::vector<tolmar::Fwddata*> v;
        for (tolmar::Fwddata* f = tolmar::chans[c]->fwdfirst; f; f = f->next) v.push_back(f);
        return v;
    }
};

}  // namespace tolmar_test
