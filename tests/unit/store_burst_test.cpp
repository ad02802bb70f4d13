// Tests of drop preparation and bursting: drops written by Python's mailbox
// module and by hand in the SMTP server's record format, read back from the
// bins and compared with Python's own parse.

#include "store_testutil.h"

#include <fcntl.h>
#include <sys/file.h>

#include "common/flock.h"
#include "keskel/store_burst.h"
#include "keskel/store_files.h"
#include "common/libhooks.h"

using storetest::exists;
using storetest::fsize;
using storetest::python;
using storetest::slurp;
using storetest::spit;

namespace {

// Puts mail into a user's drop, runs mdrop_check and mdrop_burst on it, and checks what ends up in
// the bin: texts, line counts, flags, unique ids and frames. The check moves the drop to a file
// ending in .old and the burst stores from there, so tests that need a state in between call the
// two steps apart or write the .old file themselves. burst() does both steps in one call. A
// new_session for the same user then shows what a later login reads back from the bin.
class BurstTest : public storetest::StoreTest {};

// Python writes an mbox the way mailbox.mbox does, with ">From" escapes, and
// later compares our stored texts with its own reading of that mbox.
const char* kMakeMbox = R"PY(
import mailbox, sys, email.message
box = mailbox.mbox(sys.argv[1], create=True)
for i in range(12):
    m = email.message.EmailMessage()
    m['From'] = 'sender%d@example.org' % i
    m['To'] = 'bob@example.net'
    m['Subject'] = 'message %d' % i
    if i % 3 == 0:
        m['Status'] = 'RO'
    if i % 4 == 1:
        m['X-UIDL'] = 'kept-%d' % i
    body = 'line one of %d\nFrom the start of a line\n\nlast line\n' % i
    if i == 5:
        body = 'x' * 7000 + '\n' + body
    m.set_content(body)
    box.add(m)
box.flush()
box.close()
)PY";

// Pairs messages by position: the i-th of the mbox against i.eml in the output directory. The
// three skipped headers are ones the burst adds or leaves out, so they would differ without being
// wrong. The exit status is 1 on any difference, which is what the calling test looks at.
const char* kCompare = R"PY(
import mailbox, sys, email, os, re
box = mailbox.mbox(sys.argv[1])
outdir = sys.argv[2]
bad = 0
for i, want in enumerate(box):
    got = email.message_from_bytes(open(os.path.join(outdir, '%d.eml' % i), 'rb').read())
    skip = {'x-keskel', 'x-uidl', 'status'}
    wh = [(k, v) for k, v in want.items() if k.lower() not in skip]
    gh = [(k, v) for k, v in got.items() if k.lower() not in skip]
    if wh != gh:
        print('headers differ', i, wh, gh); bad += 1
    # Python leaves its ">From" escapes in; the burst takes one ">" off.
    wp = re.sub(r'(?m)^>(>*From )', r'\1', want.get_payload())
    if wp.rstrip('\n') != got.get_payload().rstrip('\n'):
        print('body differs', i); bad += 1
    if want.get('X-UIDL') and got.get('X-UIDL') != want.get('X-UIDL'):
        print('uidl lost', i); bad += 1
print('messages', i + 1)
sys.exit(1 if bad else 0)
)PY";

TEST_F(BurstTest, PythonMboxIsBurstAndReadsBackAsPythonParsesIt) {
    std::string out;
    ASSERT_EQ(python(root, kMakeMbox, drop(), &out), 0) << out;
    // The size has to be taken now, because the burst leaves an empty drop behind.
    long size = fsize(drop());
    std::string reason;
    ASSERT_EQ(burst(&reason), 1) << reason;
    EXPECT_EQ(p.dropsize, size);
    ASSERT_EQ(p.nmsgs, 12);
    EXPECT_EQ(p.clean, 1);
    EXPECT_LE(fsize(drop() + ".old"), 0) << "the old drop is emptied";
    EXPECT_EQ(fsize(drop()), 0) << "a fresh empty drop takes new deliveries";
    ASSERT_EQ(mkdir((root + "/out").c_str(), 0755), 0);
    for (int i = 0; i < 12; i++) {
        EXPECT_TRUE(frame_ok(i)) << i;
        const msgrec& m = (*p.msgs)[i];
        std::string t = text(i);
        // Messages 0, 3, 6 and 9 were written with "Status: RO"; the R becomes the read flag,
        // although the line itself is not stored.
        EXPECT_EQ(m.read, i % 3 == 0 ? 1 : 0) << i;
        EXPECT_EQ(m.s_read, m.read);
        EXPECT_EQ(t.find("Status:"), std::string::npos) << "Status lines are not stored";
        EXPECT_NE(t.find("X-Keskel: Version number supressed\n"), std::string::npos);
        ASSERT_GT(m.uidl, 0);
        // uidl is the offset of the value, not of the line, so the eight bytes before it are the
        // header name, colon and space.
        EXPECT_EQ(t.compare(static_cast<size_t>(m.uidl) - 8, 8, "X-UIDL: "), 0) << i;
        if (i % 4 == 1) {
            // The line end is part of the comparison, so a longer value that merely begins with
            // "kept-1" would fail.
            std::string k = "kept-" + std::to_string(i) + "\n";
            EXPECT_EQ(t.compare(static_cast<size_t>(m.uidl), k.size(), k), 0) << i;
        }
        EXPECT_NE(t.find("\nFrom the start of a line\n"), std::string::npos) << "one '>' comes off";
        spit(root + "/out/" + std::to_string(i) + ".eml", t);
    }
    // Python needs the mbox back: the burst consumed it, so make it again.
    ASSERT_EQ(python(root, kMakeMbox, root + "/again.mbox", &out), 0) << out;
    EXPECT_EQ(python(root, kCompare, root + "/again.mbox " + root + "/out", &out), 0) << out;
}

