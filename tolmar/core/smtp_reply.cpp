// smtp_reply - the SMTP server's replies (see smtp_reply.h)
#include "tolmar/core/smtp_reply.h"

#include <cstdarg>
#include <cstring>

#include "tolmar/core/tcp.h"

namespace tolmar {

int smtp_reply(int c, const char* text) {
    int len = static_cast<int>(strlen(text));
    tcp_logdata(c, text, len);
    tcp_write(c, text, len, 0);
    return 1;
}

int smtp_replyf(int c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = tcp_vformat(c, fmt, ap);
    va_end(ap);
    return smtp_reply(c, text.c_str());
}

int smtp_reply_unlogged(int c, const char* text) { return tcp_write(c, text, static_cast<int>(strlen(text)), 0); }

}  // namespace tolmar
