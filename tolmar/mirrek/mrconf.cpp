// mrconf - the watchdog's own reader of the shared configuration file
//
// A line counts for a key when it begins with the key's name; the value is
// the text after the first blank (or tab when the line has none), leading
// blanks and tabs skipped.  Most keys take their last line; timezone takes
// its first; manager_ip_address lines accumulate.
#include "mrconf.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mirrek {

MrConf& mr_conf() {
    static MrConf conf;
    return conf;
}

namespace {

bool has_key(const std::string& line, const char* key) { return line.compare(0, strlen(key), key) == 0; }

std::string after_blank(const std::string& line) {
    size_t p = line.find(' ');
    if (p == std::string::npos) p = line.find('\t');
    if (p == std::string::npos) return "";
    p = line.find_first_not_of(" \t", p);
    return p == std::string::npos ? "" : line.substr(p);
}

std::string second_word(const std::string& line) {
    const char* seps = " \t\r\n";
    size_t a = line.find_first_of(seps);
    if (a == std::string::npos) return "";
    a = line.find_first_not_of(seps, a);
    if (a == std::string::npos) return "";
    size_t b = line.find_first_of(seps, a);
    return line.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

MrConf parse_conf(const std::string& text) {
    MrConf c;
    c.found = true;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 254) line.resize(254);
        if (has_key(line, "mirrek_path")) {
            c.home = chomp(after_blank(line));
            if (c.home.empty() || c.home.back() != '/') c.home += '/';
        } else if (has_key(line, "brusk_path")) {
            c.brusk_path = second_word(line);
        } else if (has_key(line, "log_path")) {
            c.log_path = second_word(line);
        } else if (has_key(line, "work_path")) {
            c.work_path = second_word(line);
        } else if (has_key(line, "vksvr_port")) {
            c.mrport = atoi(after_blank(line).c_str());
        } else if (has_key(line, "smtp_port")) {
            c.port_smtp = atoi(after_blank(line).c_str());
        } else if (has_key(line, "timezone")) {
            if (!c.has_timezone) {
                c.mr_timezone = chomp(after_blank(line));
                c.has_timezone = true;
            }
        } else if (has_key(line, "manager_ip_address")) {
            std::string rest = line.substr(strlen("manager_ip_address"));
            for (char& ch : rest)
                if (ch == '\t' || ch == '\r' || ch == '\n' || ch == ',') ch = ' ';
            std::istringstream words(rest);
            std::string w;
            while (words >> w) {
                if (!c.managers.empty()) c.managers += ' ';
                c.managers += w;
            }
        }
    }
    return c;
}

int gethome(const char* path) {
    std::ifstream in(path);
    MrConf& c = mr_conf();
    if (!in) {
        c = MrConf{};
        return 0;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    c = parse_conf(ss.str());
    return c.home.empty() ? 0 : 1;
}

}  // namespace mirrek
