// Alias table tests: the bucket function and the blank rule, alias source
// files as the compiled table reads them back, the domain, global and
// "nocare" lookups with the case rule, the suffix completion, the list
// records of lists.dat, and the change check that rebuilds the table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "common/libhooks.h"
#include "common/listdrop.h"
#include "tests/unit/tolmar_lib_fixture.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/hash.h"

using namespace tolmar;

namespace {

// Writes small alias sources, compiles them into the table and checks what get_alias reads back.
// build() replaces the whole configuration, prepares the domain table and then runs alias_init;
// get() does the lookup and joins the targets with commas. The reload test sets file times by hand
// against a faked clock, so that rebuilds depend on chosen seconds and not on the speed of the
// machine. The AliasHash tests call the bucket and blank functions directly and need no table.
class AliasTest : public tolmar_test::SupportTest {
protected:
    bool started = false;  // the logs are open

    void TearDown() override {
        // Runs first, while the logs, the configuration and the directory still exist; the base
        // class removes all three.
        alias_init(0);
        SupportTest::TearDown();
    }

    std::string write(const std::string& name, const std::string& text) {
        std::string p = dir + name;
        std::ofstream(p) << text;
        return p;
    }

    // build - configuration with the sysadmin and extra, then the table
    void build(const std::string& extra) {
        std::string text = "sysadmin boss@mail.test.example\nhost_domain mail.test.example\n" + extra;
        // Only the first build opens the logs; later ones in the same test just read a new
        // configuration, so one log covers them all.
        if (started)
            conf(text);
        else
            start_log(text);
        started = true;
        tolmar::verbose = 1;
        tolmar::lib_prepdomtable(0);
        alias_init(1);
    }

    // A null dom asks for the global aliases, a name for those of that domain, and "nocare" for
    // both.
    std::string get(const std::string& name, const char* dom = nullptr) {
        std::string bf;
        int r = get_alias(name, bf, dom);
        // The return value has to agree with the text: 1 with targets, 0 with an empty result.
        EXPECT_EQ(r, bf.empty() ? 0 : 1) << name;
        return bf;
    }

