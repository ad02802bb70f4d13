// Tests of maildir bursting (maildirs written by Python's mailbox.Maildir)
// and of the maildir paths, which must be those the SMTP server delivers to.

#include "store_testutil.h"

#include "keskel/store_burst.h"
#include "keskel/store_maildir.h"
#include "keskel/store_util.h"

using storetest::exists;
using storetest::python;
using storetest::slurp;
using storetest::spit;

namespace {

// Fixture for mail delivered as one file per message. The maildir setting is switched on after the
// base set-up, and mdir is the default place beside the drop, used while M_MAILHOME is not set.
class MaildirTest : public storetest::StoreTest {
protected:
    std::string mdir;
    void SetUp() override {
        StoreTest::SetUp();
        vkc_put(M_MAILDIR, "true");
        mdir = drop() + ".mdir";
    }
    int count_new() {
        std::vector<std::string> names;
        return wild_find2((mdir + "/new").c_str(), "*", names);
    }
    // Python's Maildir puts added messages into the new subdirectory, where the burst looks. The
    // body has a line that starts with "From " to show later whether it gets changed.
    int make(int n, const std::string& extra = "") {
        std::string script = R"PY(
import mailbox, sys, email.message
box = mailbox.Maildir(sys.argv[1], create=True)
for i in range(int(sys.argv[2])):
    m = email.message.EmailMessage()
    m['Subject'] = 'md %d' % i
    m['From'] = 'x@example.org'
    m.set_content('body %d\nFrom inside\n' % i)
    box.add(m)
)PY";
        std::string out;
        int r = python(root, script + extra, mdir + " " + std::to_string(n), &out);
        EXPECT_EQ(r, 0) << out;
        return r;
    }
};

TEST_F(MaildirTest, PathsAgreeWithTheDeliverySide) {
    EXPECT_EQ(maildir_path(&p), drop() + ".mdir/new");
    // The forms in turn: "~" stands for the home directory, "$user$" for the user name, and a path
    // without either gets the user name added. A slash at the end is not doubled.
    p.home_dir = "/home/bob";
    vkc_put(M_MAILHOME, "~/Maildir/");
    EXPECT_EQ(maildir_path(&p), "/home/bob/Maildir/new");
    vkc_put(M_MAILHOME, "/var/md/$user$");
    EXPECT_EQ(maildir_path(&p), "/var/md/bob/new");
    vkc_put(M_MAILHOME, "/var/md");
    EXPECT_EQ(maildir_path(&p), "/var/md/bob/new");
    vkc_put(M_HASH, "1");
    EXPECT_EQ(maildir_path(&p).substr(0, 8), "/var/md/");
    // Hash level 1 puts one more directory of a single character before the user. Just the length
    // is compared, so the character itself is left open.
    EXPECT_EQ(maildir_path(&p).size(), std::string("/var/md/x/bob/new").size());
}

TEST_F(MaildirTest, PythonMaildirIsBurstAndEmptied) {
    make(5);
    ASSERT_EQ(mdrop_check(&p), 0);
    // maildir_msgs is 1 with five files waiting: it says that there is maildir mail and is not a
    // count.
    EXPECT_EQ(p.maildir_msgs, 1);
    ASSERT_EQ(mdrop_burst(&p, nullptr), 1);
    ASSERT_EQ(p.nmsgs, 5);
    EXPECT_EQ(count_new(), 0);
    std::vector<std::string> subjects;
    for (int i = 0; i < 5; i++) {
        EXPECT_TRUE(frame_ok(i));
        std::string t = text(i);
        EXPECT_NE(t.find("X-UIDL: "), std::string::npos);
        EXPECT_NE(t.find("\nFrom inside\n"), std::string::npos) << "maildir text is taken as it stands";
        subjects.push_back(t.substr(t.find("Subject: ") + 9, 4));
    }
    // Maildir file names carry no promise about order, so the subjects are sorted before they are
    // compared.
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{"md 0", "md 1", "md 2", "md 3", "md 4"}));
}

