// Tests of the manager command set's word rules, the user index paths and
// directory routines, and the folder table and folder index files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/lang.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_folder.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_login.h"
#include "keskel/pop3_mgr.h"
#include "keskel/pop3_tcp.h"
#include "keskel/pop3_users.h"
#include "keskel/pop3_xtra.h"
#include "keskel/store_files.h"
#include "keskel/store_log.h"
#include "common/libhooks.h"
#include "store_testutil.h"
#include "vk_conf/vk_conf.h"

using namespace keskel;
using storetest::exists;
using storetest::slurp;
using storetest::spit;

namespace {

// Builds a small server tree under a temporary directory, with a users index, a bin directory and
// a drop directory, and points the settings at it. The user table and the list of disabled users
// are held in the process, so both are emptied before and after each test.
class MgrTest : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        char tmpl[] = "/tmp/keskel_mgr_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        lang_init();
        lang_english();
        vkc_clear();
        vkc_put(M_WORK, root.c_str());
        vkc_put(pkey("users_file"), (root + "/users.idx").c_str());
        vkc_put(pkey("bin_path"), (root + "/bin").c_str());
        vkc_put(pkey("drop_path"), (root + "/drop").c_str());
        mkdir((root + "/bin").c_str(), 0700);
        mkdir((root + "/drop").c_str(), 0700);
        // Users left in memory by an earlier test are dropped first. users_init comes after the
        // users_file key is set, so that it works on the index under this root.
        users_free();
        ASSERT_EQ(users_init(), 1);
        disabled_clear();
    }
    void TearDown() override {
        disabled_clear();
        users_free();
        vkc_clear();
        ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    }
};

}  // namespace

// The command word loses its underscores and its case; a channel without a
// socket (as the scheduler's) swallows the replies.
TEST_F(MgrTest, CommandWordRule) {
    // The first word of a line is passed over; the second is the command and the third the user.
    struct Case {
        const char* line;
        const char* user;
        int disabled;
    };
    // The cases run in order on one list: bob is disabled by the first and enabled again by the
    // fourth. DISABLED does not match, which shows that the whole word is compared and not just
    // its start.
    const Case cases[] = {
        {"x DISABLE bob", "bob", 1},       {"x dis_able carol", "carol", 1}, {"x d_I_s_A_b_L_e dan", "dan", 1},
        {"x enable_ bob", "bob", 0},       {"x DISABLED erin", "erin", 0},   {"x _disable_ fay", "fay", 1},
    };
    for (const auto& c : cases) {
        cmd_keskelxtra(0, c.line, 1);
        EXPECT_EQ(disabled(c.user), c.disabled) << c.line;
    }
    EXPECT_EQ(disabled_count(), 3) << "carol, dan, fay";
}

