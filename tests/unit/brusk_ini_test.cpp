// The list server's settings reader, its paths and its log.
#include "brusk_fixture.h"

using namespace brusk;

namespace {

struct IniCase {
    const char* conf;   // the configuration lines
    int key;
    bool set;           // a value was read
    const char* value;
};
// The first line that gives a key a value wins. A bare key gives none, so a later line counts, but
// a key followed by blanks is set to the empty value and blocks later ones. One closing slash or
// backslash is cut: "/var/mirrek//" keeps one of its two.
const IniCase kIniCases[] = {
    {"BRUSK_DOMAIN lists.example\n", I_DOMAIN, true, "lists.example"},
    {"brusk_domain first.example\nbrusk_domain second.example\n", I_DOMAIN, true, "first.example"},
    {"  \tbrusk_domain indented.example \t\n", I_DOMAIN, true, "indented.example"},
    {"# brusk_domain off.example\n", I_DOMAIN, false, ""},
    {"#brusk_domain off.example\n", I_DOMAIN, false, ""},
    {"brusk_domain\nbrusk_domain later.example\n", I_DOMAIN, true, "later.example"},
    {"brusk_domain   \nbrusk_domain later.example\n", I_DOMAIN, true, ""},
    {"work_path c:\\mail\\work\\\n", I_WORK_PATH, true, "c:\\mail\\work"},
    {"mirrek_path /var/mirrek//\n", I_MIRREK_PATH, true, "/var/mirrek/"},
    {"brusk_names  two words  \n", I_NAMES, true, "two words"},
    {"brusk_domainx no.example\n#include other.conf\n", I_DOMAIN, false, ""},
    {"host_domain a.example\r\n", I_HOST_DOMAIN, true, "a.example"},
};

class BruskIni : public BruskDir {};

// stamped - text is the 12-character time stamp "dd hh:mm:ss " followed by rest
bool stamped(const std::string& text, const std::string& rest) {
    // The length is checked first because substr throws when it starts past the end of the text.
    if (text.size() < 12 || text.substr(12) != rest) return false;
    const std::string shape = "## ##:##:## ";
    for (size_t i = 0; i < shape.size(); i++) {
        char c = text[i];
        // A "#" in the shape stands for a digit. The first place may also be a blank, for a day
        // below 10.
        bool ok = shape[i] == '#' ? (c >= '0' && c <= '9') || (i == 0 && c == ' ') : c == shape[i];
        if (!ok) return false;
    }
    return true;
}

// Lines count from 0, and the line feed is not part of the result.
std::string line_of(const std::string& text, int n) {
    size_t b = 0;
    for (int i = 0; i < n && b != std::string::npos; i++) b = text.find('\n', b) + 1;
    return text.substr(b, text.find('\n', b) - b);
}

TEST_F(BruskIni, ReadsKeysByItsOwnRules) {
    for (const auto& c : kIniCases) {
        settings(c.conf);
        EXPECT_EQ(ini_isset(c.key), c.set) << c.conf;
        EXPECT_EQ(ini_get(c.key), c.value) << c.conf;
    }
}

TEST_F(BruskIni, PathsJoinWithOneSlash) {
    // The file is written directly because settings() would add a log_path, and the fallbacks of
    // the log's place could not be seen.
    write("varnok.conf", "brusk_path /var/lists/\nbrusk_path /other\n");
    ASSERT_EQ(ini_read(top + "/varnok.conf"), 1);
    EXPECT_EQ(ini_get(I_BRUSK_PATH), "/var/lists");
    EXPECT_EQ(file_list("lists.dat"), "/var/lists/lists.dat");
    // The dots of the list name become underscores in the directory, while the file name keeps its
    // own.
    EXPECT_EQ(file_alist("dev@lists.example.org", "info.dat"), "/var/lists/dev@lists_example_org/info.dat");
    // neither log_path nor work_path: the log sits in brusk_path; no mirrek_path: the root
    EXPECT_EQ(log_name(0), "/var/lists/brusk.log");
    EXPECT_EQ(log_name(3), "/var/lists/brusk3.log");
    EXPECT_EQ(file_mirrek("brusk.pid"), "/brusk.pid");
    write("varnok.conf", "brusk_path /var/lists\nwork_path /var/work\n");
    // After the reload the log follows work_path, which comes before brusk_path when there is no
    // log_path.
    ASSERT_EQ(ini_reload(top + "/varnok.conf"), 1);
    EXPECT_EQ(log_name(0), "/var/work/brusk.log");
}

struct TrueCase { const char* value; int want; };
// The value only has to contain "true" in lower case, so "untrue" counts as true and "TRUE" does
// not.
const TrueCase kTrueCases[] = {
    {"true", 1}, {"untrue", 1}, {"TRUE", 0}, {"false", 0}, {"", 0},
};

TEST_F(BruskIni, TrueMeansContainsTrue) {
    for (const auto& c : kTrueCases) {
        settings(std::string("brusk_log_data ") + c.value + "\n");
        EXPECT_EQ(ini_true(I_LOG_DATA), c.want) << c.value;
    }
    settings("");
    EXPECT_EQ(ini_true(I_LOG_DATA), 0);
    // Key names are found without regard to case, unlike the values above, and an unknown name
    // gives -1.
    EXPECT_EQ(ini_find("Brusk_Log_Data"), I_LOG_DATA);
    EXPECT_EQ(ini_find("brusk_log_level"), -1);
    EXPECT_STREQ(ini_getname(I_LAST), "!unknown ini setting!");
}

struct LevelCase { const char* name; const char* level; };
// Any name other than the three exact ones falls back to info, so "DEBUG" in capitals does not
// switch debugging on.
const LevelCase kLevelCases[] = {
    {"debug", "debug"}, {"info", "info"}, {"warn", "warn"},
    {"DEBUG", "info"},  {"error", "info"}, {"", "info"},
};

TEST_F(BruskIni, LevelNamesMatchExactly) {
    for (const auto& c : kLevelCases) {
        settings(std::string("brusk_loglvl ") + c.name + "\n");
        EXPECT_STREQ(log_getlvl(), c.level) << c.name;
    }
}

// The old settings must survive a failed reload, log path included, as the error itself is looked
// for in the log under top.
TEST_F(BruskIni, AReloadThatCannotReadKeepsTheSettings) {
    settings("brusk_domain kept.example\n");
    EXPECT_EQ(ini_reload(top + "/missing.conf"), 0);
    EXPECT_EQ(ini_get(I_DOMAIN), "kept.example");
    EXPECT_EQ(ini_get(I_BRUSK_PATH), top);
    EXPECT_NE(logtext().find("error: Unable to find ini file in  {" + top + "/missing.conf} "),
              std::string::npos);
}

TEST_F(BruskIni, RotateBelowTheMinimumIsReported) {
    // 1000 is below the minimum, so the limit becomes ROTATE_MIN, while 70000 is taken as it
    // stands. The second message is logged at debug level and needs brusk_loglvl debug to appear.
    settings("brusk_rotate 1000\n");
    ini_checks();
    EXPECT_EQ(ini_rotate_limit(), ROTATE_MIN);
    EXPECT_NE(logtext().find(" info: brusk_rotate is less than the minimum setting of 60000 bytes, will use "
                             "minimum.\n"),
              std::string::npos);
    settings("brusk_rotate 70000\nbrusk_loglvl debug\n");
    ini_checks();
    EXPECT_EQ(ini_rotate_limit(), 70000);
    EXPECT_NE(logtext().find("debug: brusk_rotate is set to  70000 bytes."), std::string::npos);
}

TEST_F(BruskIni, LogLinesAndRotation) {
    settings("brusk_loglvl info\n");
    dmsg("not at info");
    imsg("first %d", 1);
    emsg("second");
    std::string text = logtext();
    EXPECT_EQ(text.find("not at info"), std::string::npos);
    EXPECT_TRUE(stamped(line_of(text, 0), " info: first 1")) << text;
    EXPECT_TRUE(stamped(line_of(text, 1), " error: second")) << text;

    // about 100 bytes a line: a rotation every 600 lines or so
    std::string filler(80, 'x');
    // A line has 12 characters of stamp, 7 of " info: ", 5 of number and blank, 80 of filler and a
    // line feed, 105 in all. So 600 lines make 63,000 bytes and cross 60,000 once a pass. Five
    // passes give 315,000 bytes, enough for five rotations but not for a sixth.
    for (int rotation = 1; rotation <= 5; rotation++) {
        for (int i = 0; i < 600; i++) imsg("%04d %s", i, filler.c_str());
    }
    EXPECT_TRUE(stamped(line_of(logtext(), 0), " Brusk log rotated (60kbytes) 2.9x5")) << line_of(logtext(), 0);
    // Four old generations are kept beside the current log, so no fifth file may appear.
    for (int n = 1; n <= 4; n++) EXPECT_FALSE(read("brusk" + std::to_string(n) + ".log").empty()) << n;
    EXPECT_TRUE(read("brusk5.log").empty());
    // the first lines were in the generation that the fifth rotation dropped
    for (int n = 1; n <= 4; n++) EXPECT_EQ(read("brusk" + std::to_string(n) + ".log").find("first 1"), std::string::npos);
}

TEST_F(BruskIni, StartRotationMovesTheGenerationsUp) {
    write("brusk.log", "zero\n");
    write("brusk1.log", "one\n");
    write("brusk4.log", "four\n");
    log_rotate();
    EXPECT_EQ(read("brusk.log"), "");
    EXPECT_EQ(read("brusk1.log"), "zero\n");
    EXPECT_EQ(read("brusk2.log"), "one\n");
    // The old fourth generation is dropped, and there was no third to take its place. read gives
    // the empty string for an absent file too, so either outcome passes.
    EXPECT_EQ(read("brusk4.log"), "");
}

}  // namespace
