// Tests of bulletins: the table, the choice per user, and the stored message.

#include "store_testutil.h"

#include "keskel/store_bull.h"

using storetest::spit;

namespace {

// Writes numbered text files into a bulletins directory under the test root, loads them with
// bull_find, and checks what a session receives from them. The table is reached through calls that
// take no session, so it is shared state, and bull_init runs at both ends of a test. Delivery goes
// through burst_at, which sets the session's hbna and then runs a drop check and a burst; the
// appended messages are read back from p.
class BullTest : public storetest::StoreTest {
protected:
    std::string bdir;
    void SetUp() override {
        StoreTest::SetUp();
        bdir = root + "/bulletins";
        bull_init();
    }
    void TearDown() override {
        bull_init();
        StoreTest::TearDown();
    }
    // Writes the file directly, not through bull_save, so the table knows nothing of it until the
    // next bull_find.
    void bulletin(int n, const std::string& text) { spit(bdir + "/" + std::to_string(n) + ".txt", text); }
    // burst with the session at hbna
    void burst_at(int hbna) {
        p.hbna = hbna;
        // A failed ASSERT leaves only this helper, and the calling test goes on. No test here
        // writes a drop, so the messages seen afterwards come from bulletins.
        ASSERT_EQ(mdrop_check(&p), 0);
        ASSERT_EQ(mdrop_burst(&p, nullptr), 1);
    }
    std::string header(const std::string& t, const std::string& name) {
        size_t at = t.find("\n" + name + ": ");
        // The first line has no line end before it, so the search above cannot see it; a match
        // here wins over a later one.
        if (t.compare(0, name.size() + 2, name + ": ") == 0) at = 0;
        else if (at == std::string::npos) return "<none>";
        else at++;
        size_t e = t.find('\n', at);
        return t.substr(at + name.size() + 2, e - at - name.size() - 2);
    }
};

TEST_F(BullTest, SavedBulletinIsWholeAndFound) {
    ASSERT_EQ(bull_save(9, "Saved text\n"), 1);
    EXPECT_EQ(storetest::slurp(bdir + "/9.txt"), "Saved text\n");
    EXPECT_FALSE(storetest::exists(bdir + "/9.txt.tmp"));
    EXPECT_EQ(bull_find(), 1);
    EXPECT_EQ(bull_hbn(), 9);
    EXPECT_EQ(bull_save(0, "x"), 0);
}

TEST_F(BullTest, CapacityLimits) {
    // The setting must be stored before bull_init, which picks it up: 0 gives 1000, 20000 comes
    // down to 10000, and 233 is used as it stands.
    vkc_put(C_BULL_MAX, "0");
    bull_init();
    EXPECT_EQ(bull_capacity(), 1000);
    vkc_put(C_BULL_MAX, "20000");
    bull_init();
    EXPECT_EQ(bull_capacity(), 10000);
    vkc_put(C_BULL_MAX, "233");
    bull_init();
    EXPECT_EQ(bull_capacity(), 233);
}

TEST_F(BullTest, NewerBulletinsAreAppendedInOrder) {
    bulletin(1, "one\n");
    bulletin(2, "two\n");
    bulletin(5, "five\n");
    spit(bdir + "/notes.txt", "ignored\n");
    EXPECT_EQ(bull_find(), 3);
    EXPECT_EQ(bull_hbn(), 5);
    // Only numbers above 1 are new to this session, so 2 and 5 arrive; the gap between them does
    // not matter.
    burst_at(1);
    ASSERT_EQ(p.nmsgs, 2);
    EXPECT_EQ(header(text(0), "Subject"), "Bulletin Number 2");
    EXPECT_EQ(header(text(1), "Subject"), "Bulletin Number 5");
    EXPECT_EQ(p.hbna, 5);
    // mhbna still shows the number from before the burst, while hbna has moved on to 5.
    EXPECT_EQ(p.mhbna, 1);
    EXPECT_TRUE(frame_ok(0));
    EXPECT_TRUE(frame_ok(1));
}

TEST_F(BullTest, NoBulletinsWithoutHbna) {
    bulletin(1, "one\n");
    bull_find();
    EXPECT_EQ(bull_check(&p), 0) << "hbna -1";
    burst_at(-1);
    EXPECT_FALSE(p.msgs.has_value());
}

TEST_F(BullTest, AllHeadersAddedToAPlainText) {
    bulletin(3, "Hello all.\nSecond line\n");
    bull_find();
    burst_at(0);
    ASSERT_EQ(p.nmsgs, 1);
    std::string t = text(0);
    const msgrec& m = (*p.msgs)[0];
    // The F in the 28 compared bytes shows that From follows directly after Subject.
    EXPECT_EQ(t.compare(0, 28, "Subject: Bulletin Number 3\nF"), 0) << t;
    EXPECT_EQ(header(t, "From"), "Email system administrator");
    EXPECT_NE(header(t, "Date"), "<none>");
    EXPECT_NE(header(t, "Message-id"), "<none>");
    EXPECT_EQ(t.compare(static_cast<size_t>(m.uidl) - 8, 8, "X-UIDL: "), 0);
    EXPECT_NE(t.find("\n\nHello all.\nSecond line\n"), std::string::npos);
    // The checks above find five header lines by name. The 3 in nlines fits the blank line plus
    // two lines of text.
    EXPECT_EQ(m.hdrlines, 5);
    EXPECT_EQ(m.nlines, 3);
    EXPECT_EQ(m.size, static_cast<int>(t.size()));
    std::string out;
    storetest::spit(root + "/b.eml", t);
    EXPECT_EQ(storetest::python(root,
                                "import email,sys; m=email.message_from_bytes(open(sys.argv[1],'rb').read());"
                                "assert m['Subject']=='Bulletin Number 3'; assert m.get_payload()=='Hello all.\\nSecond line\\n'; print('ok')",
                                root + "/b.eml", &out),
              0)
        << out;
}

TEST_F(BullTest, OwnHeadersAreKeptAndOnlyMissingOnesAdded) {
    bulletin(4, "Subject: Mine\nDate: Mon, 1 Dec 2025 10:00:00 +0000\n\nBody\n");
    bull_find();
    burst_at(0);
    std::string t = text(0);
    EXPECT_EQ(t.compare(0, 14, "Subject: Mine\n"), 0);
    EXPECT_EQ(header(t, "Date"), "Mon, 1 Dec 2025 10:00:00 +0000");
    EXPECT_EQ(t.find("Bulletin Number"), std::string::npos);
    EXPECT_NE(header(t, "From"), "<none>");
    EXPECT_NE(t.find("\n\nBody\n"), std::string::npos);
    EXPECT_EQ(t.find("\n\n\n"), std::string::npos) << "the bulletin's blank line is replaced, not doubled";
    EXPECT_EQ((*p.msgs)[0].hdrlines, 5);
}

TEST_F(BullTest, DomainListLimitsDeliveryAndIsKept) {
    bulletin(1, "X-Keskel-Domainlist: other.* *.nowhere\nfor others\n");
    bulletin(2, "X-Keskel-Domainlist: d.example\nfor us\n");
    bull_find();
    p.domain = "d.example";
    burst_at(0);
    ASSERT_EQ(p.nmsgs, 1);
    // hbna passes the rejected bulletin 1 as well, or it would be tried again at each login.
    EXPECT_EQ(p.hbna, 2);
    std::string t = text(0);
    EXPECT_EQ(t.compare(0, 31, "X-Keskel-Domainlist: d.example\n"), 0) << t;
    EXPECT_NE(t.find("for us"), std::string::npos);
    EXPECT_EQ((*p.msgs)[0].hdrlines, 5) << "the domain line is stored, not counted";
    EXPECT_EQ(bull_check(&p), 0) << "the rejected one is not offered again";
}

TEST_F(BullTest, EmptyBulletinIsAnEmptyMessage) {
    bulletin(1, "");
    bull_find();
    burst_at(0);
    ASSERT_EQ(p.nmsgs, 1);
    // No headers are added to an empty file, yet it still takes a message number and a valid
    // frame.
    EXPECT_EQ((*p.msgs)[0].size, 0);
    EXPECT_TRUE(frame_ok(0));
}

TEST_F(BullTest, RemovedBulletinsBringHbnaDownButAnUnreadableDirectoryDoesNot) {
    bulletin(7, "x\n");
    bull_find();
    unlink((bdir + "/7.txt").c_str());
    bull_find();
    p.hbna = 7;
    // The table is now empty, so 7 lies above the highest bulletin and is brought down to 0.
    EXPECT_EQ(bull_check(&p), 1);
    EXPECT_EQ(p.hbna, 0);
    bulletin(7, "x\n");
    bull_find();
    storetest::run("rm -rf '" + bdir + "'");
    EXPECT_EQ(bull_find(), 1) << "the table stays when the directory cannot be read";
    p.hbna = 7;
    EXPECT_EQ(bull_check(&p), 0);
    // Had the failed read emptied the table, hbna would have dropped to 0 and old bulletins would
    // be delivered again later.
    EXPECT_EQ(p.hbna, 7);
}

}  // namespace
