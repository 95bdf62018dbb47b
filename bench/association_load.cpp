// Load client for license association: C connections (default 64) to a
// running simulator, each on its own thread with one keep-alive HTTP/1.1
// connection, each owning one license and one user. A connection first
// registers its user, then for S seconds (default 10) gives its license to
// its user ("/associateZOLLicenseSrv" by licenseId and clientUserIdStr) and
// takes it back ("/disassociateZOLLicenseSrv"), over and over. A pair counts
// when both replies are HTTP 200 with "status": 0; anything else is a
// failure and the connection stops.
//
// The licenses are the first C of "/internal/dump_licenses" with the given
// adamId; the client waits (up to a minute) until that many are stored.
// Prints pairs, seconds, pairs per second, failures and the median and 99th
// percentile time of one pair.
//
// Usage: bench_association --port P --token T --adam-id A
//                          [--connections C] [--seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json/json.h"

namespace {

using namespace kelvox;
using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    std::string token;
    std::int64_t adam_id = 0;
    int connections = 64;
    double seconds = 10;
};

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--port")
            o.port = std::atoi(value);
        else if (key == "--token")
            o.token = value;
        else if (key == "--adam-id")
            o.adam_id = std::atoll(value);
        else if (key == "--connections")
            o.connections = std::atoi(value);
        else if (key == "--seconds")
            o.seconds = std::atof(value);
    }
    return o;
}

// One keep-alive connection to 127.0.0.1:port; POSTs a body and reads the
// reply (Content-Length framing). Belongs to one thread.
class Connection {
public:
    explicit Connection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The reply body of a 200 reply; nothing on any other status or a
    // broken connection.
    std::optional<std::string> Post(std::string_view path, std::string_view body) {
        if (fd_ < 0) return std::nullopt;
        std::string request = fmt::format(
            "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: {}\r\n\r\n{}",
            path, body.size(), body);
        for (std::size_t sent = 0; sent < request.size();) {
            ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return std::nullopt;
            sent += static_cast<std::size_t>(n);
        }
        return ReadReply();
    }

private:
    std::optional<std::string> ReadReply() {
        std::size_t head_end;
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill()) return std::nullopt;
        const std::string head = buffer_.substr(0, head_end);
        const bool ok = head.starts_with("HTTP/1.1 200");
        std::size_t length = 0;
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (auto at = lower.find("content-length:"); at != std::string::npos)
            length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
        while (buffer_.size() < head_end + 4 + length)
            if (!Fill()) return std::nullopt;
        std::string body = buffer_.substr(head_end + 4, length);
        buffer_.erase(0, head_end + 4 + length);
        if (!ok) return std::nullopt;
        return body;
    }

    bool Fill() {
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
};

bool Succeeded(const std::optional<std::string>& body) {
    return body && body->find("\"status\": 0") != std::string::npos;
}

// An integer member read with its exact text; 0 when absent.
std::int64_t IntegerOf(const json::Value* value) {
    if (!value || !value->is_raw_number()) return 0;
    return std::strtoll(value->as_raw_number().text.c_str(), nullptr, 10);
}

// The licenseIds of the adamId, once at least `count` are stored.
std::vector<std::int64_t> WaitForLicenses(const Options& o, std::size_t count) {
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    std::vector<std::int64_t> ids;
    while (Clock::now() < deadline) {
        ids.clear();
        Connection c(o.port);
        if (auto body = c.Post("/internal/dump_licenses", ""))
            if (auto value = json::Parse(*body, {.keep_number_text = true});
                value && value->is_array())
                for (const auto& license : value->as_array()) {
                    const auto& object = license.as_object();
                    if (IntegerOf(object.find("adamId")) == o.adam_id)
                        ids.push_back(IntegerOf(object.find("licenseId")));
                }
        if (ids.size() >= count) return ids;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ids;
}

struct Tally {
    std::int64_t pairs = 0;
    std::int64_t failures = 0;
    std::vector<double> micros;  // time of each pair
};

// One connection's run: register its user, then pairs until the deadline.
// `ready` counts registered connections; the pairs start once `go` opens,
// and run until `end`, which is set before that.
Tally RunConnection(const Options& o, int n, std::int64_t license_id, std::latch& ready,
                    std::latch& go, const Clock::time_point& end) {
    Tally tally;
    Connection c(o.port);
    const std::string user = fmt::format("assoc-bench-{}", n);
    const bool registered = Succeeded(
        c.Post("/registerZOLUserSrv",
               fmt::format(R"({{"sToken": "{}", "clientUserIdStr": "{}"}})", o.token, user)));
    ready.count_down();
    go.wait();
    if (!registered) {
        tally.failures = 1;
        return tally;
    }
    const std::string associate =
        fmt::format(R"({{"sToken": "{}", "licenseId": {}, "clientUserIdStr": "{}"}})", o.token,
                    license_id, user);
    const std::string release =
        fmt::format(R"({{"sToken": "{}", "licenseId": {}}})", o.token, license_id);
    while (Clock::now() < end) {
        const auto began = Clock::now();
        if (!Succeeded(c.Post("/associateZOLLicenseSrv", associate)) ||
            !Succeeded(c.Post("/disassociateZOLLicenseSrv", release))) {
            ++tally.failures;
            break;
        }
        ++tally.pairs;
        tally.micros.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    }
    return tally;
}

double Percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = ParseOptions(argc, argv);
    if (o.port == 0 || o.token.empty() || o.adam_id == 0 || o.connections < 1) {
        fmt::print(stderr,
                   "usage: bench_association --port P --token T --adam-id A "
                   "[--connections C] [--seconds S]\n");
        return 2;
    }
    const auto licenses = WaitForLicenses(o, static_cast<std::size_t>(o.connections));
    if (licenses.size() < static_cast<std::size_t>(o.connections)) {
        fmt::print(stderr, "only {} licenses of adamId {} are stored\n", licenses.size(),
                   o.adam_id);
        return 1;
    }

    std::vector<Tally> tallies(o.connections);
    std::latch ready(o.connections), go(1);
    Clock::time_point began, end;
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < o.connections; ++i)
            threads.emplace_back(
                [&, i] { tallies[i] = RunConnection(o, i, licenses[i], ready, go, end); });
        ready.wait();
        began = Clock::now();
        end = began +
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
        go.count_down();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

    Tally all;
    for (auto& t : tallies) {
        all.pairs += t.pairs;
        all.failures += t.failures;
        all.micros.insert(all.micros.end(), t.micros.begin(), t.micros.end());
    }
    fmt::print("pairs {} in {:.2f} s = {:.0f}/s, failed {}, pair p50 {:.2f} ms, p99 {:.2f} ms\n",
               all.pairs, seconds, static_cast<double>(all.pairs) / seconds, all.failures,
               Percentile(all.micros, 0.5) / 1e3, Percentile(all.micros, 0.99) / 1e3);
    return all.failures == 0 ? 0 : 1;
}
