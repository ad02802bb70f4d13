// Tests of the logger: the line frame and cut, replies, the level filter,
// sendlog channels, rotation, and the day change under a fake clock.
#include "tolmar/util/maillib.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/unit/tolmar_lib_fixture.h"
#include "tolmar/util/dates.h"
#include "tolmar/delivery/misc.h"
#include "tolmar/util/stats.h"

using namespace tolmar;
using tolmar_test::chan_text;
using tolmar_test::file_exists;
using tolmar_test::read_file;
using tolmar_test::SupportTest;

namespace {

constexpr int kMod = LM_CMD;

// The text part of every main-log line, without the stamps.
std::vector<std::string> texts(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) out.push_back(line.size() > 15 ? line.substr(15) : line);
    return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// is_stamp - "%02d/%02d %02d:%02d:%02d" at the start of s
bool is_stamp(const std::string& s) {
    const char* form = "dd/dd dd:dd:dd";
    if (s.size() < 14) return false;
    for (int i = 0; i < 14; ++i) {
        if (form[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != form[i]) return false;
    }
    return true;
}

std::vector<std::string> g_stats_days;
void record_stats(const char* ddmm, int final) {
    if (final == 1) g_stats_days.emplace_back(ddmm);
}

int g_closing = -1;
int closing(int c) { return c == g_closing ? 1 : 0; }

// A channel writer that logs while it writes, as the TCP layer may.
int logging_writer(int c, const char* text) {
    tolmar_test::capture_chan(c, text);
    xmsg(LL_ALWAYS, kMod, 999, "writer busy on %d", c);
    return 0;
}

class TolmarLogger : public tolmar_test::UtcTest {
protected:
    void SetUp() override {
        UtcTest::SetUp();
        g_stats_days.clear();
        g_closing = -1;
    }
    void hooks(int (*writer)(int, const char*) = tolmar_test::capture_chan) {
        log_hooks h;
        h.chan_write = writer;
        h.chan_isclosing = closing;
        h.write_stats = record_stats;
        log_set_hooks(h);
    }
};

}  // namespace

TEST_F(TolmarLogger, LinesAreCutAndKeptOnOneLine) {
    start_log();
    std::string exact(1980, 'a'), over(1981, 'b');
    xmsg(LL_ALWAYS, kMod, 1, "%s", exact.c_str());
    xmsg(LL_ALWAYS, kMod, 2, "%s", over.c_str());
    xmsg(LL_ALWAYS, kMod, 3, "one\r\ntwo\nthree\x1b[2Jfour");
    xmsg(LL_ALWAYS, kMod, 4, "ends in two\n\n");
    auto t = texts(main_log());
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0], exact);
    EXPECT_EQ(t[1], std::string(1980, 'b') + "[long line]  ");
    EXPECT_EQ(t[2], "one  two three?[2Jfour");
    EXPECT_EQ(t[3], "ends in two ");
    std::istringstream in(main_log());
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_TRUE(is_stamp(line)) << line;
        EXPECT_EQ(line[14], ' ');
    }
}

// Every byte value, at every place within the line's eight-byte steps.
TEST_F(TolmarLogger, EveryByteBecomesPrintable) {
    start_log();
    std::string all, want;
    for (int b = 1; b < 256; ++b) {
        all += static_cast<char>(b);
        want += b == '\n' || b == '\r' ? ' ' : b == '\t' || (b >= 0x20 && b != 0x7f) ? static_cast<char>(b) : '?';
    }
    for (int shift = 0; shift < 8; ++shift) {
        std::string pad(static_cast<size_t>(shift), 'x');
        xmsg(LL_ALWAYS, kMod, 1, "%s%s.", pad.c_str(), all.c_str());
        auto t = texts(main_log());
        ASSERT_EQ(t.size(), static_cast<size_t>(shift) + 1);
        EXPECT_EQ(t.back(), pad + want + ".") << shift;
    }
}

