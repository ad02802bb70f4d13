// store_conf - POP-side settings, drop ownership and quota usage (see store_conf.h)

#include "keskel/store_conf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/encrypt.h"
#include "common/fileio.h"
#include "common/libhooks.h"
#include "keskel/store_auth.h"
#include "keskel/store_chan.h"
#include "keskel/store_log.h"
#include "keskel/store_uinfo.h"
#include "keskel/store_util.h"
#include "keskel/store_vdom.h"
#include "mailid/mailid.h"
#include "vk_conf/vk_conf.h"

// Loads the settings, derives process-wide state from them and applies the ownership rules to drop
// files. Order matters: ini_readp fills the vkc settings that the other functions read, and
// keskel_ini then turns check_gid into mail_gid, so with check_gid set it has to run before
// umowner_fd writes a drop's group or chkowner compares it. umowner_fd also leaves the group it
// chose in p->gid, and save_quota passes that on for the info file.
int mail_gid = 0;

namespace {

store_prog_hooks g_hooks;
bool g_loaded_once = false;
// The position of a name is its AUTH_ number, so the order must match the enum. The closing null
// ends the search in get_auth_id.
const char* const auth_names[] = {"halvane", "kerberos", "unix_user", "nt_user", "external", nullptr};

bool is_halvane() { return strcmp(vkc_get(M_LOOKUP), "halvane") == 0; }

// Group of a uid's password entry; -1 when the uid has none.
int group_of_uid(int uid) {
    struct passwd* pw = getpwuid(static_cast<uid_t>(uid));
    return pw ? static_cast<int>(pw->pw_gid) : -1;
}

}  // namespace

void store_set_prog_hooks(const store_prog_hooks& hooks) { g_hooks = hooks; }

// Only the upper end is bounded: 25 gives 10, 4 stays 4.
int max_auth() {
    int n = atoi(vkc_get(M_NSPAWN));
    return n > 10 ? 10 : n;
}

int ini_readp(const char* inifile) {
    int nprev_auth = 0, nprev_slave = 0;
    // The old pool sizes have to be taken before vkc_clear wipes them. On a first load there are
    // none, and the hooks below receive 0.
    if (g_loaded_once) {
        nprev_auth = max_auth();
        nprev_slave = atoi(vkc_get(C_SLV_NUM));
    }
    vkc_emsg(store_vkc_emsg, store_vkc_imsg, store_vkc_dmsg);
    vkc_clear();
    int r = vkc_read(inifile);
    set_log_flush(vkc_true(M_XFLUSH));
    if (r != 0) return r;
    g_loaded_once = true;

    init_vdm();
    for (int i = 0;; i++) {
        // A null marks the end of the list, while an empty entry is skipped and the scan goes on.
        const char* v = vkc_getn(M_VDOMPASS, i);
        if (!v) break;
        if (*v) vpath_add(v);
    }
    for (int i = 0;; i++) {
        const char* v = vkc_getn(M_VDOMAIN, i);
        if (!v) break;
        if (*v && !add_vdomain(v)) emsg("Problem with vdomain line %s", v);
    }
    set_loglvl(get_loglvl_id(vkc_get(M_LOGLEVEL)));

    // Without an explicit setting the cache is sized by the number of users, held within 100 to
    // 1000: 40 users give 100, 2500 give 1000, and a program with no nusers hook gets 100. It is
    // stored before the init hooks run, so they can read it.
    if (!vkc_isset(M_AUTHCACHE)) {
        int n = g_hooks.nusers ? g_hooks.nusers() : 0;
        if (n < 100) n = 100;
        if (n > 1000) n = 1000;
        vkc_put(M_AUTHCACHE, std::to_string(n).c_str());
    }
    if (g_hooks.tcp_init_poptimeout) g_hooks.tcp_init_poptimeout();
    if (g_hooks.schan_init) g_hooks.schan_init(nprev_slave);
    if (g_hooks.achan_init) g_hooks.achan_init(nprev_auth);
    if (g_hooks.acache_init) g_hooks.acache_init();

    int result = 0;
    std::string stored;
    std::string work = ini_get(M_WORK);
    bool have_stored = keskel::get_pass(stored, work.c_str()) == 1 && !stored.empty();
    bool in_file = vkc_isset(C_MAN_PSWD) && *vkc_get(C_MAN_PSWD);
    std::string conf = mailid_config();
    // A stored password wins over one in the configuration. With only the latter, it is saved and
    // stays in force for this run; with both, the stored one overwrites the setting in memory.
    if (in_file && !have_stored) {
        imsg("Manager passwords should no longer be stored in %s - saving encrypted form", conf.c_str());
        keskel::save_pass(vkc_get(C_MAN_PSWD), work.c_str());
        imsg("Please remove manager_password setting from %s.  Use pondet password xyz to create new password",
             conf.c_str());
    } else if (in_file && have_stored) {
        imsg("Manager passwords should no longer be stored in %s - setting ignored", conf.c_str());
        vkc_put(C_MAN_PSWD, stored.c_str());
    } else if (have_stored) {
        vkc_put(C_MAN_PSWD, stored.c_str());
    } else {
        imsg("No password set for manager access - using default");
        vkc_put(C_MAN_PSWD, vkc_get(C_MAN_DEFAULT_PSWD));
        result = 2;
    }
    return result;
}

