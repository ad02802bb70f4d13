// newconf - comment out the manager_password lines of a configuration file
#include "keskel/vksetup/newconf.h"

#include "keskel/vksetup/keskel_setup.h"

namespace vksetup {

int newconf_text(const std::string& text, std::string& out) {
    // Emptied before text is read, so out must not be the same string as text, or the input would
    // be lost.
    out.clear();
    int changed = 0;
    for (const auto& line : split_lines(text)) {
        if (first_word_lower(line) == "manager_password") {
            pmsg("Commenting out manager_password line from varnok.conf\n");
            out += "#manager_password\n";
            changed++;
        } else {
            // Kept lines are rebuilt with a plain "\n", so out can differ from text even when the
            // count is 0.
            out += line + "\n";
        }
    }
    return changed;
}

int newconf(const std::string& path) {
    std::string text, out;
    if (!read_text(path, text)) return 0;
    int changed = newconf_text(text, out);
    // With a count of 0 the && stops before the writer, leaving the file untouched.
    if (changed && !replace_system_file(path, out, 0664)) return 0;
    return changed;
}

}  // namespace vksetup