// The bytes past the line's last whole step, for every length of it.
TEST_F(TolmarLogger, ControlBytesAfterTheLastStepBecomePrintable) {
    start_log();
    int n = 0;
    for (size_t len = 1; len <= 24; ++len)
        for (char bad : {'\x01', '\x7f', '\x1f'}) {
            std::string line(len - 1, 'a');
            xmsg(LL_ALWAYS, kMod, 1, "%s%c", line.c_str(), bad);
            auto t = texts(main_log());
            ASSERT_EQ(t.size(), static_cast<size_t>(++n));
            EXPECT_EQ(t.back(), line + "?") << len;
        }
}

TEST_F(TolmarLogger, RepliesGoToTheirChannelOnly) {
    start_log();
    xmsg(-7, kMod, 1, "%s", "250 100% sure\r\nINJECTED");
    xmsg(0, kMod, 2, "220 channel zero");
    EXPECT_EQ(chan_text(7), "250 100% sure  INJECTED\r\n");
    EXPECT_EQ(chan_text(0), "220 channel zero\r\n");
    EXPECT_EQ(main_log(), "");
    EXPECT_EQ(panicloc, 0);  // replies are not kept in the panic ring
}

TEST_F(TolmarLogger, LevelFilterAndPanicRing) {
    start_log();
    hooks();
    lib_addmonitor(4);
    xmsg(LL_INFO, kMod, 1, "info at error level");
    xmsg(LL_DEBUG, kMod, 2, "debug at error level");
    EXPECT_EQ(main_log(), "");
    EXPECT_EQ(chan_text(4), "");
    EXPECT_STREQ(panicbf[0], "info at error level");
    EXPECT_STREQ(panicbf[1], "debug at error level");

    verbose = 1;
    xmsg(LL_INFO, kMod, 3, "info at info level");
    EXPECT_TRUE(has(main_log(), "info at info level"));
    EXPECT_EQ(chan_text(4), "");  // level 1 never reaches sendlog channels

    debose = 1;
    xmsg(LL_DEBUG, kMod, 4, "debug line");
    xmsg(LL_ALWAYS, kMod, 5, "tcp=03: >>> data line");
    EXPECT_TRUE(has(main_log(), "tcp=03: >>> data line"));
    std::string sent = chan_text(4);
    ASSERT_EQ(sent.size(), 4 + 14 + 13u) << sent;
    EXPECT_EQ(sent.substr(0, 4), "log ");
    EXPECT_TRUE(is_stamp(sent.substr(4)));
    EXPECT_EQ(sent.substr(18), " debug line\r\n");

    // panic slots keep 79 characters
    xmsg(LL_INFO, kMod, 6, "%s", std::string(100, 'z').c_str());
    EXPECT_EQ(std::string(panicbf[panicloc - 1]), std::string(79, 'z'));
}

TEST_F(TolmarLogger, SendlogChannels) {
    start_log();
    hooks(logging_writer);
    lib_addmonitor(4);
    lib_addmonitor(4);
    lib_addmonitor(6);
    EXPECT_EQ(lib_ismonitor(4), 1);
    lib_monitors(9);
    EXPECT_EQ(chan_text(9), "Channel 04 receiving sendlog updates\r\nChannel 06 receiving sendlog updates\r\n");

    tolmar_test::chan_out().clear();
    xmsg(LL_ALWAYS, kMod, 1, "to everyone");
    // the writer's own lines reach the log but no sendlog channel
    EXPECT_TRUE(has(main_log(), "writer busy on 4"));
    EXPECT_TRUE(has(main_log(), "writer busy on 6"));
    EXPECT_FALSE(has(chan_text(4), "writer busy"));
    EXPECT_TRUE(has(chan_text(6), "to everyone"));

    g_closing = 4;
    xmsg(LL_ALWAYS, kMod, 2, "after close");
    EXPECT_EQ(lib_ismonitor(4), 0);
    EXPECT_TRUE(has(chan_text(6), "after close"));
    lib_removemon(6);
    tolmar_test::chan_out().clear();
    lib_monitors(9);
    EXPECT_EQ(chan_text(9), "No sendlog channels open\r\n");

    for (int c = 0; c < 150; ++c) lib_addmonitor(c);
    EXPECT_EQ(lib_ismonitor(99), 1);
    EXPECT_EQ(lib_ismonitor(100), 0);
}

