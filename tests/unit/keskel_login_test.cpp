// Tests of the POP3 login rules: the failed-guess list and the too-soon rule,
// on the fake clock, and a USER/PASS exchange on a real channel.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/lang.h"
#include "common/libhooks.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_cmd.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_login.h"
#include "keskel/pop3_tcp.h"
#include "vk_conf/vk_conf.h"

using namespace keskel;

namespace {

// Runs the failed-guess list on a fake clock, so that gaps of a minute cost no real time. The
// list, the settings and the clock belong to the process, so they are reset on both sides of each
// test.
class GuessTest : public ::testing::Test {
protected:
    void SetUp() override {
        vkc_clear();
        pass_fail_clear();
        lib_clock_fake(true, 1000000);
    }
    void TearDown() override {
        lib_clock_fake(false);
        pass_fail_clear();
        vkc_clear();
    }
    // The clock moves after every failure, the last included: on return gap_ms has already passed
    // since the newest failure, and a test's own advance adds to that.
    void fail_n(int n, long gap_ms) {
        for (int i = 0; i < n; i++) {
            pass_fail_add("10.0.0.1", "bob");
            lib_clock_advance_ms(gap_ms);
        }
    }
};

}  // namespace

TEST_F(GuessTest, TenFailuresWithinAMinuteBarTheNext) {
    // The limit applies to the gap between neighbouring failures, not to the whole run: ten
    // failures 50 s apart span 450 s and still add up, because each gap is under 60 s.
    fail_n(9, 50000);
    EXPECT_EQ(pass_fail_recent("10.0.0.1", "bob"), 0) << "nine failures do not bar";
    fail_n(1, 50000);
    EXPECT_EQ(pass_fail_recent("10.0.0.1", "bob"), 1) << "the eleventh try is barred";
    EXPECT_EQ(pass_fail_recent("10.0.0.2", "bob"), 0) << "another client is not";
    EXPECT_EQ(pass_fail_recent("10.0.0.1", "eve"), 0) << "another name is not";
    // a barred try counts as the last one: trying every 59 s stays barred
    lib_clock_advance_ms(59000);
    EXPECT_EQ(pass_fail_recent("10.0.0.1", "bob"), 1);
    // The barred check just above renewed the time, so this minute runs from it and not from the
    // last real failure. At exactly 60000 ms the bar is gone.
    lib_clock_advance_ms(60000);
    EXPECT_EQ(pass_fail_recent("10.0.0.1", "bob"), 0) << "a minute after the last try";
}

TEST_F(GuessTest, SlowFailuresStartTheCountAgain) {
    fail_n(9, 1000);
    // fail_n left the clock 1 s past the ninth failure, so the next one comes 62 s after it.
    // Without the restart the count would reach 18 and the check below would bar.
    lib_clock_advance_ms(61000);
    fail_n(1, 0);  // more than 60 s after the previous failure: the count restarts at 1
    fail_n(8, 1000);
    EXPECT_EQ(pass_fail_recent("10.0.0.1", "bob"), 0) << "nine since the restart";
}

TEST_F(GuessTest, LongKeysAndGuessingAllowAreNeverBarred) {
    // Twenty failures at the same instant would bar a name of ordinary length; this one is still
    // let through.
    std::string longname(95, 'n');
    for (int i = 0; i < 20; i++) pass_fail_add("10.0.0.1", longname.c_str());
    EXPECT_EQ(pass_fail_recent("10.0.0.1", longname.c_str()), 0);
    // Twelve failures are enough to bar bob, so the 0 below comes from the guessing_allow setting
    // alone.
    fail_n(12, 100);
    vkc_put(pkey("guessing_allow"), "true");
    EXPECT_EQ(pass_fail_recent("10.0.0.1", "bob"), 0);
}

namespace {

// Drives the command handler over a socket pair: the server side gets one end as a channel, and
// the test reads replies from the other. The fake clock makes the pauses between passwords exact,
// and the built-in account keeps the result independent of the machine's users.
class LoginTest : public ::testing::Test {
protected:
    int peer = -1, chan = -1;
    void SetUp() override {
        vkc_clear();
        lang_init();
        lang_english();
        pass_fail_clear();
        lib_clock_fake(true, 2000000);
        // the built-in account: a check that needs no system user
        vkc_put(pkey("authent_method"), "halvane");
        vkc_put(C_HALVANE_ACCOUNT, "halv");
        vkc_put(C_HALVANE_PASSWORD, "right");
        tcp_startup();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(0x7f000001);
        chan = tcp_attach(sv[0], sin);
        peer = sv[1];
    }
    void TearDown() override {
        if (tcp_isopen(chan)) tcp_except(chan);
        close(peer);
        lib_clock_fake(false);
        pass_fail_clear();
        vkc_clear();
    }
    // The read does not wait, so a reply must have been written by the time do_cmd returns.
    // Nothing to read, a closed peer and an error all give an empty string.
    std::string cmd(const std::string& line) {
        do_cmd(chan, line);
        char buf[2000];
        ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
};

}  // namespace

TEST_F(LoginTest, TooSoonAndGuessLimits) {
    EXPECT_EQ(cmd("USER halv"), "+OK halv nice to hear from you - password required\r\n");
    EXPECT_EQ(cmd("PASS wrong"), "-ERR authentication failed\r\n");
    // Four seconds after a failure even the right password is refused unchecked; the later steps
    // of 6 s are long enough to pass this rule.
    lib_clock_advance_ms(4000);
    EXPECT_EQ(cmd("PASS right"), "-ERR too soon for another password - try again later\r\n");
    EXPECT_EQ(tcp_state(chan), T_SLEEP) << "the connection pauses";
    // every failure of every method counts as a guess
    for (int i = 0; i < 9; i++) {
        lib_clock_advance_ms(6000);
        // The too-soon refusal left the channel in T_SLEEP. No server loop runs here to wake it,
        // so the test sets the waiting state itself.
        tcp_set_state(chan, T_WAITCMD);
        EXPECT_EQ(cmd("PASS wrong"), "-ERR authentication failed\r\n") << i;
    }
    // The first wrong password and the nine in the loop make ten. The widest gap between them is
    // 10 s, far below the 60 s that would restart the count.
    lib_clock_advance_ms(6000);
    EXPECT_EQ(cmd("PASS right"), "-ERR too many guesses - wait 10 minutes then try again\r\n")
        << "ten failures bar even the right password";
}
