// The resolution rounds, time-outs and cache use of the resolver, with the
// test playing the name server on the other end of a socket pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/libhooks.h"
#include "tests/unit/tolmar_dns_msg.h"
#include "tolmar/dns/dns_bk.h"
#include "tolmar/dns/dns_cache.h"
#include "tolmar/dns/dns_mx.h"
#include "vk_conf/vk_conf.h"

using namespace tolmar;

namespace {

struct Answer {
    int n;
    std::string result;
};
// The callbacks are plain functions with no fixture to write to, so results are gathered here.
// SetUp empties it, and tests clear it between stages to count only new callbacks.
std::vector<Answer> answers;

int record(int n, const char* result) {
    answers.push_back({n, result});
    return 0;
}
// A second callback with its own address, because lookups are told apart by number and function
// together. The added 1000 shows which of the two ran.
int other_caller(int n, const char* result) { return record(n + 1000, result); }

// The id stays -1 when the slot sent nothing.
struct Query {
    int id = -1;
    std::string name;
    int type = 0;
};

// Plays both sides of a lookup. A test queues a name, lets a background pass send the query, reads
// it from the other end of the socket pair, writes an answer back and runs another pass to have it
// taken. The lookup table, server list, caches and clock belong to the whole process, so SetUp
// puts each into a known state.
class Resolver : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dnsmx.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        vkc_clear();
        vkc_put(M_WORK, (dir_ + "/").c_str());
        lib_clock_fake(true, 2000000);
        mx_reset();
        mxc_age();
        dns_disk_clear();
        // Servers nobody listens on: a lookup the test does not serve fails
        // to connect instead of reaching a real resolver.
        bk_set_servers({"127.0.0.251", "127.0.0.252"});
        answers.clear();
    }
    void TearDown() override {
        mx_reset();
        // peers_ keeps every end that was handed out, because peer_[x] is overwritten when a later
        // lookup uses the same slot.
        for (int fd : peers_) close(fd);
        lib_clock_fake(false);
        dns_disk_clear();
        mxc_age();
        vkc_clear();
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }

    // Queue a lookup and give its slot a socket whose other end the test holds.
    int queue(const char* name, int n, int nocache = 0, MxFn fn = record) {
        EXPECT_EQ(mx_lookup_que(name, fn, n, nocache, 0), 1);
        int x = 0;
        while (x < MX_MAXCHAN && !(mx[x].n == n && mx[x].fn == fn && mx[x].state == BK_START)) x++;
        EXPECT_LT(x, MX_MAXCHAN);
        int sv[2];
        // A stream pair behaves like DNS over TCP, so each message carries a two-byte length in
        // front.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        bk_adopt_socket(x, sv[0]);
        peers_.push_back(sv[1]);
        peer_[x] = sv[1];
        return x;
    }

    // Read the one query the slot has sent, if any.
    Query take(int x) {
        Query q;
        uint8_t buf[1024];
        // Does not wait, so a slot that sent nothing gives the default Query instead of hanging
        // the test.
        ssize_t n = recv(peer_[x], buf, sizeof buf, MSG_DONTWAIT);
        if (n < 2) return q;
        size_t len = (buf[0] << 8) | buf[1];
        // The read must hold exactly one query: two sent together, or half of one, would not match
        // the length in front.
        EXPECT_EQ(static_cast<size_t>(n), len + 2);
        BkAnswer a;
        std::string why;
        EXPECT_EQ(bk_parse(buf + 2, len, a, why), 1) << why;
        if (a.questions.empty()) return q;
        q.id = a.id;
        q.name = a.questions[0].name;
        q.type = a.questions[0].type;
        return q;
    }

    // Answer header and question echoing the query; records follow.
    static DnsMsg reply(const Query& q, int an, int ar = 0, int rcode = 0) {
        DnsMsg m;
        // The counts are fixed here, so the caller must append exactly an + ar records. The
        // question name lands at offset 12, which is why the records can use ptr(12) as owner.
        m.header(q.id, 1, an, 0, ar, rcode).question(q.name, q.type);
        return m;
    }

    void send_msg(int x, const DnsMsg& m) {
        std::vector<uint8_t> out;
        // The length, high byte first, goes out in one write with the message, so a single pass
        // can read the whole answer.
        out.push_back(static_cast<uint8_t>(m.size() >> 8));
        out.push_back(static_cast<uint8_t>(m.size() & 0xff));
        out.insert(out.end(), m.b.begin(), m.b.end());
        ASSERT_EQ(write(peer_[x], out.data(), out.size()), static_cast<ssize_t>(out.size()));
    }

    // One background pass, then the query it sent.
    Query step(int x) {
        // The pass also takes in an answer that is already waiting, so calling step after send_msg
        // returns the follow-up query.
        mx_bkgnd();
        return take(x);
    }

    std::string dir_;
    std::vector<int> peers_;
    // Indexed by slot; an entry is meaningful only after a lookup in that slot was given its
    // socket.
    int peer_[MX_MAXCHAN] = {};
};

