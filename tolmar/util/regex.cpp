// regex - the message filter's regular-expression engine (see regex.h)
//
// Syntax: "." any character (LF too), "^" start of text, "$" end of text or
// before CR/LF, "[...]" sets with "^" and ranges, "(...)" and "(?:...)"
// groups, "(?!...)" a negative look-ahead, "|" alternatives spanning the
// whole enclosing sequence, "*" "+" "?" "{n}" "{n,m}" repetition, \s \S \w \W
// \d \D classes, \b \B word boundaries, \xHH \r \n \t, and a backslash before
// anything else for that character.
//
// Matching is recursive backtracking over the linked objects: repetition
// counts are tried from the smallest upward, and the rest tried after each
// count is the rest of the element's own sequence only, so a group returns
// its first success and is never revisited.
#include "tolmar/util/regex.h"

#include <algorithm>
#include <cstring>

#include "tolmar/util/maillib.h"

#define VK_LM_FILE ::tolmar::LM_MISC
#define VK_LM_BASE 40000

namespace tolmar::vregex {

const char* const rtype[11] = {"CHAR", "MASK", "ANY", "OR", "OR_TOP", "STARTOFLINE",
                               "EOL", "NOT", "GROUP", "BOUNDARY", "NBOUNDARY"};

long reg_step_budget = 1000000;

namespace {

// Engine state: one compile or search at a time.
int icase = 0;
const unsigned char* bol = nullptr;
const unsigned char* best = nullptr;
int rcode = 0;
std::string failmsg = "None";
int depth = 0;
bool stopped = false;           // compile: the pattern ended at a missing "}"
long steps = 0;
bool over_budget = false;
unsigned char xisword[256];
bool xisword_ready = false;
void (*hook)(const char*) = nullptr;

void report(const char* text) {
    if (hook) hook(text);
}

void set_failmsg(const std::string& s) { failmsg = s.substr(0, 999); }

void init_words() {
    if (xisword_ready) return;
    for (int i = 0; i < 256; i++)
        xisword[i] = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z') || (i >= '0' && i <= '9') || i == '_';
    xisword_ready = true;
}

unsigned char fold(unsigned char ch) { return (ch >= 'A' && ch <= 'Z') ? ch + 32 : ch; }

int hexval(unsigned char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// ---- compiling ----

struct Parser {
    const unsigned char* p;  // pattern, NUL-terminated
    size_t pos = 0;
};

// One escaped character after a backslash (at ps.pos, past the backslash);
// \r \n \t \xHH, else the character itself.  A trailing backslash stands
// for itself; \x without two hexadecimal digits is a plain "x".
unsigned char comp_escape(Parser& ps) {
    unsigned char ch = ps.p[ps.pos];
    if (ch == 0) return '\\';
    ps.pos++;
    switch (ch) {
    case 'r': return '\r';
    case 'n': return '\n';
    case 't': return '\t';
    case 'x': {
        int h1 = hexval(ps.p[ps.pos]);
        int h2 = h1 >= 0 ? hexval(ps.p[ps.pos + 1]) : -1;
        if (h1 < 0 || h2 < 0) return 'x';
        ps.pos += 2;
        return static_cast<unsigned char>(h1 * 16 + h2);
    }
    default: return ch;
    }
}

void fill_class(Obj* o, unsigned char cls) {
    o->type = T_MASK;
    bool neg = cls >= 'A' && cls <= 'Z';
    for (int i = 0; i < 256; i++) {
        bool in;
        switch (fold(cls)) {
        case 's': in = i == ' ' || i == '\t'; break;
        case 'w': in = xisword[i]; break;
        default: in = i >= '0' && i <= '9'; break;
        }
        o->mask[i] = (in != neg) ? 1 : 0;
    }
}

void comp_set(Parser& ps, Obj* o) {
    o->type = T_MASK;
    bool invert = false;
    if (ps.p[ps.pos] == '^') {
        invert = true;
        ps.pos++;
    }
    auto member = [&]() -> unsigned char {
        unsigned char ch = ps.p[ps.pos++];
        return ch == '\\' ? comp_escape(ps) : ch;
    };
    while (ps.p[ps.pos] != 0 && ps.p[ps.pos] != ']') {
        unsigned char a = member();
        if (ps.p[ps.pos] == '-' && ps.p[ps.pos + 1] != 0 && ps.p[ps.pos + 1] != ']') {
            ps.pos++;
            unsigned char b = member();
            for (int i = a; i <= b; i++) o->mask[i] = 1;
        } else {
            o->mask[a] = 1;
        }
    }
    if (ps.p[ps.pos] == ']') ps.pos++;
    if (invert)
        for (int i = 0; i < 256; i++) o->mask[i] = !o->mask[i];
}

int read_number(Parser& ps) {
    long n = 0;
    while (ps.p[ps.pos] >= '0' && ps.p[ps.pos] <= '9') {
        if (n < 100000) n = n * 10 + (ps.p[ps.pos] - '0');
        ps.pos++;
    }
    return static_cast<int>(n);
}

// Repetition suffix after an element.
void comp_modifier(Parser& ps, Obj* o) {
    switch (ps.p[ps.pos]) {
    case '*': o->min = 0; o->max = VRE_UNBOUNDED; ps.pos++; return;
    case '+': o->min = 1; o->max = VRE_UNBOUNDED; ps.pos++; return;
    case '?': o->min = 0; o->max = 1; ps.pos++; return;
    case '{': break;
    default: return;
    }
    const char* brace = reinterpret_cast<const char*>(ps.p + ps.pos);
    const char* close = std::strchr(brace, '}');
    if (!close) {
        set_failmsg(std::string("No right brace found ") + brace);
        rcode = 1;
        stopped = true;
        ps.pos += std::strlen(brace);
        return;
    }
    ps.pos++;
    o->min = read_number(ps);
    if (ps.p[ps.pos] == ',') {
        ps.pos++;
        o->max = ps.p[ps.pos] == '}' ? 0 : read_number(ps);
    } else {
        o->max = o->min;
    }
    ps.pos = static_cast<size_t>(close - reinterpret_cast<const char*>(ps.p)) + 1;
}

Obj* comp_all(Parser& ps, int level);

// One element at ps.pos (not "|" nor ")"); its suffix is read here.
Obj* comp_any(Parser& ps, int level) {
    Obj* o = new Obj;
    unsigned char ch = ps.p[ps.pos++];
    bool suffix = true;
    switch (ch) {
    case '(':
        if (ps.p[ps.pos] == '?' && ps.p[ps.pos + 1] == '!') {
            ps.pos += 2;
            o->type = T_NOT;
            suffix = false;
        } else {
            if (ps.p[ps.pos] == '?' && ps.p[ps.pos + 1] == ':') ps.pos += 2;
            o->type = T_GROUP;
        }
        o->or_ = comp_all(ps, level + 1);
        break;
    case '.': o->type = T_ANY; break;
    case '^': o->type = T_START; break;
    case '$': o->type = T_END; break;
    case '[': comp_set(ps, o); break;
    case '\\': {
        unsigned char e = ps.p[ps.pos];
        if (e && std::strchr("sSwWdD", e)) {
            ps.pos++;
            fill_class(o, e);
        } else if (e == 'b' || e == 'B') {
            ps.pos++;
            o->type = e == 'b' ? T_BOUNDARY : T_NBOUNDARY;
            suffix = false;
        } else {
            o->c = comp_escape(ps);
        }
        break;
    }
    default: o->c = ch; break;
    }
    if (suffix && !stopped) comp_modifier(ps, o);
    return o;
}

// A sequence up to ")" (consumed) or the end of the pattern.  Null beyond
// the nesting limit: the enclosing group then holds no pattern.
Obj* comp_all(Parser& ps, int level) {
    if (level > VRE_COMP_LEVELS) {
        report("r_comp_all stack overflow");
        return nullptr;
    }
    Obj* head = new Obj;
    head->type = T_OR;
    Obj* tail = head;
    while (!stopped && ps.p[ps.pos] != 0) {
        unsigned char ch = ps.p[ps.pos];
        if (ch == ')') {
            ps.pos++;
            break;
        }
        if (ch == '|') {
            ps.pos++;
            Obj* h = new Obj;
            h->type = T_OR;
            h->or_ = head;
            head = tail = h;
            continue;
        }
        Obj* o = comp_any(ps, level);
        tail->next = o;
        tail = o;
    }
    return head;
}

void free_list(Obj* o) {
    while (o) {
        Obj* nx = o->next;
        if (o->type == T_OR) {
            // the previous alternatives form a chain through or_
            Obj* alt = o->or_;
            while (alt) {
                Obj* prev = alt->or_;
                alt->or_ = nullptr;
                free_list(alt);
                alt = prev;
            }
        } else if (o->or_) {
            free_list(o->or_);
        }
        delete o;
        o = nx;
    }
}

// ---- matching ----

bool step() {
    if (over_budget) return false;
    if (++steps > reg_step_budget) {
        over_budget = true;
        return false;
    }
    return true;
}

void note_best(const unsigned char* p) {
    if (p > best) best = p;
}

bool fits(const Obj* o, unsigned char ch) {
    switch (o->type) {
    case T_CHAR: return icase ? fold(ch) == fold(o->c) : ch == o->c;
    case T_MASK: return o->mask[ch] != 0;
    default: return true;
    }
}

bool match_seq(const Obj* head, const unsigned char* at, const unsigned char** end);

struct Level {
    bool ok;
    Level() : ok(++depth <= VRE_MATCH_LEVELS) {
        if (!ok) report("Stack overflow in reg_match()\n");
    }
    ~Level() { --depth; }
};

// The rest of a sequence from element o at position at.
bool match_list(const Obj* o, const unsigned char* at, const unsigned char** end) {
    Level lv;
    if (!lv.ok) return false;
    for (;;) {
        if (!step()) return false;
        if (!o) {
            report("End of objects\n");
            *end = at;
            return true;
        }
        switch (o->type) {
        case T_CHAR:
        case T_MASK:
        case T_ANY: {
            int k = 0;
            if (o->min == o->max) {
                // a fixed count leaves nothing to try again
                while (k < o->max && at[k] && fits(o, at[k])) {
                    if (!step()) return false;
                    note_best(at + k + 1);
                    k++;
                }
            } else {
                for (; k < o->max && at[k] && fits(o, at[k]); k++) {
                    if (!step()) return false;
                    if (k >= o->min && match_list(o->next, at + k, end)) return true;
                    if (over_budget) return false;
                    note_best(at + k + 1);
                }
            }
            if (k < o->min) return false;
            at += k;
            break;
        }
        case T_GROUP: {
            if (!o->or_) return false;
            int n = 0;
            while (*at && n < o->max) {
                if (n >= o->min && match_list(o->next, at, end)) return true;
                const unsigned char* e = nullptr;
                if (over_budget || !match_seq(o->or_, at, &e)) break;
                at = e;
                note_best(at);
                n++;
                if (!step()) return false;
            }
            if (over_budget || n < o->min) return false;
            break;
        }
        case T_NOT: {
            const unsigned char* e = nullptr;
            if (o->or_ && match_seq(o->or_, at, &e)) return false;
            if (over_budget) return false;
            break;
        }
        case T_START:
            if (at != bol) return false;
            break;
        case T_END:
            if (*at && *at != '\r' && *at != '\n') return false;
            break;
        case T_BOUNDARY:
        case T_NBOUNDARY: {
            bool b = at == bol || xisword[at[-1]] != xisword[*at];
            if (at == bol && o->type == T_NBOUNDARY) b = true;  // never holds at the start
            if (b != (o->type == T_BOUNDARY)) return false;
            break;
        }
        default:  // a stray head inside a sequence: its elements follow
            break;
        }
        o = o->next;
    }
}

// A sequence with its alternatives: the leftmost alternative first.
bool match_seq(const Obj* head, const unsigned char* at, const unsigned char** end) {
    Level lv;
    if (!lv.ok || !step()) return false;
    if (head->or_ && match_seq(head->or_, at, end)) return true;
    if (over_budget || !head->next) return false;
    return match_list(head->next, at, end);
}

bool reg_match(const Obj* list, const unsigned char* at) {
    const unsigned char* e = nullptr;
    depth = 0;
    return match_seq(list, at, &e);
}

void budget_log(const char* what) {
    LOG_ERR("*** Warning *** regular expression %s gave up after %ld steps", what, reg_step_budget);
}

}  // namespace

int regcomp(regex_t* reg, const char* pattern, int flags) {
    init_words();
    rcode = 0;
    stopped = false;
    Parser ps{reinterpret_cast<const unsigned char*>(pattern ? pattern : "")};
    Obj* list = comp_all(ps, 0);
    list->icase = (flags & VRE_ICASE) ? 1 : 0;
    reg->list = list;

    // Which characters can start a match: those a one-character attempt
    // consumes at any point, whether or not the attempt succeeds.
    icase = list->icase;
    steps = 0;
    over_budget = false;
    unsigned char one[2] = {0, 0};
    for (int ch = 1; ch < 256; ch++) {
        if (over_budget) {
            list->mask[ch] = 1;
            continue;
        }
        one[0] = static_cast<unsigned char>(ch);
        bol = best = one;
        reg_match(list, one);
        list->mask[ch] = best > one ? 1 : 0;
    }
    if (over_budget) budget_log("compile");
    return rcode;
}

int regexec(const regex_t* reg, const char* text) {
    init_words();
    if (!reg || !reg->list || !text) return 1;
    const Obj* list = reg->list;
    icase = list->icase;
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    bol = best = t;
    failmsg = "None";
    steps = 0;
    over_budget = false;
    for (const unsigned char* at = t; *at; at++) {
        if (!list->mask[*at]) continue;
        if (reg_match(list, at)) {
            set_failmsg(std::string(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), 20)));
            return 0;
        }
        if (over_budget) {
            budget_log("search");
            return 1;
        }
    }
    return 1;
}

int regfree(regex_t* reg) {
    if (reg) {
        free_list(reg->list);
        reg->list = nullptr;
    }
    return 1;
}

int regerror(int, const regex_t*, char* buf, int bfsz) {
    if (buf && bfsz > 0) {
        size_t n = bfsz >= 2 ? std::min(failmsg.size(), static_cast<size_t>(bfsz - 2)) : 0;
        std::memcpy(buf, failmsg.data(), n);
        buf[n] = 0;
    }
    return 0;
}

const char* reg_error() { return failmsg.c_str(); }

void reg_init(void (*fn)(const char* text)) { hook = fn; }

}  // namespace tolmar::vregex
