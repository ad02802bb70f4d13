// spamfilter - keyword filter and MIME tracker (see spamfilter.h)
//
// Header rules sit in 256 lists by the lowercased first byte of the header
// name; body rules in 5000 lists keyed by their first three bytes with the
// ASCII case bit removed, so each start position of a body line costs one
// lookup.  New rules go to the head of their list (here: the back of the
// vector, walked backwards).
#include "tolmar/delivery/spamfilter.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/base64.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"
#include "vk_conf/vk_conf.h"

// Loads numbered accept and reject rules from a text file, tests message lines against them, and
// follows multipart structure one line at a time. ini_spam fills three process-wide tables: header
// rules by first letter, body rules by a three-byte key, and attachment wildcards. spam_checkline
// reads the first two and keeps nothing between lines. mime_checkline keeps its place in the
// session record, where mime_params notes boundaries and part names and start_decoding opens an
// output file. Lines must therefore arrive in order, with mime_clear afterwards to close and
// delete what was written.
#define VK_LM_FILE ::tolmar::LM_CMD
#define VK_LM_BASE 12000

namespace tolmar {

int dospam = 0;

namespace {

// pattern keeps the text as written, for listings and the $BLANK test, while rule is the wildcard
// that is matched, already lowercased when nc is set. part ends in a colon, so it compares in one
// go with the name and colon of a line. len is the size of rule less two: *free* gives 4.
struct HeaderRule {
    int accept, num, nc, len;
    std::string part, rule, pattern;
};
struct BodyRule {
    int nc, len, num;
    std::string rule;
};
struct AttachRule {
    int num, nc;
    std::string wild;
};

constexpr int BODY_KEYS = 5000;
std::vector<HeaderRule> hfilters[256];
std::vector<BodyRule> filters[BODY_KEYS];
std::vector<AttachRule> attach1;

std::string lower(std::string s) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return s;
}

// A wildcard that finds the pattern anywhere, unless it is anchored by its
// own '*' at either end.
std::string star_wrap(const std::string& p) {
    // front() and back() need a non-empty string; ini_spam passes patterns of three bytes or more.
    // free becomes *free*, while *.exe is left alone and so matches only at the end of a value.
    return (p.front() == '*' || p.back() == '*') ? p : "*" + p + "*";
}

// Reads p[0] to p[2], so three bytes must be there. Clearing bit 0x20 gives abc and ABC the same
// values 65, 66 and 67: 65 + 64*66 + 256*67 = 21441, modulo 5000 is key 1441. Different texts can
// share a key, so an entry in the list still needs the full comparison.
int body_key(const char* p) {
    auto b = [&](int i) { return static_cast<unsigned char>(p[i]) & 0xdf; };
    return (b(0) + 64 * b(1) + 256 * b(2)) % BODY_KEYS;
}

const char* case_text(int nc) { return nc ? " (case insensitive)" : " (case sensitive)"; }

bool istarts(const std::string& s, const char* prefix) {
    return strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

bool logmime() { return vkc_true(M_LOGMIME) != 0; }

MsgCtx* chan_of(int c) { return msgctx(c); }

// Clearing the pointer makes a repeated call harmless: an end boundary, the next part and
// mime_clear may each come here for the same file.
void close_decoding(MsgCtx* ch) {
    if (ch->mimefile) {
        fclosemonitor("cmd", __LINE__, ch->mimefile);
        ch->mimefile = nullptr;
    }
}

// The text of a quoted parameter value without its quotes.
std::string unquote(std::string v) {
    if (!v.empty() && v[0] == '"') {
        v.erase(0, 1);
        if (!v.empty() && v.back() == '"') v.pop_back();
    }
    return v;
}

// Attachment names become file names: the base name only, with path
// separators, control characters and leading dots replaced.
std::string safe_name(const std::string& name) {
    size_t cut = name.find_last_of("/\\");
    std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
    // lead stays true while characters are being replaced, so a run of leading dots goes in full:
    // dir/..a.zip becomes __a.zip, and the dot of the extension is kept.
    bool lead = true;
    for (char& ch : base) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (u < 32 || u == 127 || ch == '/' || ch == '\\' || (lead && ch == '.')) ch = '_';
        else lead = false;
    }
    return base;
}

// Open the decoding file of the current part when its extension is listed.
void start_decoding(int c, MsgCtx* ch, MimeInfo* m) {
    // mime_body has already checked that parts lies in 1 to MIME_PARTS, so parts - 1 is not below
    // zero. A name without a dot, or with its only dot in front, has no extension to look up and
    // is not decoded.
    const std::string& name = m->partname[m->parts - 1];
    size_t dot = name.rfind('.');
    if (name.empty() || dot == std::string::npos || dot == 0) return;
    std::string ext = lower(name.substr(dot + 1));
    std::string dir;
    // Each entry is a directory, a blank, and extensions separated by blanks. The first entry that
    // lists the extension supplies the directory; running out of entries, or meeting one without a
    // blank, ends the search with nothing decoded.
    for (int i = 0;; i++) {
        const char* v = vkc_getn(M_EXTRACTMIME, i);
        if (!v) return;
        const char* blank = std::strchr(v, ' ');
        if (!blank) return;
        std::string exts = lower(blank + 1);
        bool hit = false;
        size_t p = 0;
        while (!hit && p < exts.size()) {
            size_t e = exts.find(' ', p);
            if (e == std::string::npos) e = exts.size();
            hit = exts.compare(p, e - p, ext) == 0 && e - p == ext.size();
            p = e + 1;
        }
        if (hit) {
            dir.assign(v, blank);
            break;
        }
    }
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    mkdir(dir.c_str(), 0755);
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "tmp%02d_", c);
    std::string file = (prefix + safe_name(name)).substr(0, 199);
    std::string path;
    int fd = -1;
    // O_EXCL makes the open fail when the name exists, so an earlier file is not overwritten, and
    // only that failure leads to another name: on channel 5, tmp05_a.zip is followed by
    // tmp05_a_1.zip, up to _99. Other errors, such as a missing directory, would recur with each
    // name and end the loop.
    for (int n = 0; n < 100 && fd < 0; n++) {
        std::string f = file;
        if (n) {
            size_t d = f.rfind('.');
            f.insert(d == std::string::npos || d < 6 ? f.size() : d, "_" + std::to_string(n));
        }
        path = dir + "/" + f;
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    FILE* f = fd >= 0 ? fdopenmonitor("cmd", __LINE__, fd, "wb") : nullptr;
    if (!f) {
        std::string why = filemsg();
        if (fd >= 0) close(fd);
        LOG_ERR(" in=%02d: Error extracting MIME file %s: %s", c, path.c_str(), why.c_str());
        return;
    }
    // The session holds one decoding file at a time, and the old one is closed only once the new
    // one is open. Recording the path lets mime_clear delete the file, and mimedecode lets
    // mime_body write to it when the body begins.
    close_decoding(ch);
    ch->mimefile = f;
    if (logmime()) LOG_INFO(" in=%02d: Decoding this attachment to %s", c, path.c_str());
    ch->mimefiles.insert(ch->mimefiles.begin(), path);
    m->mimedecode = 1;
}

// Parameters of a Content-Type header: the boundary of a new level (top when
// part is null, else a sub-level of part), and a part's name.
void mime_params(int c, MsgCtx* ch, const std::string& text, MimeInfo* part, int depth) {
    size_t p = 0;
    while (p <= text.size()) {
        size_t e = text.find(';', p);
        if (e == std::string::npos) e = text.size();
        size_t s = text.find_first_not_of(" \t", p);
        if (s == std::string::npos || s >= e) return;
        std::string prm = text.substr(s, e - s);
        p = e + 1;
        if (prm.compare(0, 9, "boundary=") == 0) {
            std::string sep = unquote(prm.substr(9));
            if (sep.empty()) continue;
            // Without a part this is the message's own header: its first boundary creates the top
            // level, and mimestate 2 makes mime_checkline stop reading headers and pass body lines
            // on to mime_body.
            if (!part) {
                ch->mimeinfo.reset(mime_alloc());
                ch->mimeinfo->sep = sep;
                ch->mimestate = 2;
                if (logmime()) LOG_INFO(" in=%02d: Found MIME message with boundary=\"%s\"", c, sep.c_str());
                return;
            }
            int i = part->parts - 1;
            // A part gets one sub-level, from its first boundary. A boundary beyond the depth
            // limit is skipped, so its separator lines count as text of the current level.
            if (depth + 1 >= MIME_MAXDEPTH || part->children[i]) continue;
            part->children[i].reset(mime_alloc());
            part->children[i]->sep = sep;
            // From the next line on mime_body works in this sub-level, until its end boundary or a
            // boundary of an outer level closes it.
            part->inchild = i;
            if (logmime())
                LOG_INFO(" in=%02d: Found sub-MIME message at depth %d with boundary=\"%s\"", c, depth, sep.c_str());
        } else if (part && prm.compare(0, 5, "name=") == 0 && part->partname[part->parts - 1].empty()) {
            std::string name = unquote(prm.substr(5));
            part->partname[part->parts - 1] = name;
            std::string lname = lower(name);
            // attach1 is in rule order, so walking backwards finds the matching rule with the
            // highest number first.
            for (auto it = attach1.rbegin(); it != attach1.rend(); ++it) {
                if (match_wild_s(it->wild.c_str(), (it->nc ? lname : name).c_str())) {
                    ch->mimebadattach = it->num;
                    break;
                }
            }
            if (logmime())
                LOG_INFO(" in=%02d: Found partname %s for depth %d, part %d, boundary \"%s\"", c, name.c_str(), depth,
                         part->parts, part->sep.c_str());
        }
    }
}

void mime_body(int c, MsgCtx* ch, const std::string& l) {
    // the current level: follow the open sub-levels down from the top
    std::vector<MimeInfo*> path{ch->mimeinfo.get()};
    // inchild is the index of the open sub-level, or below zero when the level itself is current.
    // An index without a child would lead to a null level, so it is reset and tracking goes on at
    // this level.
    while (path.back()->inchild >= 0) {
        MimeInfo* child = path.back()->children[path.back()->inchild].get();
        if (!child) {
            LOG_ERR(" in=%02d: MIME tracking code failed. Repairing depth records", c);
            path.back()->inchild = -1;
            break;
        }
        path.push_back(child);
    }
    size_t depth = path.size() - 1;
    MimeInfo* m = path.back();
    if (l.compare(0, 2, "--") == 0) {
        const char* rest = l.c_str() + 2;
        // The innermost level is tried first, since its boundary may begin with that of an outer
        // one: with b1 outside and b1x inside, --b1x must go to the inner level. After that the
        // outer levels are tried from the top; a line that fits none is ordinary text that happens
        // to start with two dashes.
        if (std::strncmp(rest, m->sep.c_str(), m->sep.size()) != 0) {
            size_t d = 0;
            while (d < depth && std::strncmp(rest, path[d]->sep.c_str(), path[d]->sep.size()) != 0) d++;
            if (d == depth) goto text;
            LOG_ERR(" in=%02d: ***ERROR*** Found an out of order MIME boundary (depth %zu) \"%s\"", c, d, l.c_str());
            depth = d;
            m = path[d];
            // An outer boundary arriving while a sub-level is open means that the end of the
            // sub-level was missing. Resetting inchild abandons the deeper levels, and the line is
            // then handled as a boundary of level d.
            m->inchild = -1;
        }
        std::string after = rest + m->sep.size();
        if (after == "--") {
            close_decoding(ch);
            if (m->mimedecode) {
                m->mimedecode = 0;
                if (logmime()) LOG_INFO(" in=%02d: Stopped decoding this attachment", c);
            }
            m->substate = 3;
            if (depth > 0) path[depth - 1]->inchild = -1;
            if (logmime())
                LOG_INFO(" in=%02d: Found end of depth %zu MIME part with boundary \"%s\"", c, depth, m->sep.c_str());
        } else if (after.empty()) {
            close_decoding(ch);
            m->mimedecode = 0;
            m->parts++;
            // Counting goes on past the limit, and the range check further down skips such parts,
            // so parts - 1 is not used as an index beyond it.
            if (m->parts > MIME_PARTS) {
                if (logmime())
                    LOG_INFO(" in=%02d: Found more than 10 parts in the current MIME block, depth %zu... ignoring them",
                             c, depth);
            }
            m->substate = 1;
            m->inbody = 0;
            if (logmime())
                LOG_ERR(" in=%02d: Found MIME part %d, depth %zu with boundary \"%s\"", c, m->parts, depth,
                        m->sep.c_str());
        } else if (logmime()) {
            LOG_ERR(" in=%02d: ***ERROR*** Invalid MIME separator \"%s\"", c, l.c_str());
        }
        return;
    }
text:
    // mimedecode is set while the part's headers are still being read, so inbody is needed to keep
    // the remaining header lines out of the file. Each line is decoded by itself, with nothing
    // carried over to the next.
    if (m->mimedecode && m->inbody && ch->mimefile) {
        std::string out;
        if (decode_base64(l, out, 1000) > 0) std::fwrite(out.data(), 1, out.size(), ch->mimefile);
    }
    // parts is 0 until the first boundary, so a preamble stops here, as do parts past the limit.
    if (m->parts < 1 || m->parts > MIME_PARTS) return;
    if (m->inbody) {
        if (l.empty() && logmime())
            LOG_INFO(" in=%02d: Reading body for depth %zu MIME block %d for boundary \"%s\"", c, depth, m->parts,
                     m->sep.c_str());
        return;
    }
    if (l.empty()) {
        m->inbody = 1;
        m->substate = 0;
        return;
    }
    if (m->substate == 3) return;
    // The name must already be recorded, because its extension picks the directory. The line then
    // runs on to the colon test below, which leaves substate at 1.
    if (istarts(l, "Content-Transfer-Encoding: base64") && vkc_getn(M_EXTRACTMIME, 0) &&
        !m->partname[m->parts - 1].empty())
        start_decoding(c, ch, m);
    std::string params;
    if (m->substate == 1 && istarts(l, "Content-Type: ")) {
        params = l.substr(14);
        m->substate = 2;
    } else {
        // Leading blanks are gone by now, so a continuation line is told by its first mark:
        // name="a:b" meets '=' first and is read for parameters, while Content-ID: x meets ':'
        // first and is a new header.
        size_t k = l.find_first_of(":;=");
        if (k != std::string::npos && l[k] == ':') {
            m->substate = 1;
            return;
        }
        params = l;
    }
    mime_params(c, ch, params, m, static_cast<int>(depth));
}

int spam_active() { return dospam; }

// Going through "%s" keeps a percent sign in a rule from being read as a format.
void reply(int c, const std::string& text) { LOG_REPLY(c, "%s", text.c_str()); }

std::string header_line(const HeaderRule& r) {
    char b[600];
    std::snprintf(b, sizeof b, "%4d: %s %s %s%s", r.num, r.accept ? "accept" : "reject", r.part.c_str(),
                  r.pattern.c_str(), case_text(r.nc));
    return b;
}
std::string body_line(const BodyRule& r) {
    char b[600];
    std::snprintf(b, sizeof b, "%4d: reject body %s%s", r.num, r.rule.c_str(), case_text(r.nc));
    return b;
}
std::string attach_line(const AttachRule& r) {
    char b[600];
    std::snprintf(b, sizeof b, "%4d: reject attachment %s%s", r.num, r.wild.c_str(), case_text(r.nc));
    return b;
}

}  // namespace