// An MX record: owner is a pointer to the question name (offset 12).
void mx_rr(DnsMsg& m, int pref, const std::string& host) {
    m.ptr(12);
    size_t s = m.rr(15);
    m.u16(pref).name(host);
    m.end_rr(s);
}

// Writes the owner in full, since an address record sent along belongs to a mail host and not to
// the question name.
void a_rr(DnsMsg& m, const std::string& owner, int a, int b, int c, int d) {
    m.name(owner);
    size_t s = m.rr(1);
    m.u8(a).u8(b).u8(c).u8(d);
    m.end_rr(s);
}

void cname_rr(DnsMsg& m, const std::string& target) {
    m.ptr(12);
    size_t s = m.rr(5);
    m.name(target);
    m.end_rr(s);
}

}  // namespace

TEST_F(Resolver, MxHostsGetAddressesOneRoundEach) {
    int x = queue("example.test", 7);
    Query q = step(x);
    EXPECT_EQ(q.name, "example.test.") << "the name gets its final dot";
    EXPECT_EQ(q.type, 15);
    // The id carries the slot: divided by 100 it gives the slot number, so slot 3 would use ids
    // 300 to 399.
    EXPECT_EQ(q.id / 100, x);

    // three hosts at 10, 20 and 10; only one address comes as glue
    DnsMsg m = reply(q, 3, 1);
    mx_rr(m, 10, "mx1.example.test.");
    mx_rr(m, 20, "mx3.example.test.");
    mx_rr(m, 10, "mx2.example.test.");
    // This address saves one round: of the three hosts only mx2 and mx3 still need a query.
    a_rr(m, "mx1.example.test.", 127, 0, 0, 3);
    send_msg(x, m);

    Query q2 = step(x);
    EXPECT_EQ(q2.type, 1);
    EXPECT_EQ(q2.name, "mx2.example.test.") << "preference order: the other 10 first";
    DnsMsg a2 = reply(q2, 1);
    a2.a_rr(12, 127, 0, 0, 4);
    send_msg(x, a2);

    Query q3 = step(x);
    EXPECT_EQ(q3.type, 1);
    EXPECT_EQ(q3.name, "mx3.example.test.");
    DnsMsg a3 = reply(q3, 1);
    a3.a_rr(12, 127, 0, 0, 5);
    send_msg(x, a3);

    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].n, 7);
    // The order follows preference and, for equal ones, the order in the answer: both hosts at 10
    // come before the one at 20. Each address is followed by a space, the last one too.
    EXPECT_EQ(answers[0].result, "127.0.0.3 127.0.0.4 127.0.0.5 ");
    EXPECT_EQ(mx[x].state, BK_IDLE);
    EXPECT_EQ(bk_socket(x), -1) << "the socket closes with the lookup";

    // stored in both caches; the next lookup needs no query
    std::string disk;
    EXPECT_EQ(dns_disk_lookup("example.test.", disk), 1);
    EXPECT_EQ(disk, "127.0.0.3 127.0.0.4 127.0.0.5 ");
    EXPECT_EQ(mx_lookup_que("example.test.", record, 8, 0, 0), 1);
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].result, "127.0.0.3 127.0.0.4 127.0.0.5 ");
}