// The SMTP server's record: an empty line between records, "From sender  date".
std::string record(const std::string& from, const std::string& body, bool first) {
    // Records after the first need the leading empty line, which sets them apart from the message
    // before. Pass first as true only when the record opens the file.
    return std::string(first ? "" : "\n") + "From " + from + "  Mon Dec 21 02:54:43 2026\n" + body;
}

TEST_F(BurstTest, SizesAndLineCountsOfTheFirstOfTwoMessages) {
    spit(drop(), record("a@x", "Subject: one\n\nbody\n", true) + record("b@x", "Subject: two\n\nbody2\n", false));
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 2);
    const msgrec& m = (*p.msgs)[0];
    std::string t = text(0);
    // The four are Subject, X-Keskel, X-UIDL and the blank line that closes the header; the body
    // line is counted in nlines instead.
    EXPECT_EQ(m.hdrlines, 4);
    EXPECT_EQ(m.nlines, 1);
    EXPECT_EQ(t.substr(0, 13), "Subject: one\n");
    EXPECT_EQ(t.substr(t.size() - 6), "\nbody\n") << "the blank line before the next From is not counted";
    std::string expect_start = "Subject: one\nX-Keskel: Version number supressed\nX-UIDL: ";
    EXPECT_EQ(t.compare(0, expect_start.size(), expect_start), 0);
    // In numbers: 13 bytes of Subject line, 35 of X-Keskel line and 8 for "X-UIDL: " put the value
    // at offset 56.
    EXPECT_EQ(m.uidl, static_cast<int>(std::string("Subject: one\nX-Keskel: Version number supressed\n").size()) + 8);
    EXPECT_EQ(text(1).substr(0, 13), "Subject: two\n");
    EXPECT_TRUE(frame_ok(0));
    EXPECT_TRUE(frame_ok(1));
}

// One drop text with one string to find and one that must be absent. An empty not_want means there
// is nothing to rule out.
struct LineCase {
    const char* name;
    std::string drop_body;  // the text after the From line
    std::string want;       // what must appear in the stored text
    std::string not_want;   // what must not
};

