// ETRN relay packets over loopback: the script played one line per reply
// (the inner lines of a reply skipped), and the packet number free again
// as soon as the relay connection has gone, however it went.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tolmar_lib_fixture.h"
#include "tolmar/delivery/etrn.h"
#include "tolmar/core/tcp.h"

using namespace tolmar;

namespace {

void no_event(int, const char*, int) {}
int no_state(int) { return CS_COMMAND; }

class TolmarEtrnTest : public tolmar_test::SupportTest {
protected:
    int ls = -1;
    std::string dst;

    void SetUp() override {
        SupportTest::SetUp();
        tcp_session_hooks h;
        h.event = no_event;
        h.state = no_state;
        tcp_set_session(h);
        tcp_startup();
        packet_ini(0);
        ls = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        ASSERT_EQ(listen(ls, 5), 0);
        socklen_t len = sizeof sin;
        getsockname(ls, reinterpret_cast<sockaddr*>(&sin), &len);
        dst = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
        start_log("host_domain relay.example\n");
        verbose = debose = 1;
        tcp_wait_setup();
    }
    void TearDown() override {
        packet_ini(0);
        tcp_startup();
        close(ls);
        tcp_set_session(tcp_session_hooks());
        SupportTest::TearDown();
    }

    // accept_relay - the relay connection as the relay host sees it
    int accept_relay() {
        int s = accept(ls, nullptr, nullptr);
        EXPECT_GE(s, 0);
        return s;
    }
    // say - send text to the packet, pass the loop until it answers; what it sent
    std::string say(int s, const std::string& text) {
        EXPECT_EQ(write(s, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        std::string got;
        for (int i = 0; i < 50 && got.find('\n') == std::string::npos; i++) {
            tcp_wait_pass();
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[512];
                ssize_t n = read(s, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
        }
        return got;
    }
    void pass_until_count(int n) {
        for (int i = 0; i < 50 && packet_count() != n; i++) tcp_wait_pass();
    }
};

TEST_F(TolmarEtrnTest, ScriptOneLinePerReply) {
    cmd_addehlo_relay(dst.c_str(), "@x.test");
    ASSERT_EQ(packet_count(), 1);
    int s = accept_relay();
    EXPECT_EQ(say(s, "220 relay ready\r\n"), "EHLO relay.example\r\n");
    EXPECT_EQ(say(s, "250-relay\r\n250-ETRN\r\n250 HELP\r\n"), "ETRNX\r\n");
    EXPECT_EQ(say(s, "250 OK\r\n"), "ETRN @x.test\r\n");
    EXPECT_EQ(say(s, "250 queued\r\n"), "QUIT\r\n");
    say(s, "221 bye\r\n");
    EXPECT_EQ(packet_count(), 0);
    EXPECT_NE(main_log().find("Dispatched command packet"), std::string::npos);
    close(s);
}

TEST_F(TolmarEtrnTest, NumberFreeOnceTheConnectionHasGone) {
    // The relay host hangs up in the middle of the script; then a connection
    // is closed from this side (as the idle time-out does).  Neither tells
    // the packet, yet the next relay takes number 0 again each time.
    cmd_addehlo_relay(dst.c_str(), "x.test");
    int s = accept_relay();
    EXPECT_EQ(say(s, "220 relay ready\r\n"), "EHLO relay.example\r\n");
    close(s);
    for (int i = 0; i < 5; i++) tcp_wait_pass();
    cmd_addehlo_relay(dst.c_str(), "x.test");
    EXPECT_EQ(packet_count(), 1);
    s = accept_relay();
    for (int c = 0; c < TCP_MAXCHAN; c++)
        if (tcp_isopen(c)) tcp_close(c);
    for (int i = 0; i < 5; i++) tcp_wait_pass();
    cmd_addehlo_relay(dst.c_str(), "x.test");
    EXPECT_EQ(packet_count(), 1);
    std::string log = main_log();
    size_t at = 0;
    for (int i = 0; i < 3; i++, at++) {
        at = log.find("Initialised command packet 0, EHLO x.test", at);
        ASSERT_NE(at, std::string::npos) << i << log;
    }
    EXPECT_EQ(log.find("Initialised command packet 1,"), std::string::npos);
    close(s);
}

TEST_F(TolmarEtrnTest, ControlBytesNeverReachTheScript) {
    cmd_addehlo_relay(dst.c_str(), "x.test\rRCPT TO:<a@b>");
    int s = accept_relay();
    say(s, "220 relay ready\r\n");
    say(s, "250 relay\r\n");
    EXPECT_EQ(say(s, "250 OK\r\n"), "ETRN x.testRCPT TO:<a@b>\r\n");
    close(s);
}

}  // namespace