TEST_F(Resolver, NameWithoutMxAnswersItsAddressAt120) {
    int x = queue("plain.test.", 3);
    Query q = step(x);
    // No records with response code 0 means the name exists without a mail host, so its own
    // address is asked for next.
    send_msg(x, reply(q, 0));  // no MX records
    Query q2 = step(x);
    EXPECT_EQ(q2.type, 1);
    EXPECT_EQ(q2.name, "plain.test.");
    DnsMsg a = reply(q2, 1);
    a.a_rr(12, 127, 0, 0, 7);
    send_msg(x, a);
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, "127.0.0.7 ");
}

TEST_F(Resolver, CnameTargetGetsAnMxQuery) {
    int x = queue("alias.test.", 4);
    Query q = step(x);
    DnsMsg m = reply(q, 1);
    cname_rr(m, "real.test.");
    send_msg(x, m);
    Query q2 = step(x);
    EXPECT_EQ(q2.type, 15);
    EXPECT_EQ(q2.name, "real.test.");
    DnsMsg m2 = reply(q2, 1, 1);
    mx_rr(m2, 5, "mail.real.test.");
    a_rr(m2, "mail.real.test.", 127, 0, 0, 8);
    send_msg(x, m2);
    // the canonical name itself still gets its A query
    Query q3 = step(x);
    EXPECT_EQ(q3.type, 1);
    EXPECT_EQ(q3.name, "real.test.");
    // An empty answer in this last round does no harm, because an address was already found for
    // the mail host.
    send_msg(x, reply(q3, 0));
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, "127.0.0.8 ");
    std::string disk;
    EXPECT_EQ(dns_disk_lookup("alias.test.", disk), 1) << "cached under the queued name";
}

TEST_F(Resolver, NoSuchNameIsInvalidAndOtherErrorsAreTemporary) {
    int x = queue("nosuch.test.", 1);
    Query q = step(x);
    // Response code 3 on the MX query does not end the lookup; the address query still goes out.
    // Only when that also gets a 3 is the name reported as invalid.
    send_msg(x, reply(q, 0, 0, 3));
    Query q2 = step(x);
    EXPECT_EQ(q2.type, 1);
    send_msg(x, reply(q2, 0, 0, 3));
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, "invalid_domain");

    // Codes 2 (server failure) and 5 (refused) say nothing about the name. They end the lookup at
    // the first answer, with no address query, and give an empty result.
    for (int rcode : {2, 5}) {
        answers.clear();
        // A separate name for each code keeps their failure counts apart in the memory ring.
        std::string name = "broken" + std::to_string(rcode) + ".test.";
        int y = queue(name.c_str(), 2);
        Query r = step(y);
        send_msg(y, reply(r, 0, 0, rcode));
        mx_bkgnd();
        ASSERT_EQ(answers.size(), 1u) << rcode;
        EXPECT_EQ(answers[0].result, "") << "rcode " << rcode << " must not bounce mail";
    }
}

TEST_F(Resolver, ExistingNameWithoutAddressesIsRetriedNotBounced) {
    int x = queue("empty.test.", 1);
    Query q = step(x);
    send_msg(x, reply(q, 0));
    Query q2 = step(x);
    send_msg(x, reply(q2, 0));
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    // Both answers had code 0, so the name does exist. The result is empty, which means try again,
    // and not "invalid_domain".
    EXPECT_EQ(answers[0].result, "");
}