// The caller owns the result. In this code it goes straight into a smart pointer of the session or
// of the parent level, which frees it, so mime_free must not be used on such a record.
MimeInfo* mime_alloc() { return new MimeInfo; }
void mime_free(MimeInfo* m) { delete m; }

void ini_spam(int reload) {
    (void)reload;  // every load starts from empty tables
    // Emptying the tables first means that a reload replaces the rules, and that a file which
    // cannot be opened leaves none in force.
    for (auto& l : hfilters) l.clear();
    for (auto& l : filters) l.clear();
    attach1.clear();
    dospam = 0;
    const char* conf = vkc_getn(M_SPAMFILTER, 0);
    std::string file = conf && *conf ? conf : "/etc/vkfilter.txt";
    std::ifstream in(file);
    if (!in) {
        if (conf && *conf) {
            std::printf("*** Warning *** Couldn't open spam filter file %s\n", file.c_str());
            LOG_ERR("*** ERROR *** Couldn't open spam filter file %s\n", file.c_str());
        }
        return;
    }
    int num = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 254) line.resize(254);
        // A line is an action, a target (a header name, body or attachment) and a pattern that may
        // contain blanks. Lines that do not start with a known action are skipped without using up
        // a number.
        size_t b = line.find(' ');
        if (b == std::string::npos) continue;
        std::string action = lower(line.substr(0, b));
        bool accept = action.rfind("accept", 0) == 0;
        std::string mode = action.size() > 6 ? action.substr(6) : "";
        if ((!accept && action.rfind("reject", 0) != 0) || (mode != "" && mode != "_case" && mode != "_nocase"))
            continue;
        size_t ps = line.find_first_not_of(" \t", b);
        if (ps == std::string::npos) continue;
        size_t pe = line.find(' ', ps);
        if (pe == std::string::npos) continue;
        std::string part = line.substr(ps, pe - ps);
        size_t qs = line.find_first_not_of(" \t", pe);
        std::string pattern = qs == std::string::npos ? "" : line.substr(qs);
        // body_key reads three bytes and star_wrap needs a non-empty pattern, so shorter patterns
        // are dropped.
        if (part.empty() || pattern.size() <= 2) continue;
        // The number is taken before the next check, so a body or attachment rule dropped there
        // leaves a gap: if it was rule 3, the following one is still 4.
        num++;
        std::string lpart = lower(part);
        bool onlyreject = lpart == "body" || lpart == "attachment";
        if (onlyreject && (action == "accept" || action == "accept_nocase")) continue;
        // Body and attachment rules ignore case unless the action is reject_case; header rules
        // further down do so only with _nocase.
        int nc = action != "reject_case";
        if (lpart == "attachment") {
            attach1.push_back({num, nc, lower(star_wrap(pattern))});
        } else if (lpart == "body") {
            filters[body_key(pattern.c_str())].push_back({nc, static_cast<int>(pattern.size()), num, pattern});
            dospam++;
        } else {
            HeaderRule r;
            r.accept = accept;
            r.num = num;
            r.nc = mode == "_nocase";
            r.part = part.back() == ':' ? part : part + ":";
            r.pattern = pattern;
            r.rule = star_wrap(pattern);
            if (r.nc) r.rule = lower(r.rule);
            r.len = static_cast<int>(r.rule.size()) - 2;
            hfilters[static_cast<unsigned char>(lpart[0])].push_back(r);
            dospam++;
        }
    }
    if (num)
        std::printf("** Read in %d message filter rules\n", num);
    else
        std::printf("** No message filters found. Filtering will not be done\n");
}