namespace {
int g_echoes = 0;
// A channel writer that answers every reply with another reply.
int echoing_writer(int c, const char* text) {
    ++g_echoes;
    xmsg(-c, kMod, 998, "echo of %s", text);
    return 0;
}
}  // namespace

TEST_F(TolmarLogger, MessagesAboutMessagesEnd) {
    start_log();
    hooks(echoing_writer);
    g_echoes = 0;
    xmsg(-2, kMod, 1, "first");
    EXPECT_GT(g_echoes, 1);
    EXPECT_LT(g_echoes, 10);
    xmsg(LL_ALWAYS, kMod, 2, "the logger still works");
    EXPECT_TRUE(has(main_log(), "the logger still works"));
}

TEST_F(TolmarLogger, RotationOnRequestAndBySize) {
    start_log("max_loglen 0\n");
    for (int i = 0; i < 40; ++i) xmsg(LL_ALWAYS, kMod, 1, "%s", std::string(100, 'x').c_str());
    EXPECT_FALSE(file_exists(dir + "tolmar1.log"));  // limit 0: never by size
    EXPECT_EQ(set_rotate(), 0);
    EXPECT_EQ(set_rotate(), 1);
    xmsg(LL_ALWAYS, kMod, 2, "last old line");
    xmsg(LL_ALWAYS, kMod, 3, "first new line");
    EXPECT_TRUE(has(read_file(dir + "tolmar1.log"), "last old line"));
    std::istringstream fresh(main_log());
    std::string l1, l2, l3, rest;
    std::getline(fresh, l1);
    std::getline(fresh, l2);
    std::getline(fresh, l3);
    EXPECT_EQ(l1.rfind("*** TOLMAR v 2.9x5 logfile commenced on ", 0), 0u) << l1;
    EXPECT_EQ(l1.size(), 40 + 31 + 25u) << l1;  // the rcvd_date text, then the build
    EXPECT_EQ(l1.substr(71), " (unix build Sep 24 2001)");
    EXPECT_EQ(l2, "** loglevel error");
    EXPECT_TRUE(is_stamp(l3));
    EXPECT_EQ(l3.substr(14), " first new line");
    EXPECT_FALSE(std::getline(fresh, rest));

    // max_loglen 1: rotated once the file holds more than 1 KB
    start_log("max_loglen 1\n");
    for (int i = 0; i < 25; ++i) xmsg(LL_ALWAYS, kMod, 4, "%s", std::string(100, 'y').c_str());
    EXPECT_TRUE(has(read_file(dir + "tolmar1.log"), "yyyy"));
    EXPECT_LT(main_log().size(), 2048u + 200);
}

TEST_F(TolmarLogger, SwitchLogsKeepsNumberedGenerations) {
    struct { const char* setting; int kept; } cases[] = {
        {"", 3}, {"rotated_logs 1\n", 3}, {"rotated_logs 2\n", 3}, {"rotated_logs 6\n", 6},
    };
    for (const auto& c : cases) {
        conf(c.setting);
        std::string base = dir + "gen/";
        std::system(("rm -rf '" + base + "'").c_str());
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        for (int round = 0; round < 9; ++round) {
            std::ofstream(base + "tolmar.log") << "round " << round;
            std::string feedback = "stale";
            lib_switchlogs(base + "tolmar.log", &feedback);
            EXPECT_EQ(feedback, "");
        }
        for (int k = 1; k <= c.kept; ++k)
            EXPECT_EQ(read_file(base + "tolmar" + std::to_string(k) + ".log"), "round " + std::to_string(9 - k))
                << c.setting << " generation " << k;
        EXPECT_FALSE(file_exists(base + "tolmar" + std::to_string(c.kept + 1) + ".log")) << c.setting;
        EXPECT_FALSE(file_exists(base + "tolmar.log"));
    }

    // names without an extension, and a dot in a directory name
    conf();
    std::string d = dir + "a.d/";
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    std::ofstream(d + "copies") << "c";
    lib_switchlogs(d + "copies", nullptr);
    EXPECT_EQ(read_file(d + "copies1"), "c");

    // a failed rename is reported through the feedback only
    ASSERT_EQ(mkdir((d + "x3.log").c_str(), 0700), 0);
    std::ofstream(d + "x3.log/keep") << "";
    std::ofstream(d + "x2.log") << "";
    std::ofstream(d + "x.log") << "";
    std::string feedback;
    lib_switchlogs(d + "x.log", &feedback);
    EXPECT_EQ(feedback.rfind("** Error renaming " + d + "x2.log to " + d + "x3.log: ", 0), 0u) << feedback;
    EXPECT_EQ(feedback.back(), '\n');
}

