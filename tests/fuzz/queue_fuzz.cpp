// queue_fuzz - libFuzzer target for the queue's index and message files
//
// The input is cut at the first NUL into an index file and a message file,
// written as queue pair 1.  The queue scan reads the index (as text and from
// the file) and loads it into the queue in memory, which then picks its next
// message; the outbound client reads the pair for far.test and sends it to
// a scripted peer (every reply a success, no network), streaming the
// message file, and rewrites the index after the transaction.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/libhooks.h"
#include "tests/fuzz/fuzz_util.h"
#include "tests/fuzz/tolmar_fuzz.h"
#include "tolmar/util/domain.h"
#include "tolmar/util/fdmon.h"
#include "tolmar/util/maillib.h"
#include "tolmar/delivery/qfile.h"
#include "tolmar/delivery/que.h"
#include "tolmar/delivery/send.h"
#include "vk_conf/vk_conf.h"

using namespace tolmar;

namespace {

bool closed = true;
size_t sent = 0;

int f_open(const char*, int, int) {
    closed = false;
    return 7;
}
int f_write(int, const char*, int len, int) {
    sent += static_cast<size_t>(len);
    return len;
}
void f_close(int) { closed = true; }
int f_isclosing(int) { return closed ? 1 : 0; }
void f_sending(int, int, int) {}
void f_cork(int) {}
int f_sleepy(const char*) { return 0; }
int f_mxque(const char*, int) { return 0; }
void f_mxfree(int) {}
int f_nextdom(const char*, int) { return -1; }
void f_removenum(int) {}
void f_dead(int) {}
void f_reread(int, int) {}
int f_gotdns() { return 1; }
void f_abort(int) { closed = true; }
int f_stall() { return 300; }

void feed(int n, const char* text) {
    std::vector<char> line(text, text + strlen(text));
    line.resize(4096, '\0');
    send_step(n, line.data());
}

void outbound() {
    closed = true;
    if (send_new(1, "far.test") != 1 || !outs[0]) return;
    if (outs[0]->state == S_MXLOOKUP_R) feed(0, "192.0.2.5 ");
    for (const char* r : {"220 far", "250 hello", "250 ok", "250 ok", "250 ok", "354 go", "250 done", "221 bye"}) {
        if (!outs[0] || outs[0]->state == S_FREE) break;
        feed(0, r);
        for (int guard = 0; outs[0] && outs[0]->state == S_DATA_SEND && guard < 10000; ++guard) feed(0, "");
    }
    for (auto*& o : outs) {
        if (o && o->f) fclose(o->f);
        delete o;
        o = nullptr;
    }
    send_init();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& d = fuzz::tmpdir();
    fuzz::tolmar_start("work_path " + d + "\nhost_domain here.test\nuse_fromsize true\n", true);
    lib_clock_fake(true, 2000000);
    send_io io;
    io.open = f_open;
    io.write = f_write;
    io.close = f_close;
    io.isclosing = f_isclosing;
    io.sending = f_sending;
    io.cork = f_cork;
    io.checksleepy = f_sleepy;
    io.mx_que = f_mxque;
    io.mx_free = f_mxfree;
    io.que_nextdom = f_nextdom;
    io.que_removenum = f_removenum;
    io.que_dead = f_dead;
    io.que_reread = f_reread;
    io.gotdns = f_gotdns;
    io.abort = f_abort;
    io.stall_limit = f_stall;
    send_set_io(io);
    send_init();
    max_busy = 10;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static long inputs = 0;
    auto p = fuzz::pieces(data, size, 2);
    fuzz::put("q_1.idx", p[0]);
    fuzz::put("q_1.itm", p[1]);

    qidx_data d;
    que_parse_idx(p[0], d);
    qfile_freechain(d.fwds);
    qidx_data f;
    que_read_idx(file_qidx(1).c_str(), f);
    qfile_freechain(f.fwds);

    que_init();
    que_remember(1);
    que_readin(1, que_interval() + 300, nullptr);
    std::string dst;
    que_next(dst);
    que_init();

    que_remember(1);
    outbound();
    que_init();
    if (++inputs % 1000 == 0) {
        log_close();
        log_open(1);
    }
    return 0;
}
