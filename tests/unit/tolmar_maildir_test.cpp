// Maildir delivery: the file in new/ read back by Python's mailbox module
// and byte for byte, the line rules (also on long lines), the quota from the
// POP side's info file with its notice, write failures that leave nothing
// behind, ownership through descriptors, and links planted by the user.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tolmar_lib_fixture.h"
#include "common/lang.h"
#include "common/libhooks.h"
#include "tolmar/util/dates.h"
#include "tolmar/delivery/deliver.h"
#include "tolmar/util/domain.h"
#include "tolmar/delivery/freespace.h"
#include "tolmar/util/lib.h"
#include "tolmar/delivery/maildir.h"
#include "tolmar/delivery/robot_dlv.h"

using namespace tolmar;
using tolmar_test::read_file;

namespace {

// The figure the free-space hook reports for whatever path is asked about. SetUp makes it huge so
// that space is no obstacle, and FailedWriteLeavesNoFile lowers it to 1 to force the refusal.
long g_free_kb = -1;
long fake_free(const char*) { return g_free_kb; }

// Skips names that begin with a dot, which covers "." and "..". A directory that can't be opened
// gives an empty list, just like an empty one, and the order is readdir's, so callers that compare
// whole lists must sort first.
std::vector<std::string> names_in(const std::string& d) {
    std::vector<std::string> out;
    DIR* dp = opendir(d.c_str());
    if (!dp) return out;
    while (dirent* e = readdir(dp))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(dp);
    return out;
}

class TolmarMaildirTest : public tolmar_test::SupportTest {
protected:
    std::string drops;

