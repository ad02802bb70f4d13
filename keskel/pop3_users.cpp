// pop3_users - the user index: every user that ever logged in
//
// Loaded at start (a missing file is created, one of another version is
// replaced by an empty index), saved hourly, at shutdown and when 1000
// records were appended since the load.  The file is only ever replaced
// whole, so a failed save leaves the previous index in place.
#include "keskel/pop3_users.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fileio.h"
#include "common/wildrep.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_mgr.h"
#include "common/newhash.h"
#include "keskel/pop3_paths.h"
#include "keskel/pop3_reply.h"
#include "keskel/store_log.h"
#include "keskel/store_maildir.h"
#include "keskel/store_util.h"
#include "keskel/store_vdom.h"

namespace keskel {

namespace {

// The table has two parts: a front part in name order and, behind it, the last g_naddusers records
// in the order they were added. Its sorted length is always worked out as size minus g_naddusers,
// so code that adds, removes or sorts must keep both in step. Pointers into it, as find_user and
// user_rec return, do not survive a change of the table.
std::vector<usrrec> g_users;
int g_naddusers = 0;

// The one ordering for both sorting and the binary search in find_user. If the two compared
// differently, lower_bound could miss records that are present.
bool by_name(const usrrec& a, const usrrec& b) { return strncmp(a.name, b.name, 80) < 0; }

void sort_users() { std::sort(g_users.begin(), g_users.end(), by_name); }

int drop_user_of(const char* name) {
    const char* du = plist("drop_users");
    // An empty drop_users setting gives 0 without asking list_match.
    return *du && list_match(du, name) ? 1 : 0;
}

int write_header(int fd, int32_t n) {
    // The header is 12 bytes: "1.6" followed by zeros up to byte 7, then the record count in bytes
    // 8 to 11 in the machine's own byte order. users_init reads the same layout.
    char hdr[12] = {};
    memcpy(hdr, "1.6", 3);
    memcpy(hdr + 8, &n, 4);
    return write_all(fd, hdr, sizeof hdr) ? 1 : 0;
}

}  // namespace

std::string users_file_path() {
    std::string f = pget("users_file");
    if (f.empty() || f == "work_path/users.idx") f = std::string(ppath("work_path")) + "/users.idx";
    return f;
}

void users_free() {
    g_users.clear();
    g_users.shrink_to_fit();
    g_naddusers = 0;
}

int users_init() {
    std::string path = users_file_path();
    // The second round serves one case: the first found another version and unlinked the file, so
    // this time the open fails and an empty index is created. A second mismatch ends the loop with
    // 0.
    for (int round = 0; round < 2; round++) {
        int fd = store_open(path.c_str(), O_RDWR);
        if (fd < 0) {
            // No index yet (the first start): made now, which is no error.
            imsg("users_init: Creating %s\n", path.c_str());
            // O_EXCL matters because any failed open leads here, not just a missing file. If the
            // file exists but could not be opened, creation fails too and its contents stay
            // untouched.
            fd = store_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd < 0) {
                filemsg("users_init: Can't create users file %s\n", path.c_str());
                return 0;
            }
            if (!write_header(fd, 0) || fsync(fd) != 0) {
                filemsg("users_init: Could not write usridx header \n");
                close(fd);
                return 0;
            }
            // Back to the start, so that a file made just now passes through the same header
            // checks as an old one and loads as 0 records.
            lseek(fd, 0, SEEK_SET);
        }
        char hdr[12];
        if (read(fd, hdr, sizeof hdr) != static_cast<ssize_t>(sizeof hdr)) {
            filemsg("users_init: Could not read usridx header\n");
            close(fd);
            return 0;
        }
        // Ends the version text inside the buffer whatever the file holds, so strcmp and the log
        // line below stop before the count.
        hdr[7] = 0;
        if (strcmp(hdr, "1.6") != 0) {
            emsg("users_init: Wrong file format. %s cf %s deleting", hdr, "1.6");
            close(fd);
            if (unlink(path.c_str()) != 0) {
                filemsg("users_init: couldnt delte old format users.idx");
                return 0;
            }
            continue;
        }
        int32_t n;
        memcpy(&n, hdr + 8, 4);
        // The count comes from the file and sizes the allocation below, so a negative or absurdly
        // large value is refused first.
        if (n < 0 || n > 50000000) {
            emsg("users_init: Error reading in users.idx\n");
            close(fd);
            return 0;
        }
        std::vector<usrrec> recs;
        // Leaves room for USERS_GROW more records, so that many appends after a load need no
        // reallocation. The move into g_users keeps this capacity.
        recs.reserve(static_cast<size_t>(n) + USERS_GROW);
        recs.resize(static_cast<size_t>(n));
        size_t want = sizeof(usrrec) * static_cast<size_t>(n);
        size_t got = 0;
        char* dst = reinterpret_cast<char*>(recs.data());
        // read may return less than was asked for, so it is repeated until all records are in. End
        // of file or an error stops the loop, and the size test after it then rejects the
        // incomplete table.
        while (got < want) {
            ssize_t r = read(fd, dst + got, want - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        close(fd);
        if (got < want) {
            emsg("users_init: Error reading in users.idx\n");
            return 0;
        }
        for (auto& u : recs) {
            // Stored names are forced to end within their 80 bytes before they are matched, sorted
            // or handed out as C strings.
            u.name[79] = 0;
            // With drop_users set, the flag is worked out afresh and the stored one is ignored.
            // With it empty, the flag from the file stands.
            if (*plist("drop_users")) u.drop_user = static_cast<char>(drop_user_of(u.name));
        }
        // The old table is replaced only after the whole file was read, so a failure up to here
        // leaves g_users as it was.
        g_users = std::move(recs);
        g_naddusers = 0;
        dmsg("Sorting users array");
        sort_users();
        return 1;
    }
    return 0;
}

int save_userf() {
    dmsg("Sorting users array before save");
    // If the save then fails, g_naddusers keeps its old value. Lookups still work, since the front
    // of a fully sorted table is itself sorted and the rest is scanned.
    sort_users();
    std::string path = users_file_path();
    std::string tmp = path + "_new";
    // Set inside the callback, so that the failure branch can tell a header that could not be
    // written from records that could not.
    bool header_ok = false;
    auto write_table = [&](int fd) {
        header_ok = write_header(fd, static_cast<int32_t>(g_users.size()));
        return header_ok && write_all(fd, g_users.data(), g_users.size() * sizeof(usrrec));
    };
    switch (replace_file(path, write_table, {.mode = 0600, .scratch = tmp.c_str()})) {
    case ReplaceStep::done: break;
    case ReplaceStep::create:
        filemsg("save_userf: Error opening %s - %s\n", tmp.c_str(), strerror(errno));
        return 0;
    case ReplaceStep::rename:
        filemsg("save_userf: Can't rename %s as %s\n", tmp.c_str(), path.c_str());
        return 0;
    default:
        if (!header_ok) filemsg("save_userf: Could not write usridx header \n");
        else filemsg("save_userf: Could not write %d user records to file\n", static_cast<int>(g_users.size()));
        return 0;
    }
    // the whole table is in name order now
    g_naddusers = 0;
    return 1;
}

const usrrec* find_user(const char* name) {
    if (!name) return nullptr;
    // Example: with 1005 records and g_naddusers at 5, the first 1000 are searched by halving and
    // the last 5 one by one.
    int sorted = static_cast<int>(g_users.size()) - g_naddusers;
    if (sorted >= 1) {
        usrrec key{};
        snprintf(key.name, sizeof key.name, "%s", name);
        auto end = g_users.begin() + sorted;
        auto it = std::lower_bound(g_users.begin(), end, key, by_name);
        // lower_bound gives the first record not below the key, which may be another name, so
        // equality is tested as well.
        if (it != end && strncmp(it->name, key.name, 80) == 0) return &*it;
    }
    for (size_t i = static_cast<size_t>(sorted < 0 ? 0 : sorted); i < g_users.size(); i++) {
        if (strncmp(g_users[i].name, name, 80) == 0) {
            dmsg("Found user %s in addusers", name);
            return &g_users[i];
        }
    }
    return nullptr;
}

int add_user(int c, const char* xname) {
    std::string name = xname ? xname : "";
    // erase_user folds case under the same setting, so a name stored in lower case is found again
    // there.
    if (ptrue("lowercase_username")) {
        for (auto& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        dmsg("Lower cased user name to {%s} as %s true.\n", name.c_str(), "lowercase_username");
    }
    // A name needs its ending zero within 80 bytes, so 79 characters is the longest one accepted.
    if (name.size() >= 80) {
        emsg("Username too long {%s}\n", name.c_str());
        return 0;
    }
    if (find_user(name.c_str())) {
        imsg("Cant add user %s, name already used", name.c_str());
        return 0;
    }
    imsg("Adding user %s %d/%d\n", name.c_str(), g_naddusers + 1,
         g_naddusers + 1 + static_cast<int>(g_users.size()));
    // This add would bring the unsorted tail to USERS_GROW, so the table is saved and reloaded
    // first, which empties the tail and renews the reserve. The save must succeed before
    // users_free, because from then on the file is the only copy. The new record is appended after
    // that and is not yet in the file.
    if (g_naddusers + 1 >= USERS_GROW) {
        if (!save_userf()) return 0;
        users_free();
        if (!users_init()) return 0;
        imsg("add_user: Save/Reload user index need %d kbytes\n",
             static_cast<int>(g_users.capacity() * sizeof(usrrec) / 1000));
    }
    usrrec r{};
    snprintf(r.name, sizeof r.name, "%s", name.c_str());
    r.drop_user = static_cast<char>(drop_user_of(r.name));
    pop3chan* p = pchan_get(c);
    // With no channel record for c, hbna starts at 0.
    r.hbna = p ? p->hbna : 0;
    g_users.push_back(r);
    g_naddusers++;
    return 1;
}

int del_user(int, const char* name) {
    if (!name || strlen(name) >= 80) {
        emsg("Username too long {%s}\n", name ? name : "");
        return 0;
    }
    const usrrec* u = find_user(name);
    if (!u) {
        imsg("Cant delete user %s, name not found", name);
        return 0;
    }
    imsg("Deleting user %s\n", name);
    // Both the index and the sorted length are taken before the erase, which shifts the records
    // and makes u invalid.
    size_t i = static_cast<size_t>(u - g_users.data());
    int sorted = static_cast<int>(g_users.size()) - g_naddusers;
    // Only a record in the tail lowers g_naddusers. Example: with 10 records and a tail of 3,
    // deleting index 8 leaves 9 and 2, so still 7 sorted; deleting index 2 leaves 9 and 3, so 6
    // sorted.
    if (static_cast<int>(i) >= sorted) g_naddusers--;
    g_users.erase(g_users.begin() + static_cast<long>(i));
    return 1;
}

int users_count() { return static_cast<int>(g_users.size()); }

const char* user_name(int i) {
    if (i < 0 || i >= static_cast<int>(g_users.size())) return nullptr;
    return g_users[static_cast<size_t>(i)].name;
}

// An empty answer means no such index, a user who is connected, or no drop directory. Callers take
// it as a sign to leave the drop alone. A path is cut at 127 bytes.
std::string user_drop(int i) {
    const char* name = user_name(i);
    if (!name) return "";
    if (cur_user(name)) {
        dmsg("Cant expire %s as he is currently connected. skipping.", name);
        return "";
    }
    pop3chan p;
    cmd_init_pchan(&p);
    p.pswd.clear();
    p.user = name;
    set_drop_dir(&p, "block");
    if (p.drop_dir.empty()) return "";
    encode_last(p.drop_dir, pget("invalid_chars"));
    return p.drop_dir.substr(0, 127);
}

}  // namespace keskel

namespace keskel {

namespace {

// scratch - a session record for index record i, as the paths need it
void scratch(pop3chan& p, int i) {
    cmd_init_pchan(&p);
    p.pswd.clear();
    // i must be a valid index: user_name gives null otherwise, and a string cannot be assigned
    // from null. Both callers test this first.
    p.user = user_name(i);
}

}  // namespace

const usrrec* user_rec(int i) {
    return i < 0 || i >= static_cast<int>(g_users.size()) ? nullptr : &g_users[static_cast<size_t>(i)];
}

int users_index_of(const usrrec* u) {
    // Takes what find_user returns, null included, so callers can chain the two and test only for
    // -1. The pointer must come from the table as it stands now.
    if (!u || g_users.empty() || u < g_users.data() || u >= g_users.data() + g_users.size()) return -1;
    return static_cast<int>(u - g_users.data());
}

void users_set_drop_flags() {
    if (!*plist("drop_users")) return;
    for (auto& u : g_users) u.drop_user = static_cast<char>(drop_user_of(u.name));
}

std::string user_maildir(int i) {
    if (!user_name(i)) return "";
    pop3chan p;
    scratch(p, i);
    // Without maildir_home the path is built from the drop, so a connected user gives an empty
    // answer here. With it set, the path comes from the home directory and user_drop is not asked.
    if (!*ppath("maildir_home")) {
        std::string drop = user_drop(i);
        if (drop.empty()) return "";
        p.drop_dir = drop;
    } else {
        get_user_homedir(p.user.c_str(), "", &p.home_dir);
    }
    std::string d = maildir_path(&p);
    // Cut back to the directory above "new", since erase_user adds /new, /cur and /tmp itself:
    // "/m/joe/new" becomes "/m/joe".
    if (d.size() >= 4 && d.compare(d.size() - 4, 4, "/new") == 0) d.resize(d.size() - 4);
    store_release(&p);
    return d.substr(0, 127);
}

std::string user_bindir(int i) {
    if (!user_name(i)) return "";
    pop3chan p;
    scratch(p, i);
    set_user_bindir(&p);
    std::string name = p.user;
    // With hash_bindir on, the hash directories are added to bindir_dir and the name is escaped.
    // With it off, the user name is used unchanged.
    if (ptrue("hash_bindir")) {
        hash_new(p.bindir_dir, vdm(p.user.c_str()).c_str(), pget("invalid_chars"), pint("hash_spool"), 0, nullptr);
        name = encode_invalid(p.user.c_str(), pget("invalid_chars"));
    }
    std::string d = p.bindir_dir + "/" + name + ".bin";
    dmsg("bindir to delete for user %s is {%s}", p.user.c_str(), d.c_str());
    store_release(&p);
    return d;
}

// A failure is logged only as a debug line: erase_user tries every file a user might have, and
// some need not exist.
int delete_file(const char* path) {
    if (unlink(path) == 0) {
        imsg("removed %s\n", path);
        return 1;
    }
    dmsg("didn't remove %s (%s)\n", path, strerror(errno));
    return 0;
}

int delete_dir(const char* path) {
    // rmdir takes only an empty directory, so delete_dir_all has to run on it first. If anything
    // is left inside, the directory stays and the answer is 0.
    if (rmdir(path) == 0) {
        imsg("removed directory %s\n", path);
        return 1;
    }
    dmsg("didn't remove directory %s (%s)\n", path, strerror(errno));
    return 0;
}

int delete_dir_all(const char* path) {
    if (!dir_exists(path)) {
        emsg("couldn't change into directory %s", path);
        return 0;
    }
    dmsg("deleting all files in directory %s", path);
    int handled = 0;
    // a listing holds at most MAXWILD names: list again until none is left
    while (handled < 10000) {
        std::vector<std::string> names;
        bool failed = false;
        int n = wild_find2(path, "*.*", names, &failed);
        if (n <= 0 || failed) break;
        int removed = 0;
        for (const auto& nm : names) {
            // Counts names tried, not files removed, so the result can exceed the number that are
            // gone.
            handled++;
            removed += delete_file((std::string(path) + "/" + nm).c_str());
        }
        // If nothing in a listing could be removed, such as when only subdirectories remain, the
        // next listing would bring the same names again, so the loop stops.
        if (removed == 0) break;
    }
    return handled;
}

int erase_user(int c, const char* xname) {
    std::string name = xname ? xname : "";
    if (ptrue("lowercase_username")) {
        dmsg("converting username to lower-case");
        mystrlwr(name);
    }
    if (name.size() >= 80) {
        emsg("Username too long {%s}\n", name.c_str());
        return 0;
    }
    imsg("deleting user %s\n", name.c_str());
    // The index is used for all the path lookups below, so the record must stay in the table until
    // the files are gone. That is why del_user comes last.
    int i = users_index_of(find_user(name.substr(0, 128).c_str()));
    if (i < 0) {
        imsg("cant delete user %s, name not found", name.c_str());
        return 0;
    }
    if (cur_user(name.c_str())) {
        emsg("cant delete %s, user is connected", name.c_str());
        return 0;
    }
    if (expiring(name.c_str())) {
        emsg("cant delete %s, user is being expired", name.c_str());
        return 0;
    }
    std::string drop = user_drop(i);
    if (!drop.empty()) {
        delete_file((drop + "_inf").c_str());
        delete_file((drop + ".old").c_str());
        delete_file(drop.c_str());
        std::string bins = user_bindir(i);
        delete_dir_all(bins.c_str());
        delete_dir(bins.c_str());
    } else {
        mgr_reply(c, "error deleting user %s", name.c_str());
        imsg("error deleting user %s, drop path doesn't exist", name.c_str());
    }
    if (ptrue("use_maildir")) {
        std::string md = user_maildir(i);
        if (!md.empty()) {
            // The three subdirectories go first, as md itself can be removed only once it is
            // empty.
            for (const char* sub : {"/new", "/cur", "/tmp"}) {
                std::string d = md + sub;
                delete_dir_all(d.c_str());
                delete_dir(d.c_str());
            }
            delete_dir_all(md.c_str());
            delete_dir(md.c_str());
        }
    }
    return del_user(c, name.c_str());
}

int mgr_find_user(int c, const std::string& word) {
    std::string name = word;
    size_t at = word.find('@');
    if (at != std::string::npos) {
        // For "joe@dom" the part before the sign, "joe", goes to add_vprefix together with "dom",
        // and the name that results is looked up. A word without the sign is looked up as typed.
        name = word.substr(0, at);
        add_vprefix(name, word.c_str() + at + 1);
    }
    const usrrec* u = find_user(name.c_str());
    if (!u) {
        if (at != std::string::npos)
            mgr_reply(c, "-ERR %s (%s) is not a valid user", word.c_str(), name.c_str());
        else
            mgr_reply(c, "-ERR %s is not a valid user", word.c_str());
        return -1;
    }
    return users_index_of(u);
}

int mgr_busy_user(const char* name) {
    if (cur_user(name)) {
        imsg("%s is currently connected, manager command refused", name);
        return 1;
    }
    if (expiring(name)) {
        imsg("%s is being expired, manager command refused", name);
        return 1;
    }
    return 0;
}

}  // namespace keskel
