// pondet - the POP3 server's management client
#include "keskel/pondet/pondet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/conmsg.h"
#include "common/encrypt.h"
#include "common/fileio.h"
#include "common/tcplib/tcplib.h"
#include "common/ttyline.h"
#include "common/wildrep.h"
#include "keskel/pondet/ksstats.h"
#include "keskel/pondet/lsreport.h"
#include "keskel/pop3_keys.h"
#include "keskel/store_bull.h"
#include "keskel/store_conf.h"
#include "keskel/store_vdom.h"
#include "mailid/mailid.h"
#include "vk_conf/vk_conf.h"

namespace pondet {

namespace {

// Runs one management command against the POP3 server, or does one local job, and exits.
// pondet_main reads the command line and the configuration, asks for a manager password when the
// result of reading calls for it, and picks the job from the command parse_args found. A server
// command goes through tcp_open, check_response and manager_talk in that order: the greeting is
// read first, then the token, and then the request goes out and the replies are copied to the
// output. g_port is set once in pondet_main, before a connection is opened.
struct CmdHead {
    const char* word;
    size_t len;  // characters compared
    Cmd cmd;
};
// A word matches on its first len characters alone, so "password" runs the local pass command and
// "bull" is enough for bulletin. "status" differs from "stats" at its fifth character and goes to
// the server. A new row takes its words away from the server.
const CmdHead kCommands[] = {
    {"stats", 5, Cmd::stats},     {"statistics", 10, Cmd::statistics}, {"pass", 4, Cmd::pass},
    {"help", 4, Cmd::help},       {"bulletin", 4, Cmd::bulletin},      {"?", 1, Cmd::help},
    {"xusers", 6, Cmd::xusers},
};

struct HelpRow {
    const char* word;
    const char* arg;
    const char* text;
};
// These rows are only printed; dispatch does not look at them. A word listed here goes to the
// server unless a row of kCommands claims it, so a new local command needs both tables.
const HelpRow kHelp[] = {
    {"Abort", "user", "Aborts the current connection of user"},
    {"Abort_chan", "n", "Aborts current connection on channel n"},
    {"Add_user", "user", "Adds user to the list of active users"},
    {"Bins", "user", "Shows the status of the bin files of user"},
    {"Bulletin", "", "Enter a bulletin message for all users."},
    {"Config", "", "List all KESKEL's current config settings."},
    {"Del_user", "user", "Removes user from KESKEL's list of users"},
    {"Drop", "user", "Converts the bin files of user back into a drop file"},
    {"Drop_all", "", "Converts all users bin files back into drop files"},
    {"Disable", "user", "Temporarily prevents user from connecting"},
    {"Enable", "user", "Lets a disabled user connect again"},
    {"Erase_user", "user", "Removes user from KESKEL's list and deletes all the user's files"},
    {"Expire", "s a", "Start a background expire of messages with size>s age>a days"},
    {"Flush_Stats", "", "Flush per user stats records to file"},
    {"List_current", "", "Lists currently connected users"},
    {"List_disabled", "", "Lists currently disabled users"},
    {"List_users", "", "Lists active users; those who have accessed KESKEL server"},
    {"List_users_addresses", "domain filename",
     "Lists addresses of all users in domain and places that list in file filename."},
    {"List_users_drops", "name", "Lists the drop files of all user names containing name"},
    {"List_diff_drops", "", "Lists all drop files that have changed since new hashing was adopted"},
    {"Log_level", "debug", "Sets logging level to error/info/debug for keskel.log file"},
    {"Offline", "", "Disables connections to KESKEL. Stops users connecting"},
    {"Online", "", "Enables connections to KESKEL. "},
    {"Password", "n", "Save new KESKEL manager password for this machine"},
    {"Rebuild", "user", "Deletes the message and bin index of user and rebuilds the drop file from the bins"},
    {"Reload", "", "Reloads the configuration file"},
    {"Sendlog", "", "Echo all info/errordebug mesages as they occur. Abort with ^C"},
    {"Shutdown", "n", "Disables connections, shuts down when cons=0 or after n secs"},
    {"Stats", "'wcard'", "Lists per user connection stats from wcard.stats files"},
    {"Status", "", "Provides feedback on current status of KESKEL server"},
};
const HelpRow kTestHelp[] = {
    {"Profile", "", "Prints profile of cpu and elapsed time in msecs for key routines"},
    {"Prof_init", "", "Re initialises profile counts and averages"},
    {"Sleep", "n", "Puts KESKEL to sleep for n seconds."},
    {"Testfiles", "", "Determine the number of file handles available (need 2/con)"},
    {"Xusers", "n", "Add n users with randomly generated names"},
};

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool starts(const std::string& s, const char* head) { return s.compare(0, strlen(head), head) == 0; }

unsigned random_u32() {
    unsigned v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) v = static_cast<unsigned>(getpid()) ^ 0x5a5a5a5a;
    return v;
}

// send_text - the whole text; a closed connection shows up in the next read
void send_text(int sk, const std::string& s) { tcplib::send_all(sk, s); }

// The standard POP3 port until pondet_main puts in the -port value or the configured one; manager
// and do_xusers connect to it.
int g_port = 110;

std::string host_name() {
    char buf[256] = "";
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

// print_until_closed - every read printed until the server closes
void print_until_closed(int sk, FILE* out) {
    char bf[WORK_BUF];
    for (;;) {
        int n = tsocket_read(sk, bf, sizeof bf, 10);
        // Ten quiet seconds (-3) or a failed read end the loop as well as a close (0), so a silent
        // server cannot hold the program here.
        if (n <= 0) break;
        fwrite(bf, 1, static_cast<size_t>(n), out);
        fflush(out);
    }
}

// challenge - send XTRAUTH and wait for the token; false when none came
bool challenge(int sk, long& token, FILE* out) {
    send_text(sk, "xtrauth\r\n");
    char bf[WORK_BUF + 1];
    // Text without the token, a time-out and a failed wait use up one round each, so three
    // time-outs cost about 30 seconds. A close or a read error ends the wait at once.
    for (int i = 0; i < 3; i++) {
        int n = tsocket_read(sk, bf, WORK_BUF, 10);
        if (n == -3) {
            fputs("Select timeout\n", out);
            continue;
        }
        if (n == -2) {
            fputs("Select call failed\n", out);
            continue;
        }
        if (n <= 0) break;
        std::string got(bf, static_cast<size_t>(n));
        if (got.back() != '\n') fputs("waiting for rest of line\n", out);
        std::string shown;
        bool found = token_scan(got, shown, token);
        fputs(shown.c_str(), out);
        if (found) return true;
    }
    return false;
}

// send_request - the challenge and the request line; false when no token
// came and the password may not be sent as it is
bool send_request(int sk, const Request& rq, const std::string& password, bool plain, FILE* out) {
    long token = 0;
    std::string answer;
    if (challenge(sk, token, out)) {
        // With a token, the line carries a hash of password and token in place of the password, so
        // the answer depends on this challenge.
        answer = std::to_string(lib_hash(password, token));
    } else {
        fputs("Error: No valid token returned\n", out);
        fflush(out);
        // The password itself goes out only where the server is set to take it.
        if (!plain) return false;
        answer = password;
    }
    send_text(sk, request_line(answer, rq));
    return true;
}

// The password prompt of a first run: false at the end of input.
bool ask_password(const std::string& work) {
    fputs("Enter varnok manager password: ", stdout);
    fflush(stdout);
    std::string line;
    if (!tty_read_line(line, 99, true)) {
        fputs("\n", stdout);
        return false;
    }
    fputs("\n", stdout);
    size_t b = line.find_first_not_of(" \t\r\n");
    std::string word;
    if (b != std::string::npos) word = line.substr(b, line.find_first_of(" \t\r\n", b) - b);
    // Put under the key that manager and do_xusers read later in this run, then saved. The result
    // of the save is not looked at, so the run goes on if saving fails.
    vkc_put(C_MAN_PSWD, word.c_str());
    keskel::save_pass(word.c_str(), work.c_str());
    return true;
}

int do_pass(const Args& a, const std::string& work) {
    std::string pw;
    if (!a.rest.empty()) {
        pw = a.rest[0];
    } else {
        // Masking off the top bit keeps both numbers non-negative, so the password is digits
        // alone, at most 20 of them. They are joined as decimal text: 12 and 345 give 12345, the
        // same text that is printed.
        int x = static_cast<int>(random_u32() & 0x7fffffff), y = static_cast<int>(random_u32() & 0x7fffffff);
        printf("Generated random password %d%d\r\n", x, y);
        pw = std::to_string(x) + std::to_string(y);
    }
    if (keskel::save_pass(pw.c_str(), work.c_str()) == 1)
        printf("New password saved ok\r\n");
    else
        printf("Error saving new password\r\n");
    return 0;
}

// read_piece - up to max characters of stdin up to and including a line
// feed; false at the end of input
bool read_piece(std::string& piece, size_t max) {
    piece.clear();
    int c;
    // The size test comes before getchar, so a full piece leaves the next character in the stream.
    // A longer line is returned over several calls.
    while (piece.size() < max && (c = getchar()) != EOF) {
        piece.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !piece.empty();
}

// Takes the domains and then the text from standard input and hands both to bull_save as one
// string. Domains and directory are checked before the text is asked for, so a wrong name does not
// cost the user the typing. Every way out returns 0.
int do_bulletin() {
    bull_init();
    bull_find();
    int n = bull_hbn() + 1;
    fputs("\nBulletins can either be delivered to all users, or only to users of a\n"
          "particular virtual domain.  You can either press <cr> at this point to have\n"
          "this bulletin delivered to all users, or type in a list of virtual domain\n"
          "names, separated by spaces.  The bulletin will then be delivered to all\n"
          "specified domains.  An appropriate header will be inserted in the bulletin.\n\n"
          "Press <cr>, or type a list of domains:\n",
          stdout);
    fflush(stdout);
    std::string domains;
    if (!tty_read_line(domains, 511, false)) return 0;
    if (domains.empty()) {
        fputs("\nBulletin being sent to all domains...\n", stdout);
    } else {
        fputs("\nBulletin being sent to domains specified...\n", stdout);
        size_t i = 0;
        // Walks the names over runs of spaces. In "a.com  b.com" the first name ends at 5 and the
        // search resumes there and finds the second at 7; no space follows it, so i moves to the
        // end and the next search stops the loop.
        while ((i = domains.find_first_not_of(' ', i)) != std::string::npos) {
            size_t e = domains.find(' ', i);
            std::string d = domains.substr(i, e == std::string::npos ? std::string::npos : e - i);
            if (!check_vdomain_exists(d.c_str())) {
                printf("\nDomain %s not found.  Aborting bulletin creation.\n", d.c_str());
                return 0;
            }
            i = e == std::string::npos ? domains.size() : e;
        }
    }
    bool headers = vkc_true(M_BULLETIN_HASHEADERS);
    printf("Creating bulletin %d. Enter text finish with .<cr>\n", n);
    if (headers)
        fputs("   (bulletin_hasheaders is TRUE, you CAN specify your own headers before body.\n"
              "   If doing so finish headers with a blank line!\n"
              "   KESKEL will add Date:, X-UIDL: and Message-Id: headers. \n"
              "   It will also add From: and Subject: headers if you don't.)\n",
              stdout);
    std::string dir = ini_get(C_BULL_PATH);
    std::string path = dir + "/" + std::to_string(n) + ".txt";
    if (access(dir.c_str(), W_OK) != 0) {
        con_filemsg("Cant open file %s", path.c_str());
        return 0;
    }
    // The bulletin is kept here and saved whole at its end, so that a burst
    // never meets half of it.
    std::string text;
    if (!domains.empty()) {
        // The domain list goes in front of the typed text so that it stands among the headers.
        // With headers on it is echoed too, because the user goes on adding headers under it.
        text = "X-Keskel-Domainlist: " + domains + "\n";
        if (headers) printf(">X-Keskel-Domainlist: %s\n", domains.c_str());
    }
    std::string piece;
    for (;;) {
        fputs(">", stdout);
        fflush(stdout);
        if (!read_piece(piece, 99)) break;
        if (piece == ".\n" || piece.compare(0, 2, ".\r") == 0) break;
        text += piece;
    }
    if (!bull_save(n, text)) con_filemsg("Error writing to file");
    return 0;
}

// manager - one manager command over a new connection
int manager(const Args& a, const std::string& host, FILE* out) {
    int sk = tcp_open(host, g_port, out);
    if (sk < 0) {
        fprintf(out, "tcp_open failed for host {%s}\n", host.c_str());
        fputs("KESKEL may not be running.\n", out);
        return 1;
    }
    UniqueFd own(sk);
    // The greeting has to be consumed before the challenge, or it would be read as part of the
    // answer to xtrauth.
    if (!check_response(sk, out)) return 255;
    Request rq{a.word, a.rest};
    return manager_talk(sk, rq, vkc_get(C_MAN_PSWD), ptrue("plain_text"), out);
}

// Adds n users with random names over one connection each, or one user without an argument. It
// connects to this machine's own host name, not the configured host. A failed connect ends the run
// with status 0, a wrong greeting with 255.
int do_xusers(const Args& a, FILE* out) {
    int n = a.rest.empty() ? 1 : atoi(a.rest[0].c_str());
    std::string host = host_name();
    for (int i = 0; i < n; i++) {
        std::string name;
        for (int k = 0; k < 9; k++) name.push_back(static_cast<char>('a' + random_u32() % 26));
        fprintf(out, "%d ", i);
        fflush(out);
        int sk = tcp_open(host, g_port, out);
        if (sk < 0) break;
        UniqueFd own(sk);
        if (!check_response(sk, out)) return 255;
        if (!send_request(sk, Request{"add_user", {name}}, vkc_get(C_MAN_PSWD), ptrue("plain_text"), out)) return 1;
        send_text(sk, "quit\r\n");
        print_until_closed(sk, out);
    }
    return 0;
}

}  // namespace

Cmd command_of(const std::string& word) {
    for (const auto& c : kCommands)
        if (word.compare(0, c.len, c.word, c.len) == 0 && word.size() >= c.len) return c.cmd;
    return Cmd::manager;
}

// Options are read by position: -i, then -port, then the command word. "-i ks -port 1110 Stats a"
// moves i from 1 to 3 to 5 and gives config ks.conf, port 1110, word stats and the argument a.
// Arguments keep their case. With nothing after the options, cmd stays none.
Args parse_args(int argc, const char* const* argv, const std::string& deflt) {
    Args a;
    a.config = deflt;
    int i = 1;
    if (argc > 2 && strcmp(argv[1], "-i") == 0) {
        a.config = argv[2];
        if (a.config.find('.') == std::string::npos) a.config += ".conf";
        i = 3;
    }
    if (i + 1 < argc && strcmp(argv[i], "-port") == 0) {
        a.port = std::string(argv[i + 1]).substr(0, 19);
        i += 2;
    }
    if (i >= argc) return a;
    a.word = lower(argv[i]);
    a.cmd = command_of(a.word);
    for (i++; i < argc; i++) a.rest.emplace_back(argv[i]);
    return a;
}

bool greeting_ok(const std::string& greeting, const std::string& welcome, const std::string& product) {
    // Both sizes matter: compare throws when its start lies past the end of the greeting, and the
    // subtraction would wrap for a shorter welcome. Welcome "abcdefgh" gives the head "abcd", so
    // "+OK abcd99" passes.
    if (welcome.size() >= 4 && greeting.size() >= 4) {
        std::string head = welcome.substr(0, welcome.size() - 4);
        if (greeting.compare(4, head.size(), head) == 0) return true;
    }
    // An empty product name is ruled out because a search for an empty string succeeds in every
    // text.
    return !product.empty() && lower(greeting).find(lower(product)) != std::string::npos;
}

bool check_response(int sk, FILE* out) {
    char bf[WORK_BUF];
    int n = tsocket_read(sk, bf, 999, 10);
    // A time-out, a close or a failed read leaves g empty, which fails both tests of greeting_ok,
    // so a silent server is turned down as well.
    std::string g = n > 0 ? std::string(bf, static_cast<size_t>(n)) : "";
    std::string welcome = vkc_get(C_POP_WELCOME);
    std::string product = mailid_get(MID_NAME);
    if (greeting_ok(g, welcome, product)) return true;
    std::string shown = g.size() > 4 ? lower(g.substr(4)) : "";
    shown = shown.substr(0, shown.find_first_of("\r\n"));
    fprintf(out, "\nYou have tried to connect pondet to a non-%s server.\n\n", product.c_str());
    fprintf(out, "Pondet received the response: %s\n", shown.c_str());
    fprintf(out, "Pondet expected the response: %s\n", welcome.c_str());
    fprintf(out, "\nPondet will now exit.  Please ensure that you are running %s on the\nspecified server.\n",
            product.c_str());
    fflush(out);
    return false;
}

bool token_scan(const std::string& read, std::string& shown, long& token) {
    if (read.size() > 6 && starts(read, "token ")) {
        shown.clear();
        token = atol(read.c_str() + 6);
        return true;
    }
    size_t at = read.find("\ntoken ");
    if (at != std::string::npos) {
        // The line feed before the token line belongs to the shown text, hence at + 1. When "+OK"
        // and a line feed precede "token 42", at is 3 and the number starts at 10.
        shown = read.substr(0, at + 1);
        token = atol(read.c_str() + at + 7);
        return true;
    }
    shown = read;
    return false;
}

std::string request_line(const std::string& answer, const Request& rq) {
    std::string line = "keskelxtra " + answer + " " + rq.word;
    for (const auto& a : rq.args) line += " " + a;
    // Cut before the line end is added, so that a long request still has one: 998 characters plus
    // two make WORK_BUF. What is lost is the tail of the arguments.
    if (line.size() > WORK_BUF - 2) line.resize(WORK_BUF - 2);
    return line + "\r\n";
}

int manager_talk(int sk, const Request& rq, const std::string& password, bool plain, FILE* out) {
    const std::string& w = rq.word;
    // Replies to these commands are awaited without a limit, others for ten seconds per read. The
    // match is on the head of the word, so drop_all counts as drop.
    bool unlimited = starts(w, "sleep") || starts(w, "sendlog") || starts(w, "drop") || starts(w, "shutdown");
    bool shutdown = starts(w, "shutdown");
    // sendlog goes on printing messages over its connection, and a quit sent behind it would ask
    // the server to end that session.
    bool noquit = shutdown || w == "sendlog";

    if (!send_request(sk, rq, password, plain, out)) return 1;
    // Sent right behind the request, without waiting for the reply; the server's close after it is
    // what normally ends the read loop.
    if (!noquit) send_text(sk, "quit\r\n");

    char bf[WORK_BUF];
    int secs = unlimited ? 0 : 10;
    bool last_round = false;
    for (;;) {
        int n = tsocket_read(sk, bf, sizeof bf, secs);
        if (n == 0) break;
        if (n == -3) {
            if (!last_round) fputs("KESKEL connection timed out\n", out);
            break;
        }
        if (n < 0) {
            // A connection that breaks during shutdown is the command taking effect, so it is not
            // reported.
            if (!shutdown) {
                fprintf(out, "%s\n", strerror(errno));
                fprintf(out, "Error %d:%s\n", n, "");
            }
            break;
        }
        fwrite(bf, 1, static_cast<size_t>(n), out);
        fflush(out);
        if (last_round) break;
        // After a refusal, shutdown and sendlog would leave the loop waiting with no limit, as no
        // quit has gone out for them. Quit is sent now, and one more read of at most a second
        // picks up the last reply.
        if (unlimited && n >= 5 && memcmp(bf, "-ERR ", 5) == 0) {
            send_text(sk, "quit\r\n");
            secs = 1;
            last_round = true;
        }
    }
    fflush(out);
    return 0;
}

int tsocket_read(int sk, char* bf, size_t size, int secs) {
    using Got = tcplib::SockReader::Got;
    std::string got;
    switch (tcplib::SockReader(sk).some(got, size, secs > 0 ? secs * 1000 : -1)) {
    case Got::data:
        memcpy(bf, got.data(), got.size());
        return static_cast<int>(got.size());
    case Got::closed: return 0;
    case Got::wait_failed: return -2;
    case Got::timeout: return -3;
    case Got::error: break;
    }
    return -1;
}

int tcp_open(std::string name, int port, FILE* out) {
    name = lower(name);
    sockaddr_in sin;
    if (tcplib::tcp_address(name, port, sin) != 0) return -1;
    bool no_socket = false;
    int sk = tcplib::tcp_connect(sin, nullptr, -1, nullptr, nullptr, &no_socket);
    if (no_socket) {
        fprintf(out, "Socket: %s\n", strerror(werrno));
        fprintf(out, "Error: Can't connect to {%s} \n", name.c_str());
        return -1;
    }
    if (sk < 0) {
        fprintf(out, "%s: %s\n", name.c_str(), strerror(werrno));
        return -1;
    }
    return sk;
}

void keskel_help(FILE* out) {
    fputs("Pondet commands:\n", out);
    for (const auto& h : kHelp) fprintf(out, "  %-21s %-15s %s\n", h.word, h.arg, h.text);
    fprintf(out, "  %s\n", std::string(70, '-').c_str());
    fputs("         Test commands documented here only for completeness:\n", out);
    for (const auto& h : kTestHelp) fprintf(out, "  %-21s %-15s %s\n", h.word, h.arg, h.text);
}

int pondet_main(int argc, const char* const* argv) {
    printf("Pondet %s\n", PONDET_VERSION);
    fflush(stdout);
    // A write to a connection the server has closed now fails with an error in place of killing
    // the program; send_text depends on that.
    signal(SIGPIPE, SIG_IGN);
    con_install(stdout);
    Args a = parse_args(argc, argv, mailid_config());
    // Result 0 goes on, 2 goes on but brings up the password prompt, and 1 tries the system-wide
    // file once. If that gives 1 too, the program ends with status 1.
    int r = ini_readp(a.config.c_str());
    if (r == 1) r = ini_readp("/etc/keskel.conf");
    if (r != 0 && r != 2) return 1;
    g_port = a.port.empty() ? atoi(vkc_get(C_POP_PORT)) : atoi(a.port.c_str());
    std::string work = ini_get(M_WORK);
    // "pass" stores a password of its own: no need to ask for one first.
    if (r == 2 && a.cmd != Cmd::pass && !ask_password(work)) return 1;

    switch (a.cmd) {
    case Cmd::none:
        fputs("Useage: pondet [-i inifile] [-port n]  command\nUse: pondet help      For a list of valid commands\n",
              stdout);
        return 0;
    case Cmd::stats: {
        std::string dir = ini_get(C_STATS_PATH);
        std::string pattern;
        // No argument takes the default set, an argument with a slash is used as it stands, and a
        // bare name is looked for in the statistics directory.
        if (a.rest.empty())
            pattern = dir + "/keskel*.stats";
        else if (a.rest[0].find('/') != std::string::npos)
            pattern = a.rest[0];
        else
            pattern = dir + "/" + a.rest[0];
        keskel_stats(pattern, stdout);
        return 0;
    }
    case Cmd::statistics: {
        std::string text;
        // Joined again into one text for the report's option reader, with a space after each word:
        // a and b give "a b ". The length is held at 999 characters.
        for (const auto& s : a.rest) text += s + " ";
        if (text.size() > WORK_BUF - 1) text.resize(WORK_BUF - 1);
        tolmar_statistics(text);
        return 0;
    }
    case Cmd::pass: return do_pass(a, work);
    case Cmd::help: keskel_help(stdout); return 0;
    case Cmd::bulletin: return do_bulletin();
    case Cmd::xusers: return do_xusers(a, stdout);
    case Cmd::manager: {
        std::string host = vkc_get(C_PONDET_HOST);
        if (host.empty()) host = "127.0.0.1";
        return manager(a, host, stdout);
    }
    }
    return 0;
}

}  // namespace pondet
