// The HTTP client's time limits against peers that go silent or answer
// slowly: a peer that never answers ends the exchange after the idle limit,
// a peer whose body keeps coming within it is waited for however long the
// whole reply takes; a body over the given size fails, and redirects share
// the exchange's one time limit.
#include "http/client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace kelvox::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback listener; it accepts nothing unless the test does.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/slow";
    }
    ~Listener() { ::close(fd_); }

    int fd() const { return fd_; }
    const std::string& url() const { return url_; }

private:
    int fd_ = -1;
    std::string url_;
};

void SendAll(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

TEST(HttpClientTest, SilentPeerEndsTheExchangeAfterTheLimit) {
    Listener listener;  // the connection is made by the kernel, never served
    struct Case {
        std::chrono::milliseconds idle;
        std::optional<std::chrono::milliseconds> whole;
    };
    for (const Case& c : {Case{300ms, std::nullopt}, Case{kDefaultIdleTimeout, 300ms}}) {
        const auto start = Clock::now();
        auto reply = Fetch({.method = "GET",
                            .url = listener.url(),
                            .headers = {},
                            .body = {},
                            .timeout = c.whole,
                            .idle_timeout = c.idle});
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "Get \"" + listener.url() + "\": read: time-out");
        EXPECT_LT(Clock::now() - start, 10s);
    }
}

TEST(HttpClientTest, PeerSendingWithinTheIdleLimitIsWaitedFor) {
    Listener listener;
    std::thread peer([&] {
        int connection = ::accept(listener.fd(), nullptr, nullptr);
        ASSERT_GE(connection, 0);
        char buffer[1024];
        ASSERT_GT(::recv(connection, buffer, sizeof buffer, 0), 0);
        const std::string parts[] = {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nab", "cd", "ef",
                                     "gh"};
        for (const auto& part : parts) {
            std::this_thread::sleep_for(400ms);
            SendAll(connection, part);
        }
        ::close(connection);
    });
    auto reply = Fetch({.method = "GET",
                        .url = listener.url(),
                        .headers = {},
                        .body = {},
                        .timeout = std::nullopt,
                        .idle_timeout = 1s});
    peer.join();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "abcdefgh");
}

TEST(HttpClientTest, BodyOverTheLimitFails) {
    for (std::uint64_t limit : {std::uint64_t{1000}, std::uint64_t{2000}}) {
        Listener listener;
        std::thread peer([&] {
            int connection = ::accept(listener.fd(), nullptr, nullptr);
            ASSERT_GE(connection, 0);
            char buffer[1024];
            ASSERT_GT(::recv(connection, buffer, sizeof buffer, 0), 0);
            SendAll(connection,
                    "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x'));
            ::close(connection);
        });
        ClientRequest request{.url = listener.url()};
        request.body_limit = limit;
        auto reply = Fetch(request);
        peer.join();
        if (limit < 2000) {
            ASSERT_FALSE(reply);
            EXPECT_NE(reply.error().find("reply body larger than 1000 bytes"), std::string::npos)
                << reply.error();
        } else {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(reply->body.size(), 2000u);
        }
    }
}

// A peer that redirects every request to itself, a while after it comes:
// the exchange's time limit ends the chain of redirects, which each fit
// within it alone.
TEST(HttpClientTest, RedirectsShareTheTimeLimit) {
    Listener listener;
    std::atomic<bool> done{false};
    std::thread peer([&] {
        while (!done) {
            pollfd ready{listener.fd(), POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            int connection = ::accept(listener.fd(), nullptr, nullptr);
            if (connection < 0) continue;
            char buffer[1024];
            (void)::recv(connection, buffer, sizeof buffer, 0);
            std::this_thread::sleep_for(150ms);
            const std::string redirect =
                "HTTP/1.1 302 Found\r\nLocation: /slow\r\nContent-Length: 0\r\n\r\n";
            (void)::send(connection, redirect.data(), redirect.size(), MSG_NOSIGNAL);
            ::close(connection);
        }
    });
    auto reply = Fetch({.url = listener.url(), .timeout = 400ms});
    done = true;
    peer.join();
    ASSERT_FALSE(reply) << reply->status;
    EXPECT_NE(reply.error().find("time-out"), std::string::npos) << reply.error();
}

}  // namespace
}  // namespace kelvox::http
