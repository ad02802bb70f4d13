// Tests of the POP side's password checks: per-domain password files with
// hashes made by openssl, the cache, the built-in account, refusals, and a
// shadow entry of a test user when the suite runs as root in the sandbox.

#include "store_testutil.h"

#include <pwd.h>

#include "keskel/store_auth.h"
#include "keskel/store_vdom.h"

using storetest::run;
using storetest::spit;

namespace {

// Sets up one virtual domain with its own password file and checks logins against it, from the
// file and from the cache. Each test that needs the file writes it, then logs in with names such
// as "ex_ann", where "ex_" picks the domain and "ann" the record. The cache and the domain table
// outlive a single test, so both are reset before and after each one. auth_user may answer from
// the cache, while auth_user_real goes past it.
class AuthTest : public storetest::StoreTest {
protected:
    // Only the path is set up here; the file does not exist until a test writes it.
    std::string pwfile;

    void SetUp() override {
        StoreTest::SetUp();
        auth_user_cache_free();
        pwfile = root + "/dom.passwd";
        init_vdm();
        add_vdomain("ex 10.0.0.5 d.example");
        vpath_add(("d.example " + pwfile).c_str());
    }
    void TearDown() override {
        auth_user_cache_free();
        init_vdm();
        StoreTest::TearDown();
    }
    // The password is put between single quotes for the shell, so it must not contain one itself.
    // openssl picks a new salt on each run, so hashes cannot be compared as fixed text. The line
    // end is cut off because it would split the record it is put into.
    static std::string openssl(const char* alg, const char* pass) {
        std::string out;
        EXPECT_EQ(run(std::string("openssl passwd ") + alg + " '" + pass + "'", &out), 0);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
};

TEST_F(AuthTest, DomainFileHashesFromOpensslAreChecked) {
    // The last record has no newline, and its user is refused below even with the right password.
    spit(pwfile, "ann:" + openssl("-6", "s3cret") + ":1:1:Ann:/home/ann:/bin/sh\n" +
                     "ben:" + openssl("-1", "md5pass") + ":1:1:Ben:/home/ben:/bin/sh\n" +
                     "nopw::1:1::/:/bin/sh\n" + "short:line\n" +
                     "locked:!:1:1::/:/bin/sh\n" + "star:*:1:1::/:/bin/sh\n" +
                     "last:" + openssl("-6", "x") + ":1:1::/:/bin/sh");
    // The start values cannot be real ids, so a matching uid shows that the call stored it.
    int uid = -5, gid = -5;
    EXPECT_EQ(auth_user("ex_ann", "s3cret", nullptr, &uid, &gid), 1);
    EXPECT_EQ(uid, static_cast<int>(getuid())) << "users of the file get the file's owner";
    EXPECT_EQ(auth_user("ex_ben", "md5pass", nullptr, nullptr, nullptr), 1);
    // An empty hash matches no password, not even an empty one, and "!" and "*" are not compared
    // as plain text. A user name with a blank or tab in it is refused as well.
    struct {
        const char* user;
        const char* pass;
    } refused[] = {
        {"ex_ann", "wrong"}, {"ex_ann", ""},      {"ex_ben", "s3cret"}, {"ex_nopw", ""},
        {"ex_locked", "!"},  {"ex_star", "*"},    {"ex_nobody", "x"},   {"ex_last", "x"},
        {"ex_short", "line"}, {"ex_ann s3cret", "s3cret"}, {"ex_\tann", "s3cret"},
    };
    for (const auto& r : refused) EXPECT_EQ(auth_user(r.user, r.pass, nullptr, nullptr, nullptr), 0) << r.user;
}

TEST_F(AuthTest, CacheAnswersTheSamePasswordOnlyAndHoldsNoPassword) {
    spit(pwfile, "ann:" + openssl("-6", "s3cret") + ":1:1::/:/bin/sh\n");
    EXPECT_EQ(auth_user("ex_ann", "s3cret", nullptr, nullptr, nullptr), 1);
    unlink(pwfile.c_str());  // from here on only the cache can accept
    EXPECT_EQ(auth_user("ex_ann", "s3cret", nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(auth_user("ex_ann", "other", nullptr, nullptr, nullptr), 0);
    // The cache still holds ann at this point, but this call reads the file, which is gone.
    EXPECT_EQ(auth_user_real("ex_ann", "s3cret", nullptr, nullptr, nullptr), 0);
    auth_user_cache_free();
    // The same login worked before the cache was emptied, so that answer came from the cache.
    EXPECT_EQ(auth_user("ex_ann", "s3cret", nullptr, nullptr, nullptr), 0);
}

TEST_F(AuthTest, CacheEmptiesOneWholeBucketPastItsLimit) {
    // 3000 different names bring the cache just to its limit with nothing thrown out; the next
    // entry goes over it.
    for (int i = 0; i < 3000; i++) auth_user_cache_add(("u" + std::to_string(i)).c_str(), "p", "/", 1, 1);
    EXPECT_EQ(pcache_count(), 3000);
    auth_user_cache_add("one-more", "p", "/", 1, 1);
    // Buckets are emptied whole, in turn, until the cache is back at its limit.
    EXPECT_LE(pcache_count(), 3000);
    // The lower bound makes sure that making room does not empty the whole cache.
    EXPECT_GT(pcache_count(), 2900);
    // The hash adds up the characters: 97 + 98 = 195. For "\xff" the sum is -1 and the bucket 1,
    // so a negative sum still gives a usable index.
    EXPECT_EQ(pcache_hash("ab"), ('a' + 'b') % 1000);
    EXPECT_EQ(pcache_hash("\xff"), 1) << "characters count as signed bytes";
}

TEST_F(AuthTest, BuiltInAccountIsOffUntilBothSettingsAreSet) {
    EXPECT_EQ(checkup("halv", ""), 0);
    vkc_put(C_HALVANE_ACCOUNT, "halv");
    // With only the account set, an empty password must not match the password setting that is
    // still unset.
    EXPECT_EQ(checkup("halv", ""), 0);
    vkc_put(C_HALVANE_PASSWORD, "pw");
    EXPECT_EQ(checkup("halv", "pw"), 1);
    // The account setting is matched against the start of the given name, so "halvane2" passes and
    // the shorter "hal" does not.
    EXPECT_EQ(checkup("halvane2", "pw"), 1);
    EXPECT_EQ(checkup("hal", "pw"), 0);
    EXPECT_EQ(checkup("halv", "PW"), 0);
    EXPECT_EQ(auth_lookup("anyone", "pw"), 0);
}

TEST_F(AuthTest, CryptRefusesNullAndStarAnswers) {
    // For a setting it cannot use, crypt() may return null or a text that begins with "*"; neither
    // may count as a match.
    EXPECT_EQ(store_crypt_ok("x", "*"), 0);
    EXPECT_EQ(store_crypt_ok("x", "!"), 0);
    EXPECT_EQ(store_crypt_ok("x", ""), 0);
    EXPECT_EQ(store_crypt_ok("x", "$6$"), 0);
    // A real hash has to pass, which shows that the refusals above are not simply the answer to
    // everything.
    std::string h = openssl("-6", "x");
    EXPECT_EQ(store_crypt_ok("x", h.c_str()), 1);
}

TEST_F(AuthTest, ShadowEntryOfATestUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root inside the sandbox to add a user with a shadow entry";
    std::string out;
    if (run("command -v useradd chpasswd", &out) != 0) GTEST_SKIP() << "useradd/chpasswd not installed";
    if (access("/etc/shadow", W_OK) != 0) GTEST_SKIP() << "no writable /etc/shadow";
    // Only inside the sandbox, whose /etc is a private copy.
    if (!getenv("VARNOK_STORE_SANDBOX")) GTEST_SKIP() << "runs only inside tests/sandbox (private /etc): tests/system/test_store_shadow.py";
    ASSERT_EQ(run("useradd -M kskltest 2>&1 && echo 'kskltest:sh4dow' | chpasswd 2>&1", &out), 0) << out;
    EXPECT_EQ(auth_user_real("kskltest", "sh4dow", nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(auth_user_real("kskltest", "nope", nullptr, nullptr, nullptr), 0);
    // The checks above do not stop the test when they fail, so the user is removed in that case
    // too.
    run("userdel kskltest");
}

}  // namespace
