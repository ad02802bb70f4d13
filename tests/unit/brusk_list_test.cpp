// List definitions, counters, members and the address operations.
#include "brusk/lib.h"
#include "brusk_fixture.h"
#include "common/libhooks.h"

using namespace brusk;

namespace {

// Adds nothing to the common fixture; it only gives these tests a group name of their own.
class BruskList : public BruskDir {};

TEST_F(BruskList, ReadsListsIntoAReversedChain) {
    // Settings before the first list line belong to no list, so the ignored moderator must not
    // turn up. Leading blanks and tabs are skipped and keywords match in any case. A list line
    // without a value still starts a list, one without a name.
    define("# lists of the test\n"
          "moderator ignored@before.example\n"
          "list first\n"
          "  moderator a@x.example\n"
          "\tmoderator b@x.example\n"
          "title A list\n"
          "drop_path /elsewhere\n"
          "subject_prefix\n"
          "list\n"
          "LIST second@lists.example.org\n"
          "domain other.example\n"
          "Archive true\n");
    ASSERT_EQ(lists().size(), 3u);
    // New lists go to the front, so the last one in the file comes first and is also list_top.
    List* second = lists()[0].get();
    List* bare = lists()[1].get();
    List* first = lists()[2].get();
    EXPECT_EQ(list_top(), second);
    // A setting given twice in one list is joined with a comma instead of being replaced.
    EXPECT_EQ(l_str(first, L_MODERATOR), "a@x.example,b@x.example");
    EXPECT_EQ(l_str(first, L_TITLE), "A list");
    // A keyword without a value leaves the setting unset, which is not the same as an empty text.
    EXPECT_FALSE(first->values[L_SUBJECT_PREFIX].has_value());
    EXPECT_FALSE(bare->values[L_LIST].has_value());
    // The domain inside the list name wins over the separate domain line.
    EXPECT_EQ(l_str(second, L_DOMAIN), "lists.example.org");
    EXPECT_TRUE(l_true(second, L_ARCHIVE));
    // Reading the definition also creates the list's directory; dots in the name become
    // underscores there.
    EXPECT_TRUE(std::filesystem::is_directory(top + "/second@lists_example_org"));
    EXPECT_NE(logtext().find("info: Found List (first)\n"), std::string::npos);
    // found by the whole value in any case, not by the name alone
    EXPECT_EQ(list_find_name("SECOND@Lists.Example.Org"), second);
    EXPECT_EQ(list_find_name("second"), nullptr);
}

TEST_F(BruskList, JoinedValuesKeepTwoHundredCharactersOfEachPart) {
    std::string a(250, 'a'), b(250, 'b');
    // Each part is cut on its own before joining: 250 and 250 characters become 200, a comma and
    // 200, so the second part is not lost.
    define("list long\nfooter " + a + "\nfooter " + b + "\n");
    EXPECT_EQ(l_str(list_top(), L_FOOTER), std::string(200, 'a') + "," + std::string(200, 'b'));
}

// A definition with extra settings, and the three addresses expected from it.
struct AddrCase {
    const char* lists;     // lists.dat
    const char* conf;      // extra settings
    const char* email, *request, *bounce;
};
// The domain comes from the list name, then the domain line, then brusk_domain and last
// host_domain. A from value replaces the name in the post and request addresses but never in the
// bounce address. If it contains a domain it is used whole, without -request.
const AddrCase kAddrCases[] = {
    {"list dev\ndomain lists.example\n", "", "dev@lists.example", "dev-request@lists.example",
     "dev-bounce@lists.example"},
    {"list dev@a.example\ndomain b.example\n", "", "dev@a.example", "dev-request@a.example",
     "dev-bounce@a.example"},
    {"list dev\ndomain lists.example\nfrom talk\n", "", "talk@lists.example", "talk-request@lists.example",
     "dev-bounce@lists.example"},
    {"list dev\ndomain lists.example\nfrom talk@elsewhere.example\n", "", "talk@elsewhere.example",
     "talk@elsewhere.example", "dev-bounce@lists.example"},
    {"list dev\n", "host_domain host.example\n", "dev@host.example", "dev-request@host.example",
     "dev-bounce@host.example"},
    {"list dev\n", "host_domain host.example\nbrusk_domain brusk.example\n", "dev@brusk.example",
     "dev-request@brusk.example", "dev-bounce@brusk.example"},
};

TEST_F(BruskList, ThreeAddresses) {
    for (const auto& c : kAddrCases) {
        settings(c.conf);
        define(c.lists);
        EXPECT_EQ(list_email(list_top()), c.email) << c.lists;
        EXPECT_EQ(list_request(list_top()), c.request) << c.lists;
        EXPECT_EQ(list_bounce(list_top()), c.bounce) << c.lists;
    }
    // The new settings replace those of the last case, so brusk_domain no longer applies. A null
    // list stands for the general address, where posts and requests share one name.
    settings("host_domain host.example\n");
    EXPECT_EQ(list_email(nullptr), "listserv@host.example");
    EXPECT_EQ(list_request(nullptr), "listserv@host.example");
    EXPECT_EQ(list_bounce(nullptr), "listserv-bounce@host.example");
}

struct NumCase {
    const char* line;
    long max_size, per_hour;
};
// max_size is given in thousands, so 100 means 100000, and 0 falls back to 40000. For
// max_per_user, k and m multiply by a thousand and a million; 0 is kept as 0, while a negative
// number falls back to 200.
const NumCase kNumCases[] = {
    {"", 40000, 200},
    {"max_size 100\nmax_per_user 2k\n", 100000, 2000},
    {"max_size 0\nmax_per_user 0\n", 40000, 0},
    {"max_per_user 3m\n", 40000, 3000000},
    {"max_per_user -5\n", 40000, 200},
    {"max_per_user 15\n", 40000, 15},
};

TEST_F(BruskList, SizeAndHourlyLimits) {
    for (const auto& c : kNumCases) {
        define(std::string("list dev\n") + c.line);
        EXPECT_EQ(list_max_size(list_top()), c.max_size) << c.line;
        EXPECT_EQ(max_per_hour(list_top()), c.per_hour) << c.line;
    }
    // A null list is allowed and reads as 0.
    EXPECT_EQ(l_num(nullptr, L_MAX_SIZE), 0);
    define("list dev\ninvisible yes\nbounce_remove false\n");
    // Any of three states can occur: "yes" counts as not false, "false" does not, and a setting
    // that is absent does not either.
    EXPECT_TRUE(l_notfalse(list_top(), L_INVISIBLE));
    EXPECT_FALSE(l_notfalse(list_top(), L_BOUNCE_REMOVE));
    EXPECT_FALSE(l_notfalse(list_top(), L_ARCHIVE));
}

TEST_F(BruskList, CountersSurviveAReload) {
    // Lines that cannot be used are passed over: one without a keyword, one with a number short,
    // and one with the index 25. A tab as separator and a carriage return at the end are accepted.
    write("dev/info.dat", "garbage line\nstats 3 4\nstats 25 1 1\nupto\t12\r\nstats 9 5 6\n");
    define("list dev\n");
    List* dev = list_top();
    EXPECT_EQ(dev->upto, 12);
    EXPECT_EQ(dev->stats_n[9], 5);
    // One call adds 1 to the count and 1234 to the size, giving the "stats 0 1 1234" line below.
    // The next call shows that a null list is accepted and changes nothing.
    stats_add(dev, S_LIST, 1234);
    stats_add(nullptr, S_LIST, 1);
    // The reload must save the counters before it reads the lists again. The list is then fetched
    // anew through list_top, not through the old pointer.
    ASSERT_EQ(list_reload(top + "/lists.dat"), 1);
    // Only the counters 0 to 6 are written, so the values read for index 9 are not carried over.
    EXPECT_EQ(read("dev/info.dat"),
              "upto 12\nstats 0 1 1234\nstats 1 0 0\nstats 2 0 0\nstats 3 0 0\nstats 4 0 0\n"
              "stats 5 0 0\nstats 6 0 0\n");
    EXPECT_EQ(list_top()->stats_k[S_LIST], 1234);
    // nothing but the file itself is left in the directory
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(top + "/dev")) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST_F(BruskList, MembersFileRoundTrip) {
    define("list dev\n");
    // Fields may come in any order, and an unknown one is logged without losing the member. The
    // line with a quoted name and angle brackets is accepted as well. A member whose address has
    // no @ is refused, so three of the five entries remain.
    write("dev/users.lst",
          "# members\n"
          "\n"
          "u:ann@example.org\tf:Ann Smith\tp:\tt:0\n"
          "u:bob@mail.example.org\tt:5\tx:odd\tp:4711\tf:Bob\n"
          "u:nobody\tf:No Address\tp:\tt:0\n"
          "\"Carl Jones\" <carl@example.org>\tmore\n"
          "dora without address\n");
    List* dev = list_top();
    Users users = users_read(dev);
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(l_current_users(dev), 3);
    // Members are added at the front, so the last usable line of the file comes first.
    EXPECT_EQ(users[0].name, "carl@example.org");
    EXPECT_EQ(users[0].full, "Carl Jones");
    EXPECT_EQ(users[1].name, "bob@mail.example.org");
    EXPECT_EQ(users[1].pass, "4711");
    // The t: value is a sum of flags: 5 is 1 for digest plus 4 for holiday, without the 2 for
    // disabled.
    EXPECT_TRUE(users[1].isdigest && users[1].isholiday && !users[1].disabled);
    EXPECT_EQ(users[2].full, "Ann Smith");
    std::string log = logtext();
    EXPECT_NE(log.find("info: Uknown user setting (x:odd)\n"), std::string::npos);
    EXPECT_NE(log.find("Invalid address in password file\n"), std::string::npos);
    EXPECT_NE(log.find("not reading in user {nobody}\n"), std::string::npos);

    // Writing follows the chain and uses one fixed field order. The unknown x: field and the text
    // after carl's address are gone.
    ASSERT_EQ(users_write(dev, users), 1);
    EXPECT_EQ(read("dev/users.lst"),
              "u:carl@example.org\tf:Carl Jones\tp:\tt:0\n"
              "u:bob@mail.example.org\tf:Bob\tp:4711\tt:5\n"
              "u:ann@example.org\tf:Ann Smith\tp:\tt:0\n");
    // reading back reverses once more
    Users again = users_read(dev);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0].name, "ann@example.org");
}