// The result carries both number and verdict: if accept rule 4 and reject rule 7 match the same
// header line, it is -7. The highest number wins, so later lines of the filter file override
// earlier ones. Body results are 0 or negative.
int spam_checkline(const char* line, int inbody) {
    if (!line || !*line) return 0;
    int bestnum = 0;
    int sign = 0;
    if (!inbody) {
        unsigned char first = static_cast<unsigned char>(line[0]);
        if (first >= 'A' && first <= 'Z') first += 32;
        const auto& list = hfilters[first];
        if (list.empty()) return 0;
        const char* colon = std::strchr(line, ':');
        if (!colon) return 0;
        size_t n = static_cast<size_t>(colon - line) + 1;
        const char* value = colon + 1;
        while (*value == ' ') value++;
        size_t vlen = std::strlen(value);
        std::string lvalue;
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            const HeaderRule& r = *it;
            if (r.part.size() != n || strncasecmp(line, r.part.c_str(), n) != 0) continue;
            bool hit = false;
            // $BLANK stands for an empty value. The length test below would rule that out, as
            // r.len is 6 for a bare $BLANK.
            if (vlen == 0 && (r.pattern.find("$BLANK") != std::string::npos ||
                              r.pattern.find("$blank") != std::string::npos)) {
                hit = true;
            } else if (vlen >= static_cast<size_t>(r.len)) {
                if (r.nc && lvalue.empty()) lvalue = lower(value);
                hit = match_wild_s(r.rule.c_str(), r.nc ? lvalue.c_str() : value) != 0;
            }
            if (hit && r.num > bestnum) {
                bestnum = r.num;
                sign = r.accept ? 1 : -1;
            }
        }
        return sign * bestnum;
    }
    size_t len = std::strlen(line);
    for (size_t i = 0; i + 4 <= len; i++) {
        // body_key folds case for case-sensitive rules too, so both kinds sit under one key and eq
        // decides. Rules numbered no higher than bestnum are skipped because they could not change
        // the result.
        for (const BodyRule& r : filters[body_key(line + i)]) {
            if (len - i < static_cast<size_t>(r.len) || r.num <= bestnum) continue;
            bool eq = r.nc ? strncasecmp(line + i, r.rule.c_str(), r.len) == 0
                           : std::strncmp(line + i, r.rule.c_str(), r.len) == 0;
            if (eq) bestnum = r.num;
        }
    }
    return -bestnum;
}

