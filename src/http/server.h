// HTTP/1.x server: listens on every interface at a port, reads each request
// in full and hands it to the handler registered for its exact path (the
// method is not looked at), or to the fallback handler.
//
// Every connection is served on a thread of its own, so a handler that blocks
// holds up only its own connection. Reading a request is bounded in time and
// size; a body over the limit gets a plain-text 413 reply and the connection
// is closed without the handler running. Keep-alive (HTTP/1.1, and HTTP/1.0
// when asked) and requests without a Host header are served.
//
// What goes out is the handler's reply with its headers as set, plus:
// Content-Length (always, the exact body size), Date in HTTP-date form when the
// handler set no Date, Content-Type "text/plain; charset=utf-8" when there is
// a body and the handler set no Content-Type, and Connection as keep-alive
// requires. Nothing else (no Server header).
//
// Register handlers before Serve; from then on the route table is read-only
// and the object may be used from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "http/message.h"

namespace kelvox::http {

using Handler = std::function<void(const Request& request, ResponseWriter& writer)>;

struct ServerOptions {
    // Time allowed for the header of a request, counted from the moment the
    // connection waits for it (an idle keep-alive connection is closed then).
    std::chrono::milliseconds header_timeout = std::chrono::seconds(60);
    // Time allowed for a request body.
    std::chrono::milliseconds body_timeout = std::chrono::seconds(300);
    // Time allowed for writing a reply.
    std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
    std::size_t header_limit = 1 << 20;
    std::size_t body_limit = std::size_t{64} << 20;
};

class HttpServer {
public:
    explicit HttpServer(ServerOptions options = {});
    // Stops serving and waits for every connection thread.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void Handle(std::string path, Handler handler);
    // Handler for every path without a handler of its own.
    void HandleOther(Handler handler);

    // Opens the listener on every interface (IPv6 and IPv4 where possible)
    // at `port` (decimal; "0" picks a free port). The error reads like
    // "listen tcp :8080: bind: Address already in use".
    std::expected<void, std::string> Listen(const std::string& port);
    // The port actually listened on.
    unsigned short port() const;
    // Starts accepting connections on a background thread.
    void Serve();
    // Closes the listener and the connections that wait for a request;
    // returns at once (handlers under way go on).
    void StopAccepting();
    // StopAccepting, then waits until every connection thread has ended.
    void Stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelvox::http
