// Tests of the configuration value store: lookups by domain, the getters'
// null-or-empty answers, setters by flag, caches and domain searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "vk_conf/vk_conf.h"

namespace {

std::string g_err;
void cap_err(const char* t) { g_err += t; }

// Fixture over the store's global state. SetUp empties the store and attaches cap_err as the first
// of the three message callbacks; TearDown detaches it and empties the store again, so neither
// values nor a selected domain pass from one test to the next. After the clear, domain 0 is
// selected, which holds the global settings.
class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        vkc_clear();
        g_err.clear();
        vkc_emsg(cap_err, nullptr, nullptr);
    }
    void TearDown() override
    {
        vkc_emsg(nullptr, nullptr, nullptr);
        vkc_clear();
    }
    // a domain block as the reader makes it
    int block(const char* name, const char* drop)
    {
        // The id has to be read before vdomain_add, since vkc_get_nvdid gives the number the next
        // block will take. After a clear it is 1, so the first block becomes domain 1.
        int id = vkc_get_nvdid();
        std::string line = std::string("p") + name + " ." + name + " " + name;
        if (drop) line += std::string(" ") + drop;
        EXPECT_EQ(vdomain_add(line.c_str()), 1);
        return id;
    }
};

TEST_F(Store, LookupOrderOwnGlobalDefault)
{
    EXPECT_STREQ(vkc_get(M_DROPDIR), "./mail/");
    int one = block("one", "/d/one");
    int two = block("two", nullptr);
    vkc_set_did(two);
    vkc_removen(M_DROPDIR, 0);  // block two without a drop path of its own
    vkc_set_did(0);
    ASSERT_EQ(vkc_put(M_DROPDIR, "/global/"), 0);
    vkc_set_did(one);
    EXPECT_STREQ(vkc_get(M_DROPDIR), "/d/one/");
    vkc_set_did(two);
    EXPECT_STREQ(vkc_get(M_DROPDIR), "/global/");
    EXPECT_STREQ(ini_get(M_DROPDIR), "/global/");  // a global value answered for a domain keeps its "/"
    // ini_get cuts the trailing "/" when the value belongs to the selected domain: "/d/one/" gives
    // "/d/one" here, and "/global/" gives "/global" once domain 0 is selected.
    vkc_set_did(one);
    EXPECT_STREQ(ini_get(M_DROPDIR), "/d/one");
    vkc_set_did(0);
    EXPECT_STREQ(ini_get(M_DROPDIR), "/global");
    vkc_remove(M_DROPDIR);
    EXPECT_STREQ(ini_get(M_DROPDIR), "./mail/");  // a default comes back as stored
}

TEST_F(Store, NullOrEmptyAnswers)
{
    // One key below the range, the first one past its end and one far beyond. Getters of text
    // answer "" or null according to their kind, counts answer 0, and the setters and vkc_bget
    // answer -1, so this list shows which getters need a null check.
    for (int bad : {-1, (int)C_LAST, 100000}) {
        EXPECT_STREQ(vkc_get(bad), "");
        EXPECT_STREQ(ini_get(bad), "");
        EXPECT_EQ(vkc_xget(bad), nullptr);
        EXPECT_EQ(vkc_get_nodefault(bad), nullptr);
        EXPECT_EQ(vkc_getn(bad, 0), nullptr);
        EXPECT_STREQ(vkc_sgetn(bad, 0), "");
        EXPECT_EQ(vkc_n(bad), 0);
        EXPECT_EQ(vkc_put(bad, "x"), -1);
        EXPECT_EQ(vkc_putn(bad, "x"), -1);
        EXPECT_EQ(vkc_bget(bad), -1);
        EXPECT_STREQ(vkc_name(bad), "");
        EXPECT_STREQ(vkc_default(bad), "");
        EXPECT_STREQ(vkc_help(bad), "");
        EXPECT_EQ(vkc_flags(bad), -1);
        EXPECT_EQ(vkc_fallback(bad), 0);
    }
    EXPECT_EQ(vkc_remove(-1), -1);
    EXPECT_EQ(vkc_removen(C_LAST, 0), -1);
    EXPECT_EQ(g_err, "vkc_remove: invalid index = -1\nvkc_removen: invalid index = 314\n");

    EXPECT_EQ(vkc_xget(M_SYSADMIN), nullptr);  // no arrays yet
    vkc_put(M_LOGDAYS, "3");
    EXPECT_EQ(vkc_xget(M_SYSADMIN), nullptr);
    EXPECT_STREQ(vkc_xget(M_LOGPATH), "./log/");
    EXPECT_STREQ(vkc_get(M_SYSADMIN), "");
    EXPECT_EQ(vkc_get_nodefault(M_LOGPATH), nullptr);
    EXPECT_EQ(vkc_n(M_LOGPATH), 1);  // a default counts as one value
    EXPECT_STREQ(vkc_sgetn(M_LOGPATH, 0), "./log/");
    EXPECT_EQ(vkc_getn(M_LOGPATH, 1), nullptr);
    EXPECT_EQ(vkc_n(M_SYSADMIN), 0);
    EXPECT_EQ(vkc_getn(M_SYSADMIN, 0), nullptr);
    EXPECT_STREQ(vkc_help(M_SCRIPTED), "halvane-internal");
    EXPECT_STRNE(vkc_help(M_SMTP_PORT), "");
}

