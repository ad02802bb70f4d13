// Tests of the user index: file layout, lookups over the sorted and the
// appended part, the growth step, and the replacement of a foreign version.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "keskel/pop3_chan.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_users.h"
#include "store_testutil.h"
#include "vk_conf/vk_conf.h"

using namespace keskel;

namespace {

using storetest::slurp;

class UsersTest : public ::testing::Test {
protected:
    std::string root, file;
    void SetUp() override {
        char tmpl[] = "/tmp/keskel_users_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        vkc_clear();
        vkc_put(M_WORK, root.c_str());
        file = root + "/users.idx";
        vkc_put(pkey("users_file"), file.c_str());
        users_free();
    }
    void TearDown() override {
        users_free();
        vkc_clear();
        ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    }
};

}  // namespace

TEST_F(UsersTest, CreatesAddsFindsAndSavesSorted) {
    ASSERT_EQ(users_init(), 1);
    EXPECT_EQ(slurp(file), std::string("1.6\0\0\0\0\0\0\0\0\0", 12)) << "a new empty index";
    pchan_get(0)->hbna = 7;
    for (const char* n : {"mallory", "alice", "carol"}) EXPECT_EQ(add_user(0, n), 1) << n;
    EXPECT_EQ(add_user(0, "alice"), 0) << "a name is added once";
    EXPECT_EQ(add_user(0, std::string(80, 'x').c_str()), 0) << "80 characters are too many";
    ASSERT_NE(find_user("carol"), nullptr) << "found among the appended records";
    EXPECT_EQ(find_user("bob"), nullptr);
    ASSERT_EQ(save_userf(), 1);
    std::string f = slurp(file);
    ASSERT_EQ(f.size(), 12u + 3 * 88u);
    int32_t n;
    memcpy(&n, f.data() + 8, 4);
    EXPECT_EQ(n, 3);
    EXPECT_STREQ(f.data() + 12, "alice");
    EXPECT_STREQ(f.data() + 12 + 88, "carol");
    EXPECT_STREQ(f.data() + 12 + 176, "mallory");
    int32_t hbna;
    memcpy(&hbna, f.data() + 12 + 84, 4);
    EXPECT_EQ(hbna, 7) << "the session's bulletin mark goes into the record";
    users_free();
    ASSERT_EQ(users_init(), 1);
    EXPECT_EQ(users_count(), 3);
    for (const char* u : {"alice", "carol", "mallory"}) EXPECT_NE(find_user(u), nullptr) << u;
}

TEST_F(UsersTest, ForeignVersionIsReplacedByAnEmptyIndex) {
    std::ofstream(file, std::ios::binary) << std::string("1.5\0\0\0\0\0\1\0\0\0", 12) << std::string(88, 'a');
    ASSERT_EQ(users_init(), 1);
    EXPECT_EQ(users_count(), 0);
    EXPECT_EQ(slurp(file).substr(0, 3), "1.6");
}

TEST_F(UsersTest, ThousandthAdditionSavesAndReloads) {
    ASSERT_EQ(users_init(), 1);
    ASSERT_EQ(add_user(0, "zz-loaded"), 1);
    ASSERT_EQ(save_userf(), 1);
    users_free();
    ASSERT_EQ(users_init(), 1);
    for (int i = 0; i < 999; i++) ASSERT_EQ(add_user(0, ("u" + std::to_string(i)).c_str()), 1);
    EXPECT_NE(find_user("zz-loaded"), nullptr) << "a loaded user is found with 999 appended";
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    EXPECT_EQ(before.st_size, 12 + 88) << "nothing saved yet";
    ASSERT_EQ(add_user(0, "the-1000th"), 1);
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, 12 + 88 * 1000) << "the index was saved before the 1000th was appended";
    EXPECT_EQ(users_count(), 1001);
    for (const char* u : {"zz-loaded", "u0", "u998", "the-1000th"}) EXPECT_NE(find_user(u), nullptr) << u;
}
