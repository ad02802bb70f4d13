// A small SMTP peer on a loopback port for the list server's unit tests: it
// answers the dialogue the mail client speaks, refuses the recipients it is
// told to (with the code it is given), and records every connection's
// commands and every message text it took.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeSmtp {
public:
    struct Mail {
        std::string from, rcpt, data;  // data: the text as it came, dots and CR LF included
    };

    FakeSmtp() {
        lsock_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lsock_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(lsock_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(lsock_, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeSmtp() {
        stop_ = true;
        thread_.join();
        close(lsock_);
    }
    int port() const { return port_; }
    // refuse - answer RCPT for address with reply (e.g. "550 no such user")
    void refuse(const std::string& address, const std::string& reply) {
        std::lock_guard<std::mutex> g(mu_);
        refusals_[address] = reply;
    }
    // hangup - close the connection whenever RCPT names address
    void hangup(const std::string& address) {
        std::lock_guard<std::mutex> g(mu_);
        hangups_.push_back(address);
    }
    // drop_after_data - close the connection instead of answering the final
    // dot for the next n messages
    void drop_after_data(int n) { drops_ = n; }
    std::vector<Mail> mails() {
        std::lock_guard<std::mutex> g(mu_);
        return mails_;
    }
    // forget - drop what was recorded so far (a long run keeps no history);
    // the last session stays, emptied, since a connection may still be
    // adding its lines to it
    void forget() {
        std::lock_guard<std::mutex> g(mu_);
        mails_.clear();
        if (!sessions_.empty()) {
            sessions_.erase(sessions_.begin(), sessions_.end() - 1);
            sessions_.back().clear();
        }
    }
    // sessions - the command lines of each connection, in order
    std::vector<std::vector<std::string>> sessions() {
        std::lock_guard<std::mutex> g(mu_);
        return sessions_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{lsock_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int s = accept(lsock_, nullptr, nullptr);
            // replies go out at once, not held back for the client's next
            // segment to be acknowledged
            int one = 1;
            if (s >= 0) setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (s >= 0) serve(s);
        }
    }
    bool line(int s, std::string& out) {
        out.clear();
        char c;
        for (;;) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return false;
            // acknowledged at once, so a client that writes a line in
            // pieces is not held up by its own small-segment rule
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            if (read(s, &c, 1) != 1) return false;
            if (c == '\n') {
                if (!out.empty() && out.back() == '\r') out.pop_back();
                return true;
            }
            out.push_back(c);
        }
    }
    void say(int s, const std::string& text) {
        std::string t = text + "\r\n";
        ssize_t ignored = send(s, t.data(), t.size(), MSG_NOSIGNAL);
        (void)ignored;
    }
    void serve(int s) {
        {
            std::lock_guard<std::mutex> g(mu_);
            sessions_.emplace_back();
        }
        say(s, "220 fake ESMTP");
        std::string from, rcpt, l;
        while (line(s, l)) {
            {
                std::lock_guard<std::mutex> g(mu_);
                sessions_.back().push_back(l);
            }
            std::string up = l.substr(0, 4);
            for (char& c : up) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            if (up == "HELO") {
                say(s, "250 fake");
            } else if (up == "MAIL") {
                from = l.substr(l.find('<') + 1);
                from = from.substr(0, from.find('>'));
                say(s, "250 ok");
            } else if (up == "RCPT") {
                rcpt = l.substr(l.find('<') + 1);
                rcpt = rcpt.substr(0, rcpt.find('>'));
                std::string reply = "250 ok";
                bool hang = false;
                {
                    std::lock_guard<std::mutex> g(mu_);
                    for (const std::string& h : hangups_) hang = hang || h == rcpt;
                    auto it = refusals_.find(rcpt);
                    if (it != refusals_.end()) reply = it->second;
                }
                if (hang) break;
                say(s, reply);
            } else if (up == "DATA") {
                say(s, "354 go on");
                std::string data, d;
                while (line(s, d) && d != ".") data += d + "\r\n";
                {
                    std::lock_guard<std::mutex> g(mu_);
                    mails_.push_back({from, rcpt, data});
                }
                if (drops_ > 0) {
                    drops_--;
                    break;
                }
                say(s, "250 taken");
            } else if (up == "RSET") {
                say(s, "250 reset");
            } else if (up == "QUIT") {
                say(s, "221 bye");
                break;
            } else {
                say(s, "500 what");
            }
        }
        close(s);
    }

    int lsock_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> drops_{0};
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, std::string> refusals_;
    std::vector<std::string> hangups_;
    std::vector<Mail> mails_;
    std::vector<std::vector<std::string>> sessions_;
};
