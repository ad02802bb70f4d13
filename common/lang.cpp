// lang - translation files for texts meant for people
//
// See lang.h for the file form.  The cache holds two files; which one a miss
// replaces is decided by load order (a counter), so "loaded longest ago"
// holds even for files loaded within the same second.  Refused translations
// (conversions differing from the English text's) are stored empty, which
// makes lang_get answer the English text: the callers pass translations to
// printf, and a translation with other conversions would read arguments that
// are not there.

#include "common/lang.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/libhooks.h"

namespace {

constexpr int kCacheSize = 2;
constexpr size_t kMaxPairs = 1000;
constexpr size_t kDomainCompare = 1024;  // characters of the path compared for a cache hit

struct LangContents {
    std::string domain;               // path of the loaded file, "" when empty
    std::vector<std::string> name;    // English texts
    std::vector<std::string> value;   // translations ("" = use the English text)
    time_t time_cached = 0;           // when the file was loaded
    unsigned long load_seq = 0;       // load order, to find the one loaded longest ago
};

LangContents lang[kCacheSize];
int lang_num = 0;                  // entry in use
bool foreign = false;              // a file has been selected
bool english = false;              // translation switched off
bool lang_init_called = false;
unsigned long load_counter = 0;
LangStyle style = LangStyle::standard;

const char* const kNoInit = "cannot use language translation without calling lang_init";

size_t line_limit(LangStyle s) { return s == LangStyle::list_server ? 15999 : 511; }

// find_pair - index of text among the English texts of entry e, -1 when absent
long find_pair(const LangContents& e, const char* text) {
    for (size_t i = 0; i < e.name.size(); ++i)
        if (e.name[i] == text) return static_cast<long>(i);
    return -1;
}

// conversions - the printf conversions of a format, one token per argument
// type, so that "%5d" and "%d" compare equal and "%d" and "%s" do not
std::vector<std::string> conversions(const char* s) {
    std::vector<std::string> out;
    for (size_t i = 0; s[i];) {
        if (s[i] != '%') {
            ++i;
            continue;
        }
        ++i;
        if (s[i] == '%') {
            ++i;
            continue;
        }
        std::string tok;
        size_t j = i;
        while (isdigit(static_cast<unsigned char>(s[j]))) ++j;
        if (s[j] == '$' && j > i) {  // positional argument
            tok.append(s + i, j - i + 1);
            i = j + 1;
        }
        while (s[i] && strchr("-+ #0'I", s[i])) ++i;
        if (s[i] == '*') {
            tok += '*';
            ++i;
        }
        while (isdigit(static_cast<unsigned char>(s[i]))) ++i;
        if (s[i] == '.') {
            ++i;
            if (s[i] == '*') {
                tok += ".*";
                ++i;
            }
            while (isdigit(static_cast<unsigned char>(s[i]))) ++i;
        }
        while (s[i] && strchr("hlLqjzZt", s[i])) tok += s[i++];
        char c = s[i];
        if (!c) {
            tok += '!';  // a lone "%" at the end
            out.push_back(tok);
            break;
        }
        ++i;
        if (c == 'd' || c == 'i') tok += 'd';
        else if (strchr("ouxX", c)) tok += 'u';
        else if (strchr("eEfFgGaA", c)) tok += 'f';
        else if (strchr("csSpnmC", c)) tok += c;
        else {
            tok += '?';
            tok += c;
        }
        out.push_back(tok);
    }
    return out;
}

// read_line - one line without its line end; false at end of file
bool read_line(FILE* f, std::string& line, bool& cut, size_t limit) {
    line.clear();
    cut = false;
    int ch;
    bool any = false;
    while ((ch = getc(f)) != EOF) {
        any = true;
        if (ch == '\n') break;
        if (line.size() < limit) line += static_cast<char>(ch);
        else cut = true;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return any;
}

void clear_entry(LangContents& e) {
    e.domain.clear();
    e.name.clear();
    e.value.clear();
    e.time_cached = 0;
    e.load_seq = 0;
}

void load_pairs(LangContents& e, FILE* f, const char* path) {
    const size_t limit = line_limit(style);
    const bool tabs = style == LangStyle::list_server;
    std::string eng, tr;
    bool cut = false;
    int lineno = 0;
    auto note_cut = [&]() {
        if (cut) lib_emsg("language file %s line %d longer than %zu characters, cut", path, lineno, limit);
    };
    while (read_line(f, eng, cut, limit)) {
        ++lineno;
        note_cut();
        if (eng.empty()) break;     // a blank line ends the file
        if (eng[0] == '#') continue;
        if (read_line(f, tr, cut, limit)) {
            ++lineno;
            note_cut();
        } else {
            tr.clear();             // missing last translation: empty
        }
        if (e.name.size() >= kMaxPairs) {
            lib_emsg("language file %s holds more than %zu texts, the rest are ignored", path, kMaxPairs);
            break;
        }
        std::string en = slashn(eng, tabs);
        std::string val = slashn(tr, tabs);
        if (!val.empty() && !lang_formats_match(en.c_str(), val.c_str())) {
            lib_emsg("language file %s line %d: translation refused, its %% conversions differ from the English text",
                     path, lineno);
            val.clear();
        }
        e.name.push_back(std::move(en));
        e.value.push_back(std::move(val));
    }
}

}  // namespace

void lang_set_style(LangStyle s) { style = s; }

int lang_init() {
    for (auto& e : lang) clear_entry(e);
    lang_num = 0;
    foreign = false;
    english = false;
    lang_init_called = true;
    return 1;
}

int lang_read(const char* path) {
    if (!lang_init_called) {
        lib_emsg("%s", kNoInit);
        return 0;
    }
    if (!path || !*path) {
        english = true;
        return 0;
    }
    std::string want(path);
    for (int i = 0; i < kCacheSize; ++i) {
        if (!lang[i].domain.empty() &&
            lang[i].domain.compare(0, kDomainCompare, want, 0, kDomainCompare) == 0) {
            lib_dmsg("already cached - entry %d", i);
            lang_num = i;
            foreign = true;
            english = false;
            return 1;
        }
    }
    int pick = -1;
    for (int i = 0; i < kCacheSize && pick < 0; ++i)
        if (lang[i].name.empty()) pick = i;
    if (pick >= 0) {
        lib_dmsg("using blank entry %d in cache", pick);
    } else {
        pick = 0;
        for (int i = 1; i < kCacheSize; ++i)
            if (lang[i].load_seq < lang[pick].load_seq) pick = i;
        lib_dmsg("found oldest entry %d in cache", pick);
    }
    FILE* f = fopen(path, "re");
    if (!f) {
        lib_emsg("could not open language file %s\n", path);
        english = true;
        return 0;
    }
    LangContents& e = lang[pick];
    lib_imsg("clearing cache %d\n", pick);
    clear_entry(e);
    lib_dmsg("setting cache %d", pick);
    e.time_cached = lib_timesec();
    e.load_seq = ++load_counter;
    e.domain = want;
    load_pairs(e, f, path);
    fclose(f);
    lang_num = pick;
    foreign = true;
    english = false;
    return 1;
}

const char* lang_get(const char* text) {
    if (!text) return nullptr;
    if (!lang_init_called) {
        lib_emsg("%s", kNoInit);
        return text;
    }
    if (english) return text;
    if (!foreign) {
        lib_emsg("lang_get was called before lang_read\n");
        return text;
    }
    const LangContents& e = lang[lang_num];
    long i = find_pair(e, text);
    if (i < 0) {
        lib_imsg("No language translation for %s\n tried %d", text, static_cast<int>(e.name.size()));
        return text;
    }
    const std::string& v = e.value[static_cast<size_t>(i)];
    return v.empty() ? text : v.c_str();
}

void lang_english() {
    if (!lang_init_called) {
        lib_emsg("%s", kNoInit);
        return;
    }
    english = true;
}

std::string lang_find(const char* text) {
    if (!text || !*text) return std::string();
    const LangContents& e = lang[lang_num];
    long i = find_pair(e, text);
    if (i < 0 || e.value[static_cast<size_t>(i)].empty()) {
        if (i < 0)
            lib_imsg("No language translation for %s\n tried %d", text, static_cast<int>(e.name.size()));
        return text;
    }
    return e.value[static_cast<size_t>(i)];
}

std::string slashn(const std::string& text, bool tabs) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char n = text[i + 1];
            if (n == 'n' || n == 'r' || (tabs && n == 't')) {
                out += n == 'n' ? '\n' : n == 'r' ? '\r' : '\t';
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

int lang_formats_match(const char* english_text, const char* translation) {
    if (!english_text || !translation) return english_text == translation;
    return conversions(english_text) == conversions(translation) ? 1 : 0;
}
