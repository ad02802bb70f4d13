// regex - the message filter's own small regular-expression engine
//
// Search only: regexec says whether a pattern matches anywhere in a text and
// reports no positions.  The syntax is the server's own (see regex.cpp) and
// so are its quirks: "{n,}" never matches, a pattern whose first element may
// consume nothing (".*", "a*", "^" or "$" alone) never matches, sets are never
// case-folded and a group's repetitions are never revised.  A pattern is a
// linked structure of Obj, one per element; the first object also carries the
// case mode and the table of characters that may start a match.
//
// The names follow the POSIX interface, so they live in a namespace of their
// own.  The engine keeps its state in static variables: one compile or
// search at a time (the server is single-threaded).
//
// Each search has a step budget (reg_step_budget): past it the search counts
// as no match and one line is logged, so a sender's text can never stall the
// server against an ordinary pattern.
#pragma once

#include <string>

namespace tolmar::vregex {

enum : char {
    T_CHAR = 0,
    T_MASK = 1,
    T_ANY = 2,
    T_OR = 3,
    T_OR_TOP = 4,
    T_START = 5,
    T_END = 6,
    T_NOT = 7,
    T_GROUP = 8,
    T_BOUNDARY = 9,
    T_NBOUNDARY = 10,
};

constexpr int VRE_UNBOUNDED = 9999;   // max of "*" and "+"
constexpr int VRE_COMP_LEVELS = 400;  // nested groups while compiling
constexpr int VRE_MATCH_LEVELS = 500; // nested match calls while searching
constexpr int VRE_ICASE = 2;          // the only flag: compare without case

extern const char* const rtype[11];   // node type names

struct Obj {
    char type = T_CHAR;
    unsigned char c = 0;
    int min = 1;
    int max = 1;
    unsigned char mask[256] = {};  // set members; first object: first-character table
    int icase = 0;                 // first object: case mode of the pattern
    Obj* next = nullptr;
    Obj* or_ = nullptr;            // T_OR: previous alternative; T_GROUP/T_NOT: enclosed pattern
};

struct regex_t {
    Obj* list = nullptr;
};

// Steps one search (or one compile's first-character table) may take.
extern long reg_step_budget;

// regcomp - compile pattern; 0, or 1 after a missing "}" (the structure is
// still built up to the brace)
int regcomp(regex_t* reg, const char* pattern, int flags);
// regexec - 0 when the pattern matches somewhere in text, 1 when not (or
// when the step budget ran out)
int regexec(const regex_t* reg, const char* text);
// regfree - free every object; list becomes null; 1
int regfree(regex_t* reg);
// regerror - the last error text (or after a search "None" or the matched
// text) into buf, at most bfsz-2 characters; 0
int regerror(int e, const regex_t* reg, char* buf, int bfsz);
// reg_error - the same text
const char* reg_error();
// reg_init - message hook for the engine's reports (null: none)
void reg_init(void (*fn)(const char* text));

}  // namespace tolmar::vregex
