// ttyline - one line typed at the management tools' prompts
#include "common/ttyline.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

// Reads standard input a character at a time up to LF or end of input, with terminal echo switched
// off around the loop when asked for and the saved settings put back afterwards.
bool tty_read_line(std::string& line, size_t max, bool secret) {
    line.clear();
    termios saved{};
    bool restore = false;
    if (secret && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        restore = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    bool any = false;
    int c;
    while ((c = getchar()) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() < max) line.push_back(static_cast<char>(c));
    }
    // A CR counts toward max: with max 3, "ab\r" loses it here, while for "abc\r" the loop has
    // already dropped it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (restore) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        if (any) putchar('\n');
    }
    return any;
}
