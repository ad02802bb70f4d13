// respond - file mails and response templates (see respond.h)
#include "brusk/respond.h"

namespace brusk {

namespace {
const std::string empty;
}

int mime_file(List*, const std::string&, const std::string&, int, int) { return 0; }
int mime_add_file(List*, const std::string&, const std::string&, FILE*) { return 0; }
int mime_file_text(List*, const std::string&, const std::string&) { return 0; }
const char* mime_type(const std::string&) { return "application/octet-stream"; }
bool mime_is_text(const std::string&) { return false; }
int respond_file(List*, const std::string&, const std::string&) { return 0; }
void var_clear() {}
void var_set(const std::string&, const std::string&) {}
const std::string& var_find(const std::string&) { return empty; }
std::string tpl_replace_vars(const std::string& line) { return line; }

}  // namespace brusk
