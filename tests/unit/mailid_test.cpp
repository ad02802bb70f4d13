// Tests of the identity file reader on identity files made in a temp directory.
#include "mailid/mailid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// The reader keeps its fields in state shared by the whole process, so they are reset before and
// after each test.
class MailidTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/mailid_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mailid_reset();
    }
    void TearDown() override {
        // rmdir needs an empty directory, so the identity file goes first. In tests that wrote
        // none, unlink just fails and nothing depends on it.
        unlink((dir + "/mail_server.id").c_str());
        rmdir(dir.c_str());
        mailid_reset();
    }
    // Puts text in place of any earlier identity file and returns its path. Binary mode keeps the
    // line ends as the test spells them, and the stream is closed before the return.
    std::string write_id(const std::string& text) {
        std::string path = dir + "/mail_server.id";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

TEST_F(MailidTest, DefaultsWithoutAFile) {
    EXPECT_EQ(mailid_read_file(dir + "/missing.id"), 1);
    EXPECT_EQ(mailid_config(), "/etc/varnok.conf");
    EXPECT_EQ(mailid_get(MID_CONFIG), "varnok.conf");
    EXPECT_EQ(mailid_get(MID_NAME), "Varnok");
    EXPECT_EQ(mailid_get(MID_NAME_LOWER), "varnok");
    for (int i : {MID_URL, MID_SUPPORT_URL, MID_SUPPORT_EMAIL, MID_UPDATES_URL})
        EXPECT_FALSE(mailid_get(i).empty()) << i;
    for (int i : {-1, 4, 5, 6, 10, 1000}) EXPECT_EQ(mailid_get(i), "") << i;
    EXPECT_EQ(mailid_root("x.conf"), "/etc/x.conf");
    EXPECT_EQ(mailid_root(""), "/etc/");
}

TEST_F(MailidTest, FileReplacesNamedFields) {
    testing::internal::CaptureStdout();
    mailid_read_file(write_id(
        "# a comment line\n"
        "#config commented.conf\n"
        "\n"
        "   \t \r\n"
        "config   other.conf  trailing words ignored\n"
        "name\tMyMail\r\n"
        "url\n"                        // a name without value changes nothing
        "support_email first@example.net\n"
        "support_email last@example.net\n"  // the last line wins
        "bogus value1\n"
        "Name wrongcase\n"
        "updates_url https://up.example.net/"));  // no final line end
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(mailid_config(), "/etc/other.conf");
    EXPECT_EQ(mailid_get(MID_NAME), "MyMail");
    // The lower-case name is a field of its own: setting name does not derive it anew.
    EXPECT_EQ(mailid_get(MID_NAME_LOWER), "varnok");
    EXPECT_EQ(mailid_get(MID_SUPPORT_EMAIL), "last@example.net");
    EXPECT_EQ(mailid_get(MID_UPDATES_URL), "https://up.example.net/");
    EXPECT_FALSE(mailid_get(MID_URL).empty());
    EXPECT_EQ(out, "Invalid mail_server.id (bogus value1)\nInvalid mail_server.id (Name wrongcase)\n");
}

TEST_F(MailidTest, RereadStoresOverTheOldValues) {
    mailid_read_file(write_id("config a.conf\nname First\n"));
    EXPECT_EQ(mailid_config(), "/etc/a.conf");
    // No reset comes between the two reads, so a field the second file leaves out shows what the
    // first one stored.
    mailid_read_file(write_id("config b.conf\n"));
    EXPECT_EQ(mailid_config(), "/etc/b.conf");
    EXPECT_EQ(mailid_get(MID_NAME), "First") << "fields not named keep their value";
}

TEST_F(MailidTest, LongWordsAndLinesAreCut) {
    std::string longval(300, 'v');
    // The word config starts at offset 999 here (5 + 993 + a blank) and at 998 in split below (4 +
    // 994). A reader that cut the line there and took the rest as a new one would set MID_CONFIG
    // to tail.conf.
    std::string longline = "name " + std::string(993, 'n') + " config tail.conf\n";
    mailid_read_file(write_id("support_url " + longval + "\n" + longline));
    EXPECT_EQ(mailid_get(MID_SUPPORT_URL), std::string(200, 'v'));
    EXPECT_EQ(mailid_get(MID_NAME), std::string(200, 'n'));
    EXPECT_EQ(mailid_get(MID_CONFIG), "varnok.conf") << "the tail of a long line is no line of its own";
    std::string split = "url " + std::string(994, 'u') + "config tail.conf\n";
    mailid_read_file(write_id(split));
    EXPECT_EQ(mailid_get(MID_CONFIG), "varnok.conf");
}

}  // namespace