TEST_F(BruskList, MembersFileElsewhereIsCreatedWithItsDirectory) {
    define("list dev.team\npath " + top + "/members\n");
    // The path setting moves the members file to another place, below a directory named after the
    // list with its dot changed to an underscore.
    List* dev = list_top();
    EXPECT_EQ(users_path(dev), top + "/members/dev_team/users.lst");
    // A members file that does not exist yet gives an empty chain.
    EXPECT_TRUE(users_read(dev).empty());
    Users chain;
    // The last three arguments are digest, disabled and holiday; disabled alone is written as t:2.
    users_add(chain, "eve@example.org", "Eve", "", 0, 1, 0);
    ASSERT_EQ(users_write(dev, chain), 1);
    EXPECT_EQ(read("members/dev_team/users.lst"), "u:eve@example.org\tf:Eve\tp:\tt:2\n");
}

TEST_F(BruskList, ChainOperations) {
    // a and e are plain members, b takes digests, c takes digests but is disabled, and d is on
    // holiday.
    Users chain;
    users_add(chain, "a@example.org", "", "", 0, 0, 0);
    users_add(chain, "b@example.org", "", "", 1, 0, 0);
    users_add(chain, "c@example.org", "", "", 1, 1, 0);
    users_add(chain, "d@example.org", "", "", 0, 0, 1);
    users_add(chain, "e@mail.example.org", "", "", 0, 0, 0);
    EXPECT_EQ(chain.front().name, "e@mail.example.org");

    // Leaves out digest, disabled and holiday members, so only a and e remain. The order turns
    // round: e is first in the chain, a is first here.
    Users normal = users_normal(chain);
    ASSERT_EQ(normal.size(), 2u);
    EXPECT_EQ(normal[0].name, "a@example.org");  // reversed
    // c is missing although it takes digests, because it is disabled.
    Users digest = users_digest(chain);
    ASSERT_EQ(digest.size(), 1u);
    EXPECT_EQ(digest[0].name, "b@example.org");

    // The search ignores case and accepts one more part in front of the domain, so the address
    // with mail. is found.
    ASSERT_NE(users_find(chain, "E@Example.Org"), nullptr);
    EXPECT_EQ(users_find(chain, "E@Example.Org")->name, "e@mail.example.org");
    EXPECT_EQ(users_find(chain, "x@example.org"), nullptr);
    // Gives the number removed, so a repeated call yields 0. Four of five are left, which also
    // shows that the two selections above took nothing out of the chain.
    EXPECT_EQ(users_del(chain, "A@EXAMPLE.ORG"), 1);
    EXPECT_EQ(users_del(chain, "a@example.org"), 0);
    EXPECT_EQ(chain.size(), 4u);
    EXPECT_NE(logtext().find("user (a@example.org) has been removed off of list"), std::string::npos);
}

