// vfilter - compiler of the rule language (see vfilter.h)
//
// A statement goes through four steps: tokens (vf_token), variable values
// for "$name" tokens after the first, joins of "a + b" into one token, and
// the kind of statement decided from its first tokens.  Conditions and call
// statements hand each function call to vf_comp_exp, which looks the name
// up in the function table and lets the function's compile side check its
// arguments.  A statement past the size limits (1000 tokens, the token and
// join areas) is dropped with a message rather than cut.
#include "tolmar/delivery/vfilter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tolmar/delivery/vfilter_fn.h"

namespace tolmar {

// Indexed by the A_ values 0 to 18, so a new action needs its name at the same position here.
// Entry 5, the action A_END, prints as "A_ENDIF".
const char* const vf_actions[19] = {"A_NONE",   "A_ACCEPT",  "A_REJECT",  "A_THEN",      "A_ELSE",
                                    "A_ENDIF",  "SETFLAG",   "CLEARFLAG", "PRINT",       "SET",
                                    "ADD",      "SUB",       "SCORE_ONE", "SCORE_ALL",   "RECIPIENTS",
                                    "RECIPIENTS_END", "FORWARD", "CALL",  "DROP"};
const char* const vf_operators[4] = {"and", "lessthan", "greaterthan", "equals"};

namespace {

// Start value of both hooks, and what vfilter_emsg and vfilter_imsg put in place of a null
// argument, so the callers here call a hook without testing it.
int null_hook(const char*, ...) { return 0; }

}  // namespace

vf_hook vf_fmsg = null_hook;
vf_hook vf_ihook = null_hook;
int vf_trace = 0;
FProg* curprog = nullptr;

// Moving hands over the compiled regular expression: clearing the source's list leaves one owner,
// otherwise both destructors would free it. The elist vectors depend on this whenever they grow,
// as an Exp cannot be copied.
Exp::Exp(Exp&& o) noexcept
    : fn(o.fn), binop(o.binop), header(o.header), isnot(o.isnot), reg(o.reg), p2(std::move(o.p2)),
      p3(std::move(o.p3)) {
    o.reg.list = nullptr;
}

Exp& Exp::operator=(Exp&& o) noexcept {
    // Without this test a self-assignment would free the expression and then keep using it.
    if (this != &o) {
        if (reg.list) vregex::regfree(&reg);
        fn = o.fn;
        binop = o.binop;
        header = o.header;
        isnot = o.isnot;
        reg = o.reg;
        o.reg.list = nullptr;
        p2 = std::move(o.p2);
        p3 = std::move(o.p3);
    }
    return *this;
}

Exp::~Exp() {
    if (reg.list) vregex::regfree(&reg);
}

namespace {

// Set only by vfilter_compile, and only to a text when the file cannot be opened. After a failed
// expression it still reads "No Error"; the details went to vf_fmsg.
std::string g_error = "No Error";

// The engine reports finished texts; the filter's hooks are printf-like.
void reg_hook(const char* text) { vf_ihook("%s", text); }

struct Pair {
    std::string var, val;
};

// One statement being compiled.
struct Stmt {
    std::vector<std::string> t;
    int lineno = 0;
    // Reading past the end gives a placeholder text, so the parsers can look ahead without a
    // bounds test. The reference points into t and goes stale when t is changed.
    const std::string& gp(size_t n) const {
        static const std::string null_token = "(NULL_TOKEN)";
        return n < t.size() ? t[n] : null_token;
    }
};

// Key form of header and flag names: cut to 100 characters, then at the first colon, then ASCII
// lower case. "Subject:" and "subject" both become "subject" and share a number.
std::string lower100(const std::string& name) {
    std::string s = name.substr(0, 100);
    size_t colon = s.find(':');
    if (colon != std::string::npos) s.resize(colon);
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return s;
}

// The index in names is the number that compiled expressions store, so entries must not be removed
// or reordered afterwards. With a limit of 91 the numbers run from 0 to 90.
int findadd(std::vector<std::string>& names, const std::string& name, size_t limit, const char* full) {
    std::string s = lower100(name);
    for (size_t i = 0; i < names.size(); i++)
        if (names[i] == s) return static_cast<int>(i);
    if (names.size() >= limit) {
        vf_fmsg("%s", full);
        return 0;
    }
    names.push_back(s);
    return static_cast<int>(names.size() - 1);
}

// Looks only at the beginning: "12abc" passes and is later read as 12, "-5" passes, "-" alone does
// not.
bool is_number(const std::string& s) {
    if (s.empty()) return false;
    if (s[0] >= '0' && s[0] <= '9') return true;
    return s[0] == '-' && s.size() > 1 && s[1] >= '0' && s[1] <= '9';
}

bool is_comparison(const std::string& s) { return s == "<" || s == ">" || s == "="; }

// Everything except "<" and ">" counts as equals, so callers ask is_comparison first.
int comparison_of(const std::string& s) {
    if (s == "<") return O_LESSTHAN;
    if (s == ">") return O_GREATERTHAN;
    return O_EQUALS;
}

// vf_comp_exp - compile the expression at token *pos into line; false when
// the whole compile must fail
bool vf_comp_exp(const Stmt& st, size_t* pos, Linex& line) {
    // Work is done on a copy of the position; *pos moves only once the whole expression has
    // compiled.
    size_t p = *pos;
    if (p >= st.t.size()) {
        vf_fmsg("No expression on line %d\n", st.lineno);
        return false;
    }
    Exp e;
    if (st.t[p] == "!") {
        e.isnot = 1;
        p++;
    }
    const std::string& name = st.gp(p);
    // After a "!" the position may already be past the end, and the placeholder text from gp must
    // not be looked up as a function name.
    int fn = p < st.t.size() ? vf_find_function(name) : -1;
    if (fn >= 0) {
        int n = vf_flist[fn].narg;
        // Tokens alternate after the name: argument i stands at p + 2i and the token behind it at
        // p + 1 + 2i. For match(a, b) with the name at 0 this means "(" at 1, a at 2, "," at 3, b
        // at 4 and ")" at 5.
        bool ok = st.gp(p + 1) == "(";
        if (n == 0) {
            ok = ok && st.gp(p + 2) == ")";
        } else {
            for (int i = 1; i < n; i++) ok = ok && st.gp(p + 1 + 2 * i) == ",";
            ok = ok && st.gp(p + 1 + 2 * n) == ")";
        }
        if (!ok) {
            vf_fmsg("Invalid expression braces on line %d %.90s...\n", st.lineno, name.c_str());
            return false;
        }
        static const std::string none;
        const std::string& a1 = n >= 1 ? st.gp(p + 2) : none;
        const std::string& a2 = n >= 2 ? st.gp(p + 4) : none;
        const std::string& a3 = n >= 3 ? st.gp(p + 6) : none;
        e.fn = fn;
        // A compile side that returns 0 fails the whole rules file, not just this statement: the
        // false travels up through compile_statement to vfilter_compile.
        if (!vf_flist[fn].compile(&e, a1, a2, a3)) {
            vf_fmsg("Cant compile expression on line %d %.90s...\n", st.lineno, name.c_str());
            return false;
        }
        // Name, brackets, arguments and commas make 2n + 2 tokens, 6 for two arguments. Without
        // arguments there are 3, which that formula would miss by one.
        p += n == 0 ? 3 : static_cast<size_t>(2 * n + 2);
    } else if (p < st.t.size() && is_number(name)) {
        e.fn = F_CONSTANT;
        // A bare number compiles to the same Exp as constant(number), so the run side has one case
        // for both. The result needs no test since c_constant accepts whatever it gets.
        vf_flist[F_CONSTANT].compile(&e, name, "", "");
        p += 1;
    } else {
        if (p < st.t.size()) vf_fmsg("No such function (%.40s) on line %d\n", name.c_str(), st.lineno);
        vf_fmsg("Invalid expression on line %d %.90s...\n", st.lineno, name.c_str());
        return false;
    }
    line.elist.push_back(std::move(e));
    *pos = p;
    return true;
}

// vf_find_action - the action word at token pos; -1 when it is none, A_NULL
// for a "then" that is not the last token
int vf_find_action(const Stmt& st, size_t pos, Linex& line) {
    const std::string& w = st.gp(pos);
    const std::string& arg = st.gp(pos + 1);
    struct Word {
        const char* name;
        int action;
    };
    static const Word text_words[] = {{"accept", A_ACCEPT}, {"reject", A_REJECT}, {"bounce", A_REJECT},
                                      {"drop", A_DROP},     {"forward", A_FORWARD}, {"print", A_PRINT}};
    for (const auto& tw : text_words) {
        if (w == tw.name) {
            // These words take the very next token as their text, with no brackets: reject "no
            // thanks".
            line.reason = arg;
            return tw.action;
        }
    }
    if (w == "then") {
        // "then" opens a block, so nothing may follow it in its statement. Otherwise the line is
        // kept without an action.
        if (pos + 1 == st.t.size()) return A_THEN;
        vf_fmsg("'then' must be the last statement on the line\n");
        return A_NULL;
    }
    if (w == "recipients") return A_RECIPIENTS;
    static const Word flag_words[] = {{"setflag", A_SETFLAG},     {"clearflag", A_CLEARFLAG},
                                      {"score_one", A_SCORE_ONE}, {"score_all", A_SCORE_ALL},
                                      {"set", A_SET},             {"add", A_ADD},
                                      {"sub", A_SUB}};
    for (const auto& fw : flag_words) {
        if (w == fw.name) {
            // The flag words are written like calls, and the arguments are picked by position: in
            // set(spam, 5) the name is 2 tokens after the word and the number 4 after it. The
            // brackets and the comma are not checked.
            line.p1 = vf_flag_findadd(st.gp(pos + 2));
            if (fw.action == A_SET || fw.action == A_ADD || fw.action == A_SUB)
                line.p2 = static_cast<int>(strtol(st.gp(pos + 4).c_str(), nullptr, 10));
            return fw.action;
        }
    }
    return -1;
}

// vf_comp_if - "if" condition action; false when an expression failed
bool vf_comp_if(const Stmt& st, Linex& line) {
    // The outer loop takes one bracketed group per round, the inner one the expressions compared
    // inside it. For if (size() > 1000) reject "big" the position runs 1 "(", 2 size, 5 ">", 6 the
    // number, 7 ")" and 8 reject. A wrong bracket returns true, which keeps the line with A_NULL;
    // only a failed expression returns false.
    size_t pos = 1;
    for (;;) {
        if (st.gp(pos) != "(") {
            vf_fmsg("If must be followed by left bracket not (%.40s)\n", st.gp(pos).c_str());
            return true;
        }
        pos++;
        for (;;) {
            if (!vf_comp_exp(st, &pos, line)) return false;
            const std::string& t = st.gp(pos);
            if (is_comparison(t)) {
                // The comparison is stored with its left operand. In size() > 1000 the first Exp
                // gets O_GREATERTHAN, while the second keeps the default O_AND and so ends the
                // chain.
                line.elist.back().binop = comparison_of(t);
                pos++;
                continue;
            }
            if (t == ")") break;
            vf_fmsg("If exp must be followed by right bracket not (%.40s)\n", t.c_str());
            return true;
        }
        pos++;
        // "and" joins whole groups, so the next round insists on an opening bracket again.
        if (st.gp(pos) != "and") break;
        pos++;
    }
    if (pos >= st.t.size()) vf_fmsg("Expecting action, e.g. reject,accept,then..\n");
    line.action = vf_find_action(st, pos, line);
    // Turns the -1 for an unknown word into A_NULL; the line stays in the program with its
    // conditions but without an action.
    if (line.action <= A_NULL) line.action = A_NULL;
    if (line.action == A_NULL) vf_fmsg("Unknown action (%.40s)\n", st.gp(pos).c_str());
    return true;
}

// vf_comp_call - "call" and expressions without the opening bracket
bool vf_comp_call(const Stmt& st, Linex& line) {
    size_t pos = 1;
    for (;;) {
        if (!vf_comp_exp(st, &pos, line)) return false;
        if (!is_comparison(st.gp(pos))) return true;
        line.elist.back().binop = comparison_of(st.gp(pos));
        pos++;
    }
}

// The pointer leads into the vector and is good only until the next push_back.
Pair* var_find(std::vector<Pair>& vlist, const std::string& name) {
    for (auto& v : vlist)
        if (v.var == name) return &v;
    return nullptr;
}

// vf_comp_assign - "$name = part + part ..." (already joined into one token)
void vf_comp_assign(const Stmt& st, std::vector<Pair>& vlist) {
    const std::string& name = st.t[0];
    if (name.empty() || name[0] != '$') {
        vf_fmsg("Variable name must begin with $ (%.90s) line %d\n", name.c_str(), st.lineno);
        return;
    }
    // After the joins a proper assignment is down to name, "=" and one value; a further token
    // means two texts stood side by side without "+".
    if (st.t.size() > 3) {
        vf_fmsg("vfilter: Missing '+' in assignment\n");
        return;
    }
    std::string val = st.gp(2);
    // "$a =" without a value defines an empty text; otherwise the placeholder from gp would become
    // the value.
    if (st.t.size() < 3) val.clear();
    if (val.size() > 9900) {
        vf_fmsg("vfilter: Line too long in assign\n");
        return;
    }
    if (Pair* v = var_find(vlist, name)) {
        vf_fmsg("Duplicate definition of variable (%.90s) line %d\n", name.c_str(), st.lineno);
        // The last definition wins, but only for statements that follow, because earlier ones
        // already had the old value filled in.
        v->val = val;
        return;
    }
    vlist.push_back({name, val});
}

// vf_var_replace - variable values for the tokens after the first
void vf_var_replace(Stmt& st, std::vector<Pair>& vlist) {
    // Starts at 1 because token 0 may be the name being defined. A token must be the variable name
    // as a whole: "x$a" is left alone, while a quoted "$a" is replaced too. Values are not
    // searched again, and an undefined name stays as written. The number of tokens must not change
    // here, since vf_concat uses the quoted marks by index.
    for (size_t i = 1; i < st.t.size(); i++) {
        if (st.t[i].empty() || st.t[i][0] != '$') continue;
        if (Pair* v = var_find(vlist, st.t[i]))
            st.t[i] = v->val;
        else
            vf_fmsg("vfilter: Undefined variable, line %d variable %.90s\n", st.lineno, st.t[i].c_str());
    }
}

// vf_concat - "a + b" becomes "ab" (a quoted "+" is a text, never a join);
// false when the joined texts outgrow their area
bool vf_concat(Stmt& st, const std::vector<bool>& quoted) {
    std::vector<std::string> out;
    size_t joined = 0;
    for (size_t i = 0; i < st.t.size(); i++) {
        bool plus = st.t[i] == "+" && !quoted[i];
        // A "+" with nothing before or after it stays an ordinary token. Chains work because the
        // last output text keeps growing: a + b + c gives "ab" and then "abc".
        if (plus && !out.empty() && i + 1 < st.t.size()) {
            out.back() += st.t[i + 1];
            joined += st.t[i + 1].size();
            i++;
            // Earlier tokens have been moved out of st.t by now, so the caller must drop the
            // statement on false.
            if (joined + out.back().size() > static_cast<size_t>(VF_JOINAREA)) return false;
            continue;
        }
        out.push_back(std::move(st.t[i]));
    }
    st.t = std::move(out);
    return true;
}

}  // namespace

int vf_token(const std::string& line, std::vector<std::string>& tokens, std::vector<bool>* quoted) {
    tokens.clear();
    if (quoted) quoted->clear();
    auto add = [&](std::string s, bool q) {
        tokens.push_back(std::move(s));
        if (quoted) quoted->push_back(q);
    };
    size_t i = 0, n = line.size();
    auto sep = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    // strchr also finds the terminating zero of its list, so a zero byte in the line has to be
    // excluded by hand.
    auto single = [](char ch) { return std::strchr("()!,<>=+", ch) != nullptr && ch != '\0'; };
    while (i < n) {
        char ch = line[i];
        if (sep(ch)) {
            i++;
            continue;
        }
        if (ch == '"') {
            std::string s;
            i++;
            bool closed = false;
            while (i < n) {
                char q = line[i];
                if (q == '"') {
                    closed = true;
                    i++;
                    break;
                }
                if (q == '\\' && i + 1 < n) {
                    char x = line[i + 1];
                    if (x == '"' || x == '\\') {
                        s += x;
                        i += 2;
                        continue;
                    }
                    if (x == 'r' || x == 'n') {
                        s += x == 'r' ? '\r' : '\n';
                        i += 2;
                        continue;
                    }
                }
                s += q;
                i++;
            }
            if (!closed) return -1;
            // Empty quotes give an empty token, so later code cannot take for granted that a token
            // has a first character.
            add(std::move(s), true);
            continue;
        }
        if (single(ch)) {
            add(std::string(1, ch), false);
            i++;
            continue;
        }
        // A quote inside a word does not begin a quoted text: ab"c d" gives the words ab"c and d".
        size_t start = i;
        while (i < n && !sep(line[i]) && !single(line[i])) i++;
        add(line.substr(start, i - start), false);
    }
    return static_cast<int>(tokens.size());
}

int vf_header_findadd(const std::string& name) {
    if (!curprog) return 0;
    return findadd(curprog->headers, name, VF_MAXHEADERS, "Too many different headers in rules file");
}

int vf_flag_findadd(const std::string& name) {
    if (!curprog) return 0;
    return findadd(curprog->flags, name, VF_MAXFLAGS, "Too many different flags in rules file");
}

void vfilter_emsg(vf_hook fn) { vf_fmsg = fn ? fn : null_hook; }

void vfilter_imsg(vf_hook fn) {
    vf_ihook = fn ? fn : null_hook;
    // The engine gets reg_hook rather than fn itself; reg_hook looks up vf_ihook on each call and
    // passes the text as an argument, so a "%" in it is harmless.
    vregex::reg_init(reg_hook);
}

void vfilter_trace(int x) { vf_trace = x; }

const std::string& vfilter_error() { return g_error; }

void vfilter_free(std::unique_ptr<FProg>& prog) {
    // curprog must not be left pointing at a program that is about to be deleted.
    if (curprog == prog.get()) curprog = nullptr;
    prog.reset();
}

namespace {

// compile_statement - one whole statement; false when the compile must fail
bool compile_statement(const std::string& text, int lineno, std::vector<Pair>& vlist, FProg& prog) {
    if (vf_trace) vf_fmsg("vfilter: Compile %.55s%s\n", text.c_str(), text.size() >= 56 ? "..." : "");
    Stmt st;
    st.lineno = lineno;
    std::vector<bool> quoted;
    if (vf_token(text, st.t, &quoted) < 0) {
        vf_fmsg("Terminating quote missing, on line %d,  %.40s\n", lineno, text.c_str());
        return true;
    }
    // An empty first token is fine here: index 0 of an empty string reads as a zero character.
    if (st.t.empty() || st.t[0][0] == '#') return true;
    size_t area = 0;
    for (const auto& t : st.t) area += t.size() + 1;
    if (st.t.size() > static_cast<size_t>(VF_MAXTOKENS) || area > static_cast<size_t>(VF_TOKENAREA)) {
        vf_fmsg("Statement too long on line %d, dropped\n", lineno);
        return true;
    }
    // Variables come before joins so that "$a + x" joins the value, and both come before the kind
    // is decided, because an assignment is checked in its joined form.
    vf_var_replace(st, vlist);
    if (!vf_concat(st, quoted)) {
        vf_fmsg("Statement too long on line %d, dropped\n", lineno);
        return true;
    }
    Linex line;
    // Taken only now, because vf_concat replaces the token vector and would leave an earlier
    // reference dangling.
    const std::string& w = st.t[0];
    int a = vf_find_action(st, 0, line);
    if (a >= 0) {
        line.action = a;
    } else if (w == "else") {
        line.action = A_ELSE;
    } else if (w == "call") {
        if (!vf_comp_call(st, line)) return false;
    } else if (w == "end") {
        // The order of these tests matters: the test for a single token has to come before the one
        // that reads token 1.
        line.action = st.gp(1) == "recipients" ? A_RECIPIENTS_END : A_END;
    } else if (st.t.size() == 1) {
        vf_fmsg("Invalid statement %.40s\n", w.c_str());
        return true;
    } else if (st.t[1] == "=") {
        vf_comp_assign(st, vlist);
        return true;
    } else if (w == "if") {
        if (!vf_comp_if(st, line)) return false;
    } else {
        vf_fmsg("Invalid statement (%.40s)\n", w.c_str());
        return true;
    }
    line.lineno = lineno;
    line.src = text.substr(0, 100);
    prog.lines.push_back(std::move(line));
    return true;
}

// read_piece - the next piece of a physical line (at most VF_PIECE
// characters, its LF included when it fits); false at end of file
bool read_piece(FILE* f, std::string& piece) {
    piece.clear();
    int ch;
    // The size is tested before fgetc, so a full piece leaves the next character in the file for
    // the following call.
    while (piece.size() < static_cast<size_t>(VF_PIECE) && (ch = fgetc(f)) != EOF) {
        piece += static_cast<char>(ch);
        if (ch == '\n') break;
    }
    return !piece.empty();
}

}  // namespace

std::unique_ptr<FProg> vfilter_compile(const char* fname) {
    vf_fmsg("Compiling %s\n", fname);
    g_error = "No Error";
    // The "e" sets close-on-exec, which keeps the file from being inherited by programs started
    // meanwhile.
    FILE* f = fopen(fname, "re");
    if (!f) {
        char buf[600];
        snprintf(buf, sizeof buf, "Can't read (%.250s) (%.250s)\n", fname, strerror(errno));
        g_error = buf;
        return nullptr;
    }
    auto prog = std::make_unique<FProg>();
    // The name tables are reached through curprog, so it must point to the new program while
    // statements compile. The old value is put back on both ways out, so a program in use keeps
    // its own lookups.
    FProg* saved = curprog;
    curprog = prog.get();
    std::vector<Pair> vlist;
    std::string stmt, piece;
    int lineno = 0;
    bool ok = true;
    while (ok && read_piece(f, piece)) {
        lineno++;
        if (!piece.empty() && piece.back() == '\n') piece.pop_back();
        size_t nb = piece.find_first_not_of(" \t");
        // A backslash at the end of a comment line does not continue it, so the rule below is not
        // swallowed.
        bool comment = nb != std::string::npos && piece[nb] == '#';
        bool cont = !piece.empty() && piece.back() == '\\';
        // Pieces are joined with nothing between them: "acc\" followed by "ept" reads as "accept".
        if (cont) piece.pop_back();
        stmt += piece;
        if (cont && !comment && stmt.size() <= static_cast<size_t>(VF_MAXSTMT)) continue;
        ok = compile_statement(stmt, lineno, vlist, *prog);
        stmt.clear();
    }
    fclose(f);
    if (!ok) {
        curprog = saved;
        return nullptr;
    }
    // These flags exist in every compiled program, even if no rule names them. Their numbers
    // depend on how many flags the rules used before, and the calls must come before curprog is
    // put back.
    vf_flag_findadd("skip_filter");
    vf_flag_findadd("skip_from");
    vf_flag_findadd("skip_dup");
    curprog = saved;
    return prog;
}

}  // namespace tolmar
