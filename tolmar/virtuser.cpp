// virtuser - virtual-user tables (see virtuser.h).
#include "tolmar/virtuser.h"

#include "tolmar/domain.h"

namespace tolmar {

void virt_init() {}
void virt_reread() {}

int virt_search(const std::string&, std::string&, int) { return 0; }

void virt_apply(const std::string& addrin, std::string& out, const std::string& rule) {
    std::string a = addrin;
    if (!a.empty() && a.front() == '<') a.erase(0, 1);
    if (!a.empty() && a.back() == '>') a.pop_back();
    // Splitting at the last "@" keeps any earlier one in the local part.
    size_t at = a.rfind('@');
    std::string local = at == std::string::npos ? a : a.substr(0, at);
    std::string dom = at == std::string::npos ? lib_domainname() : a.substr(at + 1);
    if (rule.compare(0, 3, "%1@") == 0)
        out = local + rule.substr(2);
    else
        out = rule;
    if (out.find('@') == std::string::npos) out += "@" + dom;
}

}  // namespace tolmar
