// pop3_paths - where a user's drop and bins are, and who is logged in
//
// set_drop_dir finds the drop file of a session's user (the configured base
// with its hashed directories, a "~" home directory, or the path the
// external authenticator gave); set_user_bindir and set_login_bindir do the
// same for the bin directory.  cur_user and dupl_user look for other
// sessions of a name.  The login, the slave pool, the user index and the
// manager commands all find files through here.
#include "keskel/pop3_paths.h"

#include <string>

#include "common/newhash.h"
#include "keskel/pop3_auth.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_tcp.h"
#include "keskel/store_auth.h"
#include "keskel/store_chan.h"
#include "keskel/store_conf.h"
#include "keskel/store_log.h"
#include "keskel/store_util.h"
#include "keskel/store_vdom.h"

namespace keskel {

namespace {

void lower(std::string& s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes above 127 would be where char is signed.
    for (auto& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
}

// Only the first "$user$" is replaced, with the full login name: "/var/$user$/in" for bob becomes
// "/var/bob/in".
std::string drop_base(pop3chan* p) {
    std::string base = get_vdrop(p->user.c_str());
    size_t u = base.find("$user$");
    if (u != std::string::npos) base.replace(u, 6, p->user);
    return base;
}

// Case is kept unless lowercase_dropfile is set, whereas do_hash and add_hash_old lower the name
// in every case. The hashed directories therefore do not depend on how the user typed the name,
// but the file name may.
std::string drop_name(pop3chan* p) {
    std::string n = vdm1(p->user.c_str());
    if (ptrue("lowercase_dropfile")) lower(n);
    return n;
}

}  // namespace

// The result is the channel plus one so that 0 can mean "none": a match on channel 0 returns 1.
// Sessions in S_IDLE or S_AUTH2 are passed over; cur_user skips only S_IDLE, so the two can answer
// differently for one name.
int dupl_user(int c) {
    pop3chan* me = pchan_get(c);
    if (!me) return 0;
    for (int i = 0; i < tcp_nchan(); i++) {
        if (i == c || !tcp_isopen(i)) continue;
        pop3chan* o = pchan_get(i);
        if (o->user != me->user) continue;
        if (o->state == S_IDLE) {
            dmsg("same user but in idle state so ignoring");
            continue;
        }
        if (o->state == S_AUTH2) {
            dmsg("same user but in auth2 state so ignoring");
            continue;
        }
        return i + 1;
    }
    return 0;
}

int cur_user(const char* name) {
    for (int i = 0; i < tcp_nchan(); i++) {
        pop3chan* o = pchan_get(i);
        if (tcp_isopen(i) && o->state != S_IDLE && o->user == name) return i + 1;
    }
    return 0;
}

int get_user_homedir(const char* user, const char*, std::string* home) {
    const PwEntry* e = vgetpwnam(user);
    if (!e) {
        dmsg("get_user_homedir(): account doesn't exist (%s)", user);
        return 0;
    }
    // The caller may pass a null home just to test that the account exists; otherwise the
    // directory is cut to 127 bytes.
    if (home) *home = e->dir.substr(0, 127);
    return 1;
}

void set_user_bindir(pop3chan* p) {
    std::string bp = ppath("bin_path");
    if (bp.empty()) bp = ppath("drop_path");
    if (!bp.empty() && bp[0] == '~') {
        std::string home;
        // The home replaces the whole configured path, not just the "~". When the account is not
        // found, bindir_dir keeps the value it had.
        if (get_user_homedir(p->user.c_str(), p->pswd.c_str(), &home)) {
            dmsg("set_user_bindir(): using {%s} instead of {%s}", home.c_str(), bp.c_str());
            p->bindir_dir = home;
        }
        return;
    }
    p->bindir_dir = bp.substr(0, 125);
}

void set_login_bindir(pop3chan* p) {
    // This must run first, because hash_new below extends the bindir_dir it sets.
    set_user_bindir(p);
    p->user_encoded = p->user.substr(0, 79);
    if (ptrue("hash_bindir")) {
        hash_new(p->bindir_dir, vdm(p->user.c_str()).c_str(), pget("invalid_chars"), pint("hash_spool"), 0,
                 nullptr);
        p->user_encoded = encode_invalid(p->user.c_str(), pget("invalid_chars")).substr(0, 80);
    }
    // Lowercasing comes last so that it covers both the plain name and the encoded one that
    // replaces it under hash_bindir.
    if (ptrue("lowercase_dropfile")) lower(p->user_encoded);
}

// Rewrites drop_dir in place, from the base path to the hashed directory. An empty name is logged
// and leaves the path unhashed.
void do_hash(pop3chan* p) {
    dmsg("do_hash: drop_dir is %s", p->drop_dir.c_str());
    std::string name = vdm(p->user.c_str());
    lower(name);
    if (name.empty()) {
        emsg("do_hash: no user set!!!");
        return;
    }
    dmsg("Username to hash on is, %s \n", name.c_str());
    if (!p->drop_dir.empty() && (p->drop_dir.back() == '/' || p->drop_dir.back() == '\\'))
        p->drop_dir.pop_back();
    hash_new(p->drop_dir, name.c_str(), pget("invalid_chars"), pint("hash_spool"), 0, nullptr);
    // A trailing separator is removed again after hashing, since set_drop_dir appends "/" and the
    // file name.
    if (!p->drop_dir.empty() && (p->drop_dir.back() == '/' || p->drop_dir.back() == '\\'))
        p->drop_dir.pop_back();
}

void add_hash_old(std::string& dir, const char* user) {
    std::string name = vdm(user);
    lower(name);
    if (name.empty()) {
        emsg("do_hash: no user set!!!");
        return;
    }
    dmsg("do_hash: drop_dir is %s", dir.c_str());
    dmsg("old-style check: username to hash on is, %s \n", name.c_str());
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    int level = pint("hash_spool");
    if (level == 1) {
        int sum = 0;
        // Level 1 picks one letter from the sum of up to four leading bytes: "bob" gives
        // 98+111+98=307, 307 % 26 = 21, so "/v" is added. Bytes above 127 count as negative, and %
        // keeps the sign, hence the correction by 26 below.
        for (size_t i = 0; i < 4 && i < name.size(); i++) sum += static_cast<signed char>(name[i]);
        int m = sum % 26;
        if (m < 0) m += 26;
        dir += '/';
        dir += static_cast<char>('a' + m);
        dmsg("Hash method 1 result = {%s}", dir.c_str());
    } else if (level == 2) {
        // Level 2 uses the first two bytes as nested directories, "bob" giving "/b/o"; a one-byte
        // name gets a single level. With any other level the path gains no directory.
        dir += '/';
        dir += name[0];
        if (name.size() > 1) {
            dir += '/';
            dir += name[1];
        }
        dmsg("Hash method 2   result = {%s}", dir.c_str());
    }
}

void set_drop_dir(pop3chan* p, const char* how) {
    // A path already set wins, so repeated calls are harmless, but a caller wanting a new lookup
    // must clear drop_dir first.
    if (!p->drop_dir.empty()) return;
    std::string h = how ? how : "";
    if (!h.empty() && h != "config" && h != "block") {
        p->drop_dir = h;
        return;
    }
    if (h == "block") {
        std::string m = pget("authent_method");
        if (get_auth_id(m) == AUTH_External) {
            dmsg("Blocking look up for %s", p->user.c_str());
            std::string out;
            int uid = -1;
            // A failed lookup leaves drop_dir empty, with no fallback to the configured path. An
            // answer of "config" still stores the uid, then continues with the configured path
            // below.
            if (!achan_lookup(out, p->user.c_str(), &uid)) return;
            dmsg("achan_lookup returned {%s}", out.c_str());
            p->uid = uid;
            if (out != "config") {
                p->drop_dir = out;
                return;
            }
        }
    }
    std::string base = drop_base(p);
    std::string name = drop_name(p);
    // A "~" path is complete as configured: neither hashing nor the file name is added. "~/mail"
    // with home "/home/bob" gives "/home/bob/mail".
    if (!base.empty() && base[0] == '~') {
        if (p->home_dir.empty()) {
            imsg("set_drop: ~ used and user %s not in pwd file. Using /usr/local/name\n", p->user.c_str());
            p->drop_dir = "/usr/local/" + name + base.substr(1);
        } else {
            p->drop_dir = p->home_dir + base.substr(1);
        }
        imsg("set_drop: found ~, set to {%s}", p->drop_dir.c_str());
        return;
    }
    // The order matters: do_hash works on drop_dir itself, so the base goes in before it and the
    // file name after.
    p->drop_dir = base;
    do_hash(p);
    p->drop_dir += "/" + name;
}

void set_old_drop_dir(std::string& out, const char*, const char* user, const char* home) {
    // The temporary channel only carries the name into drop_base and drop_name, so no session is
    // changed. The path is built as in set_drop_dir, except that add_hash_old supplies the
    // directories.
    pop3chan tmp;
    tmp.user = user;
    std::string base = drop_base(&tmp);
    std::string name = drop_name(&tmp);
    if (!base.empty() && base[0] == '~') {
        if (!home || !*home) {
            imsg("old-style check: set_drop: ~ used and user %s not in pwd file. Using /usr/local/name\n", user);
            out = "/usr/local/" + name + base.substr(1);
        } else {
            out = std::string(home) + base.substr(1);
        }
        imsg("old-style check: set_drop: found ~, set to {%s}", out.c_str());
        return;
    }
    out = base;
    add_hash_old(out, user);
    out += "/" + name;
}

void paths_hooks_install() {
    // The store gets the plain directory this way; hashing and user_encoded are done only by
    // set_login_bindir.
    store_set_bindir_hook([](pop3chanPtr p) { set_user_bindir(p); });
}

}  // namespace keskel