TEST_F(BurstTest, HeaderAndBodyLineRules) {
    // The order matters: a case's position becomes its user name, and the checks after the loop
    // come back to u3 (status without R) and u7 (deleted mark). Add new cases at the end.
    const LineCase cases[] = {
        {"one > comes off", "S: x\n\n>From here\n", "\nFrom here\n", ">From here"},
        {"two keep one", "S: x\n\n>>From here\n", "\n>From here\n", ">>From"},
        {"other > lines stay", "S: x\n\n>quoted\n", "\n>quoted\n", ""},
        {"status without R", "Status: O\nS: x\n\nb\n", "S: x\n", "Status"},
        {"empty X-UIDL gets a new one", "X-UIDL:   \nS: x\n\nb\n", "X-UIDL: ", ""},
        {"last line without end", "S: x\n\nno end", "\nno end\n", ""},
        {"header only gets a body", "S: x\n", "S: x\nX-Keskel: Version number supressed\nX-UIDL: ", ""},
        {"deleted mark", "deleted: yes\nS: x\n\nb\n", "deleted: yes\n", ""},
        {"own X-Keskel kept alone", "X-Keskel: mine\n\nb\n", "X-Keskel: mine\n", "supressed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case has a user of its own, so p.nmsgs is 1 and no case sees the mail of another.
        std::string user = "u" + std::to_string(n++);
        new_session(user.c_str());
        spit(drop(), record("a@x", c.drop_body, true));
        ASSERT_EQ(burst(), 1) << c.name;
        ASSERT_EQ(p.nmsgs, 1) << c.name;
        std::string t = text(0);
        EXPECT_NE(t.find(c.want), std::string::npos) << c.name << ": " << t;
        // Searching for an empty string succeeds at position 0, so without this test the cases
        // with nothing to rule out would fail.
        if (!c.not_want.empty()) {
            EXPECT_EQ(t.find(c.not_want), std::string::npos) << c.name << ": " << t;
        }
        EXPECT_TRUE(frame_ok(0)) << c.name;
    }
    new_session("u3");  // a Status without R is dropped and leaves the message unread
    ASSERT_EQ(mdrop_check(&p), 0);
    ASSERT_EQ(mdrop_burst(&p, nullptr), 1);
    EXPECT_EQ((*p.msgs)[0].read, 0);
    new_session("u7");
    ASSERT_EQ(mdrop_check(&p), 0);
    ASSERT_EQ(mdrop_burst(&p, nullptr), 1);
    // The mark was read from the "deleted:" header line when the message was stored, and it has to
    // survive into this later session.
    EXPECT_EQ((*p.msgs)[0].deleted, 1);
    EXPECT_EQ((*p.msgs)[0].s_deleted, 1);
}

// A last message of header lines alone (no blank line, no body) is stored
// with its own X-UIDL line, so its unique id is the same in every session.
TEST_F(BurstTest, HeaderOnlyLastMessageKeepsOneUniqueId) {
    // The second record ends in the middle of a header line, without a line end, blank line or
    // body, so the end of the file has to complete it.
    spit(drop(), record("a@x", "Subject: first\n\nbody\n", true) + record("b@x", "Subject: bare\nTo: bob", false));
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 2);
    const msgrec& m = (*p.msgs)[1];
    std::string t = text(1);
    // The next line subtracts 8 from uidl; a zero, or any value below 8, would turn into a huge
    // offset.
    ASSERT_GT(m.uidl, 8) << t;
    EXPECT_EQ(t.compare(static_cast<size_t>(m.uidl) - 8, 8, "X-UIDL: "), 0) << t;
    // The three line ends close the last header line, the blank line and the added empty body
    // line, which is the 1 counted in nlines.
    EXPECT_EQ(t.substr(t.size() - 3), "\n\n\n") << "a blank line ends the header, then the added empty body";
    EXPECT_EQ(m.nlines, 1);
    EXPECT_TRUE(frame_ok(1));
    std::string uid = t.substr(static_cast<size_t>(m.uidl), t.find('\n', static_cast<size_t>(m.uidl)) - m.uidl);
    // Nothing new is in the drop, so this session reads the message from the bin, and the id must
    // be the one cut out above.
    new_session("bob");
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 2);
    std::string again = text(1);
    EXPECT_EQ(again.compare(static_cast<size_t>((*p.msgs)[1].uidl), uid.size(), uid), 0) << again;
}

TEST_F(BurstTest, ExistingUidlIsKeptAndPointedAt) {
    spit(drop(), record("a@x", "X-UIDL: \tabc123\nS: x\n\nb\n", true));
    ASSERT_EQ(burst(), 1);
    const msgrec& m = (*p.msgs)[0];
    std::string t = text(0);
    // The tab after the colon is not part of the value: uidl points at the "a".
    EXPECT_EQ(t.compare(static_cast<size_t>(m.uidl), 6, "abc123"), 0);
    // The message's own line starts at byte 0, so a match from byte 10 onwards could only be a
    // second one.
    EXPECT_EQ(t.find("X-UIDL: ", 10), std::string::npos) << "no second X-UIDL";
}

TEST_F(BurstTest, LongLinesAreCutWithoutInventingBlankLines) {
    // With a limit of 4998 bytes a piece, 6000 is cut into 4998 and 1002, 4997 fits with room to
    // spare, and 4998 fits exactly. The exact fit is the delicate one: a cut there would leave an
    // empty piece that looks like a blank line.
    std::string l6000(6000, 'a'), l4997(4997, 'b'), l4998(4998, 'c');
    // A From line right after an exact-limit line must not become a separator.
    spit(drop(), record("a@x", "S: x\n\n" + l6000 + "\n" + l4997 + "\n" + l4998 + "\nFrom inside body\nend\n", true));
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 1) << "the line after an exact-limit piece is no separator";
    std::string t = text(0);
    EXPECT_NE(t.find("\n" + std::string(4998, 'a') + "\n" + std::string(1002, 'a') + "\n"), std::string::npos);
    EXPECT_NE(t.find("\n" + l4997 + "\n"), std::string::npos);
    EXPECT_NE(t.find("\n" + l4998 + "\nFrom inside body\n"), std::string::npos);
    // Two pieces of a's, the b line, the c line, "From inside body" and "end" make six; each piece
    // of a cut line counts as a line.
    EXPECT_EQ((*p.msgs)[0].nlines, 6);
}

