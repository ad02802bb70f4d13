// Tests of the LIST and UIDL listings over a channel that refuses writes.
//
// A listing turn goes out in one write, kept below what the channel can hold:
// long X-UIDL values fill that limit before the line count does, and a long
// run of deleted messages gives turns with nothing to write.  The client end
// of a socket pair with small buffers reads slowly, so writes are refused and
// resumed; the listing must still arrive whole, in order, exactly once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/lang.h"
#include "keskel_chan_fixture.h"
#include "keskel/pop3_chan.h"
#include "keskel/pop3_cmd.h"
#include "keskel/pop3_keys.h"
#include "keskel/pop3_tcp.h"
#include "keskel/store_files.h"
#include "vk_conf/vk_conf.h"

using namespace keskel;

namespace {

class ListingTest : public keskel_test::PopChanTest {
protected:
    // load - n messages, each with an X-UIDL of 99 characters (the longest kept); deleted[i] marks some
    std::vector<std::string> load(int n, const std::vector<bool>& deleted) {
        pop3chan* p = pchan_get(chan);
        p->user = p->user_encoded = "u";
        p->bindir_dir = root + "/bins";
        p->state = S_TRANS;
        std::string bin;
        std::vector<msgrec> recs;
        std::vector<std::string> ids;
        for (int i = 0; i < n; i++) {
            std::string id = "id" + std::to_string(i) + "-";
            id += std::string(99 - id.size(), static_cast<char>('a' + i % 26));
            ids.push_back(id);
            std::string text = "X-UIDL: " + id + "\nSubject: s\n\nbody\n";
            msgrec r{};
            bin += frame_line(static_cast<long>(text.size()));
            r.offset = static_cast<int32_t>(bin.size());
            r.size = static_cast<int32_t>(text.size());
            r.uidl = 8;
            r.hdrlines = 2;
            r.nlines = 2;
            r.deleted = r.s_deleted = deleted[static_cast<size_t>(i)] ? 1 : 0;
            recs.push_back(r);
            bin += text + ">>\r\n";
        }
        std::ofstream(root + "/bins/u.bin/bin00000.dat", std::ios::binary) << bin;
        p->msgs = recs;
        p->nmsgs = n;
        p->bins = std::vector<binrec>(1);
        p->nbins = 1;
        return ids;
    }

    // run - one command; everything the client receives until the output ends
    std::string run(const std::string& line) { return PopChanTest::run(line, 512); }

    static std::string body(const std::string& wire) { return wire.substr(wire.find("\r\n") + 2); }
};

TEST_F(ListingTest, LongUidlsAndDeletedRunsArriveWholeAndInOrder) {
    const int n = 400;
    std::vector<bool> deleted(n, false);
    for (int i = 120; i < 330; i++) deleted[static_cast<size_t>(i)] = true;  // two turns' worth in a row
    deleted[3] = deleted[399] = true;
    std::vector<std::string> ids = load(n, deleted);
    std::string want_uidl, want_list;
    for (int i = 0; i < n; i++) {
        if (deleted[static_cast<size_t>(i)]) continue;
        want_uidl += std::to_string(i + 1) + " " + ids[static_cast<size_t>(i)] + "\r\n";
        want_list += std::to_string(i + 1) + " " + std::to_string(db_getlen(chan, i)) + "\r\n";
    }
    EXPECT_EQ(body(run("UIDL")), want_uidl + ".\r\n");
    EXPECT_EQ(body(run("LIST")), want_list + ".\r\n");
    // the session goes on normally afterwards
    EXPECT_EQ(run("NOOP"), "+OK\r\n");
}

TEST_F(ListingTest, EveryMessageDeletedGivesTheBareTerminator) {
    load(250, std::vector<bool>(250, true));
    EXPECT_EQ(body(run("UIDL")), ".\r\n");
    EXPECT_EQ(body(run("LIST")), ".\r\n");
}

}  // namespace