TEST_F(Resolver, CachedFailuresKeepTheirKind) {
    // two failures of a missing name: the third lookup is answered from memory
    for (int round = 0; round < 2; round++) {
        int x = queue("gone.test.", 1);
        Query q = step(x);
        send_msg(x, reply(q, 0, 0, 3));
        Query q2 = step(x);
        send_msg(x, reply(q2, 0, 0, 3));
        mx_bkgnd();
        // The failures fall at 0 s and 10 s and the third lookup at 20 s, well inside the 100 s in
        // which a repeated failure is trusted.
        lib_clock_advance_ms(10000);
    }
    answers.clear();
    ASSERT_EQ(mx_lookup_que("gone.test.", record, 9, 0, 0), 1);
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, "invalid_domain");
    EXPECT_EQ(bk_nopen(), 0) << "no query went out";

    // two server failures: the cached answer is a temporary failure
    for (int round = 0; round < 2; round++) {
        int x = queue("servfail.test.", 1);
        Query q = step(x);
        send_msg(x, reply(q, 0, 0, 2));
        mx_bkgnd();
    }
    answers.clear();
    ASSERT_EQ(mx_lookup_que("servfail.test.", record, 9, 0, 0), 1);
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, "");
}

TEST_F(Resolver, DiskCacheAnswersWhenServersFail) {
    dns_disk_add("saved.test.", "127.0.0.3 127.0.0.4 ", 0);
    int x = queue("saved.test.", 1);
    Query q = step(x);
    send_msg(x, reply(q, 0, 0, 2));
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, "127.0.0.3 127.0.0.4 ");

    // no fallback for a caller that asked for none, or with dns_disk_disable
    answers.clear();
    int y = queue("saved.test.", 2, 1);
    Query r = step(y);
    send_msg(y, reply(r, 0, 0, 2));
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, "");

    answers.clear();
    // No init call follows, so the setting takes effect on the next lookup.
    vkc_put(M_DNS_DISK_DISABLE, "true");
    int z = queue("saved.test.", 3);
    Query s = step(z);
    send_msg(z, reply(s, 0, 0, 2));
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, "");
}

TEST_F(Resolver, TimeOutFailsAndFallsBackToDisk) {
    dns_disk_add("slow.test.", "127.0.0.9 ", 0);
    int x = queue("slow.test.", 1);
    step(x);
    // Exactly the time-out is not enough: the lookup fails only once more than that has passed,
    // hence the extra second below.
    lib_clock_advance_ms(static_cast<long>(bk_timeout_secs()) * 1000);
    mx_bkgnd();
    EXPECT_TRUE(answers.empty()) << "not before the time-out has passed";
    lib_clock_advance_ms(1000);
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, "127.0.0.9 ");
    // The time-out counts against the server even though the disk cache supplied an answer.
    EXPECT_EQ(bk_fails(), 1);
}

TEST_F(Resolver, TimeOutKeepsPartialResults) {
    int x = queue("part.test.", 1);
    Query q = step(x);
    DnsMsg m = reply(q, 2, 1);
    mx_rr(m, 10, "mx1.part.test.");
    mx_rr(m, 20, "mx2.part.test.");
    a_rr(m, "mx2.part.test.", 127, 0, 0, 2);
    send_msg(x, m);
    Query q2 = step(x);
    EXPECT_EQ(q2.name, "mx1.part.test.");
    lib_clock_advance_ms((bk_timeout_secs() + 1) * 1000L);
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    // mx1 never got its address, but the one that came along for mx2 is delivered instead of
    // failing the whole lookup.
    EXPECT_EQ(answers[0].result, "127.0.0.2 ");
}

TEST_F(Resolver, SlowEmptyMxAnswerGetsOneMoreQuery) {
    int x = queue("late.test.", 1);
    Query q = step(x);
    // After 25 s the answer is still accepted, but being both late and empty it leads to a second
    // MX query under a new id.
    lib_clock_advance_ms(25000);
    send_msg(x, reply(q, 0));
    Query q2 = step(x);
    EXPECT_EQ(q2.type, 15);
    EXPECT_EQ(q2.name, "late.test.");
    EXPECT_NE(q2.id, q.id);
    lib_clock_advance_ms(25000);
    send_msg(x, reply(q2, 0));
    Query q3 = step(x);
    EXPECT_EQ(q3.type, 1) << "only one extra MX query";
}

