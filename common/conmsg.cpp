// conmsg - the print-only message hooks of the command-line tools
#include "common/conmsg.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "common/libhooks.h"

namespace {

// Prints library errors and the tools' own file errors to one shared stream, stdout until
// con_install changes it.
FILE* g_out = stdout;

void con_error(const char* text) {
    std::string t = std::string(text).substr(0, 199);
    // Checked after the cut, so a shortened text still ends its line.
    if (t.empty() || t.back() != '\n') t += "\n";
    fprintf(g_out, "Error: %s", t.c_str());
    fflush(g_out);
}

void con_quiet(const char*) {}

}  // namespace

void con_install(FILE* out) {
    g_out = out;
    lib_set_msg_hooks(con_error, con_quiet, con_quiet);
}

int con_filemsg(const char* fmt, ...) {
    // Saved first, since the formatting may change errno before strerror reads it.
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    std::string t = lib_vformat(fmt, ap);
    va_end(ap);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    fprintf(g_out, "Error: %s (%s)\n", t.c_str(), strerror(saved));
    fflush(g_out);
    return 1;
}
