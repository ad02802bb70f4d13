// addr_fuzz - libFuzzer target for the SMTP server's line and address helpers
//
// The input is one command line from a peer: it is split as the dispatcher
// and the MAIL and RCPT commands split it, its address taken apart as a
// path, a domain and a local part, and it goes through the base64 and PLAIN
// codecs, whose round trips must give back what went in.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tolmar/util/authplain.h"
#include "tolmar/session/cmd_dispatch.h"
#include "tolmar/session/cmd_rcpt.h"
#include "tolmar/session/cmd_user.h"
#include "tolmar/util/lib.h"
#include "tolmar/util/maillib.h"

using namespace tolmar;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    noprintf = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    std::string cline = line.substr(0, line.find('\0'));  // as a C string sees it

    std::string verb, p[4];
    cmd_split_command(cline.c_str(), verb, p);
    std::vector<std::string> tok;
    cmd_split(line, tok, 10);
    for (const std::string& t : tok) {
        std::vector<std::string> hops;
        split_path(t, hops, 20);
        std::string user, dom;
        split_domain(t, user, dom);
        cmd_domain_ok(dom);
        cmd_localpart_ok(user);
        user_name_ok(user);
        addr_domain(t);
        std::string a = t;
        path_remove(a);
        path_remove(a);
        path_next(t.substr(0, t.find('\0')).c_str());
        std::string b = t;
        strip_brackets(b);
        lib_isip(b.c_str());
    }
    std::string copy = line;
    strip_crlf(copy);
    std::string quoted;
    append_from_quoted(line, quoted);
    const char* rest = nullptr;
    get_nextword(cline.c_str(), &rest);
    str_remove(cline.c_str(), "mail from:");
    mx_get(cline.c_str(), 2);
    match_wild_s(cline.c_str(), "user@example.org");
    match_wild_s("*@*.example.org", cline.c_str());

    // the codecs: what is encoded decodes to itself
    std::string enc, dec;
    encode_base64(line, enc);
    if (decode_base64(enc, dec, line.size() + 3) != static_cast<int>(line.size()) || dec != line) abort();
    std::string any;
    decode_base64(line, any, 600);
    std::string u, pw;
    auth_plain_decode(line, u, pw);
    size_t cut = size ? data[0] % (size + 1) : 0;
    std::string user = cline.substr(0, cut < cline.size() ? cut : cline.size());
    std::string pass = cline.substr(user.size());
    std::string plain, du, dp;
    if (auth_plain_encode(user, pass, plain)) {
        if (!auth_plain_decode(plain, du, dp) || du != user || dp != pass) abort();
    }
    return 0;
}