TEST_F(Resolver, ForeignAndStaleAnswersAreDropped) {
    int x = queue("one.test.", 1);
    Query q = step(x);
    // an old id of the same slot
    Query old = q;
    old.id = q.id - 1;
    DnsMsg stale = reply(old, 0);
    // The question matches here, so the id alone has to cause the refusal. The slot stays in
    // BK_READ and goes on waiting.
    send_msg(x, stale);
    mx_bkgnd();
    EXPECT_EQ(mx[x].state, BK_READ);
    // the right id for another question
    Query other = q;
    other.name = "another.test.";
    DnsMsg m = reply(other, 1);
    m.a_rr(12, 10, 6, 6, 6);
    send_msg(x, m);
    mx_bkgnd();
    EXPECT_EQ(mx[x].state, BK_READ);
    EXPECT_TRUE(answers.empty());
    // an answer for slot x read on another slot's socket
    int y = queue("two.test.", 2);
    step(y);
    // The id and question are right for slot x but arrive on the socket of slot y, so neither
    // lookup may use them.
    DnsMsg cross = reply(q, 1);
    cross.a_rr(12, 10, 6, 6, 6);
    send_msg(y, cross);
    mx_bkgnd();
    EXPECT_TRUE(answers.empty());
    // and then the real answer, still taken
    DnsMsg good = reply(q, 1, 1);
    mx_rr(good, 1, "mx.one.test.");
    a_rr(good, "mx.one.test.", 127, 0, 0, 1);
    send_msg(x, good);
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, "127.0.0.1 ");
}

TEST_F(Resolver, MalformedAnswerFailsTheLookup) {
    int x = queue("bad.test.", 1);
    Query q = step(x);
    DnsMsg m;
    // The id is the right one, so the message is refused for its contents and not as a foreign
    // answer.
    m.header(q.id, 1, 0).ptr(12).u16(15).u16(1);  // pointer loop in the question
    send_msg(x, m);
    mx_bkgnd();
    EXPECT_EQ(bk_socket(x), -1) << "the connection that sent it is dropped";
    // the servers of this test refuse connections: the lookup goes round
    // them and fails as a temporary failure
    for (int i = 0; i < 20 && answers.empty(); i++) mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, "");
}

TEST_F(Resolver, BadNamesAreRefusedWithoutAQuery) {
    // '|' and line breaks are separators in the disk cache file, and a space separates the
    // addresses of a result. The names are answered without a socket, so no query can have gone
    // out.
    for (const char* name : {"evil.test|x", "a\nb.test", "sp ace.test", "semi;colon.test"}) {
        answers.clear();
        ASSERT_EQ(mx_lookup_que(name, record, 5, 0, 0), 1) << name;
        mx_bkgnd();
        ASSERT_EQ(answers.size(), 1u) << name;
        EXPECT_EQ(answers[0].result, "invalid_domain") << name;
    }
    EXPECT_EQ(dns_disk_count(), 0);
    EXPECT_EQ(bk_nopen(), 0);
}

TEST_F(Resolver, TableFullAndCancelling) {
    // The same name is queued each time: equal lookups are not merged, and each takes a slot of
    // its own.
    for (int i = 0; i < MX_MAXCHAN; i++) ASSERT_EQ(mx_lookup_que("q.test.", record, i, 0, 0), 1);
    EXPECT_EQ(mx_lookup_que("q.test.", record, 999, 0, 0), 2) << "the 201st gets 2";
    EXPECT_TRUE(mx_any_busy());
    mx_reset();

    // cancelling send record 7 leaves a block-list lookup of connection 7 alone
    ASSERT_EQ(mx_lookup_que("mx.test.", record, 7, 0, 0), 1);
    // Same number, different callback. After mx_reset the slots fill from 0, so the first lookup
    // is mx[0] and this one mx[1].
    ASSERT_EQ(mx_lookup_que("4.3.2.1.bl.test.", other_caller, 7, 1, 0), 1);
    EXPECT_EQ(mx_freechan(7), 1);
    EXPECT_EQ(mx[0].state, BK_IDLE);
    EXPECT_EQ(mx[1].state, BK_START);
    // Naming the callback as well cancels the lookup that mx_freechan left in place.
    EXPECT_EQ(mx_cancel(7, other_caller), 1);
    EXPECT_FALSE(mx_any_busy());
    mx_bkgnd();
    EXPECT_TRUE(answers.empty()) << "cancelled lookups get no callback";
}

