// dns_fuzz - libFuzzer target for the resolver's answer parser
//
// Each input is used three ways: as a whole answer for bk_parse, as a name
// for get_string (first byte: start offset), and as the header counts and
// records of an answer to a query in progress, fed to bk_process with the
// slot's own id and question so that the parse and the resolution rounds
// behind it run on arbitrary records.
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tolmar/dns/dns_bk.h"
#include "tolmar/dns/dns_cache.h"
#include "tolmar/dns/dns_mx.h"
#include "tolmar/util/maillib.h"
#include "vk_conf/vk_conf.h"

using namespace tolmar;

namespace {

int peer = -1;
int slot = -1;
const char* kName = "fuzz.test.";

int ignore_answer(int, const char*) { return 0; }

void drain() {
    uint8_t buf[4096];
    while (peer >= 0 && recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// A lookup whose MX query has gone out and whose answer is awaited.
bool arm() {
    if (slot >= 0 && mx[slot].state == BK_READ && mx[slot].oname == kName) return true;
    mx_reset();
    if (peer >= 0) close(peer);
    peer = -1;
    if (mx_lookup_que(kName, ignore_answer, 1, 1, 0) != 1) return false;
    slot = 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    bk_adopt_socket(slot, sv[0]);
    peer = sv[1];
    mx_bkgnd();
    drain();
    return mx[slot].state == BK_READ;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    noprintf = 1;
    vkc_put(M_WORK, "/nonexistent-varnok-fuzz/");
    vkc_put(M_DNS_DISK_DISABLE, "true");
    bk_set_servers({});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // 1. the whole input as an answer
    std::vector<uint8_t> exact(data, data + size);
    BkAnswer a;
    std::string why;
    bk_parse(exact.data(), exact.size(), a, why);

    // 2. a name anywhere in it
    if (size > 0) {
        BkCursor c{exact.data(), exact.size(), data[0] % size, exact.size()};
        get_string(c);
    }

    // 3. flags, counts and records behind the slot's own id and question
    if (!arm()) return 0;
    std::vector<uint8_t> msg;
    int id = slot * 100 + bk_reqid(slot);
    msg.push_back(static_cast<uint8_t>(id >> 8));
    msg.push_back(static_cast<uint8_t>(id & 0xff));
    size_t take = size < 8 ? size : 8;  // flags and the three record counts
    uint8_t head[8] = {0x81, 0x80, 0, 0, 0, 0, 0, 0};
    memcpy(head, data, take);
    msg.insert(msg.end(), head, head + 2);
    msg.push_back(0);
    msg.push_back(1);  // one question
    msg.push_back(0);
    msg.push_back(head[3] % 16);
    msg.push_back(0);
    msg.push_back(head[5] % 16);
    msg.push_back(0);
    msg.push_back(head[7] % 16);
    const uint8_t q[] = {4, 'f', 'u', 'z', 'z', 4, 't', 'e', 's', 't', 0, 0, 15, 0, 1};
    msg.insert(msg.end(), q, q + sizeof q);
    msg.insert(msg.end(), data + take, data + size);
    bk_process(msg.data(), msg.size(), slot);
    // follow-up queries and restarts: keep the socket drained and run the
    // background step once so that whatever the answer started proceeds
    drain();
    mx_bkgnd();
    drain();
    return 0;
}