void mime_checkline(int c, const char* line, int inbody) {
    MsgCtx* ch = chan_of(c);
    if (!ch) {
        LOG_ERR(" in=%02d: ***ERROR*** Got MIME line for unintialised channel", c);
        return;
    }
    if (!vkc_getn(M_EXTRACTMIME, 0) && attach1.empty()) return;
    std::string l(line ? line : "");
    size_t s = l.find_first_not_of(" \t");
    l.erase(0, s == std::string::npos ? l.size() : s);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!inbody) {
        if (l.empty() || ch->mimestate == 2) return;
        std::string params;
        // mimestate 0 waits for Content-Type, 1 reads its continuation lines, and 2 has a
        // boundary. A Content-Type line without a semicolon stays in 1, because the boundary may
        // come on the next line; another header goes back to 0.
        if (ch->mimestate == 0) {
            if (!istarts(l, "Content-Type: ")) return;
            ch->mimestate = 1;
            size_t semi = l.find(';');
            if (semi == std::string::npos) return;
            params = l.substr(semi + 1);
        } else {
            size_t k = l.find_first_of(":;=");
            if (k != std::string::npos && l[k] == ':') {
                ch->mimestate = 0;
                return;
            }
            params = l;
        }
        mime_params(c, ch, params, nullptr, 0);
        return;
    }
    if (ch->mimestate == 2 && ch->mimeinfo) mime_body(c, ch, l);
}