TEST_F(TolmarLogger, DayChangeWritesStatsAndPurges) {
    struct tm tm = {};
    tm.tm_year = 2021 - 1900;
    tm.tm_mon = 5;  // June
    tm.tm_mday = 4;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    lib_clock_fake(true, timegm(&tm));
    start_log();
    hooks();
    // day files of 14 days before 5 June, to be purged at the change
    for (const char* ext : {".log", ".sta", ".dmp"}) std::ofstream(dir + "vk2205" + ext) << "old";
    std::ofstream(dir + "vk2005.log") << "older";

    xmsg(LL_DAY, kMod, 1, "received date x from <a@b> to <c@d> size 000000001 msgid 1 ipnum 10.0.0.1");
    EXPECT_TRUE(g_stats_days.empty());  // the first line after start-up writes no statistics
    std::string day1 = read_file(dir + "vk0406.log");
    EXPECT_EQ(day1, "04/06 23:59:00 received date x from <a@b> to <c@d> size 000000001 msgid 1 ipnum 10.0.0.1\n");
    EXPECT_TRUE(has(main_log(), "04/06 23:59:00 received date"));

    lib_clock_advance_ms(120 * 1000);
    xmsg(LL_ALWAYS, kMod, 2, "not a day line");
    EXPECT_TRUE(file_exists(dir + "vk2205.log"));  // only a level-5 line changes the day
    xmsg(LL_DAY, kMod, 3, "deliver  date y");
    EXPECT_EQ(g_stats_days, std::vector<std::string>{"0406"});
    EXPECT_EQ(read_file(dir + "vk0506.log"), "05/06 00:01:00 deliver  date y\n");
    for (const char* ext : {".log", ".sta", ".dmp"}) EXPECT_FALSE(file_exists(dir + "vk2205" + ext)) << ext;
    EXPECT_TRUE(file_exists(dir + "vk2005.log"));  // only one day is purged per change

    // log_days 3: the files of four days before
    conf("log_days 3\n");
    std::ofstream(dir + "vk0206.log") << "x";
    lib_clock_advance_ms(86400 * 1000L);
    xmsg(LL_DAY, kMod, 4, "sent     date z");
    EXPECT_EQ(g_stats_days.back(), "0506");
    EXPECT_FALSE(file_exists(dir + "vk0206.log"));
}

// The main log, the day log (read by the management client's statistics),
// the day statistics and the dump file are for the mail system alone; an
// old main log open to everyone is narrowed at the next start.
TEST_F(TolmarLogger, LogFilesAreForTheMailSystemOnly) {
    std::ofstream(dir + "tolmar.log") << "old\n";
    ASSERT_EQ(chmod((dir + "tolmar.log").c_str(), 0644), 0);
    start_log();
    hooks();
    xmsg(LL_DAY, kMod, 1, "received date x from <a@b> to <c@d> size 000000001 msgid 1 ipnum 10.0.0.1");
    stats_dump();
    write_stats(dlog_date().c_str(), 0);
    log_flush();
    struct Case {
        std::string path;
        mode_t mode;
    };
    const Case cases[] = {
        {log_main_path(), 0600},
        {log_day_path(), 0640},
        {dir + "vk" + dlog_date() + ".dmp", 0600},
        {dir + "vk" + dlog_date() + ".sta", 0600},
    };
    for (const auto& c : cases) {
        struct stat st;
        ASSERT_EQ(stat(c.path.c_str(), &st), 0) << c.path;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
    }
}

