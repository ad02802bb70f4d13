// Tests of the session record's end of life: one statistics line per session
// that reached the transaction state, and the bin-handle ceiling.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "keskel/pop3_chan.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_log.h"
#include "keskel/pop3_tcp.h"
#include "vk_conf/vk_conf.h"

using namespace keskel;

namespace {

class ChanTest : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        char tmpl[] = "/tmp/keskel_chan_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        vkc_clear();
        // Set before tcp_startup, so the statistics go into this test's directory.
        vkc_put(pkey("stats_path"), root.c_str());
        tcp_startup();
    }
    void TearDown() override {
        close_stats();
        vkc_clear();
        ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    }
    int stats_lines() {
        // Lines still in the buffer are written out first, or the count would miss them. A file
        // that was never created counts as 0 lines.
        flush_stats();
        std::ifstream in(stats_file_name(static_cast<long>(time(nullptr))));
        int n = 0;
        std::string l;
        while (std::getline(in, l)) n++;
        return n;
    }
};

}  // namespace

TEST_F(ChanTest, StatisticsOnlyForTransactionSessionsAndOnce) {
    pop3chan* p = pchan_get(3);
    init_pchan(3);
    p->user = "nobody-yet";
    pchan_close(3);
    EXPECT_EQ(stats_lines(), 0) << "a session that never logged in writes none";
    init_pchan(3);
    p->user = "bob";
    p->state = S_TRANS;
    p->msgs_sent = 2;
    p->bytes_sent = 3000;
    pchan_close(3);
    // The close leaves the session idle, and this is what keeps the second close from writing
    // another line: only S_TRANS sessions are recorded.
    EXPECT_EQ(p->state, S_IDLE);
    EXPECT_EQ(stats_lines(), 1);
    pchan_close(3);
    EXPECT_EQ(stats_lines(), 1) << "closing again writes no second line";
    int msgs = 0, kb = 0;
    get_stats(&msgs, &kb);
    EXPECT_EQ(msgs, 2);
    EXPECT_EQ(kb, 3);
}

TEST_F(ChanTest, EightiethBinHandleClosesThemAll) {
    std::string f = root + "/bin";
    std::ofstream(f) << "x";
    int c = tcp_getchan();
    ASSERT_GE(c, 0);
    // The channel's record takes ownership of the open file, so the test never closes it itself.
    pchan_get(c)->binf.reset(fopen(f.c_str(), "r"));
    pchan_nbinf_reset();
    EXPECT_EQ(pchan_nbinf2(), 1);
    // The loop makes 78 calls, which with the one real file brings the count to 79. These calls
    // only raise the counter; no further files are opened. The next call reaches 80, and every bin
    // file is closed.
    for (int i = 1; i < 79; i++) pchan_nopen(1);
    EXPECT_TRUE(pchan_get(c)->binf) << "79 are allowed";
    pchan_nopen(1);
    EXPECT_FALSE(pchan_get(c)->binf) << "the 80th closes every bin file";
    EXPECT_EQ(pchan_nbinf2(), 0);
    tcp_close(c);
}
