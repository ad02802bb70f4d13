// tanvik_slave - the POP3 server's slave: burst and expire requests
// (see tanvik_slave.h)

#include "keskel/tanvik/tanvik_slave.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/calendar.h"
#include "common/dotlock.h"
#include "common/flock.h"
#include "common/libhooks.h"
#include "common/mbox.h"
#include "common/newhash.h"
#include "keskel/store_bull.h"
#include "keskel/store_burst.h"
#include "keskel/store_chan.h"
#include "keskel/store_conf.h"
#include "keskel/store_files.h"
#include "keskel/store_log.h"
#include "keskel/store_util.h"
#include "keskel/store_vdom.h"
#include "keskel/tanvik/tanvik_date.h"
#include "keskel/tanvik/tanvik_log.h"
#include "mailid/mailid.h"
#include "vk_conf/vk_conf.h"

namespace tanvik {

namespace {

// The working record of one job; its tables and files go with it.
struct Job {
    pop3chan p;
    Job(const std::string& user, const std::string& drop) { reset(user, drop); }
    ~Job() { store_release(&p); }
    // Releases what p holds before cmd_init_pchan gives it fresh starting values; in the other
    // order the release would no longer find what to let go. The user name and drop path are cut
    // to their limits first, because the bin directory is worked out from the name.
    void reset(const std::string& user, const std::string& drop) {
        store_release(&p);
        cmd_init_pchan(&p);
        p.pswd.clear();
        p.user = user.substr(0, PC_USER_MAX);
        p.drop_dir = drop.substr(0, PC_PATH_MAX);
        // the bins lie where the login puts them
        store_set_user_bindir(&p);
        // hash_new works on the directory that store_set_user_bindir has just set, so it has to
        // come second.
        if (vkc_true(C_HASH_BINDIR))
            hash_new(p.bindir_dir, vdm(p.user.c_str()).c_str(), vkc_get(M_INVALID_CHARS),
                     atoi(vkc_get(M_HASH)), 0);
    }
};

void set_reason(std::string& errmsg, const std::string& text) { errmsg = text.substr(0, REASON_MAX); }

// number after the first occurrence of word in text; false when absent
bool number_after(const std::string& text, const char* word, int* out) {
    // A plain substring search, so the order of the words does not matter: for "size " in "size
    // 2000 age 30" atoi starts at "2000" and stops at the blank. A word followed by no digits
    // still counts as present and gives 0.
    size_t at = text.find(word);
    if (at == std::string::npos) return false;
    *out = atoi(text.c_str() + at + strlen(word));
    return true;
}

bool starts(const char* line, const char* word) { return strncmp(line, word, strlen(word)) == 0; }

bool header_of_interest(const char* line) {
    return starts(line, "From:") || starts(line, "Subject:") || starts(line, "Date:");
}

// scan_header - the details text and the Date of the message at the bin's
// position; reads no further than size bytes of text
time_t scan_header(FILE* f, long size, std::string& details) {
    char buf[5000];
    long used = 0;
    bool dated = false;
    time_t when = 0;
    while (used < size && fgets(buf, sizeof buf, f)) {
        used += static_cast<long>(strlen(buf));
        if (!strcmp(buf, "\n") || !strcmp(buf, "\r\n")) break;
        // Once a Date has been seen the rules change: a line whose first byte is a control
        // character, such as a tab, or lies above 127 ends the scan, and a second Date line joins
        // the details without changing the result.
        if (dated) {
            unsigned char c0 = static_cast<unsigned char>(buf[0]);
            if (c0 < 32 || c0 > 127) break;
            if (header_of_interest(buf)) merge_nolfcr(details, buf);
            continue;
        }
        if (starts(buf, "From:") || starts(buf, "Subject:")) {
            merge_nolfcr(details, buf);
        } else if (starts(buf, "Date:")) {
            merge_nolfcr(details, buf);
            // The 5 steps over "Date:", leaving just the value for parsedate.
            when = parsedate(buf + 5);
            dated = true;
        }
    }
    return when;
}

void drop_locks() { dotlock_exit(); }

}  // namespace

void merge_nolfcr(std::string& target, const char* source) {
    std::string l = source;
    size_t e = l.find_first_of("\r\n");
    if (e != std::string::npos) l.resize(e);
    if (l.size() > 5000) l.resize(5000);
    target += l;
    target += ' ';
    // The whole details text is capped as well as the single line, so a message with very many
    // matching headers cannot grow it without bound.
    if (target.size() > DETAILS_MAX) target.resize(DETAILS_MAX);
}

// "GMT" is fixed text and no conversion is made, so tm must already be in UTC, as log_to_drop's
// gmtime_r gives it. tm_year counts from 1900, hence the addition.
std::string makeRFCdate(const struct tm& tm) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_name(tm.tm_wday), tm.tm_mday,
             month_name(tm.tm_mon), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// errmsg is written on failure alone; slave_request reads it in no other case. Each return after
// Job is built goes through its destructor, which releases the record.
int burst(const std::string& user, const std::string& drop, std::string& errmsg) {
    uint32_t t0 = lib_msecs();
    if (user.empty()) {
        set_reason(errmsg, "missing user name");
        return 0;
    }
    Job j(user, drop);
    // The two calls report in opposite ways: mdrop_check gives 0 for success, mdrop_burst gives
    // true.
    if (mdrop_check(&j.p) != 0) {
        set_reason(errmsg, "mdrop_check failed");
        return 0;
    }
    std::string why;
    if (!mdrop_burst(&j.p, &why)) {
        set_reason(errmsg, "mdrop_burst failed - mdrop_burst() said '" + why + "'");
        return 0;
    }
    j.p.binf.reset();
    imsg("Burst of %ld bytes for %s took %2.2f secs", j.p.dropsize, j.p.user.c_str(),
         static_cast<double>(lib_msecs() - t0) / 1000.0);
    return 1;
}

// Works in three stages: load the indexes, mark old messages in the table, then tidy the files and
// write the notice. errmsg has two uses: the reason on failure, and the two counts for the answer
// on success.
int expire(const std::string& user, const std::string& drop, const std::string& params,
           std::string& errmsg) {
    errmsg.clear();
    uint32_t t0 = lib_msecs();
    if (user.empty()) {
        set_reason(errmsg, "missing user name");
        return 0;
    }
    if (params.empty()) {
        emsg("expire: no params");
        set_reason(errmsg, "missing parameters");
        return 0;
    }
    int minsize = 0, age = 0;
    if (!number_after(params, "size ", &minsize)) {
        emsg("expire: no size n in {%s}", params.c_str());
        set_reason(errmsg, "no size in {" + params + "}");
        return 0;
    }
    if (!number_after(params, "age ", &age)) {
        emsg("expire: no age x");
        set_reason(errmsg, "no age ");
        return 0;
    }
    time_t now = lib_timesec();
    // Age 30 puts the cutoff 2592000 seconds before now. The cast comes before the multiplication
    // because an int product would overflow from 24856 days on.
    time_t cutoff = now - static_cast<time_t>(age) * 86400;
    dmsg("Expire for %s size>%d age>%d days", user.c_str(), minsize, age);
    Job j(user, drop);
    pop3chan* p = &j.p;
    if (!get_msgidx(p)) {
        set_reason(errmsg, "error loading msg index for " + p->user);
        return 0;
    }
    binhdr bh;
    if (!open_bin_idx(p, &bh)) {
        set_reason(errmsg, "open bin index failed for user " + p->user);
        return 0;
    }
    std::vector<binrec> bins(static_cast<size_t>(p->nbins));
    // All bin records are read in one go from byte 12 of the index. A failed seek or short read
    // ends the job before any message is marked. With no bins nothing is read.
    if (p->nbins && (fseek(p->bidxf.get(), 12, SEEK_SET) != 0 ||
                     fread(bins.data(), sizeof(binrec), bins.size(), p->bidxf.get()) != bins.size())) {
        emsg("expire: Error reading in binidx for %s", p->user.c_str());
        return 0;
    }
    p->bins = std::move(bins);
    p->bidxf.reset();

    std::vector<std::string> head;  // newest first
    int killed = 0;
    long killed_bytes = 0;
    auto& msgs = *p->msgs;
    // Bounded by the count in the record and by the real length of the table, so a count larger
    // than the table cannot lead past its end.
    for (int i = 0; i < p->nmsgs && i < static_cast<int>(msgs.size()); i++) {
        msgrec& m = msgs[static_cast<size_t>(i)];
        if (m.deleted != 0) {
            dmsg("Msg %d already deleted", i);
            continue;
        }
        // A message of exactly minsize is still a candidate: with size 2000, one of 1999 bytes is
        // kept and one of 2000 goes on to the date test.
        if (m.size < minsize) {
            dmsg("Msg %d size=%d too small to delete", i, m.size);
            continue;
        }
        // A failure here leaves the function ahead of the tidying steps, even when earlier
        // messages have already been marked.
        if (!openbin(p, m.offset, m.bin)) {
            emsg("expire: openbin failed for %d %d", m.offset, m.bin);
            set_reason(errmsg, "openbin failed for " + std::to_string(m.offset) + " " + std::to_string(m.bin));
            return 0;
        }
        std::string details;
        time_t when = scan_header(p->binf.get(), m.size, details);
        // A message without a usable date is placed one second after the cutoff, so the next test
        // keeps it.
        if (when == 0) when = cutoff + 1;
        // A message exactly at the cutoff is expired: with age 30, one 2592000 seconds old goes
        // and one 2591999 seconds old stays.
        if (when > cutoff) {
            dmsg("Msg %d too young to kill", i);
            continue;
        }
        dmsg("expiring msg %d size=%d age=%ld days for user %s", i, m.size, static_cast<long>((now - when) / 86400),
             p->user.c_str());
        imsg("expired for %s: %s", p->user.c_str(), details.c_str());
        // The loop runs upward through the index, so inserting at the front puts the last message
        // found first in the notice.
        head.insert(head.begin(), details);
        m.deleted = 1;
        killed++;
        killed_bytes += m.size;
    }
    // The bin read by the scan is closed before compact_bins gets to work on the bins.
    p->binf.reset();
    if (killed > 0) {
        p->clean = 0;
        // The four steps run in this order whatever each returns, and the results are judged
        // together afterwards, so a failure in one does not keep the others from running.
        int a = close1_midx(p);
        int n = compact_bins(p);
        if (n) imsg("%d bins compacted", n);
        int b = close_bidx(p);
        int c = close2_midx(p);
        if (!a || !b || !c) {
            emsg("expire: error tidying up");
            set_reason(errmsg, "error tidying up for " + p->user);
            return 0;
        }
    }
    imsg("Expire of %d/%d messages for %s took %2.2f secs", killed, p->nmsgs + killed, p->user.c_str(),
         static_cast<double>(lib_msecs() - t0) / 1000.0);
    // The notice is written only after the tidying has succeeded, and not at all when nothing
    // expired. log_to_drop empties head.
    if (killed > 0) log_to_drop(p, head, killed);
    // Three messages of 4500 bytes together give "3 4500", which slave_request sets between "+OK "
    // and " Expire done".
    errmsg = std::to_string(killed) + " " + std::to_string(killed_bytes);
    return 1;
}

std::string notice_text(FILE* tpl, std::vector<std::string>& head, int killed, const std::string& sysadmin) {
    std::string out;
    // Empties the list once it is written, so a second %%m in a template adds nothing.
    auto list = [&]() {
        for (const auto& d : head) out += d + "\n\n";
        head.clear();
    };
    // The built-in wording follows the count: 1 gives "1 old message, which has been", 3 gives "3
    // old messages, which have been".
    if (!tpl) {
        char b[200];
        snprintf(b, sizeof b, "Your e-mail account contained %d old message%s,", killed, killed > 1 ? "s" : "");
        out += b;
        snprintf(b, sizeof b, " which ha%s been expired.  Details of these messages follow.\n\n",
                 killed == 1 ? "s" : "ve");
        out += b;
        list();
        out += "If you have any enquiries about the expiry process, contact " + sysadmin + ".\n\n";
        return out;
    }
    char line[5000];
    while (fgets(line, sizeof line, tpl)) {
        size_t n = strlen(line);
        for (size_t i = 0; i < n; i++) {
            // A tag is two percent signs and a letter: with killed at 3, "%%x" becomes "3". The
            // check on i + 2 keeps the letter inside the text read; a single percent sign is
            // copied as it stands.
            if (line[i] == '%' && i + 2 < n + 1 && line[i + 1] == '%' && i + 2 < n) {
                char t = line[i + 2];
                if (t == 's')
                    out += sysadmin;
                else if (t == 'x')
                    out += std::to_string(killed);
                else if (t == 'm')
                    list();
                else
                    out += "%UNKNOWN TAG";
                // Together with the loop's own step this passes all three characters of the tag.
                i += 2;
                continue;
            }
            out += line[i];
        }
    }
    out += "\n";
    // The caller's list is consumed even when the template has no %%m.
    head.clear();
    return out;
}

// Failures here are logged and not returned, so an expiry that has been carried out still answers
// "+OK".
void log_to_drop(pop3chan* p, std::vector<std::string>& head, int killed) {
    // the notice goes where the next burst of the user reads: the ".old" drop
    std::string path = p->drop_dir + ".old";
    FILE* f = store_fopen(path.c_str(), "a", 0600);
    if (!f) {
        filemsg("Could not append to %s", path.c_str());
        head.clear();
        return;
    }
    DropLock lk(path);  // let go before f is closed
    if (vkc_true(M_USE_FLOCK)) lk.flock(fileno(f), true);
    struct stat st;
    // Measured after the locking calls, so text added by a writer who held the lock before is
    // counted. A failed fstat is taken as an empty file.
    bool empty = fstat(fileno(f), &st) != 0 || st.st_size == 0;
    time_t now = lib_timesec();
    struct tm utc;
    gmtime_r(&now, &utc);
    std::string sysadmin = vkc_get(M_SYSADMIN);
    // In a drop that already has text the "From " line needs a blank line before it, so that
    // readers see a new message and not more of the last one.
    std::string text = empty ? "" : "\n";
    char from[120];
    char when[32];
    asctime_r(&utc, when);
    // asctime_r ends its 24 characters with a newline, which would break the "From " line in two.
    when[24] = 0;
    snprintf(from, sizeof from, "From %s %s\n", sysadmin.empty() ? "MAILER-DAEMON" : sysadmin.c_str(), when);
    text += from;
    text += "Date: " + makeRFCdate(utc) + "\n";
    text += "To: " + p->user + "\n";
    text += "From: " + sysadmin + "\n";
    text += "Subject: Expiry of old mail\n\n";
    std::string kp = vkc_get(C_KESKEL_PATH);
    while (kp.size() > 1 && kp.back() == '/') kp.pop_back();
    // A missing template is no error: tpl stays null and notice_text uses its built-in wording.
    std::string tpath = kp + "/expire.tpl";
    imsg("using template file %s for expiry", tpath.c_str());
    FILE* tpl = fopen(tpath.c_str(), "r");
    if (tpl)
        imsg("template file %s found and opened successfully", tpath.c_str());
    else
        imsg("failed to open template file %s successfully - %s", tpath.c_str(), strerror(errno));
    text += notice_text(tpl, head, killed, sysadmin);
    if (tpl) fclose(tpl);
    // store_sync runs while the lock is held, since text still in f's buffer would otherwise reach
    // the drop at fclose, after the lock is gone.
    if (fwrite(text.data(), 1, text.size(), f) != text.size() || store_sync(f) != 0)
        filemsg("Could not append to %s", path.c_str());
    // The lock may have been given f's descriptor, which is no longer valid once fclose has run.
    lk.release();
    fclose(f);
}

// Splits off three words and leaves the rest as parameters: "expire /var/mail/bob bob size 2000
// age 30" gives the command, the drop, the user and "size 2000 age 30". Missing words become empty
// strings, so a request without a user is refused by burst or expire.
std::string slave_request(const char* piece, bool* stop) {
    std::string line = piece;
    size_t nl = line.find('\n');
    if (nl != std::string::npos) line.resize(nl);
    std::vector<std::string> tok;
    size_t i = 0, after_user = std::string::npos;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < line.size() && tok.size() < 3) {
        while (i < line.size() && blank(line[i])) i++;
        if (i >= line.size()) break;
        size_t s = i;
        while (i < line.size() && !blank(line[i])) i++;
        tok.push_back(line.substr(s, i - s));
        if (tok.size() == 3) after_user = i;
    }
    while (tok.size() < 3) tok.emplace_back();
    const std::string& word = tok[0];
    std::string reason;
    std::string reply;
    // Returns without dropping locks; tanvik_main does that when the loop has ended.
    if (word == "exit") {
        *stop = true;
        return "";
    }
    if (word == "burst") {
        // The request names the drop before the user, while burst and expire take the user first.
        reply = burst(tok[2], tok[1], reason) ? "+OK " + tok[2] + " Burst done" : "-ERR Burst error: " + reason;
    } else if (word == "expire") {
        std::string params;
        if (after_user != std::string::npos) {
            // Starting after the user keeps the search for "size " and "age " away from the drop
            // path and the user name.
            params = line.substr(after_user);
            size_t s = params.find_first_not_of(" \t");
            params = s == std::string::npos ? "" : params.substr(s);
            while (!params.empty() && (params.back() == '\r' || params.back() == ' ')) params.pop_back();
        }
        reply = expire(tok[2], tok[1], params, reason) ? "+OK " + reason + " Expire done"
                                                       : "-ERR Expire error: " + reason;
    } else {
        reply = "-ERR " + tok[2] + " Invalid command: " + word;
    }
    drop_locks();
    return reply;
}

