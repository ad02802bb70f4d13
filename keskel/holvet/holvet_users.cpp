// holvet_users - the user file and its hashed index
//
// See holvet_users.h.  The file is looked at for changes at most once a
// second and only when a request arrives; a change of its modification time
// (to the nanosecond), inode or size, or its disappearance, rebuilds the
// index before the request is answered.
#include "keskel/holvet/holvet_users.h"

#include "keskel/holvet/holvet_log.h"
#include "keskel/holvet/holvet_pass.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace holvet {

namespace {

// Works on bytes and on A to Z only, so the result does not depend on the locale and bytes above
// 127 pass unchanged.
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// What has_changed compares: the modification time and the file's identity.
struct FileStamp {
    // These defaults double as the stamp of a file that cannot be examined: a vanished file
    // differs from its earlier stamp once, then equals itself on later looks.
    time_t sec = 1;
    long nsec = 0;
    ino_t ino = 0;
    off_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

// The bucket heads and the next links are bare pointers into records. A deque keeps its elements
// in place when one is appended at the end; a vector would move them and leave the links dangling.
struct Index {
    std::array<User*, kBuckets> users{};  // bucket heads
    std::deque<User> records;             // owner of every record
    FileStamp stamp;                      // last seen state of the file
    time_t last_check = 0;                // second of the last look
    bool started = false;                 // has_changed ran once
};

Index& idx() {
    static Index i;
    return i;
}

FileStamp stamp_of(const std::string& path) {
    FileStamp s;
    struct stat sb;
    if (::stat(path.c_str(), &sb) != 0) return s;
    s.sec = sb.st_mtim.tv_sec;
    s.nsec = sb.st_mtim.tv_nsec;
    s.ino = sb.st_ino;
    s.size = sb.st_size;
    return s;
}

std::string user_path() { return file_config_pellor("users.dat"); }

// add_item - append key="value" unless the text already holds key="
void add_item(std::string& info, const char* key, const std::string& value) {
    // An item already in the attribute text wins over the field. With an empty text and the full
    // name Ann Lee, info becomes a space followed by name="Ann Lee".
    if (value.empty()) return;
    std::string probe = std::string(key) + "=\"";
    if (info.find(probe) != std::string::npos) return;
    info += " " + probe + quote_check(value) + "\"";
}

}  // namespace

std::string strlwr(std::string s) {
    for (char& c : s) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
    return s;
}

int zstrncmpnc(const std::string& a, const std::string& b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        // Past its end a text reads as 0, so a shorter text sorts first: "ab" against "abc" gives
        // 0 - 99 = -99.
        int ca = i < a.size() ? fold(static_cast<unsigned char>(a[i])) : 0;
        int cb = i < b.size() ? fold(static_cast<unsigned char>(b[i])) : 0;
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
    return 0;
}

int zstrcmpnc(const std::string& a, const std::string& b) {
    return zstrncmpnc(a, b, std::max(a.size(), b.size()) + 1);
}

int zstrstrnc(const std::string& s1, const std::string& s2) {
    // The length test keeps the window below inside s1. Since an empty s2 never matches,
    // auth_search with an empty text finds nobody.
    if (s2.empty() || s2.size() > s1.size()) return 0;
    for (size_t i = 0; i + s2.size() <= s1.size(); i++)
        if (zstrncmpnc(s1.substr(i, s2.size()), s2, s2.size()) == 0) return 1;
    return 0;
}

std::string quote_check(const std::string& s) {
    return s.find('"') != std::string::npos ? "Invalid Data" : s;
}

// Empty pieces in the middle are kept, because parse_user finds its fields by position: "a::b"
// gives three pieces, "a:b:" only two.
std::vector<std::string> token_split2(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(sep, pos);
        if (end == std::string::npos) {
            out.push_back(s.substr(pos));
            break;
        }
        out.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

std::vector<std::string> split_words(const std::string& s, const char* seps) {
    std::vector<std::string> out;
    size_t pos = s.find_first_not_of(seps);
    while (pos != std::string::npos) {
        size_t end = s.find_first_of(seps, pos);
        out.push_back(s.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end == std::string::npos ? end : s.find_first_not_of(seps, end);
    }
    return out;
}

bool read_piece(FILE* f, std::string& line, size_t limit) {
    line.clear();
    int c;
    // The limit is tested before fgetc, so the character after a full piece stays in the stream
    // for the next call.
    while (line.size() < limit && (c = std::fgetc(f)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !line.empty();
}

// Each byte is weighted by 8 times its position, so the first adds nothing: "ab" gives 98 * 8 * 1
// = 784. max must be above zero.
int str_hash(const std::string& s, int max) {
    uint32_t sum = 0;
    uint32_t pos = 0;
    for (char c : s) {
        // The signed cast gives bytes above 127 the same bucket whether or not the platform's char
        // is signed; the sum wraps in unsigned arithmetic, where that is defined.
        int32_t b = static_cast<signed char>(c);
        sum += static_cast<uint32_t>(b) * 8u * pos;
        pos++;
    }
    int r = static_cast<int32_t>(sum) % max;
    // The remainder takes the sign of the sum, so it is negated to stay a valid index from 0 to
    // max - 1.
    return r < 0 ? -r : r;
}

bool parse_user(const std::string& line, User& u) {
    if (line.find(':') == std::string::npos) {
        dmsg("ignoring line with no colons.\n");
        return false;
    }
    std::string head = line, attr;
    size_t pos = std::string::npos;
    // Looks for the sixth colon. Only the text before it is split, so the attribute text may
    // itself hold colons; with fewer than six, the whole line is head.
    for (int i = 0; i < 6; i++) {
        pos = line.find(':', pos == std::string::npos ? 0 : pos + 1);
        if (pos == std::string::npos) break;
    }
    if (pos != std::string::npos) {
        head = line.substr(0, pos);
        attr = line.substr(pos + 1);
    }
    std::vector<std::string> f = token_split2(head, ':');
    // A final empty field is not counted, so "joe:pw:::" has four fields and is skipped.
    if (f.size() < 5) {
        dmsg("holvet.txt line has less than 5 fields, so ignoring it.\n");
        return false;
    }
    // The groups field may be absent; this makes f[5] exist, empty, for a five-field line.
    f.resize(6);
    u = User{};
    // db_check and build_index hash this stored form, so it must be lower-cased here for look-ups
    // in any case to reach the right bucket.
    u.user = strlwr(f[0]);
    u.pass = f[1];
    u.pellor3 = f[2];
    u.pellor4 = f[3];
    u.pellor5 = f[4];
    u.pellor6 = f[5];
    u.info = attr;
    add_item(u.info, "name", u.pellor5);
    add_item(u.info, "usergroups", u.pellor6);
    return true;
}

void free_index() {
    Index& i = idx();
    // Heads and records go together, since the heads point into the records.
    i.users.fill(nullptr);
    i.records.clear();
}

int users_count() { return static_cast<int>(idx().records.size()); }

int build_index() {
    free_index();
    std::string path = user_path();
    FILE* f = nullptr;
    int err = 0;
    // Rides out a short absence of the file, for instance while it is being replaced. The defaults
    // make 22 attempts with 21 one-second pauses, during which no request is answered.
    for (int attempt = 0; attempt < st().open_tries; attempt++) {
        if (attempt > 0) ::sleep(st().retry_sleep);
        f = std::fopen(path.c_str(), "re");
        if (f) break;
        // Kept at once, because later calls may overwrite errno before the message is made.
        err = errno;
    }
    if (!f) {
        logprintf("-DEAD Unable to open %s, %s\n", path.c_str(), std::strerror(err));
        // The old index is already gone by now, so the slave loop must not go on answering from an
        // empty one.
        st().isend = true;
        return 0;
    }
    struct stat sb;
    if (::fstat(fileno(f), &sb) == 0 && (sb.st_mode & 077))
        log_file("Warning: " + path + " can be read by group or others; it may hold passwords\n");
    Index& i = idx();
    std::string line;
    // A line of up to 998 characters stays one record.
    while (read_piece(f, line, 998)) {
        if (line[0] == '#') continue;
        if (line.back() == '\n') line.pop_back();
        User u;
        if (!parse_user(line, u)) continue;
        User& rec = i.records.emplace_back(std::move(u));
        int b = str_hash(rec.user, kBuckets);
        // Linking at the head puts a later line for the same name in front, so db_check meets it
        // first.
        rec.next = i.users[b];
        i.users[b] = &rec;
    }
    std::fclose(f);
    dmsg("Read %d lines from %s\n", users_count(), path.c_str());
    return 1;
}

void record_mtime() {
    Index& i = idx();
    // holvet_main calls this before build_index, so a write during that first read still differs
    // from the stamp and is noticed later.
    i.stamp = stamp_of(user_path());
    i.started = false;
}

bool has_changed() {
    Index& i = idx();
    time_t t = now();
    if (!i.started) {
        i.started = true;
        i.last_check = t;
        dmsg("Not checking database for change as just started.(last_time=%d last=%d)\n",
             static_cast<int>(i.last_check), static_cast<int>(i.stamp.sec));
        return false;
    }
    dmsg("Checking %s for change:lastcheck=%d now=%d\n", user_path().c_str(),
         static_cast<int>(i.last_check), static_cast<int>(t));
    // Testing for equality rather than for a later time means that a clock set back does not stop
    // the checks.
    if (t == i.last_check) return false;
    i.last_check = t;
    FileStamp s = stamp_of(user_path());
    if (s == i.stamp) return false;
    dmsg("Has changed, %d!=%d\n", static_cast<int>(s.sec), static_cast<int>(i.stamp.sec));
    // A change is reported only once, so the caller must rebuild on true. Storing the stamp before
    // the rebuild lets a write during it show up as a new change.
    i.stamp = s;
    return true;
}

int db_check(const std::string& user, const std::string* pass, std::string& info) {
    dmsg("db_check(%s,'%s')\n", user.c_str(), pass ? "password" : "NULL");
    std::string name = strlwr(user);
    for (User* u = idx().users[str_hash(name, kBuckets)]; u; u = u->next) {
        if (u->user != name) continue;
        info = u->info.substr(0, 999);
        if (!pass) return 1;
        if (pass_test(*pass, u->pass)) return 1;
        dmsg("Password wrong\n");
        // The first record with the name decides; the password of an earlier line for it is not
        // tried.
        return 0;
    }
    dmsg("User not found (%s)\n", user.c_str());
    return 0;
}

int auth_check(const std::string& user, const std::string& pass) {
    std::string info;
    if (db_check(user, &pass, info)) {
        logprintf("+OK %s config 0 %s\n", user.c_str(), info.c_str());
        return 1;
    }
    logprintf("-ERR %s password wrong or not a valid user\n", user.c_str());
    return 0;
}

int auth_lookup(const std::string& user) {
    std::string info;
    if (db_check(user, nullptr, info)) {
        logprintf("+OK %s config 0 %s\n", user.c_str(), info.c_str());
        return 1;
    }
    logprintf("-ERR %s not found\n", user.c_str());
    return 0;
}

int auth_search(const std::string& text) {
    dmsg("auth_search(%s)\n", text.c_str());
    std::string match = strlwr(text), domain;
    // "joe@site" splits into "joe", sought in the name or the attribute text, and "@site", sought
    // in the name only. Hits come in bucket order, not file order.
    size_t at = match.find('@');
    if (at != std::string::npos) {
        domain = match.substr(at);
        match.resize(at);
    }
    int found = 0;
    for (User* head : idx().users) {
        for (User* u = head; u; u = u->next) {
            if (u->user.empty()) continue;
            if (!zstrstrnc(u->user, match) && !zstrstrnc(u->info, match)) continue;
            if (!domain.empty() && !zstrstrnc(u->user, domain)) continue;
            logprintf("+DATA %s %s\n", u->user.c_str(), u->info.c_str());
            found++;
        }
    }
    logprintf("+OK Search Complete %d items found\n", found);
    return found;
}

}  // namespace holvet
