// fake_peer - a scripted server on one end of a socket pair, for the
// management clients' unit tests
//
// The peer runs in a thread: it may greet, then reads lines and answers each
// through the test's callback, which may also end the conversation (or, by
// answering kHalfClose, stop sending while it goes on reading).  Every line
// it received is kept for the test to check.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

class FakePeer {
public:
    // answer - the reply to one received line (without its line end); set
    // close to end the connection after the reply
    using Answer = std::function<std::string(const std::string& line, bool& close)>;
    static constexpr const char* kHalfClose = "\x04";

    FakePeer(std::string greeting, Answer answer) : greeting_(std::move(greeting)), answer_(std::move(answer)) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            client_ = sv[0];
            server_ = sv[1];
            thread_ = std::thread([this] { run(); });
        }
    }
    ~FakePeer() {
        if (client_ >= 0) close(client_);
        if (thread_.joinable()) thread_.join();
        if (server_ >= 0) close(server_);
    }
    int client() const { return client_; }
    // lines - what the peer received; call after the client is done
    const std::vector<std::string>& lines() {
        if (client_ >= 0) shutdown(client_, SHUT_WR);
        if (thread_.joinable()) thread_.join();
        return lines_;
    }

private:
    void put(const std::string& s) {
        if (!s.empty() && send(server_, s.data(), s.size(), MSG_NOSIGNAL) < 0) return;
    }
    void run() {
        put(greeting_);
        std::string buf;
        char c;
        bool closing = false;
        while (!closing && read(server_, &c, 1) == 1) {
            if (c != '\n') {
                buf.push_back(c);
                continue;
            }
            if (!buf.empty() && buf.back() == '\r') buf.pop_back();
            lines_.push_back(buf);
            std::string reply = answer_(buf, closing);
            if (reply == kHalfClose)
                shutdown(server_, SHUT_WR);
            else
                put(reply);
            buf.clear();
        }
        shutdown(server_, SHUT_RDWR);
    }

    std::string greeting_;
    Answer answer_;
    int client_ = -1, server_ = -1;
    std::vector<std::string> lines_;
    std::thread thread_;
};
