// End-to-end helpers for the account's own changes (license insertions,
// user associations, license adding): a stand-in for the content-metadata
// lookup service, a simulator pointed at it, and waiting for event-log
// entries by type.
//
// A LookupStandIn serves on its own thread until it goes away; its answers
// are fixed when it is made. One AccountSimulator belongs to one test.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/users_fixture.h"
#include "json/json.h"

namespace kelvox::test {

// Items the stand-in knows, by adamId.
inline constexpr std::int64_t kAppId = 1001;          // "software"
inline constexpr std::int64_t kBookId = 1002;         // "book"
inline constexpr std::int64_t kEbookId = 1003;        // "EBOOK"
inline constexpr std::int64_t kMacSoftwareId = 1004;  // "mac-software"
inline constexpr std::int64_t kMusicId = 1005;        // "music": not supported
inline constexpr std::int64_t kNotFoundId = 1006;     // resultCount 0
inline constexpr std::int64_t kNotJsonId = 1007;      // an HTML page
inline constexpr std::int64_t kSilentId = 1008;       // never answers
inline constexpr std::int64_t kOddShapeId = 1009;     // resultCount as text

// Answers GET /lookup?id=<adamId> on a loopback port like the lookup
// service, from the table above; counts the requests per adamId.
class LookupStandIn {
public:
    LookupStandIn() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~LookupStandIn() {
        done_ = true;
        thread_.join();
        for (int fd : silent_) ::close(fd);
        ::close(listener_);
    }
    LookupStandIn(const LookupStandIn&) = delete;
    LookupStandIn& operator=(const LookupStandIn&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    int Requests(std::int64_t adamId) {
        std::lock_guard lock(mutex_);
        return requests_[adamId];
    }

private:
    static std::string Answer(std::int64_t adamId) {
        auto item = [](std::string kind) {
            return R"({"resultCount": 1, "results": [{"kind": ")" + kind +
                   R"(", "trackName": "Item"}]})";
        };
        switch (adamId) {
            case kAppId: return item("software");
            case kBookId: return item("book");
            case kEbookId: return item("EBOOK");
            case kMacSoftwareId: return item("mac-software");
            case kMusicId: return item("music");
            case kNotJsonId: return "<html>Service moved</html>";
            case kOddShapeId: return R"({"resultCount": "1", "results": [{"kind": "book"}]})";
            default: return R"({"resultCount": 0, "results": []})";
        }
    }

    void Serve() {
        while (!done_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd >= 0) Handle(fd);
        }
    }

    void Handle(int fd) {
        std::string request;
        char buffer[2048];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::int64_t adamId = -1;
        auto at = request.find("/lookup?id=");
        if (request.starts_with("GET ") && at != std::string::npos)
            adamId = std::atoll(request.c_str() + at + 11);
        {
            std::lock_guard lock(mutex_);
            ++requests_[adamId];
        }
        if (adamId == kSilentId) {
            silent_.push_back(fd);
            return;
        }
        std::string body = Answer(adamId);
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        [[maybe_unused]] auto sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::vector<int> silent_;  // connections held open without an answer
    std::mutex mutex_;
    std::map<std::int64_t, int> requests_;
};

// How often `needle` occurs in `text`.
inline int Occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A simulator asking the stand-in, with a lookup time-out of one second.
class AccountSimulator : public UserSimulator {
public:
    explicit AccountSimulator(const LookupStandIn& lookup, std::vector<std::string> files = {})
        : UserSimulator(std::move(files), {"-lookup", lookup.Url(), "-lookupTimeout", "1"}) {}

    // Entries of this type printed so far.
    int Entries(const std::string& type) {
        return Occurrences(child().Out(), "\"type\": \"" + type + "\"");
    }
    // Waits until at least `n` entries of the type have been printed; their
    // number then (the limit only guards against a hang).
    int WaitForEntries(const std::string& type, int n,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        int seen = Entries(type);
        while (seen < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = Entries(type);
        }
        return seen;
    }
    // Waits until standard output holds `needle` `n` times.
    bool WaitForText(const std::string& needle, int n = 1) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Occurrences(child().Out(), needle) < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // POSTs a raw body to an administrative route.
    http::Response Admin(std::string_view path, std::string body = "") {
        return PostText(path, std::move(body));
    }
    // The licenses or users of a dump route (an empty list for "null").
    json::Array Dump(std::string_view path) {
        auto reply = Admin(path);
        EXPECT_EQ(reply.status, 200) << reply.body;
        auto value = json::Parse(reply.body, {.keep_number_text = true});
        EXPECT_TRUE(value && (value->is_array() || value->is_null())) << reply.body;
        return value && value->is_array() ? value->as_array() : json::Array{};
    }
    // Installs a configuration document through "/configure".
    void Configure(std::string document) {
        auto reply = Admin("/configure", std::move(document));
        EXPECT_EQ(reply.status, 200) << reply.body;
    }
};

}  // namespace kelvox::test
