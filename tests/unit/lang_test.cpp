// Translation files: the file form, the two-entry cache and the refusal of
// translations whose printf conversions differ from the English text's.

#include "common/lang.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/libhooks.h"

namespace {

// Checks how translation files are parsed, cached and looked up, using both the returned texts and
// the messages logged on the way. The capture hooks append each message with its level to one
// global log, which count_logged searches. The fixture gives a test a fresh directory, a frozen
// clock and an empty log; the test then writes a file, makes it current with lang_read and asks
// lang_get for texts. Cache decisions show only in the log, so the expected counts depend on where
// the log was last cleared.
struct Msg { char level; std::string text; };
std::vector<Msg> g_log;
void cap_e(const char* t) { g_log.push_back({'E', t}); }
void cap_i(const char* t) { g_log.push_back({'I', t}); }
void cap_d(const char* t) { g_log.push_back({'D', t}); }

// Matches part anywhere in the text, so callers can leave out the variable rest of a message; the
// count runs from the last clearing of g_log.
int count_logged(char level, const std::string& part) {
    int n = 0;
    for (const auto& m : g_log)
        if (m.level == level && m.text.find(part) != std::string::npos) ++n;
    return n;
}

// Runs before any lang_init in this process (tests run in file order, and
// ctest runs each one in a process of its own).
TEST(LangUninitialised, EveryCallRefusesWithAMessage) {
    lib_set_msg_hooks(cap_e, cap_i, cap_d);
    g_log.clear();
    EXPECT_EQ(lang_read("/nonexistent"), 0);
    const char* t = "Hello";
    // Compares pointers, not characters: without a translation the caller gets back the very
    // pointer it passed in.
    EXPECT_EQ(lang_get(t), t);
    lang_english();
    // One refusal each from lang_read, lang_get and lang_english.
    EXPECT_EQ(count_logged('E', "cannot use language translation without calling lang_init"), 3);
}

class Lang : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lang_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        lib_set_msg_hooks(cap_e, cap_i, cap_d);
        lib_clock_fake(true, 1700000000);
        lang_set_style(LangStyle::standard);
        lang_init();
        // Cleared last, so that nothing logged by lang_init enters a test's counts.
        g_log.clear();
    }
    void TearDown() override {
        lang_init();
        lib_clock_fake(false);
        std::filesystem::remove_all(dir);
    }
    std::string file(const std::string& name, const std::string& body) {
        std::string p = dir + "/" + name;
        // Binary mode keeps \r\n and \n as written, and the temporary stream closes at the end of
        // the statement, so the file is complete before lang_read opens it.
        std::ofstream(p, std::ios::binary) << body;
        return p;
    }
    std::string dir;
};

TEST_F(Lang, FileForm) {
    std::string p = file("de.lang",
                         "# a comment where an English text is expected\n"
                         "Hello\n"
                         "Hallo\n"
                         "Line one\\nline two\n"
                         "Zeile eins\\nZeile zwei\\r\n"
                         "Back\\slash \\t stays\n"
                         "Rueck\\strich \\t bleibt\n"
                         "Untranslated\n"
                         "\n"
                         "Windows line\r\n"
                         "Windows-Zeile\r\n"
                         "Question\n"
                         "# this comment is the translation\n"
                         "Last one\n");
    ASSERT_EQ(lang_read(p.c_str()), 1);
    struct Case { const char* english; const char* expect; };
    // The escapes \n and \r become control characters while \t and \s stay as typed; a real
    // carriage return before the line end is dropped.
    const Case cases[] = {
        {"Hello", "Hallo"},
        {"Line one\nline two", "Zeile eins\nZeile zwei\r"},
        {"Back\\slash \\t stays", "Rueck\\strich \\t bleibt"},
        {"Untranslated", "Untranslated"},  // empty translation: the English text
        {"Windows line", "Windows-Zeile"},
        {"Question", "# this comment is the translation"},
        {"Last one", "Last one"},          // no translation line at the end
        {"hello", "hello"},                // letter case counts
    };
    for (const auto& c : cases) EXPECT_STREQ(lang_get(c.english), c.expect) << c.english;
    // All seven English lines count as tried, including the one with an empty translation and the
    // last one, which has no translation line.
    EXPECT_EQ(count_logged('I', "No language translation for hello\n tried 7"), 1);
    EXPECT_EQ(count_logged('I', "No language translation for Untranslated"), 0);
    EXPECT_EQ(lang_find("Hello"), "Hallo");
    EXPECT_EQ(lang_find(""), "");
}