int keskel_ini() {
    const char* cg = vkc_get(M_CHECK_GID);
    if (!cg || !*cg) return 0;
    if (struct group* g = getgrnam(cg)) {
        mail_gid = static_cast<int>(g->gr_gid);
        return 1;
    }
    // No group has this name, so it is tried as a user and that user's gid is taken. If this fails
    // too, mail_gid keeps its earlier value.
    imsg("Group {%s} not defined looking for user {%s}", cg, cg);
    if (const PwEntry* e = vgetpwnam(cg)) {
        mail_gid = e->gid;
        return 1;
    }
    emsg("keskel_ini: {%s} is not in pwd file as a group or a user\n", cg);
    return 0;
}

int get_auth_id(std::string& s) {
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (int i = 0; auth_names[i]; i++)
        if (s == auth_names[i]) return i;
    return -1;
}

const char* get_auth_name(int i) {
    // The upper bound keeps the terminating null from being returned as a name.
    if (i < 0 || i > AUTH_External) return "";
    return auth_names[i];
}

// The joined path is cut to 511 characters.
std::string file_work(const char* s) { return (std::string(ini_get(M_WORK)) + "/" + s).substr(0, 511); }

std::string file_mirrek(const char* s) {
    return (std::string(ini_get(M_MRPATH)) + "/" + s).substr(0, 511);
}

void lib_sleep(int t) { lib_sleep_ms(static_cast<unsigned>(t) * 1000u); }

int write_pidf() {
    std::string path = std::string(ini_get(M_MRPATH)) + "/keskel.pid";
    std::string text = std::to_string(getpid()) + "\n";
    if (replace_file(path, text, {.mode = 0644}) != ReplaceStep::done) {
        emsg("write_pidf: Cant open pid file %s", path.c_str());
        return 0;
    }
    return getpid();
}

int remove_pidf() {
    std::string path = std::string(ini_get(M_MRPATH)) + "/keskel.pid";
    if (unlink(path.c_str()) != 0) {
        filemsg("remove_pidf: Cant remove pid file %s", path.c_str());
        return 0;
    }
    return 1;
}

