// A taken drop whose handling a kill cut short: the restart goes on with the
// message that was in flight, sends it only to the members it had not
// reached, and gives the archive and the digest each post once.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "brusk/intake.h"
#include "brusk/msgstate.h"
#include "brusk/progress.h"
#include "brusk_fixture.h"
#include "brusk_smtp_fake.h"

using namespace brusk;

namespace {

class BruskProgress : public BruskDir {
protected:
    FakeSmtp smtp;
    void SetUp() override {
        BruskDir::SetUp();
        signal(SIGPIPE, SIG_IGN);
        settings("brusk_smtp_host 127.0.0.1:" + std::to_string(smtp.port()) + "\n");
        define("list juggle\ndomain example.org\narchive true\naccess_post anyone\n");
        write("juggle/users.lst", "u:m1@x\tf:\tp:\tt:0\nu:m2@x\tf:\tp:\tt:0\n");
        serving_set("juggle-request");
    }
    void TearDown() override {
        message = MsgState{};
        BruskDir::TearDown();
    }
    std::string path(const std::string& name) { return top + "/" + name; }
    static std::string post(int n) {
        return "From ann@x Mon Jan  1 00:00:00 2026\nFrom: ann@x\nSubject: post " + std::to_string(n) +
               "\n\nbody " + std::to_string(n) + "\n\n";
    }
    // sent - "rcpt:subject" of every copy the SMTP peer took, in order
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const FakeSmtp::Mail& m : smtp.mails()) {
            size_t s = m.data.find("Subject: ");
            out.push_back(m.rcpt + ":" + m.data.substr(s + 9, m.data.find('\r', s) - s - 9));
        }
        return out;
    }
    size_t parts(const std::string& digest) {
        size_t n = 0;
        for (size_t at = 0; (at = digest.find("--BruskMimeBoundary\n", at)) != std::string::npos; at++) n++;
        return n;
    }
};

TEST_F(BruskProgress, ARestartGoesOnWithThePostInFlight) {
    std::string drop = post(1) + post(2) + post(3);
    long second = static_cast<long>(post(1).size());
    write("drop.old", drop);
    // What a kill while post 2 was being sent leaves: post 1 done, post 2
    // given to m1, its archive number chosen, half of its digest part written.
    write("juggle/digest.in", "\n--BruskMimeBoundary\n\nSubject: post 1\n\nbody 1\n\n");
    long digest_before = static_cast<long>(read("juggle/digest.in").size());
    write("juggle/digest.in", read("juggle/digest.in") + "\n--BruskMimeBoundary\n\nSubject: po");
    write("juggle/info.dat", "upto 1\n");
    define("list juggle\ndomain example.org\narchive true\naccess_post anyone\n");
    write("juggle/archive/1.msg", "post 1\n");
    write("drop.old_done", "at " + std::to_string(second) + "\nsent m1@x\narchive 2\ndigest " +
                               std::to_string(digest_before) + "\nsen");

    EXPECT_EQ(drop_split(list_find_name("juggle"), path("drop.old"), M_LIST), 1);
    EXPECT_EQ(sent(), (std::vector<std::string>{"m2@x:post 2", "m1@x:post 3", "m2@x:post 3"}));
    EXPECT_FALSE(std::filesystem::exists(path("drop.old")));
    EXPECT_FALSE(std::filesystem::exists(path("drop.old_done")));
    EXPECT_EQ(read("juggle/archive/1.msg"), "post 1\n");
    EXPECT_NE(read("juggle/archive/2.msg").find("Subject: post 2\n"), std::string::npos);
    EXPECT_NE(read("juggle/archive/3.msg").find("Subject: post 3\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path("juggle/archive/4.msg")));
    EXPECT_NE(read("juggle/info.dat").find("upto 3\n"), std::string::npos) << read("juggle/info.dat");
    std::string digest = read("juggle/digest.in");
    EXPECT_EQ(parts(digest), 3u) << digest;
    EXPECT_EQ(digest.find("Subject: po\n"), std::string::npos) << "the half part is cut off";
    for (int n = 1; n <= 3; n++)
        EXPECT_NE(digest.find("Subject: post " + std::to_string(n) + "\n"), std::string::npos) << digest;
}

TEST_F(BruskProgress, EachMessageDoneIsNotedAndAFreshDropStartsAfresh) {
    write("drop.old", post(1) + post(2));
    Progress p(path("drop.old"));
    EXPECT_EQ(p.at(), 0);
    EXPECT_TRUE(p.begin(static_cast<long>(post(1).size())));
    p.note_sent("M1@x");
    Progress again(path("drop.old"));
    EXPECT_EQ(again.at(), static_cast<long>(post(1).size()));
    EXPECT_TRUE(again.sent("m1@x")) << "addresses compare without regard to case";
    EXPECT_FALSE(again.sent("m2@x"));

    // A journal that names no message start is not trusted: the drop is
    // handled from its first message.
    write("drop.old_done", "at 7\n");
    EXPECT_EQ(drop_split(list_find_name("juggle"), path("drop.old"), M_LIST), 1);
    EXPECT_EQ(sent().size(), 4u);

    // A journal left beside a drop that is gone says nothing of the next one.
    write("drop.old_done", "at 40\nsent m1@x\n");
    write("drop", post(3));
    std::string why;
    EXPECT_EQ(drop_rename(path("drop"), why), path("drop.old"));
    EXPECT_FALSE(std::filesystem::exists(path("drop.old_done")));
}

}  // namespace