TEST_F(Lang, BlankFirstLineHoldsNoPairs) {
    std::string p = file("blank.lang", "\nHello\nHallo\n");
    // The read itself succeeds; "tried 0" below shows that the pair after the blank line was not
    // taken in.
    ASSERT_EQ(lang_read(p.c_str()), 1);
    const char* t = "Hello";
    EXPECT_EQ(lang_get(t), t);
    EXPECT_EQ(count_logged('I', "No language translation for Hello\n tried 0"), 1);
}

TEST_F(Lang, TranslationsMustKeepTheConversions) {
    std::string p = file("fmt.lang",
                         "Mail for %s failed: %d\n"
                         "Fehler %d bei Post fuer %s\n"
                         "Quota %5d of %ld bytes\n"
                         "Quote %d von %-8ld Bytes, 100%%\n"
                         "Plain text\n"
                         "Klartext %s\n"
                         "%s said %s\n"
                         "%s sagte %s\n");
    ASSERT_EQ(lang_read(p.c_str()), 1);
    // Refused because the order changed from %s, %d to %d, %s: printf would take an integer for a
    // string pointer. The English text is used instead.
    EXPECT_STREQ(lang_get("Mail for %s failed: %d"), "Mail for %s failed: %d");
    // Accepted: width and flags may differ, and %% takes no argument.
    EXPECT_STREQ(lang_get("Quota %5d of %ld bytes"), "Quote %d von %-8ld Bytes, 100%%");
    EXPECT_STREQ(lang_get("Plain text"), "Plain text");
    EXPECT_STREQ(lang_get("%s said %s"), "%s sagte %s");
    EXPECT_EQ(count_logged('E', "translation refused"), 2);
}

