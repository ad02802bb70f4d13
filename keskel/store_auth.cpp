// store_auth - password checks of the POP side (see store_auth.h)

#include "keskel/store_auth.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/pwcheck.h"
#include "common/sha256.h"
#include "keskel/store_log.h"
#include "keskel/store_util.h"
#include "keskel/store_vdom.h"
#include "vk_conf/vk_conf.h"

namespace {

// Accepts or refuses a user name and password by finding the account's stored crypt form, in a
// virtual domain's password file or the system database, and having the password checked against
// it. The work is split so that crypt can run elsewhere: the begin and find functions answer 1, 0
// or -1, where -1 means AuthPending holds a hash still to be compared, and crypt's answer then
// goes to the matching finish or checked function. auth_user and its relatives run both halves in
// one call. Accepted logins enter a hash table that auth_user_begin asks first. The table and the
// two result entries are shared statics without a lock, so calls must not overlap.
struct PW {
    std::string user;
    std::string pass;  // salted digest of the accepted password
    std::string home;
    int uid = -1, gid = -1;
    std::unique_ptr<PW> next;
};

constexpr int kBuckets = 1000;
constexpr int kMaxPcache = 3000;
// Each bucket owns a singly linked chain through next; npcache must equal the total number of
// entries in all chains, since eviction relies on it.
std::unique_ptr<PW> pwhash[kBuckets];
int npcache = 0;
// The bucket emptied last by eviction; it moves round the table, so evictions are spread instead
// of hitting the same users again and again.
int fnext = 0;
PwEntry g_entry;      // vgetpwnam's result
PwEntry g_fentry;     // myfgetpwent's result

// Digest of a password for the cache: SHA-256 under a per-process random salt,
// so the cache never holds anything a password could be read back from.
std::string cache_digest(const char* pass) {
    // The salt is made on the first call and kept for the life of the process. Changing it later
    // would make every cached digest unmatchable.
    static std::string salt;
    if (salt.empty()) {
        unsigned char b[16];
        if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
            for (auto& c : b) c = static_cast<unsigned char>(rand());
        }
        salt.assign(reinterpret_cast<char*>(b), sizeof b);
    }
    return sha256_hex(hmac_sha256(salt, pass ? pass : ""));
}

// These field values mean that no usable hash was found, so running crypt on them is pointless.
bool is_placeholder(const std::string& pw) { return pw == "x" || pw == "*" || pw == "!"; }

// Copies the fields out because getpwnam's result lives in storage the next lookup may overwrite.
// A null pw leaves e untouched, and null strings become empty ones; has_passwd keeps the
// difference between no password field and an empty one.
bool from_passwd(struct passwd* pw, PwEntry& e) {
    if (!pw) return false;
    e = PwEntry();
    e.name = pw->pw_name ? pw->pw_name : "";
    e.has_passwd = pw->pw_passwd != nullptr;
    e.passwd = pw->pw_passwd ? pw->pw_passwd : "";
    e.uid = static_cast<int>(pw->pw_uid);
    e.gid = static_cast<int>(pw->pw_gid);
    e.gecos = pw->pw_gecos ? pw->pw_gecos : "";
    e.dir = pw->pw_dir ? pw->pw_dir : "";
    e.shell = pw->pw_shell ? pw->pw_shell : "";
    // The system file holds a placeholder where the real hash is in shadow.
    e.passwd = pw_system_form(e.name, e.passwd);
    return true;
}

}  // namespace

int store_crypt_ok(const char* pass, const char* stored) { return pw_crypt_ok(pass, stored); }

int checkup(const char* user, const char* passwd) {
    const char* acct = vkc_get(C_HALVANE_ACCOUNT);
    const char* pw = vkc_get(C_HALVANE_PASSWORD);
    if (!acct || !*acct || !pw || !*pw || !user || !passwd) return 0;
    if (strncmp(user, acct, strlen(acct)) != 0) return 0;
    return strcmp(passwd, pw) == 0 ? 1 : 0;
}

