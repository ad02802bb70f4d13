// lang - translation files for texts meant for people
//
// A translation file pairs each English text, exactly as the program writes
// it, with its replacement on the next line ("#" lines where an English text
// is expected are comments; a blank line there ends the file; "\n" and "\r",
// and in the list server's style also "\t", stand for the control
// characters).  Two loaded files are cached; a third replaces the one loaded
// longest ago.  Translated texts are used as printf formats by the callers,
// so a translation is kept only when its conversions (%d, %s, ...) are the
// English text's, in the same order; a refused one is logged and the English
// text is used.  At most 1000 pairs per file; further pairs are ignored with
// one message.  Reports through lib_emsg/lib_imsg/lib_dmsg.
//
// Usage: lang_init() once (and again on every configuration reload), then
// lang_read(path) whenever the domain being served changes, and
// lang_get(text) for every text shown to people.
#pragma once

#include <string>

enum class LangStyle {
    standard,     // SMTP and POP side: lines up to 511 characters, "\n" "\r"
    list_server,  // the list server: lines up to 15999 characters, also "\t"
};

// lang_set_style - choose the file style for this process (before lang_read;
// the default is LangStyle::standard).  Entries already cached keep theirs.
void lang_set_style(LangStyle style);

// lang_init - empty both cache entries and mark the cache set up; 1.
int lang_init();

// lang_read - select the translation file path (loading it into the cache
// when needed); 1 when it is now in use, 0 when path is null or empty or the
// file cannot be opened (translation is then off).
int lang_read(const char* path);

// lang_get - the translation of text, or text itself.  Never null for a
// non-null argument; null for null.  A returned translation stays valid until
// its cache entry is replaced or lang_init runs.
const char* lang_get(const char* text);

// lang_english - translation off until the next successful lang_read; before
// lang_init only the "without calling lang_init" message, as lang_read and lang_get give.
void lang_english();

// lang_find - the translation from the entry in use, text itself when there
// is none (with a message), "" for an empty or null text.
std::string lang_find(const char* text);

// slashn - text with the backslash escapes "\n" and "\r" (and "\t" with
// tabs set) turned into characters; other backslashes stay.
std::string slashn(const std::string& text, bool tabs = false);

// lang_formats_match - 1 when both texts hold the same sequence of printf
// conversions (the rule that decides whether a translation is kept).
int lang_formats_match(const char* english, const char* translation);
