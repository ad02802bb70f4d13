// Delivery reports and notices: the multipart report read by Python's email
// package, which recipients are reported, the body modes, truncation, and
// the queueing with the null sender.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "tolmar_lib_fixture.h"
#include "common/lang.h"
#include "common/libhooks.h"
#include "tolmar/util/lib.h"
#include "tolmar/delivery/notice.h"
#include "tolmar/delivery/qfile.h"

using namespace tolmar;
using tolmar_test::file_exists;
using tolmar_test::read_file;

namespace {

// Checks delivery reports from the recipient chain down to the queue. The fixture links three
// recipients, a to b to c, with different outcomes, and input() wraps a message text in the
// request that dsn_write and cmd_dsn_msg take. dsn_write leaves its report in the QUE_SCRATCH
// temporary file, where tests read it; cmd_dsn_msg goes on to queue the report and removes that
// file. Queue numbers restart at 1 for each test, so the expected pairs can be named directly.
class TolmarNoticeTest : public tolmar_test::SupportTest {
protected:
    // These nodes are members of the fixture and must not go to qfile_freechain; the chains that
    // que_read_idx builds must.
    Fwddata a, b, c;  // failed, delivered with SUCCESS, delivered without

    void SetUp() override {
        SupportTest::SetUp();
        lang_init();
        // Numbering and hooks are process-wide. Resetting both keeps an earlier test from shifting
        // the queue numbers or leaving its own callbacks in place.
        que_next_reset();
        qfile_set_hooks(qfile_hooks());
        lib_clock_fake(true, 1000);
        setup();
        a.path = "<ann@example.org>";
        // An rty of 1 marks a failed recipient, 0 a delivered one and 2 one still waiting for
        // another attempt.
        a.rty = 1;
        a.uinfo = "500 Recipient exceeded email quota";
        a.env = "<ann@example.org>/<s@remote.test>";
        b.path = "<bob@example.org>";
        b.uinfo = "bob*bob*.f*1/1";
        // The bit 0x10 asks for a report on success. Without it c, which is delivered as well, is
        // left out of the report.
        b.flags = 0x10;
        b.orcpt = "Bob@Example.org";
        c.path = "<cy@example.org>";
        c.uinfo = "cy*cy*.f*1/1";
        a.next = &b;
        b.next = &c;
    }
    // Each call replaces the whole configuration, so host_domain is repeated here and a caller
    // passes just its extra lines.
    void setup(const std::string& extra = "") { conf("host_domain example.org\n" + extra); }

