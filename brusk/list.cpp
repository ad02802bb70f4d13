// list - lists.dat, info.dat and the list getters and addresses (see list.h)
#include "brusk/list.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "brusk/ini.h"
#include "brusk/lib.h"
#include "brusk/log.h"
#include "common/fileio.h"
#include "common/lang.h"
#include "common/wildrep.h"

namespace brusk {

// Loads the lists and their counters into one chain owned by g_lists, and answers questions about
// a list from its stored values. read_lists parses the definitions, then makes each list's
// directory and reads its counters; list_free writes the counters back before dropping the chain.
// A List pointer is therefore good only until the next list_free or successful read_lists. The
// value getters accept a null list or an unset key, and the address functions build on them.
const char* const stats_names[S_NROWS] = {
    "Recieved for list", "Sent to list memebers", "Bounces", "Requests Processed",
    "Looping Messages",  "Newly Joined",          "Newly Left",
};

namespace {

// The position in this table is the ListKey number, so both must change together and in the same
// order. A name left out would still compile and leave a null pointer at the end for list_key_find
// to compare.
const char* const list_option[L_NKEYS] = {
    "list", "path", "archive", "quota", "reply_to_user", "max_size", "from_list", "moderator",
    "status_interval", "subject_prefix", "access_join", "access_put", "access_get", "access_who",
    "access_post", "access_overwrite", "web_abs", "web_rel", "web", "bounce_remove", "digest_only",
    "digest_days", "digest", "domain", "title", "invisible", "access_leave", "password",
    "join_cookie", "from", "footer", "max_per_user", "list_global", "skip_postmaster_check",
    "skip_mailer_check", "forward_from_user", "footer_html", "join_cookie_subject", "access_block",
    "log_bounce", "max_users", "no_welcome_message", "no_processed_message", "language_file",
};

constexpr size_t kPartMax = 200;
constexpr int kModMax = 95;

std::vector<std::unique_ptr<List>> g_lists;  // head first
int g_ismod = 0;

std::string cut(const std::string& s) { return s.size() > kPartMax ? s.substr(0, kPartMax) : s; }

// list_addvalue - a repeated key keeps both values, joined by ","
void list_addvalue(List& l, int key, const std::string& value) {
    auto& v = l.values[key];
    // The first value is stored whole. Joining first cuts both sides to 200 characters, so a
    // joined value is at most 401 long.
    v = v.has_value() ? cut(*v) + "," + cut(value) : value;
}

}  // namespace

int list_key_find(const std::string& name) {
    for (int i = 0; i < L_NKEYS; i++) {
        if (strcmpnc(name.c_str(), list_option[i]) == 0) return i;
    }
    return -1;
}

const char* list_key_name(int n) { return n >= 0 && n < L_NKEYS ? list_option[n] : ""; }

const std::vector<std::unique_ptr<List>>& lists() { return g_lists; }

List* list_top() { return g_lists.empty() ? nullptr : g_lists.front().get(); }

int read_lists(const std::string& path) {
    std::ifstream in(path);
    // The chain is replaced only after the whole file is read, so a failed open leaves the present
    // lists in place.
    if (!in) {
        emsg("Unable to find ini file in  {%.200s} ", path.c_str());
        return 0;
    }
    std::vector<std::unique_ptr<List>> file_order;
    std::string line;
    while (std::getline(in, line)) {
        size_t k = 0;
        std::string word = key_word(line, k);
        if (word.empty() || word[0] == '#') continue;
        int key = list_key_find(word);
        if (key < 0) continue;
        std::string value = trim_spaces(line.substr(k));
        if (key == L_LIST) {
            file_order.push_back(std::make_unique<List>());
            imsg("Found List (%.200s)", value.c_str());
            // A list line without a name still starts a new list, so the keys below it do not land
            // in the one before.
            if (!value.empty()) file_order.back()->values[L_LIST] = value;
            continue;
        }
        // Keys above the first list line have no owner and are dropped, as is a key with nothing
        // after it.
        if (file_order.empty() || k >= line.size()) continue;
        list_addvalue(*file_order.back(), key, value);
    }
    g_lists.clear();
    for (auto it = file_order.rbegin(); it != file_order.rend(); ++it) g_lists.push_back(std::move(*it));
    for (auto& l : g_lists) {
        list_lang_change(l.get());
        const std::string& name = l_str(l.get(), L_LIST);
        size_t at = name.find('@');
        if (at != std::string::npos) l->values[L_DOMAIN] = name.substr(at + 1);
    }
    for (auto& l : g_lists) {
        // create_dir makes only directories that stand before a separator, hence the added "/".
        create_dir(list_dir(l.get()) + "/");
        list_read_info(l.get());
    }
    return 1;
}

void list_free() {
    // Counts gathered since the load live only in memory and would be lost if the chain were
    // cleared first.
    for (auto& l : g_lists) list_write_info(l.get());
    g_lists.clear();
}

int list_reload(const std::string& path) {
    dmsg("List free");
    // The counters survive a reload because they are written here and read back by read_lists. If
    // path cannot be opened, the chain stays empty.
    list_free();
    dmsg("List read");
    int rc = read_lists(path);
    dmsg("List read done");
    return rc;
}

std::string list_dir(const List* list) {
    return cut(ini_get(I_BRUSK_PATH)) + "/" + cut(fixdots(l_str(list, L_LIST)));
}

int list_read_info(List* list) {
    std::string path = list_dir(list) + "/info.dat";
    std::ifstream in(path);
    if (!in) {
        imsg("list_read_info(%.200s) failed %.200s", path.c_str(), std::strerror(errno));
        return 0;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string w;
        if (!(words >> w)) continue;
        if (w == "upto") {
            int n;
            if (words >> n) list->upto = n;
        } else if (w == "stats") {
            long i, n, k;
            if (!(words >> i >> n >> k) || i < 0 || i >= STATS_MAX) continue;
            list->stats_n[i] = n;
            list->stats_k[i] = k;
        }
    }
    dmsg("Read archive upto %d", list->upto);
    return 1;
}

int list_write_info(List* list) {
    std::string path = list_dir(list) + "/info.dat";
    std::string text = "upto " + std::to_string(list->upto) + "\n";
    for (int i = 0; i < S_NROWS; i++) {
        // Row, count, then sum of bytes: two stats_add calls on S_SENT with 4500 bytes each give
        // "stats 1 2 9000" when starting from zero.
        text += "stats " + std::to_string(i) + " " + std::to_string(list->stats_n[i]) + " " +
                std::to_string(list->stats_k[i]) + "\n";
    }
    ReplaceStep step = replace_file(path, text);
    if (step == ReplaceStep::rename) {
        imsg("Rename info.new, info.dat failed %.200s", std::strerror(errno));
        return 1;
    }
    if (step != ReplaceStep::done) {
        emsg("Cannot write (%.200s) %.200s", path.c_str(), std::strerror(errno));
        return 0;
    }
    imsg("Wrote to %.200s upto %d", path.c_str(), list->upto);
    return 1;
}

void list_lang_change(const List* list) {
    const std::string& file = l_str(list, L_LANGUAGE_FILE);
    if (!file.empty()) {
        std::string path = ini_get(I_BRUSK_PATH) + "/" + file;
        dmsg("using language file %s", path.c_str());
        lang_read(path.c_str());
    } else {
        dmsg("no language file to use - using 'english'");
        // The translation is shared by the whole process, so without this call the previous list's
        // language would stay in force.
        lang_english();
    }
}

const std::string& l_str(const List* list, int n) {
    static const std::string empty;
    if (list == nullptr || n < 0 || n >= L_NKEYS || !list->values[n].has_value()) return empty;
    return *list->values[n];
}

// The test is case-sensitive and finds "true" anywhere, so a joined "false,true" counts as true.
int l_true(const List* list, int n) { return l_str(list, n).find("true") != std::string::npos; }

int l_notfalse(const List* list, int n) {
    // An unset key gives 0 here, while a key set to any text without "false" gives 1.
    if (list == nullptr || n < 0 || n >= L_NKEYS || !list->values[n].has_value()) return 0;
    return l_str(list, n).find("false") == std::string::npos;
}

long l_num(const List* list, int n) {
    const std::string& v = l_str(list, n);
    // atol stops at the suffix, which then picks the factor: "2m" gives 2000000 and "5k" gives
    // 5000.
    long x = std::atol(v.c_str());
    if (v.find('m') != std::string::npos) return x * 1000000;
    if (v.find('k') != std::string::npos) return x * 1000;
    return x;
}

long list_max_size(const List* list) {
    // The value counts thousands, so "100" means 100000. Unset, zero or non-numeric text ends up
    // as 40000.
    long n = std::atol(l_str(list, L_MAX_SIZE).c_str()) * 1000;
    return n == 0 ? 40000 : n;
}

long max_per_hour(const List* list) {
    // Unset is tested apart from the number, so an explicit 0 stays 0 instead of becoming 200.
    if (l_str(list, L_MAX_PER_USER).empty()) return 200;
    long n = l_num(list, L_MAX_PER_USER);
    return n < 0 ? 200 : n;
}

void stats_add(List* list, int index, long bytes) {
    if (list == nullptr || index < 0 || index >= STATS_MAX) return;
    list->stats_n[index]++;
    list->stats_k[index] += bytes;
}

int l_current_users(const List* list) { return list == nullptr ? 0 : list->current_users; }

void l_current_users_inc(List* list) {
    if (list != nullptr) list->current_users++;
}

List* list_find_name(const std::string& name) {
    for (auto& l : g_lists) {
        dmsg("list_find (%.200s)==(%.200s)", name.c_str(), l_str(l.get(), L_LIST).c_str());
        // Selecting the language before the comparison means a match returns with that list's
        // language already in force.
        list_lang_change(l.get());
        if (strcmpnc(name.c_str(), l_str(l.get(), L_LIST).c_str()) == 0) return l.get();
    }
    return nullptr;
}

std::string l_nameonly(const List* list) {
    const std::string& v = l_str(list, L_LIST);
    return v.substr(0, v.find('@'));
}

std::string list_domain(const List* list) {
    if (!l_str(list, L_DOMAIN).empty()) return l_str(list, L_DOMAIN);
    if (!ini_get(I_DOMAIN).empty()) return ini_get(I_DOMAIN);
    return ini_get(I_HOST_DOMAIN);
}

std::string list_email(const List* list) {
    std::string d = cut(list_domain(list));
    if (list == nullptr) return "listserv@" + d;
    const std::string& from = l_str(list, L_FROM);
    const std::string& name = from.empty() ? l_str(list, L_LIST) : from;
    if (name.find('@') != std::string::npos) return cut(name);
    return cut(name) + "@" + d;
}

std::string list_request(const List* list) {
    std::string d = cut(list_domain(list));
    if (list == nullptr) return "listserv@" + d;
    const std::string& from = l_str(list, L_FROM);
    if (!from.empty()) {
        if (from.find('@') != std::string::npos) return cut(from);
        return cut(from) + "-request@" + d;
    }
    return cut(l_nameonly(list)) + "-request@" + d;
}

std::string list_bounce(const List* list) {
    std::string d = cut(list_domain(list));
    if (list == nullptr) return "listserv-bounce@" + d;
    return cut(l_nameonly(list)) + "-bounce@" + d;
}

bool list_ismod(const List* list, const std::string& address) {
    if (g_ismod) return true;
    const std::string& mods = l_str(list, L_MODERATOR);
    int seen = 0;
    size_t i = 0;
    while (i < mods.size() && seen < kModMax) {
        while (i < mods.size() && std::strchr(", \t", mods[i]) != nullptr) i++;
        size_t b = i;
        while (i < mods.size() && std::strchr(", \t", mods[i]) == nullptr) i++;
        if (i == b) break;
        seen++;
        std::string mod = fix_email(lower(mods.substr(b, i - b)));
        dmsg("Check moderator (%.200s) (%.200s)", mod.c_str(), address.c_str());
        if (strcmpnc(mod.c_str(), address.c_str()) == 0) return true;
    }
    return false;
}

void list_setmod(int flag) { g_ismod = flag; }

}  // namespace brusk