TEST(LangFormats, ConversionSequences) {
    struct Case { const char* a; const char* b; int same; };
    // What counts is the arguments consumed: %x and %u agree, %d and %u differ in sign, %ld and %d
    // in length, and the * in %*d takes an extra int.
    const Case cases[] = {
        {"%d", "%5d", 1}, {"%d", "%i", 1}, {"%x", "%u", 1}, {"%d", "%u", 0},
        {"%s %d", "%d %s", 0}, {"%s", "%s%s", 0}, {"no format", "100%% sure", 1},
        {"%ld", "%d", 0}, {"%*d", "%d", 0}, {"%.2f", "%g", 1}, {"%s", "%n", 0},
        {"50%", "50%", 1}, {"%s", "%", 0}, {"%1$s", "%s", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(lang_formats_match(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST_F(Lang, CacheKeepsTwoFilesAndReplacesTheOneLoadedLongestAgo) {
    std::string a = file("a", "Hi\nA\n"), b = file("b", "Hi\nB\n"), c = file("c", "Hi\nC\n");
    // the clock stands still: load order decides, not the second of loading
    ASSERT_EQ(lang_read(a.c_str()), 1);
    ASSERT_EQ(lang_read(b.c_str()), 1);
    EXPECT_EQ(count_logged('D', "using blank entry 1 in cache"), 1);
    EXPECT_STREQ(lang_get("Hi"), "B");
    ASSERT_EQ(lang_read(c.c_str()), 1);
    EXPECT_EQ(count_logged('D', "found oldest entry 0 in cache"), 1);
    // The log still reaches back to SetUp, so this count covers the load of a as well as that of
    // c.
    EXPECT_EQ(count_logged('I', "clearing cache 0"), 2);
    EXPECT_STREQ(lang_get("Hi"), "C");
    g_log.clear();
    // Reading a cached file selects it without renewing its age; otherwise c in entry 0 would be
    // the next to go, not entry 1.
    ASSERT_EQ(lang_read(b.c_str()), 1);
    EXPECT_EQ(count_logged('D', "already cached - entry 1"), 1);
    EXPECT_STREQ(lang_get("Hi"), "B");
    ASSERT_EQ(lang_read(a.c_str()), 1);  // B is now the one loaded longest ago
    EXPECT_EQ(count_logged('D', "found oldest entry 1 in cache"), 1);
    ASSERT_EQ(lang_read(c.c_str()), 1);
    EXPECT_EQ(count_logged('D', "already cached - entry 0"), 1);
}

TEST_F(Lang, SwitchingOff) {
    std::string a = file("a", "Hi\nA\n");
    const char* t = "Hi";
    EXPECT_EQ(lang_get(t), t);
    EXPECT_EQ(count_logged('E', "lang_get was called before lang_read"), 1);
    ASSERT_EQ(lang_read(a.c_str()), 1);
    lang_english();
    EXPECT_EQ(lang_get(t), t);
    ASSERT_EQ(lang_read(a.c_str()), 1);
    EXPECT_STREQ(lang_get(t), "A");

    g_log.clear();
    std::string gone = dir + "/missing";
    EXPECT_EQ(lang_read(gone.c_str()), 0);
    EXPECT_EQ(count_logged('E', "could not open language file " + gone), 1);
    // The failed read also switched off the translation that was in use, so "Hi" no longer gives
    // "A".
    EXPECT_EQ(lang_get(t), t);
    // A lookup while translation is off is not reported as a missing text.
    EXPECT_EQ(count_logged('I', "No language translation"), 0);
    EXPECT_EQ(lang_read(""), 0);
    EXPECT_EQ(lang_read(nullptr), 0);
    EXPECT_EQ(lang_get(nullptr), nullptr);
    // the failed open left the cache as it was
    ASSERT_EQ(lang_read(a.c_str()), 1);
    EXPECT_EQ(count_logged('D', "already cached - entry 0"), 1);
}

TEST_F(Lang, PairsBeyondTheThousandthAreIgnoredOnce) {
    std::string body;
    for (int i = 1; i <= 1005; ++i) body += "text " + std::to_string(i) + "\nTEXT " + std::to_string(i) + "\n";
    std::string p = file("big", body);
    ASSERT_EQ(lang_read(p.c_str()), 1);
    EXPECT_STREQ(lang_get("text 1000"), "TEXT 1000");
    EXPECT_STREQ(lang_get("text 1001"), "text 1001");
    // Five pairs exceed the limit, yet the error is logged once for the file.
    EXPECT_EQ(count_logged('E', "more than 1000 texts"), 1);
}

TEST_F(Lang, LineLengthAndTabsByStyle) {
    std::string long_en(2000, 'e'), long_tr(2000, 't');
    std::string body = long_en + "\n" + long_tr + "\nTab\\there\nTab\\tda\n";
    std::string p = file("long", body);
    ASSERT_EQ(lang_read(p.c_str()), 1);
    // Both lines are cut to 511 characters, so the cut English text is the key; the Tab pair still
    // matches, so the cut-off rest is not read as further lines.
    EXPECT_STREQ(lang_get(long_en.substr(0, 511).c_str()), long_tr.substr(0, 511).c_str());
    EXPECT_STREQ(lang_get("Tab\\there"), "Tab\\tda");
    EXPECT_EQ(count_logged('E', "longer than 511 characters"), 2);

    // The same body under the other style: long lines stay whole and \t becomes a tab.
    lang_set_style(LangStyle::list_server);
    lang_init();
    std::string q = file("long2", body);
    ASSERT_EQ(lang_read(q.c_str()), 1);
    EXPECT_STREQ(lang_get(long_en.c_str()), long_tr.c_str());
    EXPECT_STREQ(lang_get("Tab\there"), "Tab\tda");
    // The list_server style is still set here, yet \t stays: slashn goes by its second argument,
    // not by the style. A lone backslash at the end is kept.
    EXPECT_EQ(slashn("a\\tb\\nc\\"), "a\\tb\nc\\");
    EXPECT_EQ(slashn("a\\tb", true), "a\tb");
}

}  // namespace
