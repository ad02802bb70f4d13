// commands - list commands by mail (see commands.h)
//
// A body line becomes a CmdLine (tags washed out, words split); the verbs
// are rows of kCommands with their handler and whether they count as a
// command carried out (a blank line after one ends the reading).  Every reply
// goes through rmsg, which translates it for the list being served.
#include "brusk/commands.h"

#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "brusk/access.h"
#include "brusk/ini.h"
#include "brusk/lib.h"
#include "brusk/list.h"
#include "brusk/log.h"
#include "brusk/mailer.h"
#include "brusk/msgstate.h"
#include "brusk/post.h"
#include "brusk/respond.h"
#include "common/wildrep.h"

namespace brusk {

// Carries out the list commands found in a mail. process_body reads the body line by line,
// make_line splits a line into words, find_verb looks up the first one in kCommands, and a thin
// handler passes the arguments to a c_ function. Those functions change member records or send
// files and add replies through rmsg, which process_body mails at the end. Sender, subject and
// approval sit in the global message, while cmdflags tells process_body whether a reply is still
// due. Where no list is given, get_listname finds it from the command's own arguments.
CmdFlags cmdflags;

namespace {

constexpr size_t kLineMax = 998;
constexpr size_t kTextMax = 100;
constexpr size_t kWordsMax = 95;

const char kUnknownHelp[] =
    "Unknown list command (%.200s), stopping processing\nValid commands:\n\tjoin\t\t\tJoin the list\n"
    "\tdigest true/false\tRequest digest version\n\tleave [address]\t\tLeave the list\n"
    "\tlists\t\t\tReturns all lists on this host\n\tdir\t\tReturns list of files available for retrieval\n"
    "\tget filename\t\tReturns a file\n\tget n-m\t\tReturns old messages to the list\n"
    "\thelp\t\tSend detailed help\n\twho\t\tReturn list of users on this list\n"
    "\tend\t\tStop processing commands (or blank line)\n"
    "Some commands are only available to members or moderators of the list\n"
    "Note: you may have to turn off 'html/mime' formatting before posting a command.";

// One command line.
struct CmdLine {
    std::string text;                // the line text from the command word on (at most 100)
    std::vector<std::string> words;  // at most 95
    std::vector<size_t> starts;      // where each word begins in the washed line
    std::string washed;              // the whole line without its tags
    std::string cmd, p1, p2;         // the command word (lowered) and its two arguments