namespace {
// Changes the lookup table while the background pass is still working on it: it cancels its own
// number and queues another lookup, which may get the very slot being finished. The new lookup
// uses record as its callback, so this does not repeat.
int requeue_in_callback(int n, const char* result) {
    record(n, result);
    if (n == 1) {
        mx_freechan(1);
        mx_lookup_que("cached.test.", record, 2, 0, 0);
    }
    return 0;
}
}  // namespace

TEST_F(Resolver, CallbackMayCancelAndQueue) {
    mxc_addok("cached.test.", "127.0.0.5 ");
    ASSERT_EQ(mx_lookup_que("cached.test.", requeue_in_callback, 1, 0, 0), 1);
    mx_bkgnd();
    // The second pass covers the case where the new lookup lands in a slot the first pass has
    // already gone by.
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].n, 2) << "the lookup queued in the callback is answered";
    EXPECT_EQ(answers[1].result, "127.0.0.5 ");
}

TEST_F(Resolver, WaitingLookupsAreBounded) {
    // ten busy sockets: an eleventh lookup waits, and times out on its own
    // clock without counting as a name-server failure
    for (int i = 0; i < MX_MAXOPEN; i++) {
        int x = queue(("w" + std::to_string(i) + ".test.").c_str(), i);
        step(x);
    }
    ASSERT_EQ(mx_lookup_que("waiting.test.", record, 99, 1, 0), 1);
    mx_bkgnd();
    EXPECT_EQ(mx[MX_MAXOPEN].state, BK_START);
    // Moves the start of the busy lookups 1000 s ahead, so advancing the clock past the time-out
    // ends only the waiting one.
    for (int i = 0; i < MX_MAXOPEN; i++) mx[i].at = lib_timesec() + 1000;  // keep the busy ones alive
    lib_clock_advance_ms((bk_timeout_secs() + 1) * 1000L);
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].n, 99);
    EXPECT_EQ(answers[0].result, "");
    // No query was sent for the waiting lookup, so its time-out must not push the resolver towards
    // another server.
    EXPECT_EQ(bk_fails(), 0);
}

TEST_F(Resolver, FreedSocketLetsAWaitingLookupStart) {
    for (int i = 0; i < MX_MAXOPEN; i++) {
        int x = queue(("w" + std::to_string(i) + ".test.").c_str(), i);
        step(x);
    }
    ASSERT_EQ(mx_lookup_que("waiting.test.", record, 99, 1, 0), 1);
    mx_bkgnd();
    mx_bkgnd();
    // Two passes without a free socket leave the retry count at 0: waiting does not use up
    // attempts.
    EXPECT_EQ(mx[MX_MAXOPEN].retry, 0);
    EXPECT_EQ(mx[MX_MAXOPEN].state, BK_START);
    // Ends lookup number 0 and closes its socket, which brings the open count below MX_MAXOPEN.
    mx_freechan(0);
    mx_bkgnd();
    // it started: it is sending, or it tried the refusing server and was restarted
    EXPECT_TRUE(mx[MX_MAXOPEN].retry >= 1 || mx[MX_MAXOPEN].state != BK_START);
}

// One lookup whose query goes out and is never answered: the time-out ends it.
TEST_F(Resolver, NinthTimeOutSwitchesServers) {
    for (int i = 1; i <= 9; i++) {
        // A new name each time and no caching, so every lookup really sends a query and times out
        // instead of being answered from memory.
        int x = queue(("quiet" + std::to_string(i) + ".test.").c_str(), i, 1);
        step(x);
        lib_clock_advance_ms((bk_timeout_secs() + 1) * 1000L);
        mx_bkgnd();
        ASSERT_EQ(answers.size(), static_cast<size_t>(i));
        EXPECT_EQ(answers.back().result, "") << "a time-out is a temporary failure";
        // Eight time-outs leave the first server in use; the ninth moves the index from 0 to 1.
        EXPECT_EQ(bk_nsindex(), i < 9 ? 0 : 1) << "after time-out " << i;
    }
    EXPECT_EQ(bk_fails(), 0) << "the switch starts a new count";
}

