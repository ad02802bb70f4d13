// mrconf - the watchdog's own reader of the shared configuration file
//
// The watchdog does not use the configuration library: it reads a handful of
// keys by prefix from the file (normally /etc/varnok.conf), line by line,
// with no comments, includes or domain blocks.  gethome fills the one
// MrConf the other modules read (mr_conf()).
#pragma once

#include <string>

namespace mirrek {

struct MrConf {
    std::string home;         // mirrek_path, ending in "/"
    std::string brusk_path;
    std::string log_path;
    std::string work_path;
    int mrport = 7110;        // vksvr_port
    int port_smtp = 25;       // smtp_port
    std::string mr_timezone;  // timezone (first line wins)
    bool has_timezone = false;
    std::string managers;     // manager_ip_address patterns, blank-separated
    bool found = false;       // the file could be opened
};

inline constexpr int PORT_POP = 110;

MrConf& mr_conf();
// gethome - read path into mr_conf(); 1 when mirrek_path was found, else 0
int gethome(const char* path);
// parse_conf - the same rules on a text (for gethome and tests)
MrConf parse_conf(const std::string& text);

}  // namespace mirrek