    // The name is fixed, so a second call overwrites the text of the first; use the report before
    // building the next input.
    std::string workfile(const std::string& text) {
        std::string p = dir + "m_3.tmp";
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    dsn_input input(const std::string& text, int bitflags = 0, const std::string& envid = "") {
        dsn_input in;
        in.chan = 3;
        in.workfile = workfile(text);
        in.bitflags = bitflags;
        in.envid = envid;
        in.now = 1000;
        return in;
    }
};

// The report is read by Python's own MIME parser, so its structure is checked independently of the
// code that wrote it. Of the three recipients, a appears as failed and b as delivered.
TEST_F(TolmarNoticeTest, ReportParsesAsMultipartReport) {
    std::string id;
    ASSERT_EQ(dsn_write(input("Subject: original\n\nthe body\n", 0, "ENV7"), "<s@remote.test>", &a, id), 1);
    std::string file = file_tmp(QUE_SCRATCH);
    std::string code = R"(
import email, sys
m = email.message_from_binary_file(open(sys.argv[1], 'rb'))
print(m.get_content_type(), m.get_param('report-type'), m.get_boundary()[-2:])
print(m['From'], m['To'], m['Subject'], m['X-AutoResponder'])
parts = m.get_payload()
print(len(parts), [p.get_content_type() for p in parts])
print(parts[0].get_payload())
st = parts[1].get_payload()
print(st[0]['Reporting-MTA'], st[0]['Original-Envelope-Id'])
for r in st[1:]:
    print(r['Original-Recipient'], r['Final-Recipient'], r['Action'], r['Status'], r['Diagnostic-Code'])
orig = parts[2].get_payload()[0]
print(orig['Subject'], repr(orig.get_payload()))
)";
    std::string out = python(code, file);
    // The reason text loses its leading 500, and the status fields show 5.5.0 and 550 for the
    // failure. ann gave no original recipient, hence None, while bob's untyped one gains the
    // rfc822; prefix. The last part carries the original header with an empty body, as neither the
    // configuration nor the flags ask for the body.
    std::string expect = "multipart/report delivery-status /K\n"
                         "POSTMASTER@example.org <s@remote.test> Mail status report mailer-daemon\n"
                         "3 ['text/plain', 'message/delivery-status', 'message/rfc822']\n"
                         "Your message could not be delivered to the following address:\n"
                         "<ann@example.org>: Recipient exceeded email quota\n\n"
                         "Your message to the following address was successfully delivered.\n"
                         "Bob@Example.org\n\n"
                         "dns; example.org ENV7\n"
                         "None rfc822;<ann@example.org> failed 5.5.0 smtp; 550\n"
                         "rfc822;Bob@Example.org rfc822;<bob@example.org> delivered 2.5.0 smtp; 250\n"
                         "original ''\n";
    EXPECT_EQ(out, expect);
    // The id handed back through the last argument must be the one written in the report.
    EXPECT_NE(read_file(file).find("Message-ID: <" + id + ">\n"), std::string::npos);
    EXPECT_NE(read_file(file).find("with ENVID ENV7.\n"), std::string::npos);
}

// An original recipient without a type gets rfc822; put in front, as the test above shows. One
// that already has a type must pass through unchanged, or the prefix would appear twice.
TEST_F(TolmarNoticeTest, TypedOriginalRecipientIsWrittenOnce) {
    // RCPT TO keeps the ORCPT with its address type, as the client gave it
    b.orcpt = "rfc822;bob@example.org";
    std::string id;
    ASSERT_EQ(dsn_write(input("Subject: original\n\nthe body\n"), "<s@remote.test>", &a, id), 1);
    std::string text = read_file(file_tmp(QUE_SCRATCH));
    EXPECT_NE(text.find("Original-Recipient: rfc822;bob@example.org\n"), std::string::npos);
    EXPECT_EQ(text.find("rfc822;rfc822;"), std::string::npos);
}

TEST_F(TolmarNoticeTest, WhoIsReported) {
    struct Case {
        const char* name;
        int rty, flags;
        bool reported;
    };
    // The flag bits are 0x20 for FAILURE, 0x10 for SUCCESS and 8 for NEVER. With no bits set, a
    // failure is reported and a delivery is not. A recipient still being retried is not reported.
    const Case cases[] = {
        {"failed, no NOTIFY", 1, 0, true},
        {"failed, FAILURE", 1, 0x20, true},
        {"failed, NEVER", 1, 8, false},
        {"failed, SUCCESS only", 1, 0x10, false},
        {"delivered, SUCCESS", 0, 0x10, true},
        {"delivered, no NOTIFY", 0, 0, false},
        {"queued for another attempt", 2, 0, false},
    };
    for (const auto& cs : cases) {
        Fwddata e;
        e.path = "<x@example.org>";
        e.uinfo = "450 Error while writing to dropfile";
        e.rty = cs.rty;
        e.flags = cs.flags;
        std::string id;
        // A chain with nobody to report makes dsn_write return 0 instead of producing an empty
        // report.
        EXPECT_EQ(dsn_write(input("S: x\n\nb\n"), "<s@r.test>", &e, id), cs.reported ? 1 : 0) << cs.name;
    }
    std::string id;
    // A message with a null or empty sender has nobody to report to. Returning 0 here also keeps a
    // failed report from causing another report.
    EXPECT_EQ(dsn_write(input("S: x\n\nb\n"), "<>", &a, id), 0);
    EXPECT_EQ(dsn_write(input("S: x\n\nb\n"), "", &a, id), 0);
}

TEST_F(TolmarNoticeTest, BodyModesAndTruncation) {
    struct Case {
        const char* bounce_body;
        int bitflags;
        bool body;
    };
    // Bit 0x02 adds the body when bounce_body is false, and bit 0x04 removes it when the setting
    // is true. The value always wins over 0x04, and its letter case does not matter.
    const Case cases[] = {
        {"false", 0, false}, {"false", 0x02, true}, {"true", 0, true},
        {"true", 0x04, false}, {"always", 0x04, true}, {"Always", 0, true},
    };
    for (const auto& cs : cases) {
        setup(std::string("bounce_body ") + cs.bounce_body + "\n");
        std::string id;
        ASSERT_EQ(dsn_write(input("Subject: s\n\nBODYTEXT\n", cs.bitflags), "<s@r.test>", &a, id), 1);
        std::string n = read_file(file_tmp(QUE_SCRATCH));
        EXPECT_EQ(n.find("BODYTEXT") != std::string::npos, cs.body) << cs.bounce_body << " " << cs.bitflags;
    }
    setup("bounce_body always\n");
    std::string big = "Subject: s\n\n";
    for (int i = 0; i < 1000; i++) big += std::string(49, 'y') + "\n";
    std::string id;
    ASSERT_EQ(dsn_write(input(big), "<s@r.test>", &a, id), 1);
    std::string n = read_file(file_tmp(QUE_SCRATCH));
    std::string mark = "--------------Copy of message truncated at 20480 bytes--------------\n";
    size_t at = n.find(mark);
    ASSERT_NE(at, std::string::npos);
    // The part header searched for is 30 characters long including its empty line, so start is the
    // first byte of the copied message.
    size_t start = n.find("content-type: message/rfc822\n\n") + 30;
    EXPECT_EQ(at - start, 12u + 50u * 410u);  // the copy stops after the piece that passes 20480 bytes
    // the unreadable work file
    dsn_input in = input("x");
    // A work file that cannot be opened does not stop the report: it is still written, with an
    // error line in place of the original.
    in.workfile = dir + "gone.tmp";
    ASSERT_EQ(dsn_write(in, "<s@r.test>", &a, id), 1);
    EXPECT_NE(read_file(file_tmp(QUE_SCRATCH)).find("***Error*** Could not access original message\n"),
              std::string::npos);
}

TEST_F(TolmarNoticeTest, ReportIsQueuedWithTheNullSender) {
    setup("bounce_body always\n");
    cmd_dsn_msg(input("Subject: s\n\n.dotted\n"), "<s@r.test>", &a);
    EXPECT_FALSE(file_exists(file_tmp(QUE_SCRATCH)));
    qidx_data d;
    ASSERT_EQ(que_read_idx(file_qidx(1).c_str(), d), 1);
    // The null sender matters when the report itself fails: dsn_write refuses <> as an address to
    // report to, so no loop can start.
    EXPECT_EQ(d.revpath, "<>");
    ASSERT_NE(d.fwds, nullptr);
    EXPECT_EQ(d.fwds->path, "<s@r.test>");
    EXPECT_EQ(d.fwds->uinfo, "None");
    EXPECT_EQ(d.fwds->next, nullptr);
    qfile_freechain(d.fwds);
    // the original's transparency dot is kept in the queued copy
    EXPECT_NE(read_file(file_qitm(1)).find("\n.dotted\n"), std::string::npos);
    // For a null sender nothing is queued, so the next number, 2, stays unused.
    cmd_dsn_msg(input("S: x\n\nb\n"), "<>", &a);
    EXPECT_FALSE(file_exists(file_qidx(2)));
}

TEST_F(TolmarNoticeTest, DiskFullWarning) {
    // With no sysadmin line passed there is nobody to warn and nothing is queued. The later
    // warning gets number 1, so this call did not use one up.
    nagadmin_dfull("/var/x");
    EXPECT_FALSE(file_exists(file_qidx(1)));
    setup("sysadmin root@example.org\n");
    nagadmin_dfull("/var/x");
    qidx_data d;
    ASSERT_EQ(que_read_idx(file_qidx(1).c_str(), d), 1);
    // The configured address is bare; the queue entry and the To line carry it in angle brackets.
    EXPECT_EQ(d.fwds->path, "<root@example.org>");
    std::string m = read_file(file_qitm(1));
    EXPECT_NE(m.find("To: <root@example.org>\n"), std::string::npos);
    EXPECT_NE(m.find("Subject: Disk full crisis\n\nThe hardrive which TOLMAR was trying to write /var/x to has run "
                     "out\nof free space."),
              std::string::npos);
    qfile_freechain(d.fwds);
}

}  // namespace