// Adds up the characters, so names with the same letters share a bucket: "ab" and "ba" both give
// 97 + 98 = 195. Bytes above 127 count as negative, and the remainder keeps that sign: a sum of
// -1200 gives -200, which becomes bucket 200.
int pcache_hash(const char* s) {
    int sum = 0;
    for (; *s; s++) sum += static_cast<signed char>(*s);
    int h = sum % kBuckets;
    return h < 0 ? -h : h;
}

int pcache_count() { return npcache; }

void pcache_free(int h) {
    if (h < 0 || h >= kBuckets) return;
    while (pwhash[h]) {
        // The successor is released from the old head before that head is destroyed, so one entry
        // goes at a time and a long chain is not freed recursively.
        pwhash[h] = std::move(pwhash[h]->next);
        npcache--;
    }
}

void auth_user_cache_free() {
    for (int i = 0; i < kBuckets; i++) pcache_free(i);
    npcache = 0;
}

// A hit needs both the name and the digest to match. A known user with another password is
// therefore a miss, not a refusal, and goes on to the full check. The outputs are written on a hit
// only.
int auth_user_cache(const char* user, const char* pass, std::string* home, int* uid, int* gid) {
    std::string d = cache_digest(pass);
    for (PW* e = pwhash[pcache_hash(user)].get(); e; e = e->next.get()) {
        if (e->user == user && e->pass == d) {
            if (home) *home = e->home;
            if (uid) *uid = e->uid;
            if (gid) *gid = e->gid;
            return 1;
        }
    }
    return 0;
}

int auth_user_cache_add(const char* user, const char* pass, const char* home, int uid, int gid) {
    int h = pcache_hash(user);
    for (PW* e = pwhash[h].get(); e; e = e->next.get()) {
        // An existing entry is overwritten, which keeps one entry per user and leaves the count
        // unchanged.
        if (e->user == user) {
            e->pass = cache_digest(pass);
            e->home = home ? home : "";
            e->uid = uid;
            e->gid = gid;
            return 1;
        }
    }
    auto e = std::make_unique<PW>();
    e->user = user;
    e->pass = cache_digest(pass);
    e->home = home ? home : "";
    e->uid = uid;
    e->gid = gid;
    e->next = std::move(pwhash[h]);
    pwhash[h] = std::move(e);
    npcache++;
    // Eviction drops whole buckets, not the oldest entries. At 3001 entries with fnext 0, bucket 1
    // is emptied first; if it was empty the count has not fallen and the loop goes on to bucket 2.
    // The entry just added may go too, so e must not be used after this.
    while (npcache > kMaxPcache) {
        fnext = (fnext + 1) % kBuckets;
        pcache_free(fnext);
    }
    return 1;
}

int auth_user_begin(const char* user, const char* pass, std::string* home, int* uid, int* gid,
                    AuthPending& pend) {
    if (!store_user_name_ok(user)) {
        imsg("Refused user name with blanks or control characters");
        return 0;
    }
    std::string h;
    int u = -1, g = -1;
    // A cache hit skips both the account lookup and crypt. Otherwise the lookup's 0 or -1 is
    // passed on unchanged.
    int r = auth_user_cache(user, pass, &h, &u, &g) ? 1 : auth_user_find(user, &h, &u, &g, pend);
    // The caller gets at most 127 characters of the home, while pend keeps it whole so that the
    // cache stores the full path.
    if (home) *home = h.substr(0, 127);
    if (uid) *uid = u;
    if (gid) *gid = g;
    pend.home = h;
    pend.uid = u;
    pend.gid = g;
    return r;
}

int auth_user_finish(const char* user, const char* pass, const AuthPending& pend, int crypt_ok) {
    int r = auth_user_checked(pend, crypt_ok);
    // Only an accepted password is cached; a refusal leaves an earlier entry for the user as it
    // was.
    if (r) auth_user_cache_add(user, pass, pend.home.c_str(), pend.uid, pend.gid);
    return r;
}