TEST_F(Store, DomainSelection)
{
    // 99 is the highest domain number accepted, and it needs no block behind it. It is selected
    // first so that the fall back to 0 for 100 can be seen.
    EXPECT_EQ(vkc_set_did(99), 1);
    EXPECT_EQ(vkc_get_did(), 99);
    EXPECT_EQ(vkc_set_did(100), 0);  // the capacity: global settings again
    EXPECT_EQ(vkc_get_did(), 0);
    EXPECT_EQ(vkc_set_did(-1), 0);
    int a = block("alpha", "/d/a");
    int b = block("Beta", "/d/b");
    vkc_set_did(b);
    vkc_putn(D_ALIAS, "*.beta.example");
    vkc_set_did(0);
    EXPECT_EQ(vkc_set_domain("alpha"), 1);
    EXPECT_EQ(vkc_get_did(), a);
    // The return value is 1 even for an unknown name, and the selection drops from alpha to 0.
    // Whether a domain was found shows in vkc_get_did.
    EXPECT_EQ(vkc_set_domain("nowhere"), 1);
    EXPECT_EQ(vkc_get_did(), 0);
    // A search result of 0 means that no domain was found. vkc_find_did compares case, so "beta"
    // misses "Beta", which vkc_findnc_did finds. In vkc_match_did the stored value is the pattern:
    // "*.beta.example" needs the dot, so "beta.example" alone fails.
    EXPECT_EQ(vkc_find_did(D_DOMAIN, "beta"), 0);
    EXPECT_EQ(vkc_findnc_did(D_DOMAIN, "beta"), b);
    EXPECT_EQ(vkc_match_did(D_ALIAS, "mx.beta.example"), b);
    EXPECT_EQ(vkc_match_did(D_ALIAS, "beta.example"), 0);
    EXPECT_EQ(vkc_find_did(D_DOMAIN, ""), 0);
    EXPECT_EQ(vkc_find_did(D_DOMAIN, nullptr), 0);
    EXPECT_EQ(vkc_find_did(C_LAST, "alpha"), 0);
}

TEST_F(Store, SettersByFlag)
{
    // Rows run in order against the same store. Without F_KEEP_BLANKS a run of blanks and tabs
    // becomes one blank; an F_PATH value gets a "/" at its end, but not when it is empty or ends
    // in a backslash. A null input is stored as empty text.
    struct Case {
        int key;
        const char* in;
        const char* stored;
    } cases[] = {
        {M_SYSADMIN, "a  \t b\t\tc", "a b c"},
        {C_BULL_FROM, "a  \t b", "a  \t b"},  // F_KEEP_BLANKS
        {M_SMTPWELCOME, "220  $HOST", "220  $HOST"},
        {M_WORK, "/var/work", "/var/work/"},  // F_PATH
        {M_WORK, "c:\\work\\", "c:\\work\\"},
        {M_WORK, "", ""},
        {M_SYSADMIN, nullptr, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vkc_put(c.key, c.in), 0) << c.in;
        EXPECT_STREQ(vkc_get(c.key), c.stored) << (c.in ? c.in : "(null)");
    }
    // putn appends; put replaces only the first value
    vkc_putn(M_GATEWAY, "a  b");
    vkc_putn(M_GATEWAY, "c");
    vkc_put(M_GATEWAY, "z");
    EXPECT_STREQ(vkc_get_list(M_GATEWAY), "z,c");
    vkc_putn(M_SPOOLDIR, "/spool");
    vkc_putn(M_SPOOLDIR, "/in/");
    vkc_putn(M_SPOOLDIR, "c:\\in\\");
    EXPECT_STREQ(vkc_get_list(M_SPOOLDIR), "/spool/,/in/,c:\\in\\/");

    // F_INT: put keeps the value and says so, putn refuses it
    g_err.clear();
    // A result of 2 reports a number that does not fit, yet the text stays whole: 99999999999
    // exceeds 2147483647 and vkc_get still returns all eleven digits.
    EXPECT_EQ(vkc_put(M_MAXRCVD, "99999999999"), 2);
    EXPECT_STREQ(vkc_get(M_MAXRCVD), "99999999999");
    EXPECT_EQ(g_err, "vkc_put: F_INT value too large 99999999999 becomes 2147483647\n");
    EXPECT_EQ(vkc_put(M_MAXRCVD, "40"), 0);
    EXPECT_EQ(vkc_putn(M_MAXRCVD, "abc"), 2);
    EXPECT_EQ(vkc_n(M_MAXRCVD), 1);
    EXPECT_STREQ(vkc_serrors(), "vkc_put: F_INT value too large abc becomes 0\n");
}

