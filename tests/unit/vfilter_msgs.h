// vfilter_msgs - the rule filter's message hooks caught into one string
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace vfilter_test {

inline std::string g_msgs;  // what the hooks were given, in order

// capture - a message hook appending its text to g_msgs
inline int capture(const char* fmt, ...) {
    char buf[20000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_msgs += buf;
    return 0;
}

}  // namespace vfilter_test