TEST(MgrParams, WordsAtBlanks) {
    EXPECT_EQ(mgr_params("a b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(mgr_params("  a   b  "), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(mgr_params("").empty());
    // 505 characters and the blank make 506, which leaves 5 of the 511 for the second word:
    // "abcde".
    std::string longline = std::string(505, 'x') + " abcdefgh";
    EXPECT_EQ(mgr_params(longline), (std::vector<std::string>{std::string(505, 'x'), "abcde"}))
        << "only the first 511 characters are split";
}

TEST_F(MgrTest, DeleteDirAllTakesNamesWithADot) {
    std::string d = root + "/d";
    mkdir(d.c_str(), 0700);
    // Two of the three names have a dot, hence the count of 2; the one without keeps the directory
    // from being removed until it is deleted by name.
    for (const char* n : {"bin00000.dat", "msg.idx", "noext"}) spit(d + "/" + n, "x");
    EXPECT_EQ(delete_dir_all(d.c_str()), 2);
    EXPECT_TRUE(exists(d + "/noext"));
    EXPECT_EQ(delete_dir(d.c_str()), 0) << "not empty";
    EXPECT_EQ(delete_file((d + "/noext").c_str()), 1);
    EXPECT_EQ(delete_dir(d.c_str()), 1);
    EXPECT_EQ(delete_dir_all(d.c_str()), 0) << "a missing directory";
}

// The bin directory of a record is the one the login uses.
TEST_F(MgrTest, UserBindirIsTheLoginsDirectory) {
    ASSERT_EQ(add_user(-1, "Ann.Lee"), 1);
    // The path is worked out in two places, from the index record and from the login. If they
    // differed under either setting, a manager command would act on a directory other than the one
    // holding the user's mail.
    for (const char* hash : {"false", "true"}) {
        vkc_put(pkey("hash_bindir"), hash);
        pop3chan p;
        p.user = "Ann.Lee";
        set_login_bindir(&p);
        EXPECT_EQ(user_bindir(0), bin_dirname(&p)) << "hash_bindir " << hash;
    }
    // Only one user was added, so index 1 is past the end and gives an empty path.
    EXPECT_EQ(user_bindir(1), "");
}

TEST_F(MgrTest, EraseUserRemovesDropBinsAndRecord) {
    ASSERT_EQ(add_user(-1, "gus"), 1);
    ASSERT_EQ(add_user(-1, "hal"), 1);
    std::string drop = root + "/drop/gus", bins = root + "/bin/gus.bin";
    spit(drop, "From a Mon Dec 21 03:00:00 2026\n\nx\n");
    spit(drop + "_inf", "used 1\n");
    mkdir(bins.c_str(), 0700);
    spit(bins + "/bin00000.dat", "x");
    spit(bins + "/msg.idx", "x");
    // The refusal has to come before anything is deleted, so the drop is checked while gus is
    // still disabled.
    single_disable("gus");
    EXPECT_EQ(erase_user(-1, "gus"), 0) << "a user being expired is left alone";
    EXPECT_TRUE(exists(drop));
    single_enable("gus");
    EXPECT_EQ(erase_user(-1, "gus"), 1);
    EXPECT_FALSE(exists(drop) || exists(drop + "_inf") || exists(bins));
    // With gus gone the index closes up: hal, added second, is now record 0.
    EXPECT_EQ(users_count(), 1);
    EXPECT_STREQ(user_name(0), "hal");
    EXPECT_EQ(erase_user(-1, "gus"), 0) << "no longer in the index";
}

// fldrs.idx: "1.1" in 8 bytes, the count, 68-byte records {name[64], 0};
// a folder index: "1.0" in 8 bytes, count, hna.
TEST_F(MgrTest, FolderTableAndIndexBytes) {
    pop3chan p;
    p.user = "ivy";
    set_login_bindir(&p);
    std::string dir = bin_dirname(&p);
    // The directory is made by hand, since no login has run to prepare it and the folder table is
    // to be written there.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(put_fidx(&p), 0) << "nothing loaded";
    // get_fldr_id returns the slot of a name and adds the name when it is not there. The repeated
    // "work" finds slot 1 again, so four calls leave three records.
    EXPECT_EQ(get_fldr_id(&p, "IN BOX"), 0);
    EXPECT_EQ(get_fldr_id(&p, "work"), 1);
    EXPECT_EQ(get_fldr_id(&p, "Work"), 2) << "names differ by case";
    EXPECT_EQ(get_fldr_id(&p, "work"), 1);
    std::string t = slurp(dir + "/fldrs.idx");
    ASSERT_EQ(t.size(), 12u + 3 * 68);
    EXPECT_EQ(t.substr(0, 8), std::string("1.1\0\0\0\0\0", 8));
    int32_t n;
    memcpy(&n, t.data() + 8, 4);
    EXPECT_EQ(n, 3);
    // Record 1 starts at byte 12 + 68 = 80. Its name ends at the first zero byte, and its number
    // lies 64 bytes further on, at 144.
    EXPECT_EQ(std::string(t.data() + 12 + 68), "work");
    int32_t whatsit;
    memcpy(&whatsit, t.data() + 12 + 68 + 64, 4);
    EXPECT_EQ(whatsit, 0);
    // a freed slot is taken again
    memset((*p.fldrs)[1].name, 0, 64);
    EXPECT_EQ(get_fldr_id(&p, "later"), 1);

    keskel::msghdr h;
    StoreFile f = fmidx_open(&p, 2, &h);
    ASSERT_TRUE(f);
    // The file is closed before it is read back, so that the header is sure to be on disk.
    f.reset();
    std::string idx = slurp(dir + "/" + idx_name(2));
    EXPECT_EQ(idx, std::string("1.0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    // Same length and same zero counts as the good header: only the version text differs, so the
    // refusal can come from nothing else.
    spit(dir + "/" + idx_name(2), std::string("1.6\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    EXPECT_FALSE(fmidx_open(&p, 2, &h)) << "another version is refused";
    store_release(&p);
}

namespace {
// The hook is a plain function pointer and cannot carry state, so the lines are gathered in a
// global that each run clears first.
std::vector<std::string> g_info;
void keep_info(const char* text) { g_info.push_back(text); }
}  // namespace

// The timer's status report goes to the log as plain lines, without the
// "+OK" count or the final dot, and the hit rate keeps a single percent sign.
TEST_F(MgrTest, StatusToTheLog) {
    set_loglvl(LOG_INFO);
    g_info.clear();
    lib_set_msg_hooks(nullptr, keep_info, nullptr);
    cmd_status(-1);
    lib_set_msg_hooks(nullptr, nullptr, nullptr);
    ASSERT_GE(g_info.size(), 4u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // line varies from run to run.
    EXPECT_EQ(g_info[0].rfind("KESKEL Version 2.9x5 port:", 0), 0u) << g_info[0];
    EXPECT_EQ(g_info[1].rfind("KESKEL uptime = 0 days 00:00 hours:mins", 0), 0u) << g_info[1];
    for (const auto& l : g_info) {
        EXPECT_NE(l.rfind("+OK", 0), 0u) << l;
        EXPECT_NE(l, ".\n");
    }
}

// The report names the port the server listens on: the "-port" text wins
// over pop_port.
TEST_F(MgrTest, StatusNamesTheListeningPort) {
    set_loglvl(LOG_INFO);
    // No pop_port is set in this fixture, so an empty port text shows the default of 110.
    const struct {
        const char* port_text;
        const char* want;
    } cases[] = {{"", "KESKEL Version 2.9x5 port:110 started "}, {"1110", "KESKEL Version 2.9x5 port:1110 started "}};
    for (const auto& k : cases) {
        tcp_set_port_text(k.port_text);
        g_info.clear();
        lib_set_msg_hooks(nullptr, keep_info, nullptr);
        cmd_status(-1);
        lib_set_msg_hooks(nullptr, nullptr, nullptr);
        ASSERT_FALSE(g_info.empty());
        EXPECT_EQ(g_info[0].rfind(k.want, 0), 0u) << g_info[0];
    }
    // The port text outlives the fixture and TearDown does not reset it, so it is emptied here for
    // the tests that follow.
    tcp_set_port_text("");
}