    // from - make word w the command word
    void from(size_t w) {
        // w may not exceed the number of words. process_body calls from(2) after p1 has matched
        // the password, so two words are there.
        words.erase(words.begin(), words.begin() + static_cast<long>(w));
        // Read before starts is shortened. In "approve pw join" word 2 begins at 11, which gives
        // the text "join"; with no word left the position is the line's end and the text is empty.
        size_t at = w < starts.size() ? starts[w] : washed.size();
        starts.erase(starts.begin(), starts.begin() + static_cast<long>(w));
        text = washed.substr(at).substr(0, kTextMax);
        cmd = words.empty() ? "" : lower(words[0]);
        p1 = words.size() > 1 ? words[1].substr(0, kTextMax) : "";
        p2 = words.size() > 2 ? words[2].substr(0, kTextMax) : "";
    }
};

// Washes first, so that word positions refer to the text without tags: "<b>join</b> now" becomes
// "join now" with starts 0 and 5. words and starts grow together and must keep the same length;
// words past the 95th are dropped.
CmdLine make_line(const std::string& raw) {
    CmdLine c;
    c.washed = wash_html(raw);
    size_t i = 0;
    const std::string& w = c.washed;
    while (i < w.size() && c.words.size() < kWordsMax) {
        while (i < w.size() && (w[i] == ' ' || w[i] == '\t')) i++;
        if (i >= w.size()) break;
        size_t j = i;
        while (j < w.size() && w[j] != ' ' && w[j] != '\t') j++;
        c.starts.push_back(i);
        c.words.push_back(w.substr(i, j - i));
        i = j;
    }
    c.text = c.washed.substr(0, kTextMax);
    c.from(0);
    // from(0) has set text from the first word on; this puts back the leading blanks, which
    // c_subscribe skips by itself.
    c.text = c.washed.substr(0, kTextMax);
    return c;
}

bool begins(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// password_matches - word is the list's password (which must be set)
bool password_matches(const List* list, const std::string& word) {
    // Without the test for an empty password, a list that has none could be matched by a command
    // with no argument.
    const std::string& pw = l_str(list, L_PASSWORD);
    return !pw.empty() && strcmpnc(pw.c_str(), word.c_str()) == 0;
}

// Holds for the rest of the message, not just for one line: message.isapproved makes access_test
// allow and access_forward decline. process_body clears the list_setmod mark when the next body
// begins.
void approve() {
    list_setmod(1);
    message.isapproved = true;
}

bool is_off(const std::string& p) {
    // Whatever is not one of these words means on, so a bare "digest" or "holiday" sets the flag.
    std::string v = lower(p);
    return v == "off" || v == "false" || v == "no";
}

// need_list - the commands that only make sense for a list
bool need_list(const List* list) {
    if (list != nullptr) return true;
    rmsg("No list name specified");
    return false;
}

// Handlers of the table; the current list may be nullptr.
using Handler = void (*)(List* list, const CmdLine& c);

void h_subscribe(List* l, const CmdLine& c) { c_subscribe(l, c.p1, c.p2, c.text); }
void h_unsubscribe(List* l, const CmdLine& c) { c_unsubscribe(l, c.p1, c.p2); }
void h_activate(List* l, const CmdLine& c) { c_activate(l, c.p1, c.p2); }
// The quote mark has to stand as a word by itself. It shifts the words by one: in "> activate A
// C", p1 is activate, p2 is A and words[3] is C. Other quoted lines do nothing.
void h_quoted(List* l, const CmdLine& c) {
    // "> activate address cookie": a quoted line of the activation mail
    if (lower(c.p1) == "activate") c_activate(l, c.p2, c.words.size() > 3 ? c.words[3].substr(0, kTextMax) : "");
}
void h_help(List* l, const CmdLine& c) { c_help(l, c.p1); }
void h_who(List* l, const CmdLine& c) { c_who(l, c.p1); }
void h_index(List* l, const CmdLine& c) { c_index(l, c.p1); }
void h_digest(List* l, const CmdLine& c) { c_digest(l, c.p1, c.p2); }
void h_holiday(List* l, const CmdLine& c) { c_holiday(l, c.p1, c.p2); }
void h_send(List* l, const CmdLine& c) { c_send(l, c.p1, c.p2); }
void h_lists(List*, const CmdLine&) { c_lists(); }
void h_status(List* l, const CmdLine&) { c_status(l); }
void h_password(List*, const CmdLine& c) { c_password(c.p1); }
void h_test_digest(List* l, const CmdLine&) {
    if (need_list(l) && list_ismod(l, message.h_user)) digest_send(l);
}
void h_test_removed(List* l, const CmdLine&) {
    if (need_list(l) && list_ismod(l, message.h_user)) remove_send(l);
}

struct Verb {
    const char* word;
    Handler run;   // nullptr: ends the commands
    bool counts;   // a blank line after it ends the reading
};
// Words are in lower case because cmd is lowered before the search. send and get do not count, so
// blank lines between several file requests do not end the reading.
const Verb kCommands[] = {
    {"subscribe", h_subscribe, true},     {"join", h_subscribe, true},
    {"signon", h_subscribe, true},        {"sub", h_subscribe, true},
    {"unsubscribe", h_unsubscribe, true}, {"leave", h_unsubscribe, true},
    {"signoff", h_unsubscribe, true},     {"unsub", h_unsubscribe, true},
    {"activate", h_activate, true},       {">", h_quoted, true},
    {"help", h_help, true},               {"info", h_help, true},
    {"who", h_who, true},                 {"enumerate", h_who, true},
    {"review", h_who, true},              {"index", h_index, true},
    {"dir", h_index, true},               {"digest", h_digest, true},
    {"holiday", h_holiday, true},         {"send", h_send, false},
    {"get", h_send, false},               {"lists", h_lists, true},
    {"status", h_status, true},           {"password", h_password, true},
    {"test_digest", h_test_digest, true}, {"test_removed", h_test_removed, true},
    {"end", nullptr, true},               {"exit", nullptr, true},
    {"stop", nullptr, true},
};

const Verb* find_verb(const std::string& word) {
    for (const Verb& v : kCommands) {
        if (word == v.word) return &v;
    }
    return nullptr;
}

// read_body_line - the next line, without its line end, cut to 998 characters
bool read_body_line(FILE* file, std::string& line) {
    if (!lib_getline(file, line)) return false;
    if (line.size() > kLineMax) line.resize(kLineMax);
    return true;
}

// skip_alternative - move to the first part of a multipart/alternative body
void skip_alternative(FILE* file) {
    // Blank lines before the first "--" line are passed over; the first one after it ends that
    // part's headers, and reading goes on with its text. Without a boundary the file is read to
    // its end and no command is left.
    std::string line;
    bool boundary = false;
    while (read_body_line(file, line)) {
        if (boundary && line.empty()) return;
        if (begins(line, "--")) boundary = true;
    }
}

// subject_activation - "brusk_activate address cookie" in the Subject
bool subject_activation(List* list) {
    const char* at = std::strstr(message.h_subject.c_str(), "brusk_activate");
    if (at == nullptr) return false;
    imsg("Looks like subject activation %.200s", message.h_subject.c_str());
    // Starting at the found word makes it the command word, which puts the address in p1 and the
    // cookie in p2. c_subscribe writes this form with rmsg_subject.
    CmdLine c = make_line(at);
    std::string address = c.p1, cookie = c.p2;
    imsg("Found subject activation (%.90s) (%.90s)", address.c_str(), cookie.c_str());
    c_activate(list, address, cookie);
    return true;
}

// member_flag - set or clear a flag of the sender's member record
void member_flag(List* list, int User::*flag, bool on) {
    // Works on message.h_user, so the command changes the sender's own record. The flag comes as a
    // pointer to a member of User, which lets c_digest and c_holiday share the code.
    Users& chain = list_users_read(list);
    User* u = users_find(chain, message.h_user);
    if (u == nullptr) {
        rmsg("User (%.200s) not found in list (%.200s)", message.h_user.c_str(), l_str(list, L_LIST).c_str());
        return;
    }
    u->*flag = on ? 1 : 0;
    users_write(list, chain);
}

}  // namespace

int process_body(List* list, FILE* file, int mode) {
    if (lower(message.h_content).find("alternative") != std::string::npos) skip_alternative(file);
    // The moderator mark, the reply text and the flags outlive a call, so they are reset before
    // the first line is read.
    list_setmod(0);
    rmsg_free();
    cmdflags.sendlog = false;

    bool carried_out = false;
    std::string last_cmd;
    std::string raw;
    while (read_body_line(file, raw)) {
        CmdLine c = make_line(raw);
        // A line made of tags alone is blank too after washing. Blank lines before the first
        // counted command are skipped; one after it ends the reading, so a signature below is not
        // taken for commands.
        if (c.washed.empty()) {
            if (!carried_out) continue;
            rmsg("%s", "");
            rmsg("--BRUSK-Command--> (Blank Line, End of commands)");
            rmsg("%s", "");
            break;
        }
        // A line of spaces or tabs is not empty but has no words. It ends nothing, and the code
        // below needs words[0] to exist.
        if (c.words.empty()) continue;
        last_cmd = c.cmd;

        // In list mode the first line with words decides: it is an approval, a subscribe or leave
        // command, or plain text of a post. The break at the end applies in each case.
        if (mode == M_LIST) {
            if (begins(c.cmd, "approv")) {
                if (password_matches(list, c.p1)) {
                    approve();
                    imsg("Found approved string and it matched");
                } else {
                    imsg("Found approved string but it was wrong");
                }
                message.remove_approve = true;
            }
            if (c.cmd == "subscribe") {
                c_subscribe(list, c.p1, c.p2, c.text);
                message.donesub = true;
            } else if (c.cmd == "unsubscribe" || c.cmd == "leave") {
                c_unsubscribe(list, c.p1, c.p2);
                message.donesub = true;
            }
            break;
        }
        if (mode == M_BOUNCE) {
            imsg("Find which user bounce was from by examining body of message");
            break;
        }

        // The password may stand alone or before a command. "approved pw join" goes on as "join";
        // after "approved pw" alone the next line is read, and the approval still holds there.
        if (begins(c.cmd, "approv")) {
            if (password_matches(list, c.p1)) {
                approve();
                c.from(2);
                if (c.words.empty()) continue;
                last_cmd = c.cmd;
            } else {
                imsg("Wrong password");
                rmsg("Incorrect password sorry");
            }
        }

        rmsg("--BRUSK-Command--> %.200s", c.text.c_str());
        std::string joined;
        for (const std::string& w : c.words) joined += (joined.empty() ? "" : " ") + w;
        imsg("--BRUSK-Command %.200s", c.text.c_str());
        imsg("--BRUSK-Command-now %.200s", joined.c_str());

        if (subject_activation(list)) break;

        const Verb* v = find_verb(c.cmd);
        if (v == nullptr) {
            // A wrong password leaves the approve word in c.cmd. kCommands has no such row, so it
            // ends up here and the rest of the mail is not carried out.
            if (begins(c.cmd, "approv")) {
                rmsg("Invalid password sorry, command rejected");
            } else {
                cmdflags.reply_bounce = true;
                rmsg(kUnknownHelp, c.words[0].substr(0, 200).c_str());
            }
            break;
        }
        if (v->run == nullptr) break;
        // list is passed by value: a list that a handler finds through get_listname is not kept
        // here, so in mail without a list the next command must name it again.
        v->run(list, c);
        if (v->counts) carried_out = true;
    }

    // The list setting silences the reply unless the last command was who, where the reply is the
    // answer itself. In list mode a reply needs sendlog, which c_subscribe leaves on when it
    // returns early. sent_cookie means that c_subscribe has already mailed the text.
    if (l_true(list, L_NO_PROCESSED_MESSAGE) && last_cmd != "who") {
        dmsg("no processed message for this list");
    } else if ((mode == M_REQUEST || mode == M_MAISER || cmdflags.sendlog) && !cmdflags.sent_cookie) {
        rmsg_send(list);
    }
    cmdflags.sent_cookie = false;
    imsg("Done processing");
    return 1;
}

// A list already chosen wins and the name is ignored. On failure the reply is written here and
// list stays nullptr, so a caller can simply return.
int get_listname(List*& list, const std::string& name) {
    if (list != nullptr) return 1;
    if (name.empty()) {
        rmsg("No list name specified");
        return 0;
    }
    List* found = list_find_name(name);
    if (found == nullptr) {
        rmsg("Could not find any list called (%.200s)", name.c_str());
        return 0;
    }
    list = found;
    return 1;
}

void c_subscribe(List* list, const std::string& p1, const std::string& p2, const std::string& line) {
    // Stays on through the early returns below, so that a refusal is mailed even in list mode; a
    // completed subscription switches it off at the end.
    cmdflags.sendlog = true;
    // Takes what follows the command word: in "  join bob" word is 2, blank is 6 and rest is
    // "bob". With no blank after the word, rest is empty.
    size_t word = line.find_first_not_of(" \t");
    size_t blank = word == std::string::npos ? std::string::npos : line.find_first_of(" \t", word);
    std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1).substr(0, kTextMax);
    std::string address = fix_email(rest);
    std::string full = fix_from(rest);
    imsg("Subscribe (%.200s) (%.200s) (%.200s)\n", rest.c_str(), address.c_str(), full.c_str());
    if (address.empty() && full.empty()) full = fix_from(message.h_from);
    bool approved = message.isapproved;