TEST_F(BurstTest, MyfgetsPiecesAndEnd) {
    std::string path = root + "/lines";
    spit(path, std::string(6000, 'a') + "\n" + std::string(4997, 'b') + "\nlast");
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    DropReader r;
    long upto = 0, size = fsize(path);
    std::string l;
    // 4998 bytes of the line plus an added line end make 4999. The remaining 1002 bytes and their
    // own line end make 1003, and cont marks that piece as a continuation.
    EXPECT_EQ(myfgets(size, &upto, l, 5000, f, r), 4999);
    EXPECT_FALSE(r.cont);
    EXPECT_EQ(myfgets(size, &upto, l, 5000, f, r), 1003);
    EXPECT_TRUE(r.cont);
    EXPECT_EQ(myfgets(size, &upto, l, 5000, f, r), 4998);
    EXPECT_EQ(myfgets(size, &upto, l, 5000, f, r), 5);
    EXPECT_EQ(l, "last\n");
    EXPECT_EQ(myfgets(size, &upto, l, 5000, f, r), -1);
    // upto counts bytes of the file only. Two line ends were added, after the cut and after
    // "last", and neither may show up here.
    EXPECT_EQ(upto, size);
    fclose(f);
}

TEST_F(BurstTest, FromLineRecognition) {
    EXPECT_EQ(fromline("From x"), 1);
    EXPECT_EQ(fromline("Fro x"), 0);
    EXPECT_EQ(isfromline("From "), 1);
    // A line passes on the shape of its date, not on its sender, which may even be missing.
    // Seconds may be left out, and a zone may stand before or after the year; a year of five
    // digits is refused.
    struct {
        const char* line;
        int want;
    } cases[] = {
        {"From someone\n", 0},
        {"From a@b.c Mon Dec 21 02:54:43 2026\n", 1},
        {"From a@b.c  Mon Dec  1 02:54:43 2026\n", 1},
        {"From   Mon Dec 21 02:54:43 2026\n", 1},
        {"From a@b.c Mon Dec 21 02:54 2026\n", 1},
        {"From a@b.c Mon Dec 21 02:54:43 EST 2026\n", 1},
        {"From a@b.c Mon Dec 21 02:54:43 +0100 2026\n", 1},
        {"From a@b.c Mon Dec 21 02:54:43 2026 EST\n", 1},
        {"From a@b.c Mon Dec 21 02:54:43 2026 -0500\n", 1},
        {"From a@b.c Mon Dec 21 02:54:43 2026 remote from host.example\n", 1},
        {"From the garden party we all went home\n", 0},
        {"From a@b.c Mon Dec 21 02:54:43 20266\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(from_date_ok(c.line), c.want) << c.line;
}

TEST_F(BurstTest, MessageSeparatorForms) {
    vkc_put(C_MSG_SEPARATOR, "\x01\\n");
    // A line holding only the separator ends a message, and the last one does not open a third.
    // "\x01stuffed" begins with the same byte but is no separator, so it stays in the body and
    // loses that byte.
    spit(drop(), "S: one\n\nbody\n\x01\nS: two\n\n\x01stuffed\nx\n\x01\n");
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 2);
    EXPECT_NE(text(1).find("\nstuffed\n"), std::string::npos) << text(1);
    EXPECT_EQ(text(1).find('\x01'), std::string::npos);
}

TEST_F(BurstTest, MissingBinBaseDirectoryIsMade) {
    // The test creates neither "deeper" nor "deeper/bins", so more than one directory level has to
    // be made on the way to the bin.
    p.bindir_dir = root + "/deeper/bins";
    spit(drop(), record("a@x", "S: x\n\nb\n", true));
    ASSERT_EQ(burst(), 1);
    EXPECT_EQ(p.nmsgs, 1);
    EXPECT_TRUE(exists(root + "/deeper/bins/bob.bin/msg.idx"));
}

TEST_F(BurstTest, CrlfDropsKeepTheirLineEnds) {
    // With this set, the added header lines must end in CR LF too, and the blank line between two
    // records is two bytes long, not one.
    vkc_put(C_CRLF_STORED, "true");
    spit(drop(), "From a@x  Mon Dec 21 02:54:43 2026\r\nSubject: one\r\n\r\nbody\r\n\r\n"
                 "From b@x  Mon Dec 21 02:54:43 2026\r\nSubject: two\r\n\r\nbody2\r\n");
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 2);
    EXPECT_EQ(p.crlf_stored, 1);
    std::string t = text(0);
    EXPECT_EQ(t.substr(t.size() - 8), "\r\nbody\r\n") << "two bytes of blank line come off";
    EXPECT_NE(t.find("X-Keskel: Version number supressed\r\nX-UIDL: "), std::string::npos);
    EXPECT_TRUE(frame_ok(0));
}