    static void set_mtime(const std::string& path, time_t t) {
        // Both times get zero nanoseconds, so comparisons with the fake clock's whole seconds are
        // exact.
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
    }
};

// abc and ABC must share bucket 242, or a lookup in another case would search the wrong chain. The
// byte 0xE9 counts as -23 and not 233, so switching to unsigned characters would move such names
// to other buckets.
TEST(AliasHash, BucketsIgnoreCaseAndTakeBytesAsSigned) {
    struct Case {
        const char* name;
        int bucket;
    } cases[] = {
        {"", 0}, {"a", 97}, {"abc", 242}, {"ABC", 242}, {"Postmaster", 226}, {"listserv", 252},
        {"\xe9t\xe9", 578}, {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 736},
    };
    for (const auto& c : cases) EXPECT_EQ(hash_number(c.name), c.bucket) << c.name;
}

// A blank outside quotes vanishes even between words, so "b\tc" becomes "bc". In x"y"z w the first
// quote opens and is dropped; the second is followed by z, so it stays as text and the quoting
// runs on, which keeps the blank before w.
TEST(AliasHash, BlanksGoOutsideQuotes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {" a , b\tc ", "a,bc"},
        {"\"a b\" c", "a bc"},
        {"\"|/bin/prog one two\",x y", "|/bin/prog one two,xy"},
        {"x\"y\"z w", "xy\"z w"},  // a quote not followed by a blank or comma stays inside
        {"\"open to the end", "open to the end"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        strip_spaces(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

// A line that starts with a blank continues the record above it; a comment between them ends the
// record, and with no record before it the line is dropped. Records of the same name are joined
// with the latest first. A name written in a single case answers every spelling, while a mixed one
// answers only its own: bob finds BOB and bob, and Bob finds those and Bob.
TEST_F(AliasTest, SourceFilesAsTheTableReadsThemBack) {
    struct Case {
        const char* first;   // the first alias file
        const char* second;  // a second one, read later
        const char* name;
        const char* targets;
    } cases[] = {
        {"team: a\n\t,b\n  ,c\n", "", "team", "a,b,c"},
        {"team: a\n# a note\n\t,b\n", "", "team", "a"},
        {"\tstray\nteam:a\n", "", "team", "a"},
        {"junk line\nteam:a\n", "", "junk", ""},
        {"prog: \"|/bin/prog one two\"\n", "", "prog", "|/bin/prog one two"},
        {"dup:one\n", "dup:two\n", "dup", "two,one"},
        {"dup:one\r\nother:x\r\n", "dup:two\n", "dup", "two,one"},
        {"empty:\nempty: x\n", "", "empty", "x"},
        {"Bob:exact\nbob:lower\nBOB:upper\n", "", "bob", "upper,lower"},
        {"Bob:exact\nbob:lower\nBOB:upper\n", "", "Bob", "upper,lower,exact"},
        {"", "", "postmaster", "boss@mail.test.example"},
        {"", "", "POSTMASTER", "boss@mail.test.example"},
    };
    for (const auto& c : cases) {
        std::string a = write("a1", c.first), b = write("a2", c.second);
        // The module reads every alias_file value; the key holds one per
        // configuration line, so the second comes from the store.
        build("alias_file " + a + "\n");
        vkc_putn(M_FILE_ALIAS, b.c_str());
        // build() compiled only the first file; this second pass takes in the value just added.
        alias_init(0);
        EXPECT_EQ(get(c.name), c.targets) << c.first << "|" << c.second;
    }
    // A record longer than any line of its source comes back whole.
    std::string longlist;
    for (int i = 0; i < 600; ++i) longlist += "\t,user" + std::to_string(i) + "@far.example\n";
    build("alias_file " + write("a1", "big:first@far.example\n" + longlist) + "\n");
    std::string all = get("big");
    // Each of the 600 continuation lines loses its tab and its newline, two characters, while its
    // comma stays as the separator.
    EXPECT_EQ(all.size(), std::string("first@far.example").size() + longlist.size() - 2 * 600);
    EXPECT_EQ(all.substr(all.size() - 19), "user599@far.example");
}

TEST_F(AliasTest, DomainGlobalAndNocareLookups) {
    std::string g = write("global", "sales: g@far.example\n");
    std::string da = write("doma", "sales: dom-a\n");
    std::string star = write("star", "any: star@far.example\n");
    // The * file answers for any domain, but a domain lookup does not fall back to the global
    // file: sales at b.example finds nothing. With "nocare" the domain's targets come before the
    // global ones. The postmaster alias made from sysadmin is global only.
    build("alias_file " + g + "\nalias_file_domain a.example " + da + "\nalias_file_domain * " + star + "\n");
    struct Case {
        const char* name;
        const char* dom;
        const char* targets;
    } cases[] = {
        {"sales", nullptr, "g@far.example"},
        {"sales", "a.example", "dom-a"},
        {"SALES", "A.Example", "dom-a"},
        {"sales", "b.example", ""},
        {"sales", "nocare", "dom-a,g@far.example"},  // a domain target stands as it is
        {"any", "whatever.example", "star@far.example"},
        {"any", nullptr, ""},
        {"Postmaster", "a.example", ""},
        {"Postmaster", "nocare", "boss@mail.test.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(get(c.name, c.dom), c.targets) << c.name << " " << (c.dom ? c.dom : "-");
}

TEST_F(AliasTest, SuffixCompletesEveryUnqualifiedTarget) {
    std::string g = write("global",
                          "one: ann@sales\n"
                          "team: ann@sales, bob@sales, cyd@far.example, \"|/bin/x a@sales\", dot@branch\n"
                          "bare: ann\n");
    build("alias_file " + g + "\nalias_file_domain sales /nonexistent corp.example\n"
          "alias_file_domain branch /nonexistent .corp.example\nalias_file_domain other /nonexistent\n");
    EXPECT_EQ(get("one"), "ann@sales.corp.example");
    EXPECT_EQ(get("team"),
              "ann@sales.corp.example,bob@sales.corp.example,cyd@far.example,|/bin/x a@sales,"
              "dot@branch.corp.example");
    EXPECT_EQ(get("bare"), "ann");
}

TEST_F(AliasTest, ListRecordsFromListsDat) {
    std::string bp = dir + "brusk/";
    mkdir(bp.c_str(), 0755);
    // A domain line belongs to the list above it and applies only if that list has no @ of its
    // own: withdom keeps lists.example, indented gets ind.example, and atonly@ ends up with none.
    // Keywords match in any case but only as whole words, so list_global and listserv make no
    // list. The last drop_path wins, also over the one in the main configuration.
    write("brusk/lists.dat",
          "# lists of this host\n"
          "domain before.example\n"
          "list plain\n"
          "title A plain list\n"
          "list withdom@lists.example\n"
          "domain later.example\n"
          "   \tlist indented\n"
          "domain ind.example\n"
          "list_global true\n"
          "listserv something\n"
          "LIST upper  \r\n"
          "list atonly@\n"
          "domain ignored.example\n"
          "list bad:name\n"
          "drop_path /first/drop\n"
          "drop_path " + dir + "ldrop\n");
    // hash_spool 2 puts two one-letter directories before the file name. They come from the list
    // name even when a domain is put in front of it, so withdom is under w/i/. The robot gets a
    // drop of its own too.
    build("brusk_path " + bp + "\ndrop_path " + dir + "drop/\nbrusk_robot listserv\nhash_spool 2\n");
    std::string d = dir + "ldrop/";
    struct Case {
        const char* name;
        const char* dom;
        std::string targets;
    } cases[] = {
        {"plain", nullptr, d + "p/l/plain"},
        {"plain-request", nullptr, d + "p/l/plain-request"},
        {"plain-bounce", nullptr, d + "p/l/plain-bounce"},
        {"withdom", "lists.example", d + "w/i/lists.examplewithdom"},
        {"withdom-bounce", "lists.example", d + "w/i/lists.examplewithdom-bounce"},
        {"withdom", nullptr, ""},
        {"withdom", "later.example", ""},
        {"indented-request", "ind.example", d + "i/n/indented-request"},
        {"upper", nullptr, d + "u/p/upper"},
        {"atonly", nullptr, d + "a/t/atonly"},
        {"true", nullptr, ""},
        {"something", nullptr, ""},
        {"listserv", nullptr, d + "l/i/listserv"},
        {"bad", nullptr, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(get(c.name, c.dom), c.targets) << c.name;
    // The records name exactly the drops the list server takes.
    ListDrops drops;
    // The 2 repeats hash_spool, so both sides work out the path with the same number of directory
    // levels.
    ASSERT_EQ(list_drop_paths(d, "withdom", "lists.example", 0, "", 2, drops), 1);
    EXPECT_EQ(get("withdom-request", "lists.example"), drops.request);
    EXPECT_NE(main_log().find("** Opened " + bp + "lists.dat"), std::string::npos);
    EXPECT_NE(main_log().find("list (bad:name) of " + bp + "lists.dat gets no addresses"), std::string::npos);
}

TEST_F(AliasTest, ListDropDirectoryAndAMissingFile) {
    std::string bp = dir + "brusk/";
    mkdir(bp.c_str(), 0755);
    write("brusk/lists.dat", "list one\n");
    build("brusk_path " + bp + "\ndrop_path " + dir + "drop\nwritetofile_default_user -1\n");
    // drop_path was given without a final slash and hash_spool was not set, so one slash is added
    // and no letter directories.
    EXPECT_EQ(get("one"), dir + "drop/one");
    EXPECT_NE(main_log().find("*** Warning *** writetofile_default_user is -1: mail to the lists of"),
              std::string::npos);
    unlink((bp + "lists.dat").c_str());
    // A missing lists.dat costs only the list records; the rest of the table is still built.
    build("brusk_path " + bp + "\ndrop_path " + dir + "drop\n");
    EXPECT_EQ(get("one"), "");
    EXPECT_EQ(get("postmaster"), "boss@mail.test.example");
    EXPECT_NE(main_log().find("** Couldn't open " + bp + "lists.dat: "), std::string::npos);
}

TEST_F(AliasTest, UnwritableWorkDirectoryLeavesNoAliases) {
    // A directory where the new compiled file would go: no file can be made.
    mkdir((dir + "aliases.vkl.new").c_str(), 0755);
    // A directory of that name stops even root, whom permission bits would not. With no compiled
    // file even the generated postmaster alias is missing.
    build("");
    EXPECT_EQ(get("postmaster"), "");
    EXPECT_NE(main_log().find("*** Error *** TOLMAR cannot open copy of alias file (" + dir + "aliases.vkl)"),
              std::string::npos);
}

TEST_F(AliasTest, ChangedSourcesRebuildTheTable) {
    const time_t t0 = 1700000000;
    lib_clock_fake(true, t0);
    std::string a = write("a1", "x: one\n");
    std::string bp = dir + "brusk/";
    mkdir(bp.c_str(), 0755);
    std::string conftext = "alias_file " + a + "\nbrusk_path " + bp + "\ndrop_path " + dir + "drop/\n";
    build(conftext);
    EXPECT_EQ(get("x"), "one");

    // A new text with an mtime before the build: no rebuild.
    write("a1", "x: two\n");
    set_mtime(a, t0 - 10);
    // The first argument is the time the sources are compared with: t0 - 10 is older than t0, so
    // the old table stays.
    alias_reload(t0, 0);
    EXPECT_EQ(get("x"), "one");
    // Touched at the second of the build or later: rebuilt.
    set_mtime(a, t0);
    // An equal time counts as changed, because a write in the same second may have come after the
    // table was read.
    alias_reload(t0, 0);
    EXPECT_EQ(get("x"), "two");

    // Deleted: one rebuild, then recorded as unreadable.
    lib_clock_fake(true, t0 + 100);
    unlink(a.c_str());
    alias_reload(t0 + 100, 0);
    EXPECT_EQ(get("x"), "");
    // Counts the failed opens of the deleted file; each rebuild tries it once, so the number shows
    // how many rebuilds took place.
    auto opens = [&]() {
        size_t n = 0, p = 0;
        std::string log = main_log();
        while ((p = log.find("Cannot open alias file " + a, p)) != std::string::npos) ++n, ++p;
        return n;
    };
    EXPECT_EQ(opens(), 1u);
    // The file is already recorded as missing, so its absence is no longer a change and no second
    // attempt is logged.
    alias_reload(t0 + 100, 0);
    EXPECT_EQ(opens(), 1u);

    // lists.dat appearing, changing and vanishing.
    std::string lists = write("brusk/lists.dat", "list one\n");
    set_mtime(lists, t0 + 50);
    // The file is dated t0 + 50, older than the time passed, so it is its appearance and not its
    // date that causes the rebuild.
    alias_reload(t0 + 100, 0);
    EXPECT_EQ(get("one"), dir + "drop/one");
    write("brusk/lists.dat", "list two\n");
    set_mtime(lists, t0 + 150);
    // t0 + 150 lies before t0 + 200, so the new text goes unnoticed here; the next call compares
    // with t0 + 100 and picks it up.
    alias_reload(t0 + 200, 0);
    EXPECT_EQ(get("two"), "");
    alias_reload(t0 + 100, 0);
    EXPECT_EQ(get("two"), dir + "drop/two");
    unlink(lists.c_str());
    // A source that vanishes forces a rebuild whatever time is passed.
    alias_reload(t0 + 200, 0);
    EXPECT_EQ(get("two"), "");

    // A source dropped from the configuration counts only with checkconf.
    std::string b = write("b1", "y: kept\n");
    set_mtime(b, t0);
    conf("alias_file " + b + "\nbrusk_path " + bp + "\n");
    lib_clock_fake(true, t0 + 300);
    // b1 is dated long before the time passed, but the table has never seen it, and a newly
    // configured source is enough for a rebuild.
    alias_reload(t0 + 300, 0);
    EXPECT_EQ(get("y"), "kept");
    conf("brusk_path " + bp + "\n");
    alias_reload(t0 + 300, 0);
    EXPECT_EQ(get("y"), "kept");
    // The file itself has not changed, so only the 1 makes the reload notice that the
    // configuration no longer names it.
    alias_reload(t0 + 300, 1);
    EXPECT_EQ(get("y"), "");
}

}  // namespace
