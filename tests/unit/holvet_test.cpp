// Tests of holvet's user file, index, password forms and request replies.
#include "keskel/holvet/holvet_log.h"
#include "keskel/holvet/holvet_pass.h"
#include "keskel/holvet/holvet_slave.h"
#include "keskel/holvet/holvet_users.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace holvet;

namespace {

// Time as holvet sees it in the fixture tests. It moves only when a test changes it, so
// once-per-second behaviour can be checked without sleeping.
time_t g_now = 1000;
time_t fake_clock() { return g_now; }

// A user file in a temp dir and the replies written to a temp file.
class HolvetFiles : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/holvet_testXXXXXX";
        dir = mkdtemp(tmpl);
        State& s = st();
        // st() is one state shared by the whole process. Assigning a fresh State drops whatever an
        // earlier test set, and the lines below then point it at this test's directory, output
        // file and clock.
        s = State{};
        s.arg_path = dir;
        s.out = std::tmpfile();
        s.clock = fake_clock;
        // Two tries with no pause between them let the missing-file case fail at once.
        s.open_tries = 2;
        s.retry_sleep = 0;
        g_now = 1000;
        free_index();
    }
    void TearDown() override {
        // The stream is closed before the state is reset, since the reset would lose the only
        // pointer to it.
        std::fclose(st().out);
        st() = State{};
        free_index();
        std::system(("rm -rf " + dir).c_str());
    }
    void write_users(const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before build_index or has_changed looks at it.
        std::ofstream(dir + "/users.dat") << text;
    }
    void load(const std::string& text) {
        write_users(text);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(build_index(), 1);
    }
    // replies - what was written since the last call
    std::string replies() {
        FILE* f = st().out;
        std::fflush(f);
        // The stream stands at its end after the writes, so its position is the number of bytes to
        // read back.
        long end = std::ftell(f);
        std::string s(static_cast<size_t>(end), '\0');
        std::rewind(f);
        if (end > 0) {
            EXPECT_EQ(std::fread(s.data(), 1, s.size(), f), s.size());
        }
        std::fclose(f);
        // A new empty file replaces the one just read, which is why each call returns only the
        // replies since the last one.
        st().out = std::tmpfile();
        return s;
    }
    std::string ask(const std::string& line) {
        do_command(line);
        return replies();
    }
    std::string log() {
        std::ifstream f(dir + "/holvet.log");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

}  // namespace

TEST(HolvetText, BucketHashSumsSignedBytesByPosition) {
    struct Case { const char* s; int bucket; };
    // The values fit a sum of each byte times 8 times its zero-based position, reduced by 2000:
    // "abc" gives 98*8 + 99*16 = 2368, so 368. The first byte weighs nothing, hence 0 for "z". The
    // byte \xff counts as -1 and gives -8, stored as 8; taken as 255 it would land in 40.
    const Case cases[] = {{"abc", 368}, {"", 0}, {"z", 0}, {"ab", 784}, {"\x01\xff", 8},
                          {"abcdefghijklmnopqrstuvwxyz", 400}};
    for (const auto& c : cases) EXPECT_EQ(str_hash(c.s, kBuckets), c.bucket) << c.s;
}

TEST(HolvetText, SplitsCompareAndQuote) {
    struct Split { const char* s; std::vector<std::string> parts; };
    // An empty last piece is dropped, but only one: "a:b:" gives two parts, while "a:b::" keeps
    // one of its two empty ones. parse_user's field count depends on this.
    const Split splits[] = {{"a:b:c", {"a", "b", "c"}}, {"a:b:", {"a", "b"}},
                            {"a::b", {"a", "", "b"}},   {"a:b::", {"a", "b", ""}},
                            {"", {}},                   {":", {""}}};
    for (const auto& c : splits) EXPECT_EQ(token_split2(c.s, ':'), c.parts) << c.s;
    EXPECT_EQ(zstrcmpnc("BoB", "bob"), 0);
    EXPECT_NE(zstrcmpnc("bob", "bobby"), 0);
    // The text comes first and the sought part second; the result is a yes or no, not a position.
    // An empty part is never found.
    EXPECT_EQ(zstrstrnc("Hello World", "O w"), 1);
    EXPECT_EQ(zstrstrnc("Hello", ""), 0);
    EXPECT_EQ(zstrstrnc("lo", "hello"), 0);
    // A double quote would end the name="..." value early in a reply, so the whole text is
    // replaced, not just the quote.
    EXPECT_EQ(quote_check("a \"b\""), "Invalid Data");
    EXPECT_EQ(quote_check("Bob Smith"), "Bob Smith");
    // Only ASCII letters are lowered; the bytes of the UTF-8 letter pass through unchanged.
    EXPECT_EQ(strlwr("ÄbC@X.Org"), "Äbc@x.org");
}

