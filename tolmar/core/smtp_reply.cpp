// smtp_reply - the SMTP server's replies (see smtp_reply.h)
#include "tolmar/core/smtp_reply.h"

#include <cstdarg>
#include <cstring>

#include "tolmar/core/tcp.h"

namespace tolmar {

// Logging comes first because a failed write disables the channel and tcp_logdata skips closed
// ones; loud is 0 so that tcp_write does not log the same data twice.
int smtp_reply_n(int c, const char* data, int len, bool logged) {
    if (logged) tcp_logdata(c, data, len);
    return tcp_write(c, data, len, 0);
}

// The write's result is dropped: 1 comes back even for a closed channel, where smtp_reply_n gives
// -1.
int smtp_reply(int c, const char* text) {
    smtp_reply_n(c, text, static_cast<int>(strlen(text)));
    return 1;
}

int smtp_replyf(int c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = tcp_vformat(c, fmt, ap);
    va_end(ap);
    return smtp_reply(c, text.c_str());
}

int smtp_reply_unlogged(int c, const char* text) { return smtp_reply_n(c, text, static_cast<int>(strlen(text)), false); }

}  // namespace tolmar