    // The order matters: the base fixture comes first because dir is used below, and drops must be
    // set before setup() writes it into the configuration. The drop directory itself is not
    // created here.
    void SetUp() override {
        SupportTest::SetUp();
        // With the clock held at this second, a test can predict the start of the file names and
        // the Date header.
        lib_clock_fake(true, 1700000000);
        g_free_kb = 1L << 30;
        cmd_freespace_hook(fake_free);
        lang_init();
        drops = dir + "mail/";
        setup();
        delivery_writers_install();
    }
    void TearDown() override {
        // A default-constructed set of hooks replaces the test's own, and the free-space fake goes
        // too, before the base fixture is torn down.
        deliver_set_hooks(deliver_hooks());
        cmd_freespace_hook(nullptr);
        SupportTest::TearDown();
    }
    // Tests call this again in mid-test to change settings: the log is closed first, then
    // restarted with the extra lines placed after the common ones.
    void setup(const std::string& extra = "") {
        tolmar::log_close();
        start_log("host_domain example.org\nhost_domain other.test\nuse_maildir true\ndrop_path " + drops + "\n" +
                  extra);
        lib_prepdomtable(0);
        tolmar::verbose = 1;
    }
    std::string box() { return drops + "bob.mdir"; }
    // deliver - through cmd_deliver's descriptor dispatch
    int deliver(const std::string& text, long quota = 0, int uid = -1, std::string* failure = nullptr) {
        // The unnamed stream is destroyed at the end of this statement, so the work file is
        // flushed and closed before deliver_entry() is called.
        std::ofstream(dir + "m_5.tmp", std::ios::binary) << text;
        deliver_msg m;
        m.chan = 5;
        m.workfile = dir + "m_5.tmp";
        m.revpath = "<alice@example.org>";
        Fwddata e;
        e.path = "<bob@other.test>";
        // A negative uid means the user and group running the test. Any other value serves as both
        // uid and gid, so 65534 makes the record end in "*65534/65534".
        int u = uid < 0 ? static_cast<int>(getuid()) : uid;
        e.uinfo = "bob*" + box() + "*.forward*" + std::to_string(u) + "/" + std::to_string(uid < 0 ? static_cast<int>(getgid()) : uid);
        e.env = "<bob@other.test>";
        e.quota = quota;
        int r = deliver_entry(m, &e);
        // uinfo goes in as the recipient's record and, when delivery fails, comes back holding the
        // reply text, such as "500 Recipient exceeded email quota".
        if (failure) *failure = e.uinfo;
        return r;
    }
    // EXPECT is used since the ASSERT macros can't return from a function that yields a value. The
    // test therefore runs on after a wrong count, and the empty check keeps n[0] valid.
    std::string only_file() {
        auto n = names_in(box() + "/new");
        EXPECT_EQ(n.size(), 1u);
        return n.empty() ? "" : read_file(box() + "/new/" + n[0]);
    }
};

TEST_F(TolmarMaildirTest, MessageAppearsOnlyInNewAndReadsBack) {
    // The body holds both escapes: "..dot" must read back as ".dot", and "From here" as ">From
    // here".
    ASSERT_EQ(deliver("Subject: one\n\n..dot\nFrom here\nbody\n"), 0);
    ASSERT_EQ(deliver("Subject: two\n\nsecond\n"), 0);
    EXPECT_TRUE(names_in(box() + "/tmp").empty());
    auto n = names_in(box() + "/new");
    ASSERT_EQ(n.size(), 2u);
    // Both deliveries share the second and the process id, so something further in the name has to
    // tell them apart.
    EXPECT_NE(n[0], n[1]);
    std::string pid = "." + std::to_string(getpid());
    for (const auto& name : n) {
        EXPECT_EQ(name.rfind("1700000000" + pid, 0), 0u) << name;
        // The suffix is 12 characters long and is the first host_domain, not the recipient's
        // domain other.test.
        EXPECT_EQ(name.substr(name.size() - 12), ".example.org") << name;
        struct stat st;
        ASSERT_EQ(stat((box() + "/new/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, getuid());
    }
    for (const char* d : {"", "/tmp", "/new", "/cur"}) {
        struct stat st;
        ASSERT_EQ(stat((box() + d).c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 07777, 0750u) << d;
    }
    // Sorting by subject makes the output independent of the file names. Message-ID and Date are
    // generated, so only their presence is printed, while Return-Path is expected to be absent
    // although the message has a reverse path.
    std::string code = R"(
import mailbox, sys
md = mailbox.Maildir(sys.argv[1], create=False)
for k in sorted(md.keys(), key=lambda k: md[k]['Subject']):
    m = md[k]
    print(m.get_subdir(), repr(m['Subject']), repr(m['X-Rcpt-To']), m['Message-ID'] is not None,
          m['Date'] is not None, m['Return-Path'], repr(m.get_payload()))
)";
    EXPECT_EQ(python(code, box()),
              "new 'one' '<bob@other.test>' True True None '.dot\\n>From here\\nbody\\n'\n"
              "new 'two' '<bob@other.test>' True True None 'second\\n'\n");
}

// One conversion: in is fed piece by piece, and out is the whole expected text, with ID standing
// for a generated message id.
struct LineCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST_F(TolmarMaildirTest, LineRules) {
    std::string dt = "Date: " + rcvd_date() + "\n";
    std::string longdate = "Date: " + std::string(70, 'd') + "\n";
    // The full line is 6 + 70 characters and a newline. The cut one keeps 64 characters, "Date: "
    // and 58 d's, and then gets its newline back.
    std::string cut = longdate.substr(0, 64) + "\n";
    // Exactly one piece long, so the ".From x" after it starts a new piece without starting a
    // line, and must keep its dot and get no other change.
    std::string big(3998, 'x');
    const LineCase cases[] = {
        {"added headers in order", "S: s\n\nb\n", "S: s\nMessage-ID: <ID>\n" + dt + "X-Rcpt-To: <bob@other.test>\n\nb\n"},
        {"present in any case", "x-rcpt-to: <q@x>\nmessage-id: <k@x>\nDate: d\n\nb\n",
         "x-rcpt-to: <q@x>\nmessage-id: <k@x>\nDate: d\n\nb\n"},
        {"long Date lines cut, body too", longdate + "\n" + longdate, cut + "Message-ID: <ID>\nX-Rcpt-To: <bob@other.test>\n\n" + cut},
        {"received rewritten everywhere",
         "Received: from a by example.org with SMTP\nDate: d\nMessage-ID: <k>\n\nReceived: from a by example.org x\n",
         "Received: from a by other.test with SMTP\nDate: d\nMessage-ID: <k>\nX-Rcpt-To: <bob@other.test>\n\n"
         "Received: from a by other.test x\n"},
        {"later pieces of long lines untouched",
         "Date: d\nMessage-ID: <k>\n\n" + big + ".From x\n" + big + "\n",
         "Date: d\nMessage-ID: <k>\nX-Rcpt-To: <bob@other.test>\n\n" + big + ".From x\n" + big + "\n"},
    };
    for (const auto& c : cases) {
        // The state carries over from one piece to the next, so each case needs a fresh one.
        maildir_conv st;
        st.rcpt = "<bob@other.test>";
        st.prim = "example.org";
        st.rdom = "other.test";
        st.substitute = true;
        std::string out;
        for (size_t i = 0; i < c.in.size();) {
            size_t e = c.in.find('\n', i);
            e = e == std::string::npos ? c.in.size() : e + 1;
            // A piece ends after its newline, at the end of the input or after 3998 bytes,
            // whichever comes first.
            e = std::min(e, i + 3998);
            maildir_line(st, c.in.substr(i, e - i), out);
            i = e;
        }
        // A generated id can't be predicted, so the text between the 13 characters of "Message-ID:
        // <" and the next ">" becomes "ID". This is done only where the case expects the
        // placeholder; ids given in the input are compared as they are.
        size_t m = out.find("Message-ID: <");
        if (m != std::string::npos && c.out.find("Message-ID: <ID>") != std::string::npos)
            out.replace(m + 13, out.find('>', m) - m - 13, "ID");
        EXPECT_EQ(out, c.out) << c.name;
    }
}

TEST_F(TolmarMaildirTest, QuotaFromTheUsersInfoFileLeavesANotice) {
    setup("user_quota true\n");
    // The info file lies beside the maildir and is written before any delivery, so the drop
    // directory has to be made by hand.
    ASSERT_EQ(mkdir(drops.c_str(), 0755), 0);
    // The text alone is 14 + 201 = 215 bytes, and 900 + 215 is already over 1000.
    std::ofstream(drops + "bob_inf") << "used 900\nquota 1000\n";
    std::string failure;
    EXPECT_EQ(deliver("Subject: big\n\n" + std::string(200, 'x') + "\n", 0, -1, &failure), 3);
    EXPECT_EQ(failure, "500 Recipient exceeded email quota");
    std::string n = only_file();
    EXPECT_NE(n.find("From: POSTMASTER@other.test\nTo: <bob@other.test>\nDate: "), std::string::npos) << n;
    EXPECT_NE(n.find("X-AutoResponder: mailer-daemon\nSubject: Quota exceeded\n\n"
                     "<alice@example.org> attempted to send a message to you, but you had exceeded your mail\n"
                     "quota of 0 kbytes.\n\n"),
              std::string::npos)
        << n;
    EXPECT_NE(main_log().find("*** Warning *** user with dropfile " + box() + "/tmp/"), std::string::npos);
    EXPECT_NE(main_log().find("exceeded quota (usage 900, new message "), std::string::npos);
    // Within the quota the message goes in.
    std::ofstream(drops + "bob_inf") << "used 100\nquota 100000\n";
    EXPECT_EQ(deliver("Subject: small\n\nx\n"), 0);
    // The two files are the notice from the refused delivery and the small message.
    EXPECT_EQ(names_in(box() + "/new").size(), 2u);
    EXPECT_TRUE(names_in(box() + "/tmp").empty());
}

TEST_F(TolmarMaildirTest, FailedWriteLeavesNoFile) {
    ASSERT_EQ(deliver("Subject: ok\n\nx\n"), 0);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // By default, writing past the file size limit kills the process with this signal. Ignored, it
    // lets the write fail with an error that the delivery can handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    // Only the soft limit is lowered, so the old value can be put back afterwards.
    lim.rlim_cur = 4096;
    std::string text = "Subject: big\n\n" + std::string(100000, 'z') + "\n";
    tolmar::log_close();  // the log must not be cut off by the limit
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    std::string failure;
    int r = deliver(text, 0, -1, &failure);
    // The limit covers the whole process, so it is lifted before the checks and before the log is
    // started again.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(failure, "500 Error while writing to dropfile");
    EXPECT_EQ(names_in(box() + "/new").size(), 1u);
    EXPECT_TRUE(names_in(box() + "/tmp").empty());

    g_free_kb = 1;
    setup();
    EXPECT_EQ(deliver("Subject: x\n\nb\n"), 1);
    EXPECT_NE(main_log().find("*** Error *** Not enough room to write to " + box()), std::string::npos);
}

TEST_F(TolmarMaildirTest, OwnerAndLinksPlantedByTheUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    ASSERT_EQ(deliver("Subject: s\n\nb\n", 0, 65534), 0);
    for (const char* d : {"", "/tmp", "/new", "/cur"}) {
        struct stat st;
        ASSERT_EQ(stat((box() + d).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << d;
        EXPECT_EQ(st.st_gid, 65534u) << d;
    }
    auto n = names_in(box() + "/new");
    ASSERT_EQ(n.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat((box() + "/new/" + n[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The user swaps new/ for a link to a directory of root's: nothing goes there.
    std::string target = dir + "rootonly";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(rename((box() + "/new").c_str(), (box() + "/old").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (box() + "/new").c_str()), 0);
    EXPECT_EQ(deliver("Subject: s\n\nb\n", 0, 65534), 1);
    EXPECT_TRUE(names_in(target).empty());
    struct stat ts;
    ASSERT_EQ(stat(target.c_str(), &ts), 0);
    // The owner is checked as well as the contents, as a delivery that followed the link could
    // have given the directory to the user.
    EXPECT_EQ(ts.st_uid, 0u);
    EXPECT_TRUE(names_in(box() + "/tmp").empty());
}

TEST_F(TolmarMaildirTest, DropSizesLogged) {
    setup("log_dropsize true\n");
    ASSERT_EQ(deliver("S: s\n\nb\n"), 0);
    std::string log = main_log();
    EXPECT_NE(log.find("** Dropfile " + box() + "/tmp/"), std::string::npos);
    EXPECT_NE(log.find(" bytes when opened"), std::string::npos);
    // The 8 bytes are the message as handed in, 5 + 1 + 2 for its three lines; the headers added
    // on delivery are not counted.
    EXPECT_NE(log.find(" bytes when closed, after having 8 bytes written to it"), std::string::npos);
    EXPECT_EQ(log.find("shrunk"), std::string::npos);
}

}  // namespace

TEST_F(TolmarMaildirTest, FilesOfInterruptedDeliveriesLeaveTmp) {
    ASSERT_EQ(deliver("Subject: first\n\nx\n"), 0);
    // Two days on: what killed deliveries left in tmp/ goes with the next
    // delivery; a file written an hour ago may be another writer's, and a
    // directory or a link is nobody's leftover.
    time_t now = time(nullptr) + 2 * 86400;
    lib_clock_fake(true, now);
    const std::string tmp = box() + "/tmp/";
    std::ofstream(tmp + "1699.4242.example.org") << "Subject: cut\n\nhalf a mess";
    std::ofstream(tmp + "1700.4243.example.org") << "";
    std::ofstream(tmp + "writing.now") << "Subject: still\n";
    // Both times are set to an hour before the faked now, which makes this the one regular file
    // too recent to be removed.
    struct timespec fresh[2] = {{now - 3600, 0}, {now - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tmp + "writing.now").c_str(), fresh, 0), 0);
    ASSERT_EQ(mkdir((tmp + "adir").c_str(), 0700), 0);
    // The link points nowhere, yet names_in() still lists it, since it reads directory entries
    // without following them.
    ASSERT_EQ(symlink("/nowhere", (tmp + "alink").c_str()), 0);
    ASSERT_EQ(deliver("Subject: second\n\ny\n"), 0);
    auto left = names_in(tmp);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"adir", "alink", "writing.now"}));
    EXPECT_EQ(names_in(box() + "/new").size(), 2u);
    EXPECT_NE(main_log().find("** Removed " + box() + "/tmp/1699.4242.example.org, left by an interrupted delivery"),
              std::string::npos);
}
