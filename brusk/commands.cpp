// commands - list commands by mail (see commands.h)
#include "brusk/commands.h"

#include <sys/stat.h>

#include "brusk/log.h"

namespace brusk {

CmdFlags cmdflags;

int process_body(List*, FILE*, int) {
    dmsg("Done processing");
    return 1;
}

void c_subscribe(List*, const std::string&, const std::string&, const std::string&) {}
void c_unsubscribe(List*, const std::string&, const std::string&) {}
void c_activate(List*, const std::string&, const std::string&) {}
void c_help(List*, const std::string&) {}
void c_who(List*, const std::string&) {}
void c_index(List*, const std::string&) {}
void c_digest(List*, const std::string&, const std::string&) {}
void c_holiday(List*, const std::string&, const std::string&) {}
void c_send(List*, const std::string&, const std::string&) {}
void c_lists() {}
void c_status(List*) {}
void c_password(const std::string&) {}
int get_listname(List*& list, const std::string&) { return list != nullptr; }
int forward_subscribe(List*, const std::string&) { return 0; }
std::string join_cookie() { return ""; }
bool address_ok(const std::string&) { return true; }
std::string wash_html(const std::string& line) { return line; }
std::vector<std::string> dir_scan(const std::string&) { return {}; }
void file_split(const std::string& path, std::string& dir, std::string& name) {
    size_t s = path.find_last_of("/\\");
    dir = s == std::string::npos ? "" : path.substr(0, s);
    name = s == std::string::npos ? path : path.substr(s + 1);
}
long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}
int get_fromsubj(const std::string&, std::string& from, std::string& subject) {
    from.clear();
    subject.clear();
    return 0;
}

}  // namespace brusk