TEST_F(Store, TrailingSeparators)
{
    vkc_put(M_SYSADMIN, "root");
    EXPECT_EQ(add_trailing_separator(M_SYSADMIN), 0);
    EXPECT_STREQ(vkc_get(M_SYSADMIN), "root/");
    EXPECT_STREQ(remove_trailing_separator(M_SYSADMIN), "root");
    EXPECT_STREQ(vkc_get(M_SYSADMIN), "root");
    EXPECT_STREQ(remove_trailing_separator(M_LOGPATH), "./log");
    EXPECT_STREQ(vkc_get(M_LOGPATH), "./log/");  // the default itself is untouched
    // With no value to work on, removal answers null and adding leaves the text empty rather than
    // storing a lone "/".
    EXPECT_EQ(remove_trailing_separator(M_TIMEZONE), nullptr);
    add_trailing_separator(M_TIMEZONE);
    EXPECT_STREQ(vkc_get(M_TIMEZONE), "");
    EXPECT_EQ(safestrdup(nullptr), "");
    EXPECT_EQ(safestrdup("x"), "x");
}

TEST_F(Store, NumbersWithUnits)
{
    struct Case {
        int key;
        const char* value;
        double num;
        // Expected vkc_bget and vkc_kget. Units are decimal: "1.5M" is 1500000, or 1500 thousands.
        // vkc_kget drops the fraction, so 7 gives 0. A key's F_KBYTES or F_MBYTES flag supplies
        // the unit when the text has none, and an explicit "b" overrides it: for M_MAXMSG "3" is
        // 3000 but "3b" is 3.
        int b, k;
    } cases[] = {
        {M_LOGDAYS, "2k", 2000, 2000, 2},
        {M_LOGDAYS, " 2 K", 2000, 2000, 2},
        {M_LOGDAYS, "1.5M", 1500000, 1500000, 1500},
        {M_LOGDAYS, "7", 7, 7, 0},
        {M_MAXMSG, "3", 3000, 3000, 3},  // F_KBYTES
        {M_MAXMSG, "3b", 3, 3, 0},
        {M_MINSPACE, "2", 2000000, 2000000, 2000},  // F_MBYTES
        {M_LOGDAYS, "-4", -4, -4, 0},
        {M_LOGDAYS, "nope", 0, 0, 0},
    };
    for (const auto& c : cases) {
        vkc_put(c.key, c.value);
        EXPECT_DOUBLE_EQ(vkc_nget(c.key), c.num) << c.value;
        EXPECT_EQ(vkc_bget(c.key), c.b) << c.value;
        EXPECT_EQ(vkc_kget(c.key), c.k) << c.value;
    }
    vkc_put(M_LOGDAYS, "3000m");
    // Cleared after the put so that the text compared below comes from vkc_bget. 3000m is
    // 3000000000, above the int range, so vkc_bget answers the largest int; vkc_mget answers 3000,
    // which fits.
    g_err.clear();
    EXPECT_EQ(vkc_bget(M_LOGDAYS), 2147483647);
    EXPECT_EQ(g_err, "vkc_bget: value overflow returned 2147483647 instead of 3000000000.000000\n");
    EXPECT_EQ(vkc_mget(M_LOGDAYS), 3000);
    EXPECT_EQ(vkc_true(M_LOGDAYS), 0);
    vkc_put(M_LOGDATA, "TRUE");
    EXPECT_EQ(vkc_true(M_LOGDATA), 1);
    EXPECT_EQ(vkc_true(C_CHECK_CORRUPTION), 1);  // default "true"
}

