// bomb - mail-bomb counting, dumps and the warning mail (see bomb.h)
//
// Pairs live in 1024 buckets chosen by the sender text, new records at the
// head.  When the table is full a new pair evicts the first record, walking
// from a random bucket, whose count is below a bar that rises with every
// fruitless circle; the bar jumps straight to the lowest count seen, which
// picks the same record as raising it one circle at a time.  Dumps are
// created without following links and readable by the owner only: they hold
// other people's mail.
#include "tolmar/delivery/bomb.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/libhooks.h"
#include "tolmar/delivery/dispatch.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/notice.h"
#include "tolmar/delivery/qfile.h"
#include "vk_conf/vk_conf.h"

// Each sender and recipient pair the dispatch hands to bomb_check is counted by bomb_cacheadd, and
// once its count passes the limit bomb_hit takes over, picking a dump number, queueing the warning
// and then copying the channel's work file. The counts, the dump number and the time of the last
// warning are plain statics without a lock, so calls must not run at the same time. Counts fall
// through bomb_crunch, which has to be called from outside at a steady pace.
#define VK_LM_FILE ::tolmar::LM_FROMIP
#define VK_LM_BASE 1000

namespace tolmar {

namespace {

struct bomb_entry {
    std::string to, from;
    int count = 0;
    bomb_entry* next = nullptr;
};

bomb_entry* bomb_table[BOMB_BUCKETS];
int bomb_entries = 0;  // records in the table
int bomb_upto = 0;     // number of the last dump file
time_t last_bnag = 0;  // the last warning mail

// An unset or empty setting gives dflt, but text that is not a number gives 0, as atoi does.
int first_int(int key, int dflt) {
    const char* v = vkc_getn(key, 0);
    return v && *v ? atoi(v) : dflt;
}

const char* after_colon(const char* s) {
    const char* p = strchr(s, ':');
    return p ? p + 1 : s;
}

// evict - free one record to make room for a new pair
void evict(int limit) {
    LOG_DEBUG("** Looking for vacant bomb_table entry");
    int t = limit / 10;
    if (t < 3) t = 3;
    // A limit of 500 starts the bar at 50, 20 starts it at 3, and 3 at 1, so a pair close to the
    // limit is not the first choice.
    int bar = limit == 1 ? 0 : (t < limit ? t : 1);
    int start = rand() % BOMB_BUCKETS;
    for (;;) {
        int lowest = INT_MAX;
        for (int i = 0; i < BOMB_BUCKETS; i++) {
            int b = (start + i) % BOMB_BUCKETS;
            for (bomb_entry** pp = &bomb_table[b]; *pp; pp = &(*pp)->next) {
                bomb_entry* e = *pp;
                if (e->count < bar) {
                    *pp = e->next;
                    delete e;
                    return;
                }
                if (e->count < lowest) lowest = e->count;
            }
        }
        if (lowest == INT_MAX) return;  // nothing to evict
        // After a fruitless circle no count is below the bar, so the next circle is sure to find a
        // record: with bar 50 and a lowest count of 73 the bar becomes 74.
        bar = lowest >= bar ? lowest + 1 : bar + 1;
    }
}

std::string dump_dir() {
    std::string d = vkc_sgetn(M_BOMBDIR, 0);
    return d.empty() ? std::string(vkc_sgetn(M_WORK, 0)) : d;
}

}  // namespace

// The remainder taken at each step keeps h below 1024: "ab" gives 97, then 3 * 97 + 98 = 389.
// Bytes are read unsigned so that those above 127 do not count as negative.
int bomb_hash(const char* text) {
    unsigned h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
        h = (3 * h + *p) % BOMB_BUCKETS;
    return static_cast<int>(h);
}

// Mail with an empty sender or "<>" is let through uncounted. Both addresses are cut after their
// first colon before hashing and comparing, so bomb_count, which does not cut, must be given the
// shortened forms.
int bomb_cacheadd(const char* to, const char* from) {
    if (!from || !*from || strcmp(from, "<>") == 0) return 1;
    int limit = first_int(M_BOMBMAX, 500);
    int size = first_int(M_BOMBENTRIES, 2000);
    if (size < 1) size = 1;
    const char* t = after_colon(to ? to : "");
    const char* f = after_colon(from);
    int b = bomb_hash(f);
    bool found = false;
    for (bomb_entry* e = bomb_table[b]; e; e = e->next) {
        if (e->from == f && e->to == t) {
            found = true;
            // With a limit of 500 the 500th message still passes and the 501st is reported, as is
            // each later one until a decay brings the count down.
            if (++e->count > limit) return 0;
        }
    }
    if (found) return 1;
    if (bomb_entries < size)
        bomb_entries++;
    else
        evict(limit);
    auto* e = new bomb_entry;
    e->to = t;
    e->from = f;
    e->count = 1;
    e->next = bomb_table[b];
    bomb_table[b] = e;
    return 1;
}

// With a decay of 50 a count of 70 becomes 20 and one of 30 becomes 0. Records at 0 stay in the
// table, where they are easy to evict.
void bomb_crunch() {
    int dec = first_int(M_BOMBDEC, 50);
    for (bomb_entry* head : bomb_table)
        for (bomb_entry* e = head; e; e = e->next) e->count = e->count > dec ? e->count - dec : 0;
}

void bomb_cacheclear() {
    for (bomb_entry*& head : bomb_table) {
        while (head) {
            bomb_entry* n = head->next;
            delete head;
            head = n;
        }
    }
    bomb_entries = 0;
    bomb_upto = 0;
    last_bnag = 0;
}

int bomb_records() {
    int n = 0;
    for (bomb_entry* head : bomb_table)
        for (bomb_entry* e = head; e; e = e->next) n++;
    return n;
}

int bomb_count(const char* to, const char* from) {
    for (bomb_entry* e = bomb_table[bomb_hash(from)]; e; e = e->next)
        if (e->from == from && e->to == to) return e->count;
    return -1;
}

std::string bomb_dumpfile(int n) {
    char name[32];
    snprintf(name, sizeof name, "bomb%03d.ded", n);
    // The name is joined without a separator, so the directory must end in a slash. Three digits
    // are a minimum: 7 gives bomb007.ded, 1000 gives bomb1000.ded.
    return dump_dir() + name;
}

void bomb_hit(int c, const char* from, const char* to) {
    int keep = first_int(M_BOMBMAX, 500);
    int interval = first_int(M_NAGTIME, 3600);
    if (++bomb_upto > keep) {
        bomb_upto = keep;
        unlink(bomb_dumpfile(1).c_str());
        // Going upwards moves each file into the place just freed: with keep at 3, file 2 becomes
        // 1, 3 becomes 2, and the new dump is number 3.
        for (int i = 2; i <= keep; i++) rename(bomb_dumpfile(i).c_str(), bomb_dumpfile(i - 1).c_str());
    }
    std::string dump = bomb_dumpfile(bomb_upto);
    time_t now = lib_timesec();
    if (now - last_bnag > interval) {
        // Set before the mail is queued, so a warning that fails also starts the waiting time.
        last_bnag = now;
        nagadmin_bomb(from, to, dump.c_str());
    }
    // Numbers start from 1 again after bomb_cacheclear, so an older dump may hold this name, and
    // O_EXCL would then refuse to create the file.
    unlink(dump.c_str());
    int fd = open(dump.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    monfile out("bomb", VK_LM_BASE + __LINE__, fdopenmonitor("bomb", VK_LM_BASE + __LINE__, fd, "w"));
    if (!out) return;
    monfile in("bomb", VK_LM_BASE + __LINE__, file_tmp(c).c_str(), "r");
    if (!in) return;
    fprintf(out.get(), "From: %s\nTo: %s\n", from, to);
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in.get())) > 0) fwrite(buf, 1, n, out.get());
}