TEST_F(BurstTest, MailOfAnotherReaderIsTakenOver) {
    vkc_put(C_DROP_OLD, "pre~.suf");
    // The "~" in the setting stands for the user name, so "pre~.suf" becomes prebob.suf for bob,
    // looked up beside the normal drop.
    spit(root + "/mail/prebob.suf", record("a@x", "S: other reader\n\nb\n", true));
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 1);
    EXPECT_NE(text(0).find("S: other reader"), std::string::npos);
    EXPECT_FALSE(exists(root + "/mail/prebob.suf"));
}

TEST_F(BurstTest, EmptyDropLoadsNothingAndIsClean) {
    spit(drop(), "");
    EXPECT_EQ(mdrop_check(&p), 0);
    // Success does not mean that there are messages: msgs holds no value here, so code that reads
    // it after a burst has to ask first.
    EXPECT_EQ(mdrop_burst(&p, nullptr), 1);
    EXPECT_FALSE(p.msgs.has_value());
    EXPECT_EQ(p.clean, 1);
}

TEST_F(BurstTest, UnfinishedOldIsBurstFirstAndTheDropWaits) {
    spit(drop() + ".old", record("a@x", "S: old\n\nb\n", true));
    spit(drop(), record("a@x", "S: new\n\nb\n", true));
    long newsize = fsize(drop());
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 1);
    EXPECT_NE(text(0).find("S: old"), std::string::npos);
    // Moving the drop now would replace an old drop that is still being stored, so it waits for
    // the next burst.
    EXPECT_EQ(fsize(drop()), newsize) << "the current drop is untouched";
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 2);
    EXPECT_NE(text(1).find("S: new"), std::string::npos);
}

TEST_F(BurstTest, DropLockedElsewhereGivesBusyAndChangesNothing) {
    std::string data = record("a@x", "S: x\n\nb\n", true);
    spit(drop(), data);
    // The lock is held through a descriptor of the test's own, and mdrop_check must treat it as
    // someone else's although both are in one process. The answer is -2 for busy, apart from the
    // -1 given for a refused drop.
    int fd = open(drop().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(myflock(fd, MYFLOCK_EX | MYFLOCK_NB), 0);
    EXPECT_EQ(mdrop_check(&p), -2);
    EXPECT_EQ(slurp(drop()), data);
    EXPECT_LE(fsize(drop() + ".old"), 0) << "the old drop is emptied";
    myflock(fd, MYFLOCK_UN);
    close(fd);
}

TEST_F(BurstTest, SymlinkedDropIsRefused) {
    spit(root + "/elsewhere", record("a@x", "S: x\n\nb\n", true));
    ASSERT_EQ(symlink((root + "/elsewhere").c_str(), drop().c_str()), 0);
    // The link is refused rather than followed, and the file it points to stays where it is.
    EXPECT_EQ(mdrop_check(&p), -1);
    EXPECT_TRUE(exists(root + "/elsewhere"));
}

TEST_F(BurstTest, LinkedBinDirectoryIsRefused) {
    ASSERT_EQ(mkdir((root + "/target").c_str(), 0700), 0);
    ASSERT_EQ(symlink((root + "/target").c_str(), (root + "/bins/bob.bin").c_str()), 0);
    spit(drop(), record("a@x", "S: x\n\nb\n", true));
    // The check deals with the drop alone and succeeds; the linked bin is noticed only by the
    // burst. By then the mail has been moved, which is why it waits in the old drop.
    ASSERT_EQ(mdrop_check(&p), 0);
    EXPECT_EQ(mdrop_burst(&p, nullptr), 0);
    EXPECT_FALSE(exists(root + "/target/msg.idx"));
    EXPECT_TRUE(exists(drop() + ".old")) << "the mail waits in the old drop";
}

TEST_F(BurstTest, LateAppendToTheOldDropIsBurstNotLost) {
    spit(drop(), record("a@x", "S: first\n\nb\n", true));
    ASSERT_EQ(mdrop_check(&p), 0);
    // A delivery that opened the drop before it was moved appends afterwards.
    spit(drop() + ".old", record("b@x", "S: late\n\nb\n", false), true);
    // The burst has to read the old drop as it is now, not up to the length it had at the check,
    // or the late record would be emptied away unread.
    ASSERT_EQ(mdrop_burst(&p, nullptr), 1);
    ASSERT_EQ(p.nmsgs, 2);
    EXPECT_NE(text(1).find("S: late"), std::string::npos);
    EXPECT_LE(fsize(drop() + ".old"), 0) << "the old drop is emptied";
}

TEST_F(BurstTest, WriterStalledPastTheWholeBurstIsNotLost) {
    spit(drop(), record("a@x", "S: first\n\nb\n", true));
    // A delivery that opened and checked the drop, then stalls before its lock.
    int fd = open(drop().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // The open descriptor follows the file, not the name: after the move it refers to the old
    // drop. Because that file is emptied and not deleted, the write below lands where the next
    // burst looks.
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 1);
    ASSERT_EQ(myflock(fd, MYFLOCK_EX), 0);
    // This record starts with an empty line although the file is empty by now, so the next burst
    // must accept a blank line ahead of the first From line.
    std::string late = record("b@x", "S: stalled\n\nb\n", false);
    ASSERT_EQ(write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size()));
    myflock(fd, MYFLOCK_UN);
    close(fd);
    new_session("bob");
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 2);
    EXPECT_NE(text(1).find("S: stalled"), std::string::npos);
}

