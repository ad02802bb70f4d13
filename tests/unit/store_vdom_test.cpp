// Tests of the POP side's virtual-domain table and name mappings.

#include "store_testutil.h"

#include "keskel/store_vdom.h"

namespace {

// These tests fill the virtual-domain table with configuration lines, then map between client
// addresses, prefixed user names, mail addresses and drop directories. The table is shared by the
// whole process, so it is reset both before and after each test. The main domain must be set after
// the base SetUp, which clears all settings.
class VdomTest : public storetest::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        vkc_put(M_DOMAIN, "main.example");
        init_vdm();
    }
    void TearDown() override {
        init_vdm();
        StoreTest::TearDown();
    }
};

TEST_F(VdomTest, OneDomainByAddress) {
    ASSERT_EQ(add_vdomain("ex 10.0.0.5 D"), 1);
    EXPECT_EQ(get_vdn("10.0.0.5"), "ex_");
    EXPECT_EQ(get_vdn("10.0.0.6"), "");
    EXPECT_EQ(vdm("ex_N"), "N");
    EXPECT_EQ(vdm("plain"), "plain");
    std::string ruser;
    EXPECT_EQ(get_vdn_dom("ex_N", &ruser), "D");
    EXPECT_EQ(ruser, "N");
    EXPECT_EQ(get_vdn_dom("zz_N", nullptr), "");
    // This entry names no drop directory, so the general setting applies.
    EXPECT_EQ(get_vdrop("ex_N"), std::string(vkc_get(M_DROPDIR)));
    EXPECT_EQ(get_vdomain("10.0.0.5"), "D");
    EXPECT_EQ(get_vdomain("1.2.3.4"), "pop.example");
    EXPECT_EQ(vdm1("ex_N"), "ex_N") << "drop_prefix defaults to true";
    vkc_put(M_DROPPRE, "false");
    EXPECT_EQ(vdm1("ex_N"), "N");
}

TEST_F(VdomTest, SuffixBecomesAPrefix) {
    // An "@D" in the address position selects the entry by the user name's suffix, and the fourth
    // word is its drop directory. N@D is rewritten in place to ex_N, while an unknown suffix
    // leaves the name alone.
    ASSERT_EQ(add_vdomain("ex @D D /drops/d/"), 1);
    std::string u = "N@D";
    EXPECT_EQ(check_vdsufix(u), 1);
    EXPECT_EQ(u, "ex_N");
    std::string v = "N@E";
    EXPECT_EQ(check_vdsufix(v), 0);
    EXPECT_EQ(v, "N@E");
    EXPECT_EQ(get_vdrop("ex_N"), "/drops/d/");
}

TEST_F(VdomTest, LongPrefixIsCutAndFaultyLinesSkipped) {
    std::string pre(70, 'p');
    ASSERT_EQ(add_vdomain((pre + " 1.1.1.1 D").c_str()), 1);
    // The 70-character prefix is cut to 64 before the underscore is added, giving 65 in all.
    EXPECT_EQ(get_vdn("1.1.1.1"), std::string(64, 'p') + "_");
    EXPECT_EQ(add_vdomain(""), 0);
    EXPECT_EQ(add_vdomain("onlyone"), 0);
    EXPECT_EQ(add_vdomain("two words"), 0);
    EXPECT_EQ(vdm_count(), 1);
}

TEST_F(VdomTest, EmailAddressAndNames) {
    add_vdomain("ex 10.0.0.5 D");
    std::string r;
    EXPECT_EQ(get_email_address("ex_N", "D*", r), 1);
    EXPECT_EQ(r, "N@D");
    EXPECT_EQ(get_email_address("ex_N", "X*", r), 0);
    EXPECT_EQ(get_email_address("plain", "pop.*", r), 1);
    EXPECT_EQ(r, "plain@pop.example");
    EXPECT_EQ(get_vdn_name("ex_N"), "ex_N") << "authent_domain off";
    vkc_put(M_AUTHDOM, "true");
    EXPECT_EQ(get_vdn_name("ex_N"), "N@D");
    EXPECT_EQ(get_vdn_name("plain"), "plain@pop.example");
    // An unknown prefix is still removed, and the name gets the main domain; a name without a
    // prefix gets the host name instead.
    EXPECT_EQ(get_vdn_name("zz_N"), "N@main.example");
    std::string u = "N";
    add_vprefix(u, "D");
    EXPECT_EQ(u, "ex_N");
    add_vprefix(u, "nowhere");
    EXPECT_EQ(u, "ex_N");
    EXPECT_EQ(check_vdomain_exists("D"), 1);
    // The main domain counts as existing though no table line names it, and the argument may be a
    // pattern.
    EXPECT_EQ(check_vdomain_exists("main.*"), 1);
    EXPECT_EQ(check_vdomain_exists("other"), 0);
}

// Lookup ignores the case of the domain, and an unknown one yields an empty path.
TEST_F(VdomTest, PasswordFileTable) {
    vpath_add("D.example /etc/dpass");
    vpath_add("onlyoneword");
    EXPECT_EQ(vpath_get("d.EXAMPLE"), "/etc/dpass");
    EXPECT_EQ(vpath_get("other"), "");
}

}  // namespace
