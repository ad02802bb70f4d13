// The manager password file (every program's results), the scrambling and
// the challenge hash.

#include "common/encrypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/libhooks.h"

namespace {

// Checks that the three namespaces' save_pass and get_pass share one file format, then the
// scrambling, the hex helpers and the challenge hash. The fixture routes the library's messages
// into this log and its host name to g_host, so a test can look for a message or pose as another
// machine. Return codes differ: tolmar and brusk give 0 for success, keskel gives 1.
std::vector<std::string> g_log;  // every message, whatever its level
std::string g_host = "mail.example.test";

void capture(const char* text) { g_log.emplace_back(text); }
// Reads g_host at call time, so a test changes host by assigning the string, without setting the
// hook again.
std::string fake_host() { return g_host; }

// Matches a part of any line since the last clear, so a test that expects the same message twice
// has to empty g_log in between.
bool logged(const std::string& part) {
    for (const auto& l : g_log)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

class PassFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/encrypt_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The library is handed only the directory and adds this name itself, so the two must
        // agree.
        file = dir + "/vexpass.dat";
        g_log.clear();
        g_host = "mail.example.test";
        lib_set_msg_hooks(capture, capture, capture);
        lib_set_hostname_hook(fake_host);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        // no password may reach a log line
        for (const auto& l : g_log)
            for (const auto& p : secrets) EXPECT_EQ(l.find(p), std::string::npos) << l;
        // The hook is global to the library; taking it out keeps fake_host from staying installed
        // for later tests.
        lib_set_hostname_hook(nullptr);
    }
    std::string read_file() {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write_file(const std::string& body, mode_t mode = 0600) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
        // Set explicitly because the mode of a new file depends on the umask, and an existing file
        // keeps the mode it had.
        chmod(file.c_str(), mode);
    }
    std::string dir, file;
    // TearDown searches the log for each of these, so a test using another password should add it
    // here. Very short ones do not suit: x would match inside the host name, and an empty one
    // matches every line.
    std::vector<std::string> secrets{"s3cr3t-Pass", "another secret"};
};