    if (list == nullptr) {
        if (!get_listname(list, p1)) return;
        address = p2;
    }
    const std::string& sender = message.h_user;
    std::string lname = l_str(list, L_LIST);
    // The list's own name counts as no address, so "subscribe" followed by that name subscribes
    // the sender.
    if (!address.empty() && strcmpnc(address.c_str(), l_nameonly(list).c_str()) != 0) {
        if (!list_ismod(list, sender)) {
            rmsg("Sorry, only the moderator can subscribe other users (%.200s)\nTo subscribe to the list send a "
                 "message\ncontaining subscribe with no parameters, e.g.\n\tsubscribe",
                 sender.c_str());
            return;
        }
        // Local to this call: a moderator's word lets the new member start enabled and spares the
        // cookie mail.
        approved = true;
        imsg("Moderator (%.200s) is subscribing (%.200s) to {%.200s}", sender.c_str(), address.c_str(), lname.c_str());
    } else {
        address = sender;
        imsg("Subscribing user {%.200s} to the list: {%.200s}", address.c_str(), lname.c_str());
    }
    if (!address_ok(address)) {
        rmsg("Sorry, (%.200s) is not an address that can be subscribed", address.c_str());
        return;
    }
    // Has to come before access_test, which refuses a non-moderator under a moderator rule; the
    // request would be turned down instead of forwarded. Passing sender is enough: whoever named
    // another address has proved to be a moderator above, and a moderator's request is not
    // forwarded.
    if (access_forward(list, sender, A_JOIN)) {
        rmsg("Your subscription request has been forwarded to the moderator of this list");
        forward_subscribe(list, sender);
        return;
    }
    std::string reason;
    if (!access_test(list, sender, A_JOIN, reason)) {
        rmsg("Sorry, you may not join this list");
        rmsg("Reason: %.200s", reason.c_str());
        return;
    }
    long max = l_num(list, L_MAX_USERS);
    // A limit below 1 means none. With max 50, a count of 49 lets one more in and a count of 50 is
    // full.
    if (max >= 1 && l_current_users(list) >= max) {
        rmsg("Sorry, the list is full.  It is limited to %d users", static_cast<int>(max));
        return;
    }
    std::string cookie;
    if (l_true(list, L_JOIN_COOKIE) || l_true(list, L_JOIN_COOKIE_SUBJECT)) {
        cookie = join_cookie();
        imsg("Join cookie (%.200s) ", cookie.c_str());
    } else {
        imsg("No cookie for this list");
    }
    {
        Users& chain = list_users_read(list);
        if (users_find(chain, address) != nullptr) {
            rmsg("Sorry, (%.200s) is already a member of this list (%.200s)", address.c_str(), lname.c_str());
            return;
        }
        // The cookie is stored for an approved member too, but the member starts disabled just
        // when there is a cookie and no approval. c_activate later compares the stored cookie and
        // clears the mark.
        users_add(chain, address, full, cookie, 0, !cookie.empty() && !approved ? 1 : 0, 0);
        users_write(list, chain);
    }
    if (!l_true(list, L_NO_WELCOME_MESSAGE)) respond_file(list, address, "join.tpl");
    rmsg("User (%.200s) successfully joined to list (%.200s)", address.c_str(), lname.c_str());
    l_current_users_inc(list);
    if (max >= 1) imsg("Total %d users now, with a maximum of %d", l_current_users(list), static_cast<int>(max));

