// Footer variables, "||name||" expansion and the template file cache.
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "brusk/footer.h"
#include "brusk_fixture.h"

using namespace brusk;

TEST(FooterVars, ExpansionTable) {
    // The variables are global, so the table starts from an empty set and clears it again at the
    // end.
    tpl_var_free();
    tpl_var_add("list_member", "bob@x");
    tpl_var_add("loop", "||list_member||");
    tpl_var_add("list_member", "ann@x");  // replaces the value
    struct Case {
        const char* text;
        size_t limit;
        const char* out;
    };
    // The limit counts the terminator. With a limit of 6 there is room for five characters: ab
    // takes two, the five of ann@x no longer fit, and the cd after them is dropped too.
    const Case cases[] = {
        {"to ||list_member||.", 100, "to ann@x."},
        {"||list_member||||list_member||", 100, "ann@xann@x"},
        {"a ||unknown|| b", 100, "a  b"},
        {"||loop||", 100, "||list_member||"},    // a value is not expanded again
        {"open || only", 100, "open | only"},    // no closing bars: the first bar goes
        {"x||list_member", 100, "x|list_member"},
        {"||||", 100, ""},                       // the empty name
        {"abcdef", 4, "abc"},                    // room for three and the terminator
        {"ab||list_member||cd", 6, "ab"},        // a value that does not fit ends the output
        {"", 10, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(tpl_var_replace(c.text, c.limit), c.out) << c.text;
    EXPECT_EQ(tpl_var_find("nosuch"), "");
    // A box variable holds "checked" for 1 and the empty string for 0, which also replaces the
    // earlier value.
    tpl_var_true("box", 1);
    EXPECT_EQ(tpl_var_find("box"), "checked");
    tpl_var_true("box", 0);
    EXPECT_EQ(tpl_var_find("box"), "");
    tpl_var_free();
    EXPECT_EQ(tpl_var_find("list_member"), "");
}

TEST_F(BruskDir, TemplateVariablesOfAList) {
    settings("host_domain host.example\n");
    define("list juggle@lists.example\n");
    List* l = list_find_name("juggle@lists.example");
    ASSERT_NE(l, nullptr);
    set_template_variables(l);
    // The request address takes the part before the @ and puts it on host_domain, while
    // list_address keeps the list's own domain.
    EXPECT_EQ(tpl_var_find("list_request_address"), "juggle-request@host.example");
    EXPECT_EQ(tpl_var_find("list_address"), "juggle@lists.example");
    EXPECT_EQ(tpl_var_find("list_name"), "juggle@lists.example");
    tpl_var_free();
}

TEST_F(BruskDir, CacheReadsAgainOnlyWhenTheFileChanged) {
    cache_init();
    std::string path = top + "/foot.txt";
    write("foot.txt", "first");
    // data is a view and owns no bytes, so each result is compared before the cache is asked
    // again.
    std::string_view data;
    ASSERT_EQ(cache_get(path, data), 1);
    EXPECT_EQ(data, "first");
    EXPECT_EQ(cache_count(), 1);

    write("foot.txt", "second text");
    // Both writes can fall within the same second and leave equal times, so the change is made
    // visible by setting a time far from the first.
    struct utimbuf t{1000000, 1000000};  // a modification time unlike the first
    ASSERT_EQ(utime(path.c_str(), &t), 0);
    ASSERT_EQ(cache_get(path, data), 1);
    EXPECT_EQ(data, "second text");
    EXPECT_EQ(cache_count(), 1);

    ASSERT_EQ(cache_get(path, data), 1);
    EXPECT_EQ(data, "second text");
    // data still shows the text of the last hit, so this checks that a miss empties it.
    EXPECT_EQ(cache_get(top + "/none.txt", data), 0);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(cache_free(), 1);
    EXPECT_EQ(cache_count(), 0);
}
