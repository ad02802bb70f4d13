// sock_pair - both ends of a local stream socket pair, for the tests of the
// socket layer and the SMTP client: the test writes as the peer on fd[1]
// and reads or drains what the code under test wrote there.
#pragma once

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

struct SockPair {
    int fd[2];
    SockPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SockPair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void send(const std::string& s) { ASSERT_EQ(write(fd[1], s.data(), s.size()), (ssize_t)s.size()); }
    // send_taken - send s, then wait (20 s at most) until the other end has
    // read every byte, so that the next piece comes in a read of its own
    void send_taken(const std::string& s) {
        send(s);
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int queued = 1;
        while (ioctl(fd[0], FIONREAD, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void hangup() {
        close(fd[1]);
        fd[1] = -1;
    }
    // drain - what has arrived at fd[1], without waiting
    std::string drain() {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
        return got;
    }
};
