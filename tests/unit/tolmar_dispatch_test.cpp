// Dispatch of accepted messages: local deliveries, the queue, the report,
// the final reply, and that nothing accepted is lost on a failure for now.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tolmar_lib_fixture.h"
#include "common/dropmark.h"
#include "common/lang.h"
#include "common/libhooks.h"
#include "tolmar/delivery/freespace.h"
#include "tolmar/delivery/deliver.h"
#include "tolmar/delivery/dispatch.h"
#include "tolmar/delivery/qfile.h"
#include "tolmar/core/qsync.h"

using namespace tolmar;
using tolmar_test::file_exists;
using tolmar_test::read_file;

namespace {

long big_free(const char*) { return 1L << 30; }
std::vector<std::string> g_bomb_calls;
int bomb_none(int, const std::string&, const std::string& r) {
    g_bomb_calls.push_back(r);
    return 0;
}

class TolmarDispatchTest : public tolmar_test::SupportTest {
protected:
    std::string drops;
    std::vector<Fwddata*> nodes;

    void SetUp() override {
        SupportTest::SetUp();
        lang_init();
        lib_clock_fake(true, 1700000000);
        cmd_freespace_hook(big_free);
        que_next_reset();
        qfile_set_hooks(qfile_hooks());
        g_bomb_calls.clear();
        dispatch_hooks h;
        h.bomb_check = bomb_none;
        dispatch_set_hooks(h);
        drops = dir + "mail/";
        ASSERT_EQ(mkdir(drops.c_str(), 0755), 0);
        start_log("host_domain example.org\ndrop_path " + drops + "\n");
    }
    void TearDown() override {
        for (auto* n : nodes) delete n;
        dispatch_set_hooks(dispatch_hooks());
        cmd_freespace_hook(nullptr);
        SupportTest::TearDown();
    }