TEST_F(BurstTest, TooLargeMessageIsLeftInTheDrop) {
    store_set_frame_limit(1000);
    std::string big = record("big@x", "S: big\n\n" + std::string(3000, 'z') + "\n", false);
    spit(drop(), record("a@x", "S: small1\n\nb\n", true) + big + record("c@x", "S: small2\n\nb\n", false));
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 2);
    EXPECT_NE(text(0).find("S: small1"), std::string::npos);
    EXPECT_NE(text(1).find("S: small2"), std::string::npos);
    EXPECT_TRUE(frame_ok(0));
    EXPECT_TRUE(frame_ok(1));
    std::string left = slurp(drop());
    // big was built with the empty line that separates it from small1. It is now first in the
    // drop, so that one byte is gone and the rest must be identical.
    EXPECT_EQ(left, big.substr(1)) << "the oversized message waits in the drop, unchanged";
}

TEST_F(BurstTest, MessageLongerThanTheWriterHoldsIsFramedInPlaceOrCutBack) {
    // A message is held and written whole once complete, up to a quarter
    // megabyte; a longer one goes to the bin as it comes, gets its frame line
    // afterwards, or is cut back out of the bin when it turns out too large.
    std::string body;
    for (int i = 0; body.size() < 400000; i++) body += "line " + std::to_string(i) + std::string(90, 'y') + "\n";
    struct Case {
        const char* user;
        long limit;
        bool stored;
    };
    // Both runs pass the quarter megabyte that is held back. With a limit of 300000 the message is
    // already partly in the bin when it proves too large, so that part has to be taken out again.
    for (const Case& c : {Case{"long1", FRAME_MAXSIZE, true}, Case{"long2", 300000, false}}) {
        new_session(c.user);
        store_set_frame_limit(c.limit);
        std::string big = record("big@x", "S: big\n\n" + body, false);
        spit(drop(), record("a@x", "S: small1\n\nb\n", true) + big + record("c@x", "S: small2\n\nb\n", false));
        ASSERT_EQ(burst(), 1) << c.user;
        ASSERT_EQ(p.nmsgs, c.stored ? 3 : 2) << c.user;
        for (int i = 0; i < p.nmsgs; i++) EXPECT_TRUE(frame_ok(i)) << c.user << " message " << i;
        // The small message after the big one would be misplaced or badly framed if the bin were
        // not left at the right position.
        EXPECT_NE(text(p.nmsgs - 1).find("S: small2"), std::string::npos) << c.user;
        if (c.stored) {
            EXPECT_NE(text(1).find(body), std::string::npos);
            EXPECT_EQ(slurp(drop()), "");
        } else {
            EXPECT_EQ(slurp(drop()), big.substr(1)) << "the oversized message waits in the drop";
        }
    }
}

TEST_F(BurstTest, NewMailAppendsToTheStoreKeepingNumbers) {
    spit(drop(), record("a@x", "S: one\n\nb\n", true));
    ASSERT_EQ(burst(), 1);
    std::string uid0 = text(0).substr(static_cast<size_t>((*p.msgs)[0].uidl), 10);
    spit(drop(), record("a@x", "S: two\n\nb\n", true));
    new_session("bob");
    ASSERT_EQ(burst(), 1);
    ASSERT_EQ(p.nmsgs, 2);
    EXPECT_EQ(text(0).substr(static_cast<size_t>((*p.msgs)[0].uidl), 10), uid0);
    EXPECT_NE(text(1).find("S: two"), std::string::npos);
    std::string u0 = text(0).substr(static_cast<size_t>((*p.msgs)[0].uidl));
    std::string u1 = text(1).substr(static_cast<size_t>((*p.msgs)[1].uidl));
    // The ids are compared up to their line ends, since two ids made close together may share a
    // long beginning.
    EXPECT_NE(u0.substr(0, u0.find('\n')), u1.substr(0, u1.find('\n')));
}

