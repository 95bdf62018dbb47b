// Fuzz target: what a client sends the HTTP server. The input is the raw
// byte stream of one connection (request lines, headers, bodies, chunked or
// not, pipelined requests). It is sent over loopback to an HTTP server
// running in this process; then the client stops sending and reads until the
// server closes.
//
// The server has routes that answer with what they were given (query
// values, headers, body), answer nothing, fail with an exception or take at
// most a few body bytes, and a fallback; a small header limit.
//
// Properties: nothing crashes; the server closes the connection soon after
// the client has stopped sending (no hang); what comes back is HTTP.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "check.h"
#include "http/message.h"
#include "http/server.h"

namespace {

using namespace kelvox;
using fuzz::Require;

// How long the server may take to answer and close once the client has
// stopped sending; its own read time-outs are far longer, so a server that
// waits for a client that has finished shows as a failure.
constexpr auto kCloseWithin = std::chrono::seconds(10);

void Echo(const http::Request& request, http::ResponseWriter& writer) {
    http::Response reply;
    reply.body = http::Describe(request) + "\n";
    for (const auto& [name, values] : request.QueryValues()) {
        reply.body += name;
        for (const auto& value : values) reply.body += "=" + value;
        reply.body += "\n";
    }
    for (const auto& [name, value] : request.headers.fields())
        reply.headers.add("X-Echo-" + name, value);
    reply.body += request.body;
    writer.Send(reply);
}

std::unique_ptr<http::HttpServer> StartServer() {
    http::ServerOptions options;
    options.header_timeout = std::chrono::seconds(60);
    options.body_timeout = std::chrono::seconds(60);
    options.header_limit = 4096;
    options.max_request_threads = 4;
    auto server = std::make_unique<http::HttpServer>(options);
    server->Handle("/echo", Echo);
    server->Handle("/silent", [](const http::Request&, http::ResponseWriter&) {});
    server->Handle("/throw", [](const http::Request&, http::ResponseWriter&) {
        throw std::runtime_error("handler failed");
    });
    server->Handle("/small", Echo, 16);
    server->HandleOther([](const http::Request& request, http::ResponseWriter& writer) {
        writer.Send(http::TextError(404, request.path));
    });
    auto listening = server->Listen("0");
    Require(listening.has_value(), "the server listens");
    Require(server->Serve().has_value(), "the server serves");
    return server;
}

http::HttpServer* gServer = nullptr;

// Connects from the next of 65,536 loopback addresses in turn: the client
// closes first, and the ports it leaves waiting (TIME_WAIT) would soon use
// up the ports of a single address at a few hundred connections a second.
int Connect(unsigned short port) {
    static std::uint32_t next_source = 0;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Require(fd >= 0, "a socket opens");
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(0x7F010000u + (next_source++ & 0xFFFFu));  // 127.1.x.y
        if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            return fd;
        }
        int error = errno;
        ::close(fd);
        Require(error == EADDRNOTAVAIL || error == EADDRINUSE, std::strerror(error));
    }
    Require(false, "the client connects");
    return -1;
}

// Sends `bytes`, then stops sending; reads all the while, until the server
// closes. The bytes read.
std::string Exchange(int fd, std::string_view bytes) {
    std::string received;
    bool sending = true;
    auto deadline = std::chrono::steady_clock::now() + kCloseWithin;
    for (;;) {
        if (sending && bytes.empty()) {
            ::shutdown(fd, SHUT_WR);
            sending = false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        Require(left.count() > 0, "the server closes the connection once the client is done");
        pollfd watch{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
        if (sending && (watch.revents & (POLLOUT | POLLERR))) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0)
                bytes.remove_prefix(static_cast<std::size_t>(n));
            else if (errno != EAGAIN && errno != EINTR)
                sending = false;  // the server closed first
        }
        if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[16384];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return received;
            if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static auto server = StartServer();
    gServer = server.get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = Connect(gServer->port());
    std::string reply = Exchange(fd, {reinterpret_cast<const char*>(data), size});
    ::close(fd);
    Require(reply.empty() || reply.starts_with("HTTP/1."), "the server answers in HTTP");
    return 0;
}