TEST_F(PassFile, SavedPasswordReadsBackInEveryProgram) {
    const std::string cases[] = {"s3cr3t-Pass", "", "x", "another secret", std::string(PASS_MAX_LEN, 'q'),
                                 "p\xc3\xa4ss\xff\x01"};
    for (const auto& pw : cases) {
        ASSERT_EQ(tolmar::save_pass(pw.c_str(), dir.c_str()), 0) << pw;
        std::string body = read_file();
        // Two hex digits per byte, for the password and one byte more, then the line feed:
        // s3cr3t-Pass has 11 characters, so 2 * 12 + 1 = 25, and an empty password still gives 3.
        EXPECT_EQ(body.size(), 2 * (pw.size() + 1) + 1) << pw;
        EXPECT_EQ(body.back(), '\n');
        // The first character that is no lowercase hex digit must be the last one, the line feed.
        EXPECT_EQ(body.find_first_not_of("0123456789abcdef"), body.size() - 1) << body;
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        // Starting from a value no case uses exposes a reader that reports success without storing
        // anything, which matters most for the empty password.
        std::string a = "unset", b = "unset", c = "unset";
        EXPECT_EQ(tolmar::get_pass(a, dir.c_str()), 0);
        EXPECT_EQ(keskel::get_pass(b, dir.c_str()), 1);
        EXPECT_EQ(brusk::get_pass(c, dir.c_str()), 0);
        EXPECT_EQ(a, pw);
        EXPECT_EQ(b, pw);
        EXPECT_EQ(c, pw);
    }
    // the other programs' writers produce the same readable file
    EXPECT_EQ(keskel::save_pass("s3cr3t-Pass", dir.c_str()), 1);
    std::string got;
    EXPECT_EQ(tolmar::get_pass(got, dir.c_str()), 0);
    EXPECT_EQ(got, "s3cr3t-Pass");
    // The directory may also end in a slash.
    EXPECT_EQ(brusk::save_pass("another secret", (dir + "/").c_str()), 0);
    EXPECT_EQ(keskel::get_pass(got, dir.c_str()), 1);
    EXPECT_EQ(got, "another secret");
    // nothing but the file itself is left behind
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST_F(PassFile, MissingOrEmptyFileLeavesPasswordAlone) {
    std::string pw = "old";
    EXPECT_EQ(tolmar::get_pass(pw, dir.c_str()), 1);
    EXPECT_EQ(brusk::get_pass(pw, dir.c_str()), 1);
    EXPECT_EQ(keskel::get_pass(pw, dir.c_str()), 0);
    EXPECT_TRUE(logged("get_pass: Cant open password file " + file));
    EXPECT_EQ(pw, "old");

    // The file now opens but holds nothing: tolmar and brusk move from 1 to 2, while keskel
    // returns 0 for both failures and differs only in its message.
    write_file("");
    g_log.clear();
    EXPECT_EQ(tolmar::get_pass(pw, dir.c_str()), 2);
    EXPECT_EQ(brusk::get_pass(pw, dir.c_str()), 2);
    EXPECT_EQ(keskel::get_pass(pw, dir.c_str()), 0);
    EXPECT_TRUE(logged("get_pass: Error reading from password file"));
    EXPECT_EQ(pw, "old");
}

TEST_F(PassFile, DamagedFileIsNotReadAsAPassword) {
    // In turn: no digits, no hex, an odd number of digits, valid hex that does not unscramble for
    // this host, and plain text.
    const char* bodies[] = {"\n", "zz\n", "abc\n", "6162\n", "not hex at all\n"};
    for (const char* b : bodies) {
        write_file(b);
        std::string pw = "old";
        g_log.clear();
        EXPECT_EQ(tolmar::get_pass(pw, dir.c_str()), 2) << b;
        EXPECT_EQ(brusk::get_pass(pw, dir.c_str()), 2) << b;
        // The order matters: keskel's reader does log, so it runs after this check. The streamed
        // text is evaluated only on failure, so front() is not called on an empty log.
        EXPECT_TRUE(g_log.empty()) << "the SMTP side's get_pass reports nothing: " << g_log.front();
        EXPECT_EQ(keskel::get_pass(pw, dir.c_str()), 0) << b;
        EXPECT_TRUE(logged("get_pass: Error reading from password file")) << b;
        EXPECT_EQ(pw, "old");
    }
}

TEST_F(PassFile, AnotherHostCannotReadIt) {
    ASSERT_EQ(tolmar::save_pass("s3cr3t-Pass", dir.c_str()), 0);
    // Near misses count as other hosts: one letter short, or the same name in capitals. The file
    // opens but does not decode, hence 2 and not 1.
    for (const char* other : {"other.example.test", "mail.example.tes", "MAIL.EXAMPLE.TEST", ""}) {
        g_host = other;
        std::string pw = "old";
        EXPECT_EQ(tolmar::get_pass(pw, dir.c_str()), 2) << other;
        EXPECT_EQ(keskel::get_pass(pw, dir.c_str()), 0) << other;
        EXPECT_EQ(pw, "old");
    }
    g_host = "mail.example.test";
    std::string pw;
    EXPECT_EQ(tolmar::get_pass(pw, dir.c_str()), 0);
    EXPECT_EQ(pw, "s3cr3t-Pass");
}

TEST_F(PassFile, FileOthersMayWriteIsRefused) {
    ASSERT_EQ(tolmar::save_pass("s3cr3t-Pass", dir.c_str()), 0);
    // Write permission for the group, for others, and for both. The refusal returns 1, the code a
    // missing file gives.
    for (mode_t mode : {0620, 0602, 0666}) {
        chmod(file.c_str(), mode);
        g_log.clear();
        std::string pw = "old";
        EXPECT_EQ(tolmar::get_pass(pw, dir.c_str()), 1) << std::oct << mode;
        EXPECT_EQ(keskel::get_pass(pw, dir.c_str()), 0);
        EXPECT_EQ(pw, "old");
        EXPECT_TRUE(logged("may be written by group or others"));
    }
    chmod(file.c_str(), 0640);  // readable by the group is fine
    std::string pw;
    EXPECT_EQ(tolmar::get_pass(pw, dir.c_str()), 0);
}

TEST_F(PassFile, OneLengthLimitForEveryWriter) {
    std::string too_long(PASS_MAX_LEN + 1, 'z');
    // Registered so that TearDown also proves the length error does not quote the password.
    secrets.push_back(too_long);
    EXPECT_EQ(tolmar::save_pass(too_long.c_str(), dir.c_str()), 2);
    EXPECT_EQ(brusk::save_pass(too_long.c_str(), dir.c_str()), 2);
    EXPECT_EQ(keskel::save_pass(too_long.c_str(), dir.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(logged("longer than 62 characters"));

    // a longer line written by hand fits the SMTP side's reader, not the POP side's
    write_file(x_hide("mail.example.test", std::string(99, 'y')) + "\n");
    std::string pw = "old";
    EXPECT_EQ(tolmar::get_pass(pw, dir.c_str()), 0);
    EXPECT_EQ(pw, std::string(99, 'y'));
    pw = "old";
    EXPECT_EQ(keskel::get_pass(pw, dir.c_str()), 0);
    EXPECT_EQ(pw, "old");
}

TEST_F(PassFile, WriteFailuresAndSymlinks) {
    std::string missing = dir + "/no/such/dir";
    EXPECT_EQ(tolmar::save_pass("s3cr3t-Pass", missing.c_str()), 1);
    EXPECT_EQ(keskel::save_pass("s3cr3t-Pass", missing.c_str()), 0);
    EXPECT_TRUE(logged("save_pass: Cant open password file " + missing + "/vexpass.dat - No such file or directory"));

    // a planted link is replaced, its target left alone
    std::string target = dir + "/target";
    std::ofstream(target) << "keep\n";
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    EXPECT_EQ(tolmar::save_pass("s3cr3t-Pass", dir.c_str()), 0);
    struct stat st;
    // lstat looks at the name itself; stat would follow a link still in place and report its
    // regular target.
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::ifstream in(target);
    std::string keep;
    std::getline(in, keep);
    EXPECT_EQ(keep, "keep");
}

TEST(Scramble, HideAndUnhide) {
    for (const std::string pw : {"", "a", "pass word", "\x7f\x80\xfe"}) {
        std::string hex = x_hide("hostA", pw);
        EXPECT_EQ(hex.size(), 2 * (pw.size() + 1));
        EXPECT_EQ(x_unhide("hostA", hex), pw);
        EXPECT_EQ(x_unhide("hostA", hex + "\n"), pw) << "line feed must not disturb decoding";
        std::string out = "kept";
        // The wrong host must be noticed, not turned into garbage, and the output string stays as
        // it was.
        EXPECT_FALSE(x_unhide_ok("hostB", hex, out));
        EXPECT_EQ(out, "kept");
    }
    EXPECT_NE(x_hide("hostA", "same"), x_hide("hostB", "same"));
}

TEST(HexHelpers, Conversions) {
    // The length is given because the bytes start with a NUL, which would otherwise end the string
    // at once.
    EXPECT_EQ(bintostrx(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    int n = -1;
    EXPECT_EQ(strtobinx("000fA0ff", &n), std::string("\x00\x0f\xa0\xff", 4));
    EXPECT_EQ(n, 4);
    // 41 and 42 decode to A and B; the single 4 left over is dropped and not counted in n.
    EXPECT_EQ(strtobinx("41424", &n), "AB");  // a lone digit ends it
    EXPECT_EQ(n, 2);
    EXPECT_EQ(strtobinx("", &n), "");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(hextobinx("7f"), 0x7f);
    EXPECT_EQ(hextobinx("Fe"), 0xfe);
    EXPECT_EQ(hextobinx("g0"), -1);
    EXPECT_EQ(hextobinx("0"), -1);
}

// lib_hash must agree with any independent HMAC-SHA-256: here Python's.
TEST(ChallengeHash, MatchesPythonHmac) {
    if (system("python3 -c 'import hmac' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
    struct Case { std::string pw; long ch; };
    const std::vector<Case> cases = {
        {"secret", 123456}, {"", 1}, {"pass word", 999999999}, {"p\xc3\xa4ss", 42},
        {std::string(100, 'k'), 7}, {"x", 0}, {"neg", -5},
    };
    char tmpl[] = "/tmp/encrypt_hash.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The inner block closes the stream, so the cases are flushed before Python opens the
        // file. Passwords go over as hex, which keeps blanks and odd bytes from upsetting the
        // split.
        std::ofstream out(tmpl, std::ios::binary);
        for (const auto& c : cases) out << bintostrx(c.pw) << " " << c.ch << "\n";
    }
    // The password is the key and the challenge's decimal text the message, such as -5. The last
    // three digest bytes, read big-endian, form the result, so it lies between 0 and 16777215.
    std::string cmd = std::string("python3 -c \"import hmac,hashlib,sys\n"
                                  "for l in open(sys.argv[1]):\n"
                                  "  k,c=l.split(' ')\n"
                                  "  d=hmac.new(bytes.fromhex(k),c.strip().encode(),hashlib.sha256).digest()\n"
                                  "  print(int.from_bytes(d[-3:],'big'))\" ") + tmpl;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // Python prints one line per case in the order written, so both sides advance together.
    for (const auto& c : cases) {
        char line[64] = "";
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        int h = lib_hash(c.pw, c.ch);
        EXPECT_EQ(h, atoi(line)) << c.ch;
        EXPECT_GE(h, 0);
        EXPECT_LE(h, 16777215);
        EXPECT_EQ(lib_hash(c.pw.c_str(), c.ch), h);
    }
    pclose(p);
    unlink(tmpl);
    EXPECT_EQ(lib_hash(nullptr, 5), lib_hash("", 5));
}

TEST(ChallengeHash, ChallengesArePositiveAndVary) {
    std::vector<long> seen;
    for (int i = 0; i < 20; ++i) {
        long c = lib_challenge();
        EXPECT_GE(c, 1);
        EXPECT_LE(c, 999999999);
        seen.push_back(c);
    }
    std::sort(seen.begin(), seen.end());
    // unique drops only neighbouring repeats, hence the sort. At least 16 of the 20 must differ,
    // which leaves room for a chance repeat.
    EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 15);
}

}  // namespace
