// vfilter - the compiler of the message filter's rule language
//
// The administrator writes mfilter.rul in work_path: one statement per line
// ("\" at the end continues it), each an action with an optional condition
// made of calls of the filter functions (vfilter_fn.h), plus "$name = a + b"
// text macros that live only while one file is compiled.  vfilter_compile
// turns the file into an FProg; it never stops at the first fault: a bad
// statement is dropped (or loses its action) with a message, and only an
// expression that cannot be compiled, or a file that cannot be read, makes
// the whole compile fail.  Messages and trace lines go through the error
// hook vf_fmsg; the information hook vf_ihook also serves the
// regular-expression engine.  The runtime is vfilter_run.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tolmar/util/regex.h"

namespace tolmar {

// Actions of a rule line (trace names in vf_actions).
enum : int {
    A_NULL = 0,
    A_ACCEPT = 1,
    A_REJECT = 2,
    A_THEN = 3,
    A_ELSE = 4,
    A_END = 5,
    A_SETFLAG = 6,
    A_CLEARFLAG = 7,
    A_PRINT = 8,
    A_SET = 9,
    A_ADD = 10,
    A_SUB = 11,
    A_SCORE_ONE = 12,
    A_SCORE_ALL = 13,
    A_RECIPIENTS = 14,
    A_RECIPIENTS_END = 15,
    A_FORWARD = 16,
    A_CALL = 17,
    A_DROP = 18,
};
// Comparison of an expression with the next one (names in vf_operators).
enum : int { O_AND = 0, O_LESSTHAN = 1, O_GREATERTHAN = 2, O_EQUALS = 3 };

extern const char* const vf_actions[19];
extern const char* const vf_operators[4];

constexpr int VF_HEADERS = 100;     // header slots of a program
constexpr int VF_MAXHEADERS = 91;   // names a program may use
constexpr int VF_FLAGS = 300;
constexpr int VF_MAXFLAGS = 291;
constexpr int VF_MAXTOKENS = 1000;  // tokens of one statement
constexpr int VF_TOKENAREA = 10010; // bytes of a statement's tokens, terminators included
constexpr int VF_JOINAREA = 10000;  // bytes of its joined tokens
constexpr int VF_MAXSTMT = 9999;    // a statement longer than this is complete
constexpr int VF_PIECE = 9998;      // a physical line is read in pieces of this size

// Exp - one compiled call of a filter function
struct Exp {
    int fn = -1;          // row of vf_flist, -1 none
    int binop = O_AND;    // comparison with the next expression
    int header = 0;       // header number, flag number or number, by function
    int isnot = 0;        // written with a leading "!"
    vregex::regex_t reg;  // rexp and rexp_case
    std::string p2, p3;   // text arguments (see vfilter_fn.h)

    Exp() = default;
    Exp(const Exp&) = delete;
    Exp& operator=(const Exp&) = delete;
    Exp(Exp&& o) noexcept;
    Exp& operator=(Exp&& o) noexcept;
    ~Exp();
};

// Linex - one rule line
struct Linex {
    int action = A_NULL;
    int lineno = 0;       // last physical line of the statement
    int p1 = 0;           // flag number
    int p2 = 0;           // number of set, add, sub
    std::string reason;   // argument of accept, reject, drop, forward, print
    std::string src;      // the statement's first 100 characters
    std::vector<Exp> elist;
};

// FProg - a compiled rules file
struct FProg {
    std::vector<Linex> lines;
    std::vector<std::string> headers;  // lower case, no colon; index = header number
    std::vector<std::string> flags;    // lower case; index = flag number
};

// Message hooks: printf-like, always called with a literal format.
using vf_hook = int (*)(const char* fmt, ...);
extern vf_hook vf_fmsg;   // compile errors, trace lines
extern vf_hook vf_ihook;  // information (also the engine's hook)
extern int vf_trace;      // 1: trace lines on
extern FProg* curprog;    // the program being compiled or run (name lookups)

void vfilter_emsg(vf_hook fn);
void vfilter_imsg(vf_hook fn);
void vfilter_trace(int x);

// vfilter_compile - the program of file fname, or null when the file cannot
// be read or an expression does not compile
std::unique_ptr<FProg> vfilter_compile(const char* fname);
// vfilter_error - the last compile failure: "Can't read (..) (..)\n" or "No Error"
const std::string& vfilter_error();
void vfilter_free(std::unique_ptr<FProg>& prog);

// vf_token - split a statement into tokens; their number, -1 for an
// unterminated quote.  quoted[i] tells whether token i was a quoted text.
int vf_token(const std::string& line, std::vector<std::string>& tokens, std::vector<bool>* quoted = nullptr);
// vf_header_findadd, vf_flag_findadd - number of a name in curprog, added
// when new (0 once the table is full)
int vf_header_findadd(const std::string& name);
int vf_flag_findadd(const std::string& name);

}  // namespace tolmar
