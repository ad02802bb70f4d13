// Tests of the POP-side settings loader, the info file and the drop owner rules.

#include "store_testutil.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>

#include "common/encrypt.h"
#include "keskel/store_conf.h"
#include "keskel/store_log.h"
#include "keskel/store_uinfo.h"
#include "keskel/store_vdom.h"

using storetest::slurp;
using storetest::spit;

namespace {

// Reading a settings file changes state that belongs to the whole process: the program hooks, the
// virtual domain tables and the log level. TearDown resets these so that one test's settings do
// not reach the next.
class ConfTest : public storetest::StoreTest {
protected:
    std::string conf;
    void SetUp() override {
        StoreTest::SetUp();
        conf = root + "/varnok.conf";
    }
    // The two path lines come first, which keeps the loader inside the test's root. The extra text
    // holds whole lines, each with its own newline.
    void write_conf(const std::string& extra) {
        spit(conf, "work_path " + root + "/work\n" + "drop_path " + root + "/mail/\n" + extra);
    }
    void TearDown() override {
        store_set_prog_hooks(store_prog_hooks{});
        init_vdm();
        set_loglvl(LOG_ERROR);
        StoreTest::TearDown();
    }
};

// The hooks are plain functions and cannot capture anything, so the user count they report and the
// number of calls live at file scope.
int g_users = 0;
int g_calls = 0;
int users_hook() { return g_users; }
void count_hook() { g_calls++; }

TEST_F(ConfTest, AuthentCacheDefaultsFromTheUserCount) {
    store_prog_hooks h;
    h.nusers = users_hook;
    h.acache_init = count_hook;
    store_set_prog_hooks(h);
    write_conf("");
    // The default follows the user count within 100 to 1000: 20 is raised to 100, 5000 is cut to
    // 1000 and 300 stands.
    for (auto [users, want] : {std::pair{20, "100"}, std::pair{5000, "1000"}, std::pair{300, "300"}}) {
        g_users = users;
        // Cleared before each read, so the 1 expected below is one cache set-up per load and not a
        // running total.
        g_calls = 0;
        ini_readp(conf.c_str());
        EXPECT_STREQ(vkc_get(M_AUTHCACHE), want) << users;
        EXPECT_EQ(g_calls, 1);
    }
    // A value from the file is taken as written: 7 stays 7, although a default would not go below
    // 100.
    write_conf("authent_cache 7\n");
    ini_readp(conf.c_str());
    EXPECT_STREQ(vkc_get(M_AUTHCACHE), "7");
}

TEST_F(ConfTest, VirtualDomainsAndLogLevelComeFromTheFile) {
    write_conf("log_level debug\nvdomain ex 10.0.0.5 d.example\nvdomain_passwd d.example /tmp/p\n");
    // This file sets no manager password, which alone makes the loader return 2 (see
    // ManagerPasswordInForce), so the check rules out 1 and does not ask for 0.
    ASSERT_NE(ini_readp(conf.c_str()), 1);
    EXPECT_EQ(get_loglvl(), LOG_DEBUG);
    EXPECT_EQ(get_vdn("10.0.0.5"), "ex_");
    EXPECT_EQ(vpath_get("d.example"), "/tmp/p");
    EXPECT_EQ(ini_readp((root + "/missing.conf").c_str()) != 0, true);
    EXPECT_EQ(get_vdn("10.0.0.5"), "ex_") << "a failed read leaves the tables as they were";
}

TEST_F(ConfTest, ManagerPasswordInForce) {
    // The steps share one work directory and build on one another: what one read leaves in the
    // password store decides the result of the next, so they cannot be reordered.
    write_conf("");
    EXPECT_EQ(ini_readp(conf.c_str()), 2) << "nothing stored, nothing set";
    EXPECT_STREQ(vkc_get(C_MAN_PSWD), "") << "no default: manager commands are refused";
    write_conf("manager_default_password deflt\n");
    // A default password is put in force but does not count as a stored one, so the result is
    // still 2.
    EXPECT_EQ(ini_readp(conf.c_str()), 2);
    EXPECT_STREQ(vkc_get(C_MAN_PSWD), "deflt");
    write_conf("manager_password fromfile\n");
    EXPECT_EQ(ini_readp(conf.c_str()), 0);
    EXPECT_STREQ(vkc_get(C_MAN_PSWD), "fromfile");
    std::string stored;
    EXPECT_EQ(keskel::get_pass(stored, (root + "/work").c_str()), 1) << "moved into the password store";
    EXPECT_EQ(stored, "fromfile");
    write_conf("manager_password other\n");
    EXPECT_EQ(ini_readp(conf.c_str()), 0);
    EXPECT_STREQ(vkc_get(C_MAN_PSWD), "fromfile") << "the stored password wins";
    write_conf("");
    EXPECT_EQ(ini_readp(conf.c_str()), 0);
    EXPECT_STREQ(vkc_get(C_MAN_PSWD), "fromfile");
}

TEST_F(ConfTest, MethodNamesAndLimits) {
    std::string s = "Unix_User";
    // get_auth_id also lowers its argument in place, so the caller's string changes along with the
    // lookup.
    EXPECT_EQ(get_auth_id(s), AUTH_Unix_User);
    EXPECT_EQ(s, "unix_user");
    std::string u = "bogus";
    EXPECT_EQ(get_auth_id(u), -1);
    EXPECT_STREQ(get_auth_name(AUTH_External), "external");
    vkc_put(M_NSPAWN, "50");
    // The limit is the smaller of the M_NSPAWN setting and 10: 50 gives 10, 3 gives 3.
    EXPECT_EQ(max_auth(), 10);
    vkc_put(M_NSPAWN, "3");
    EXPECT_EQ(max_auth(), 3);
    EXPECT_EQ(file_work("x"), root + "/work/x");
}

TEST_F(ConfTest, InfoFileKeepsOneLinePerName) {
    std::string f = uinfo_path(&p);
    EXPECT_EQ(f, drop() + "_inf");
    spit(f, "hbna 3\n");
    EXPECT_EQ(uinfo_set(f.c_str(), "used", "4096"), 1);
    EXPECT_EQ(slurp(f), "hbna 3\nused 4096\n");
    // The new value is shorter than the old one, so the exact match below also shows that no
    // digits of 4096 are left behind.
    EXPECT_EQ(uinfo_set(f.c_str(), "used", "10"), 1);
    EXPECT_EQ(slurp(f), "hbna 3\nused 10\n");
    EXPECT_EQ(uinfo_set(f.c_str(), "quota", ""), 1);
    EXPECT_EQ(slurp(f), "hbna 3\nused 10\nquota \n");
    // a value the file holds already is not written again; a changed one replaces the file
    struct stat before, after;
    // The inode number tells a rewrite from no write: a changed value goes into a new file that
    // takes over the name, while an unchanged value leaves the old inode in place.
    ASSERT_EQ(stat(f.c_str(), &before), 0);
    EXPECT_EQ(uinfo_set(f.c_str(), "used", "10"), 1);
    EXPECT_EQ(uinfo_set(f.c_str(), "quota", ""), 1);
    ASSERT_EQ(stat(f.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(uinfo_set(f.c_str(), "hbna", "4"), 1);
    ASSERT_EQ(stat(f.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(slurp(f), "hbna 4\nused 10\nquota \n");
    EXPECT_EQ(uinfo_set(f.c_str(), "hbna", "3"), 1);
    EXPECT_EQ(uinfo_set(f.c_str(), "", "x"), 0);
    // uinfo_read loads the file into memory and uinfo_get answers from there, with an empty string
    // for an unknown name, until uinfo_free drops the table.
    EXPECT_EQ(uinfo_read(f.c_str()), 1);
    EXPECT_EQ(uinfo_get("used"), "10");
    EXPECT_EQ(uinfo_get("nothing"), "");
    uinfo_free();
    EXPECT_EQ(uinfo_get("used"), "");
    EXPECT_EQ(uinfo_read((root + "/none").c_str()), 0);
    // Names longer than the drop path's first 502 characters share one file name.
    p.drop_dir = std::string(600, 'd');
    EXPECT_EQ(uinfo_path(&p), std::string(502, 'd') + "_inf");
}

TEST_F(ConfTest, InfoFileOwnerAndMode) {
    std::string f = uinfo_path(&p);
    spit(f, "used 1\n");
    EXPECT_EQ(uinfo_owner(p.uid, p.gid, f.c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    vkc_put(M_CHECK_GID, "mail");
    // The operands run from left to right, so keskel_ini is called after M_CHECK_GID is set and
    // once the group is known to exist. With the group in force the mode becomes 0660 instead of
    // 0600.
    if (getgrnam("mail") && keskel_ini() && geteuid() == 0) {  // chgrp to mail needs root
        EXPECT_EQ(uinfo_owner(p.uid, p.gid, f.c_str()), 1);
        {
            ASSERT_EQ(stat(f.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0660u);
            EXPECT_EQ(static_cast<int>(st.st_gid), mail_gid);
        }
    }
    EXPECT_EQ(uinfo_owner(-1, -1, f.c_str()), 1) << "uid -1 leaves the file alone";
    std::string l = root + "/link_inf";
    ASSERT_EQ(symlink(f.c_str(), l.c_str()), 0);
    // The link points at a file that was accepted above, so the refusal is for the link itself.
    EXPECT_EQ(uinfo_owner(p.uid, p.gid, l.c_str()), 0) << "never through a link";
}

TEST_F(ConfTest, DropOwnerRules) {
    spit(drop(), "");
    if (geteuid() == 0) p.uid = 4321;  // root's own files are not checked
    vkc_put(C_DROP_PERMISSIONS, "0600");
    // Under root the drop was just created as root's own file, so umowner has to hand it over
    // before chkowner can accept it for uid 4321.
    EXPECT_EQ(umowner(&p, drop().c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(drop().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int fd = open(drop().c_str(), O_RDONLY);
    EXPECT_EQ(chkowner(&p, fd), 1);
    // The second name raises the link count of the inode behind the open descriptor, so chkowner
    // notices it without opening the file again.
    ASSERT_EQ(link(drop().c_str(), (root + "/second").c_str()), 0);
    EXPECT_EQ(chkowner(&p, fd), 0) << "two links";
    EXPECT_EQ(fd, -1) << "the refused descriptor is closed";
    // The second link is still there, but with the checks disabled it no longer matters, and the
    // descriptor stays open for the caller to close.
    vkc_put(C_CHECK_DISABLE, "true");
    int fd2 = open(drop().c_str(), O_RDONLY);
    EXPECT_EQ(chkowner(&p, fd2), 1);
    close(fd2);
}

TEST_F(ConfTest, PidFile) {
    EXPECT_EQ(write_pidf(), getpid());
    EXPECT_EQ(slurp(root + "/mirrek/keskel.pid"), std::to_string(getpid()) + "\n");
    EXPECT_EQ(remove_pidf(), 1);
    EXPECT_EQ(remove_pidf(), 0);
}

}  // namespace
