// newconf - turn the obsolete manager_password lines of a configuration
// file into bare comments
//
// Older installations kept the manager password in the configuration file;
// it now lives in the password store.  newconf rewrites the file with each
// such line replaced by "#manager_password" (the value is not kept), through
// the durable writer with the file's own mode and owner, and only when a
// line was found.  Used by the setup wizard's find_config.
#pragma once

#include <string>

namespace vksetup {

// newconf_text - text with every manager_password line commented out; the
// number of lines changed
int newconf_text(const std::string& text, std::string& out);
// newconf - the same on the file path; the number of lines changed (0 also
// when the file cannot be read or written)
int newconf(const std::string& path);

}  // namespace vksetup