int auth_user(const char* user, const char* pass, std::string* home, int* uid, int* gid) {
    AuthPending pend;
    int r = auth_user_begin(user, pass, home, uid, gid, pend);
    // 0 and 1 are final. Only -1 leaves a hash in pend.stored to compare.
    if (r >= 0) return r;
    return auth_user_finish(user, pass, pend, store_crypt_ok(pass, pend.stored.c_str()));
}

int auth_user_find(const char* user, std::string* home, int* uid, int* gid, AuthPending& pend) {
    if (!store_user_name_ok(user)) return 0;
    std::string ruser;
    std::string dom = get_vdn_dom(user, &ruser);
    if (!dom.empty()) {
        std::string pf = vpath_get(dom.c_str());
        // A domain user's home is not set here, so it stays as the caller had it. A domain prefix
        // without a password file path falls through to the system lookup under the full name.
        if (!pf.empty()) return auth_path_find(ruser.c_str(), pf.c_str(), uid, gid, pend);
    }
    const PwEntry* e = vgetpwnam(user);
    if (!e) {
        imsg("Account doesn't exist (%s)", user);
        return 0;
    }
    if (!e->has_passwd) {
        imsg("User %s KESKEL does not allow accounts without passwords", user);
        return 0;
    }
    if (home) *home = e->dir;
    if (uid) *uid = e->uid;
    if (gid) *gid = e->gid;
    if (e->passwd.empty()) {
        imsg("POP does not allow accounts without passwords");
        return 0;
    }
    // who and vfile must be set before the placeholder test, because auth_user_checked takes the
    // wording of its refusal line from them.
    pend.who = user;
    pend.vfile = false;
    if (is_placeholder(e->passwd)) return auth_user_checked(pend, 0);
    pend.stored = e->passwd;
    return -1;
}

int auth_user_checked(const AuthPending& pend, int crypt_ok) {
    if (crypt_ok) return 1;
    if (pend.vfile)
        imsg("VPassword failed for user (%s) \n", pend.who.c_str());
    else
        imsg("Password failed for user (%s) \n", pend.who.c_str());
    return 0;
}

// The same check without the cache: it neither reads an entry nor adds one.
int auth_user_real(const char* user, const char* pass, std::string* home, int* uid, int* gid) {
    AuthPending pend;
    int r = auth_user_find(user, home, uid, gid, pend);
    if (r >= 0) return r;
    return auth_user_checked(pend, store_crypt_ok(pass, pend.stored.c_str()));
}

int auth_user_apop(const char* user, const char* pass, std::string* home, int* uid, int* gid) {
    std::string h;
    int r = auth_user_real(user, pass, &h, uid, gid);
    if (home) *home = h;
    return r;
}

int auth_lookup(const char*, const char*) { return 0; }

// Returns a pointer to one static entry, which stays valid after f is closed but is overwritten by
// the next call. Malformed lines are skipped, so null means the end of the file.
const PwEntry* myfgetpwent(FILE* f) {
    char line[1000];
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        if (n == 0 || line[n - 1] != '\n') {
            // Over-long or unterminated: skip the rest of it.
            int c;
            // A full buffer of 999 characters without a newline means the line goes on. Its tail
            // must be eaten here, or the next fgets would take it for an entry of its own.
            while (n == sizeof line - 1 && (c = fgetc(f)) != EOF && c != '\n') {
            }
            continue;
        }
        line[n - 1] = '\0';
        std::vector<std::string> fld;
        const char* s = line;
        // Six colons are required, and what follows the sixth is the shell. "a:b:1:2:c:/d:/e"
        // gives fields a, b, 1, 2, c and /d, with s left at "/e".
        for (int i = 0; i < 6; i++) {
            const char* c = strchr(s, ':');
            if (!c) break;
            fld.emplace_back(s, static_cast<size_t>(c - s));
            s = c + 1;
        }
        if (fld.size() < 6) continue;
        g_fentry = PwEntry();
        g_fentry.name = fld[0];
        g_fentry.passwd = fld[1];
        g_fentry.has_passwd = true;
        g_fentry.uid = atoi(fld[2].c_str());
        g_fentry.gid = atoi(fld[3].c_str());
        g_fentry.gecos = fld[4];
        g_fentry.dir = fld[5];
        g_fentry.shell = s;
        return &g_fentry;
    }
    return nullptr;
}

