// conf_fuzz - libFuzzer target for the configuration reader
//
// The input is cut at NUL bytes into a main file and two files it may
// include as "@/a" and "@/b" ("@/" stands for the process's private
// directory).  The reader runs over them, then every getter answers
// for every key in every domain block read, and the files are flattened
// into one by vkc_combine.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/fuzz/fuzz_util.h"
#include "vk_conf/vk_conf.h"

namespace {

void quiet(const char*) {}

// here - every "@/" of text made the private directory, so that a file can
// include its neighbours by name ("#include @/a")
std::string here(std::string text) {
    for (size_t at = 0; (at = text.find("@/", at)) != std::string::npos; at += fuzz::tmpdir().size())
        text.replace(at, 2, fuzz::tmpdir());
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vkc_emsg(quiet, quiet, quiet);
    // a file that turns on printall echoes every line it reads, ten include
    // levels deep; libFuzzer's own reports go to stderr
    if (!freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto p = fuzz::pieces(data, size, 3);
    for (auto& piece : p) piece = here(piece);
    std::string main = fuzz::put("main.conf", p[0]);
    fuzz::put("a", p[1]);
    fuzz::put("b", p[2]);

    vkc_clear();
    smsg_clear();
    vkc_read(main.c_str());
    vkc_serrors();
    int domains = vkc_get_nvdid();
    if (domains > 64) domains = 64;
    for (int d = 0; d < domains; d++) {
        vkc_set_did(d);
        for (int k = 0; k < C_LAST; k++) {
            vkc_get(k);
            ini_get(k);
            vkc_xget(k);
            vkc_get_nodefault(k);
            int n = vkc_n(k);
            for (int i = 0; i <= n && i < 64; i++) vkc_sgetn(k, i);
            vkc_true(k);
            vkc_match(k, "true");
            vkc_get_list(k);
            vkc_nget(k);
            vkc_bget(k);
            vkc_kget(k);
            vkc_mget(k);
            vkc_isset(k);
            vkc_show(k);
        }
    }
    vkc_set_did(0);
    vkc_find_did(D_DOMAIN, "example.org");
    vkc_findnc_did(D_DOMAIN, "EXAMPLE.org");
    vkc_match_did(D_DOMAIN, "mail.example.org");
    vkc_set_domain("example.org");
    vkc_set_did(0);

    std::string flat = fuzz::tmpdir() + "flat.conf";
    unlink(flat.c_str());
    int r = vkc_combine(flat.c_str(), main.c_str(), 5);
    for (int calls = 0; r == 0 && calls < 1000; calls++) r = vkc_combine(flat.c_str(), main.c_str(), 5);
    unlink(flat.c_str());
    vkc_clear();
    return 0;
}