TEST(HolvetText, ReadPieceSplitsLongLinesAndKeepsCr) {
    FILE* f = std::tmpfile();
    std::string longline(1000, 'x');
    std::fputs((longline + "\nab\r\nlast").c_str(), f);
    std::rewind(f);
    std::string l;
    std::vector<std::string> got;
    while (read_piece(f, l, 998)) got.push_back(l);
    std::fclose(f);
    ASSERT_EQ(got.size(), 4u);
    // The 1000 x's come as 998 and then 2. A piece without a newline is therefore either a cut
    // line or the unterminated end of the file.
    EXPECT_EQ(got[0], std::string(998, 'x'));
    EXPECT_EQ(got[1], "xx\n");
    EXPECT_EQ(got[2], "ab\r\n");
    EXPECT_EQ(got[3], "last");
}

TEST(HolvetUsers, LineFieldRules) {
    struct Case { const char* line; bool ok; const char* user; const char* pass; const char* info; };
    // A line needs at least five fields after the split. "bob:pw:x:y:" is refused because its
    // empty fifth field is dropped, while "bob:pw:x:y:::" keeps enough of them. Everything after
    // the sixth colon is the info text, colons included. Name and group are appended to it, each
    // with a leading space, unless they are empty; a name= already in the info wins over the name
    // field. A carriage return stays in the last field.
    const Case cases[] = {
        {"Bob:pw:x:y:Bob Smith:staff", true, "bob", "pw", " name=\"Bob Smith\" usergroups=\"staff\""},
        {"bob:pw:x:y:", false, "", "", ""},
        {"bob:pw:x:y:Bob:", true, "bob", "pw", " name=\"Bob\""},
        {"bob:pw:x:y", false, "", "", ""},
        {"bob:pw:x:y:::", true, "bob", "pw", ""},
        {"bob::x:y:Full::", true, "bob", "", " name=\"Full\""},
        {"bob:pw:x:y:F:g:quota=\"5k\" a=\"b:c\"", true, "bob", "pw",
         "quota=\"5k\" a=\"b:c\" name=\"F\" usergroups=\"g\""},
        {"bob:pw:x:y:F:g:name=\"Other\"", true, "bob", "pw", "name=\"Other\" usergroups=\"g\""},
        {"bob:pw:x:y:Say \"hi\":g\"x", true, "bob", "pw",
         " name=\"Invalid Data\" usergroups=\"Invalid Data\""},
        {"bob:pw:x:y:F:g\r", true, "bob", "pw", " name=\"F\" usergroups=\"g\r\""},
        {"no colons here", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const auto& c : cases) {
        User u;
        ASSERT_EQ(parse_user(c.line, u), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(u.user, c.user) << c.line;
        EXPECT_EQ(u.pass, c.pass) << c.line;
        EXPECT_EQ(u.info, c.info) << c.line;
    }
}

TEST(HolvetPass, StoredFormsAndHash) {
    std::string stored = pass_encrypt("Secret");
    ASSERT_EQ(stored.compare(0, 2, "$1"), 0);
    struct Case { const char* p; std::string stored; int ok; };
    // Plain stored passwords compare without regard to case, "$1" ones exactly. The hashed form is
    // "$1", a salt, a dot and the hash, and the salt may have a leading space or a minus sign. An
    // empty stored password matches nothing, not even an empty one, and a "$1" value without a dot
    // is refused rather than compared as plain text.
    const Case cases[] = {
        {"secret", "Secret", 1}, {"SECRET", "secret", 1}, {"secret2", "secret", 0},
        {"", "", 0},             {"x", "", 0},            {"", "$1", 0},
        {"Secret", stored, 1},   {"secret", stored, 0},   {"Secret", "$112345", 0},
        {"", "$10.0x", pass_hash(0, "") == 0 ? 1 : 0},
        {"abc", "$1 7." + std::to_string(pass_hash(7, "abc")), 1},
        {"abc", "$1-7." + std::to_string(pass_hash(-7, "abc")), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(pass_test(c.p, c.stored), c.ok) << c.p << " vs " << c.stored;
    EXPECT_NE(pass_encrypt("Secret"), stored);  // a fresh salt each time
    // The salts include both ends of int. The smallest is written as a subtraction because
    // 2147483648 itself does not fit an int.
    for (int salt : {0, 1, -1, 2147483647, -2147483647 - 1}) {
        for (const char* s : {"", "a", "password", "\xff\xfe long text with bytes"}) {
            int h = pass_hash(salt, s);
            EXPECT_GE(h, 0);
            EXPECT_LT(h, 1000000);
            EXPECT_EQ(h, pass_hash(salt, s));
        }
    }
    EXPECT_NE(pass_hash(1, "password"), pass_hash(2, "password"));
    EXPECT_NE(pass_hash(1, "password"), pass_hash(1, "passwore"));
}

TEST_F(HolvetFiles, CheckAndLookupReplies) {
    load("# a comment:with:colons:x:y:z\n"
         "bob:pw:x:y:Bob Smith:staff\n"
         "nopass::x:y:N\n"
         "alice:" + pass_encrypt("wonder") + ":x:y::g:quota=\"10k\" fwd=\"a@x.org,b@y.org\"\n"
         "carol:old:x:y::\n"
         "carol:new:x:y:Carol\n"
         "dollar:$1nodot:x:y::\n"
         "four:p:x:y:\n"
         "dave@dom.example:pw:x:y::\n");
    // Seven, not nine: the "#" line is skipped although it has enough fields, and "four" has too
    // few. The two carol lines both count, but the later one answers, as the "old" and "new"
    // checks show.
    EXPECT_EQ(users_count(), 7);
    struct Case { const char* req; const char* reply; };
    // The command word and the user name match in any case, and the reply repeats the name as it
    // was typed. Words after the password are ignored. The double space after "config 0" appears
    // when the info itself starts with a space. "nopass" can be looked up but never checked, since
    // its stored password is empty. A name with a domain is found only in full.
    const Case cases[] = {
        {"check Bob pw", "+OK Bob config 0  name=\"Bob Smith\" usergroups=\"staff\"\n"},
        {"CHECK bob PW", "+OK bob config 0  name=\"Bob Smith\" usergroups=\"staff\"\n"},
        {"check bob wrong", "-ERR bob password wrong or not a valid user\n"},
        {"check bob", "-ERR bob password wrong or not a valid user\n"},
        {"check", "-ERR  password wrong or not a valid user\n"},
        {"check nopass ", "-ERR nopass password wrong or not a valid user\n"},
        {"lookup nopass", "+OK nopass config 0  name=\"N\"\n"},
        {"check alice wonder 127.0.0.1 <1.2@host>\r\n",
         "+OK alice config 0 quota=\"10k\" fwd=\"a@x.org,b@y.org\" usergroups=\"g\"\n"},
        {"check alice Wonder", "-ERR alice password wrong or not a valid user\n"},
        {"check carol old", "-ERR carol password wrong or not a valid user\n"},
        {"check carol new", "+OK carol config 0  name=\"Carol\"\n"},
        {"check dollar x", "-ERR dollar password wrong or not a valid user\n"},
        {"lookup Dave@Dom.Example \n", "+OK Dave@Dom.Example config 0 \n"},
        {"lookup dave", "-ERR dave not found\n"},
        {"lookup four", "-ERR four not found\n"},
        {"lookup  ghost\r\n", "-ERR ghost not found\n"},
        {"", "-ERR Invalid command (nocommand) use help\n"},
        {"   \r\n", "-ERR Invalid command (nocommand) use help\n"},
        {"SET bob pw", "-ERR Invalid command (set) use help\n"},
        {"exit", "+OK goodbye\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.req), c.reply) << c.req;
    // "exit" only raises the flag. do_command still answers the "help" below, so stopping is up to
    // whoever reads the requests.
    EXPECT_TRUE(st().isend);
    EXPECT_EQ(ask("help"),
              "+DATA Valid commands\n+DATA \tlookup username\n+DATA \tcheck username password\n"
              "+DATA \tset username password|(NULL) [var=\"val\" ...]\n+DATA \tsearch string\n"
              "+DATA \texit\n+OK \n");
}

TEST_F(HolvetFiles, SearchWalksBucketsInOrder) {
    // Buckets: "b" 0, "abc" 368, "ab" and "bb" 784 (the later line first),
    // "joe@red.example" 856, "joe@blue.example" 1448.
    load("ab:p:x:y::\nb:p:x:y::\nabc:p:x:y::g:team=\"Blue\"\nbb:p:x:y::\n"
         "joe@blue.example:p:x:y::\njoe@red.example:p:x:y::\n");
    struct Case { const char* req; const char* reply; };
    // Hits come in bucket order, not file order, and case is ignored. An empty pattern finds
    // nothing, and neither does one that starts with "@".
    const Case cases[] = {
        {"search B",
         "+DATA b \n+DATA abc team=\"Blue\" usergroups=\"g\"\n+DATA bb \n+DATA ab \n"
         "+DATA joe@blue.example \n+OK Search Complete 5 items found\n"},
        {"search joe@BLUE.example", "+DATA joe@blue.example \n+OK Search Complete 1 items found\n"},
        {"search o@red", "+DATA joe@red.example \n+OK Search Complete 1 items found\n"},
        {"search @blue.example", "+OK Search Complete 0 items found\n"},
        {"search", "+OK Search Complete 0 items found\n"},
        {"search zzz", "+OK Search Complete 0 items found\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.req), c.reply) << c.req;
}

TEST_F(HolvetFiles, ChangeDetectionLooksOncePerSecond) {
    // This line has too few fields to give a user, yet build_index still returns 1: a readable
    // file without users is a success. Only the file's time matters in this test.
    load("bob:one:x:y:\n");
    record_mtime();
    EXPECT_FALSE(has_changed());  // the first call only starts the clock
    write_users("bob:two:x:y:\n");
    // Sets the modification time to a fixed old value and leaves the access time alone. Without it
    // the rewrite could fall within the same timestamp as the first write and go unnoticed.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/users.dat").c_str(), ts, 0), 0);
    EXPECT_FALSE(has_changed());  // same second as the last look
    g_now++;
    EXPECT_TRUE(has_changed());
    g_now++;
    // False again because the call that reported the change also took over the new time; one
    // change is reported once.
    EXPECT_FALSE(has_changed());
    unlink((dir + "/users.dat").c_str());
    g_now++;
    EXPECT_TRUE(has_changed());  // gone counts as changed
    EXPECT_EQ(build_index(), 0);
    // rfind from position 0 tests for a prefix, so text after this first line is allowed.
    EXPECT_EQ(replies().rfind("-DEAD Unable to open " + dir + "/users.dat, No such file or directory\n", 0), 0u);
    EXPECT_TRUE(st().isend);
}

TEST_F(HolvetFiles, LogKeepsOnlyTheLatestLineWithoutDebug) {
    load("bob:pw:x:y::\n");
    ask("check bob one");
    ask("check bob two");
    std::string l = log();
    EXPECT_EQ(l.find("one"), std::string::npos);
    EXPECT_NE(l.find(" --> -ERR bob password wrong or not a valid user\n"), std::string::npos);
    // Two requests, one line: without debug the second entry replaces the first.
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
    st().isdebug = true;
    ask("check bob Secret1");
    ask("lookup bob");
    l = log();
    // The log shows a fixed word where a password was given and NULL where there was none, as in a
    // lookup, so the real one never reaches the file.
    EXPECT_NE(l.find("db_check(bob,'password')"), std::string::npos);
    EXPECT_NE(l.find("db_check(bob,'NULL')"), std::string::npos);
    EXPECT_NE(l.find(" --> +OK bob config 0 \n"), std::string::npos);
    EXPECT_EQ(l.find("Secret1"), std::string::npos);
}

TEST_F(HolvetFiles, ConfigurationWordsAndPaths) {
    std::string conf = dir + "/varnok.conf";
    std::ofstream(conf) << "# x\nTOLMAR_PATH /first\nother thing\ntolmar_path\t/second extra\r\n";
    // The separator may be a tab, and the value ends at the next white space, which drops "extra"
    // and the carriage return.
    EXPECT_EQ(conf_word(conf, "tolmar_path"), "/second");
    EXPECT_EQ(conf_word(conf, "missing"), "");
    EXPECT_EQ(conf_word(dir + "/none", "tolmar_path"), "");
    EXPECT_EQ(file_config("holvet.log"), dir + "/holvet.log");
    // With no path given as an argument, file_config falls back to tolmar_path from varnok_conf.
    st().arg_path.clear();
    st().varnok_conf = conf;
    st().pellor_conf = dir + "/none";
    EXPECT_EQ(file_config("holvet.log"), "/second/holvet.log");
    // No pellor_conf file exists yet, so the bare name comes back.
    EXPECT_EQ(file_config_pellor("users.dat"), "users.dat");
    // The assignment inside the argument sets pellor_conf to the new path and creates the file
    // there in one step.
    std::ofstream(st().pellor_conf = dir + "/pellor.conf") << "config /news\n";
    EXPECT_EQ(file_config_pellor("users.dat"), "/news/users.dat");  // sought again once missing
}