TEST_F(BruskList, MemberCacheLivesTwoSeconds) {
    define("list dev\n");
    write("dev/users.lst", "u:ann@example.org\tf:\tp:\tt:0\n");
    // Set before the first read, so that the age of the cache is measured in fake time from the
    // start.
    lib_clock_fake(true, 1000000);
    List* dev = list_top();
    EXPECT_EQ(list_users_read(dev).size(), 1u);
    write("dev/users.lst", "");
    // At exactly two seconds the cached member is still returned although the file is already
    // empty. Only at three seconds is the file read again.
    lib_clock_advance_ms(2000);
    EXPECT_EQ(list_users_read(dev).size(), 1u);  // still the cache
    lib_clock_advance_ms(1000);
    EXPECT_EQ(list_users_read(dev).size(), 0u);  // read again
    Users changed;
    users_add(changed, "new@example.org", "", "", 0, 0, 0);
    // The new chain is returned at once, without any time passing.
    list_users_set(dev, changed);
    EXPECT_EQ(list_users_read(dev).front().name, "new@example.org");
    lib_clock_fake(false);
}

TEST_F(BruskList, ModeratorTest) {
    // The value mixes a comma and a tab as separators, and its first entry has a name and angle
    // brackets. Only the addresses are compared, in any case.
    define("list dev\nmoderator  Boss <BOSS@Example.org>, deputy@example.org\tthird@example.org\n");
    const List* dev = list_top();
    EXPECT_TRUE(list_ismod(dev, "boss@example.org"));
    EXPECT_TRUE(list_ismod(dev, "THIRD@example.org"));
    EXPECT_FALSE(list_ismod(dev, "member@example.org"));
    // While this switch is on, any address counts as a moderator. It is not tied to a list, so it
    // is turned off again at the end.
    list_setmod(1);
    EXPECT_TRUE(list_ismod(dev, "member@example.org"));
    list_setmod(0);
}

