// redir - log line copies (see redir.h)
//
// The decision cache is keyed by (module, call site); a node holds the plain
// copy files and a bit set of date files.  Because the match is made against
// the format text, a string that only occurs in the arguments of a call
// copies nothing, which keeps copies stable whatever outsiders send.

#include "tolmar/util/redir.h"

#include <cstring>
#include <map>
#include <vector>

#include "common/wildrep.h"
#include "tolmar/util/dates.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "vk_conf/vk_conf.h"

#define VK_LM_FILE ::tolmar::LM_MAILLIB
#define VK_LM_BASE 5000

namespace tolmar {
namespace {

struct redir_node {
    std::vector<std::string> files;  // plain copy files, full paths
    int datebits = 0;
};

struct date_file {
    int bit;
    std::string name;  // as configured
    std::string path;  // expanded for the current day
};

std::map<std::pair<int, int>, redir_node> g_lines;
std::vector<date_file> g_datefiles;  // newest first

std::string in_log_dir(const std::string& name) {
    return name.find('/') == std::string::npos ? log_dir() + name : name;
}

std::string expand(const std::string& name) {
    std::string out = name.find('/') == std::string::npos ? log_dir() : std::string();
    size_t p = name.find("$DATE");
    if (p == std::string::npos) return out + name;
    return out + name.substr(0, p) + dlog_date() + name.substr(p + 5);
}

void append_line(const std::string& path, const std::string& line, bool rotate) {
    FILE* f = fopenmonitor("redir", VK_LM_BASE + __LINE__, path.c_str(), "a");
    if (!f) return;  // a copy that cannot be written is lost quietly
    fputs(line.c_str(), f);
    fflush(f);
    long size = file_length(f);
    fclosemonitor("redir", VK_LM_BASE + __LINE__, f);
    if (rotate && size / 1024 > log_mfs()) lib_switchlogs(path, nullptr);
}

void decide(redir_node& node, const char* format) {
    conf_global g;
    int n = vkc_n(M_LOGREDIR);
    for (int i = 0; i < n; ++i) {
        std::string v = vkc_sgetn(M_LOGREDIR, i);
        size_t b = v.find(' ');
        if (b == std::string::npos || b + 1 >= v.size()) continue;
        std::string file = v.substr(0, b), str = v.substr(b + 1);
        if (file == "FLUSH") {
            size_t b2 = str.find(' ');
            if (b2 == std::string::npos || b2 + 1 >= str.size()) continue;
            file = str.substr(0, b2);
            str = str.substr(b2 + 1);
        }
        if (!format || !strstr(format, str.c_str())) continue;
        if (file.find("$DATE") != std::string::npos)
            node.datebits |= redir_macrofilenum(file);
        else
            node.files.push_back(in_log_dir(file));
        LOG_ERR("** Copying %s loglines out to %s", str.c_str(), file.c_str());
    }
}

}  // namespace

void redir_checkline(int module, int site, const char* format, const std::string& text) {
    if (module < 0 || module >= REDIR_MODULES) return;
    {
        conf_global g;
        if (vkc_n(M_LOGREDIR) <= 0) return;
    }
    auto key = std::make_pair(module, site);
    auto it = g_lines.find(key);
    if (it == g_lines.end()) {
        // insert first, so a line logged while deciding finds the node
        it = g_lines.emplace(key, redir_node()).first;
        decide(it->second, format);
    }
    const redir_node node = it->second;  // copies may re-enter the logger
    if (node.files.empty() && node.datebits == 0) return;
    std::string line = log_date() + " " + text + "\n";
    for (int bit = 1; bit <= 32768; bit <<= 1) {
        if (!(node.datebits & bit)) continue;
        std::string path;
        if (redir_macrofilestr(bit, path)) append_line(path, line, false);
    }
    for (const auto& f : node.files) append_line(f, line, true);
}

int redir_macrofilenum(const std::string& name) {
    if (name.find("$DATE") == std::string::npos) return 0;
    int largest = 0;
    for (const auto& d : g_datefiles) {
        if (!strcmpnc(d.name.c_str(), name.c_str())) return d.bit;
        if (d.bit > largest) largest = d.bit;
    }
    long bit = largest == 0 ? 1 : 2L * largest;
    if (bit > 32768) {
        LOG_ERR("*** Too many macro-based log_copylines entries");
        return 0;
    }
    g_datefiles.insert(g_datefiles.begin(), {static_cast<int>(bit), name, expand(name)});
    return static_cast<int>(bit);
}

int redir_macrofilestr(int bit, std::string& out) {
    for (const auto& d : g_datefiles) {
        if (d.bit == bit) {
            out = d.path;
            return 1;
        }
    }
    return 0;
}

void redir_macroupdate() {
    for (auto& d : g_datefiles) d.path = expand(d.name);
}

void redir_clearlines() {
    g_lines.clear();
    g_datefiles.clear();
}

}  // namespace tolmar