TEST_F(Resolver, NegativeLimitSwitchesAtOnceButNotTwiceIn300s) {
    // With a negative limit the first time-out already switches servers, and the lookup starts
    // again on the new one instead of failing.
    vkc_put(M_DNS_SWITCH_NFAILS, "-1");
    int x = queue("quiet.test.", 1, 1);
    step(x);
    lib_clock_advance_ms((bk_timeout_secs() + 1) * 1000L);
    mx_bkgnd();
    EXPECT_EQ(bk_nsindex(), 1);
    EXPECT_TRUE(answers.empty()) << "the lookup is restarted, not failed";
    EXPECT_EQ(mx[x].state, BK_START);
    // Removes the restarted lookup, so only the second one can cause what follows.
    mx_freechan(1);
    int y = queue("quiet2.test.", 2, 0);
    step(y);
    lib_clock_advance_ms((bk_timeout_secs() + 1) * 1000L);
    mx_bkgnd();
    EXPECT_EQ(bk_nsindex(), 1) << "no second switch within 300 s";
    // When a switch is wanted but comes too soon after the last one, the lookup is kept and gets
    // no callback, instead of being failed.
    EXPECT_NE(mx[y].state, BK_IDLE) << "still waiting";
    EXPECT_TRUE(answers.empty());
}

TEST_F(Resolver, ReconnectsWhenTheServerClosesAfterAnAnswer) {
    int x = queue("closing.test.", 1);
    Query q = step(x);
    send_msg(x, reply(q, 0));  // no MX: an A query follows on the same socket
    mx_bkgnd();
    // The address query is already out when the connection closes, so the lookup is left with a
    // sent query and no answer.
    close(peer_[x]);
    mx_bkgnd();
    // the query went out again on a new connection (to the refusing test
    // server) rather than failing the lookup
    EXPECT_TRUE(answers.empty());
    EXPECT_NE(mx[x].state, BK_IDLE);
    EXPECT_EQ(mx[x].name, "closing.test.");
}

TEST_F(Resolver, PollSetHoldsTheOpenSockets) {
    int x = queue("p.test.", 1);
    step(x);
    std::vector<pollfd> fds;
    mx_setfd(fds);
    ASSERT_EQ(fds.size(), 1u);
    // Only the slot with an open socket is listed. Its query has been sent, so it waits for input
    // alone.
    EXPECT_EQ(fds[0].fd, bk_socket(x));
    EXPECT_EQ(fds[0].events, POLLIN);
}

TEST_F(Resolver, WorkTableKeeps99Hosts) {
    // host names made of digits are their own addresses; 120 of them in one
    // answer fill the table to its 99 records
    int x = queue("many.test.", 1);
    Query q = step(x);
    DnsMsg m = reply(q, 120);
    for (int k = 0; k < 120; k++) mx_rr(m, k, "10.0." + std::to_string(k / 100) + "." + std::to_string(k % 100) + ".");
    send_msg(x, m);
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    const std::string& r = answers[0].result;
    // Each address ends in a space, so counting spaces counts addresses: 99 fit and 21 of the 120
    // do not.
    EXPECT_EQ(std::count(r.begin(), r.end(), ' '), 99);
    EXPECT_EQ(r.substr(0, 18), "10.0.0.0 10.0.0.1 ");
}

TEST_F(Resolver, PreferencesSortAsUnsignedNumbers) {
    int x = queue("pref.test.", 1);
    Query q = step(x);
    DnsMsg m = reply(q, 2);
    // Read as signed, 40000 would be -25536 and sort first. It is also sent first, so the expected
    // order can come only from an unsigned comparison.
    mx_rr(m, 40000, "10.0.0.2.");
    mx_rr(m, 10, "10.0.0.1.");
    send_msg(x, m);
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, "10.0.0.1 10.0.0.2 ");
}

