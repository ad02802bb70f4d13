// post - posting, the archive, the digest and the removal report (see post.h)
#include "brusk/post.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "brusk/footer.h"
#include "brusk/ini.h"
#include "brusk/lib.h"
#include "brusk/list.h"
#include "brusk/log.h"
#include "brusk/mailer.h"
#include "brusk/msgstate.h"
#include "brusk/progress.h"
#include "brusk/stop.h"
#include "common/fileio.h"
#include "common/libhooks.h"
#include "common/wildrep.h"

namespace brusk {

namespace {

// Limit in bytes, not characters, for settings, addresses and file names that are put into header
// lines and paths through cut.
constexpr size_t kPartMax = 200;
constexpr size_t kDigestLineMax = 200;

// False until daily_work has run once; while it is false the value in today means nothing.
bool today_noted = false;
int today = 0;

bool starts_nc(const std::string& line, const char* prefix) {
    return strncmpnc(line.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Takes off one line feed at most, so a last line that came without one passes unchanged.
std::string chomp(const std::string& line) {
    return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

std::string cut(const std::string& s, size_t n = kPartMax) { return s.size() > n ? s.substr(0, n) : s; }

// put - text as it is, NUL bytes included
void put(FILE* out, const std::string& text) { std::fwrite(text.data(), 1, text.size(), out); }

std::string in_dir(const List* list, const std::string& name) { return list_dir(list) + "/" + name; }

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The header lines a digest part keeps (with their continuation lines).
const char* const kDigestHeaders[] = {
    "From:", "Sender:", "To:", "Subject:", "Reply-to:", "Message-ID:", "Date:", "Mime-version:", "Content-type:",
    "Content-transfer-encoding:",
};

bool digest_keeps(const std::string& line) {
    for (const char* h : kDigestHeaders) {
        if (starts_nc(line, h)) return true;
    }
    return false;
}

// subject_line - the Subject line with the list's prefix, when it lacks it
std::string subject_line(const List* list, const std::string& line) {
    // The prefix is looked for anywhere in the line, so an answer such as "Re: [x] hello" does not
    // collect a second "[x]". With prefix "[x]", "Subject: hello" becomes "Subject: [x] hello".
    const std::string& prefix = l_str(list, L_SUBJECT_PREFIX);
    if (prefix.empty() || line.find(prefix) != std::string::npos) return line;
    // The caller has matched the 8 bytes of "Subject:" already, so substr cannot start past the
    // end; an empty subject just gives an empty text.
    std::string text = chomp(line).substr(std::strlen("Subject:"));
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    return "Subject: " + cut(prefix) + " " + cut(text) + "\n";
}

// header_end - what the rewritten post gets where its header block ends
std::string header_end(const List* list) {
    // The setting has three outcomes: off points Reply-To at the list, "true" adds no line so that
    // the poster's own stands, and other text is taken as the address to answer to.
    std::string out = "X-Mailing-List: " + cut(list_email(list)) + "\n";
    const std::string& rt = l_str(list, L_REPLY_TO_USER);
    if (l_notfalse(list, L_REPLY_TO_USER)) {
        if (strcmpnc(rt.c_str(), "true") != 0) {
            std::string to = cut(fix_email(rt));
            imsg("setting Reply-To field to {<%.200s>}", to.c_str());
            out += "Reply-To: <" + to + ">\n";
        }
    } else {
        out += "Reply-To: " + cut(list_email(list)) + "\n";
    }
    return out;
}

}  // namespace

// Copies line by line in two states, header and body. The list's own header lines go in at the
// first empty line, so an input without one gets none of them.
void post_rewrite(const List* list, FILE* in, FILE* out) {
    bool header = true;
    std::string line;
    while (read_line(in, line)) {
        // A last line without a line feed gets one here, so the tests below can count on it and
        // the output ends in a whole line.
        if (line.back() != '\n') line += '\n';
        if (!header) {
            put(out, line);
            continue;
        }
        if (line == "\n") {
            header = false;
            put(out, header_end(list));
            // Reads on from the same stream, dropping body lines up to and including the first
            // that holds "approv"; the outer loop then resumes behind it, and the empty line
            // written next still closes the header.
            if (message.remove_approve) {
                std::string skipped;
                while (read_line(in, skipped) && strstrnc(skipped.c_str(), "approv") == nullptr) continue;
            }
            std::fputs("\n", out);
            continue;
        }
        // The poster's Reply-To is kept under an X- name unless the setting is true, so it does
        // not compete with the one header_end may add.
        if (starts_nc(line, "Reply-to:") && !l_true(list, L_REPLY_TO_USER)) {
            line = "X-" + line;
        } else if (starts_nc(line, "Return-Path:") || starts_nc(line, "Received:")) {
            line = "X-" + line;
        } else if (starts_nc(line, "X-BRUSK-Approved:")) {
            // Dropped whole rather than renamed, because its value would otherwise reach the
            // members, the archive and the digest.
            imsg("Removing approved header from outgoing post");
            continue;
        } else if (starts_nc(line, "Subject:")) {
            line = subject_line(list, line);
        }
        put(out, line);
    }
}

namespace {

// write_copy - the rest of in to the descriptor
bool write_copy(FILE* in, int fd) {
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        if (!write_all(fd, buf, n)) return false;
    }
    // fread gives 0 at the end of the file and on an error alike; ferror tells the two apart.
    return std::ferror(in) == 0;
}

}  // namespace

// The rewritten post in cur.tmp is the one source for the mailing, the archive and the digest, in
// that order. Returns 0 when that file cannot be made or opened again, and 1 otherwise, also when
// a stop cut the mailing short.
int list_send(List* list, FILE* file) {
    std::string tmp = file_list("cur.tmp");
    FILE* out = private_fopen(tmp);
    if (out == nullptr) {
        emsg("Could not write temp file %.200s %.200s", tmp.c_str(), std::strerror(errno));
        return 0;
    }
    std::rewind(file);
    set_template_variables(list);
    post_rewrite(list, file, out);
    bool ok = !std::ferror(out);
    // fclose stands first in the condition so that the file is closed even after an earlier write
    // error.
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        emsg("Could not write temp file %.200s %.200s", tmp.c_str(), std::strerror(errno));
        return 0;
    }
    Users to = users_normal(list_users_read(list));
    FILE* in = std::fopen(tmp.c_str(), "r");
    if (in == nullptr) {
        emsg("Could not write temp file %.200s %.200s", tmp.c_str(), std::strerror(errno));
        return 0;
    }
    stats_add(list, S_SENT, lib_length(in));
    // A post taken up again after a restart goes only to the members it had
    // not reached, and a send the stop cut short leaves the rest for the
    // next start instead of passing them over.
    Progress* prog = progress_active();
    SendLog log;
    if (prog != nullptr) {
        log.done = [prog](const std::string& a) { return prog->sent(a); };
        log.note = [prog](const std::string& a) { prog->note_sent(a); };
    }
    int rc = email_message(in, to, list_bounce(list), smtp_host(), list, prog != nullptr ? &log : nullptr);
    // Only a stop with progress being kept leaves early, before archive and digest, which the next
    // start then does. Any other failure of the mailing, such as a refused sender, still goes on
    // to archive and digest the post.
    if (rc != 0 && prog != nullptr && shutting_down()) {
        message.cut_short = true;
        std::fclose(in);
        return 1;
    }
    std::rewind(in);
    archive_save(list, in);
    std::rewind(in);
    digest_add(list, in);
    std::fclose(in);
    return 1;
}

void archive_save(List* list, FILE* file) {
    if (!l_true(list, L_ARCHIVE)) return;
    // A post taken up again keeps the number it was given: its file is
    // written again under it, and upto is not raised twice.
    Progress* prog = progress_active();
    if (prog != nullptr && prog->archived()) return;
    create_dir(file_archive(list, ""));
    // A number above 0 was given in an earlier run that did not get as far as note_archived.
    int n = prog != nullptr ? prog->archive_number() : 0;
    if (n > 0) {
        list->upto = std::max(list->upto, n);
    } else {
        n = ++list->upto;
        // Noted before list_write_info stores upto. If upto goes from 41 to 42 and the run ends
        // between the two steps, the next run finds 42 noted, lifts the stored 41 to 42 with max
        // and writes 42.msg again.
        if (prog != nullptr) prog->note_archive_number(n);
    }
    list_write_info(list);
    std::string path = file_archive(list, std::to_string(n) + ".msg");
    std::rewind(file);
    auto writer = [file](int fd) { return write_copy(file, fd); };
    if (replace_file(path, writer, ReplaceMode{0600}) != ReplaceStep::done)
        emsg("Could not write to archive (%.200s) %.200s", path.c_str(), std::strerror(errno));
    if (prog != nullptr) prog->note_archived();
}

void digest_add(List* list, FILE* file) {
    std::string path = in_dir(list, "digest.in");
    // A post taken up again first loses the part it may have half added.
    Progress* prog = progress_active();
    if (prog != nullptr && prog->digested()) return;
    if (prog != nullptr) {
        struct stat st;
        long size = stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
        // A negative size means none is noted yet, so this is the first try and the present length
        // is the point to return to. If 5000 was noted and a broken run left 5600 bytes, the file
        // is cut back to 5000; a file no longer than the noted size is left alone.
        if (prog->digest_size() < 0) {
            prog->note_digest_size(size);
        } else if (size > prog->digest_size() && truncate(path.c_str(), prog->digest_size()) != 0) {
            emsg("Could not cut (%.200s) back %.200s", path.c_str(), std::strerror(errno));
        }
    }
    FILE* out = std::fopen(path.c_str(), "a");
    if (out == nullptr) {
        emsg("Could not open (%.200s)", path.c_str());
        return;
    }
    // In a multipart/digest a part is a mail message by default, so the empty line after the
    // boundary ends the part's own empty header and the post's header lines follow as its content.
    // The closing boundary is left to digest_send.
    std::fprintf(out, "\n--%.200s\n\n", DBOUNDARY);
    std::rewind(file);
    // keeping holds the verdict on the last named header line, so that continuation lines share
    // its fate. The empty line that ends the header is written too, and body lines pass without
    // this test.
    bool header = true, keeping = false;
    std::string line;
    while (read_line(file, line)) {
        std::string text = chomp(line);
        if (header) {
            if (text.empty()) {
                header = false;
            } else if (text[0] == ' ' || text[0] == '\t') {
                if (!keeping) continue;
            } else {
                keeping = digest_keeps(text);
                if (!keeping) continue;
            }
        }
        put(out, cut(text, kDigestLineMax) + "\n");
    }
    if (std::fclose(out) != 0) {
        emsg("Could not write (%.200s) %.200s", path.c_str(), std::strerror(errno));
    } else if (prog != nullptr) {
        // Noted only once fclose has succeeded; until then a later run cuts the file back and adds
        // the part again.
        prog->note_digested();
    }
}

void digest_send(List* list) {
    imsg("Thinking about sending digests");
    std::string in = in_dir(list, "digest.in");
    if (!exists(in)) return;
    imsg("Found digest file %.200s, checking for digest users", in.c_str());
    Users to = users_digest(list_users_read(list));
    // Without digest members digest.in stays and goes on growing, and is looked at again on the
    // next change of day.
    if (to.empty()) {
        imsg("No digest users found");
        return;
    }
    imsg("Sending digest");
    std::string outpath = in_dir(list, "digest.out");
    FILE* out = std::fopen(outpath.c_str(), "w");
    if (out == nullptr) {
        emsg("Could not write (%.200s)", outpath.c_str());
        return;
    }
    std::string address = cut(list_email(list));
    std::fprintf(out,
                 "From: %s\nTo: Digest_Members\nX-Mailing-List: %s\nMIME-Version: 1.0\n"
                 "Content-Type: multipart/digest;\n\tboundary=\"%s\"\n",
                 address.c_str(), address.c_str(), DBOUNDARY);
    std::string head = in_dir(list, "dig_head.txt"), top = in_dir(list, "dig_top.txt");
    std::string foot = in_dir(list, "dig_foot.txt");
    // dig_head.txt takes the place of the Subject line and lands directly behind the header lines
    // above, so what it holds continues that header block.
    if (exists(head)) {
        append_file(out, head);
    } else {
        std::fprintf(out, "Subject: Digest from  %s\n\n", address.c_str());
    }
    if (exists(top)) {
        // Head and foot texts need a Content-Type of their own, since a part without one would be
        // read as a mail message.
        std::fprintf(out, "\n\n--%s\nContent-Type: text/plain\n\n", DBOUNDARY);
        append_file(out, top);
    }
    append_file(out, in);
    if (exists(foot)) {
        std::fprintf(out, "\n--%s\nContent-Type: text/plain\n\n", DBOUNDARY);
        append_file(out, foot);
    }
    std::fprintf(out, "\n--%s--\n", DBOUNDARY);
    if (std::fclose(out) != 0) {
        emsg("Could not write (%.200s)", outpath.c_str());
        return;
    }
    // Removed only after digest.out is closed without error, so the returns above keep the
    // collected posts for another day. From here on, new posts start a fresh digest.in.
    unlink(in.c_str());
    imsg("call email_message");
    FILE* f = std::fopen(outpath.c_str(), "r");
    if (f == nullptr) {
        emsg("Could not read digest file %.200s", outpath.c_str());
        return;
    }
    email_message(f, to, list_bounce(list), smtp_host(), list);
    std::fclose(f);
    imsg("call email_message_done");
}

void remove_send(List* list) {
    std::string log = in_dir(list, "removed.log");
    if (!exists(log)) return;
    const std::string& moderator = l_str(list, L_MODERATOR);
    imsg("List %.200s Emailing removed.log to %.200s\n", l_str(list, L_LIST).c_str(), moderator.c_str());
    std::string path = in_dir(list, "removed.email");
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        emsg("Could not write (%.200s)", path.c_str());
        return;
    }
    std::fprintf(out, "From: %.200s\nTo: %.200s\nSubject: BRUSK: Users auto removed from %.200s\n\n",
                 list_request(list).c_str(), moderator.c_str(), list_email(list).c_str());
    append_file(out, log);
    if (std::fclose(out) != 0) {
        emsg("Could not write (%.200s)", path.c_str());
        return;
    }
    // The empty sender gives MAIL FROM:<>, so a failed delivery of this report brings no bounce
    // back.
    email_file(path, moderator, "", list);
    unlink(in_dir(list, "removed.log5").c_str());
    // Runs from the oldest down so that no file is overwritten before it has moved: 4 to 5, 3 to
    // 4, 2 to 3, then removed.log itself to removed.log2. There is no removed.log1, and a rename
    // of a missing file does nothing.
    for (int n = 4; n >= 1; n--) {
        std::string from = n == 1 ? log : in_dir(list, "removed.log" + std::to_string(n));
        std::rename(from.c_str(), in_dir(list, "removed.log" + std::to_string(n + 1)).c_str());
    }
}

void daily_work() {
    time_t now = lib_timesec();
    struct tm tm;
    localtime_r(&now, &tm);
    // The first call only notes the day, so a start in the middle of a day sends nothing until the
    // date changes.
    if (!today_noted) {
        today_noted = true;
        today = tm.tm_yday;
        return;
    }
    // Tests for a different day, not a later one, so the step from day 364 or 365 back to 0 at new
    // year counts as well.
    if (tm.tm_yday == today) return;
    for (const auto& l : lists()) {
        list_lang_change(l.get());
        digest_send(l.get());
        remove_send(l.get());
    }
    today = tm.tm_yday;
}

// The next daily_work then behaves like a first call: it notes the day and sends nothing.
void daily_reset() { today_noted = false; }

// Writes where out stands and leaves it open, so callers can string several files together.
int append_file(FILE* out, const std::string& path) {
    FILE* in = std::fopen(path.c_str(), "r");
    if (in == nullptr) {
        emsg("Could not open (%.200s)", path.c_str());
        return 0;
    }
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, out);
    std::fclose(in);
    return 1;
}

// An empty name gives the directory itself with a trailing slash, which archive_save uses to
// create it.
std::string file_archive(const List* list, const std::string& name) {
    return list_dir(list) + "/archive/" + cut(name);
}

std::string file_files(const List* list, const std::string& name) { return list_dir(list) + "/files/" + cut(name); }

}  // namespace brusk
