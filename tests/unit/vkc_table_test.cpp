// Checks the configuration key table against an independent transcription.
//
// tests/unit/data/keytable.csv lists every row (id, constant, name, default,
// fallback key number, flags) and keytable_enum.inc the constants.  A key
// number means the same setting in every program, so any drift here changes
// what a configuration file does.
#include "vk_conf/vk_conf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// One line of the fixture in column order. The flags column is hexadecimal; the other two numbers
// are decimal.
struct Row {
    int id;
    std::string constant, name, dflt;
    int fallback;
    int flags;
};

// split_csv - one line of the fixture; fields may be quoted and hold commas
std::vector<std::string> split_csv(const std::string& line) {
    // Starting with one empty field makes n commas yield n + 1 fields, so an empty last column
    // still counts and a row needs five commas outside quotes.
    std::vector<std::string> out(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one: "a""b" gives a"b. The extra i++ skips
            // the second, which would otherwise close the field.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                out.back() += '"';
                i++;
            } else if (c == '"') {
                quoted = false;
            } else {
                out.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

std::vector<Row> load_rows() {
    std::vector<Row> rows;
    // A file that cannot be opened gives no rows and no error here; the row count asserted in
    // EveryRowAsTranscribed catches it.
    std::ifstream in(std::string(VARNOK_SOURCE_DIR) + "/tests/unit/data/keytable.csv");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::vector<std::string> f = split_csv(line);
        if (f.size() != 6) {
            ADD_FAILURE() << "bad fixture line: " << line;
            // Reading goes on so that one run reports every bad line. The dropped row is also
            // missing from the count checked later.
            continue;
        }
        rows.push_back(Row{std::stoi(f[0]), f[1], f[2], f[3], std::stoi(f[4]), std::stoi(f[5], nullptr, 16)});
    }
    return rows;
}

constexpr int kSecretBit = 0x80000;  // added by the library for password keys

TEST(KeyTable, EveryRowAsTranscribed) {
    std::vector<Row> rows = load_rows();
    ASSERT_EQ(rows.size(), 304u);
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& r = rows[i];
        // The id must equal the row's position, which also rules out gaps and duplicates in the
        // fixture.
        ASSERT_EQ(r.id, static_cast<int>(i)) << "fixture out of order";
        EXPECT_STREQ(vkc_name(r.id), r.name.c_str()) << "key " << r.id;
        EXPECT_STREQ(vkc_default(r.id), r.dflt.c_str()) << "key " << r.id << " " << r.name;
        EXPECT_EQ(vkc_fallback(r.id), r.fallback) << "key " << r.id << " " << r.name;
        // Masked because the fixture lacks the bit the library adds; otherwise password keys would
        // differ.
        EXPECT_EQ(vkc_flags(r.id) & ~kSecretBit, r.flags)
            << "key " << r.id << " " << r.name << std::hex << " flags 0x" << vkc_flags(r.id);
        // Looking the name up must lead back to the same key, so two rows with one name would fail
        // here for one of them.
        EXPECT_EQ(vkc_find(r.name.c_str()), r.id) << "name " << r.name;
        EXPECT_EQ(ini[r.id].id, r.id);
    }
}

TEST(KeyTable, ConstantsHaveTheirNumbers) {
// Each KEY line of the included list expands to one check, with the constant's spelling as the
// failure text. The macro has to be defined before the include and is removed after it.
#define KEY(constant, number) EXPECT_EQ(static_cast<int>(constant), number) << #constant;
#include "data/keytable_enum.inc"
#undef KEY
}

TEST(KeyTable, AppendedKeysAndTheEndRow) {
    // These keys follow the 304 transcribed rows, numbered 0 to 303, so they take 304 to 313 and
    // C_LAST is 314. The constants are checked separately below, one by one.
    struct {
        int id;
        const char* name;
        const char* dflt;
        int flags;  // without the secret bit
    } added[] = {
        {304, "halvane_account", "", 0x200},
        {305, "halvane_password", "", 0x200},
        {306, "manager_default_password", "", 0x200},
        {307, "orbs_zone", "relays.orbs.org", 0x100},
        {308, "maps_zone", "blackholes.mail-abuse.org", 0x100},
        {309, "mfilter_report_from", "", 0x100},
        {310, "auth_fail_delay", "1000", 0x8100},
        {311, "auth_fail_close", "3", 0x8100},
        {312, "auth_fail_limit", "10", 0x8100},
        {313, "auth_fail_window", "3600", 0x8100},
    };
    for (const auto& k : added) {
        EXPECT_STREQ(vkc_name(k.id), k.name);
        EXPECT_STREQ(vkc_default(k.id), k.dflt) << k.name;
        EXPECT_EQ(vkc_fallback(k.id), 0) << k.name;
        EXPECT_EQ(vkc_flags(k.id) & ~kSecretBit, k.flags) << k.name;
        EXPECT_EQ(vkc_find(k.name), k.id);
    }
    EXPECT_EQ(C_HALVANE_ACCOUNT, 304);
    EXPECT_EQ(C_HALVANE_PASSWORD, 305);
    EXPECT_EQ(C_MAN_DEFAULT_PSWD, 306);
    EXPECT_EQ(M_ORBSZONE, 307);
    EXPECT_EQ(M_MAPSZONE, 308);
    EXPECT_EQ(M_MFREPORTFROM, 309);
    EXPECT_EQ(M_AUTHFAILDELAY, 310);
    EXPECT_EQ(M_AUTHFAILCLOSE, 311);
    EXPECT_EQ(M_AUTHFAILLIMIT, 312);
    EXPECT_EQ(M_AUTHFAILWINDOW, 313);
    EXPECT_EQ(C_LAST, 314);
    EXPECT_EQ(ini[C_LAST].name == nullptr || ini[C_LAST].name[0] == '\0', true) << "the end row has no name";
    EXPECT_STREQ(vkc_name(C_LAST), "");
    EXPECT_STREQ(vkc_name(-1), "");
    EXPECT_STREQ(vkc_name(100000), "");
    EXPECT_EQ(vkc_flags(-1), -1);
    EXPECT_EQ(vkc_test(), 0);
}

TEST(KeyTable, FindBySynonymAndExactName) {
    // Synonyms lead to the same key: "log_lvl" and "loglvl" both give 6. Otherwise the whole word
    // must match, so capitals, a trailing blank or a mere prefix give -1, while the empty word
    // gives 0.
    struct {
        const char* word;
        int id;
    } cases[] = {
        {"file_alias", 9},         {"log_lvl", 6},        {"loglvl", 6},
        {"msg_seperator", 111},    {"vdomain_seperator", 48}, {"retry_time", 237},
        {"max_rcpt_ssn", 220},
        {"", 0},                   {"no_such_key", -1},   {"SMTP_PORT", -1},
        {"smtp_port ", -1},        {"smtp", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(vkc_find(c.word), c.id) << "'" << c.word << "'";
    EXPECT_EQ(vkc_find("maps_envelope"), 256);
    EXPECT_EQ(vkc_find("maps_rcpt"), 257);
    EXPECT_EQ(vkc_find("orbs_envelope"), 253);
    EXPECT_EQ(vkc_find("orbs_rcpt"), 254);
}

}  // namespace