void nagadmin_bomb(const char* from, const char* to, const char* dumpfile) {
    const char* sa = vkc_getn(M_SYSADMIN, 0);
    if (!sa || !*sa) {
        LOG_SHOW("*** Warning *** Possible Mail-bomb found, but no sysadmin to contact, to %s, from %s", to, from);
        return;
    }
    std::string rcv = sa;
    // Adds whichever bracket is missing, so the setting may be written with or without them.
    if (rcv[0] != '<') rcv.insert(0, "<");
    if (rcv.back() != '>') rcv += ">";
    std::string user, dom;
    split_domain(rcv, user, dom);
    strip_brackets(user);
    if (user.empty() || user == "<") {
        LOG_SHOW("*** Error *** Possible mail-bomb, but invalid sysdamin (%s)", sa);
        return;
    }
    std::string body = "A possible mail bomb has been detected. The number of messages sent\n";
    body += std::string("from ") + from + " to " + to + " in the last hour has exceeded " +
            std::to_string(first_int(M_BOMBMAX, 500)) + ".\n";
    body += std::string("The offending message has been dumped to the file ") + dumpfile + ".\n";
    body += "If this is the result of normal activity, increasing the config file\n";
    body += "setting \"bomb_max\" will increase TOLMAR's tolerance.\n\n";
    if (notice_send(rcv, lib_domainname(), "Possible mail bomb", body) < 0)
        LOG_ERR("*** Warning *** Unable to open message file for mailbomb warning!");
}

int bomb_check(int c, const std::string& sender, const std::string& rcpt) {
    // The result is turned round here: bomb_cacheadd answers 0 for a bomb, the dispatch expects 1.
    // A dump that cannot be written does not change the answer.
    if (bomb_cacheadd(rcpt.c_str(), sender.c_str()) != 0) return 0;
    bomb_hit(c, sender.c_str(), rcpt.c_str());
    return 1;
}

void bomb_install_hooks() {
    dispatch_hooks h;
    h.bomb_check = bomb_check;
    dispatch_set_hooks(h);
}

}  // namespace tolmar