TEST_F(MaildirTest, ManyFilesTakeTwoPasses) {
    make(950);
    // One mdrop_burst call has to go on until the directory is empty, so a limit on the files
    // taken per pass must not end the burst early.
    ASSERT_EQ(mdrop_check(&p), 0);
    ASSERT_EQ(mdrop_burst(&p, nullptr), 1);
    EXPECT_EQ(p.nmsgs, 950);
    EXPECT_EQ(count_new(), 0);
}

TEST_F(MaildirTest, EmptyFileIsAnEmptyMessageAndOthersAreSkipped) {
    ASSERT_EQ(storetest::run("mkdir -p '" + mdir + "/new'"), 0);
    spit(mdir + "/new/1.empty", "");
    spit(root + "/secret", "Subject: secret\n\nroot only\n");
    ASSERT_EQ(symlink((root + "/secret").c_str(), (mdir + "/new/2.link").c_str()), 0);
    // Opening a FIFO for reading normally waits for a writer, so the burst must recognise it
    // without getting stuck on the open.
    ASSERT_EQ(mkfifo((mdir + "/new/3.fifo").c_str(), 0600), 0);
    ASSERT_EQ(mdrop_check(&p), 0);
    ASSERT_EQ(mdrop_burst(&p, nullptr), 1);
    ASSERT_EQ(p.nmsgs, 1) << "only the regular file is mail";
    // A message of 0 bytes is still stored with its frame, so it keeps a place in the index and
    // its file can be removed.
    EXPECT_EQ((*p.msgs)[0].size, 0);
    EXPECT_TRUE(frame_ok(0));
    EXPECT_TRUE(exists(mdir + "/new/2.link")) << "skipped entries stay";
    EXPECT_FALSE(exists(mdir + "/new/1.empty"));
}

TEST_F(MaildirTest, FileOfAnotherOwnerEndsThePass) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    p.uid = 4321;
    ASSERT_EQ(storetest::run("mkdir -p '" + mdir + "/new'"), 0);
    spit(mdir + "/new/a", "Subject: a\n\nx\n");
    // The file belongs to uid 1234 while the session's user is 4321; root is needed to set up such
    // a pair.
    ASSERT_EQ(chown((mdir + "/new/a").c_str(), 1234, 0), 0);
    ASSERT_EQ(mdrop_check(&p), 0);
    EXPECT_EQ(mdrop_burst(&p, nullptr), 0) << "the first file is refused: the burst fails";
    EXPECT_TRUE(exists(mdir + "/new/a"));
}

TEST_F(MaildirTest, FilesStayWhenTheIndexCannotBeWritten) {
    make(3);
    ASSERT_EQ(mdrop_check(&p), 0);
    // bindir depends on the encoded user name, which has to be set before the path is used here,
    // ahead of the burst.
    set_user_encoded(&p);
    // A directory where the message index must go: the burst cannot finish.
    ASSERT_EQ(storetest::run("mkdir -p '" + bindir() + "/msg.idx'"), 0);
    EXPECT_EQ(mdrop_burst(&p, nullptr), 0);
    EXPECT_EQ(count_new(), 3) << "nothing removed before it is safely indexed";
}

TEST_F(MaildirTest, HeaderOnlyFileGetsItsUniqueId) {
    ASSERT_EQ(storetest::run("mkdir -p '" + mdir + "/new'"), 0);
    spit(mdir + "/new/bare", "Subject: bare\nTo: bob\n");
    ASSERT_EQ(mdrop_check(&p), 0);
    ASSERT_EQ(mdrop_burst(&p, nullptr), 1);
    ASSERT_EQ(p.nmsgs, 1);
    const msgrec& m = (*p.msgs)[0];
    std::string t = text(0);
    // The file has no blank line to end its headers, yet the id must land in a header line. uidl
    // points past the 8 characters of "X-UIDL: ", so a valid offset is greater than 8.
    ASSERT_GT(m.uidl, 8) << t;
    EXPECT_EQ(t.compare(static_cast<size_t>(m.uidl) - 8, 8, "X-UIDL: "), 0) << t;
    EXPECT_TRUE(frame_ok(0));
}

