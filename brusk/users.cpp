// users - the members' file users.lst and its 2-second cache (see list.h)
#include <cerrno>
#include <cstring>
#include <fstream>

#include "brusk/ini.h"
#include "brusk/lib.h"
#include "brusk/list.h"
#include "brusk/log.h"
#include "common/fileio.h"
#include "common/libhooks.h"
#include "common/wildrep.h"

namespace brusk {

namespace {

// Loads a list's member file into a chain of User records, caches that chain on the List and
// writes chains back to disk. list_users_read is the cached way in: on a miss it calls users_read,
// which takes lines through parse_member or the bare-address branch. users_add and users_del
// change only the chain they are given, so a change reaches the file only when users_write gets
// that chain.
constexpr size_t kFieldMax = 100;
constexpr size_t kPartMax = 200;
constexpr time_t kCacheSecs = 2;

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// parse_member - the member of one "u:" line; false when the line is unusable
bool parse_member(const std::string& line, User& u) {
    size_t p = 0;
    int flags = 0;
    while (p <= line.size()) {
        size_t tab = line.find('\t', p);
        std::string field = line.substr(p, tab == std::string::npos ? std::string::npos : tab - p);
        // Going one past size() ends the loop after the last field; a line ending in a tab gets
        // one more pass with an empty field, which is skipped.
        p = tab == std::string::npos ? line.size() + 1 : tab + 1;
        if (field.empty()) continue;
        std::string value = cut(field.size() > 2 ? field.substr(2) : "", kFieldMax);
        if (field.compare(0, 2, "u:") == 0) {
            u.name = value;
        } else if (field.compare(0, 2, "f:") == 0) {
            u.full = value;
        } else if (field.compare(0, 2, "p:") == 0) {
            u.pass = value;
        } else if (field.compare(0, 2, "t:") == 0) {
            flags = std::atoi(value.c_str());
        } else {
            imsg("Uknown user setting (%.200s)", field.c_str());
        }
    }
    u.isdigest = (flags & U_DIGEST) != 0;
    u.disabled = (flags & U_DISABLED) != 0;
    u.isholiday = (flags & U_HOLIDAY) != 0;
    if (u.name.find('@') == std::string::npos) {
        imsg("Invalid address in password file");
        imsg("not reading in user {%.200s}", u.name.c_str());
        return false;
    }
    return true;
}

// Members are prepended here as in users_read, so the two reversals cancel and a filtered copy of
// a freshly read chain is in file order.
Users copies_if(const Users& chain, bool (*want)(const User&)) {
    Users out;
    for (const User& u : chain) {
        if (want(u)) out.push_front(u);
    }
    return out;
}

}  // namespace

std::string users_path(const List* list) {
    const std::string& base = l_str(list, L_PATH).empty() ? ini_get(I_BRUSK_PATH) : l_str(list, L_PATH);
    return cut(base, kPartMax) + "/" + cut(fixdots(l_str(list, L_LIST)), kPartMax) + "/users.lst";
}

Users users_read(List* list) {
    Users chain;
    std::string path = users_path(list);
    imsg("Reading users file %.200s", path.c_str());
    std::ifstream in(path);
    if (!in) {
        imsg("Unable to read users file {%.200s} (%.200s)", path.c_str(), std::strerror(errno));
        return chain;
    }
    int count = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        User u;
        if (line.compare(0, 2, "u:") == 0) {
            if (!parse_member(line, u)) continue;
        } else {
            // Without a "u:" tag, only the text before the first tab counts; it must hold an '@'
            // and supplies both name and full.
            std::string first = line.substr(0, line.find('\t'));
            if (first.find('@') == std::string::npos) continue;
            u.name = fix_email(first);
            u.full = fix_from(first);
        }
        chain.push_front(std::move(u));
        count++;
    }
    if (list != nullptr) list->current_users = count;
    return chain;
}

std::string users_line(const User& u) {
    int t = (u.isdigest ? U_DIGEST : 0) | (u.disabled ? U_DISABLED : 0) | (u.isholiday ? U_HOLIDAY : 0);
    return "u:" + cut(u.name, kPartMax) + "\tf:" + cut(u.full, kPartMax) + "\tp:" + cut(u.pass, kPartMax) +
           "\tt:" + std::to_string(t) + "\n";
}

int users_write(List* list, const Users& chain) {
    std::string path = users_path(list);
    imsg("Writing users file %.200s", path.c_str());
    std::string text;
    for (const User& u : chain) text += users_line(u);
    ReplaceStep step = replace_file(path, text);
    // ENOENT at the create step is taken as a missing directory, which is made before one second
    // try. Any other failure goes straight to the log with its errno.
    if (step == ReplaceStep::create && errno == ENOENT) {
        create_dir(path);
        step = replace_file(path, text);
    }
    if (step != ReplaceStep::done) {
        imsg("Unable to write users file {%.200s} (%.200s)", path.c_str(), std::strerror(errno));
        return 0;
    }
    return 1;
}

Users& list_users_read(List* list) {
    time_t now = lib_timesec();
    // A chain loaded at second 100 still serves at 102 and is read again at 103. That destroys the
    // old records, so User pointers into the chain, and changes not yet written, do not survive
    // it.
    if (list->users_loaded && now - list->users_time > kCacheSecs) {
        list->users.clear();
        list->users_loaded = false;
    }
    if (!list->users_loaded) {
        list->users = users_read(list);
        // Set even after a failed read, so the empty chain is served until the cache expires.
        list->users_loaded = true;
        list->users_time = now;
    }
    return list->users;
}

void list_users_set(List* list, Users chain) {
    list->users = std::move(chain);
    list->users_loaded = true;
    list->users_time = lib_timesec();
}

// The new member goes in front, with no search for one of the same name; the pointer is good only
// while that record stays in the chain.
User* users_add(Users& chain, const std::string& name, const std::string& full, const std::string& cookie,
                int isdigest, int disabled, int isholiday) {
    chain.push_front(User{name, full, cookie, isdigest, disabled, isholiday});
    return &chain.front();
}

// Only the first match goes, and the return follows the erase at once because the iterator is no
// longer valid. Names are compared by strcmpnc alone, without the rough_match that users_find also
// accepts, so a name found there may not be removed here.
int users_del(Users& chain, const std::string& name) {
    for (auto it = chain.begin(); it != chain.end(); ++it) {
        if (strcmpnc(it->name.c_str(), name.c_str()) == 0) {
            imsg("user (%.200s) has been removed off of list", it->name.c_str());
            chain.erase(it);
            return 1;
        }
    }
    return 0;
}

User* users_find(Users& chain, const std::string& name) {
    for (User& u : chain) {
        if (strcmpnc(u.name.c_str(), name.c_str()) == 0 || rough_match(u.name, name)) return &u;
    }
    return nullptr;
}

Users users_normal(const Users& chain) {
    return copies_if(chain, [](const User& u) { return !u.isdigest && !u.disabled && !u.isholiday; });
}

Users users_digest(const Users& chain) {
    return copies_if(chain, [](const User& u) { return u.isdigest && !u.disabled && !u.isholiday; });
}

}  // namespace brusk