TEST_F(BurstTest, UniqueIdsDifferAcrossProcessesInTheSameSecond) {
    // With the clock held still the seconds in both ids are equal, and fork copies any counter, so
    // the difference has to come from something that belongs to the process.
    lib_clock_fake(true, 1766285683);
    std::string mine = next_uidl_value();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t c = fork();
    ASSERT_GE(c, 0);
    if (c == 0) {
        std::string v = next_uidl_value();
        if (write(fds[1], v.data(), v.size()) < 0) _exit(1);
        // _exit ends the child at once, so it does not return into the test framework and run the
        // remaining tests a second time.
        _exit(0);
    }
    // With the parent's writing end closed, the read below returns at the end of the child's
    // output even if the child wrote nothing.
    close(fds[1]);
    char buf[64] = {0};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    waitpid(c, nullptr, 0);
    lib_clock_fake(false);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, static_cast<size_t>(n)), mine);
    EXPECT_NE(std::string(buf, static_cast<size_t>(n)), next_uidl_value());
    EXPECT_EQ(mine.compare(0, 11, "1766285683."), 0);
}

// A burst process killed at each point of its commit: once it has noted what
// it is about to commit, once the index holds the new messages but the old
// drop is not yet emptied, and once it is emptied but the note not yet
// removed.  The next burst stores every message exactly once, also when late
// deliveries appended to the old drop after the kill (more of them than the
// burst had, so that they fill the file beyond the noted length).
TEST_F(BurstTest, BurstKilledAtAnyPointStoresEachMessageOnce) {
    struct Case {
        const char* step;
        int late;  // messages appended to the old drop after the kill
    } cases[] = {{"noted", 0}, {"noted", 1}, {"committed", 0}, {"committed", 1}, {"committed", 8}, {"emptied", 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + ", " + std::to_string(c.late) + " late");
        // The cases share one user, so the bin, the drop and the old drop of the case before are
        // removed first.
        storetest::run("rm -rf '" + root + "/bins/bob.bin' '" + drop() + "' '" + drop() + ".old'");
        new_session("bob");
        std::string mail;
        for (int i = 0; i < 5; i++) mail += record("a@x", "Subject: m" + std::to_string(i) + "\n\nbody\n", i == 0);
        spit(drop(), mail);
        ASSERT_EQ(burst_killed_at(c.step), 9) << "the burst did not reach its " << c.step << " step";
        // After a kill at "emptied" the old drop has no content, so the first late record opens
        // the file without an empty line; after the other steps it follows the five messages.
        for (int i = 0; i < c.late; i++)
            spit(drop() + ".old", record("b@x", "Subject: late" + std::to_string(i) + "\n\nbody\n",
                                         i == 0 && fsize(drop() + ".old") == 0), true);
        new_session("bob");
        ASSERT_EQ(burst(), 1);
        // For "committed" with 8 late, the old drop still holds the five messages the index
        // already has. These must be skipped and the eight behind them stored, giving 13 and not
        // 18.
        int want = 5 + c.late;
        ASSERT_EQ(p.nmsgs, want);
        for (int i = 0; i < 5; i++)
            EXPECT_NE(text(i).find("Subject: m" + std::to_string(i) + "\n"), std::string::npos) << i;
        for (int i = 0; i < c.late; i++) {
            EXPECT_NE(text(5 + i).find("Subject: late" + std::to_string(i) + "\n"), std::string::npos) << i;
        }
        // A third session shows that the note was dealt with for good and is not applied to the
        // same mail again.
        new_session("bob");
        ASSERT_EQ(burst(), 1);
        EXPECT_EQ(p.nmsgs, want) << "a later login finds the same messages";
    }
}

