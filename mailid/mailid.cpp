// mailid - the installation's identity file "/etc/mail_server.id"
//
// Holds the field table and its current values.  mailid_init reads the fixed
// file; mailid_read_file is the same reader for any path, so that tools and
// tests can load an identity file that does not live in /etc.  A missing file
// is normal and leaves the defaults; unknown names are reported on standard
// output, as the setup tools show it to the administrator.
#include "mailid/mailid.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>

// Build settings: the addresses shown in messages.  Override them with
// compile definitions of the same names when building.
#ifndef VARNOK_URL
#define VARNOK_URL "https://www.example.org/varnok/"
#endif
#ifndef VARNOK_SUPPORT_URL
#define VARNOK_SUPPORT_URL "https://www.example.org/varnok/install/"
#endif
#ifndef VARNOK_SUPPORT_EMAIL
#define VARNOK_SUPPORT_EMAIL "support@example.org"
#endif
#ifndef VARNOK_UPDATES_URL
#define VARNOK_UPDATES_URL "https://www.example.org/varnok/updates/"
#endif

namespace {

constexpr const char* kEtcDir = "/etc/";
constexpr const char* kIdFile = "mail_server.id";
constexpr size_t kLineCut = 998;  // characters of a line that count
constexpr size_t kWordCut = 200;  // characters of a name or value that count

struct Field {
    const char* name;  // nullptr: an unused row, never read from the file
    const char* dflt;
};

const std::array<Field, MID_LAST> kFields = {{
    {"config", "varnok.conf"},
    {"name", "Varnok"},
    {"name_lower", "varnok"},
    {"url", VARNOK_URL},
    {nullptr, ""},
    {nullptr, ""},
    {nullptr, ""},
    {"support_url", VARNOK_SUPPORT_URL},
    {"support_email", VARNOK_SUPPORT_EMAIL},
    {"updates_url", VARNOK_UPDATES_URL},
}};

struct State {
    std::array<std::string, MID_LAST> val;
    bool done = false;
    State() { reset(); }
    void reset() {
        for (size_t i = 0; i < kFields.size(); i++) val[i] = kFields[i].dflt;
        done = false;
    }
};

State& state() {
    static State s;
    return s;
}

bool is_sep(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// next_word - the next word of line from pos on, cut at kWordCut; "" at the end
std::string next_word(const std::string& line, size_t& pos) {
    while (pos < line.size() && is_sep(line[pos])) pos++;
    size_t start = pos;
    while (pos < line.size() && !is_sep(line[pos])) pos++;
    return line.substr(start, std::min(pos - start, kWordCut));
}

void apply_line(const std::string& line) {
    size_t pos = 0;
    std::string name = next_word(line, pos);
    if (name.empty() || name[0] == '#') return;
    std::string value = next_word(line, pos);
    if (value.empty()) return;
    for (size_t i = 0; i < kFields.size(); i++) {
        if (kFields[i].name != nullptr && name == kFields[i].name) {
            state().val[i] = value;
            return;
        }
    }
    std::printf("Invalid mail_server.id (%s %s)\n", name.c_str(), value.c_str());
    std::fflush(stdout);
}

}  // namespace

int mailid_read_file(const std::string& path) {
    state().done = true;
    std::ifstream in(path, std::ios::binary);
    if (!in) return 1;
    std::string line;
    // a longer line counts only with its first kLineCut characters, so that
    // its tail can never be taken for a line of its own
    while (std::getline(in, line)) {
        if (line.size() > kLineCut) line.resize(kLineCut);
        apply_line(line);
    }
    return 1;
}

int mailid_init() { return mailid_read_file(mailid_root(kIdFile)); }

std::string mailid_config() {
    if (!state().done) mailid_init();
    return mailid_root(state().val[MID_CONFIG].c_str());
}

std::string mailid_get(int index) {
    if (index < 0 || index >= MID_LAST) return std::string();
    return state().val[static_cast<size_t>(index)];
}

std::string mailid_root(const char* name) {
    std::string path = kEtcDir;
    if (name != nullptr) path += name;
    return path;
}

void mailid_reset() { state().reset(); }