struct TextCase { const char* in; const char* out; };
// An address in angle brackets is preferred, so the comma inside a quoted name does no harm.
// Otherwise quotes and any text behind the address are dropped. Text without an address comes back
// unchanged.
const TextCase kFixEmail[] = {
    {"Fred Bloggs <fred@example.org>", "fred@example.org"},
    {"\"Bloggs, Fred\" <fred@example.org>", "fred@example.org"},
    {"\"fred@example.org\" extra", "fred@example.org"},
    {"fred@example.org (Fred)", "fred@example.org"},
    {"no address here", "no address here"},
    {"", ""},
};
// Gives the name in front of the address without double or single quotes, and an empty text for a
// bare address.
const TextCase kFixFrom[] = {
    {"Fred Bloggs <fred@example.org>", "Fred Bloggs"},
    {"\"Fred 'the' Bloggs\"\t<fred@example.org>", "Fred the Bloggs"},
    {"fred@example.org", ""},
};
const TextCase kShorten[] = {
    {"ann@mail.example.org", "ann@example.org"},
    {"ann@example.org", "ann@org"},
    {"ann@localhost", "ann@localhost"},
    {"ann", "ann"},
};

TEST(BruskLib, AddressTexts) {
    for (const auto& c : kFixEmail) EXPECT_EQ(fix_email(c.in), c.out) << c.in;
    for (const auto& c : kFixFrom) EXPECT_EQ(fix_from(c.in), c.out) << c.in;
    for (const auto& c : kShorten) EXPECT_EQ(email_shorten(c.in), c.out) << c.in;
    // The result is cut at 200 characters, here before the @ is reached, so a very long address
    // does not come back whole.
    EXPECT_EQ(fix_email(std::string(300, 'a') + "@b").size(), 200u);
}

struct RoughCase { const char* a; const char* b; bool want; };
// Addresses match in any case, and one side may have a single extra part in front of its domain.
// Two extra parts, as in a.mail.example.org, are too many.
const RoughCase kRough[] = {
    {"Ann@Example.org", "ann@example.org", true},
    {"ann@mail.example.org", "ANN@example.org", true},
    {"ann@example.org", "ann@mail.example.org", true},
    {"ann@a.mail.example.org", "ann@example.org", false},
    {"ann@example.org", "bob@example.org", false},
};

TEST(BruskLib, RoughMatch) {
    for (const auto& c : kRough) EXPECT_EQ(rough_match(c.a, c.b), c.want) << c.a << " " << c.b;
}

}  // namespace

namespace {

class BruskLang : public BruskDir {};

TEST_F(BruskLang, EachListSelectsItsTranslation) {
    // The file holds pairs of lines, the original text and then its translation.
    write("german.txt", "You are not a member\nSie sind kein Mitglied\n");
    define("list plain\nlist de\nlanguage_file german.txt\n");
    List* de = list_find_name("de");
    List* plain = list_find_name("plain");
    // lang_get takes no list, so the translation has to be selected before texts are fetched.
    list_lang_change(de);
    EXPECT_STREQ(lang_get("You are not a member"), "Sie sind kein Mitglied");
    // Changing to a list without a language_file must bring back the original text, or the German
    // of the last list would stay in use.
    list_lang_change(plain);
    EXPECT_STREQ(lang_get("You are not a member"), "You are not a member");
}

}  // namespace