    // local / remote chain entries; add() puts them at the head, as RCPT does
    Fwddata* chain = nullptr;
    Fwddata* add(const std::string& user, bool local = true, int flags = 0) {
        auto* n = new Fwddata;
        n->path = "<" + user + ">";
        n->env = n->path;
        n->flags = flags;
        if (local) {
            std::string name = user.substr(0, user.find('@'));
            n->uinfo = name + "*" + name + "*.f*" + std::to_string(getuid()) + "/" + std::to_string(getgid());
        }
        n->next = chain;
        chain = n;
        nodes.push_back(n);
        return n;
    }
    // msg - a message of session chan, with a work file of its own
    dispatch_msg msg(const std::string& text = "Subject: t\n\nbody\n", int chan = 4) {
        dispatch_msg m;
        m.chan = chan;
        m.workfile = dir + "m_" + std::to_string(chan) + ".tmp";
        std::ofstream(m.workfile) << text;
        m.revpath = "<s@remote.test>";
        m.domain = "client.test";
        m.ip = "10.1.2.3";
        m.msgsize = static_cast<int>(text.size());
        m.chain = chain;
        return m;
    }
    bool delivered(const std::string& name) { return file_exists(drops + name); }
    std::vector<std::string> queued_paths(int n) {
        std::vector<std::string> out;
        qidx_data d;
        if (que_read_idx(file_qidx(n).c_str(), d) != 1) return out;
        for (Fwddata* f = d.fwds; f; f = f->next) out.push_back(f->path);
        qfile_freechain(d.fwds);
        return out;
    }
    // lock_drop - a drop file the test holds locked, so that a delivery to
    // it fails for now; the descriptor that holds the lock in *fd
    void lock_drop(const std::string& name, int* fd) {
        std::ofstream(drops + name) << "";
        chmod((drops + name).c_str(), 0600);
        *fd = open((drops + name).c_str(), O_RDWR);
        ASSERT_GE(*fd, 0);
        ASSERT_EQ(flock(*fd, LOCK_EX), 0);
    }
    // over_quota - an own quota of 10 bytes, with the usage the info file tells
    static void over_quota(Fwddata* n) { n->quota = 10; }
};

TEST_F(TolmarDispatchTest, OneOfTwoOverQuotaIsReportedAndAnswered250) {
    add("ann@example.org");
    over_quota(add("bob@example.org"));
    dispatch_msg m = msg();
    int r = dispatch_run(m);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(cmd_process_reply(chain, r), "250 Command DATA Processed mail data Ok\r\n");
    EXPECT_TRUE(delivered("ann"));
    EXPECT_EQ(chain->rty, 1);
    EXPECT_EQ(chain->uinfo, "500 Recipient exceeded email quota");
    // the report to the sender is the only queued message
    EXPECT_EQ(queued_paths(1), std::vector<std::string>{"<s@remote.test>"});
    EXPECT_NE(read_file(file_qitm(1)).find("<bob@example.org>: Recipient exceeded email quota"), std::string::npos);
    EXPECT_FALSE(file_exists(m.workfile));
}

TEST_F(TolmarDispatchTest, SingleFailuresGetTheReplyAndNoReport) {
    over_quota(add("bob@example.org"));
    dispatch_msg m = msg();
    int r = dispatch_run(m);
    EXPECT_EQ(cmd_process_reply(chain, r),
              "550 Command DATA Delivery failed: User's quota exceeded. Please try again\r\n");
    EXPECT_FALSE(file_exists(file_qidx(1)));

    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(lock_drop("cy", &fd));
    chain = nullptr;
    add("cy@example.org");
    dispatch_msg m2 = msg();
    r = dispatch_run(m2);
    close(fd);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(cmd_process_reply(chain, r), "450 Command DATA Delivery failed. Please try again\r\n");
    EXPECT_FALSE(file_exists(file_qidx(1)));
}

TEST_F(TolmarDispatchTest, FailureForNowOfOneOfSeveralIsQueued) {
    add("ann@example.org");
    add("cy@example.org");
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(lock_drop("cy", &fd));
    dispatch_msg m = msg();
    int r = dispatch_run(m);
    close(fd);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(cmd_process_reply(chain, r), "250 Command DATA Processed mail data Ok\r\n");
    EXPECT_TRUE(delivered("ann"));
    EXPECT_EQ(chain->rty, RTY_QUEUED);
    EXPECT_EQ(queued_paths(1), std::vector<std::string>{"<cy@example.org>"});
    EXPECT_NE(read_file(file_qitm(1)).find("body\n"), std::string::npos);
    EXPECT_FALSE(file_exists(file_qidx(2)));  // nothing to report: no failure, no SUCCESS request
}

TEST_F(TolmarDispatchTest, FailureForNowIsQueuedUnderTheRcptAddressButTargetsAreReported) {
    add("ann@example.org");
    // a lookup that answered the bare account name: the RCPT address is in env
    Fwddata* cy = add("cy@example.org");
    cy->path = "cy";
    cy->env = "<cy@example.org>/<s@remote.test>";
    // a file target that cannot be written (its directory is a regular file)
    std::ofstream(dir + "plain") << "";
    Fwddata* file = add("/x");
    file->path = "<" + dir + "plain/target>";
    file->uinfo = "special " + std::to_string(getuid()) + "/" + std::to_string(getgid()) + " " + dir + "plain/target";
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(lock_drop("cy", &fd));
    dispatch_msg m = msg();
    int r = dispatch_run(m);
    close(fd);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(cmd_process_reply(chain, r), "250 Command DATA Processed mail data Ok\r\n");
    EXPECT_TRUE(delivered("ann"));
    EXPECT_EQ(cy->rty, RTY_QUEUED);
    EXPECT_EQ(file->rty, 1);
    EXPECT_EQ(queued_paths(1), std::vector<std::string>{"<cy@example.org>"});
    // the target that could not be queued is reported to the sender
    EXPECT_EQ(queued_paths(2), std::vector<std::string>{"<s@remote.test>"});
    std::string rep = read_file(file_qitm(2));
    EXPECT_NE(rep.find("Final-Recipient: rfc822;" + file->path + "\nAction: failed\n"), std::string::npos) << rep;
    EXPECT_EQ(rep.find("Final-Recipient: rfc822;cy"), std::string::npos) << rep;
}

TEST_F(TolmarDispatchTest, RemoteRecipientsAreQueuedTogether) {
    add("x@remote.test", false);
    add("ann@example.org", true, 0x10);
    add("y@remote.test", false);
    dispatch_msg m = msg();
    m.envid = "E9";
    m.bitflags = 0x81;
    int r = dispatch_run(m);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(cmd_process_reply(chain, r), "250 Command DATA Processed mail data Ok\r\n");
    // the queue list is built in reverse chain order; the reader reverses again
    EXPECT_EQ(queued_paths(1), (std::vector<std::string>{"<y@remote.test>", "<x@remote.test>"}));
    std::string idx = read_file(file_qidx(1));
    EXPECT_NE(idx.find("domain: client.test\n"), std::string::npos);
    EXPECT_NE(idx.find("revpath: <s@remote.test>\nflags: 129\nenvid: E9\n"), std::string::npos);
    // ann asked for SUCCESS: a report follows
    EXPECT_EQ(queued_paths(2), std::vector<std::string>{"<s@remote.test>"});
    EXPECT_EQ(g_bomb_calls, (std::vector<std::string>{"y@remote.test", "ann@example.org", "x@remote.test"}));
}

TEST_F(TolmarDispatchTest, QueueFailureIsNeverAnswered250) {
    qfile_hooks h;
    h.in_use = [](int) { return 1; };
    qfile_set_hooks(h);
    add("x@remote.test", false);
    dispatch_msg m = msg();
    int r = dispatch_run(m);
    EXPECT_EQ(r, DISPATCH_QFAIL);
    EXPECT_EQ(cmd_process_reply(chain, r), "450 Command DATA Delivery failed. Please try again\r\n");
}

TEST_F(TolmarDispatchTest, DayLineAndBombCheckSkipsTargets) {
    start_log("host_domain example.org\ndrop_path " + drops + "\noneline_stats true\n");
    add("ann@example.org");
    Fwddata* f = add("/tmp/file");
    f->uinfo = "special " + std::to_string(getuid()) + "/" + std::to_string(getgid()) + " " + dir + "target";
    dispatch_msg m = msg("S: x\n\nb\n");
    m.msgid = "abc@x";
    ASSERT_EQ(dispatch_run(m), 0);
    log_flush();
    std::string day = read_file(log_day_path());
    std::string line = dispatch_dayline("deliver ", "<s@remote.test>", "<ann@example.org>", 8, "abc@x", "10.1.2.3");
    EXPECT_EQ(line.substr(0, 14), "deliver  date ");
    EXPECT_EQ(line.substr(line.find(" from ")), " from <s@remote.test> to <ann@example.org> size 000000008 msgid "
                                                "abc@x ipnum 10.1.2.3");
    EXPECT_NE(day.find(line.substr(line.find(" from "))), std::string::npos) << day;
    EXPECT_EQ(g_bomb_calls, std::vector<std::string>{"ann@example.org"});
    EXPECT_EQ(dispatch_dayline("filtered", "<a>", "<b>", 1, "", "ip", " filter rule 3").substr(0, 14),
              "filtered date ");
    EXPECT_NE(dispatch_dayline("filtered", "<a>", "<b>", 1, "", "ip", " filter rule 3")
                  .find("msgid (unknown) ipnum ip filter rule 3"),
              std::string::npos);
}

// Local records written while their sync runs on the workers: the outcome
// is known, and the queue written, once the sync has been reported.
class TolmarDispatchSyncTest : public TolmarDispatchTest {
protected:
    void SetUp() override {
        TolmarDispatchTest::SetUp();
        qsync_enable(2);
    }
    void TearDown() override {
        qsync_shutdown();
        qsync_enable(0);
        qsync_set_hook(nullptr);
        TolmarDispatchTest::TearDown();
    }
    struct Outcome {
        bool done = false;
        int result = -99;
    };
    static std::function<void(int, bool)> into(Outcome& o) {
        return [&o](int r, bool) {
            o.done = true;
            o.result = r;
        };
    }
};

TEST_F(TolmarDispatchSyncTest, LocalRecordsCountOnlyOnceSyncedAndAFailedSyncCutsThemBack) {
    struct Case {
        const char* what;
        int fail;                             // errno of the drops' sync, 0 none
        bool kept;                            // the records stay in the drops
        std::vector<std::string> queued;      // what the queue got
    };
    const Case cases[] = {
        {"synced", 0, true, {}},
        {"sync failed", EIO, false, {"<ann@example.org>", "<bob@example.org>"}},
    };
    for (const Case& k : cases) {
        que_next_reset();
        for (const char* n : {"ann", "bob"}) unlink((drops + n).c_str());
        unlink(file_qidx(1).c_str());
        unlink(file_qitm(1).c_str());
        chain = nullptr;
        add("ann@example.org");
        add("bob@example.org");
        // Only the drops' sync fails: the first one of the run.
        auto first = std::make_shared<std::atomic<bool>>(true);
        qsync_set_hook([&k, first](SyncStep s, int, const std::string&) {
            return s == SyncStep::fsync && first->exchange(false) ? k.fail : 0;
        });
        dispatch_msg m = msg();
        Outcome o;
        dispatch_then(m, into(o));
        EXPECT_FALSE(o.done) << k.what;
        EXPECT_NE(read_file(drops + "ann").find("body"), std::string::npos) << k.what;
        qsync_shutdown();
        ASSERT_TRUE(o.done) << k.what;
        EXPECT_EQ(o.result, 0) << k.what;
        for (const char* n : {"ann", "bob"})
            EXPECT_EQ(read_file(drops + n).find("body") != std::string::npos, k.kept) << k.what << " " << n;
        std::vector<std::string> q = queued_paths(1);
        std::sort(q.begin(), q.end());
        EXPECT_EQ(q, k.queued) << k.what;
        EXPECT_FALSE(file_exists(m.workfile)) << k.what;
    }
}

// bodies - the first word of each "<word> body" line of a drop, in order
std::string bodies(const std::string& box) {
    std::string out;
    for (size_t at = 0; (at = box.find(" body\n", at)) != std::string::npos; at++) {
        size_t from = box.rfind('\n', at);
        out += (out.empty() ? "" : " ") + box.substr(from + 1, at - from - 1);
    }
    return out;
}

TEST_F(TolmarDispatchSyncTest, AMessageForADropHeldForAnotherOnesSyncWaitsWithoutHoldingUpTheLoop) {
    // A message comes for a drop whose record of an earlier message is still
    // being synced: it writes nothing and the loop goes on; once that sync is
    // reported it writes its own record, and each message hears its outcome
    // after its own sync, in the order they came, under either lock.
    struct Case {
        const char* what;
        int copies;            // records of the first message in the drop (one recipient each)
        int fail;              // errno of the first message's sync, 0 none
        int closed;            // the session that ends while the first sync runs: 1, 2, 0 none
        int r1, r2;            // the results, -1 for a session that ended
        const char* box;       // the bodies the drop holds at the end, in order
    };
    const Case cases[] = {
        {"both synced (the first message twice in the drop)", 2, 0, 0, 0, 0, "first first second"},
        {"the first sync failed", 1, EIO, 0, DLV_TEMP, 0, "second"},
        {"the waiting session ended", 1, 0, 2, 0, -1, "first"},
        {"the first session ended during its sync", 1, 0, 1, -1, 0, "first second"},
    };
    for (const char* locks : {"", "use_flock false\nlock_id tolmar1\n"})
        for (const Case& k : cases) {
            std::string what = std::string(k.what) + (*locks ? " (dot lock)" : "");
            log_close();
            start_log("host_domain example.org\ndrop_path " + drops + "\n" + locks);
            unlink((drops + "ann").c_str());
            tolmar_test::HeldSyncs held;
            qsync_set_hook(held.hook(k.fail, true));
            std::vector<int> order;
            Outcome o1, o2;
            auto into_seq = [&order](Outcome& o, int n) {
                return [&o, &order, n](int r, bool asker) {
                    o.done = true;
                    o.result = asker ? r : -1;
                    if (asker) order.push_back(n);
                };
            };
            chain = nullptr;
            for (int i = 0; i < k.copies; i++) add("ann@example.org");
            Fwddata* first = chain;
            dispatch_then(msg("Subject: one\n\nfirst body\n"), into_seq(o1, 1));
            chain = nullptr;
            Fwddata* second = add("ann@example.org");
            dispatch_then(msg("Subject: two\n\nsecond body\n", 5), into_seq(o2, 2));
            EXPECT_FALSE(o1.done) << what;
            EXPECT_FALSE(o2.done) << what;
            EXPECT_EQ(read_file(drops + "ann").find("second body"), std::string::npos) << what;
            if (k.closed) {
                // The channel's close frees the chain its message named.
                qsync_chan_closed(k.closed == 1 ? 4 : 5);
                dispatch_chan_closed(k.closed == 1 ? 4 : 5);
                for (Fwddata* e = k.closed == 1 ? first : second; e;) {
                    Fwddata* n = e->next;
                    nodes.erase(std::find(nodes.begin(), nodes.end(), e));
                    delete e;
                    e = n;
                }
            }
            held.open();
            qsync_shutdown();  // every sync reported, and what waited for them done
            ASSERT_TRUE(o1.done && o2.done) << what;
            EXPECT_EQ(o1.result, k.r1) << what;
            EXPECT_EQ(o2.result, k.r2) << what;
            std::vector<int> answered;  // in the order the messages came
            if (k.r1 != -1) answered.push_back(1);
            if (k.r2 != -1) answered.push_back(2);
            EXPECT_EQ(order, answered) << what;
            std::string box = read_file(drops + "ann");
            EXPECT_EQ(bodies(box), k.box) << what << "\n" << box;
            size_t records = 0;
            for (size_t at = 0; (at = box.find("From s@remote.test  ", at)) != std::string::npos; at++) records++;
            std::string expect = k.box;
            EXPECT_EQ(records, static_cast<size_t>(std::count(expect.begin(), expect.end(), ' ') + 1)) << what;
        }
}

TEST_F(TolmarDispatchSyncTest, AMessageDeliveredWhileOthersWaitKeepsItsTurn) {
    // A message delivered in one go (an outside checker's hand-off) meets a
    // drop whose record is being synced: it waits for that sync, and the
    // message that was already waiting for the drop goes on only after it,
    // not in the middle of its delivery.
    tolmar_test::HeldSyncs held;
    qsync_set_hook(held.hook(0));
    unlink((drops + "ann").c_str());
    Outcome o1, o2;
    chain = nullptr;
    add("ann@example.org");
    dispatch_then(msg("Subject: one\n\nfirst body\n"), into(o1));
    chain = nullptr;
    add("ann@example.org");
    dispatch_then(msg("Subject: two\n\nsecond body\n", 5), into(o2));
    chain = nullptr;
    add("ann@example.org");
    dispatch_msg m3 = msg("Subject: three\n\nthird body\n", 6);
    held.open();
    EXPECT_EQ(dispatch_run(m3), 0);
    EXPECT_TRUE(o1.done);
    qsync_shutdown();
    ASSERT_TRUE(o2.done);
    EXPECT_EQ(o2.result, 0);
    std::string box = read_file(drops + "ann");
    size_t a = box.find("first body"), b = box.find("third body"), c = box.find("second body");
    ASSERT_NE(a, std::string::npos) << box;
    ASSERT_NE(b, std::string::npos) << box;
    ASSERT_NE(c, std::string::npos) << box;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

}  // namespace

namespace {

// GatedSyncs - a sync-worker hook that holds every step until open(),
// counts the fsync steps (calling seen with each number) and fails the one
// numbered fail_at (1 the first; 0 none) with EIO
struct GatedSyncs {
    std::mutex mu;
    std::condition_variable cv;
    bool is_open = false;
    int fsyncs = 0;
    std::function<void(int)> seen;
    void open() {
        std::lock_guard<std::mutex> lk(mu);
        is_open = true;
        cv.notify_all();
    }
    SyncPool::Hook hook(int fail_at) {
        return [this, fail_at](SyncStep s, int, const std::string&) {
            std::unique_lock<std::mutex> lk(mu);
            cv.wait(lk, [this] { return is_open; });
            if (s != SyncStep::fsync) return 0;
            ++fsyncs;
            if (seen) seen(fsyncs);
            return fsyncs == fail_at ? EIO : 0;
        };
    }
};

}  // namespace

TEST_F(TolmarDispatchSyncTest, MessagesThatWaitedForOneDropShareOneSync) {
    // While the first message's record for a drop is being synced, three
    // more come for it.  Once that sync is reported they are appended
    // together and one sync covers them all: each hears its outcome only
    // after it, in the order they came; a failed shared sync cuts back all
    // three records and each gets the failure; a session that ended while
    // it waited delivers nothing; and the quota of each is checked against
    // the drop with the records before it.
    struct Case {
        const char* what;
        int fail_at;             // the fsync that fails (1 the first message's, 2 the shared one), 0 none
        int closed;              // the waiting message (2..4) whose session ends, 0 none
        bool quota;              // the drop's quota leaves room for two of the three waiting records
        std::vector<int> results;  // per message; -1 for one whose session ended
        const char* box;         // the bodies the drop holds at the end, in order
        int syncs;               // fsyncs made in all
    };
    const Case cases[] = {
        {"all synced", 0, 0, false, {0, 0, 0, 0}, "m1 m2 m3 m4", 2},
        {"the shared sync failed", 2, 0, false, {0, DLV_TEMP, DLV_TEMP, DLV_TEMP}, "m1", 2},
        {"the first sync failed", 1, 0, false, {DLV_TEMP, 0, 0, 0}, "m2 m3 m4", 2},
        {"a waiting session ended", 0, 3, false, {0, 0, -1, 0}, "m1 m2 m4", 2},
        {"the third waiting record is over quota", 0, 0, true, {0, 0, 0, DLV_QUOTA}, "m1 m2 m3", 2},
    };
    const std::string text = "Subject: s\n\nm0 body\n";
    // One record's length, from a delivery made at once to another drop.
    chain = nullptr;
    add("bob@example.org");
    unlink((drops + "bob").c_str());
    dispatch_msg probe = msg(text);
    ASSERT_EQ(dispatch_run(probe), 0);
    const long R = static_cast<long>(read_file(drops + "bob").size());
    const long I = static_cast<long>(text.size());
    for (const Case& k : cases) {
        unlink((drops + "ann").c_str());
        GatedSyncs gate;
        // While the shared sync runs, the records it covers are all in the
        // drop and no other writer can lock it.
        std::string during;
        bool locked_out = false;
        gate.seen = [&](int n) {
            if (n != 2) return;
            during = bodies(read_file(drops + "ann"));
            int fd = open((drops + "ann").c_str(), O_RDONLY);
            locked_out = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            if (fd >= 0) close(fd);
        };
        qsync_set_hook(gate.hook(k.fail_at));
        std::vector<Outcome> out(4);
        std::vector<int> order;
        std::vector<Fwddata*> heads;
        for (int i = 0; i < 4; i++) {
            chain = nullptr;
            Fwddata* e = add("ann@example.org");
            // Room for the first message and two records behind it; the
            // third one's would not fit, but its notice does.
            if (k.quota) e->quota = 3 * R + 2 + I / 2;
            heads.push_back(e);
            std::string t = "Subject: s\n\nm" + std::to_string(i + 1) + " body\n";
            Outcome& o = out[static_cast<size_t>(i)];
            dispatch_then(msg(t, 4 + i), [&o, &order, i](int r, bool asker) {
                o.done = true;
                o.result = asker ? r : -1;
                if (asker && r == 0) order.push_back(i + 1);
            });
        }
        for (const Outcome& o : out) EXPECT_FALSE(o.done) << k.what;
        EXPECT_EQ(bodies(read_file(drops + "ann")), "m1") << k.what << ": the others wait";
        if (k.closed) {
            int c = 4 + k.closed - 1;
            qsync_chan_closed(c);
            dispatch_chan_closed(c);
            Fwddata* e = heads[static_cast<size_t>(k.closed - 1)];
            nodes.erase(std::find(nodes.begin(), nodes.end(), e));
            delete e;
        }
        gate.open();
        qsync_shutdown();  // every sync reported, and what waited for them done
        for (size_t i = 0; i < out.size(); i++) {
            ASSERT_TRUE(out[i].done) << k.what << " message " << i + 1;
            EXPECT_EQ(out[i].result, k.results[i]) << k.what << " message " << i + 1;
        }
        std::vector<int> answered;  // those delivered, in the order they came
        for (size_t i = 0; i < out.size(); i++)
            if (k.results[i] == 0) answered.push_back(static_cast<int>(i) + 1);
        EXPECT_EQ(order, answered) << k.what;
        std::string box = read_file(drops + "ann");
        EXPECT_EQ(bodies(box), k.box) << k.what << "\n" << box;
        EXPECT_EQ(box.find("Quota exceeded") != std::string::npos, k.quota) << k.what << "\n" << box;
        EXPECT_EQ(gate.fsyncs, k.syncs) << k.what;
        EXPECT_TRUE(locked_out) << k.what;
        std::string all = k.fail_at == 1 ? "m2 m3 m4" : "m1 m2 m3 m4";
        if (k.closed) all.erase(all.find(" m3"), 3);
        if (k.quota) all.erase(all.find(" m4"), 3);
        EXPECT_EQ(during, all) << k.what;
        std::string note = file_exists(dropmark_name(drops + "ann")) ? read_file(dropmark_name(drops + "ann")) : "";
        EXPECT_TRUE(note.empty() || note.rfind("append 0 0 0 0", 0) == 0) << k.what << ": no note left active";
        qsync_set_hook(nullptr);
    }
}
