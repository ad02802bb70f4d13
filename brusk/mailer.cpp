// mailer - the SMTP client and the command processing log (see mailer.h)
#include "brusk/mailer.h"

#include <cstdarg>

#include "brusk/ini.h"
#include "brusk/log.h"

namespace brusk {

namespace {
Words refused;
Words rlist;
std::string next_subject;
std::string last_response;
}  // namespace

Words& dudusers() { return refused; }

int email_message(FILE*, const Users&, const std::string&, const std::string&, List*) {
    emsg("email_message: the mail client is not built yet");
    return 1;
}

int email_file(const std::string&, const std::string&, const std::string&, List*) {
    refused.clear();
    emsg("email_file: the mail client is not built yet");
    return 1;
}

std::string smtp_host() {
    const std::string& h = ini_get(I_SMTP_HOST);
    return h.empty() ? "127.0.0.1" : h;
}

void smtp_split(const std::string& text, std::string& host, int& port) {
    host = "127.0.0.1";
    port = 25;
    size_t c = text.find(':');
    std::string h = text.substr(0, c);
    if (!h.empty()) host = h;
    if (c != std::string::npos) port = std::atoi(text.c_str() + c + 1);
}

int readln() { return 0; }
int readln_ok(const char*) { return 0; }
const std::string& response() { return last_response; }
int response_code(const std::string&) { return 0; }

void rmsg(const char*, ...) {}
void rmsg_plain(const char*, ...) {}
void rmsg_free() { rlist.clear(); }
const Words& rmsg_lines() { return rlist; }
void rmsg_subject(const std::string& subject) { next_subject = subject; }
int rmsg_send(List*) { return 0; }
int data_send(int, std::string_view) { return 0; }
int base64_encode(FILE*, FILE*) { return 1; }

}  // namespace brusk
