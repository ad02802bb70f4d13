// footer - footer variables, their expansion and the file cache (see footer.h)
//
// Expanded footers go out through the mail client's text writer
// (mailer.h data_send), so their lines end in CR LF and a line "." cannot
// end the message early.
#include "brusk/footer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <utility>
#include <vector>

#include "brusk/ini.h"
#include "brusk/list.h"
#include "brusk/log.h"
#include "brusk/mailer.h"

namespace brusk {

namespace {

// Expands variables in template text and sends the result to a socket. tpl_showfile takes the
// file's text from cache_get, and tpl_show_line passes it through tpl_var_replace to data_send.
// The variables and the cache are shared by the whole process, so the variables for a list and
// recipient must be set before the template is shown.
const std::string empty_text;
// Variables, newest first.
std::vector<std::pair<std::string, std::string>> vlist;

// The nodes sit in a std::list, where adding one does not move the others, so views into file_data
// outlive later insertions.
struct CacheNode {
    std::string filename;
    std::string file_data;
    time_t mtime = 0;  // the file's status when it was read
    time_t ctime = 0;
};
// Newest at the front, oldest at the back.
std::list<CacheNode> cache;

bool read_whole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

void tpl_var_add(const std::string& name, const std::string& value) {
    for (auto& v : vlist) {
        if (v.first == name) {
            v.second = value;
            return;
        }
    }
    vlist.insert(vlist.begin(), {name, value});
}

// The reference points into vlist or at empty_text. Adding or freeing variables can end it, so
// copy the value to keep it longer.
const std::string& tpl_var_find(const std::string& name) {
    for (const auto& v : vlist) {
        if (v.first == name) return v.second;
    }
    return empty_text;
}

void tpl_var_true(const std::string& name, int flag) { tpl_var_add(name, flag ? "checked" : ""); }

void tpl_var_free() { vlist.clear(); }

void set_template_variables(const List* list) {
    tpl_var_add("list_request_address", l_nameonly(list) + "-request@" + ini_get(I_HOST_DOMAIN));
    tpl_var_add("list_address", list_email(list));
    tpl_var_add("list_name", l_str(list, L_LIST));
}

std::string tpl_var_replace(std::string_view text, size_t limit) {
    std::string out;
    if (limit == 0) return out;
    size_t room = limit - 1;
    size_t i = 0;
    // With x set to "Bob", "Hi ||x||!" gives "Hi Bob!" when there is room. With limit 6, room is 5
    // and 3 + 3 is too much, so the output is "Hi ".
    while (i < text.size() && out.size() < room) {
        if (text.compare(i, 2, "||") == 0) {
            size_t close = text.find("||", i + 2);
            if (close == std::string_view::npos) {
                // No closing bars: the first bar goes, the rest is copied.
                std::string_view rest = text.substr(i + 1);
                out.append(rest.substr(0, room - out.size()));
                break;
            }
            const std::string& value = tpl_var_find(std::string(text.substr(i + 2, close - i - 2)));
            if (out.size() + value.size() > room) break;
            out.append(value);
            i = close + 2;
            continue;
        }
        out.push_back(text[i++]);
    }
    return out;
}

void tpl_show_line(std::string_view text, int socket, size_t length) {
    // The limit grows with the text: length 10 gives limit 26, so at most 25 characters go out.
    data_send(socket, tpl_var_replace(text, 2 * (length + 3)));
}

int tpl_showfile(const std::string& path, int socket) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        emsg("can't open template file {%s} - %s", path.c_str(), std::strerror(errno));
        return 0;
    }
    std::string_view data;
    if (!cache_get(path, data)) return 0;
    tpl_show_line(data, socket, data.size());
    return 1;
}

void cache_init() { cache.clear(); }

int cache_get(const std::string& path, std::string_view& data) {
    data = {};
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    std::string key = path.substr(0, 1023);
    CacheNode* found = nullptr;
    // Searched from the oldest entry without stopping, so a match nearer the front would win.
    for (auto it = cache.rbegin(); it != cache.rend(); ++it) {
        if (it->filename == key) found = &*it;
    }
    if (found != nullptr && found->mtime == st.st_mtime && found->ctime == st.st_ctime) {
        data = found->file_data;
        return 1;
    }
    std::string text;
    // Read into a local string first, so a failed read leaves an existing entry as it was.
    if (!read_whole(path, text)) return 0;
    if (found == nullptr) {
        cache.push_front(CacheNode{key, {}, 0, 0});
        found = &cache.front();
    }
    // This ends the views handed out earlier for the same entry.
    found->file_data = std::move(text);
    // These times were taken before the read. If the file changes in between, the next call sees a
    // different time and reads it again.
    found->mtime = st.st_mtime;
    found->ctime = st.st_ctime;
    data = found->file_data;
    return 1;
}

int cache_free() {
    cache.clear();
    return cache.empty() ? 1 : 0;
}

int cache_count() { return static_cast<int>(cache.size()); }

}  // namespace brusk
