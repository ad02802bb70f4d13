// drop_fuzz - libFuzzer target for bursting a user's drop into the store
//
// The first byte chooses the frame limit (four sizes, the largest the
// store's own), CR LF storage and the message separator, and which messages
// the session deletes; the rest is the drop.  One session checks and bursts
// it, deletes those messages and commits; a second session of the same user
// loads the indexes again, and they must agree with the bins: every message
// framed where its record says, and every message not deleted kept as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "keskel/store_burst.h"
#include "keskel/store_chan.h"
#include "keskel/store_files.h"
#include "tests/fuzz/fuzz_util.h"
#include "vk_conf/vk_conf.h"

namespace {

std::string root, separator;
pop3chan p;

void new_session() {
    store_release(&p);
    cmd_init_pchan(&p);
    p.user = "bob";
    p.drop_dir = root + "mail/bob";
    p.bindir_dir = root + "bins";
    p.uid = static_cast<int>(getuid());
    p.gid = static_cast<int>(getgid());
}

std::string slurp(const std::string& path) {
    std::string s;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
    }
    return s;
}

// consistent - every record of the loaded table points at a framed text;
// texts gets the texts of the messages not deleted, in order
bool consistent(std::vector<std::string>* texts = nullptr) {
    if (p.nmsgs == 0) return true;
    if (!p.msgs || static_cast<int>(p.msgs->size()) < p.nmsgs) return false;
    int have = -1;
    std::string b;
    for (int i = 0; i < p.nmsgs; i++) {
        const msgrec& m = (*p.msgs)[static_cast<size_t>(i)];
        if (m.bin != have) {
            b = slurp(bin_fname(&p, m.bin));
            have = m.bin;
        }
        if (m.offset < 12 || m.size < 0 || static_cast<size_t>(m.offset) + static_cast<size_t>(m.size) > b.size())
            return false;
        if (b.compare(static_cast<size_t>(m.offset - 12), 12, frame_line(m.size)) != 0) return false;
        if (texts && !m.deleted) texts->push_back(b.substr(static_cast<size_t>(m.offset), static_cast<size_t>(m.size)));
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    root = fuzz::tmpdir();
    vkc_clear();
    vkc_put(M_DROPDIR, (root + "mail/").c_str());
    vkc_put(C_BIN_PATH, (root + "bins").c_str());
    vkc_put(M_WORK, (root + "work").c_str());
    vkc_put(M_MRPATH, (root + "mirrek").c_str());
    vkc_put(C_BULL_PATH, (root + "bulletins").c_str());
    vkc_put(C_KESKEL_HOST, "pop.example");
    separator = vkc_default(C_MSG_SEPARATOR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const long kLimits[] = {64, 300, 5000, 0};
    uint8_t how = data[0];
    fuzz::clean();
    for (const char* d : {"mail", "bins", "work", "bulletins", "mirrek"}) mkdir((root + d).c_str(), 0755);
    vkc_put(C_CRLF_STORED, (how & 4) ? "true" : "false");
    vkc_put(C_MSG_SEPARATOR, (how & 8) ? "\x01\\n" : separator.c_str());
    store_set_frame_limit(kLimits[how & 3]);

    new_session();
    fuzz::put("mail/bob", std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    if (mdrop_check(&p) != 0 || mdrop_burst(&p, nullptr) != 1) {
        store_release(&p);
        return 0;
    }
    if (!consistent()) abort();
    // the high bits delete messages 1..4, every fourth message after them alike
    for (int i = 0; i < p.nmsgs; i++) {
        if ((how >> (4 + i % 4)) & 1) {
            (*p.msgs)[static_cast<size_t>(i)].deleted = 1;
            p.clean = 0;
        }
    }
    std::vector<std::string> kept;
    consistent(&kept);
    close1_midx(&p);
    compact_bins(&p);
    bool committed = close_bidx(&p) == 1 && close2_midx(&p) == 1;

    new_session();
    if (mdrop_check(&p) == 0 && mdrop_burst(&p, nullptr) == 1) {
        // what was kept comes first, unchanged; messages a burst left in the
        // drop may follow (back in the drop without the blank line before the
        // next "From ", a message can fit where it did not)
        std::vector<std::string> again;
        if (!consistent(&again)) abort();
        if (committed && (again.size() < kept.size() || !std::equal(kept.begin(), kept.end(), again.begin())))
            abort();
    }
    store_release(&p);
    store_set_frame_limit(0);
    return 0;
}