TEST_F(TolmarLogger, FlushingModeOpensPerLine) {
    conf();
    flushlog = 1;
    msg_init();
    xmsg(LL_ALWAYS, kMod, 1, "flushed line");
    xmsg(LL_DAY, kMod, 2, "flushed day line");
    EXPECT_FALSE(log_main_isopen());
    EXPECT_TRUE(has(main_log(), "flushed line"));
    EXPECT_TRUE(has(read_file(log_day_path()), "flushed day line"));
    for (int fd = 3; fd < 64; ++fd) EXPECT_EQ(fd_isopen(fd), 0) << fd;

    // a line logged by the sendlog writer while the main log is open for
    // this line shares that stream, and nothing stays open afterwards
    hooks(logging_writer);
    lib_addmonitor(4);
    xmsg(LL_ALWAYS, kMod, 3, "outer line");
    EXPECT_TRUE(has(main_log(), "outer line"));
    EXPECT_TRUE(has(main_log(), "writer busy on 4"));
    EXPECT_FALSE(log_main_isopen());
    for (int fd = 3; fd < 64; ++fd) EXPECT_EQ(fd_isopen(fd), 0) << fd;
}

TEST_F(TolmarLogger, LibraryMessagesAtInfoLevel) {
    start_log();
    log_install_lib_hooks();
    lib_emsg("library error");
    EXPECT_EQ(main_log(), "");  // msgwrap lines are level 1
    verbose = 1;
    lib_emsg("library error");
    EXPECT_TRUE(has(main_log(), "library error"));
    lib_set_msg_hooks(nullptr, nullptr, nullptr);

    std::string huge(5000, 'h');
    EXPECT_EQ(msgwrap("%s", huge.c_str()), 0);
    auto t = texts(main_log());
    EXPECT_TRUE(has(main_log(), "*** Error *** vsprintf past end of buffer"));
    EXPECT_EQ(t.back(), std::string(1980, 'h') + "[long line]  ");
    std::string twothousand(2000, 'k');
    msgwrap("%s", twothousand.c_str());
    EXPECT_EQ(texts(main_log()).back(), std::string(1980, 'k') + "[long line]  ");
    EXPECT_FALSE(filemsg().empty());
}

// While the loop runs, a pass's lines are written together at its end: a
// fork writes them first (the child never repeats them), and rotation by
// size counts what is gathered.
TEST_F(TolmarLogger, LinesOfAPassAreWrittenTogether) {
    start_log("max_loglen 1\n");
    log_batch(true);
    xmsg(LL_DAY, kMod, 2, "gathered day line");
    xmsg(LL_ALWAYS, kMod, 1, "gathered one");
    EXPECT_FALSE(has(read_file(dir + "tolmar.log"), "gathered one")) << "not before the pass ends";
    pid_t pid = fork();
    if (pid == 0) {
        xmsg(LL_ALWAYS, kMod, 3, "from the child");
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    std::string log = read_file(dir + "tolmar.log");
    EXPECT_EQ(log.find("gathered one"), log.rfind("gathered one")) << log;
    EXPECT_LT(log.find("gathered one"), log.find("from the child")) << log;
    EXPECT_TRUE(has(read_file(log_day_path()), "gathered day line"));
    xmsg(LL_ALWAYS, kMod, 4, "gathered two");
    log_flush();
    EXPECT_TRUE(has(read_file(dir + "tolmar.log"), "gathered two"));
    for (int i = 0; i < 25; ++i) xmsg(LL_ALWAYS, kMod, 5, "%s", std::string(100, 'y').c_str());
    EXPECT_TRUE(has(read_file(dir + "tolmar1.log"), "gathered two")) << "rotated by size while gathering";
    log_batch(false);
    EXPECT_LT(main_log().size(), 2048u + 200);
}