    // There are two ways back. The body line is read by h_activate, or by h_quoted if the answer
    // quotes it with "> "; the subject form is read by subject_activation.
    if (!approved && !cookie.empty()) {
        if (l_true(list, L_JOIN_COOKIE_SUBJECT)) {
            rmsg("To activate your list membership, reply with \njust the following line:\n\tactivate %.200s "
                 "%.200s\nor simply preserve the subject above",
                 address.c_str(), cookie.c_str());
            rmsg_subject(" brusk_activate " + address.substr(0, 200) + " " + cookie);
        } else {
            rmsg("To activate your list membership, reply with \njust the following line:\n\tactivate %.200s "
                 "%.200s\n",
                 address.c_str(), cookie.c_str());
        }
        // Mailed now, with sent_cookie set after it, so that process_body does not send a second
        // reply.
        rmsg_send(list);
        cmdflags.sent_cookie = true;
    }
    stats_add(list, S_JOINED, 0);
    cmdflags.sendlog = false;
}

int forward_subscribe(List* list, const std::string& sender) {
    std::string path = file_list("fwd.txt");
    FILE* f = private_fopen(path);
    if (f == nullptr) {
        emsg("Could not write temp file (%.200s) %.200s", path.c_str(), std::strerror(errno));
        return 0;
    }
    std::string from = cmdflags.reply_bounce ? list_bounce(list) : list_request(list);
    cmdflags.reply_bounce = false;
    const std::string& moderator = l_str(list, L_MODERATOR);
    const std::string& pw = l_str(list, L_PASSWORD);
    std::fprintf(f, "From: %.200s\n", from.c_str());
    std::fprintf(f, "Subject: BRUSK: Subscribe request for %.200s\n", l_str(list, L_LIST).c_str());
    std::fprintf(f, "To: %.200s\n", moderator.c_str());
    std::fprintf(f, "\n");
    // The top half is a ready set of commands. The approved line stands alone and its approval
    // carries over to the subscribe line; a list without a password gets no such line. "end" stops
    // process_body before the text meant for people.
    if (!pw.empty()) std::fprintf(f, "approved %.200s\n", pw.c_str());
    std::fprintf(f, "subscribe %.200s\n", sender.c_str());
    std::fprintf(f, "end\n\n-----cut here-----\n");
    std::fprintf(f, "The user %.200s has requested you add them to the list %.200s\n", sender.c_str(),
                 l_str(list, L_LIST).c_str());
    std::fprintf(f, "to action this request simply send the top half of this message\n");
    std::fprintf(f, "to: %.200s\n", list_request(list).c_str());
    // Buffered text may reach the disk as late as this, so a full disk can show up at fclose. A
    // file that may be cut short is not mailed.
    if (std::fclose(f) != 0) {
        emsg("Could not write temp file (%.200s) %.200s", path.c_str(), std::strerror(errno));
        return 0;
    }
    email_file(path, moderator, "", list);
    return 1;
}

void c_activate(List* list, const std::string& address, const std::string& cookie) {
    if (!need_list(list)) return;
    imsg("User {%.200s} is activating account (%.200s) from list (%.200s) (%.200s)", message.h_user.c_str(),
         address.c_str(), l_str(list, L_LIST).c_str(), cookie.c_str());
    Users& chain = list_users_read(list);
    // The address comes from the command, not from the sender, so a member may answer from another
    // mailbox; the cookie decides.
    User* u = users_find(chain, address);
    if (u == nullptr) {
        rmsg("Could not activate as user (%.200s) doesn't exist", address.c_str());
        return;
    }
    // Compared as text, so the leading zeros from join_cookie matter. The cookie stays in the
    // record, and sending it again gives the same answer.
    if (u->pass == cookie) {
        u->disabled = 0;
        users_write(list, chain);
        rmsg("Your account (%.200s) is now activated on the list (%.200s) ", address.c_str(), list_email(list).c_str());
    } else {
        rmsg("Could not activate user (%.200s) , wrong cookie (%.200s) ", address.c_str(), cookie.c_str());
    }
}

void c_unsubscribe(List* list, const std::string& p1, const std::string& p2) {
    std::string address = p1;
    if (list == nullptr) {
        if (!get_listname(list, p1)) return;
        address = p2;
    }
    const std::string& sender = message.h_user;
    // An empty or member rule lets people remove themselves, and moderators remove others. A
    // moderator rule wants both a moderator and a named address. Under other rules an empty
    // address means the sender.
    std::string rule = lower(l_str(list, L_ACCESS_LEAVE));
    if (rule.empty() || begins(rule, "member")) {
        if (address.empty() || strcmpnc(address.c_str(), l_nameonly(list).c_str()) == 0) {
            address = sender;
        } else if (strcmpnc(address.c_str(), sender.c_str()) != 0) {
            if (!list_ismod(list, sender)) {
                rmsg("Sorry, you cannot unsubscribe another user, please contact the moderator");
                return;
            }
            imsg("Moderator (%.200s) is unsubscribing a user (%.200s)\n", sender.c_str(), address.c_str());
        }
    } else if (begins(rule, "moderator")) {
        if (address.empty()) {
            rmsg("Only moderators can unsubscribe users from this list, and you must specify the user to "
                 "unsubscribe");
            return;
        }
        if (!list_ismod(list, sender)) {
            rmsg("Sorry, you cannot unsubscribe another user, please contact the moderator");
            return;
        }
    } else if (address.empty()) {
        address = sender;
    }
    std::string lname = l_str(list, L_LIST);
    imsg("User {%.200s} is unsubscribing (%.200s) from list (%.200s)", sender.c_str(), address.c_str(),
         lname.c_str());
    respond_file(list, address, "leave.tpl");
    Users& chain = list_users_read(list);
    // The member file is written back even if nothing was removed; the result chooses the reply
    // and whether S_LEFT is counted.
    int removed = users_del(chain, address);
    users_write(list, chain);
    if (removed) {
        rmsg("User (%.200s) unsubscribed from list (%.200s)", address.c_str(), lname.c_str());
        stats_add(list, S_LEFT, 0);
    } else {
        rmsg("User (%.200s) not found in list (%.200s)", address.c_str(), lname.c_str());
    }
}

void c_help(List* list, const std::string& p1) {
    // Skips the search when there is neither list nor name, which would add a "No list name
    // specified" reply. The result is not used: with an unknown name the mail is still requested,
    // with list left as nullptr.
    if (list != nullptr || !p1.empty()) get_listname(list, p1);
    respond_file(list, message.h_user, "join.tpl");
}

void c_who(List* list, const std::string& p1) {
    if (!get_listname(list, p1)) return;
    std::string reason;
    if (!access_test(list, message.h_user, A_WHO, reason)) {
        rmsg("Sorry, that information is not available to you (%.200s)", message.h_user.c_str());
        rmsg("Reason: %.200s", reason.c_str());
        return;
    }
    rmsg("Members of the list (%.200s)\n", list_email(list).c_str());
    const Users& chain = list_users_read(list);
    for (const User& u : chain) {
        rmsg("  %.200s\t%.200s\t%.200s%.200s", u.name.c_str(), u.full.c_str(), u.isdigest ? "Digest " : "",
             u.disabled ? "Disabled " : "");
    }
    rmsg("Total of %d users", static_cast<int>(chain.size()));
}

void c_index(List* list, const std::string& p1) {
    if (!get_listname(list, p1)) return;
    if (l_true(list, L_ARCHIVE)) {
        rmsg("Archive of historical items from 1-%d available\nTo retrieve from archived messages send a message "
             "like:\n\tget 1-%d\n",
             list->upto, list->upto);
        // Numbers run from 1 to upto; one whose file cannot be opened is left out, so the listing
        // may have gaps.
        for (int n = 1; n <= list->upto; n++) {
            std::string from, subject;
            if (get_fromsubj(file_archive(list, std::to_string(n) + ".msg"), from, subject))
                rmsg("%d %.200s, %.200s", n, subject.c_str(), from.c_str());
        }
        rmsg("%s", "");
    }
    std::string request = list_request(list);
    rmsg("Files available from (%.200s)\n", request.c_str());
    int count = 0;
    long total = 0;
    // The example at the end names the last file listed; if there are no files it stays faq.txt.
    std::string last = "faq.txt";
    for (const std::string& path : dir_scan(file_files(list, "*.*"))) {
        std::string dir, name;
        file_split(path, dir, name);
        long size = file_size(path);
        rmsg("   %.200s   %d bytes", name.c_str(), static_cast<int>(size));
        count++;
        total += size;
        last = name;
    }
    rmsg("Total %d files, %d bytes", count, static_cast<int>(total));
    rmsg("%s", "");
    rmsg("To retrieve a file send email to %.200s containing one line, e.g.", request.c_str());
    rmsg("    get %.200s", last.c_str());
}

void c_digest(List* list, const std::string& p1, const std::string&) {
    if (!need_list(list)) return;
    bool on = !is_off(p1);
    if (on)
        rmsg("You will now recieve the digest version of this list %.200s", list_request(list).c_str());
    else
        rmsg("You will now recieve the non digest version of this list %.200s", list_request(list).c_str());
    member_flag(list, &User::isdigest, on);
}

void c_holiday(List* list, const std::string& p1, const std::string&) {
    if (!need_list(list)) return;
    bool on = !is_off(p1);
    std::string request = list_request(list);
    if (on)
        rmsg("Holiday set for list (%.200s)\nTo resume recieving messages send:\n\tholiday off\nto (%.200s)",
             request.c_str(), request.c_str());
    else
        rmsg("Holiday unset for list (%.200s)\nI hope you enjoyed your vacation!", request.c_str());
    member_flag(list, &User::isholiday, on);
}

void c_send(List* list, const std::string& p1, const std::string& p2) {
    // One argument is the file; with two, the first is the list. If the mail already belongs to a
    // list, get_listname ignores that name and the second is still the file.
    std::string file = p2.empty() ? p1 : p2;
    std::string name = p2.empty() ? "" : p1;
    if (!get_listname(list, name)) return;
    rmsg("Sending file (%.200s) from list (%.200s) \n", file.c_str(), l_str(list, L_LIST).c_str());
    // Refuses names that start with a dot, slash or backslash or contain "..", since the name is
    // joined to the list's file path below. It also settles that file is not empty, which the use
    // of file[0] further down needs.
    if (file.empty() || file[0] == '.' || file[0] == '/' || file[0] == '\\' || file.find("..") != std::string::npos) {
        rmsg("Invalid file name (%.200s) ", file.c_str());
        return;
    }
    std::string reason;
    if (!access_test(list, message.h_user, A_GET, reason)) {
        rmsg("Sorry, access denied to that file for user (%.200s)", message.h_user.c_str());
        rmsg("Reason: %.200s", reason.c_str());
        return;
    }
    int first = 0, last = 0;
    // A leading digit and no dot mean message numbers: "12-20" gives 12 and 20, "7" gives 7 and 7.
    // "12.txt" has a dot and stays a file name, with first and last at 0.
    if (file.find('.') == std::string::npos && std::isdigit(static_cast<unsigned char>(file[0]))) {
        char* end = nullptr;
        long a = std::strtol(file.c_str(), &end, 10);
        long b = a;
        if (*end == '-') b = std::strtol(end + 1, nullptr, 10);
        // strtol can return values beyond the range of int, so they are limited to 0..1000000000
        // before the narrowing, which could change them.
        auto clamp = [](long v) { return static_cast<int>(v < 0 ? 0 : v > 1000000000L ? 1000000000L : v); };
        first = clamp(a);
        last = clamp(b);
    }
    mime_file(list, file_files(list, file), message.h_user, first, last);
}

void c_lists() {
    rmsg("Lists available on this BRUSK server\n");
    int shown = 0, hidden = 0;
    for (const auto& l : lists()) {
        if (l_true(l.get(), L_INVISIBLE)) {
            hidden++;
            continue;
        }
        rmsg("   %.200s\t%.200s\n", l_str(l.get(), L_LIST).c_str(), l_str(l.get(), L_TITLE).c_str());
        shown++;
    }
    rmsg("Total of %d lists shown, %d are invisible", shown, hidden);
}

void c_status(List* list) {
    if (list == nullptr) return;
    int members = static_cast<int>(list_users_read(list).size());
    rmsg_plain("Status of list %.200s, %d members", l_str(list, L_LIST).c_str(), members);
    rmsg_plain("   Number,  Bytes,  Description");
    // The row number indexes stats_n, stats_k and stats_names alike, so the three must keep the
    // same order.
    for (int i = 0; i < S_NROWS; i++)
        rmsg_plain("  %6d %9d %.200s", static_cast<int>(list->stats_n[i]), static_cast<int>(list->stats_k[i]),
                   stats_names[i]);
}

void c_password(const std::string&) {}

std::string join_cookie() {
    uint64_t r = 0;
    size_t got = 0;
    auto* p = reinterpret_cast<unsigned char*>(&r);
    while (got < sizeof r) {
        ssize_t n = getrandom(p + got, sizeof r - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    char buf[24];
    // Cut to 18 digits and padded with zeros, so the length is fixed: 42 becomes sixteen zeros and
    // 42. With the end mark that makes 19 characters, which fit in buf.
    std::snprintf(buf, sizeof buf, "%018llu", static_cast<unsigned long long>(r % 1000000000000000000ULL));
    return buf;
}

std::string wash_html(const std::string& line) {
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == '<') {
            size_t close = line.find('>', i);
            // A "<" that is not closed on the same line drops the rest: "a<b>c<d" gives "ac".
            if (close == std::string::npos) break;
            i = close + 1;
            continue;
        }
        out.push_back(line[i++]);
    }
    return out;
}

std::vector<std::string> dir_scan(const std::string& pattern) {
    std::string dir, glob;
    file_split(pattern, dir, glob);
    std::vector<std::string> out;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    // For the caller, a directory that cannot be opened looks the same as one without matches.
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Put in front, so the result is the reverse of readdir's order, which is not sorted.
        if (match_wild(glob.c_str(), name.c_str())) out.insert(out.begin(), dir + "/" + name);
    }
    closedir(d);
    return out;
}

void file_split(const std::string& path, std::string& dir, std::string& name) {
    // Takes the last slash of either kind and leaves it out of both parts: "a/b/c.txt" gives "a/b"
    // and "c.txt", while "c.txt" gives an empty dir.
    size_t s = path.find_last_of("/\\");
    dir = s == std::string::npos ? "" : path.substr(0, s);
    name = s == std::string::npos ? path : path.substr(s + 1);
}

long file_size(const std::string& path) {
    struct stat st;
    // 0 stands both for an empty file and for one that stat cannot reach.
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

int get_fromsubj(const std::string& path, std::string& from, std::string& subject) {
    from.clear();
    subject.clear();
    std::ifstream in(path);
    if (!in) return 0;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // The cut comes before the values are taken out, so from has at most 193 characters and
        // subject at most 190; the 200 in substr cuts nothing more.
        if (line.size() > 199) line.resize(199);
        // The blank line ends the headers, so a "From: " in the message text is not taken. If a
        // header comes twice, its last value stays.
        if (line.empty()) break;
        if (begins(line, "From: ")) from = line.substr(6, 200);
        if (begins(line, "Subject: ")) subject = line.substr(9, 200);
    }
    return 1;
}

}  // namespace brusk