TEST_F(Store, CachesFollowChanges)
{
    vkc_putn(M_RELAYTO, "a");
    vkc_putn(M_RELAYTO, "b");
    EXPECT_EQ(vkc_n(M_RELAYTO), 2);
    EXPECT_STREQ(vkc_getn(M_RELAYTO, 0), "a");
    EXPECT_STREQ(vkc_getn(M_RELAYTO, 1), "b");
    const char* joined = vkc_get_list(M_RELAYTO);
    EXPECT_STREQ(joined, "a,b");
    vkc_putn(M_RELAYTO, "c");
    EXPECT_EQ(vkc_n(M_RELAYTO), 3);
    EXPECT_STREQ(vkc_getn(M_RELAYTO, 2), "c");
    EXPECT_STREQ(vkc_get_list(M_RELAYTO), "a,b,c");
    // Index 5 of three values is a valid key with nothing to remove, hence 1 and not -1. Removing
    // index 1 closes the gap, so "c" moves from 2 to 1.
    EXPECT_EQ(vkc_removen(M_RELAYTO, 5), 1);
    EXPECT_EQ(vkc_removen(M_RELAYTO, 1), 0);
    EXPECT_STREQ(vkc_getn(M_RELAYTO, 1), "c");
    EXPECT_STREQ(vkc_get_list(M_RELAYTO), "a,c");
    EXPECT_EQ(vkc_n(M_RELAYTO), 2);
    EXPECT_EQ(vkc_match(M_RELAYTO, "c"), 1);
    EXPECT_EQ(vkc_match(M_RELAYTO, "b"), 0);
    EXPECT_EQ(vkc_match(C_VALID_USERS, "*"), 1);  // the default
    // a domain without values of its own counts none, but getn answers the global list
    int d = block("x", "/d/x");
    vkc_set_did(d);
    EXPECT_EQ(vkc_n(M_RELAYTO), 0);
    EXPECT_STREQ(vkc_getn(M_RELAYTO, 1), "c");
    EXPECT_EQ(vkc_match(M_RELAYTO, "a"), 0);
    // Removal inside the domain returns 0 without touching the global list: back in domain 0,
    // vkc_remove still counts two values.
    EXPECT_EQ(vkc_removen(M_RELAYTO, 0), 0);
    vkc_set_did(0);
    EXPECT_EQ(vkc_remove(M_RELAYTO), 2);
    EXPECT_EQ(vkc_n(M_RELAYTO), 0);
    EXPECT_STREQ(vkc_get_list(M_RELAYTO), "");
}

// Each step changes the values of a key in some way; the cached answers of
// vkc_n, vkc_getn and vkc_get_list must follow every one of them.
TEST_F(Store, EveryKindOfChangeReachesTheCachedAnswers)
{
    // Each step starts from what the previous one left, so the order of the rows matters;
    // inserting one changes the lists expected after it.
    struct Step {
        const char* what;
        void (*change)();
        const char* list;  // vkc_get_list(M_SPOOLDIR) in domain 0 afterwards
    } steps[] = {
        {"append", [] { vkc_putn(M_SPOOLDIR, "/a"); }, "/a/"},
        {"append again", [] { vkc_putn(M_SPOOLDIR, "/b/"); }, "/a/,/b/"},
        {"replace the first", [] { vkc_put(M_SPOOLDIR, "/z"); }, "/z/,/b/"},
        {"cut a separator in place", [] { remove_trailing_separator(M_SPOOLDIR); }, "/z,/b/"},
        {"add it again", [] { add_trailing_separator(M_SPOOLDIR); }, "/z/,/b/"},
        {"remove one", [] { vkc_removen(M_SPOOLDIR, 0); }, "/b/"},
        {"remove all", [] { vkc_remove(M_SPOOLDIR); }, ""},
        {"append after removal", [] { vkc_putn(M_SPOOLDIR, "/c"); }, "/c/"},
        {"clear", [] { vkc_clear(); }, ""},
    };
    // The caches are filled before each change because a setter that forgot to drop one would go
    // unnoticed if nothing had been cached yet.
    for (const auto& s : steps) {
        // fill every cache first
        std::string want = s.list;
        int n = want.empty() ? 0 : (int)std::count(want.begin(), want.end(), ',') + 1;
        (void)vkc_n(M_SPOOLDIR);
        for (int i = 0; vkc_getn(M_SPOOLDIR, i); i++) {
        }
        (void)vkc_get_list(M_SPOOLDIR);
        s.change();
        EXPECT_STREQ(vkc_get_list(M_SPOOLDIR), s.list) << s.what;
        EXPECT_EQ(vkc_n(M_SPOOLDIR), n) << s.what;
        std::string joined;
        for (int i = 0; const char* v = vkc_getn(M_SPOOLDIR, i); i++) joined += (i ? "," : "") + std::string(v);
        EXPECT_EQ(joined, want) << s.what;
    }
    // the legacy count follows new blocks too
    EXPECT_EQ(vkc_n(M_VDOMAIN), 0);
    block("x", "/d/x");
    EXPECT_EQ(vkc_n(M_VDOMAIN), 1);
    EXPECT_STREQ(vkc_get_list(M_VDOMAIN), "px .x x /d/x/");
    block("y", nullptr);
    EXPECT_EQ(vkc_n(M_VDOMAIN), 2);
    EXPECT_STREQ(vkc_get_list(M_VDOMAIN), "px .x x /d/x/,py .y y");
}

