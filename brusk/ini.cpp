// ini - the list server's settings reader and the paths built from it
#include "brusk/ini.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "brusk/lib.h"
#include "brusk/log.h"
#include "common/wildrep.h"
#include "mailid/mailid.h"

namespace brusk {

namespace {

// Parses a file of "key value" lines into an array indexed by the I_ constants, then serves the
// values and builds paths from them. ini_read must succeed before the getters give anything but
// unset or empty results, and it also passes the log level on to the log. The order of these names
// must match the I_ constants, since ini_find returns a position here as the setting's number.
const char* const ini_names[I_LAST] = {
    "brusk_loglvl",  "brusk_rotate",      "brusk_domain",  "brusk_names",
    "brusk_web_abs", "brusk_web_rel",     "host_domain",   "varnok_path",
    "brusk_path",    "log_path",          "mirrek_path",   "drop_path",
    "work_path",     "brusk_smtp_host",   "hash_spool",    "brusk_backup_size",
    "brusk_accept_from_request", "lock_fcntl", "invalid_chars", "brusk_log_data",
    "lock_id",
};

constexpr size_t kLineMax = 998;
constexpr size_t kPartMax = 200;

using Values = std::optional<std::string>[I_LAST];
// An empty optional means the key was not set, while a present but empty string counts as set:
// ini_isset tells them apart, ini_get does not.
Values ini_values;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

// Cuts the caller's line in place if it is too long, and sets end just past the word. For "
// brusk_path /srv" it returns "brusk_path" with end 12.
std::string key_word(std::string& line, size_t& end) {
    if (line.size() > kLineMax) line.resize(kLineMax);
    size_t p = 0;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) p++;
    end = p;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') end++;
    return line.substr(p, end - p);
}

namespace {

// read_into - parse path into vals; false when it cannot be opened
bool read_into(const std::string& path, Values& vals) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        size_t k = 0;
        std::string key = key_word(line, k);
        if (key.empty() || key[0] == '#') continue;
        int n = ini_find(key.c_str());
        if (n < 0 || k >= line.size()) continue;  // unknown, or nothing after the key
        if (vals[n].has_value()) continue;       // the first line wins
        std::string value = trim_spaces(line.substr(k));
        // Dropping one trailing slash keeps the "/" added by the path builders from doubling:
        // "/srv/lists/" is stored as "/srv/lists".
        trim_slash(value);
        vals[n] = value;
    }
    return true;
}

// Limits each part of a path, not the whole: file_alist can return up to 3 * 200 + 2 = 602
// characters.
std::string cut(const std::string& s) { return s.size() > kPartMax ? s.substr(0, kPartMax) : s; }

}  // namespace

int ini_read(const std::string& path) {
    Values fresh;
    if (!read_into(path, fresh)) {
        emsg("Unable to find ini file in  {%s} ", path.c_str());
        return 0;
    }
    // Every slot is replaced, so a key no longer in the file becomes unset rather than keeping its
    // old value.
    for (int i = 0; i < I_LAST; i++) ini_values[i] = std::move(fresh[i]);
    log_set(ini_get(I_LOGLVL).c_str());
    return 1;
}

int ini_reload(const std::string& path) {
    // ini_read replaces the values only after the file has been read, so a
    // file that cannot be opened leaves the settings in force
    return ini_read(path);
}

void ini_free() {
    for (auto& v : ini_values) v.reset();
}

// The reference lasts until the settings are read again or freed.
const std::string& ini_get(int n) {
    static const std::string empty;
    if (n < 0 || n >= I_LAST || !ini_values[n].has_value()) return empty;
    return *ini_values[n];
}

bool ini_isset(int n) { return n >= 0 && n < I_LAST && ini_values[n].has_value(); }

// A case-sensitive search anywhere in the value: "true yes" gives 1, "TRUE" gives 0.
int ini_true(int n) { return ini_get(n).find("true") != std::string::npos; }

const char* ini_getname(int n) {
    if (n < 0 || n >= I_LAST) return "!unknown ini setting!";
    return ini_names[n];
}

int ini_find(const char* name) {
    for (int i = 0; i < I_LAST; i++) {
        if (strcmpnc(name, ini_names[i]) == 0) return i;
    }
    return -1;
}

// Only logs; the minimum itself is applied in ini_rotate_limit.
void ini_checks() {
    if (!ini_isset(I_ROTATE)) return;
    long v = std::atol(ini_get(I_ROTATE).c_str());
    if (v >= ROTATE_MIN) {
        dmsg("%s is set to  %ld bytes.", ini_getname(I_ROTATE), v);
    } else {
        imsg("%s is less than the minimum setting of %d bytes, will use minimum.\n",
             ini_getname(I_ROTATE), ROTATE_MIN);
    }
}

long ini_rotate_limit() {
    // Text that does not start with a number reads as 0 and so ends up at ROTATE_MIN.
    long v = ini_isset(I_ROTATE) ? std::atol(ini_get(I_ROTATE).c_str()) : ROTATE_MIN;
    return v < ROTATE_MIN ? ROTATE_MIN : v;
}

std::string trim_spaces(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b])) b++;
    while (e > b && is_blank(text[e - 1])) e--;
    return text.substr(b, e - b);
}

void trim_slash(std::string& text) {
    if (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
}

std::string file_list(const std::string& name) { return cut(ini_get(I_BRUSK_PATH)) + "/" + cut(name); }

std::string file_alist(const std::string& listname, const std::string& name) {
    // fixdots runs before the cut, so the length limit applies to the converted name.
    return cut(ini_get(I_BRUSK_PATH)) + "/" + cut(fixdots(listname)) + "/" + cut(name);
}

std::string file_mirrek(const std::string& name) { return cut(ini_get(I_MIRREK_PATH)) + "/" + cut(name); }

// A setting that is present but empty is passed over like an unset one. The result is empty when
// all three are.
std::string log_dir() {
    if (!ini_get(I_LOG_PATH).empty()) return ini_get(I_LOG_PATH);
    if (!ini_get(I_WORK_PATH).empty()) return ini_get(I_WORK_PATH);
    return ini_get(I_BRUSK_PATH);
}

std::string varnok_conf() { return mailid_config(); }

}  // namespace brusk
