// pop3_keys - settings of the POP3 server looked up by their key names
//
// The server reads many keys that have no short constant in vk_conf.h; these
// helpers resolve a key name once (vkc_find) and then read it for the domain
// currently selected.  A name missing from the key table reads as unset.
#pragma once

#include <cstdlib>
#include <string>
#include <unordered_map>

#include "vk_conf/vk_conf.h"

// pkey - key number of a name, -1 when the table has no such key
inline int pkey(const char* name) {
    static std::unordered_map<std::string, int> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    int k = vkc_find(name);
    cache.emplace(name, k);
    return k;
}
inline const char* pget(const char* name) {
    int k = pkey(name);
    return k < 0 ? "" : vkc_get(k);
}
// ppath - a directory key without its trailing separator
inline const char* ppath(const char* name) {
    int k = pkey(name);
    return k < 0 ? "" : ini_get(k);
}
// plist - every value of a pattern-list key joined by ","
inline const char* plist(const char* name) {
    int k = pkey(name);
    return k < 0 ? "" : vkc_get_list(k);
}
inline int ptrue(const char* name) {
    int k = pkey(name);
    return k < 0 ? 0 : vkc_true(k);
}
inline int pint(const char* name) {
    int k = pkey(name);
    return k < 0 ? 0 : vkc_bget(k);
}
// pevent - 1 when pop_event_log names the event
inline int pevent(const char* ev) {
    std::string list = pget("pop_event_log");
    size_t n = std::string(ev).size(), pos = 0;
    while ((pos = list.find(ev, pos)) != std::string::npos) {
        bool start = pos == 0 || list[pos - 1] == ',' || list[pos - 1] == ' ';
        bool end = pos + n == list.size() || list[pos + n] == ',' || list[pos + n] == ' ';
        if (start && end) return 1;
        pos += n;
    }
    return 0;
}
