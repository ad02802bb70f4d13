// store_bull - bulletins (see store_bull.h)

#include "keskel/store_bull.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/libhooks.h"
#include "common/wildrep.h"
#include "keskel/store_burst.h"
#include "keskel/store_files.h"
#include "keskel/store_log.h"
#include "keskel/store_util.h"
#include "vk_conf/vk_conf.h"

namespace {

// Keeps a sorted list of the numbered bulletin files in one directory and writes those a mailbox
// has not yet had into it as messages. bull_init sets the limit and empties the list, and
// bull_find fills it from the directory. For a session, bull_check tells whether its number
// p->hbna differs from the highest known one, bull_next opens the next bulletin meant for its
// domain and advances p->hbna, and do_bull appends that file to the mailbox. do_bull must follow
// bull_next, since it takes the bulletin's number from p->hbna. The list and hbn are shared by all
// sessions.
int bull_max = 233;
std::vector<int> bull_id;
// Highest number found by the last successful scan; 0 means no bulletins.
int hbn = 0;
int lbn = 10000;

std::string bull_dir() { return ini_get(C_BULL_PATH); }

std::string bull_file(int n) { return bull_dir() + "/" + std::to_string(n) + ".txt"; }

// The test for a header line: the first line without a colon and blank ends the headers.
bool has_colon_blank(const std::string& l) { return l.find(": ") != std::string::npos; }

// Read one line of at most max characters (its "\n" kept when it fits).
bool read_line(FILE* f, std::string& out, size_t max) {
    // False comes back only when nothing was read, so after true the line has at least one
    // character and out.back() may be used.
    out.clear();
    int c;
    while (out.size() < max && (c = fgetc(f)) != EOF) {
        out += static_cast<char>(c);
        if (c == '\n') break;
    }
    return !out.empty();
}

}  // namespace

