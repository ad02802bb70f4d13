// pop3_config - the configuration file the POP3 server runs with
//
// The start-up settles the path (the identity file's choice, or -ini) before
// the first read; the reload, the last-good copy and the manager's config
// commands read it here.
#pragma once

#include <string>

namespace keskel {

// keskel_ini_file - the path itself, set by the start-up (pop3_start)
inline std::string& keskel_ini_file() {
    static std::string path;
    return path;
}
// keskel_ini_path - the configuration file in use
inline std::string keskel_ini_path() { return keskel_ini_file(); }

}  // namespace keskel