int umowner_fd(pop3chan* p, int fd, const char* mdrop) {
    StoreProfile prof(10);
    // This case returns success before the descriptor is touched, which is why umowner may pass -1
    // as fd when the uid is -1.
    if (p->uid == -1) {
        if (is_halvane()) imsg("Not setting owner of drop file as Authent = Halvane");
        else emsg("Not setting owner of drop file as uid = -1");
        return 1;
    }
    dmsg("Changing owner and gid for %s\n", mdrop);
    int group;
    // The group is chosen in a fixed order: the mail group when check_gid is set, then the
    // session's own gid, then the group in the uid's password entry.
    if (*vkc_get(M_CHECK_GID)) {
        group = mail_gid;
    } else if (p->gid != -1) {
        group = p->gid;
    } else {
        group = group_of_uid(p->uid);
        if (group == -1) {
            emsg("umowner: User uid=%d not in pwd file\n", p->uid);
            return 0;
        }
    }
    // The setting is read as octal, so "660" means 0660, which is 432 in decimal.
    mode_t mode = static_cast<mode_t>(strtol(vkc_get(C_DROP_PERMISSIONS), nullptr, 8));
    // The mode goes first, and a failure there leaves the owner unchanged.
    if (fchmod(fd, mode) != 0 || fchown(fd, static_cast<uid_t>(p->uid), static_cast<gid_t>(group)) != 0) {
        emsg("umowner: cant set owner for drop file %s\n", mdrop);
        return 0;
    }
    p->gid = group;
    return 1;
}

int umowner(pop3chan* p, const char* mdrop) {
    if (p->uid == -1) return umowner_fd(p, -1, mdrop);
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the fstat then
    // turns away everything but a regular file.
    int fd = store_open(mdrop, O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        emsg("umowner: cant set owner for drop file %s\n", mdrop);
        return 0;
    }
    int r = umowner_fd(p, fd, mdrop);
    close(fd);
    return r;
}

int chkowner(pop3chan* p, int& fd) {
    if (vkc_true(C_CHECK_DISABLE)) return 1;
    if (p->uid == 0) {
        imsg("Not checking owner for user %s as uid=0", p->user.c_str());
        return 1;
    }
    if (p->uid == -1) {
        if (is_halvane()) imsg("Not checking owner of drop file as Authent = Halvane");
        else emsg("Not checking owner of drop file as uid=-1");
        return 1;
    }
    // fd is the caller's own variable, so setting it to -1 stops the caller from using or closing
    // the descriptor again.
    auto refuse = [&]() {
        close(fd);
        fd = -1;
        return 0;
    };
    struct stat st;
    if (fstat(fd, &st) != 0) {
        emsg("chkowner: Cant fstat drop file for {%s}", p->user.c_str());
        return refuse();
    }
    if (static_cast<int>(st.st_uid) != p->uid) {
        emsg("chkowner: User %s is not owner of drop file {%d,%d}", p->user.c_str(),
             static_cast<int>(st.st_uid), p->uid);
        return refuse();
    }
    // Access for others is only logged; the checks that follow still decide.
    if (st.st_mode & (S_IROTH | S_IWOTH))
        emsg("chkowner: Others users have access to %s's dropfile\n", p->user.c_str());
    if (*vkc_get(M_CHECK_GID) && static_cast<int>(st.st_gid) != mail_gid) {
        emsg("chkowner: %s is not group for %s's dropfile %d!=%d\n", vkc_get(M_CHECK_GID),
             p->user.c_str(), static_cast<int>(st.st_gid), mail_gid);
        return refuse();
    }
    // With a second hard link the same file can be reached under another name, so such a drop is
    // refused.
    if (st.st_nlink != 1) {
        emsg("chkowner: drop file has more than one link for  %s's dropfile\n", p->user.c_str());
        return refuse();
    }
    return 1;
}

long quota_usage(pop3chan* p) {
    long usage = 0;
    if (!p->msgs || !p->bins) {
        imsg("calculate_bin_quota: msg or bin idx not loaded so can't calculate usage");
    } else if (p->nmsgs > 0) {
        // Whole file sizes are summed, including space that deleted messages still take up. Bins
        // of 5000 bytes with 2 messages and 900 bytes with none give 5000.
        for (int i = 0; i < p->nbins && i < static_cast<int>(p->bins->size()); i++)
            if ((*p->bins)[i].nmsgs != 0) usage += (*p->bins)[i].fsize;
    }
    imsg("calculate_bin_quota: quota usage by bin files is now %ld bytes\n", usage);
    return usage;
}

int save_quota(pop3chan* p) {
    long usage = quota_usage(p);
    std::string ui = uinfo_path(p);
    uinfo_set(ui.c_str(), "used", std::to_string(usage).c_str());
    uinfo_owner(p->uid, p->gid, ui.c_str());
    return 1;
}