// Compares instead of subtracting, because a difference of two ints could overflow and give the
// wrong sign.
int int_comp(const void* a, const void* b) {
    int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Limits the setting to 1 to 10000: 20000 becomes 10000 with a log line, while 0, a negative value
// or text that is no number becomes 1000.
int bull_init() {
    hbn = 0;
    int cap = atoi(vkc_get(C_BULL_MAX));
    if (cap > 10000) {
        imsg("bulletins_max setting reduced from %d to %d", cap, 10000);
        cap = 10000;
    } else if (cap <= 0) {
        cap = 1000;
    }
    bull_max = cap;
    bull_id.clear();
    bull_id.reserve(static_cast<size_t>(cap));
    return 1;
}

int bull_find() {
    std::vector<std::string> names;
    bool failed = false;
    std::string dir = bull_dir();
    int n = wild_find2(dir.c_str(), "*.txt", names, &failed);
    if (failed) {
        // Keep what we knew: an unreadable directory must not look like "no bulletins".
        return static_cast<int>(bull_id.size());
    }
    hbn = 0;
    bull_id.clear();
    if (n > bull_max) {
        emsg("Too many bulletin files - please delete some or increase bulletin_max setting");
        // The list is cut before the names are turned into numbers, so which files are left out
        // depends on the order of the scan, not on their numbers.
        names.resize(static_cast<size_t>(bull_max));
    }
    for (const auto& nm : names) {
        // atoi stops at the dot, so "12.txt" gives 12, and "readme.txt" gives 0 and is passed
        // over.
        int v = atoi(nm.c_str());
        if (v <= 0) continue;
        bull_id.push_back(v);
        if (v > hbn) hbn = v;
        if (v < lbn) lbn = v;
    }
    // bull_next relies on ascending order: it takes the first number above p->hbna, and out of
    // order it would jump over lower ones for good.
    std::sort(bull_id.begin(), bull_id.end());
    return static_cast<int>(bull_id.size());
}

int bull_hbn() { return hbn; }
int bull_capacity() { return bull_max; }

// 0 means there is nothing to do, either because the numbers agree or because p->hbna is negative.
// 1 means bull_next should be asked, which may still find nothing.
int bull_check(pop3chanPtr p) {
    if (p->hbna < 0 || p->hbna == hbn) return 0;
    // Happens when the highest bulletins were removed. With p->hbna 12 and hbn 9 it is set back to
    // 9, so that a new bulletin 10 will be delivered; mhbna marks the changed number.
    if (p->hbna > hbn) {
        dmsg("hbna>hbn hbna=%d, lbn=%d, hbn=%d", p->hbna, lbn, hbn);
        p->hbna = hbn;
        p->mhbna = 1;
    }
    return 1;
}

FILE* bull_next(pop3chanPtr p) {
    if (p->hbna >= hbn) return nullptr;
    for (int id : bull_id) {
        // Also drops duplicates: "7.txt" and "007.txt" both list 7, and the second is skipped once
        // p->hbna is 7.
        if (id <= p->hbna) continue;
        std::string path = bull_file(id);
        FILE* f = store_fopen(path.c_str(), "r");
        if (!f) {
            filemsg("Cant open bulletin file %s", path.c_str());
            continue;
        }
        // Advanced before the domain is tested, so a bulletin rejected below is not looked at
        // again. A file that could not be opened does not move the number itself, but the next one
        // that opens moves past it.
        p->hbna = id;
        p->mhbna = 1;
        std::string first;
        read_line(f, first, 511);
        // 21 is the length of the prefix with its blank, and the pattern list starts right there.
        // Without this line the bulletin is for everyone, and the file is rewound so that the
        // first line is not lost.
        if (first.compare(0, 21, "X-Keskel-Domainlist: ") != 0) {
            rewind(f);
            dmsg("Accepted bulletin %s for user %s as bulletin had no domain target", path.c_str(),
                 p->user.c_str());
            return f;
        }
        // The rest of an over-long first line belongs to it, not to the text.
        if (first.back() != '\n') {
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
        }
        std::string pats = first.substr(21);
        strip_crlf(pats);
        const char* rest = pats.c_str();
        // One matching pattern is enough. A list without words matches no domain, so the bulletin
        // is rejected.
        for (std::string w = get_nextword(&rest); !w.empty(); w = get_nextword(&rest)) {
            if (match_wild(w.c_str(), p->domain.c_str())) return f;
        }
        fclose(f);
        dmsg("Rejected bulletin %s for user %s as domain did not match.", path.c_str(), p->user.c_str());
    }
    return nullptr;
}

// Returns the bytes written with the newline, which is at least 1 even for an empty text, so 0 can
// stand for failure.
int grat_line(FILE* f, const char* bf) {
    std::string l = std::string(bf) + "\n";
    if (fwrite(l.data(), 1, l.size(), f) != l.size()) {
        emsg("mdrop: Error writing gratuitous msg line to bin file\n");
        return 0;
    }
    return static_cast<int>(l.size());
}

// Reads the bulletin twice: first to see which of the five headers it has, then to copy it and add
// the missing ones where its headers end. For "Subject: Hi", a blank line and "Text", four headers
// are generated, giving 5 header lines, then one separator and the text.
int do_bull(FILE* f, pop3chanPtr p, binrec* brec, msgrec* mrec) {
    StoreFile bull(f);
    FILE* bf = p->binf.get();
    if (!bf) return 0;
    p->nmsgs++;
    bool has[5] = {false, false, false, false, false};
    static const char* names[5] = {"Subject:", "From:", "Date:", "X-UIDL:", "Message-id:"};
    *mrec = msgrec{};
    fseek(bf, 0, SEEK_END);
    long frame = ftell(bf);
    // The size is not known yet, so a placeholder frame holds its place and is overwritten at the
    // end. Both frames must have the same length, or the message behind it would be damaged.
    std::string ph = frame_line(-1);
    if (fwrite(ph.data(), 1, ph.size(), bf) != ph.size()) {
        emsg("mdrop: Error writing msg length placeholder to bin file\n");
        return 0;
    }
    int hdrs = 0;
    std::string l;
    while (read_line(f, l, 4999) && has_colon_blank(l)) {
        hdrs++;
        for (int i = 0; i < 5; i++)
            if (!l.compare(0, strlen(names[i]), names[i])) has[i] = true;
    }
    rewind(f);
    long size = 0;
    int nlines = 0;
    bool in_hdr = true, text_seen = false, blank_dropped = false;
    while (read_line(f, l, 4999)) {
        if (in_hdr && has_colon_blank(l)) {
            // the bulletin's own header lines are written as they stand
        } else if (in_hdr) {
            in_hdr = false;
            time_t now = lib_timesec();
            char line[600];
            // The number bull_next has just stored, used for the generated subject.
            int n = p->hbna;
            if (!has[0]) {
                snprintf(line, sizeof line, "Subject: Bulletin Number %d", n);
                int w = grat_line(bf, line);
                if (!w) return 0;
                size += w;
                hdrs++;
            }
            if (!has[1]) {
                snprintf(line, sizeof line, "From: %s", vkc_get(C_BULL_FROM));
                int w = grat_line(bf, line);
                if (!w) return 0;
                size += w;
                hdrs++;
            }
            if (!has[2]) {
                std::string d = "Date: " + rcvd_date();
                int w = grat_line(bf, d.c_str());
                if (!w) return 0;
                size += w;
                hdrs++;
            }
            if (!has[3]) {
                // The offset of the value inside the message: size is where this header line
                // starts, and "X-UIDL: " is 8 characters long. It must be taken before size grows
                // by the line.
                mrec->uidl = static_cast<int32_t>(size + 8);
                std::string u = "X-UIDL: " + next_uidl_value();
                int w = grat_line(bf, u.c_str());
                if (!w) return 0;
                size += w;
                hdrs++;
            }
            if (!has[4]) {
                snprintf(line, sizeof line, "Message-id: %ld.%03ld@%s", static_cast<long>(now), uidl_counter(),
                         lib_hostname().c_str());
                int w = grat_line(bf, line);
                if (!w) return 0;
                size += w;
                hdrs++;
            }
            if (fwrite("\n", 1, 1, bf) != 1) {
                emsg("mdrop: Error writing bulletin msg line to bin file\n");
                return 0;
            }
            size += 1;
            nlines++;
        }
        bool blank = l == "\n" || l == "\r\n";
        // Only the first blank line before any text is dropped. Further blank lines are kept, and
        // so is every one after the text has begun.
        if (!in_hdr && blank && !text_seen && !blank_dropped) {
            blank_dropped = true;  // the bulletin's own separator; the generated one replaces it
            continue;
        }
        if (!in_hdr && !blank) text_seen = true;
        // A last line without a newline gets one, so the end sequence starts on a line of its own.
        // A piece cut off at 4999 characters gets one too, and size counts it.
        if (l.back() != '\n') l += '\n';
        if (fwrite(l.data(), 1, l.size(), bf) != l.size()) {
            emsg("mdrop: Error writing bulletin msg line to bin file\n");
            return 0;
        }
        size += static_cast<long>(l.size());
        nlines++;
    }
    mrec->hdrlines = hdrs;
    mrec->size = static_cast<int32_t>(size);
    mrec->nlines = nlines;
    mrec->bin = p->cbin;
    if (fwrite(FRAME_END, 1, FRAME_END_LEN, bf) != static_cast<size_t>(FRAME_END_LEN)) {
        emsg("mdrop: Error writing msg end sequence to bin file\n");
        return 0;
    }
    if (fseek(bf, frame, SEEK_SET) != 0) emsg("mdrop: seek to write msglength failed\n");
    // size covers the headers, separator and text, but neither the frame nor the end sequence.
    std::string fl = frame_line(size);
    if (fwrite(fl.data(), 1, fl.size(), bf) != fl.size()) {
        emsg("mdrop: Error writing msglength for msg %d\n", p->nmsgs);
        return 0;
    }
    if (fseek(bf, 0, SEEK_END) != 0) emsg("mdrop: seek to end of bin file failed\n");
    // Points at the first byte after the frame, where the message itself begins.
    mrec->offset = static_cast<int32_t>(frame + FRAME_LEN);
    // Index records lie 44 bytes apart after the first 16 bytes, and nmsgs was already raised for
    // this message: number 3 goes to 16 + 88 = 104.
    if (!p->midxf || fseek(p->midxf.get(), 16 + 44L * (p->nmsgs - 1), SEEK_SET) != 0 ||
        fwrite(mrec, sizeof *mrec, 1, p->midxf.get()) != 1) {
        emsg("mdrop: Error writing msgrec for msg %d\n", p->nmsgs);
        return 0;
    }
    // The totals change only after message and index record were both written, so a failed return
    // leaves brec as it was.
    brec->fsize += static_cast<int32_t>(size + 16);
    brec->used += static_cast<int32_t>(size + 16);
    brec->nmsgs++;
    return 1;
}

int bull_save(int n, const std::string& text) {
    // bull_find ignores numbers below 1, so such a bulletin could never be delivered. A saved one
    // becomes known with the next bull_find.
    if (n <= 0) return 0;
    std::string path = bull_file(n);
    if (replace_file(path, text, {.mode = 0644}) != ReplaceStep::done) {
        filemsg("Cant write bulletin file %s", path.c_str());
        return 0;
    }
    return 1;
}
