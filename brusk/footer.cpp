// footer - footer variables, their expansion and the file cache (see footer.h)
#include "brusk/footer.h"

namespace brusk {

namespace {
const std::string empty;
}

void tpl_var_add(const std::string&, const std::string&) {}
const std::string& tpl_var_find(const std::string&) { return empty; }
void tpl_var_true(const std::string&, int) {}
void tpl_var_free() {}
void set_template_variables(const List*) {}
std::string tpl_var_replace(std::string_view text, size_t) { return std::string(text); }
void tpl_show_line(std::string_view, int, size_t) {}
int tpl_showfile(const std::string&, int) { return 0; }
void cache_init() {}
int cache_get(const std::string&, std::string_view& data) {
    data = {};
    return 0;
}
int cache_free() { return 1; }
int cache_count() { return 0; }

}  // namespace brusk