void mime_clear(int c) {
    MsgCtx* ch = chan_of(c);
    if (!ch) return;
    ch->mimeinfo.reset();
    close_decoding(ch);
    for (const std::string& f : ch->mimefiles) {
        unlink(f.c_str());
        LOG_INFO(" in=%02d: Removed decoded attachment %s", c, f.c_str());
    }
    ch->mimefiles.clear();
}

void show_filters(int c, const char* arg) {
    std::string a = arg ? arg : "";
    const std::string dash(49, '-');
    // An argument of digits is a rule number; an empty one counts as 0, which no rule has, since
    // numbering starts at 1. At most nine digits are converted, so the value fits a 32-bit int.
    if (a.find_first_not_of("0123456789") == std::string::npos) {
        int n = a.empty() ? 0 : std::atoi(a.substr(0, 9).c_str());
        for (const auto& l : hfilters)
            for (auto it = l.rbegin(); it != l.rend(); ++it)
                if (it->num == n) return reply(c, header_line(*it));
        for (const auto& l : filters)
            for (auto it = l.rbegin(); it != l.rend(); ++it)
                if (it->num == n) return reply(c, body_line(*it));
        for (auto it = attach1.rbegin(); it != attach1.rend(); ++it)
            if (it->num == n) return reply(c, attach_line(*it));
        return reply(c, "There does not appear to be a rule with that number");
    }
    std::string pat = a.find('*') != std::string::npos ? a : "*" + a.substr(0, 200) + "*";
    reply(c, "");
    reply(c, "Active Filters");
    reply(c, dash);
    if (dospam == 0 && attach1.empty()) {
        reply(c, "None");
        return reply(c, dash);
    }
    const std::string limit = "Only the first 500 filters could be shown";
    int count = 0;
    for (const auto& l : hfilters) {
        for (auto it = l.rbegin(); it != l.rend(); ++it)
            if (match_wild_s(pat.c_str(), it->pattern.c_str())) reply(c, header_line(*it)), count++;
        if (count > 500) {
            reply(c, "");
            reply(c, limit);
            return reply(c, dash);
        }
    }
    for (const auto& l : filters) {
        for (auto it = l.rbegin(); it != l.rend(); ++it)
            if (match_wild_s(pat.c_str(), it->rule.c_str())) reply(c, body_line(*it)), count++;
        if (count > 500) {
            reply(c, "");
            reply(c, limit);
            break;
        }
    }
    // Lowering the count leaves room for attachment rules even when the body rules used up the
    // limit.
    if (count > 450) count = 450;
    for (auto it = attach1.rbegin(); it != attach1.rend(); ++it) {
        if (!match_wild_s(pat.c_str(), it->wild.c_str())) continue;
        reply(c, attach_line(*it));
        if (++count > 500) {
            reply(c, "");
            reply(c, limit);
            break;
        }
    }
    reply(c, dash);
}

void spam_install_hooks() {
    // Starting from the current hooks keeps those that are not replaced here.
    data_hooks h = data_get_hooks();
    h.spam_checkline = spam_checkline;
    h.spam_active = spam_active;
    h.mime_checkline = mime_checkline;
    data_set_hooks(h);
}

}  // namespace tolmar