void slave_loop(FILE* in, FILE* out) {
    char buf[REQ_MAX + 1];
    bool stop = false;
    // fgets takes at most REQ_MAX characters and leaves the rest of a longer line for the next
    // turn. End of input stops the loop just as "exit" does.
    while (!stop && fgets(buf, sizeof buf, in)) {
        std::string reply = slave_request(buf, &stop);
        if (stop) break;
        fprintf(out, "%s\n", reply.c_str());
        // The server waits for each answer, and output to a pipe would otherwise sit in the
        // buffer.
        fflush(out);
    }
}

// The order matters: the identity gives the path of the settings file, and the lock settings can
// be taken over only once ini_readp has read that file. Any result of it other than 0 or 2 becomes
// the exit status.
int tanvik_main() {
    mailid_init();
    std::string conf = mailid_config().substr(0, 127);
    tanvik_log_install();
    int r = ini_readp(conf.c_str());
    // 2 only says the manager password in force is the default: the server's concern
    if (r != 0 && r != 2) return r;
    bull_init();
    keskel_ini();
    dotlock_setid(vkc_get(M_LOCK_ID));
    myflock_set_fcntl(vkc_true(M_LOCK_FCNTL));
    slave_loop(stdin, stdout);
    drop_locks();
    close_log();
    return 0;
}

}  // namespace tanvik
