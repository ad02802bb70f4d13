// The channel-loop core over socket pairs and loopback: line assembly under
// both servers' rules, output caps, the kept descriptor set, pause,
// time-outs on the library clock, accepting with a limit and the pause for
// want of descriptors.
#include "common/evloop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/evloop_epoll.h"
#include "common/evloop_poll.h"
#include "common/libhooks.h"

namespace {

const EvLines kSmtpRules{4096, 4089, true, true, false, 9999};  // NUL as blank, long lines cut
const EvLines kPopRules{2000, 0, false, true, true, 9999};      // NUL hides, long lines dropped

// Every loop test runs against both backends.
class EvLoopLines : public testing::TestWithParam<EvBackendKind> {};
class EvLoopOutput : public testing::TestWithParam<EvBackendKind> {};
class EvLoopSet : public testing::TestWithParam<EvBackendKind> {};
class EvLoopTime : public testing::TestWithParam<EvBackendKind> {};
class EvLoopAccept : public testing::TestWithParam<EvBackendKind> {};

std::string backend_name(const testing::TestParamInfo<EvBackendKind>& info) {
    return info.param == EvBackendKind::poll ? "poll" : "epoll";
}

struct Pair {
    int near = -1, far = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            near = sv[0];
            far = sv[1];
        }
    }
    ~Pair() {
        if (far >= 0) close(far);
    }
    void say(const std::string& s) const { ASSERT_EQ(write(far, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

// lines - everything read from the far end cut into lines, "|"-joined,
// with "~" behind a line that ended in CR LF and "!" behind a cut one
std::string lines(EvLoop& loop, int c) {
    std::string all, text;
    for (int round = 0; round < 8; round++) {
        loop.read(c);
        EvLine how;
        while (loop.line(c, text, &how)) all += text + (how.crlf ? "~" : "") + (how.cut ? "!" : "") + "|";
    }
    return all;
}

struct LineCase {
    const char* name;
    const EvLines* rules;
    std::string input;
    std::string want;  // lines as lines() shows them
    std::string rest;  // what stays buffered
};

TEST_P(EvLoopLines, CutsInputByEachServersRules) {
    const std::string x(5000, 'x'), y(2500, 'y');
    const LineCase cases[] = {
        {"crlf and bare lf", &kSmtpRules, "HELO a\r\nMAIL b\nRSET\r\n", "HELO a~|MAIL b|RSET~|", ""},
        {"bare cr stays in the line", &kSmtpRules, "a\rb\r\n", "a\rb~|", ""},
        {"cr cr lf keeps one cr", &kSmtpRules, "x\r\r\n", "x\r~|", ""},
        {"unfinished line waits", &kSmtpRules, "DATA\r\nhalf", "DATA~|", "half"},
        {"nul read as blank", &kSmtpRules, std::string("a\0b\n", 4), "a b|", ""},
        {"long line cut, rest later", &kSmtpRules, x + "\n", x.substr(0, 4096) + "!|" + x.substr(4096) + "|", ""},
        {"nul hides the line", &kPopRules, std::string("US\0ER x\n", 8), "", std::string("US\0ER x\n", 8)},
        {"pop lf alone", &kPopRules, "USER a\nPASS b\r\n", "USER a|PASS b~|", ""},
        // The full buffer is emptied; what follows up to the LF is a line.
        {"over-long pop line dropped", &kPopRules, y + "\nNOOP\n", y.substr(2000) + "|NOOP|", ""},
    };
    for (const auto& tc : cases) {
        EvLoop loop(4, *tc.rules, GetParam());
        Pair p;
        ASSERT_TRUE(loop.attach(1, p.near));
        p.say(tc.input);
        EXPECT_EQ(lines(loop, 1), tc.want) << tc.name;
        EXPECT_EQ(loop.input(1), tc.rest) << tc.name;
    }
}

TEST_P(EvLoopOutput, QueueKeepsAtMostTheCapAndWriteInterestFollowsIt) {
    EvLoop loop(2, EvLines{64, 0, false, true, false, 100}, GetParam());
    Pair p;
    int small = 4096;
    setsockopt(p.near, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_TRUE(loop.attach(0, p.near));
    std::string big(60, 'a');
    EXPECT_EQ(loop.queue(0, big.data(), big.size()), 60u);
    EXPECT_EQ(loop.queue(0, big.data(), big.size()), 40u) << "only what fits under the cap";
    EXPECT_EQ(loop.outlen(0), 100u);
    // Pending output makes the channel wait for writability by itself.
    EXPECT_EQ(loop.poll(100), 1);
    EXPECT_EQ(loop.ready(0).chan, 0);
    EXPECT_TRUE(loop.ready(0).events & EV_WRITE);
    EXPECT_EQ(loop.flush(0), 100);
    EXPECT_EQ(loop.outlen(0), 0u);
    EXPECT_EQ(loop.poll(0), 0) << "nothing wanted once the output is gone";
    char buf[200];
    EXPECT_EQ(read(p.far, buf, sizeof buf), 100);
    close(p.far);
    p.far = -1;
    EXPECT_EQ(loop.queue(0, "x", 1), 1u);
    EXPECT_EQ(loop.flush(0), -1) << "a peer that is gone";
    EXPECT_EQ(errno, EPIPE);
}

TEST_P(EvLoopSet, SetIsKeptAcrossOpensAndClosesAndPause) {
    EvLoop loop(8, kSmtpRules, GetParam());
    std::vector<Pair> pairs(5);
    for (int c = 0; c < 5; c++) {
        ASSERT_TRUE(loop.attach(c + 2, pairs[static_cast<size_t>(c)].near));
        loop.want(c + 2, EV_READ);
    }
    EXPECT_FALSE(loop.attach(2, pairs[1].near)) << "a channel holds one descriptor";
    EXPECT_EQ(loop.poll(0), 0);
    // Close a channel in the middle of the set, then wake the others.
    EXPECT_EQ(loop.close(3), 0);
    EXPECT_FALSE(loop.isopen(3));
    for (int c : {0, 3, 4}) pairs[static_cast<size_t>(c)].say("x\n");
    loop.pause(5, true);
    loop.want(6, 0);
    ASSERT_EQ(loop.poll(100), 1);
    EXPECT_EQ(loop.ready(0).chan, 2) << "channel 5 is paused, 6 wants nothing";
    loop.pause(5, false);
    loop.want(6, EV_READ);
    ASSERT_EQ(loop.poll(100), 3);
    EXPECT_EQ(loop.ready(0).chan, 2);
    EXPECT_EQ(loop.ready(1).chan, 5);
    EXPECT_EQ(loop.ready(2).chan, 6);
    // A peer that hangs up shows even when nothing is wanted.
    loop.want(4, 0);
    close(pairs[2].far);
    pairs[2].far = -1;
    ASSERT_GE(loop.poll(100), 1);
    EXPECT_EQ(loop.ready(0).chan, 2);
    bool hup = false;
    for (int i = 0; i < 4; i++)
        if (loop.ready(i).chan == 4) hup = loop.ready(i).events & EV_HUP;
    EXPECT_TRUE(hup);
    // Descriptors polled for one pass get their events back.
    int pp[2];
    ASSERT_EQ(pipe(pp), 0);
    ASSERT_EQ(write(pp[1], "z", 1), 1);
    std::vector<pollfd> extra{{pp[0], POLLIN, 0}};
    loop.poll(0, &extra);
    EXPECT_TRUE(extra[0].revents & POLLIN);
    close(pp[0]);
    close(pp[1]);
    EXPECT_EQ(loop.detach(7), -1);
    EXPECT_FALSE(loop.attach(8, pairs[0].far)) << "out of range";
}

// A busy loop keeps polling its quiet entries now and then; one that speaks
// is heard within a few passes and comes back to the front.
TEST(EvLoopPoll, QuietEntriesGoBackButAreStillHeard) {
    EvPoll set;
    std::vector<Pair> quiet(200);
    Pair busy;
    for (size_t i = 0; i < quiet.size(); i++) set.add(static_cast<int>(i), quiet[i].near, POLLIN);
    set.add(500, busy.near, POLLIN, true);
    std::vector<std::pair<int, short>> ready;
    char b;
    auto busy_pass = [&] {
        busy.say("x");
        set.wait(100, nullptr, ready);
        EXPECT_EQ(read(busy.near, &b, 1), 1);
    };
    for (unsigned i = 0; i < EvPoll::kQuietPolls + 2 * EvPoll::kFullEvery; i++) busy_pass();
    EXPECT_EQ(set.active(), 1) << "only the busy entry is polled on most passes";
    quiet[77].say("y");
    bool heard = false;
    for (unsigned i = 0; i <= EvPoll::kFullEvery && !heard; i++) {
        busy_pass();
        for (auto& [who, rev] : ready) heard = heard || (who == 77 && (rev & POLLIN));
    }
    EXPECT_TRUE(heard);
    EXPECT_EQ(set.active(), 2);
    EXPECT_EQ(read(quiet[77].near, &b, 1), 1);
    // A pass that finds nothing in front hears everyone at once.
    quiet[5].say("z");
    set.wait(100, nullptr, ready);
    bool five = false;
    for (auto& [who, rev] : ready) five = five || who == 5;
    EXPECT_TRUE(five);
    set.del(77);
    set.del(500);
    EXPECT_EQ(set.size(), 199);
    for (auto& q : quiet) close(q.near);
    close(busy.near);
}

// Changes reach the kernel once per pass and only where they differ from
// what it holds: output queued and flushed within a pass costs no call,
// and idle entries cost nothing after their first pass.
TEST(EvLoopEpoll, KeepsChangesUntilTheWaitAndMakesOnlyTheNeededCalls) {
    EvEpoll set;
    std::vector<Pair> idle(300);
    for (size_t i = 0; i < idle.size(); i++) set.add(static_cast<int>(i), idle[i].near, POLLIN);
    set.set(7, 0);
    set.set(7, POLLIN);
    std::vector<std::pair<int, short>> ready;
    EXPECT_EQ(set.wait(0, nullptr, ready), 0);
    EXPECT_EQ(set.kernel_calls(), 300) << "one call per new entry, with its last events";
    set.set(3, POLLIN | POLLOUT);
    set.set(3, POLLIN);
    EXPECT_EQ(set.wait(0, nullptr, ready), 0);
    EXPECT_EQ(set.kernel_calls(), 300) << "a change undone within the pass";
    idle[250].say("x");
    set.set(9, POLLIN | POLLOUT);
    ASSERT_EQ(set.wait(100, nullptr, ready), 2);
    EXPECT_EQ(set.kernel_calls(), 301);
    std::sort(ready.begin(), ready.end());
    EXPECT_EQ(ready[0], (std::pair<int, short>{9, POLLOUT}));
    EXPECT_EQ(ready[1], (std::pair<int, short>{250, POLLIN}));
    // A name taken again at once by another descriptor hears only the new one.
    set.del(250);
    Pair fresh;
    set.add(250, fresh.near, POLLIN);
    set.set(9, POLLIN);
    EXPECT_EQ(set.wait(0, nullptr, ready), 0);
    EXPECT_EQ(set.size(), 300);
    for (auto& p : idle) close(p.near);
    close(fresh.near);
}

// Descriptors that epoll refuses are polled beside the set, with the
// extra ones of a pass; a child after fork does not change its parent's set.
TEST(EvLoopEpoll, RefusedDescriptorsAndForkedChildren) {
    EvLoop loop(4, kSmtpRules, EvBackendKind::epoll);
    ASSERT_EQ(loop.backend(), EvBackendKind::epoll);
    Pair p;
    ASSERT_TRUE(loop.attach(0, p.near));
    loop.want(0, EV_READ);
    int file = open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    ASSERT_TRUE(loop.attach(1, file));
    loop.want(1, EV_READ);
    int pp[2];
    ASSERT_EQ(pipe(pp), 0);
    std::vector<pollfd> extra{{pp[0], POLLIN, 0}};
    ASSERT_EQ(loop.poll(0, &extra), 1) << "/dev/null is always readable";
    EXPECT_EQ(loop.ready(0).chan, 1);
    EXPECT_EQ(extra[0].revents, 0);
    loop.want(1, 0);
    p.say("a\n");
    ASSERT_EQ(write(pp[1], "z", 1), 1);
    ASSERT_EQ(loop.poll(100, &extra), 1);
    EXPECT_EQ(loop.ready(0).chan, 0);
    EXPECT_TRUE(extra[0].revents & POLLIN);
    EXPECT_EQ(lines(loop, 0), "a|");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // the child drops the channel and polls a set of its own
        loop.close(0);
        loop.poll(0);
        _exit(loop.isopen(0) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    p.say("b\n");
    ASSERT_EQ(loop.poll(1000), 1) << "the parent still hears its channel";
    EXPECT_EQ(loop.ready(0).chan, 0);
    close(pp[0]);
    close(pp[1]);
}

TEST_P(EvLoopTime, ExpiresOnTheLibraryClockAndActivityRestartsIt) {
    lib_clock_fake(true, 1000000);
    EvLoop loop(2, kSmtpRules, GetParam());
    Pair p;
    ASSERT_TRUE(loop.attach(0, p.near));
    EXPECT_EQ(loop.last(0), 1000000);
    EXPECT_FALSE(loop.expired(0, lib_timesec() + 300, 300));
    EXPECT_TRUE(loop.expired(0, lib_timesec() + 301, 300));
    lib_clock_advance_ms(200000);
    p.say("x\n");
    EXPECT_EQ(loop.read(0), 2);
    EXPECT_EQ(loop.last(0), 1000200) << "a read is activity";
    loop.set_last(0, 0);
    EXPECT_FALSE(loop.expired(0, lib_timesec() + 9999, 1)) << "never active: never expires";
    lib_clock_fake(false);
}

struct Accepted {
    std::vector<int> fds;
    std::vector<int> errs;
};

void on_accept(EvLoop&, int, int fd, const sockaddr_in&, int err, void* arg) {
    auto* a = static_cast<Accepted*>(arg);
    if (fd >= 0) a->fds.push_back(fd);
    else a->errs.push_back(err);
}

int listener(sockaddr_in& addr) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 128) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    return s;
}

std::vector<int> connect_many(const sockaddr_in& to, int n) {
    std::vector<int> v;
    for (int i = 0; i < n; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) v.push_back(s);
        else close(s);
    }
    return v;
}

TEST_P(EvLoopAccept, TakesTheQueueUpToThePerPassLimit) {
    EvLoop loop(4, kSmtpRules, GetParam());
    sockaddr_in addr{};
    int ls = listener(addr);
    ASSERT_GE(ls, 0);
    Accepted a;
    ASSERT_TRUE(loop.listen(ls, on_accept, 20, &a));
    std::vector<int> clients = connect_many(addr, 45);
    ASSERT_EQ(clients.size(), 45u);
    const size_t want[] = {20, 40, 45, 45};
    for (size_t pass : want) {
        loop.poll(200);
        EXPECT_EQ(a.fds.size(), pass);
    }
    EXPECT_TRUE(a.errs.empty());
    // An outbound connect to the same listener, taken as a channel.
    int err = -1;
    int s = EvLoop::connect_socket(addr, nullptr, true, &err);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(err == 0 || err == EINPROGRESS) << err;
    ASSERT_TRUE(loop.attach(0, s));
    loop.want(0, EV_WRITE);
    ASSERT_EQ(loop.poll(1000), 1) << "connected: writable";
    EXPECT_EQ(loop.ready(0).chan, 0);
    EXPECT_TRUE(loop.unlisten(ls));
    EXPECT_FALSE(loop.unlisten(ls));
    for (int fd : a.fds) close(fd);
    for (int fd : clients) close(fd);
    close(ls);
}

// A client that is gone before its connection is taken: watched for a
// hang-up alone, or read, the channel shows it on the next pass, with or
// without descriptors polled beside the channels.
TEST_P(EvLoopAccept, AClientGoneBeforeTheAcceptIsHeardAtOnce) {
    for (int wanted : {int{EV_HUP}, int{EV_READ}, EV_HUP | EV_READ}) {
        for (bool with_extra : {false, true}) {
            EvLoop loop(4, kSmtpRules, GetParam());
            sockaddr_in addr{};
            int ls = listener(addr);
            ASSERT_GE(ls, 0);
            Accepted a;
            ASSERT_TRUE(loop.listen(ls, on_accept, 5, &a));
            int pp[2];
            ASSERT_EQ(pipe(pp), 0);
            std::vector<pollfd> extra{{pp[0], POLLIN, 0}};
            for (int fd : connect_many(addr, 1)) close(fd);
            for (int i = 0; i < 50 && a.fds.empty(); i++) loop.poll(100, with_extra ? &extra : nullptr);
            ASSERT_EQ(a.fds.size(), 1u);
            ASSERT_TRUE(loop.attach(2, a.fds[0]));
            loop.want(2, wanted);
            ASSERT_EQ(loop.poll(1000, with_extra ? &extra : nullptr), 1) << wanted << " " << with_extra;
            EXPECT_EQ(loop.ready(0).chan, 2);
            EXPECT_TRUE(loop.ready(0).events & (wanted & EV_READ ? EV_READ : EV_HUP)) << wanted << " " << with_extra;
            close(pp[0]);
            close(pp[1]);
            close(ls);
        }
    }
}

// Out of descriptors: the listener rests (no busy loop), the program hears
// of it once, and a channel that closes lets the next connection in.
TEST_P(EvLoopAccept, RestsWhileDescriptorsRunOutUntilAChannelCloses) {
    EvLoop loop(4, kSmtpRules, GetParam());
    sockaddr_in addr{};
    int ls = listener(addr);
    ASSERT_GE(ls, 0);
    Accepted a;
    ASSERT_TRUE(loop.listen(ls, on_accept, 50, &a));
    loop.poll(0);  // a backend's own descriptor is made by its first pass
    std::vector<int> clients = connect_many(addr, 6);
    ASSERT_EQ(clients.size(), 6u);
    int top = dup(0);
    ASSERT_GE(top, 0);
    close(top);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(top + 2);  // room for two more descriptors
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    loop.poll(200);
    EXPECT_EQ(a.fds.size(), 2u);
    EXPECT_EQ(a.errs, std::vector<int>{EMFILE});
    EXPECT_TRUE(loop.accept_paused());
    for (int i = 0; i < 5; i++) EXPECT_EQ(loop.poll(0), 0);
    EXPECT_EQ(loop.last_poll(), 0) << "a resting listener does not wake the loop";
    EXPECT_EQ(a.errs.size(), 1u) << "one report per pause";
    ASSERT_TRUE(loop.attach(1, a.fds[0]));
    EXPECT_EQ(loop.close(1), 0);
    EXPECT_FALSE(loop.accept_paused());
    loop.poll(200);
    EXPECT_EQ(a.fds.size(), 3u) << "the freed descriptor went to the next connection";
    EXPECT_EQ(a.errs.size(), 1u) << "still the same pause";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    for (size_t i = 1; i < a.fds.size(); i++) close(a.fds[i]);
    for (int fd : clients) close(fd);
    close(ls);
}

const EvBackendKind kBackends[] = {EvBackendKind::poll, EvBackendKind::epoll};
INSTANTIATE_TEST_SUITE_P(Backends, EvLoopLines, testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, EvLoopOutput, testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, EvLoopSet, testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, EvLoopTime, testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, EvLoopAccept, testing::ValuesIn(kBackends), backend_name);

}  // namespace