TEST_F(Resolver, ReverseLookupAnswersNames) {
    // queue() passes type 0, so this lookup is queued directly with type 12 and its socket is
    // attached by hand. It gets slot 0 because the table was just reset.
    ASSERT_EQ(mx_lookup_que("4.3.2.1.in-addr.arpa", record, 1, 1, 12), 1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    bk_adopt_socket(0, sv[0]);
    peers_.push_back(sv[1]);
    peer_[0] = sv[1];
    Query q = step(0);
    EXPECT_EQ(q.type, 12) << "a reverse lookup asks PTR queries";
    DnsMsg m = reply(q, 1);
    m.ptr(12);
    size_t s = m.rr(12);
    m.name("host.example.test.");
    m.end_rr(s);
    send_msg(0, m);
    mx_bkgnd();
    ASSERT_EQ(answers.size(), 1u);
    // Names come back in the same form as addresses, each followed by a space.
    EXPECT_EQ(answers[0].result, "host.example.test. ");
}

TEST_F(Resolver, StatusLine) {
    mxc_addok("s.test.", "127.0.0.1 ");
    mx_lookup_que("s.test.", record, 1, 0, 0);
    mx_bkgnd();
    lib_clock_advance_ms(2000);
    // One answer in 2 s gives a total speed of 0.50. It came from memory, so it counts under nok
    // while nlookups and the DNS speed stay at 0.
    EXPECT_EQ(mx_status(),
              "DNS nopen=0 nok=1 nlookups=0 nfailed_real=0 nfailed=0 Total speed=0.50 DNS speed=0.00");
}

// Works without the fixture because it starts the resolver from real files, in three stages:
// servers from resolv.conf, servers from the configuration, and none at all.
TEST(ResolverInit, TimeoutAndServerList) {
    char tmpl[] = "/tmp/dnsinit.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string conf = dir + "/varnok.conf";
    {
        std::ofstream f(conf);
        f << "work_path " << dir << "/\ndns_timeout 20\n";
    }
    {
        std::ofstream f(dir + "/resolv.conf");
        f << "# comment\nsearch test\n";
        for (int i = 1; i <= 12; i++) f << "nameserver 127.0.0." << i << "\n";
    }
    vkc_clear();
    ASSERT_EQ(vkc_read(conf.c_str()), 0) << vkc_serrors();
    bk_set_resolv_path((dir + "/resolv.conf").c_str());
    EXPECT_EQ(bk_init(), 1);
    // A dns_timeout of 20 runs as 35, so callers must ask bk_timeout_secs() and not rely on the
    // configured number.
    EXPECT_EQ(bk_timeout_secs(), 35);
    // Twelve servers are listed and ten are kept.
    EXPECT_EQ(bk_nservers(), 10);

    // Clearing before each stage keeps the dns_timeout of 20 from reaching the stage that expects
    // 90.
    vkc_clear();
    {
        std::ofstream f(conf);
        f << "work_path " << dir << "/\ndns_host 127.0.0.9\ndns_host 127.0.0.10\n";
    }
    ASSERT_EQ(vkc_read(conf.c_str()), 0) << vkc_serrors();
    EXPECT_EQ(bk_init(), 1);
    EXPECT_EQ(bk_timeout_secs(), 90) << "unset dns_timeout runs with 90";
    // The resolv.conf path still points to the file with twelve servers, so a count of 2 shows
    // that dns_host entries replace that list.
    EXPECT_EQ(bk_nservers(), 2);

    vkc_clear();
    {
        std::ofstream f(conf);
        f << "work_path " << dir << "/\n";
    }
    ASSERT_EQ(vkc_read(conf.c_str()), 0) << vkc_serrors();
    bk_set_resolv_path((dir + "/missing.conf").c_str());
    // With no dns_host and no readable resolv.conf there is no server to ask, and bk_init reports
    // it with 0.
    EXPECT_EQ(bk_init(), 0);
    // Takes back the path into the temporary directory before that directory is deleted, so later
    // tests do not inherit it.
    bk_set_resolv_path(nullptr);
    vkc_clear();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}