namespace {

// Open a per-domain password file and take its owner; null when it cannot be read.
FILE* open_pwfile(const char* pwfile, int* uid, int* gid) {
    FILE* f = fopen(pwfile, "r");
    if (!f) {
        filemsg("Could not open (%s) (%s)", pwfile, strerror(errno));
        return nullptr;
    }
    struct stat st;
    // The owner is read from the open descriptor, so it belongs to the very file being read even
    // if the path is replaced meanwhile. If this fails, the callers' -1 values remain.
    if (fstat(fileno(f), &st) == 0) {
        if (uid) *uid = static_cast<int>(st.st_uid);
        if (gid) *gid = static_cast<int>(st.st_gid);
    }
    return f;
}

}  // namespace

const PwEntry* auth_user_info(const char* user, const char* pwfile) {
    int uid = -1, gid = -1;
    FILE* f = open_pwfile(pwfile, &uid, &gid);
    if (!f) return nullptr;
    const PwEntry* e;
    while ((e = myfgetpwent(f)) != nullptr)
        if (e->name == user) break;
    fclose(f);
    if (!e) {
        imsg("User (%s) not found in password file2 (%s)", user, pwfile);
        return nullptr;
    }
    // The ids in the line are replaced by the file's owner and group. The copy also moves the
    // result to g_entry, the same place a system lookup uses.
    g_entry = *e;
    g_entry.uid = uid;
    g_entry.gid = gid;
    return &g_entry;
}

int auth_path_find(const char* user, const char* pwfile, int* uid, int* gid, AuthPending& pend) {
    int fu = -1, fg = -1;
    FILE* f = open_pwfile(pwfile, &fu, &fg);
    if (!f) return 0;
    // The ids are handed out before the user is searched for, so they are set even when the answer
    // is a refusal.
    if (uid) *uid = fu;
    if (gid) *gid = fg;
    const PwEntry* e;
    while ((e = myfgetpwent(f)) != nullptr)
        if (e->name == user) break;
    if (!e) {
        fclose(f);
        imsg("User (%s) not found in password file (%s)", user, pwfile);
        return 0;
    }
    PwEntry entry = *e;
    fclose(f);
    if (entry.passwd.empty()) {
        imsg("POP does not allow accounts without passwords");
        return 0;
    }
    pend.stored = entry.passwd;
    pend.who = user;
    pend.vfile = true;
    return -1;
}

int auth_user_path(const char* user, const char* pass, const char* pwfile, int* uid, int* gid) {
    AuthPending pend;
    int r = auth_path_find(user, pwfile, uid, gid, pend);
    if (r >= 0) return r;
    return auth_user_checked(pend, store_crypt_ok(pass, pend.stored.c_str()));
}

const PwEntry* vgetpwnam(const char* user) {
    std::string ruser;
    std::string dom = get_vdn_dom(user, &ruser);
    if (!dom.empty()) {
        std::string pf = vpath_get(dom.c_str());
        if (!pf.empty()) return auth_user_info(ruser.c_str(), pf.c_str());
    }
    // Reached for names without a domain and for domains without a password file path. When the
    // system has no such user, g_entry keeps its former content.
    if (!from_passwd(getpwnam(user), g_entry)) return nullptr;
    return &g_entry;
}
