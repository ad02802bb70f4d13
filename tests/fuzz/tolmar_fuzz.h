// tolmar_fuzz - the SMTP server's start as its fuzz targets need it: the
// configuration text read from the private directory, the descriptor
// monitor and failure counters set, and with logs the logs opened, the
// logger started and the domain tables made.
#pragma once

#include <cstdlib>
#include <string>

#include "tests/fuzz/fuzz_util.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/maillib.h"
#include "vk_conf/vk_conf.h"

namespace fuzz {

inline void tolmar_start(const std::string& conf_text, bool logs) {
    std::string conf = put("varnok.conf", conf_text);
    vkc_clear();
    tolmar::fd_init();
    tolmar::fail_init();
    tolmar::noprintf = 1;
    if (vkc_read(conf.c_str()) != 0) abort();
    if (!logs) return;
    if (tolmar::log_open(1) != 1) abort();
    tolmar::msg_init();
    tolmar::lib_prepdomtable(0);
}

}  // namespace fuzz