// A burst killed around the return of a message too large for the store
// puts that message back into the live drop once, also when a delivery
// reached the drop after the kill.
TEST_F(BurstTest, BurstKilledAroundTheReturnOfALargeMessageReturnsItOnce) {
    store_set_frame_limit(1000);
    struct Case {
        const char* step;
        bool late;  // a delivery to the live drop after the kill
    } cases[] = {{"noted", false}, {"committed", false}, {"returning", false}, {"returning", true},
                 {"returned", false}, {"returned", true}, {"emptied", false}};
    std::string big = record("big@x", "S: big\n\n" + std::string(3000, 'z') + "\n", false);
    // Built as a first record because the live drop may be empty after the kill; where it is not,
    // the separating line end is put in front when it is appended.
    std::string late = record("late@x", "S: late\n\nb\n", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.late ? ", late delivery" : ""));
        storetest::run("rm -rf '" + root + "/bins/bob.bin' '" + drop() + "' '" + drop() + ".old'");
        new_session("bob");
        spit(drop(), record("a@x", "S: small1\n\nb\n", true) + big + record("c@x", "S: small2\n\nb\n", false));
        ASSERT_EQ(burst_killed_at(c.step), 9) << "the burst did not reach its " << c.step << " step";
        std::string before = slurp(drop());
        if (c.late) spit(drop(), (before.empty() ? "" : "\n") + late, true);
        new_session("bob");
        ASSERT_EQ(burst(), 1);
        ASSERT_EQ(p.nmsgs, 2 + (c.late && !strcmp(c.step, "emptied") ? 1 : 0));
        EXPECT_NE(text(0).find("S: small1"), std::string::npos);
        EXPECT_NE(text(1).find("S: small2"), std::string::npos);
        // whatever the live drop holds now, and what the second login took of it
        std::string left = slurp(drop()), stored;
        // Messages 0 and 1 are the two small ones, so anything from 2 on is what the second login
        // took out of the live drop.
        for (int i = 2; i < p.nmsgs; i++) stored += text(i);
        size_t first = left.find("S: big\n");
        ASSERT_NE(first, std::string::npos) << left;
        // Searching on from just after the first hit finds a second copy, which would mean the
        // return was repeated after the kill.
        EXPECT_EQ(left.find("S: big\n", first + 1), std::string::npos) << "returned twice: " << left;
        if (c.late) {
            // The late delivery may still be waiting in the drop or may already be stored,
            // depending on the step; either will do, as long as it is not lost.
            EXPECT_TRUE(left.find("S: late\n") != std::string::npos || stored.find("S: late\n") != std::string::npos)
                << left;
        }
    }
}

// The note of a burst cut short after its commit is read before a damaged
// index turns the store back into the old drop: nothing comes back twice.
TEST_F(BurstTest, DamagedIndexAfterACutShortBurstStoresEachMessageOnce) {
    std::string mail;
    for (int i = 0; i < 5; i++) mail += record("a@x", "Subject: m" + std::to_string(i) + "\n\nbody\n", i == 0);
    spit(drop(), mail);
    ASSERT_EQ(burst_killed_at("committed"), 9);
    // The burst ran in the process that was killed, so this session's p is prepared here before
    // bindir() is used to find the index.
    set_user_encoded(&p);
    std::string idx = bindir() + "/msg.idx";
    std::string bytes = slurp(idx);
    ASSERT_GE(bytes.size(), 16u);
    // The length of 8 is given because the string would otherwise stop at its first null byte.
    // Three characters and five nulls overwrite exactly the first eight bytes, and the rest of the
    // index keeps its place.
    bytes.replace(0, 8, std::string("9.9\0\0\0\0\0", 8));
    spit(idx, bytes);
    new_session("bob");
    ASSERT_EQ(burst(), 1);
    // The five messages exist twice at this point, in the bin and in the old drop that was never
    // emptied. Rebuilding from the bin without heeding the note would give ten.
    ASSERT_EQ(p.nmsgs, 5);
    for (int i = 0; i < 5; i++) EXPECT_NE(text(i).find("Subject: m" + std::to_string(i) + "\n"), std::string::npos) << i;
}

// While one process bursts a user's old drop, nobody else takes it up.
TEST_F(BurstTest, OldDropBeingBurstElsewhereIsBusy) {
    spit(drop(), record("a@x", "Subject: one\n\nbody\n", true));
    // Between the check and the end of the burst p keeps hold of the old drop, and the second
    // channel has to run into exactly that.
    ASSERT_EQ(mdrop_check(&p), 0);
    pop3chan other;
    cmd_init_pchan(&other);
    other.user = p.user;
    other.drop_dir = p.drop_dir;
    other.bindir_dir = p.bindir_dir;
    EXPECT_EQ(mdrop_check(&other), -2);
    EXPECT_FALSE(other.mf) << "the busy old drop is not held";
    ASSERT_EQ(mdrop_burst(&p, nullptr), 1);
    ASSERT_EQ(p.nmsgs, 1);
    EXPECT_EQ(mdrop_check(&other), 0) << "free again once the burst is done";
    ASSERT_EQ(mdrop_burst(&other, nullptr), 1);
    // The second channel finds no new mail and loads the one message that p stored, so both see
    // the same bin.
    EXPECT_EQ(other.nmsgs, 1);
    // other was made in this test and not by the fixture, so the test releases it itself.
    store_release(&other);
}

}  // namespace