// A maildir burst killed on either side of its commit stores every file once.
TEST_F(MaildirTest, BurstKilledAroundItsCommitStoresEachFileOnce) {
    for (const char* step : {"maildir-noted", "maildir-committed"}) {
        SCOPED_TRACE(step);
        // Both rounds use the same user, so the store and the maildir of the first are removed, or
        // its messages would be counted in the second.
        storetest::run("rm -rf '" + root + "/bins/bob.bin' '" + mdir + "'");
        new_session("bob");
        make(3);
        ASSERT_EQ(burst_killed_at(step), 9) << step << " not reached";
        new_session("bob");
        ASSERT_EQ(mdrop_check(&p), 0);
        ASSERT_EQ(mdrop_burst(&p, nullptr), 1);
        // Killed before the commit, the files are still unstored and are taken now; killed after
        // it, they are in the store and the note has them removed without a second reading. Both
        // ways give 3, not 0 or 6.
        EXPECT_EQ(p.nmsgs, 3);
        EXPECT_EQ(count_new(), 0);
        EXPECT_FALSE(exists(bindir() + "/maildir.done"));
    }
}

// A left-over note is trusted only for what the pass took: a name that now
// is a file of two links (or not a plain file) stays.
TEST_F(MaildirTest, NoteRemovesOnlyPlainFilesOfOneLink) {
    make(1);
    ASSERT_EQ(mdrop_check(&p), 0);
    ASSERT_EQ(mdrop_burst(&p, nullptr), 1);
    ASSERT_EQ(p.nmsgs, 1);
    spit(root + "/elsewhere", "Subject: not mail\n\nkeep me\n");
    ASSERT_EQ(link((root + "/elsewhere").c_str(), (mdir + "/new/linked").c_str()), 0);
    ASSERT_EQ(mkdir((mdir + "/new/adir").c_str(), 0700), 0);
    // After the first line, an entry is the length of the name and the name itself: "linked" has 6
    // characters, "adir" has 4.
    spit(bindir() + "/maildir.done", "1\n6 linked\n4 adir\n");
    new_session("bob");
    // The results are not checked, because the test is about which files are left on disk
    // afterwards.
    mdrop_check(&p);
    mdrop_burst(&p, nullptr);
    EXPECT_TRUE(exists(mdir + "/new/linked"));
    EXPECT_TRUE(exists(mdir + "/new/adir"));
    EXPECT_TRUE(exists(root + "/elsewhere"));
    // The note goes even though neither name was removed, so it is not tried again at each login.
    EXPECT_FALSE(exists(bindir() + "/maildir.done"));
}

TEST_F(MaildirTest, TooLargeFileStaysInTheMaildir) {
    // With a limit of 500 bytes the 2000-byte body cannot be stored, while the small message fits.
    // The large one must neither stop the pass nor be removed.
    store_set_frame_limit(500);
    ASSERT_EQ(storetest::run("mkdir -p '" + mdir + "/new'"), 0);
    spit(mdir + "/new/big", "Subject: big\n\n" + std::string(2000, 'z') + "\n");
    spit(mdir + "/new/small", "Subject: small\n\nx\n");
    ASSERT_EQ(mdrop_check(&p), 0);
    ASSERT_EQ(mdrop_burst(&p, nullptr), 1);
    ASSERT_EQ(p.nmsgs, 1);
    EXPECT_NE(text(0).find("Subject: small"), std::string::npos);
    EXPECT_TRUE(frame_ok(0));
    EXPECT_TRUE(exists(mdir + "/new/big"));
    EXPECT_FALSE(exists(mdir + "/new/small"));
}

TEST_F(MaildirTest, DirectoryHelpers) {
    std::string deep = root + "/a/b/c/file";
    // create_dir makes the parents of a path and leaves its last part alone, so it can be called
    // with the name of a file that is still to be written. lib_checkdir, given a path with a slash
    // at its end, makes the last directory too.
    EXPECT_EQ(create_dir(deep.c_str()), 1);
    EXPECT_TRUE(exists(root + "/a/b/c"));
    EXPECT_FALSE(exists(deep));
    EXPECT_EQ(lib_checkdir((root + "/x/y/").c_str(), 0755, 0), 1);
    EXPECT_TRUE(exists(root + "/x/y"));
    std::string d = root + "/h";
    add_hash(d, "bob");
    EXPECT_EQ(d, root + "/h") << "level 0 adds nothing";
}

}  // namespace
