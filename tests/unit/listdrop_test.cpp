// List drop paths: the files the SMTP server delivers a list's mail into
// are the files the list server's intake takes, at every hash level and for
// names that must be escaped.  The expected paths are written out by hand
// from the drop layout (hashed directory of the bare name, then the domain
// and the address's own name), so the shared function cannot drift from it.
#include <gtest/gtest.h>

#include "common/listdrop.h"

namespace {

struct DropCase {
    const char* name;
    const char* domain;
    int global;
    const char* invalid;
    int level;
    const char* post;  // the request and bounce drops are post + "-request" / "-bounce"
};

const DropCase kDropCases[] = {
    {"bob", "", 0, "", 0, "/d/bob"},
    {"bob", "", 0, "", 1, "/d/v/bob"},
    {"bob", "", 0, "", 2, "/d/b/o/bob"},
    {"bob", "", 0, "", 3, "/d/n_t6/l1/bob"},
    {"bob", "lists.example", 0, "", 0, "/d/lists.examplebob"},
    {"Bob", "lists.example", 0, "", 2, "/d/b/o/lists.exampleBob"},
    {"bob", "lists.example", 0, "", 3, "/d/n_t6/l1/lists.examplebob"},
    // list_global: the drops carry no domain
    {"bob", "lists.example", 1, "", 2, "/d/b/o/bob"},
    // escaping: a slash never reaches the path as a separator and stays out
    // of the hash input; a comma and the configured characters are escaped
    {"b/ob", "", 0, "", 2, "/d/b/o/b,2fob"},
    {"b,ob", "", 0, "", 0, "/d/b,2cob"},
    {"r&d", "x.example", 0, "&", 2, "/d/r/d/x.exampler,26d"},
    {"bob", "ev/il", 0, "", 0, "/d/ev,2filbob"},
};

TEST(ListDrop, ThreeDropsInOneHashedDirectory) {
    for (const auto& c : kDropCases) {
        ListDrops d;
        ASSERT_EQ(list_drop_paths("/d/", c.name, c.domain, c.global, c.invalid, c.level, d), 1) << c.name;
        EXPECT_EQ(d.post, c.post) << c.name << " level " << c.level;
        EXPECT_EQ(d.request, std::string(c.post) + "-request") << c.name << " level " << c.level;
        EXPECT_EQ(d.bounce, std::string(c.post) + "-bounce") << c.name << " level " << c.level;
    }
}

TEST(ListDrop, GeneralAddressAndRefusals) {
    // The robot address lies in the directory its own name hashes to.
    EXPECT_EQ(list_drop_file("/d", "listserv", "listserv", "", 0), "/d/listserv");
    EXPECT_EQ(list_drop_file("/d/", "listserv", "listserv", "", 2), "/d/l/i/listserv");
    ListDrops d;
    d.post = "stale";
    for (const char* name : {"", "..", "..."}) {
        EXPECT_EQ(list_drop_paths("/d/", name, "", 0, "", 2, d), 0) << name;
        EXPECT_EQ(d.post, "") << name;
    }
    EXPECT_EQ(list_drop_paths("/d/", "bob", "", 0, "", 4, d), 0);
    EXPECT_EQ(list_drop_paths("/d/", std::string(600, 'a'), "", 0, "", 0, d), 0);
}

}  // namespace
