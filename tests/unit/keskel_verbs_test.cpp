// The POP3 verbs in every session state: the reply each line gets, and
// which lines end the connection.  The waiting states and S_IDLE answer only
// the verbs that work in any state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/libhooks.h"
#include "keskel_chan_fixture.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_cmd.h"
#include "keskel/pop3_tcp.h"
#include "keskel/store_chan.h"
#include "keskel/store_log.h"
#include "vk_conf/vk_conf.h"

namespace {

using keskel_test::PopChanTest;

struct VerbCase {
    int state;
    const char* line;
    const char* reply;  // what the client reads; "token " matches any token
    bool closes;        // the connection is ended after the reply
};

const char* kNotIn = "-ERR Invalid command not logged in\r\n";
const char* kInvalid = "-ERR Invalid command\r\n";
const char* kAfterQuit = "-ERR no commands valid after quit\r\n";
const char* kNoManager = "-ERR manager commands are not available\r\n";

const VerbCase kVerbCases[] = {
    {S_AUTH1, "NOOP", "+OK\r\n", false},
    {S_AUTH1, "noop", "+OK\r\n", false},
    {S_AUTH1, "XTRAUTH", "token ", false},
    {S_AUTH1, "KESKELXTRA 1 status", kNoManager, false},
    {S_AUTH1, "STAT", kNotIn, false},
    {S_AUTH1, "PASS secret", kNotIn, false},
    {S_AUTH1, "FOO bar", kNotIn, false},
    {S_AUTH1, "", kNotIn, false},
    {S_AUTH1, "AUTH PLAIN", "-ERR Authentication method PLAIN not supported\r\n", false},
    {S_AUTH1, "QUIT", "+OK bye\r\n", true},
    {S_AUTH2, "AUTH PLAIN", kNotIn, false},
    {S_AUTH2, "RETR 1", kNotIn, false},
    {S_AUTH2, "NOOP", "+OK\r\n", false},
    {S_AUTH2, "APOP u 0123456789abcdef0123456789abcdef", "-ERR Authentication method APOP not supported\r\n", false},
    {S_AUTH2, "QUIT", "+OK\r\n", true},
    {S_TRANS, "PASS secret", kInvalid, false},
    {S_TRANS, "AUTH PLAIN", kInvalid, false},
    {S_TRANS, "APOP u 0123", kInvalid, false},
    {S_TRANS, "FOO", kInvalid, false},
    {S_TRANS, "NOOP", "+OK\r\n", false},
    {S_TRANS, "KESKELXTRA 1 status", kNoManager, false},
    {S_UPDATE, "STAT", kAfterQuit, false},
    {S_UPDATE, "USER bob", kAfterQuit, false},
    {S_UPDATE, "FOO", kAfterQuit, false},
    {S_UPDATE, "NOOP", "+OK\r\n", false},
    {S_UPDATE, "QUIT", "+OK\r\n", true},
    {S_SLVWAIT, "STAT", "", false},
    {S_SLVWAIT, "NOOP", "+OK\r\n", false},
    {S_LCKWAIT, "USER bob", "", false},
    {S_LCKWAIT, "QUIT", "+OK\r\n", true},
    {S_IDLE, "FOO", "", false},
    {S_IDLE, "XTRAUTH", "token ", false},
    {S_IDLE, "QUIT", "+OK\r\n", true},
};

class PopVerbTest : public PopChanTest {
protected:
    // ending - the channel is closed, or closes once its output is out
    bool ending() { return !keskel::tcp_isopen(chan) || keskel::tcp_state(chan) == keskel::T_CLOSING; }
};

TEST_F(PopVerbTest, EveryStateAnswersEachVerbAsBefore) {
    for (const auto& c : kVerbCases) {
        SCOPED_TRACE(std::string("state ") + std::to_string(c.state) + " line \"" + c.line + "\"");
        if (ending()) {
            TearDown();
            SetUp();
        }
        keskel::pchan_get(chan)->state = c.state;
        std::string got = run(c.line);
        std::string want = c.reply;
        if (want == "token ")
            EXPECT_EQ(got.rfind("token ", 0), 0u) << got;
        else
            EXPECT_EQ(got, want);
        EXPECT_EQ(ending(), c.closes);
    }
}

std::vector<std::string> g_info;
void keep_info(const char* text) { g_info.push_back(text); }

// The data log shows every line a client sends, but never a password, a
// digest or the answer to a manager challenge.
struct LogCase {
    const char* line;
    const char* logged;
};
const LogCase kLogCases[] = {
    {"PASS secret", " -> PASS xxxxxx"},
    {"pass Secret two", " -> PASS xxxxxx"},
    {"APOP bob 0123456789abcdef", " -> APOP bob xxxxxx"},
    {"KESKELXTRA 4711 status now", " -> KESKELXTRA xxxxxx status now"},
    {"AUTH PLAIN dXNlcgB1c2VyAHNlY3JldA==", " -> AUTH PLAIN"},
    {"USER bob", " -> USER bob"},
    {"FOO a\x01" "b", " -> FOO a?b"},
};

class PopDataLogTest : public PopChanTest {
protected:
    void settings() override { vkc_put(pkey("log_data"), "true"); }
};

TEST_F(PopDataLogTest, CredentialsAreMasked) {
    set_loglvl(LOG_INFO);
    lib_set_msg_hooks(nullptr, keep_info, nullptr);
    for (const auto& c : kLogCases) {
        keskel::pchan_get(chan)->state = S_AUTH1;
        keskel::pchan_get(chan)->user.clear();
        g_info.clear();
        run(c.line);
        ASSERT_FALSE(g_info.empty()) << c.line;
        EXPECT_EQ(g_info.front(), std::string(c.logged) + "\n") << c.line;
    }
    lib_set_msg_hooks(nullptr, nullptr, nullptr);
    set_loglvl(LOG_ERROR);
}

}  // namespace
