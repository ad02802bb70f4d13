// The list intake: taking a drop, the split into messages, the headers and
// the sender, bounce recognition and removal, and the access rules.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <vector>

#include "brusk/dup.h"
#include "brusk/intake.h"
#include "brusk/msgstate.h"
#include "brusk_fixture.h"
#include "common/dotlock.h"
#include "common/flock.h"
#include "common/libhooks.h"
#include "common/listdrop.h"

using namespace brusk;

namespace {

// The tests work in the directory top with a single list called juggle. They write a drop, a
// message or a members file there, call the intake code and then look at what is left: files,
// logs, counters and the global message.
class BruskIntake : public BruskDir {
protected:
    // Looked up again at each call instead of being kept, because several tests call define more
    // than once and need the list of the latest definition.
    List* juggle() { return list_find_name("juggle"); }
    std::string path(const std::string& name) { return top + "/" + name; }
    // Writes the members file directly, without going through the list code, so a line must
    // already have its final form: u:, f:, p: and t: fields separated by tabs.
    void members(const std::string& lines) { write("juggle/users.lst", lines); }
    // headers - process_headers over a message text; the file is closed again
    void headers(List* list, const std::string& text, int mode = M_LIST) {
        write("msg.txt", text);
        FILE* f = std::fopen(path("msg.txt").c_str(), "r");
        // A fatal assertion leaves this helper only. The calling test would go on and look at
        // whatever message held before.
        ASSERT_NE(f, nullptr);
        // The result is not returned but left in the global message, which the tests read after
        // the call.
        process_headers(list, f, mode);
        std::fclose(f);
    }
};

// One mbox text and the message texts expected from it, in order and without their separator
// lines.
struct SplitCase {
    const char* what;
    std::string drop;
    std::vector<std::string> messages;
};

// A line starting with From separates messages only once the current message has had an empty
// line, that is, after its headers. Until then it is kept as part of the headers, and in the
// middle of a line it is ordinary text.
TEST_F(BruskIntake, SplitsAnMboxIntoItsMessages) {
    // With 1500 characters in front of it, the From is far into its line. A reader that takes long
    // lines in pieces must not treat a later piece as the start of a line.
    const std::string longline(1500, 'x');
    // In the first case ">From here" loses its one quote sign while ">>From there" stays as it is.
    // In the fourth, "From me" directly follows "body" and still splits, since the empty line
    // after "H: 1" is enough. The NUL case gives its lengths, 25 and 12, because a string built
    // from a plain literal would end at the NUL.
    const SplitCase cases[] = {
        {"three messages, a quoted From line",
         "From a@x Mon\nH: 1\n\nbody1\n\nFrom b@x Mon\nH: 2\n\nbody2\n>From here\n>>From there\n\n"
         "From c@x Mon\nH: 3\n\nbody3\n",
         {"H: 1\n\nbody1\n\n", "H: 2\n\nbody2\nFrom here\n>>From there\n\n", "H: 3\n\nbody3\n"}},
        {"a From line among the headers",
         "From a@x Mon\nX: 1\nFrom b@x\nY: 2\n\nbody\n",
         {"X: 1\nFrom b@x\nY: 2\n\nbody\n"}},
        {"a long line holding From further on",
         "From a@x Mon\nH: 1\n\n" + longline + "From z@x\nmore\n",
         {"H: 1\n\n" + longline + "From z@x\nmore\n"}},
        {"From after any empty line of the message",
         "From a@x Mon\nH: 1\n\nbody\nFrom me\nH: 2\n\nsecond\n",
         {"H: 1\n\nbody\n", "H: 2\n\nsecond\n"}},
        {"no line feed at the end", "From a@x Mon\nH: 1\n\nlast", {"H: 1\n\nlast"}},
        {"only a separator", "From a@x Mon\n", {}},
        {"a NUL byte in the body",
         std::string("From a@x Mon\nH: 1\n\nab\0cd\n", 25),
         {std::string("H: 1\n\nab\0cd\n", 12)}},
    };
    for (const SplitCase& c : cases) {
        write("drop.old", c.drop);
        std::vector<std::string> got;
        // The callback runs once per message, with the path of a work file holding just that
        // message. A drop with nothing but a separator gives no call at all, yet the result is
        // still 1.
        ASSERT_EQ(mbox_split(path("drop.old"), path("work"), "juggle",
                             [&](const std::string& work) {
                                 // The text is copied out inside the callback, because the work
                                 // file does not outlast the split.
                                 std::ifstream in(work);
                                 std::stringstream s;
                                 s << in.rdbuf();
                                 got.push_back(s.str());
                             }),
                  1)
            << c.what;
        EXPECT_EQ(got, c.messages) << c.what;
        // The split uses up its input: neither the taken drop nor the work file may remain, even
        // when no message was found.
        EXPECT_FALSE(std::filesystem::exists(path("drop.old"))) << c.what;
        EXPECT_FALSE(std::filesystem::exists(path("work"))) << c.what;
    }
}

// drop_rename returns the new name of the drop, or an empty string if there is nothing to handle.
// The second argument then tells a drop that is absent (no text) from one that is empty or locked.
TEST_F(BruskIntake, TakesADropUnderItsLock) {
    std::string why;
    EXPECT_EQ(drop_rename(path("drop"), why), "");
    EXPECT_EQ(why, "") << "no drop is no reason";

    write("drop", "");
    EXPECT_EQ(drop_rename(path("drop"), why), "");
    EXPECT_EQ(why, "File is empty");

    write("drop", "From a@x\n\nnew\n");
    // The lock is held through a descriptor of this same process. The test relies on it shutting
    // out a second open of the file here, as it would another program.
    int fd = open(path("drop").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(myflock(fd, MYFLOCK_EX), 0);
    EXPECT_EQ(drop_rename(path("drop"), why), "");
    EXPECT_EQ(why, "Cant lock file, must be being written " + path("drop"));
    // Closing the descriptor gives up the lock, so the writer counts as finished from here on.
    close(fd);

    // A drop.old from an earlier turn is handed out before the new drop is touched. Renaming drop
    // over it would lose the mail still in it.
    write("drop.old", "From a@x\n\nleft over\n");
    EXPECT_EQ(drop_rename(path("drop"), why), path("drop.old")) << "a left-over drop goes first";
    EXPECT_EQ(read("drop.old"), "From a@x\n\nleft over\n");
    EXPECT_EQ(read("drop"), "From a@x\n\nnew\n") << "the new drop waits for the next turn";

    // With the left-over gone and the lock free, the same call now renames drop to drop.old,
    // contents unchanged.
    std::filesystem::remove(path("drop.old"));
    EXPECT_EQ(drop_rename(path("drop"), why), path("drop.old"));
    EXPECT_FALSE(std::filesystem::exists(path("drop")));
    EXPECT_EQ(read("drop.old"), "From a@x\n\nnew\n");

    // By now drop itself has been renamed away, so an empty drop.old leaves nothing to take and
    // the result is empty.
    write("drop.old", "");
    EXPECT_EQ(drop_rename(path("drop"), why), "");
    EXPECT_FALSE(std::filesystem::exists(path("drop.old"))) << "an empty left-over is removed";
}

TEST_F(BruskIntake, WithALockIdTheDropIsDotLockedToo) {
    settings("lock_id here\n");
    // The id is set for the whole process, apart from the lock_id setting, so the test has to set
    // both.
    dotlock_setid("here");
    write("drop", "From a@x\n\nmail\n");
    write("drop.lock_1_there", "");  // another server's lock
    // The foreign lock is made as a hard link from the other server's own file to drop.lock. That
    // leaves two names, and both are removed below to free the drop.
    ASSERT_EQ(link(path("drop.lock_1_there").c_str(), path("drop.lock").c_str()), 0);
    std::string why;
    EXPECT_EQ(drop_rename(path("drop"), why), "");
    // A dot lock held elsewhere gives the same reason text as the file lock in the test before.
    EXPECT_EQ(why, "Cant lock file, must be being written " + path("drop"));
    std::filesystem::remove(path("drop.lock"));
    std::filesystem::remove(path("drop.lock_1_there"));
    EXPECT_EQ(drop_rename(path("drop"), why), path("drop.old"));
    EXPECT_FALSE(std::filesystem::exists(path("drop.lock"))) << "the lock is let go at once";
    // Cleared again, since the id would otherwise stay set for the tests that run after this one.
    dotlock_setid("");
}

// Backups are collected in a file ending in _b1, and the size is compared after adding. 30 bytes
// stay below 50; another 30 make 60, so the file with both parts becomes _b2 and no _b1 is left.
TEST_F(BruskIntake, BackupsRollOverAtTheLimit) {
    settings("brusk_backup_size 50\n");
    write("t.old", std::string(30, 'a'));
    EXPECT_EQ(file_backup(path("t.old")), 1);
    EXPECT_EQ(read("t.old_b1"), std::string(30, 'a'));
    write("t.old", std::string(30, 'b'));
    EXPECT_EQ(file_backup(path("t.old")), 1);
    EXPECT_FALSE(std::filesystem::exists(path("t.old_b1")));
    EXPECT_EQ(read("t.old_b2"), std::string(30, 'a') + std::string(30, 'b'));

    settings("brusk_backup_size -1\n");
    // The result is 1 here as well, so a caller cannot tell from it whether a backup was made. The
    // _b1 file was already gone before this call, so finding one would mean a new backup.
    EXPECT_EQ(file_backup(path("t.old")), 1);
    EXPECT_FALSE(std::filesystem::exists(path("t.old_b1"))) << "a negative limit makes no backup";
}

// Header lines and the address that should end up in message.h_user.
struct SenderCase {
    const char* headers;
    const char* user;
};

TEST_F(BruskIntake, SenderIsResentFromThenReplyToThenFrom) {
    define("list juggle\ndomain example.org\n");
    // Resent-From beats Reply-To, which beats From, whatever their order in the message. Header
    // names match in any case, and of two From lines the later one counts. An empty From gives an
    // empty user.
    const SenderCase cases[] = {
        {"From: Ann <ann@example.org>\n", "ann@example.org"},
        {"From: ann@example.org\nReply-To: \"Bob\" <bob@example.org>\n", "bob@example.org"},
        {"From: ann@example.org\nReply-To: bob@example.org\nResent-From: Cy <cy@example.org>\n", "cy@example.org"},
        {"FROM: first@example.org\nfrom: second@example.org\n", "second@example.org"},
        {"From:\n", ""},
    };
    for (const SenderCase& c : cases) {
        // A Subject line follows the tested headers, so its value also shows that reading went on
        // past the sender lines.
        headers(juggle(), std::string(c.headers) + "Subject: hi\n\nbody\n");
        EXPECT_EQ(message.h_user, c.user) << c.headers;
        EXPECT_FALSE(message.isbounce) << c.headers;
        EXPECT_EQ(message.h_subject, "hi");
    }
}

TEST_F(BruskIntake, HeadersStopAtTheBodyAndShortLinesGiveEmptyValues) {
    define("list juggle\n");
    // "Subject:x" has no blank after the colon and gives an empty value, not x. The From line
    // after the empty line belongs to the body and must not set h_from.
    headers(juggle(), "Subject:x\nTo:\nContent-Type: text/plain\n\nFrom: body@example.org\n");
    EXPECT_EQ(message.h_subject, "");
    EXPECT_EQ(message.h_to, "");
    EXPECT_EQ(message.h_content, "text/plain");
    EXPECT_EQ(message.h_from, "") << "a body line is no header";
}

// Message headers, further lines for the list definition, and whether the message should be taken
// for a bounce.
struct BounceCase {
    const char* headers;
    const char* lists_extra;
    bool bounce;
};

TEST_F(BruskIntake, RecognisesBouncesAndLoops) {
    // An empty Return-Path marks a bounce, and so does an X-Mailing-List naming this list,
    // compared with case: JUGGLE does not match. A mailer-daemon counts in From or Return-Path and
    // in any case. A postmaster counts only if the subject also speaks of mail status, so "hello"
    // passes. Either check can be switched off per list.
    const BounceCase cases[] = {
        {"From: ann@example.org\nSubject: hi\n", "", false},
        {"From: ann@example.org\nReturn-Path: <>\n", "", true},
        {"From: ann@example.org\nReturn-Path: <ann@example.org>\n", "", false},
        {"From: ann@example.org\nX-Mailing-List: juggle@example.org\n", "", true},
        {"From: ann@example.org\nX-Mailing-List: JUGGLE@example.org\n", "", false},
        {"From: other-request@example.org\n", "", true},
        {"From: MAILER-DAEMON@example.org\n", "", true},
        {"From: mailer-daemon@example.org\n", "skip_mailer_check true\n", false},
        {"From: ann@example.org\nReturn-Path: <Mailer-Daemon@example.org>\n", "", true},
        {"From: postmaster@example.org\nSubject: hello\n", "", false},
        {"From: postmaster@example.org\nSubject: Mail Status report\n", "", true},
        {"From: postmaster@example.org\nSubject: Mail Status report\n", "skip_postmaster_check true\n", false},
        {"From: ann@example.org\nReturn-Path: <postmaster@example.org>\nSubject: mail status\n", "", true},
    };
    for (const BounceCase& c : cases) {
        // The list is defined anew for each case, so a skip setting from one case does not reach
        // the next.
        define(std::string("list juggle\ndomain example.org\n") + c.lists_extra);
        headers(juggle(), std::string(c.headers) + "\nbody\n");
        EXPECT_EQ(message.isbounce, c.bounce) << c.headers << c.lists_extra;
    }
    // With this setting a -request sender, which was a bounce in the table above, is accepted.
    settings("brusk_accept_from_request true\nhost_domain example.org\n");
    define("list juggle\ndomain example.org\n");
    headers(juggle(), "From: other-request@example.org\n\n");
    EXPECT_FALSE(message.isbounce) << "brusk_accept_from_request";
    // Without a list the loop check compares with the general address, listserv at host_domain.
    headers(nullptr, "From: x@example.org\nX-Mailing-List: listserv@example.org\n\n", M_MAISER);
    EXPECT_TRUE(message.isbounce) << "the general address's own loop";
}

TEST_F(BruskIntake, BounceBodyRemovesTheMemberItNames) {
    define("list juggle\ndomain example.org\nbounce_remove true\nlog_bounce true\n");
    members("u:ann@example.org\tf:\tp:\tt:0\nu:bob@example.org\tf:\tp:\tt:0\n");
    // ann is named twice and stays: the 450 line does not remove her, and neither does the last
    // line once the 550 line has removed bob.
    write("bounce.txt",
          "Return-Path: <>\nFrom: MAILER-DAEMON@example.org\n\nSome text\n450 <ann@example.org> later\n"
          "550 <bob@example.org>... User unknown\nFor ann@example.org\n");
    EXPECT_EQ(process_file(juggle(), path("bounce.txt"), M_BOUNCE), 1);
    EXPECT_FALSE(std::filesystem::exists(path("bounce.txt")));
    EXPECT_EQ(read("juggle/users.lst"), "u:ann@example.org\tf:\tp:\tt:0\n");
    // The log has the line that caused the removal, marked with #, and the removed address below
    // it.
    EXPECT_EQ(read("juggle/removed.log"), "# 550 <bob@example.org>... User unknown\nbob@example.org\n");
    EXPECT_NE(read("bounces.log").find("-------------\nSome text\n"), std::string::npos);
    // One message raises two counters: a bounce was handled and a member left.
    EXPECT_EQ(juggle()->stats_n[S_BOUNCES], 1);
    EXPECT_EQ(juggle()->stats_n[S_LEFT], 1);

    // process_file removed the earlier bounce.txt, so it is written again. This line has no reply
    // code and no angle brackets, and still removes ann.
    write("bounce.txt", "Return-Path: <>\n\nFor ann@example.org, gone\n");
    process_file(juggle(), path("bounce.txt"), M_BOUNCE);
    EXPECT_EQ(read("juggle/users.lst"), "");
    EXPECT_EQ(read("juggle/removed.log"),
              "# 550 <bob@example.org>... User unknown\nbob@example.org\n"
              "# For ann@example.org, gone\nann@example.org\n");

    // An address that is not on the list changes nothing and is only reported in the log.
    write("bounce.txt", "Return-Path: <>\n\n550 <nobody@example.org>\n");
    process_file(juggle(), path("bounce.txt"), M_BOUNCE);
    EXPECT_NE(logtext().find("User (nobody@example.org) not found in list (juggle)"), std::string::npos);
}

// The same kind of 550 line as above, but the list does not set bounce_remove, so the members file
// must stay unchanged.
TEST_F(BruskIntake, BouncesWithoutBounceRemoveRemoveNobody) {
    define("list juggle\ndomain example.org\n");
    members("u:bob@example.org\tf:\tp:\tt:0\n");
    write("bounce.txt", "Return-Path: <>\n\n550 <bob@example.org> unknown\n");
    process_file(juggle(), path("bounce.txt"), M_LIST);
    EXPECT_EQ(read("juggle/users.lst"), "u:bob@example.org\tf:\tp:\tt:0\n");
    // The message came in as a post and is counted as one, although it is recognised as a bounce
    // and ignored.
    EXPECT_EQ(juggle()->stats_n[S_LIST], 1);
    EXPECT_EQ(juggle()->stats_n[S_BOUNCES], 1) << "a bounce at the post address counts as one too";
    EXPECT_NE(logtext().find("Ignoring message that appears to be a bounce"), std::string::npos);
}

TEST_F(BruskIntake, ADropOfBouncesIsTakenSplitAndHandledInOrder) {
    settings("drop_path " + top + "/drops\nhash_spool 1\n");
    define("list juggle\ndomain example.org\nbounce_remove true\n");
    members("u:a@example.org\tf:\tp:\tt:0\nu:b@example.org\tf:\tp:\tt:0\nu:c@example.org\tf:\tp:\tt:0\n");
    ListDrops d;
    // The test asks list_drop_paths for the file name instead of building it, so it does not
    // depend on how the spool directories are hashed.
    ASSERT_EQ(list_drop_paths(top + "/drops", "juggle", "example.org", 0, "", 1, d), 1);
    std::string drop;
    // An empty line goes before each message except the first. The three members are named in the
    // order a, b, c, which is checked again in the log below.
    for (const char* who : {"a", "b", "c"})
        drop += std::string(drop.empty() ? "" : "\n") + "From MAILER-DAEMON Mon Dec 1\nReturn-Path: <>\n\n550 <" + who +
                "@example.org> unknown\n";
    // The directory of the drop must exist first, as opening a file for writing does not create
    // it.
    std::filesystem::create_directories(std::filesystem::path(d.bounce).parent_path());
    // The stream is a temporary and closes at the end of this statement, so the drop is completely
    // written before check_newmail looks for it.
    std::ofstream(d.bounce) << drop;
    // This one call goes the whole way: it takes the drop, backs it up, splits it and handles the
    // three messages as bounces.
    check_newmail();
    EXPECT_FALSE(std::filesystem::exists(d.bounce));
    EXPECT_FALSE(std::filesystem::exists(d.bounce + ".old"));
    EXPECT_EQ(read("juggle/users.lst"), "");
    EXPECT_EQ(read("juggle/removed.log"),
              "# 550 <a@example.org> unknown\na@example.org\n# 550 <b@example.org> unknown\nb@example.org\n"
              "# 550 <c@example.org> unknown\nc@example.org\n");
    EXPECT_EQ(juggle()->stats_n[S_BOUNCES], 3);
    std::ifstream backup(d.bounce + ".old_b1");
    EXPECT_TRUE(backup.good()) << "the taken drop was backed up";
}

TEST_F(BruskIntake, TheHourlyLimitDropsASendersExtraMessages) {
    define("list juggle\ndomain example.org\nmax_per_user 2\n");
    lib_clock_fake(true, 2100000000);
    // Called after the clock is set, so the counted hour begins at the fake time and the steps of
    // 3599 and 3600 seconds below are exact.
    hourly_subtract();
    // process_file removes its input, so the message is written anew for every call.
    auto one = [&]() {
        write("m.txt", "From: limit@example.org\nSubject: again\n\nhello\n");
        process_file(juggle(), path("m.txt"), M_BOUNCE);
    };
    // The limit is 2, so the first two messages pass and the third is the first to be dropped.
    for (int i = 0; i < 3; i++) one();
    EXPECT_EQ(juggle()->stats_n[S_LOOP], 1);
    EXPECT_NE(logtext().find("Too many messages from that user limit@example.org, ignoring message"),
              std::string::npos);
    // One second short of an hour nothing is cleared, and a fourth message is dropped too.
    lib_clock_fake(true, 2100000000 + 3599);
    hourly_subtract();
    one();
    EXPECT_EQ(juggle()->stats_n[S_LOOP], 2) << "still the same hour";
    // At a full hour the counts are cleared. The two messages that follow are numbers 1 and 2
    // again and stay within the limit.
    lib_clock_fake(true, 2100000000 + 3600);
    hourly_subtract();
    one();
    one();
    EXPECT_EQ(juggle()->stats_n[S_LOOP], 2) << "counted from 1 again after the reset";
    // The fake clock holds for the whole process and has to be given back for later tests.
    lib_clock_fake(false);
}

TEST_F(BruskIntake, APostThatCannotBeRewrittenIsKept) {
    define("list juggle\ndomain example.org\n");
    members("u:ann@example.org\tf:\tp:\tt:0\n");
    std::filesystem::create_directory(path("cur.tmp"));  // the work copy cannot be written
    const std::string post = "From: ann@example.org\nSubject: keep me\n\nhello\n";
    write("m.txt", post);
    // The result is 1 and the input is removed even though the post failed: the text is not lost,
    // because a copy is held in the list's directory.
    EXPECT_EQ(process_file(juggle(), path("m.txt"), M_LIST), 1);
    EXPECT_FALSE(std::filesystem::exists(path("m.txt")));
    std::vector<std::string> held;
    // Only the start of the file name is known here; rfind with position 0 checks for exactly that
    // prefix.
    for (const auto& e : std::filesystem::directory_iterator(path("juggle")))
        if (e.path().filename().string().rfind("held.", 0) == 0) held.push_back(e.path().filename().string());
    // Fatal, because held[0] is read next and must exist.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(read("juggle/" + held[0]), post);
    EXPECT_NE(logtext().find("Post could not be sent, kept as"), std::string::npos);
}

struct MatchCase {
    const char* patterns;
    const char* text;
    bool match;
};

TEST_F(BruskIntake, PatternListsLetTheLastMatchDecide) {
    const MatchCase cases[] = {
        {"*@example.org", "ann@example.org", true},
        {"*@EXAMPLE.org", "Ann@Example.ORG", true},
        {"*@example.org,!bob@example.org", "bob@example.org", false},
        {"*@example.org,!bob@example.org", "ann@example.org", true},
        {"!bob@example.org,*@example.org", "bob@example.org", true},
        {"*@other.org", "ann@example.org", false},
        {"", "ann@example.org", false},
        {"ann@example.org,", "ann@example.org", true},
        {"*", "anything", true},
    };
    for (const MatchCase& c : cases) EXPECT_EQ(match_list(c.patterns, c.text), c.match) << c.patterns << " " << c.text;
}

// An empty rule means that the definition has no access_post line at all. The reason must match to
// the letter, and is empty for a sender who is allowed.
struct AccessCase {
    const char* rule;  // access_post
    const char* sender;
    int allowed;
    const char* reason;
};

TEST_F(BruskIntake, AccessRulesForEachKindOfSender) {
    const AccessCase cases[] = {
        {"", "ann@example.org", 1, ""},
        {"", "dan@example.org", 0, "dan@example.org is currently disabled so cannot post, possibly you have not "
                                   "responded to the cookie yet"},
        {"", "stranger@example.org", 0, "stranger@example.org is not a member of the list"},
        {"", "ANN@mail.example.org", 1, ""},
        {"", "bad@example.org", 0, ""},
        {"member", "mod@example.org", 0, "mod@example.org is not a member of the list"},
        {"moderator", "mod@example.org", 1, ""},
        {"moderator", "ann@example.org", 0, "ann@example.org is not a list moderator"},
        {"anyone", "stranger@example.org", 1, ""},
        {"anyone", "bad@example.org", 0, ""},
        {"Noone", "mod@example.org", 0, "this action is not allowed on this group by anyone"},
        {"password", "mod@example.org", 0, "mod@example.org does not match the access rules for this action"},
        {"*@example.org,!ann@example.org", "dan@example.org", 1, ""},
        {"*@example.org,!ann@example.org", "ann@example.org", 0,
         "ann@example.org does not match the access rules for this action"},
    };
    for (const AccessCase& c : cases) {
        define(std::string("list juggle\ndomain example.org\nmoderator mod@example.org\naccess_block bad@*\n") +
               (*c.rule ? std::string("access_post ") + c.rule + "\n" : std::string()));
        // The 2 in dan's t: field marks him as disabled; ann and bad are ordinary members.
        members("u:ann@example.org\tf:\tp:\tt:0\nu:dan@example.org\tf:\tp:123\tt:2\nu:bad@example.org\tf:\tp:\tt:0\n");
        // Cleared for each case, as an approval or a sender left from before could change the
        // outcome.
        message = MsgState{};
        message.h_user = c.sender;
        std::string reason;
        EXPECT_EQ(access_test(juggle(), c.sender, A_POST, reason), c.allowed) << c.rule << " " << c.sender;
        EXPECT_EQ(reason, c.reason) << c.rule << " " << c.sender;
    }
    message = MsgState{};
    message.isapproved = true;
    std::string reason;
    EXPECT_EQ(access_test(juggle(), "stranger@example.org", A_POST, reason), 1) << "the password allows all";
}

// access_forward gives 1 when a request should go to the moderator instead of being refused. That
// holds for a moderator or password rule and a sender who is neither moderator nor approved.
// Actions without such a rule, here A_WHO and A_GET, give 0.
TEST_F(BruskIntake, ModeratedActionsGoToTheModerator) {
    define("list juggle\ndomain example.org\nmoderator mod@example.org\naccess_post moderator\n"
           "access_join password\n");
    message = MsgState{};
    EXPECT_EQ(access_forward(juggle(), "ann@example.org", A_POST), 1);
    EXPECT_EQ(access_forward(juggle(), "mod@example.org", A_POST), 0);
    EXPECT_EQ(access_forward(juggle(), "ann@example.org", A_JOIN), 1);
    EXPECT_EQ(access_forward(juggle(), "ann@example.org", A_WHO), 0);
    EXPECT_EQ(access_forward(juggle(), "ann@example.org", A_GET), 0);
    message.isapproved = true;
    EXPECT_EQ(access_forward(juggle(), "ann@example.org", A_POST), 0);
}

}  // namespace
