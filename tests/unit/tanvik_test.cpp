// Unit tests of the slave tanvik: the date parser, the request table, the
// expiry with its commit and notice, and the slave's log.

#include <gtest/gtest.h>

#include <ctime>

#include "keskel/store_log.h"
#include "keskel/tanvik/tanvik_date.h"
#include "keskel/tanvik/tanvik_log.h"
#include "keskel/tanvik/tanvik_slave.h"
#include "store_testutil.h"

using namespace tanvik;
using storetest::slurp;
using storetest::spit;

namespace {

// Checks the mail expiry worker from its text parsers up to whole requests. Pure functions for
// dates, zones, notices and merged headers are run against tables of input and expected result.
// The store tests write a mailbox drop, index it with a burst request, expire from it, and then
// read the index and the notice back from disk. Burst has to come before expire, because expire
// answers with an error when it can't load the user's index. Expected times are built in UTC, with
// months counted from 1.
time_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

// A want of 0 means that the parser gave no time for the text.
struct DateCase {
    const char* text;
    time_t want;
};

TEST(ParseDate, EdgeList) {
    const time_t t2026 = utc(2026, 12, 15, 11, 36, 2);
    const time_t t2002 = utc(2002, 1, 1, 10, 0, 0);
    // Offsets are taken off the clock time, so 10:00 at -0500 is 15:00 UTC. The weekday isn't
    // checked against the date: 15 Dec 2026 is a Tuesday, yet "Mon" passes. Among the single
    // letters J takes a place of its own, which puts M 13 hours east. Years 01, 101 and 2001 all
    // mean 2001, and day 32 of January runs on into 1 February.
    const DateCase cases[] = {
        {"Mon, 15 Dec 2026 11:36:02 +0000", t2026},
        {" Fri, 21 Nov 2025 18:51:34 -0000\n", utc(2025, 11, 21, 18, 51, 34)},
        {"15 Dec 2026 11:36:02 GMT", t2026},
        {" Tue, 1 Jan 2002 10:00:00 GMT", t2002},
        {"Tue, 1 Jan 2002 10:00:00 -0500", t2002 + 5 * 3600},
        {"Tue, 1 Jan 2002 10:00:00 EST", t2002 + 5 * 3600},
        {"Tue, 1 Jan 2002 10:00:00 +0100 (CET)", t2002 - 3600},
        {"Tue, 1 Jan 2002 10:00:00 cest", t2002 - 7200},
        {"Tue, 1 Jan 2002 10:00:00 NZDT", t2002 - 13 * 3600},
        {"1 Jan 2002 10:00:00 A", t2002 - 3600},
        {"1 Jan 2002 10:00:00 M", t2002 - 12 * 3600 - 3600},
        {"1 Jan 2002 10:00:00 N", t2002 + 3600},
        {"1 Jan 2002 10:00:00 Y", t2002 + 12 * 3600},
        {"1 Jan 2002 10:00:00 Z", t2002},
        {"1 Jan 2002 10:00:00 +2800", t2002},  // beyond 27 hours: no offset
        {"1 Jan 2002 10:00:00 +0530", t2002 - 5 * 3600 - 30 * 60},
        {"1 Jan 2002 10:00:00 xyz", t2002},
        {"1 Jan 2002 10:00", t2002},
        {"1 Jan 2002 0930", utc(2002, 1, 1, 9, 30, 0)},
        {"1 Jan 2002 930", utc(2002, 1, 1, 9, 30, 0)},
        {"1 Jan 2002 9", 0},
        {"1 Jan 99 10:00", utc(1999, 1, 1, 10, 0, 0)},
        {"1 Jan 1999 10:00", utc(1999, 1, 1, 10, 0, 0)},
        {"1 Jan 01 10:00", t2002 - 365 * 86400},
        {"1 Jan 2001 10:00", t2002 - 365 * 86400},
        {"1 Jan 101 10:00", t2002 - 365 * 86400},
        {"1 Jan 00 10:00", utc(2000, 1, 1, 10, 0, 0)},
        {"1 Jan 1900 10:00", 0},
        {"15 December 2026 11:36 GMT", 0},
        {"Mon, 0 Dec 2026 11:36", 0},
        {"Mon,", 0},
        {"", 0},
        {"32 Jan 2002 10:00:00 GMT", utc(2002, 2, 1, 10, 0, 0)},
        {"1 Jan 2002 23:30 -0100", utc(2002, 1, 2, 0, 30, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(parsedate(c.text), c.want) << "\"" << c.text << "\"";
}

// Zone and clock digits of any size, as any sender may write them: a zone
// beyond 27 hours reads as an unknown one, and no field overflows.
TEST(ParseDate, HugeFieldsNeverOverflow) {
    const time_t t2024 = utc(2024, 1, 1, 10, 0, 0);
    // The 27-hour limit is inclusive: +27:00 counts, while one second more drops the offset. A
    // refused zone leaves the others in the text standing, so "+9999999:00 -0100" still moves the
    // time by an hour. Zones add up, and 15:30 plus 15:00 makes 30:30, which is too much.
    const DateCase cases[] = {
        {"1 jan 2024 10:00 +9999999:00", t2024},
        {"1 jan 2024 10:00 +1:99999999", t2024},
        {"1 jan 2024 10:00 -1:0:99999999999", t2024},
        {"1 jan 2024 10:00 +99999999999999999999:00", t2024},
        {"1 jan 2024 10:00 -2147483648:00", t2024},
        {"1 jan 2024 10:00 +9999999:00 -0100", t2024 + 3600},
        {"1 jan 2024 10:00 -0100 +1:99999999", t2024 + 3600},
        {"1 jan 2024 10:00 +27:00", t2024 - 27 * 3600},
        {"1 jan 2024 10:00 -27:00:01", t2024},
        {"1 jan 2024 10:00 +1530 +1500", t2024},  // each in range, beyond 27 hours together
    };
    for (const auto& c : cases) EXPECT_EQ(parsedate(c.text), c.want) << "\"" << c.text << "\"";
    // clock, day and year digits of any size give some time, never a fault
    for (const char* text : {"1 jan 2024 99999999999:99999999999:99999999999 +2700",
                             "99999999999 jan 2024 10:00", "1 jan 99999999999 10:00 -2700",
                             "1 jan -99999999999 10:00", "-99999999999 jan 2024 10:00"})
        parsedate(text);
    EXPECT_EQ(get_zone("+9999999:00"), 0);
    // Zones are returned as seconds west of UTC, so an hour and a half behind is +5400.
    EXPECT_EQ(get_zone("-0130"), 5400);
}

TEST(ParseDate, ZoneNamesAndLetters) {
    // Names match in either case, and zones east of UTC are negative. An unknown name gives 0 just
    // as GMT does, so a caller can't tell the two apart.
    const std::pair<const char*, int> cases[] = {
        {"gmt", 0}, {"BST", 0}, {"nst", 210 * 60}, {"PDT", 480 * 60}, {"akdt", 540 * 60},
        {"hadt", 600 * 60}, {"mez", -3600}, {"mezt", -7200}, {"msd", -240 * 60}, {"cadt", -570 * 60},
        {"j", -10 * 3600}, {"n", 3600}, {"z", 0}, {"1", 0}, {"unknown", 0},
    };
    for (const auto& [name, west] : cases) EXPECT_EQ(tzone_find(name), west) << name;
    // Months count from 0 and only the three-letter form matches, in line with "15 December"
    // giving 0 in EdgeList.
    EXPECT_EQ(month_find("DEC"), 11);
    EXPECT_EQ(month_find("december"), -1);
}

TEST(SlaveDate, RfcText) {
    time_t t = utc(2026, 12, 6, 9, 5, 1);
    struct tm tmv;
    gmtime_r(&t, &tmv);
    EXPECT_EQ(makeRFCdate(tmv), "Sun, 06 Dec 2026 09:05:01 GMT");
}

TEST(SlaveNotice, BuiltInAndTemplates) {
    struct Case {
        const char* tpl;  // null: the built-in text
        int n;
        const char* want;
    };
    // The first %%m writes out the whole list, with a blank line after each entry, so the second
    // %%m adds nothing. An unknown tag uses up the character after %%, even a line end, which is
    // why "next" follows directly on "TAG" in the last row.
    const Case cases[] = {
        {nullptr, 1,
         "Your e-mail account contained 1 old message, which has been expired.  Details of these messages "
         "follow.\n\nA \n\nIf you have any enquiries about the expiry process, contact pm@x.\n\n"},
        {nullptr, 2,
         "Your e-mail account contained 2 old messages, which have been expired.  Details of these messages "
         "follow.\n\nA \n\nB \n\nIf you have any enquiries about the expiry process, contact pm@x.\n\n"},
        {"%%x gone:\n%%m-%%m.\nAsk %%s\n", 2, "2 gone:\nA \n\nB \n\n-.\nAsk pm@x\n\n"},
        {"bad %%q tag\nends %%\nnext\n", 1, "bad %UNKNOWN TAG tag\nends %UNKNOWN TAGnext\n\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> head = {"A "};
        if (c.n == 2) head.push_back("B ");
        // A null stream selects the built-in text. The stream is opened for reading only, so the
        // cast doesn't lead to a write into the literal.
        FILE* f = c.tpl ? fmemopen(const_cast<char*>(c.tpl), strlen(c.tpl), "r") : nullptr;
        EXPECT_EQ(notice_text(f, head, c.n, "pm@x"), c.want) << (c.tpl ? c.tpl : "built-in") << c.n;
        // The list is emptied even by the last template, which has no %%m, so a caller can't use
        // the entries afterwards.
        EXPECT_TRUE(head.empty());
        if (f) fclose(f);
    }
}

// Text is cut at its first line end and one blank is added, so the "y" after the line feed is
// lost. A long text keeps 5000 characters, which with the blank makes 5001.
TEST(SlaveNotice, MergeCutsLineEnds) {
    std::string d;
    merge_nolfcr(d, "From: a@b\r\n");
    merge_nolfcr(d, "Subject: x\ny");
    EXPECT_EQ(d, "From: a@b Subject: x ");
    std::string big(6000, 'x');
    std::string e;
    merge_nolfcr(e, big.c_str());
    EXPECT_EQ(e.size(), 5001u);
}

class SlaveStore : public storetest::StoreTest {
protected:
    // Runs one request without the loop around it. The flag starts false on each call, so a true
    // value comes from this line alone.
    std::string ask(const std::string& line, bool* stop = nullptr) {
        bool s = false;
        std::string r = slave_request(line.c_str(), &s);
        if (stop) *stop = s;
        return r;
    }
    // a drop of messages with the given Date values ("" for none) and sizes
    void write_drop(const std::vector<std::pair<std::string, size_t>>& msgs) {
        // Messages are numbered from 0 in both the sender and the subject, which lets a test tell
        // from the notice which ones were expired. An empty date leaves the header out altogether.
        std::string text;
        int i = 0;
        for (const auto& [date, body] : msgs) {
            text += "From sender@example.org Sat Jan  1 10:00:00 2000\n";
            text += "From: sender" + std::to_string(i) + "@example.org\n";
            if (!date.empty()) text += "Date: " + date + "\n";
            text += "Subject: number " + std::to_string(i++) + "\n\n";
            text += std::string(body, 'b') + "\n\n";
        }
        spit(drop(), text);
    }
};

TEST_F(SlaveStore, RequestTable) {
    struct Case {
        const char* line;
        const char* want;
    };
    // Verbs are case-sensitive, and the third word is the user name repeated in the reply.
    // Parameters are checked before the store is touched: /x gets a parameter error, and only a
    // complete request reaches the index load.
    const Case cases[] = {
        {"\n", "-ERR  Invalid command: "},
        {"frob /x bob\n", "-ERR bob Invalid command: frob"},
        {"BURST /x bob\n", "-ERR bob Invalid command: BURST"},
        {"burst /x\n", "-ERR Burst error: missing user name"},
        {"expire /x\n", "-ERR Expire error: missing user name"},
        {"expire /x bob\n", "-ERR Expire error: missing parameters"},
        {"expire /x bob age 3\n", "-ERR Expire error: no size in {age 3}"},
        {"expire /x bob size 3\n", "-ERR Expire error: no age "},
        {"expire /nowhere/x bob size 0 age 1\n", "-ERR Expire error: error loading msg index for bob"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.line), c.want) << c.line;
    bool stop = false;
    EXPECT_EQ(ask("exit now please\n", &stop), "");
    EXPECT_TRUE(stop);
}

TEST_F(SlaveStore, LongLineIsSeveralRequests) {
    // The loop reads at most 99 characters at a time. The first piece is "frob " and 94 x, leaving
    // 26 x and " bob" as a second request. Neither piece has a third word, so the user is blank in
    // both replies.
    std::string in = "frob " + std::string(120, 'x') + " bob\nexit\n";
    FILE* fin = fmemopen(in.data(), in.size(), "r");
    char* obuf = nullptr;
    size_t olen = 0;
    FILE* fout = open_memstream(&obuf, &olen);
    slave_loop(fin, fout);
    fclose(fin);
    fclose(fout);
    // The memory stream sets the buffer and its length when it is flushed or closed, so the copy
    // has to follow fclose.
    std::string out(obuf, olen);
    free(obuf);
    EXPECT_EQ(out, "-ERR  Invalid command: frob\n-ERR  Invalid command: " + std::string(26, 'x') + "\n");
}

TEST_F(SlaveStore, BurstThenExpireInEitherOrder) {
    struct tm nowtm;
    time_t n = time(nullptr);
    gmtime_r(&n, &nowtm);
    const std::string now_text = makeRFCdate(nowtm);
    for (const char* params : {"size 200 age 30", "age 30 size 200"}) {
        new_session("bob");
        // The second round needs a fresh index and no earlier notice, or its counts and text would
        // mix with those of the first.
        storetest::run("rm -rf '" + root + "/bins/bob.bin' '" + drop() + ".old'");
        // Messages 1 and 3 have no readable date and are kept whatever their size. Message 2 is
        // old but under 200 bytes, and message 5 is new.
        write_drop({{"Tue, 1 Jan 2002 10:00:00 GMT", 300},
                    {"", 300},
                    {"Tue, 1 Jan 2002 10:00:00 GMT", 10},
                    {"garbage date", 300},
                    {"Mon, 2 Jan 2002 10:00:00 +0100", 400},
                    {now_text, 300}});
        EXPECT_EQ(ask("burst " + drop() + " bob\n"), "+OK bob Burst done");
        std::string r = ask("expire " + drop() + " bob " + params + "\n");
        // messages 0 and 4 are old and large enough
        ASSERT_EQ(r.substr(0, 6), "+OK 2 ") << r;
        // The figure between the count and these 12 characters is left unchecked.
        EXPECT_EQ(r.substr(r.size() - 12), " Expire done");
        pop3chan q;
        q.user = "bob";
        q.bindir_dir = root + "/bins";
        q.drop_dir = drop();
        ASSERT_EQ(get_msgidx(&q), 1);
        ASSERT_EQ(q.nmsgs, 4);
        // Expired messages are gone from the index after the commit, not just marked in it.
        for (const auto& m : *q.msgs) EXPECT_EQ(m.deleted, 0);
        std::string old = slurp(drop() + ".old");
        EXPECT_EQ(old.rfind("From ", 0), 0u) << old;
        EXPECT_NE(old.find("\nSubject: Expiry of old mail\n\n"), std::string::npos);
        EXPECT_NE(old.find("contained 2 old messages"), std::string::npos);
        // the list runs from the last expired message to the first
        size_t a = old.find("From: sender4@example.org Date: Mon, 2 Jan 2002"),
               b = old.find("From: sender0@example.org Date: Tue, 1 Jan 2002");
        // A failed find gives the largest value, so without these two checks a missing sender0
        // entry would still satisfy the order test below.
        EXPECT_NE(a, std::string::npos);
        EXPECT_NE(b, std::string::npos);
        EXPECT_LT(a, b);
        store_release(&q);
    }
}

TEST_F(SlaveStore, NothingToExpireCommitsNothing) {
    // An undated message stays even when both limits are 0.
    write_drop({{"", 300}});
    ASSERT_EQ(ask("burst " + drop() + " bob\n"), "+OK bob Burst done");
    std::string idx = slurp(root + "/bins/bob.bin/msg.idx");
    EXPECT_EQ(ask("expire " + drop() + " bob size 0 age 0\n"), "+OK 0 0 Expire done");
    EXPECT_EQ(slurp(root + "/bins/bob.bin/msg.idx"), idx);
    EXPECT_LE(storetest::fsize(drop() + ".old"), 0);  // no notice
}

TEST_F(SlaveStore, LogCutsAndRotates) {
    vkc_put(M_LOGPATH, (root + "/work/").c_str());
    vkc_put(C_MAX_LOG_SIZE, "100");
    // The whole line is held to 200 characters: 7 of prefix, 192 of text and the line feed.
    EXPECT_EQ(log_line("Error: ", std::string(300, 'e').c_str()), "Error: " + std::string(192, 'e') + "\n");
    std::string l1 = log_line("Info:  ", std::string(40, 'a').c_str());
    std::string l2 = log_line("Info:  ", std::string(40, 'b').c_str());
    EXPECT_EQ(logit(l1.c_str(), static_cast<int>(l1.size())), static_cast<int>(l1.size()));
    EXPECT_EQ(logit(l2.c_str(), static_cast<int>(l2.size())), static_cast<int>(l2.size()));
    close_log();
    std::string cur = slurp(root + "/work/tanvik.log"), prev = slurp(root + "/work/tanvik1.log");
    // Each line is 48 characters and gets 12 more in front in the file. The first takes 60 of the
    // 100 allowed, so the second would pass the limit and the file is rotated before it is
    // written. The value logit returns leaves those 12 out.
    EXPECT_EQ(cur.size(), 12 + l2.size());
    EXPECT_EQ(cur.substr(12), l2);
    EXPECT_EQ(prev.substr(12), l1);
    EXPECT_EQ(cur[2], ' ');
    EXPECT_EQ(cur[5], ':');
    // another writer rotated the file away: the next line goes to the new file
    ASSERT_EQ(logit(l1.c_str(), static_cast<int>(l1.size())), static_cast<int>(l1.size()));
    ASSERT_EQ(rename((root + "/work/tanvik.log").c_str(), (root + "/work/moved.log").c_str()), 0);
    // With the limit raised, size can't cause a rotation, so a new file shows that logit noticed
    // the rename.
    vkc_put(C_MAX_LOG_SIZE, "100000");
    ASSERT_EQ(logit(l2.c_str(), static_cast<int>(l2.size())), static_cast<int>(l2.size()));
    close_log();
    EXPECT_EQ(slurp(root + "/work/tanvik.log").substr(12), l2);
}

}  // namespace
