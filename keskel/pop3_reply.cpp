// pop3_reply - the one path by which replies reach a POP3 client
//
// Session replies keep what the channel cannot take yet (pop3_tcp's output
// contract); manager replies wait up to a minute for the socket, so a long
// listing is never cut by the channel's output limit.
#include "keskel/pop3_reply.h"

#include <cstdarg>
#include <cstdio>

#include "common/lang.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_log.h"
#include "keskel/pop3_tcp.h"
#include "keskel/store_chan.h"
#include "keskel/store_log.h"
#include "keskel/store_util.h"

namespace keskel {

namespace {

inline constexpr int MGR_WRITE_WAIT = 60;  // seconds a manager reply may wait for the socket

std::string vformat(const char* fmt, va_list ap) {
    std::string f = reply_fmt(fmt);
    char buf[1200];
    vsnprintf(buf, sizeof buf, f.c_str(), ap);
    return buf;
}

}  // namespace

std::string tcp_reply_line(int c, const std::string& text) {
    std::string t = text.substr(0, 4998);
    pop3chan* p = pchan_get(c);
    if (log_data(1) && !logging(c)) imsg("%s <- %s", p ? p->user.c_str() : "", t.c_str());
    t += "\r\n";
    return t;
}

int tcp_write_str(int c, const std::string& text) {
    std::string t = tcp_reply_line(c, text);
    return tcp_write(c, t.data(), static_cast<int>(t.size()));
}

int tcp_write_s(int c, const char* fmt, ...) {
    char buf[5000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf - 1, fmt, ap);
    va_end(ap);
    return tcp_write_str(c, buf);
}

std::string reply_format(const char* fmt, int v) {
    char buf[400];
    snprintf(buf, sizeof buf, reply_fmt(fmt).c_str(), v);
    return buf;
}

void reply_text(int c, const char* text) { tcp_write_str(c, my_lang_get(text)); }

void reply_int(int c, const char* fmt, int v) { tcp_write_str(c, reply_format(fmt, v)); }

void reply_word(int c, const char* fmt, const std::string& v) {
    char buf[600];
    snprintf(buf, sizeof buf, reply_fmt(fmt).c_str(), v.c_str());
    tcp_write_str(c, buf);
}

void reply_num(int c, const char* fmt, const std::string& num) {
    std::string f = reply_fmt(fmt);
    size_t d = f.find("%d");
    if (d != std::string::npos) f.replace(d, 2, num);
    tcp_write_str(c, f);
}

void reply_informed(int c, const char* text) {
    std::string t = my_lang_get(text);
    tcp_write_str(c, t);
    imsg("Informed user: '%s'", t.c_str());
}

std::string mgr_format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

void mgr_reply(int c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    mgr_send(c, s + "\r\n");
}

int mgr_send(int c, const std::string& text) { return tcp_write_all(c, text, MGR_WRITE_WAIT); }

}  // namespace keskel