TEST_F(Store, GetListSaysWhatItThinksOfTheKey)
{
    std::string dbg;
    // The callback is a plain function pointer, so the lambda cannot capture dbg and reaches it
    // through a static pointer.
    static std::string* sink;
    sink = &dbg;
    vkc_emsg(cap_err, nullptr, [](const char* t) { *sink += t; });
    EXPECT_STREQ(vkc_get_list(-3), "");
    EXPECT_STREQ(vkc_get_list(M_SYSADMIN), "");
    EXPECT_EQ(g_err, "vkc_get_list: Invalid id passed -3\nvkc_get_list: Not F_MULTI sysadmin\n"
                     "vkc_get_list: Not F_COMMA_SEP sysadmin\n");
    EXPECT_EQ(dbg, "vkc_get_list: returned empty list\n");
    EXPECT_STREQ(vkc_get_list(C_VALID_USERS), "*");
    // Detached here because dbg is gone by the time TearDown runs, and sink would then point at a
    // dead string.
    vkc_emsg(nullptr, nullptr, nullptr);
}

TEST_F(Store, ClearForgetsEverything)
{
    block("x", "/d/x");
    vkc_put(M_LOGDAYS, "5");
    vk_smsg("something %d", 1);
    EXPECT_STREQ(vkc_serrors(), "something 1\n");
    vkc_set_did(1);
    EXPECT_GE(vkc_clear(), 6);
    EXPECT_EQ(vkc_get_did(), 0);
    EXPECT_EQ(vkc_get_nvdid(), 1);
    EXPECT_STREQ(vkc_serrors(), "");
    EXPECT_STREQ(vkc_get(M_LOGDAYS), "14");
    EXPECT_EQ(vkc_n(M_VDOMAIN), 0);
}

TEST_F(Store, MessagesEndWithOneNewlineAndLongOnesAreMarked)
{
    vk_emsg("plain");
    vk_emsg("has %s\n", "newline");
    vk_emsg("%s", "");
    vk_emsg("%s", std::string(600, 'x').c_str());
    // The empty message adds nothing, not even a newline. The 600 characters are cut to 505 plus
    // "..." and the newline, 509 in all.
    EXPECT_EQ(g_err, "plain\nhas newline\n" + std::string(505, 'x') + "...\n");
    g_err.clear();
    EXPECT_EQ(vk_smsg("100%% %s", "sure"), 1);
    EXPECT_EQ(g_err, "100% sure\n");
    EXPECT_STREQ(vkc_serrors(), "100% sure\n");
}

TEST_F(Store, SecretsAreKnown)
{
    for (int k : {M_RAS_PASSWORD, C_MAN_PSWD, M_AUTHOUT, C_HALVANE_PASSWORD, C_MAN_DEFAULT_PSWD})
        EXPECT_EQ(vkc_is_secret(k), 1) << vkc_name(k);
    EXPECT_EQ(vkc_is_secret(C_HALVANE_ACCOUNT), 0);
    EXPECT_EQ(vkc_is_secret(C_LOG_PASSWORDS), 0);
    EXPECT_STREQ(vkc_show(C_MAN_DEFAULT_PSWD), "");  // nothing to hide
    vkc_put(C_MAN_DEFAULT_PSWD, "pw");
    // Two characters come out as four x's, so the shown text does not give this value's length
    // away; the empty secret above is shown as empty.
    EXPECT_STREQ(vkc_show(C_MAN_DEFAULT_PSWD), "xxxx");
}

}  // namespace
